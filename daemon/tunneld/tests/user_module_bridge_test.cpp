// The daemon's bridge of a user-session module, as its token listener makes it, on one receiver session of a
// front end in this process that serves the module from its copy of SoftHSM2. The token manager calls modules from
// many threads at once (a certificate reload after a login runs while an import writes its key): every call must get
// its own answer.
#include "bridge_front_end.h"
#include "softhsm_store.h"
#include "token_password.h"

#include <gtest/gtest.h>
#include <ipclink/server.h>
#include <ipclink/server_pool.h>
#include <ipclink/tuning.h>
#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>
#include <vt_test/private_root.h>
#include <vt_test/test_authoriser.h>
#include <vt_test/wait.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kHandle = 0x6A6B;

TEST(UserModuleBridge, CallsOfManyThreadsEachGetTheirOwnAnswer) {
  if (!th_test::SoftHsmStore::Available("softhsm2-util")) GTEST_SKIP() << "needs softhsm2";
  th_test::SoftHsmStore store;
  ASSERT_TRUE(store.Create("tunneld-bridge", "turns", "1234"));
  CK_FUNCTION_LIST_PTR module = th_user::LoadModule(th_test::kSoftHsm);
  ASSERT_NE(module, nullptr);

  // The daemon's side, then the front end's.
  vt_test::TestAuthoriser auth;
  AddCommandListener(&auth);
  bridge::tuning::setConnectWaitMs(3000);
  BridgeServerSide_init();
  th_user::ModuleServer server(module, kHandle);
  th_user::BridgeFrontEnd frontEnd(server);
  bridge::client::AddCommandListener(&frontEnd);
  bridge::client::CommandReceiver_init();
  ASSERT_TRUE(vt_test::waitUntil([&] { return frontEnd.connected.load() >= 1; }));
  bridge::server::SendSession* receiver = nullptr;
  ASSERT_TRUE(vt_test::waitUntil([&] { return (receiver = bridge::server::SendSession::Begin()) != nullptr; }));

  auto& manager = PKCS11::Manager::Instance();
  PKCS11::ProviderInfo provider;
  provider.path = th_test::kSoftHsm;
  provider.name = "bridged softhsm2";
  provider.userModule = true;
  ASSERT_TRUE(manager.AddProvider(provider, false));
  provider.user = "alice";
  provider.loaded = true;  // the front end announces a module it has loaded
  ASSERT_TRUE(manager.User_StartProvider(provider, new PKCS11UserProviderBridge(kHandle, receiver)));
  std::vector<PKCS11::TokenInfo> tokens;
  manager.EnumTokens(tokens, nullptr, 0);
  PKCS11::TokenInfo token;
  for (const PKCS11::TokenInfo& t : tokens)
    if (t.label.rfind("turns", 0) == 0) token = t;
  ASSERT_EQ(token.label.rfind("turns", 0), 0u);

  // Each thread asks for a length of its own: an answer meant for another thread shows in its length, and answers
  // mixed on the wire end the module.
  constexpr int kThreads = 8, kRounds = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, length = size_t(8 + t)] {
      for (int i = 0; i < kRounds; ++i) {
        PKCS11::TokenSession s(token, PKCS11::TokenSession::NoLogin, nullptr, nullptr);
        std::string random;
        if (!s.IsValid() || !s.GenerateRandom(random, length) || random.size() != length) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(server.requests.load(), kThreads * kRounds);

  manager.FreeProviders();
  bridge::client::CommandReceiver_fini();
  bridge::client::DelCommandListener(&frontEnd);
  BridgeServerSide_finit();
  DelCommandListener(&auth);
  module->C_Finalize(nullptr);
}

}  // namespace
