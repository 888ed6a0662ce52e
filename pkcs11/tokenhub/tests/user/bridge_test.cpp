// A user-session module over the real command bridge: the daemon's side sends module-6 requests on a receiver
// session of the front end, which serves them from its copy of SoftHSM2; the front end then goes away.
#include "../th_test.h"
#include "cfg_file.h"
#include "bridge_front_end.h"

#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>

#include <dirmap/dirmap.h>
#include <ipclink/receiver.h>
#include <ipclink/server.h>
#include <ipclink/server_pool.h>
#include <ipclink/tuning.h>
#include <vt_test/private_root.h>
#include <vt_test/test_authoriser.h>
#include <vt_test/wait.h>

#include "server_internal.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using PKCS11::Manager;
using PKCS11::ProviderInfo;
using PKCS11::TokenInfo;

using th_test::kSoftHsm;
const std::string kPin = "1357";
constexpr uint64_t kHandle = 0xABCDEF0123456789ull;

// The daemon's bridge of one user module as the daemon's token listener makes it: each call on a receiver session
// of the front end; the first failure stops the module once, from a thread of its own (the failing call holds the
// module's locks). Calls go one at a time: a second borrower could find the front end's receivers all busy and
// take that for a lost front end.
class IpcBridge : public PKCS11::UserProviderBridge {
public:
  explicit IpcBridge(std::atomic<int>& stops) : stops_(stops) { moduleHandle = kHandle; }
  bool SendCommand(const ProviderInfo& provider, uint32_t command, const std::string& request,
                   std::string& reply) override {
    bool ok = false;
    {
      std::lock_guard<std::mutex> lock(lock_);
      bridge::server::SendSession* receiver = bridge::server::SendSession::Begin();
      if (receiver != nullptr) {
        ok = receiver->SendServerCommand(MODULE_TOKENS, command, request, &reply, 10) == 0;
        bridge::server::SendSession::End(receiver);
      }
    }
    if (!ok && !failed_.exchange(true)) {
      std::atomic<int>& stops = stops_;
      std::thread([provider, &stops] {
        Manager::Instance().User_StopProvider(provider);
        ++stops;
      }).detach();
    }
    return ok;
  }

private:
  std::atomic<int>& stops_;
  std::atomic<bool> failed_{false};
  std::mutex lock_;
};

TEST(UserModuleBridge, ServesUntilTheFrontEndGoes) {
  if (!th_test::SoftHsmStore::Available("softhsm2-util")) {
    GTEST_SKIP() << "softhsm2 is not installed";
  }
  th_test::RecordingLogger log;
  fs::create_directories(systemEtcDir());
  fs::remove_all(PKCS11::ProvidersCfgPath());
  th_test::SoftHsmStore store;
  ASSERT_TRUE(store.Create("tokenhub-bridge", "b1", kPin));
  CK_FUNCTION_LIST_PTR module = th_user::LoadModule(kSoftHsm);
  ASSERT_NE(module, nullptr);

  // The daemon's side.
  vt_test::TestAuthoriser auth;
  AddCommandListener(&auth);
  bridge::tuning::setConnectWaitMs(3000);
  BridgeServerSide_init();
  const std::string socket = std::string(std::getenv("VELTRAN_ROOT")) + "/run/veltran/pipe/tunneld_bridge_pipe0";
  ASSERT_TRUE(vt_test::waitUntil([&] { return access(socket.c_str(), F_OK) == 0; }));
  // The front end's side.
  th_user::ModuleServer server(module, kHandle);
  th_user::BridgeFrontEnd frontEnd(server);
  bridge::client::AddCommandListener(&frontEnd);
  bridge::client::CommandReceiver_init();
  ASSERT_TRUE(vt_test::waitUntil([] { return bridge::detail::poolCount() >= 1; }));

  ProviderInfo registration;
  registration.path = kSoftHsm;
  registration.name = "bridged softhsm";
  registration.userModule = true;
  ASSERT_TRUE(Manager::Instance().AddProvider(registration, false));
  std::atomic<int> stops{0};
  ProviderInfo info = registration;
  info.user = "alice";
  info.loaded = true;  // the front end could load its copy
  ASSERT_TRUE(Manager::Instance().User_StartProvider(info, new IpcBridge(stops)));
  EXPECT_TRUE(info.loaded);

  std::vector<TokenInfo> tokens;
  Manager::Instance().EnumTokens(tokens, nullptr, 0);
  TokenInfo token;
  for (const TokenInfo& t : tokens) {
    if (t.label == "b1 (alice)") token = t;
  }
  ASSERT_NE(token.id, 0u);
  {
    PKCS11::TokenSession s(token, PKCS11::TokenSession::Login, &kPin, nullptr);
    ASSERT_TRUE(s.IsValid());
    ASSERT_TRUE(s.GenerateKeyPair(17, 256, "bridged", false));
    std::string spki, signature;
    ASSERT_TRUE(s.GetRawPubKeyObjectData(0, "bridged", spki));
    ASSERT_TRUE(s.Sign(0x11, "bridged", std::string(32, 'd'), signature));
    EXPECT_TRUE(s.Verify(0x11, spki, std::string(32, 'd'), signature));
    EXPECT_GT(server.requests.load(), 10);

    // The front end goes away: every call now answers that the connection is lost, and the module is stopped once.
    bridge::client::CommandReceiver_fini();
    bridge::client::DelCommandListener(&frontEnd);
    log.Clear();
    std::string random;
    EXPECT_FALSE(s.GenerateRandom(random, 16));
    EXPECT_FALSE(s.Sign(0x11, "bridged", std::string(32, 'd'), signature));
    EXPECT_EQ(log.Containing("C_GenerateRandom CKR_USER_PROVIDER_CONNECTION_LOST").size(), 1u)
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Containing("C_SignInit(ECDSA, mech=41100000) CKR_USER_PROVIDER_CONNECTION_LOST").size(), 1u);
  }
  // The stop waited for the session; it runs once.
  ASSERT_TRUE(vt_test::waitUntil([&] { return stops.load() == 1; }, 10000ms));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stops.load(), 1);
  std::vector<ProviderInfo> modules;
  Manager::Instance().User_EnumProviders("alice", modules);
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_FALSE(modules[0].loaded);
  tokens.clear();
  Manager::Instance().EnumTokens(tokens, nullptr, 0);
  EXPECT_TRUE(tokens.empty());

  Manager::Instance().FreeProviders();
  BridgeServerSide_finit();
  DelCommandListener(&auth);
  module->C_Finalize(nullptr);
}

}  // namespace
