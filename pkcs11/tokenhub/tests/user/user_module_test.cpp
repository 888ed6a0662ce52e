// Modules of users' sessions: the proxy over SoftHSM2 served by a test front end, a front end that lies or goes
// away, and how started modules take their place in the module list.
#include "../th_test.h"
#include "cfg_file.h"
#include "front_end.h"
#include "provider_entry.h"
#include "saved_pins.h"
#include "token_entry.h"
#include "user_functions.h"

#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>

#include <dirmap/dirmap.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <wire/hex.h>

namespace {

namespace fs = std::filesystem;
using PKCS11::Manager;
using PKCS11::ProviderInfo;
using PKCS11::TokenInfo;

using th_test::kSoftHsm;
const std::string kPin = "2468";
constexpr uint64_t kHandle = 0x1122334455667788ull;

ProviderInfo UserInfo(const std::string& user) {
  ProviderInfo info;
  info.path = kSoftHsm;
  info.name = "user softhsm";
  info.userModule = true;
  info.user = user;
  info.loaded = true;  // as a front end reports the module it could load
  return info;
}

// A SoftHSM2 store with one token, the module loaded as a front end would load it, and a registration for every
// user in the manager's list.
class UserModuleTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!th_test::SoftHsmStore::Available("softhsm2-util")) {
      GTEST_SKIP() << "softhsm2 is not installed";
    }
    fs::create_directories(systemEtcDir());
    fs::remove_all(PKCS11::ProvidersCfgPath());
    ASSERT_TRUE(store.Create("tokenhub-user", "u1", kPin));
    dir = store.Dir();
    module = th_user::LoadModule(kSoftHsm);
    ASSERT_NE(module, nullptr);
    server = std::make_unique<th_user::ModuleServer>(module, kHandle);
    ProviderInfo registration = UserInfo("");
    ASSERT_TRUE(Manager::Instance().AddProvider(registration, false));
  }
  void TearDown() override {
    Manager::Instance().FreeProviders();
    if (module != nullptr) module->C_Finalize(nullptr);
  }

  // A bridge to the test front end; lost makes it fail as a vanished front end does.
  th_user::DirectBridge* Bridge() {
    return new th_user::DirectBridge(
        [this](uint32_t command, const std::string& request, std::string& reply) {
          if (lost) return false;
          if (interpose && interpose(command, request, reply)) return true;
          const bool ok = server->Serve(command, request, reply);
          if (after) after(command, request, reply);
          if (corruptMode >= 0) return Corrupt(reply);
          return ok;
        },
        kHandle);
  }

  bool FindToken(const std::string& label, TokenInfo& out) {
    std::vector<TokenInfo> tokens;
    Manager::Instance().EnumTokens(tokens, nullptr, 0);
    for (const TokenInfo& t : tokens) {
      if (t.label == label) {
        out = t;
        return true;
      }
    }
    return false;
  }

  // Also the outcomes of additions and starts.
  class Log : public th_test::RecordingLogger {
  public:
    void LogAddProvider(const ProviderInfo& p, bool ok, const char* error) override {
      Add("ADD " + p.name + (ok ? " ok " : " refused ") + error);
    }
  } log;
  th_test::SoftHsmStore store;
  std::string dir;
  CK_FUNCTION_LIST_PTR module = nullptr;
  std::unique_ptr<th_user::ModuleServer> server;
  // Front ends of further users; they outlive the modules (TearDown stops those first).
  std::vector<std::unique_ptr<th_user::ModuleServer>> frontEnds;
  std::atomic<bool> lost{false};
  // Answers a request in place of the module when it returns true; after may rewrite the module's answer.
  std::function<bool(uint32_t, const std::string&, std::string&)> interpose;
  std::function<void(uint32_t, const std::string&, std::string&)> after;
  // -1 honest; else how the replies are spoilt.
  std::atomic<int> corruptMode{-1};
  std::mt19937 corrupt;

  bool Corrupt(std::string& reply) {
    switch (corruptMode.load()) {
      case 0:  // cut short
        reply.resize(reply.empty() ? 0 : corrupt() % reply.size());
        return true;
      case 1:  // huge counts and lengths after the result code
        for (std::size_t i = 4; i + 4 <= reply.size(); i += 4 + corrupt() % 8) {
          const uint32_t v = corrupt() % 2 ? 0xFFFFFFFFu : 0x7FFFFFF0u + corrupt() % 16;
          std::memcpy(reply.data() + i, &v, 4);
        }
        return true;
      case 2: {  // random bytes behind a success
        reply.assign(4, '\0');
        const std::size_t n = corrupt() % 64;
        for (std::size_t i = 0; i < n; ++i) reply += static_cast<char>(corrupt());
        return true;
      }
      case 3:  // flipped bits
        for (int i = 0; i < 3 && !reply.empty(); ++i)
          reply[corrupt() % reply.size()] ^= static_cast<char>(1 << (corrupt() % 8));
        return true;
      default:  // no answer at all
        return corrupt() % 2 == 0;
    }
  }
};

std::string HexOf(const std::string& s) { return wire::to_hex(s, wire::HexCase::Upper); }

