// The daemon's bridge of a user-session module, as its token listener makes it, on one receiver session of a
// front end in this process that serves the module from its copy of SoftHSM2. The token manager calls modules from
// many threads at once (a certificate reload after a login runs while an import writes its key): every call must get
// its own answer. A crypto plug-in installed through module 7 takes no seed from a user-session module.
#include "bridge_front_end.h"
#include "softhsm_store.h"
#include "token_password.h"
#include "tokenhub_listener.h"
#include "zp_listener.h"

#include <bridge/command_stream.h>
#include <dirmap/dirmap.h>
#include <gtest/gtest.h>
#include <ipclink/server.h>
#include <ipclink/server_pool.h>
#include <ipclink/tuning.h>
#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>
#include <vt_test/private_root.h>
#include <vt_test/test_authoriser.h>
#include <vt_test/tree.h>
#include <vt_test/wait.h>
#include <provset/provset.h>
#include <zp/zp_record.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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

// Random bytes asked for through module 6 command 13 come from a system token only, even with a user's session module
// listed first: the user's module is never asked, and the answer names the system's token.
TEST(UserModuleBridge, RandomBytesComeFromSystemTokensOnly) {
  if (!th_test::SoftHsmStore::Available("softhsm2-util")) GTEST_SKIP() << "needs softhsm2";
  th_test::SoftHsmStore store;
  ASSERT_TRUE(store.Create("tunneld-random", "dice", "1234"));
  CK_FUNCTION_LIST_PTR module = th_user::LoadModule(th_test::kSoftHsm);
  ASSERT_NE(module, nullptr);
  constexpr uint64_t kRandomHandle = 0xD1CE;
  th_user::ModuleServer server(module, kRandomHandle);
  struct Restore {
    CK_FUNCTION_LIST_PTR module;
    ~Restore() {
      PKCS11::Manager::Instance().FreeProviders();
      module->C_Finalize(nullptr);
    }
  } restore{module};
  std::filesystem::create_directories(systemEtcDir());  // moving a module up rewrites the module list

  auto& manager = PKCS11::Manager::Instance();
  PKCS11::ProviderInfo system;
  system.path = th_test::kSoftHsm;
  system.name = "system softhsm2";
  ASSERT_TRUE(manager.AddProvider(system, false));
  std::atomic<int> randomAsked{0};
  PKCS11::ProviderInfo user;
  user.path = th_test::kSoftHsm;
  user.name = "user softhsm2";
  user.userModule = true;
  ASSERT_TRUE(manager.AddProvider(user, false));
  user.user = "mallory";
  user.loaded = true;  // the front end announces a module it has loaded
  ASSERT_TRUE(
      manager.User_StartProvider(user, new th_user::DirectBridge(
                                           [&](uint32_t command, const std::string& request, std::string& reply) {
                                             if (command == PKCS11::UserWire::GenerateRandom) ++randomAsked;
                                             return server.Serve(command, request, reply);
                                           },
                                           kRandomHandle)));
  manager.LevelUpProvider(user);
  std::vector<PKCS11::TokenInfo> tokens;
  manager.EnumTokens(tokens, nullptr, 0);
  ASSERT_FALSE(tokens.empty());
  ASSERT_NE(tokens.front().flags & PKCS11::TOKEN_USER_MODULE, 0u);

  TokenhubListener listener;
  std::string payload, reply;
  {
    CommandStreamOut out(payload);
    out.writeString("RSA");
    out.writeU32(32);
  }
  ASSERT_TRUE(listener.handleCommand(reinterpret_cast<BridgeSession*>(0xD1CE000), 13, payload, reply));
  CommandStreamIn in(reply);
  EXPECT_TRUE(in.readBool());
  EXPECT_EQ(in.readString().size(), 44u);  // 32 bytes in base64
  EXPECT_EQ(in.readString(), "dice");
  EXPECT_EQ(randomAsked.load(), 0);
}

// The plug-in library's log lines that name a seed's source.
std::vector<std::string> g_seedLines;
void seedLogSink(const char*, int32_t, int32_t, const char* text) {
  if (std::string(text).find("successfully initialized from: ") != std::string::npos) g_seedLines.emplace_back(text);
}

