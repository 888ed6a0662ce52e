// A Child SA request that keeps meeting TEMPORARY_FAILURE (the peer rekeys its IKE SA) is retried on the IKE SA's
// start-retry schedule until the exchange timeout has passed, then the IKE SA ends as too meshed.
#include "ike2_test_support.h"

#include <ikev2/ike2_collisions.h>

#include <optstore/groups.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <vector>

using namespace ike2_test;

namespace {

class Ike2ChildRetryTest : public ::testing::Test {
protected:
  void SetUp() override {
    quiet_engine(engine);
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(30);
    IkeSaSetup setup = initiator_setup();
    sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
    sa->setState(0xF7);
  }
  void TearDown() override {
    sa->markDying(0);
    ike_engine_put_sa(engine, sa);
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
  }
  IkeEngine engine;
  Ike2Sa* sa = nullptr;
};

TEST_F(Ike2ChildRetryTest, TemporaryFailureUntilTheExchangeTimeout) {
  const struct { uint8_t purpose; } purposes[] = {{IKE2_PURPOSE_CREATE_CHILD_SA}, {IKE2_PURPOSE_REKEY_CHILD_SA}};
  for (const auto& p : purposes) {
    std::vector<uint32_t> delays;
    Ike2FailAction action = Ike2FailAction::NONE;
    for (int round = 0; round < 40; ++round) {
      Ike2FailInput in;
      in.purpose = p.purpose;
      in.temporaryFailure = true;
      in.retryAllowed = sa->scheduleStartRetry(false);
      uint16_t count = 0;
      action = ike2_failed_initiator(in, count);
      EXPECT_EQ(count, 0u);
      if (action != Ike2FailAction::RETRY) break;
      uint32_t ticks = 0;
      while (sa->timerIdOf(IKE2_TIMER_START) != 0 && ticks < 100) {
        engine.timers.runTick();
        ++ticks;
      }
      delays.push_back(ticks);
    }
    EXPECT_EQ(action, Ike2FailAction::DIE_MESHED) << int(p.purpose);
    // The engine's table (last value repeated), the last delay cut at the deadline 30 s after the first retry.
    EXPECT_EQ(delays, (std::vector<uint32_t>{1, 1, 1, 1, 2, 2, 2, 3, 3, 5, 5, 4})) << int(p.purpose);
    sa->restartStartTimer();
  }
}

}  // namespace