TEST_F(UserModuleTest, TokenSessionsRunThroughTheFrontEnd) {
  ProviderInfo info = UserInfo("alice");
  ASSERT_TRUE(Manager::Instance().User_StartProvider(info, Bridge()));
  EXPECT_TRUE(info.loaded);
  EXPECT_EQ(info.cryptokiVersion, "2.40");
  TokenInfo token;
  ASSERT_TRUE(FindToken("u1 (alice)", token));
  EXPECT_NE(token.flags & PKCS11::TOKEN_USER_MODULE, 0u);

  PKCS11::TokenSession s(token, PKCS11::TokenSession::Login, &kPin, nullptr);
  ASSERT_TRUE(s.IsValid());
  ASSERT_TRUE(s.GenerateKeyPair(17, 256, "k", false));
  ASSERT_TRUE(s.GenerateKeyPair(1, 2048, "r", false));
  std::string spki, rsaSpki, signature;
  ASSERT_TRUE(s.GetRawPubKeyObjectData(0, "k", spki));
  ASSERT_TRUE(s.GetRawPubKeyObjectData(0, "r", rsaSpki));
  const std::string digest(32, '\x42');
  ASSERT_TRUE(s.Sign(0x11, "k", digest, signature));
  EXPECT_TRUE(s.Verify(0x11, spki, digest, signature));
  ASSERT_TRUE(s.Sign(0x40002, "r", "message", signature));
  EXPECT_TRUE(s.Verify(0x40002, rsaSpki, "message", signature));
  ASSERT_TRUE(s.CreatePresharedKeyObject({"psk", "value"}));
  std::string value;
  ASSERT_TRUE(s.GetPresharedKeyPrivateData("psk", value));
  EXPECT_EQ(value, "value");
  std::vector<PKCS11::CertObject> certs;
  s.EnumCertificates(certs);
  EXPECT_EQ(certs.size(), 2u);
  std::string random;
  EXPECT_TRUE(s.GenerateRandom(random, 48));
  EXPECT_EQ(random.size(), 48u);
  std::string sha;
  ASSERT_TRUE(s.Digest(0x40000, "abc", sha));
  EXPECT_EQ(HexOf(sha), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  // The vendor calls the module lacks.
  log.Clear();
  EXPECT_FALSE(s.GetRandomSeed(random));
  EXPECT_EQ(log.Containing("C_GetRandomSeed CKR_FUNCTION_NOT_SUPPORTED").size(), 1u);
}

TEST_F(UserModuleTest, ALostFrontEndAnswersConnectionLost) {
  ProviderInfo info = UserInfo("alice");
  ASSERT_TRUE(Manager::Instance().User_StartProvider(info, Bridge()));
  TokenInfo token;
  ASSERT_TRUE(FindToken("u1 (alice)", token));
  PKCS11::TokenSession s(token, PKCS11::TokenSession::Login, &kPin, nullptr);
  ASSERT_TRUE(s.IsValid());
  lost = true;
  log.Clear();
  std::string random;
  EXPECT_FALSE(s.GenerateRandom(random, 8));
  EXPECT_EQ(log.Containing("C_GenerateRandom CKR_USER_PROVIDER_CONNECTION_LOST").size(), 1u);
  std::vector<PKCS11::CertObject> certs;
  s.EnumCertificates(certs);
  EXPECT_TRUE(certs.empty());
  EXPECT_EQ(log.Containing("C_FindObjectsInit CKR_USER_PROVIDER_CONNECTION_LOST").size(), 2u);
}

// The attribute types and values of the template in a request, from its offset.
std::vector<std::pair<uint32_t, std::string>> TemplateOf(const std::string& request, std::size_t offset) {
  std::vector<std::pair<uint32_t, std::string>> out;
  try {
    CommandStreamIn in(request.data() + offset, request.size() - offset);
    const uint32_t count = in.readU32();
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t type = in.readU32();
      in.readU32();
      out.emplace_back(type, in.readString());
    }
  } catch (const char*) {}
  return out;
}

std::string Reply(CK_RV rv) {
  std::string r;
  CommandStreamOut(r).writeU32(static_cast<uint32_t>(rv));
  return r;
}

// Edge cases of token sessions, with the front end's answers bent where a case needs it.
TEST_F(UserModuleTest, SessionEdgeCases) {
  // The manufacturer whose objects carry the vendor time.
  after = [](uint32_t command, const std::string&, std::string& reply) {
    if (command == th_user::GetTokenInfo && reply.size() >= 4 + 64) {
      std::string maker = "ORMEK-SOFT";
      maker.resize(32, ' ');
      reply.replace(4 + 32, 32, maker);
    }
  };
  ProviderInfo info = UserInfo("edge");
  ASSERT_TRUE(Manager::Instance().User_StartProvider(info, Bridge()));
  after = nullptr;
  TokenInfo token;
  ASSERT_TRUE(FindToken("u1 (edge)", token));
  EXPECT_EQ(token.manufacturer, "ORMEK-SOFT");
  PKCS11::TokenSession s(token, PKCS11::TokenSession::Login, &kPin, nullptr);
  ASSERT_TRUE(s.IsValid());
  ASSERT_TRUE(s.GenerateKeyPair(17, 256, "timed", false));

  // The vendor time of a key: a valid record, and one with month 12.
  struct TimeCase {
    int32_t month;
    uint64_t expected;
  } times[] = {{1, (uint64_t{2031} << 40) | (uint64_t{1} << 32) | (uint64_t{2} << 24) | (3u << 16) | (4u << 8) | 5u},
               {12, PKCS11::CertObject::NoTime}};
  for (const TimeCase& c : times) {
    interpose = [&c](uint32_t command, const std::string& request, std::string& reply) {
      if (command != th_user::GetAttributeValue) return false;
      auto attrs = TemplateOf(request, 16);
      if (attrs.size() != 1 || attrs[0].first != CKA_VENDOR_KEY_NOT_AFTER) return false;
      const int32_t record[9] = {5, 4, 3, 2, c.month, 131, 0, 0, 0};
      reply = Reply(CKR_OK);
      CommandStreamOut out(reply);
      out.writeU32(CKA_VENDOR_KEY_NOT_AFTER);
      out.writeU32(sizeof record);
      out.writeBytes(record, sizeof record);
      return true;
    };
    std::vector<PKCS11::CertObject> certs;
    s.EnumCertificates(certs);
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs[0].keyNotAfter, c.expected) << c.month;
  }
  interpose = nullptr;

  // Deleting two objects of which the first destroy fails: reported with details, and the delete fails.
  ASSERT_TRUE(s.CreateCRLObject({"id", "first"}));
  ASSERT_TRUE(s.CreateCRLObject({"id", "second"}));
  int destroys = 0;
  interpose = [&](uint32_t command, const std::string&, std::string& reply) {
    if (command != th_user::DestroyObject || destroys++ != 0) return false;
    reply = Reply(CKR_FUNCTION_FAILED);
    return true;
  };
  log.Clear();
  EXPECT_FALSE(s.DeleteCRLObject("id"));
  EXPECT_EQ(log.Containing("] C_DestroyObject CKR_FUNCTION_FAILED object label: CRL object, id: 6964").size(), 1u)
      << ::testing::PrintToString(log.Lines());
  interpose = nullptr;
  std::vector<PKCS11::CRLObject> crls;
  s.EnumCRLs(crls);
  EXPECT_EQ(crls.size(), 1u);
  EXPECT_TRUE(s.DeleteCRLObject("id"));
  EXPECT_TRUE(s.DeleteCRLObject("id"));  // nothing left: still a success

  // The private part of a preshared key cannot be made: the public part goes again.
  interpose = [](uint32_t command, const std::string& request, std::string& reply) {
    if (command != th_user::CreateObject) return false;
    for (const auto& [type, value] : TemplateOf(request, 12)) {
      if (type == CKA_PRIVATE && value == std::string(1, '\1')) {
        reply = Reply(CKR_DEVICE_MEMORY);
        return true;
      }
    }
    return false;
  };
  EXPECT_FALSE(s.CreatePresharedKeyObject({"half", "secret"}));
  interpose = nullptr;
  std::vector<PKCS11::PresharedKeyObject> keys;
  s.EnumPresharedKeys(keys);
  EXPECT_TRUE(keys.empty());
}

