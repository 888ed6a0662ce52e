// The token manager drives emutoken2 as it drives any listed module.
#include "cfg_file.h"
#include "saved_pins.h"
#include "th_test.h"
#include "token_setup.h"
#include "token_entry.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <vt_test/skip.h>
#include <p11vendor/vendor.h>
#include <tokenhub/manager.h>
#include <vt_test/private_root.h>

#include <dirmap/dirmap.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace {

using PKCS11::Manager;
using PKCS11::TokenInfo;

const std::string kSoPin = "90817263";
const std::string kUserPin = "hub-user-pin";

TEST(Emutoken2Tokenhub, ListedModuleShowsItsTokenAndLogsThroughTheCallback) {
  std::filesystem::create_directories(systemEtcDir());
  std::filesystem::create_directories(systemVarDir());
  emutoken2_test::prepareToken(kSoPin, kUserPin);
  if (HasFatalFailure()) return;
  th_test::RecordingLogger log;
  Manager& m = Manager::Instance();
  PKCS11::ProviderInfo info = th_test::Info(EMUTOKEN2_PATH, "emutoken2");
  ASSERT_TRUE(m.AddProvider(info, true));
  std::vector<TokenInfo> tokens;
  m.EnumTokens(tokens, nullptr, 0);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].label, "ORMEK-SOFT CSP token");
  EXPECT_EQ(tokens[0].model, "InternalVuzaro");
  EXPECT_EQ(tokens[0].serial, "18042017");
  EXPECT_FALSE(m.TokenLogin(tokens[0], PKCS11::LOGIN_USER_KEEP_PIN, "wrong", nullptr, nullptr));
  // The refusal reached the manager's log through the module's callback, under the token's section name.
  EXPECT_FALSE(log.Containing("CSP token | GPStorageLogin() failed").empty());
  EXPECT_TRUE(m.TokenLogin(tokens[0], PKCS11::LOGIN_USER_KEEP_PIN, kUserPin, nullptr, nullptr));
  m.FreeProviders();
}

// The manager maps every listed mechanism of the soft token to its GOST algorithms, as it does for any module.
TEST(Emutoken2Tokenhub, MechanismsMapToGostAlgorithms) {
  std::filesystem::create_directories(systemEtcDir());
  std::filesystem::create_directories(systemVarDir());
  emutoken2_test::prepareToken(kSoPin, kUserPin);
  if (HasFatalFailure()) return;
  Manager& m = Manager::Instance();
  PKCS11::ProviderInfo info = th_test::Info(EMUTOKEN2_PATH, "emutoken2");
  ASSERT_TRUE(m.AddProvider(info, false));
  std::vector<TokenInfo> tokens;
  m.EnumTokens(tokens, nullptr, 0);
  ASSERT_EQ(tokens.size(), 1u);
  std::vector<PKCS11::MechanismInfo> pairs, digests;
  m.GetKeyPairGenMechanisms(tokens[0], pairs, digests);
  auto mechanisms = [](const std::vector<PKCS11::MechanismInfo>& records) {
    std::vector<uint32_t> out;
    for (const PKCS11::MechanismInfo& r : records) {
      EXPECT_NE(r.alg, 0u) << std::hex << r.mechanism;
      out.push_back(r.mechanism);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  // The manager adds a 2012 256-bit generation of its own through CKM_GOSTR3410 for a token like this one.
  const std::vector<uint32_t> generation = mechanisms(pairs);
  for (uint32_t wanted : {0x1200u, 0xD4321005u}) {
    EXPECT_NE(std::find(generation.begin(), generation.end(), wanted), generation.end()) << std::hex << wanted;
  }
  EXPECT_EQ(mechanisms(digests), (std::vector<uint32_t>{0x1210, 0xD4321012, 0xD4321013}));
  std::vector<uint32_t> signing;
  m.GetSigningMechanisms(signing);
  EXPECT_FALSE(signing.empty());
  for (uint32_t alg : signing) EXPECT_TRUE(m.IsTokenSupportMechanism(tokens[0], alg, 0)) << std::hex << alg;
  m.FreeProviders();
}

// Set for the copy of this program that plays the restarted process.
const char* const kChildEnv = "EMUTOKEN2_RESTART_CHILD";

std::string output(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int rc = pclose(pipe);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

class CountingHandler : public PKCS11::TokenPasswordHandler {
public:
  bool RequestPassword(const TokenInfo&, bool, std::string&, bool&) override {
    ++requests;
    return false;
  }
  void LoginResult(const TokenInfo&, bool, bool, const PKCS11::TokenExtendedInfo*) override {}
  std::atomic<int> requests{0};
};

// The manager saves the user PIN of the soft token; a new process that loads the provider file logs the token in
// with it, asking nobody.
TEST(Emutoken2Tokenhub, SavedPinLogsInAfterARestart) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP();
  std::filesystem::create_directories(systemEtcDir());
  std::filesystem::create_directories(systemVarDir());
  emutoken2_test::prepareToken(kSoPin, kUserPin);
  if (HasFatalFailure()) return;
  th_test::RecordingLogger log;
  {
    std::unique_lock<std::shared_mutex> lock(PKCS11::SavedPinLock());
    PKCS11::LoadTokensPasswordsCfg(&log);
  }
  Manager& m = Manager::Instance();
  PKCS11::ProviderInfo info = th_test::Info(EMUTOKEN2_PATH, "emutoken2");
  ASSERT_TRUE(m.AddProvider(info, true));
  std::vector<TokenInfo> tokens;
  m.EnumTokens(tokens, nullptr, 0);
  ASSERT_EQ(tokens.size(), 1u);
  ASSERT_TRUE(m.TokenLogin(tokens[0], PKCS11::LOGIN_USER_SAVE_PIN, kUserPin, nullptr, nullptr));
  m.FreeProviders();

  int status = -1;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string out = output(std::string(kChildEnv) + "=1 '" + self +
                                     "' --gtest_filter=Emutoken2Tokenhub.RestartedProcessUsesTheSavedPin 2>&1",
                                 &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[       OK ] Emutoken2Tokenhub.RestartedProcessUsesTheSavedPin"), std::string::npos) << out;
}

// Runs only as the restarted process of the test above.
TEST(Emutoken2Tokenhub, RestartedProcessUsesTheSavedPin) {
  if (std::getenv(kChildEnv) == nullptr)
    VT_SKIP_OUTSIDE_CHILD() << "runs as the restarted process of SavedPinLogsInAfterARestart";
  CountingHandler handler;
  Manager& m = Manager::Instance();
  m.SetTokenPasswordHandler(&handler);
  m.LoadProviders();
  std::vector<TokenInfo> tokens;
  m.EnumTokens(tokens, nullptr, 0);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].label, "ORMEK-SOFT CSP token");
  EXPECT_TRUE(tokens[0].flags & PKCS11::TOKEN_LOGGED_IN);
  PKCS11::TokenEntry* entry = m.FindToken(tokens[0]);
  ASSERT_NE(entry, nullptr);
  bool ok;
  {
    std::unique_lock<std::mutex> lock(entry->sessionLoginLock);
    PKCS11::TokenLoginContext context{&lock, entry};
    ok = m.LoginOnDemand(context, 1, false, nullptr, nullptr);
  }
  PKCS11::ReleaseTokenRef(entry);
  EXPECT_TRUE(ok);
  EXPECT_EQ(handler.requests, 0);
  m.SetTokenPasswordHandler(nullptr);
  m.FreeProviders();
}

}  // namespace
