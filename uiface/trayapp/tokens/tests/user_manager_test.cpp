// The user-session agent against the daemon's own proxy: a SoftHSM2 module hosted by the agent, reached through the
// token manager as the daemon reaches it; refused requests; starts meant for other users; the log line payload.
#include "session_pool.h"
#include "user_module.h"

#include <p11agent/user_manager.h>

#include "double/p11double.h"
#include "softhsm_store.h"
#include "user/front_end.h"

#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>
#include <tokenhub/user_wire.h>
#include <tokenhub/wire.h>

#include <dirmap/dirmap.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace PKCS11::UserWire;
using PKCS11::Manager;
using PKCS11::ProviderInfo;
using PKCS11::TokenInfo;

const std::string kPin = "2468";

ProviderInfo SoftHsmInfo(const std::string& user) {
  ProviderInfo info;
  info.path = th_test::kSoftHsm;
  info.name = "agent softhsm";
  info.userModule = true;
  info.user = user;
  return info;
}

// What the agent's handler does with one per-module request, for a record held by the test.
bool Serve(PKCS11::UserModuleRecord& record, uint32_t command, const std::string& request, std::string& reply) {
  try {
    CommandStreamIn in(request);
    if (in.readU64() != record.handle) return false;
    return record.Dispatch(command, in, reply);
  } catch (const char*) {
    return false;
  }
}

class UserAgentTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!th_test::SoftHsmStore::Available("softhsm2-util")) GTEST_SKIP() << "softhsm2 is not installed";
    fs::create_directories(systemEtcDir());
    ASSERT_TRUE(store.Create("p11agent", "a1", kPin));
    record = std::make_unique<PKCS11::UserModuleRecord>(SoftHsmInfo(""), 0x51);
    ASSERT_TRUE(record->Load());
    EXPECT_TRUE(record->info.loaded);
  }
  void TearDown() override {
    Manager::Instance().FreeProviders();
    if (record) record->Stop();
  }

  std::string Request(std::initializer_list<uint32_t> fields) {
    std::string request;
    CommandStreamOut out(request);
    out.writeU64(record->handle);
    for (uint32_t v : fields) out.writeU32(v);
    return request;
  }

  th_test::SoftHsmStore store;
  std::unique_ptr<PKCS11::UserModuleRecord> record;
};

TEST_F(UserAgentTest, TheDaemonsProxyRunsATokenThroughTheAgent) {
  ProviderInfo registration = SoftHsmInfo("");
  ASSERT_TRUE(Manager::Instance().AddProvider(registration, false));
  ProviderInfo info = SoftHsmInfo("alice");
  info.loaded = true;  // the front end announces a module it has loaded
  auto* bridge =
      new th_user::DirectBridge([this](uint32_t command, const std::string& request,
                                       std::string& reply) { return Serve(*record, command, request, reply); },
                                record->handle);
  ASSERT_TRUE(Manager::Instance().User_StartProvider(info, bridge));
  EXPECT_EQ(info.cryptokiVersion, "2.40");
  std::vector<TokenInfo> tokens;
  Manager::Instance().EnumTokens(tokens, nullptr, 0);
  const TokenInfo* token = nullptr;
  for (const TokenInfo& t : tokens) {
    if (t.label == "a1 (alice)") token = &t;
  }
  ASSERT_NE(token, nullptr);

  PKCS11::TokenSession s(*token, PKCS11::TokenSession::Login, &kPin, nullptr);
  ASSERT_TRUE(s.IsValid());
  ASSERT_TRUE(s.GenerateKeyPair(17, 256, "k", false));
  std::string spki, signature;
  ASSERT_TRUE(s.GetRawPubKeyObjectData(0, "k", spki));
  const std::string digest(32, '\x42');
  ASSERT_TRUE(s.Sign(0x11, "k", digest, signature));
  EXPECT_TRUE(s.Verify(0x11, spki, digest, signature));
  ASSERT_TRUE(s.CreatePresharedKeyObject({"psk", "value"}));
  std::string value;
  ASSERT_TRUE(s.GetPresharedKeyPrivateData("psk", value));
  EXPECT_EQ(value, "value");
  std::string random;
  EXPECT_TRUE(s.GenerateRandom(random, 48));
  EXPECT_EQ(random.size(), 48u);
  // SoftHSM2 has none of the vendor entry points.
  EXPECT_FALSE(s.GetRandomSeed(random));
}