// Initialising a token through the front end: the label, padded one past the module's 32-byte field, reaches the
// module as that field.
TEST_F(UserModuleTest, TokenInitialisationThroughTheFrontEnd) {
  ProviderInfo info = UserInfo("init");
  ASSERT_TRUE(Manager::Instance().User_StartProvider(info, Bridge()));
  TokenInfo token;
  ASSERT_TRUE(FindToken("u1 (init)", token));
  const std::string userPin = "13579";
  EXPECT_TRUE(Manager::Instance().TokenInitialize(token, "abc", "12345678", userPin, false, &log))
      << ::testing::PrintToString(log.Lines());
  TokenInfo fresh;
  ASSERT_TRUE(FindToken("abc (init)", fresh));
  PKCS11::TokenSession s(fresh, PKCS11::TokenSession::Login, &userPin, nullptr);
  EXPECT_TRUE(s.IsValid());
}

// A user's own front end says yes to any PIN it is handed, and the user's own token needs no administrator: a PIN
// of megabytes saved for it would make the PIN file one the reader refuses, and every saved PIN, the system
// tokens' too, would be lost. Such a PIN is refused before the module and never saved.
TEST_F(UserModuleTest, AUsersLongPinCannotLoseTheSystemTokensPins) {
  fs::remove(PKCS11::TokensCfgPath());
  TokenInfo system;
  system.label = "SYSTEM TOKEN";
  system.model = "m";
  system.manufacturer = "v";
  system.serial = "0001";
  PKCS11::SavePin(system, "admin-pin", &log);
  ASSERT_TRUE(PKCS11::FindSavedPin(system, nullptr));
  std::atomic<int> longPins{0};
  interpose = [&](uint32_t command, const std::string& request, std::string& reply) {
    if ((command != PKCS11::UserWire::SetPIN && command != PKCS11::UserWire::Login) || request.size() <= 4096)
      return false;
    ++longPins;
    reply.clear();
    CommandStreamOut(reply).writeU32(CKR_OK);
    return true;
  };
  ProviderInfo info = UserInfo("alice");
  ASSERT_TRUE(Manager::Instance().User_StartProvider(info, Bridge()));
  TokenInfo mine;
  ASSERT_TRUE(FindToken("u1 (alice)", mine));
  std::string owner;
  ASSERT_TRUE(Manager::Instance().GetTokenUserName(mine, owner));
  EXPECT_EQ(owner, "alice");

  const std::string big(600000, 'A');
  EXPECT_FALSE(Manager::Instance().TokenChangePassword(mine, kPin, big, PKCS11::LOGIN_USER_SAVE_PIN, &log));
  EXPECT_FALSE(Manager::Instance().TokenLogin(mine, PKCS11::LOGIN_USER_SAVE_PIN, big, nullptr, &log));
  EXPECT_EQ(longPins.load(), 0);
  EXPECT_FALSE(PKCS11::FindSavedPin(mine, nullptr));
  EXPECT_LT(fs::file_size(PKCS11::TokensCfgPath()), PKCS11::kMaxCfgFileSize);
  {
    std::unique_lock<std::shared_mutex> lock(PKCS11::SavedPinLock());
    PKCS11::LoadTokensPasswordsCfg(&log);
  }
  std::string pin;
  ASSERT_TRUE(PKCS11::FindSavedPin(system, &pin));
  EXPECT_EQ(pin, "admin-pin");
  // The token's own PIN still works and is saved as usual.
  ASSERT_TRUE(Manager::Instance().TokenLogin(mine, PKCS11::LOGIN_USER_SAVE_PIN, kPin, nullptr, &log));
  EXPECT_TRUE(PKCS11::FindSavedPin(mine, nullptr));
  PKCS11::ErasePin(system, &log);
  PKCS11::ErasePin(mine, &log);
}

// A front end that answers every length query with a length near 4 GiB: the reads fail, and no buffer of that size
// is made or sent.
TEST_F(UserModuleTest, AHugeAttributeLengthIsRefused) {
  ProviderInfo info = UserInfo("huge");
  ASSERT_TRUE(Manager::Instance().User_StartProvider(info, Bridge()));
  TokenInfo token;
  ASSERT_TRUE(FindToken("u1 (huge)", token));
  PKCS11::TokenSession s(token, PKCS11::TokenSession::Login, &kPin, nullptr);
  ASSERT_TRUE(s.IsValid());
  const std::string subject = "\x30\x00";
  ASSERT_TRUE(s.CreateCertObject({"c1", "\x30\x03\x02\x01\x01", 0, false, 0, 0}, subject, &kPin));
  ASSERT_TRUE(s.CreatePresharedKeyObject({"psk", "value"}));

  std::size_t largest = 0;
  int queries = 0;
  interpose = [&](uint32_t command, const std::string& request, std::string& reply) {
    largest = std::max(largest, request.size());
    if (command != th_user::GetAttributeValue) return false;
    const auto attrs = TemplateOf(request, 16);
    for (const auto& attr : attrs) {
      if (!attr.second.empty()) return false;  // a read with a buffer
    }
    ++queries;
    reply = Reply(CKR_OK);
    CommandStreamOut out(reply);
    for (const auto& attr : attrs) {
      out.writeU32(attr.first);
      out.writeU32(0xFFFFFFFEu);
      out.writeBytes("", 0);
    }
    return true;
  };
  log.Clear();
  std::vector<PKCS11::CertObject> certs;
  s.EnumCertificates(certs);
  EXPECT_TRUE(certs.empty());
  std::string value;
  EXPECT_FALSE(s.GetPresharedKeyPrivateData("psk", value));
  EXPECT_TRUE(value.empty());
  EXPECT_EQ(log.Containing("C_GetAttributeValue CKR_DEVICE_ERROR").size(), 1u) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(queries, 2);
  EXPECT_LT(largest, 4096u);
  interpose = nullptr;

  // The honest answers read as before.
  PKCS11::TokenSession again(token, PKCS11::TokenSession::Login, &kPin, nullptr);
  ASSERT_TRUE(again.IsValid());
  ASSERT_TRUE(again.GetPresharedKeyPrivateData("psk", value));
  EXPECT_EQ(value, "value");
  again.EnumCertificates(certs);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0].id, "c1");
}

