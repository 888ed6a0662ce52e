// The IKE settings watcher: which changes reconfigure the transport, with which mode, and that a change back
// is seen as well.
#include <ike/engine_service.h>
#include <ike/ike_engine.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

class SettingsWatch : public ::testing::Test {
protected:
  void SetUp() override {
    auto& ike = ZOZIDUV::server.IKE;
    saved_ = {ike.IKE_CLIENT.get(), ike.IKE_PORT.get(), ike.NATT_PORT.get(), ike.IKE2_STATUS.get(),
              ike.REDIRECT_EXTIP.get()};
    ike.IKE_CLIENT.set(false);
    service.hooks.scheduleReconfig = [this](uint32_t mode) { scheduled.push_back(mode); };
    ike_engine_start(engine, service);
  }
  void TearDown() override {
    ike_engine_stop(engine, service);
    auto& ike = ZOZIDUV::server.IKE;
    ike.IKE_CLIENT.set(saved_.client);
    ike.IKE_PORT.set(saved_.ike);
    ike.NATT_PORT.set(saved_.natt);
    ike.IKE2_STATUS.set(saved_.ike2);
    ike.REDIRECT_EXTIP.set(saved_.redirect);
  }
  // Applies the change and tells the watcher, as the settings store does after a change.
  std::vector<uint32_t> change(const std::function<void()>& apply) {
    scheduled.clear();
    apply();
    service.settingsChanged(false);
    return scheduled;
  }

  IkeEngine engine;
  IkeEngineService service{engine};
  std::vector<uint32_t> scheduled;

private:
  struct {
    bool client;
    uint16_t ike, natt;
    int32_t ike2, redirect;
  } saved_{};
};

TEST_F(SettingsWatch, ChangesAndChangesBack) {
  auto& ike = ZOZIDUV::server.IKE;
  const uint16_t port = ike.IKE_PORT.get();
  const std::vector<uint32_t> ports{IKE_CLEAR_CHANGE_PORTS}, config{IKE_CLEAR_CHANGE_CONFIG}, none{};
  EXPECT_EQ(change([&] { ike.IKE_PORT.set(static_cast<uint16_t>(port + 1)); }), ports);
  // Nothing changed since: nothing to do.
  EXPECT_EQ(change([] {}), none);
  EXPECT_EQ(change([&] { ike.IKE_PORT.set(port); }), ports);
  const int32_t status = ike.IKE2_STATUS.get();
  EXPECT_EQ(change([&] { ike.IKE2_STATUS.set(status == 0 ? 1 : 0); }), config);
  EXPECT_EQ(change([&] { ike.IKE2_STATUS.set(status); }), config);
  // Client-only: the ports are the system's; switching the mode itself reconfigures.
  EXPECT_EQ(change([&] { ike.IKE_CLIENT.set(true); }), ports);
  EXPECT_EQ(change([&] { ike.NATT_PORT.set(static_cast<uint16_t>(ike.NATT_PORT.get() + 1)); }), none);
  EXPECT_EQ(change([&] { ike.IKE_CLIENT.set(false); }), ports);
}

// Each engine's service watches for itself: the stop of one takes its callback away and ends its watch, the other
// goes on scheduling.
TEST_F(SettingsWatch, TwoEnginesWatchApart) {
  IkeEngine second_engine;
  IkeEngineService second{second_engine};
  std::vector<uint32_t> second_scheduled;
  second.hooks.scheduleReconfig = [&](uint32_t mode) { second_scheduled.push_back(mode); };
  auto& callbacks = ZOZIDUV::server.IKE.changeCallbacks;
  const size_t before = callbacks.size();
  ike_engine_start(second_engine, second);
  EXPECT_EQ(callbacks.size(), before + 1);
  ike_engine_stop(second_engine, second);
  EXPECT_EQ(callbacks.size(), before);

  // A change told through the settings group's callbacks, as the store tells it.
  auto& ike = ZOZIDUV::server.IKE;
  scheduled.clear();
  for (const auto& callback : callbacks) callback(true);
  ike.IKE_PORT.set(static_cast<uint16_t>(ike.IKE_PORT.get() + 1));
  for (const auto& callback : callbacks) callback(false);
  second.settingsChanged(false);
  EXPECT_EQ(scheduled, std::vector<uint32_t>{IKE_CLEAR_CHANGE_PORTS});
  EXPECT_TRUE(second_scheduled.empty());
}

}  // namespace