TEST_F(UserAgentTest, BadRequestsAreRefusedWithoutAModuleCall) {
  std::string reply;
  ASSERT_TRUE(Serve(*record, Initialize, Request({}), reply));
  ASSERT_EQ(reply.size(), 4u);
  ASSERT_EQ(CommandStreamIn(reply).readU32(), CKR_OK);

  std::string big;
  CommandStreamOut(big).writeU64(record->handle);
  struct Case {
    const char* what;
    uint32_t command;
    std::string request;
    bool handled;
    CK_RV rv;
  };
  std::string lying = Request({0, 1, CKA_LABEL, 64});  // session, one attribute claiming 64 bytes
  CommandStreamOut(lying).writeString("short");
  std::string oaep = Request({0});
  {
    CommandStreamOut out(oaep);
    out.writeU32(CKM_RSA_PKCS_OAEP);
    out.writeU32(8);
    out.writeString(std::string(8, '\x01'));
    out.writeU32(1);
  }
  std::string gostShort = Request({0});
  {
    CommandStreamOut out(gostShort);
    out.writeU32(CKM_GOST_CIPHER_PKCS8_KEY_WRAP);
    out.writeU32(4);
    out.writeString(std::string(4, '\0'));
    out.writeString("password");
    out.writeU32(1);
    out.writeU32(1);
    out.writeU32(0);
  }
  const Case cases[] = {
      {"no handle", GetInfo, std::string(4, '\0'), false, 0},
      {"short fields", GetSlotInfo, Request({}), false, 0},
      {"unknown code", 47, Request({0}), false, 0},
      {"capacity over the cap", GetSlotList, Request({}) + std::string(1, '\1') + std::string("\xff\xff\x0f\x00", 4),
       true, CKR_ARGUMENTS_BAD},
      {"value longer than sent", CreateObject, lying, true, CKR_ARGUMENTS_BAD},
      {"parameter with addresses", SignInit, oaep, true, CKR_MECHANISM_PARAM_INVALID},
      {"password block too short", WrapKey, gostShort, true, CKR_MECHANISM_PARAM_INVALID},
      {"missing vendor call", GetTokenExtFlags, Request({0}), true, CKR_FUNCTION_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reply = "stale";
    EXPECT_EQ(Serve(*record, c.command, c.request, reply), c.handled);
    if (!c.handled) continue;
    ASSERT_EQ(reply.size(), 4u);
    EXPECT_EQ(CommandStreamIn(reply).readU32(), c.rv);
  }

  // Slot list: the length only for capacity 0, then the ids.
  ASSERT_TRUE(Serve(*record, GetSlotList, Request({}) + std::string(1, '\1') + std::string(4, '\0'), reply));
  CommandStreamIn counted(reply);
  EXPECT_EQ(counted.readU32(), CKR_OK);
  const uint32_t count = counted.readU32();
  EXPECT_GE(count, 1u);
  EXPECT_EQ(counted.remaining(), 0u);
  std::string listed = Request({}) + std::string(1, '\1');
  CommandStreamOut(listed).writeU32(count);
  ASSERT_TRUE(Serve(*record, GetSlotList, listed, reply));
  EXPECT_EQ(reply.size(), 8u + 4u * count);
}

TEST(UserAgent, StartsForOtherUsersAndUnknownHandles) {
  PKCS11::UserManager manager;
  ProviderInfo other = SoftHsmInfo(std::string(curproc_userName()) + "-not");
  std::string payload, reply = "stale";
  CommandStreamOut out(payload);
  PKCS11::WriteWire(out, other);
  EXPECT_TRUE(manager.handleCommand(nullptr, StartModule, payload, reply));
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(manager.ModuleCount(), 0u);
  // A module that cannot be loaded is never announced.
  ProviderInfo missing = SoftHsmInfo("");
  missing.path = "/nonexistent/module.so";
  std::string missingPayload;
  CommandStreamOut m(missingPayload);
  PKCS11::WriteWire(m, missing);
  EXPECT_TRUE(manager.handleCommand(nullptr, StartModule, missingPayload, reply));
  EXPECT_EQ(manager.ModuleCount(), 0u);

  std::string request;
  CommandStreamOut(request).writeU64(77);
  EXPECT_TRUE(manager.handleCommand(nullptr, IsAlive, request, reply));
  EXPECT_FALSE(manager.handleCommand(nullptr, GetInfo, request, reply));
  EXPECT_FALSE(manager.handleCommand(nullptr, GetInfo, "1234", reply));
  EXPECT_FALSE(manager.handleCommand(nullptr, StartModule, "1234", reply));
}

// A module whose blocking slot wait is not supported is polled; a stop ends the poll's wait at once, and the
// module is asked nothing more once it is finalised.
TEST(UserAgent, APollingWatcherStopsBeforeTheModuleIsFinalised) {
  ProviderInfo info = SoftHsmInfo("");
  info.path = P11DOUBLE_PATH;
  PKCS11::UserModuleRecord record(info, 0x52);
  ASSERT_TRUE(record.Load());
  void* library = dlopen(P11DOUBLE_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  const auto set = reinterpret_cast<p11d_set_t>(dlsym(library, "p11d_set"));
  const auto calls = reinterpret_cast<p11d_calls_t>(dlsym(library, "p11d_calls"));
  reinterpret_cast<void (*)()>(dlsym(library, "p11d_reset"))();
  set("wait_mode", 1);
  std::string request, reply;
  CommandStreamOut(request).writeU64(record.handle);
  ASSERT_TRUE(Serve(record, Initialize, request, reply));
  ASSERT_EQ(CommandStreamIn(reply).readU32(), CKR_OK);

  PKCS11::UserSessionPool pool;
  record.StartWatcher(pool);
  const auto polled = [&] {
    for (int i = 0; i < 500 && calls("C_WaitForSlotEvent") < 2; ++i) usleep(10000);
    return calls("C_WaitForSlotEvent");
  };
  ASSERT_EQ(polled(), 2u);
  const auto before = std::chrono::steady_clock::now();
  record.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(calls("C_Finalize"), 1u);
  EXPECT_EQ(calls("uninitialised"), 0u);
  EXPECT_EQ(calls("C_WaitForSlotEvent"), 2u);
  dlclose(library);
}

// Entries a module leaves empty answer CKR_FUNCTION_NOT_SUPPORTED alone; a stop passes over them and a watcher
// without slot events ends.
TEST(UserAgent, EmptyListEntriesAreNotCalled) {
  ProviderInfo info = SoftHsmInfo("");
  info.path = P11DOUBLE_PLAIN_PATH;
  CK_FUNCTION_LIST_PTR module = th_user::LoadModule(P11DOUBLE_PLAIN_PATH);
  ASSERT_NE(module, nullptr);
  // The plain double leaves C_Login, C_SignInit and C_SeedRandom empty; here it also lacks these until the end.
  struct Restore {
    CK_FUNCTION_LIST_PTR module;
    const CK_FUNCTION_LIST full;
    ~Restore() { *module = full; }
  } restore{module, *module};
  module->C_WaitForSlotEvent = nullptr;
  module->C_CloseAllSessions = nullptr;
  module->C_Finalize = nullptr;
  PKCS11::UserModuleRecord record(info, 0x53);
  ASSERT_TRUE(record.Load());
  std::string request, reply;
  CommandStreamOut(request).writeU64(record.handle);
  ASSERT_TRUE(Serve(record, Initialize, request, reply));
  ASSERT_EQ(CommandStreamIn(reply).readU32(), CKR_OK);

  struct Case {
    uint32_t command;
    std::string request;
  } cases[] = {{Login, request}, {SignInit, request}, {SeedRandom, request}};
  for (Case& c : cases) {
    CommandStreamOut out(c.request);
    out.writeU32(1);  // session
    if (c.command == Login) {
      out.writeU32(CKU_USER);
      out.writeString("1234");
    } else if (c.command == SignInit) {
      out.writeU32(CKM_RSA_PKCS);
      out.writeU32(0);
      out.writeString("");
      out.writeU32(5);  // key
    } else {
      out.writeString("seed");
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    reply = "stale";
    ASSERT_TRUE(Serve(record, c.command, c.request, reply));
    ASSERT_EQ(reply.size(), 4u);
    EXPECT_EQ(CommandStreamIn(reply).readU32(), CKR_FUNCTION_NOT_SUPPORTED);
  }

  PKCS11::UserSessionPool pool;
  record.StartWatcher(pool);
  record.Stop();
  EXPECT_EQ(restore.full.C_Finalize(nullptr), CKR_OK);
}

TEST(UserAgent, LogLinesCarryTheirTerminatingNul) {
  struct Case {
    int level, kind;
    uint32_t type, mapped;
  } cases[] = {{1, 30, 2, 0}, {2, 20, 1, 1}, {3, 10, 0, 2}, {0, 0, 0, 2}};
  for (const Case& c : cases) {
    const std::string payload = PKCS11::UserManager_logPayload(c.level, c.kind, "C", nullptr);
    CommandStreamIn in(payload);
    EXPECT_EQ(in.readU32(), c.type);
    EXPECT_EQ(in.readU32(), c.mapped);
    EXPECT_EQ(in.readString(), std::string("C\0", 2));
    EXPECT_EQ(in.readString(), std::string("\0", 1));
    EXPECT_EQ(in.remaining(), 0u);
  }
}

}  // namespace