// A certificate the module refuses for want of a login is created after one login; a wrong PIN ends it.
TEST_F(UserModuleTest, CertificatesAfterAnAutomaticLogin) {
  ProviderInfo info = UserInfo("certs");
  ASSERT_TRUE(Manager::Instance().User_StartProvider(info, Bridge()));
  TokenInfo token;
  ASSERT_TRUE(FindToken("u1 (certs)", token));
  int refusals = 0, logins = 0;
  interpose = [&](uint32_t command, const std::string& request, std::string& reply) {
    if (command == th_user::Login) ++logins;
    if (command != th_user::CreateObject || refusals >= 1) return false;
    for (const auto& [type, value] : TemplateOf(request, 12)) {
      if (type == CKA_LABEL && value == "certificate") {
        ++refusals;
        reply = Reply(CKR_USER_NOT_LOGGED_IN);
        return true;
      }
    }
    return false;
  };
  const std::string subject = "\x30\x00";
  {
    PKCS11::TokenSession s(token, PKCS11::TokenSession::NoLogin, nullptr, nullptr);
    ASSERT_TRUE(s.IsValid());
    EXPECT_EQ(logins, 0);
    EXPECT_TRUE(s.CreateCertObject({"c1", "\x30\x03\x02\x01\x01", 0, false, 0, 0}, subject, &kPin));
    EXPECT_EQ(refusals, 1);
    EXPECT_EQ(logins, 1);
    std::vector<PKCS11::CertObject> certs;
    s.EnumCertificates(certs);
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs[0].id, "c1");
  }
  // The token logs out first (type 3), then a refused creation meets a wrong PIN.
  const std::string wrong = "0000";
  PKCS11::TokenSession s(token, PKCS11::TokenSession::LogoutThenLogin, &kPin, nullptr);
  ASSERT_TRUE(s.IsValid());
  EXPECT_EQ(logins, 2);
  refusals = 0;
  EXPECT_FALSE(s.CreateCertObject({"c2", "\x30\x03\x02\x01\x02", 0, false, 0, 0}, subject, &wrong));
  EXPECT_TRUE(s.WasLoginError());
  interpose = nullptr;
}

// A session whose module answered CKR_SESSION_HANDLE_INVALID gives its handle up; other failures do not.
TEST_F(UserModuleTest, TheFirstDeadHandleAnswerDecidesTheHandle) {
  ProviderInfo info = UserInfo("pool");
  ASSERT_TRUE(Manager::Instance().User_StartProvider(info, Bridge()));
  TokenInfo token;
  ASSERT_TRUE(FindToken("u1 (pool)", token));
  PKCS11::TokenEntry* entry = Manager::Instance().FindToken(token);
  ASSERT_NE(entry, nullptr);
  struct Case {
    std::vector<CK_RV> answers;
    bool kept;
  } cases[] = {
      {{CKR_GENERAL_ERROR}, true},
      {{CKR_SESSION_HANDLE_INVALID, CKR_GENERAL_ERROR}, false},
      {{CKR_TOKEN_NOT_PRESENT, CKR_GENERAL_ERROR}, false},
      {{CKR_DEVICE_ERROR, CKR_GENERAL_ERROR}, false},  // a broken answer: the module's session state is unknown
  };
  for (const Case& c : cases) {
    std::size_t pooled;
    {
      PKCS11::TokenSession s(token, PKCS11::TokenSession::NoLogin, nullptr, nullptr);
      ASSERT_TRUE(s.IsValid());
      pooled = entry->PooledSessionCount();
      std::size_t next = 0;
      interpose = [&](uint32_t command, const std::string&, std::string& reply) {
        if (command != th_user::GenerateRandom) return false;
        reply = Reply(c.answers[next++ % c.answers.size()]);
        return true;
      };
      std::string out;
      for (std::size_t i = 0; i < c.answers.size(); ++i) EXPECT_FALSE(s.GenerateRandom(out, 4));
      interpose = nullptr;
    }
    EXPECT_EQ(entry->PooledSessionCount(), c.kept ? pooled + 1 : pooled) << c.answers[0];
  }
  PKCS11::ReleaseTokenRef(entry);
}