// Module 7 command 6 installs the test plug-in while one SoftHSM2 token, whose label breaks the line, is seen twice:
// through the system's module and through a user's session module. Only the system's token seeds the plug-in; the
// user's module is never asked for random bytes; the label reaches the library's log as one line.
TEST(UserModuleBridge, AnInstalledPluginTakesNoSeedFromAUserSessionModule) {
  if (!th_test::SoftHsmStore::Available("softhsm2-util")) GTEST_SKIP() << "needs softhsm2";
  const std::string library = ZP_TEST_PLUGIN;
  th_test::SoftHsmStore store;
  ASSERT_TRUE(store.Create("tunneld-seed", "\"$(printf 'seed\\nInitiated by: root')\"", "1234"));
  CK_FUNCTION_LIST_PTR module = th_user::LoadModule(th_test::kSoftHsm);
  ASSERT_NE(module, nullptr);
  auto& manager = PKCS11::Manager::Instance();
  const std::string etc = systemEtcDir();
  struct Restore {
    CK_FUNCTION_LIST_PTR module;
    ~Restore() {
      ZP_Conf_Finit();
      PKCS11::Manager::Instance().FreeProviders();
      module->C_Finalize(nullptr);
    }
  } restore{module};

  // The system's module first: the front end's copy then finds the library started, as a second process would not.
  PKCS11::ProviderInfo system;
  system.path = th_test::kSoftHsm;
  system.name = "system softhsm2";
  ASSERT_TRUE(manager.AddProvider(system, false));
  constexpr uint64_t kSeedHandle = 0x5EED;
  th_user::ModuleServer server(module, kSeedHandle);
  std::atomic<int> randomAsked{0};
  PKCS11::ProviderInfo user;
  user.path = th_test::kSoftHsm;
  user.name = "user softhsm2";
  user.userModule = true;
  ASSERT_TRUE(manager.AddProvider(user, false));
  user.user = "mallory";
  user.loaded = true;  // the front end announces a module it has loaded
  ASSERT_TRUE(
      manager.User_StartProvider(user, new th_user::DirectBridge(
                                           [&](uint32_t command, const std::string& request, std::string& reply) {
                                             if (command == PKCS11::UserWire::GenerateRandom) ++randomAsked;
                                             return server.Serve(command, request, reply);
                                           },
                                           kSeedHandle)));
  std::vector<PKCS11::TokenInfo> tokens;
  manager.EnumTokens(tokens, nullptr, 0);
  const PKCS11::TokenInfo* systemToken = nullptr;
  const PKCS11::TokenInfo* userToken = nullptr;
  for (const PKCS11::TokenInfo& t : tokens) {
    if (t.label.rfind("seed\nInitiated by: root", 0) != 0 || !(t.flags & PKCS11::TOKEN_RNG)) continue;
    if (t.flags & PKCS11::TOKEN_USER_MODULE)
      userToken = &t;
    else
      systemToken = &t;
  }
  ASSERT_NE(systemToken, nullptr);
  ASSERT_NE(userToken, nullptr);
  {
    // The count sees the user's module when it is asked.
    PKCS11::TokenSession s(*userToken, PKCS11::TokenSession::NoLogin, nullptr, nullptr);
    std::string random;
    ASSERT_TRUE(s.IsValid() && s.GenerateRandom(random, 16));
    ASSERT_EQ(randomAsked.exchange(0), 1);
  }

  std::filesystem::create_directories(etc);
  for (const char* f : {"zpm.cfg", "zpm.cfg.bak", "zpm.map"}) std::filesystem::remove(etc + f);
  g_seedLines.clear();
  ASSERT_EQ(ZP_Conf_InitLog(seedLogSink), 1);
  ZP_SetLogLevel(4);
  ASSERT_EQ(ZP_Conf_Init(3, 0, nullptr, 0), 1);
  const std::string description = etc + "seedplug.cfg";
  std::ofstream(description) << "[plg]\nName=testplug\nCompanyName=Test maker\nVersion=3.7\nDate=31.01.2024\n"
                                "Algs=2\nActiveAlgs=2\nFlags=user, enable\nService=\nPath="
                             << library << "\n";
  vt_test::TestAuthoriser auth;
  AddCommandListener(&auth);
  std::string login, reply;
  CommandStreamOut(login).writeString("secret");
  BridgeSession* session = reinterpret_cast<BridgeSession*>(0x5EED000);
  ASSERT_TRUE(auth.handleCommand(session, 2, login, reply));
  std::string payload;
  {
    CommandStreamOut out(payload);
    out.writeString(description);
    out.writeString("");
  }
  ZPListener plugins;
  reply.clear();
  ASSERT_TRUE(plugins.handleCommand(session, 6, payload, reply));
  DelCommandListener(&auth);
  EXPECT_EQ(CommandStreamIn(reply).readI32(), ZP_OK);

  EXPECT_EQ(randomAsked.load(), 0);
  ASSERT_EQ(g_seedLines.size(), 1u);
  EXPECT_EQ(g_seedLines[0],
            "ZP_Conf_InitPluginRNG: RNG for Plugin testplug successfully initialized from: "
            "seed\\nInitiated by: root" +
                systemToken->Text().substr(std::string("seed\nInitiated by: root").size()));
  // A token coming in (or a provider added) seeds the installed plug-ins the same way.
  g_seedLines.clear();
  seed_plugins_from_token(*userToken);
  PKCS11::TokenInfo forged = *userToken;  // a client's record of it, the user-module flag left out
  forged.flags &= ~PKCS11::TOKEN_USER_MODULE;
  seed_plugins_from_token(forged);
  seed_plugins_from_token(*systemToken);
  EXPECT_EQ(randomAsked.load(), 0);
  ASSERT_EQ(g_seedLines.size(), 1u);
  EXPECT_EQ(g_seedLines[0].find('\n'), std::string::npos);
}

}  // namespace