// How started modules take their place in the list, one case after the other on one list.
TEST_F(UserModuleTest, StartsStopsAndRegistrations) {
  Manager& m = Manager::Instance();
  // Each start is served by a front end of its own; served counts the commands all of them got.
  std::atomic<int> served{0};
  auto start = [&](ProviderInfo info) {
    info.loaded = true;  // each front end could load its copy
    frontEnds.push_back(std::make_unique<th_user::ModuleServer>(module, kHandle + frontEnds.size()));
    th_user::ModuleServer* fe = frontEnds.back().get();
    auto* bridge = new th_user::DirectBridge(
        [fe, &served](uint32_t command, const std::string& request, std::string& reply) {
          ++served;
          return fe->Serve(command, request, reply);
        },
        kHandle + frontEnds.size() - 1);
    const bool ok = m.User_StartProvider(info, bridge);
    return std::make_pair(ok, info);
  };
  auto names = [&](const std::string& user) {
    std::vector<ProviderInfo> listed;
    m.User_EnumProviders(user, listed);
    std::string text;
    for (const ProviderInfo& p : listed)
      text += p.name + "/" + (p.user.empty() ? "*" : p.user) + (p.loaded ? "+ " : "- ");
    return text;
  };

  // No registration of that module: refused before its front end is asked to start it.
  ProviderInfo stranger = UserInfo("alice");
  stranger.name = "not registered";
  log.Clear();
  EXPECT_FALSE(start(stranger).first);
  EXPECT_EQ(log.Containing("permission denied").size(), 1u) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(served.load(), 0);

  // A registration for every user collects one module per user.
  EXPECT_TRUE(start(UserInfo("alice")).first);
  EXPECT_TRUE(start(UserInfo("bob")).first);
  EXPECT_EQ(names("alice"), "user softhsm/*- user softhsm/alice+ ");
  EXPECT_EQ(names("bob"), "user softhsm/*- user softhsm/bob+ ");
  ProviderInfo result = UserInfo("");
  EXPECT_TRUE(m.User_StartProviderResult(result));
  EXPECT_TRUE(result.loaded);

  // A second start by alice finds her module: refused, and her module stays.
  log.Clear();
  EXPECT_FALSE(start(UserInfo("alice")).first);
  EXPECT_EQ(log.Containing("same user provider already exist").size(), 1u);
  EXPECT_EQ(names("alice"), "user softhsm/*- user softhsm/alice+ ");
  TokenInfo token;
  EXPECT_TRUE(FindToken("u1 (alice)", token));

  // Slot events reported by alice's front end reach her module only.
  {
    PKCS11::TokenEntry* entry = m.FindToken(token);
    ASSERT_NE(entry, nullptr);
    const uint32_t slot = static_cast<uint32_t>(entry->SlotId());
    PKCS11::ReleaseTokenRef(entry);
    ProviderInfo alice = UserInfo("alice");
    alice.loaded = true;
    m.User_ProviderSlotEvent(alice, slot, false);
    EXPECT_FALSE(FindToken("u1 (alice)", token));
    EXPECT_TRUE(FindToken("u1 (bob)", token));
    m.User_ProviderSlotEvent(alice, slot, true);
    EXPECT_TRUE(FindToken("u1 (alice)", token));
    m.User_ProviderSlotEvent(UserInfo("nobody"), slot, false);  // unknown: nothing
    EXPECT_TRUE(FindToken("u1 (alice)", token));
    m.User_CheckProviders();
  }

  // Stopping bob's module takes it out of the group.
  m.User_StopProvider(UserInfo("bob"));
  EXPECT_EQ(names("bob"), "user softhsm/*- ");
  EXPECT_FALSE(FindToken("u1 (bob)", token));

  // A registration for one user: the module takes its place, the stop puts a registration back there.
  ProviderInfo carol = UserInfo("carol");
  carol.name = "carol's module";
  carol.path = dir + "/carol-module.so";  // the front end loads what it likes; the path names the registration
  ASSERT_TRUE(m.AddProvider(carol, false));
  auto [carolOk, carolInfo] = start(carol);
  EXPECT_TRUE(carolOk);
  EXPECT_TRUE(carolInfo.loaded);
  EXPECT_EQ(names("carol"), "user softhsm/*- carol's module/carol+ ");
  EXPECT_TRUE(FindToken("u1 (carol)", token));
  m.User_StopProvider(carolInfo);
  EXPECT_EQ(names("carol"), "user softhsm/*- carol's module/carol- ");
  std::vector<ProviderInfo> all;
  m.EnumProviders(all);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].name, "carol's module");
  EXPECT_FALSE(all[2].loaded);

  // A start the front end marks as a second copy: refused, the registration marked; the result then removes the
  // registration with every module grouped under it.
  ProviderInfo copy = UserInfo("dave");
  copy.duplicate = true;
  EXPECT_FALSE(start(copy).first);
  ProviderInfo asked = UserInfo("");
  EXPECT_FALSE(m.User_StartProviderResult(asked));
  EXPECT_FALSE(asked.loaded);
  EXPECT_TRUE(asked.duplicate);
  EXPECT_EQ(names("alice"), "");
  EXPECT_FALSE(FindToken("u1 (alice)", token));

  // DelProvider of a module grouped under a registration removes the whole group.
  ProviderInfo again = UserInfo("");
  ASSERT_TRUE(m.AddProvider(again, false));
  EXPECT_TRUE(start(UserInfo("erin")).first);
  EXPECT_TRUE(start(UserInfo("frank")).first);
  EXPECT_EQ(names("erin"), "user softhsm/*- user softhsm/erin+ ");
  ProviderInfo erin = UserInfo("erin");
  erin.loaded = true;
  m.DelProvider(erin);
  EXPECT_EQ(names("erin"), "");
  EXPECT_EQ(names("frank"), "");
  all.clear();
  m.EnumProviders(all);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "carol's module");
}

// A user's module listed before the system's describes its token with the four strings of a system token (one whose
// label happens to end in the user's name). A record of the system token still reaches the system token; one whose id
// is gone reaches a token of its own kind only.
TEST_F(UserModuleTest, ASystemTokensRecordNeverReachesAUsersTwin) {
  ASSERT_EQ(std::system("softhsm2-util --init-token --free --label 'twin (alice)' --so-pin 12345678 --pin 2468 "
                        ">/dev/null"),
            0);
  Manager& m = Manager::Instance();
  ProviderInfo system;
  system.path = kSoftHsm;
  system.name = "system softhsm";
  ASSERT_TRUE(m.AddProvider(system, false));
  // The answer: the result, then the label (32 bytes, blank-padded), maker, model, serial and flags.
  const std::string systemLabel = std::string("twin (alice)") + std::string(20, ' ');
  after = [&](uint32_t command, const std::string&, std::string& reply) {
    if (command == th_user::GetTokenInfo && reply.size() >= 36 && reply.compare(4, 32, systemLabel) == 0)
      reply.replace(4, 32, std::string("twin") + std::string(28, ' '));
  };
  ProviderInfo info = UserInfo("alice");
  ASSERT_TRUE(m.User_StartProvider(info, Bridge()));
  std::vector<TokenInfo> tokens;
  m.EnumTokens(tokens, nullptr, 0);
  TokenInfo systemTwin, userTwin;
  for (const TokenInfo& t : tokens) {
    if (t.label == "twin (alice)") (t.flags & PKCS11::TOKEN_USER_MODULE ? userTwin : systemTwin) = t;
  }
  ASSERT_NE(systemTwin.id, 0u);
  ASSERT_NE(userTwin.id, 0u);
  ASSERT_EQ(userTwin.label + userTwin.model + userTwin.manufacturer + userTwin.serial,
            systemTwin.label + systemTwin.model + systemTwin.manufacturer + systemTwin.serial);
  // The user's module comes first in the list.
  ASSERT_TRUE(
      std::find_if(tokens.begin(), tokens.end(), [](const TokenInfo& t) { return t.label == "twin (alice)"; })->flags &
      PKCS11::TOKEN_USER_MODULE);

  auto reached = [&m](const TokenInfo& record, std::string& user) {
    TokenInfo resolved;
    user = "unset";
    return m.ResolveToken(record, resolved, user) ? resolved.id : 0;
  };
  std::string user;
  EXPECT_EQ(reached(systemTwin, user), systemTwin.id);
  EXPECT_EQ(user, "");
  EXPECT_EQ(reached(userTwin, user), userTwin.id);
  EXPECT_EQ(user, "alice");
  TokenInfo stale = systemTwin;
  stale.id = userTwin.id + systemTwin.id + 1000;  // a token that left and came back
  EXPECT_EQ(reached(stale, user), systemTwin.id);
  stale.flags = userTwin.flags;
  EXPECT_EQ(reached(stale, user), userTwin.id);
  after = nullptr;
}

// The record a start comes with is the user's: its poll interval does not make the daemon poll the front end.
TEST_F(UserModuleTest, APollIntervalGivesNoWatcher) {
  ProviderInfo info = UserInfo("alice");
  info.loaded = true;
  info.pollInterval = 2;
  PKCS11::ProviderEntry entry;
  ASSERT_TRUE(entry.InitializeUser(info, std::unique_ptr<PKCS11::UserProviderBridge>(Bridge())));
  ASSERT_TRUE(entry.IsLoaded());
  entry.StartSlotWatcher();
  EXPECT_FALSE(entry.HasWatcher());
  EXPECT_EQ(entry.Info().pollInterval, 0u);
}

// The slot of a listed token of the module, 0 when it is not listed.
uint32_t SlotOf(const std::string& label) {
  std::vector<TokenInfo> tokens;
  Manager::Instance().EnumTokens(tokens, nullptr, 0);
  for (const TokenInfo& t : tokens) {
    if (t.label != label) continue;
    PKCS11::TokenEntry* entry = Manager::Instance().FindToken(t);
    if (entry == nullptr) return 0;
    const auto slot = static_cast<uint32_t>(entry->SlotId());
    PKCS11::ReleaseTokenRef(entry);
    return slot;
  }
  return 0;
}

std::size_t TokenCount(const ProviderInfo& info) {
  std::vector<TokenInfo> tokens;
  Manager::Instance().EnumTokens(tokens, &info, 0);
  return tokens.size();
}

// A front end that takes its time over each token description while its module's token list is brought up to date
// (a slot event, then a full reload): every other token lookup answers meanwhile.
TEST_F(UserModuleTest, ASlowFrontEndHoldsNoTokenLookup) {
  ProviderInfo info = UserInfo("alice");
  ASSERT_TRUE(Manager::Instance().User_StartProvider(info, Bridge()));
  const uint32_t slot = SlotOf("u1 (alice)");
  ASSERT_NE(slot, 0u);
  std::atomic<int> describing{0};
  interpose = [&](uint32_t command, const std::string&, std::string&) {
    if (command == th_user::GetTokenInfo) {
      ++describing;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
  };
  const std::function<void()> updates[] = {
      [&] { Manager::Instance().User_ProviderSlotEvent(info, slot, true); },
      [] { Manager::Instance().ReloadTokensContent(0, "test"); },
  };
  for (const auto& update : updates) {
    Manager::Instance().User_ProviderSlotEvent(info, slot, false);
    ASSERT_EQ(SlotOf("u1 (alice)"), 0u);
    describing = 0;
    std::thread front(update);
    for (int i = 0; i < 1000 && describing == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = std::chrono::steady_clock::now();
    std::vector<TokenInfo> all;
    Manager::Instance().EnumTokens(all, nullptr, 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    front.join();
    EXPECT_GT(describing.load(), 0);
    EXPECT_LT(waited, std::chrono::milliseconds(150));
    EXPECT_EQ(SlotOf("u1 (alice)"), slot);
  }
  interpose = nullptr;
}

// Slot events the front end reports for slots without a token add nothing: unknown slots, a slot whose token the
// module cannot describe, an empty slot (which takes away what was listed there).
TEST_F(UserModuleTest, SlotEventsWithoutATokenAddNothing) {
  ProviderInfo info = UserInfo("alice");
  ASSERT_TRUE(Manager::Instance().User_StartProvider(info, Bridge()));
  ASSERT_EQ(TokenCount(info), 2u);
  for (uint32_t i = 0; i < 100; ++i) Manager::Instance().User_ProviderSlotEvent(info, 100000 + i, true);
  EXPECT_EQ(TokenCount(info), 2u);

  const uint32_t slot = SlotOf("u1 (alice)");
  ASSERT_NE(slot, 0u);
  // The slot information the front end gives: a token in 200000, none in 200001 nor, now, in the token's slot.
  interpose = [slot](uint32_t command, const std::string& request, std::string& reply) {
    if (command != th_user::GetSlotInfo) return false;
    CommandStreamIn in(request);
    (void)in.readU64();  // the module handle
    const uint32_t asked = in.readU32();
    if (asked != 200000 && asked != 200001 && asked != slot) return false;
    CK_SLOT_INFO si{};
    std::memset(si.slotDescription, ' ', sizeof si.slotDescription);
    std::memset(si.manufacturerID, ' ', sizeof si.manufacturerID);
    si.flags = asked == 200000 ? CKF_TOKEN_PRESENT : 0;
    reply = Reply(CKR_OK);
    CommandStreamOut out(reply);
    th_user::Write(out, si);
    return true;
  };
  Manager::Instance().User_ProviderSlotEvent(info, 200000, true);
  Manager::Instance().User_ProviderSlotEvent(info, 200001, true);
  EXPECT_EQ(TokenCount(info), 2u);
  Manager::Instance().User_ProviderSlotEvent(info, slot, true);
  EXPECT_EQ(SlotOf("u1 (alice)"), 0u);
  EXPECT_EQ(TokenCount(info), 1u);
  interpose = nullptr;
}

// A start without a bridge, or for a module its front end could not load, is refused and reported; nothing is sent
// to that front end, and its bridge goes at once.
TEST(UserModuleSetup, NoBridgeOrNoModuleIsRefused) {
  th_test::RecordingLogger log;
  auto commands = std::make_shared<std::vector<uint32_t>>();
  ProviderInfo info = UserInfo("alice");
  info.loaded = false;
  PKCS11::ProviderEntry entry;
  EXPECT_FALSE(entry.InitializeUser(info, std::make_unique<th_user::DirectBridge>(
                                              [commands](uint32_t command, const std::string&, std::string&) {
                                                commands->push_back(command);
                                                return false;
                                              },
                                              kHandle)));
  EXPECT_TRUE(commands->empty());
  EXPECT_EQ(commands.use_count(), 1);
  EXPECT_FALSE(entry.IsLoaded());
  const std::string text = "user softhsm (" + std::string(kSoftHsm) + "), user: alice";
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"E1 InitializeUser CKR_FUNCTION_FAILED Can't open pkcs11 user "
                                                  "provider library: " +
                                                  text});
  log.Clear();
  PKCS11::ProviderEntry bare;
  EXPECT_FALSE(bare.InitializeUser(UserInfo("alice"), nullptr));
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"L1 Can't find bridge session to add pkcs11 user provider library: " + text});
}

// The proxy itself: what a front end answers never leads past a buffer, and a broken reply is a device error.
TEST(UserProxy, RepliesAreBoundedByTheCaller) {
  std::string next;  // the reply the fake front end gives
  bool answer = true;
  uint32_t lastCommand = ~0u;
  std::string lastRequest;
  ProviderInfo info = UserInfo("x");
  PKCS11::ProviderFunctionsUser proxy(std::make_unique<th_user::DirectBridge>(
                                          [&](uint32_t command, const std::string& request, std::string& reply) {
                                            lastCommand = command;
                                            lastRequest = request;
                                            reply = next;
                                            return answer;
                                          },
                                          kHandle),
                                      &info);
  auto rv = [](uint32_t code) {
    std::string s;
    CommandStreamOut(s).writeU32(code);
    return s;
  };
  // C_GetInfo: 4 bytes with CKR_OK is short; with another code that code is the answer.
  CK_INFO ckInfo;
  next = rv(CKR_OK);
  EXPECT_EQ(proxy.C_GetInfo(&ckInfo), static_cast<CK_RV>(CKR_DEVICE_ERROR));
  next = rv(7);
  EXPECT_EQ(proxy.C_GetInfo(&ckInfo), 7u);
  EXPECT_EQ(lastCommand, 4u);
  EXPECT_EQ(lastRequest, std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8));

  // A count above the capacity is never copied.
  CK_SLOT_ID slots[2] = {0, 0};
  CK_ULONG count = 2;
  next = rv(CKR_OK);
  CommandStreamOut(next).writeU32(1000);
  EXPECT_EQ(proxy.C_GetSlotList(CK_TRUE, slots, &count), static_cast<CK_RV>(CKR_BUFFER_TOO_SMALL));
  EXPECT_EQ(count, 1000u);
  // Capacity 0 asks for the count alone.
  count = 5;
  next = rv(CKR_OK);
  CommandStreamOut(next).writeU32(3);
  EXPECT_EQ(proxy.C_GetSlotList(CK_TRUE, nullptr, &count), static_cast<CK_RV>(CKR_OK));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(lastRequest.substr(8), std::string("\x01\x00\x00\x00\x00", 5));

  // An output longer than the buffer, and one whose bytes did not all arrive.
  unsigned char sig[8];
  CK_ULONG len = sizeof sig;
  next = rv(CKR_OK);
  CommandStreamOut(next).writeU32(64);
  EXPECT_EQ(proxy.C_Sign(1, sig, 1, sig, &len), static_cast<CK_RV>(CKR_BUFFER_TOO_SMALL));
  EXPECT_EQ(len, 64u);
  len = sizeof sig;
  next = rv(CKR_OK);
  CommandStreamOut(next).writeU32(6);
  next += "abc";
  EXPECT_EQ(proxy.C_Sign(1, sig, 1, sig, &len), static_cast<CK_RV>(CKR_DEVICE_ERROR));

  // Attribute values: a length query, a value that fits, one that does not, and one that arrived short.
  unsigned char small[4];
  CK_ATTRIBUTE attrs[3] = {{CKA_ID, nullptr, 0}, {CKA_LABEL, small, 4}, {CKA_VALUE, small, 2}};
  next = rv(CKR_OK);
  {
    CommandStreamOut o(next);
    o.writeU32(CKA_ID);
    o.writeU32(9);
    o.writeBytes("", 0);
    o.writeU32(CKA_LABEL);
    o.writeU32(3);
    o.writeBytes("xyz", 3);
    o.writeU32(CKA_VALUE);
    o.writeU32(400);
    o.writeBytes("0123456789", 10);
  }
  EXPECT_EQ(proxy.C_GetAttributeValue(1, 2, attrs, 3), static_cast<CK_RV>(CKR_BUFFER_TOO_SMALL));
  EXPECT_EQ(attrs[0].ulValueLen, 9u);
  EXPECT_EQ(attrs[1].ulValueLen, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 3), "xyz");
  EXPECT_EQ(attrs[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  CK_ATTRIBUTE one{CKA_LABEL, small, 4};
  next = rv(CKR_OK);
  {
    CommandStreamOut o(next);
    o.writeU32(CKA_LABEL);
    o.writeU32(4);
    o.writeBytes("xy", 2);
  }
  EXPECT_EQ(proxy.C_GetAttributeValue(1, 2, &one, 1), static_cast<CK_RV>(CKR_DEVICE_ERROR));
  // A length query answered past the value limit is refused before the caller sizes a buffer by it.
  for (const uint32_t length :
       {uint32_t{th_user::kMaxValueBytes}, uint32_t{th_user::kMaxValueBytes + 1}, 0xFFFFFFFEu}) {
    CK_ATTRIBUTE query{CKA_VALUE, nullptr, 0};
    next = rv(CKR_OK);
    {
      CommandStreamOut o(next);
      o.writeU32(CKA_VALUE);
      o.writeU32(length);
      o.writeBytes("", 0);
    }
    const bool carried = length <= th_user::kMaxValueBytes;
    EXPECT_EQ(proxy.C_GetAttributeValue(1, 2, &query, 1), static_cast<CK_RV>(carried ? CKR_OK : CKR_DEVICE_ERROR));
    EXPECT_EQ(query.ulValueLen, carried ? CK_ULONG{length} : 0u) << length;
  }

  // C_GenerateRandom refuses a length that differs; C_FindObjects more handles than asked for.
  unsigned char random[4] = {1, 2, 3, 4};
  next = rv(CKR_OK);
  CommandStreamOut(next).writeBytes("12345", 5);
  EXPECT_EQ(proxy.C_GenerateRandom(1, random, 4), static_cast<CK_RV>(CKR_DATA_LEN_RANGE));
  EXPECT_EQ(random[0], 1);
  CK_OBJECT_HANDLE handles[1];
  CK_ULONG found = 9;
  next = rv(CKR_OK);
  {
    CommandStreamOut o(next);
    o.writeU32(2);
    o.writeU32(5);
    o.writeU32(6);
  }
  EXPECT_EQ(proxy.C_FindObjects(1, handles, 1, &found), static_cast<CK_RV>(CKR_DEVICE_ERROR));
  EXPECT_EQ(found, 0u);

  // The key-wrap mechanism carries its password as a field of its own; others carry none.
  struct {
    const void* password;
    uint32_t length;
    uint32_t pad;
  } param{"pw12", 4, 0};
  CK_MECHANISM wrap{CKM_GOST_CIPHER_PKCS8_KEY_WRAP, &param, sizeof param};
  next = rv(CKR_OK);
  EXPECT_EQ(proxy.C_SignInit(1, &wrap, 3), static_cast<CK_RV>(CKR_OK));
  ASSERT_GE(lastRequest.size(), 8u + 4 + 4 + 4 + sizeof param + 4 + 4 + 4);
  EXPECT_EQ(lastRequest.substr(8 + 4 + 4 + 4 + 4 + sizeof param, 8), std::string("\x04\x00\x00\x00pw12", 8));
  CK_MECHANISM plain{CKM_SHA256_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(proxy.C_SignInit(1, &plain, 3), static_cast<CK_RV>(CKR_OK));
  EXPECT_EQ(lastRequest.size(), 8u + 4 + 4 + 4 + 4 + 4);

  // No request for slot events; a vanished front end.
  lastCommand = ~0u;
  EXPECT_EQ(proxy.C_WaitForSlotEvent(0, nullptr, nullptr), static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED));
  EXPECT_EQ(lastCommand, ~0u);
  answer = false;
  EXPECT_FALSE(proxy.IsAlive());
  count = 7;
  EXPECT_EQ(proxy.C_GetSlotList(CK_TRUE, slots, &count), static_cast<CK_RV>(CKR_USER_PROVIDER_CONNECTION_LOST));
  EXPECT_EQ(count, 7u);
}

// The proxy keeps no lock across a request: two calls are on a bridge that can carry them both at the same time.
class MeetingBridge : public PKCS11::UserProviderBridge {
public:
  MeetingBridge() { moduleHandle = kHandle; }
  bool SendCommand(const ProviderInfo&, uint32_t, const std::string&, std::string& reply) override {
    std::unique_lock<std::mutex> lock(lock_);
    ++inside_;
    met = met || inside_ == 2;
    arrived_.notify_all();
    arrived_.wait_for(lock, std::chrono::seconds(5), [this] { return met; });
    --inside_;
    reply.clear();
    CommandStreamOut(reply).writeU32(7);
    return true;
  }
  bool met = false;

private:
  std::mutex lock_;
  std::condition_variable arrived_;
  int inside_ = 0;
};

TEST(UserProxy, CallsOverlapOnTheBridge) {
  ProviderInfo info = UserInfo("x");
  auto owned = std::make_unique<MeetingBridge>();
  MeetingBridge* bridge = owned.get();
  PKCS11::ProviderFunctionsUser proxy(std::move(owned), &info);
  CK_RV first = 0, second = 0;
  std::thread other([&] {
    CK_INFO i;
    first = proxy.C_GetInfo(&i);
  });
  CK_TOKEN_INFO t;
  second = proxy.C_GetTokenInfo(1, &t);
  other.join();
  EXPECT_TRUE(bridge->met);
  EXPECT_EQ(first, 7u);
  EXPECT_EQ(second, 7u);
}

// A front end that answers garbage: oversized counts and lengths, short and random replies. Nothing may crash or
// leak, whatever the call.
TEST_F(UserModuleTest, AFuzzingFrontEndEndsNothing) {
  ProviderInfo info = UserInfo("mallory");
  ASSERT_TRUE(Manager::Instance().User_StartProvider(info, Bridge()));
  TokenInfo token;
  ASSERT_TRUE(FindToken("u1 (mallory)", token));
  {
    PKCS11::TokenSession s(token, PKCS11::TokenSession::Login, &kPin, nullptr);
    ASSERT_TRUE(s.IsValid());
    ASSERT_TRUE(s.GenerateKeyPair(17, 256, "k", false));
    ASSERT_TRUE(s.CreatePresharedKeyObject({"psk", "value"}));
  }
  std::mt19937 rng(34);
  const std::size_t rounds = vt_test::cases(300);
  for (std::size_t round = 0; round < rounds; ++round) {
    PKCS11::TokenSession s(token, PKCS11::TokenSession::Login, &kPin, nullptr);
    if (!s.IsValid()) continue;
    corruptMode = static_cast<int>(rng() % 5);
    corrupt.seed(rng());
    std::string out;
    std::vector<PKCS11::CertObject> certs;
    s.EnumCertificates(certs);
    s.GenerateRandom(out, rng() % 64);
    s.Sign(0x11, "k", std::string(32, 'x'), out);
    s.Digest(0x40000, "abc", out);
    s.GetRawPubKeyObjectData(0, "k", out);
    s.GetPresharedKeyPrivateData("psk", out);
    std::vector<PKCS11::PresharedKeyObject> keys;
    s.EnumPresharedKeys(keys);
    corruptMode = -1;
  }
  // The manager still lists the module and its token; a lying front end spoils only its own module.
  TokenInfo again;
  EXPECT_TRUE(FindToken("u1 (mallory)", again));
  std::vector<ProviderInfo> modules;
  Manager::Instance().User_EnumProviders("mallory", modules);
  EXPECT_EQ(modules.size(), 2u);
}

}  // namespace
