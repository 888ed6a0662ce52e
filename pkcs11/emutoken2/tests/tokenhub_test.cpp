// The token manager drives emutoken2 as it drives any listed module.
#include "th_test.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11vendor/vendor.h>
#include <tokenhub/manager.h>
#include <vt_test/private_root.h>

#include <dirmap/dirmap.h>

#include <filesystem>
#include <string>

namespace {

using PKCS11::Manager;
using PKCS11::TokenInfo;

const std::string kSoPin = "90817263";
const std::string kUserPin = "hub-user-pin";

CK_UTF8CHAR_PTR pin(const std::string& text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

// A user PIN on a fresh container, set through the module itself before the manager loads it.
void prepareToken() {
  void* handle = dlopen(EMUTOKEN2_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  ASSERT_EQ(get(&f), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(f->C_InitToken(1, pin(kSoPin), kSoPin.size(), nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(f->C_Login(s, CKU_SO, pin(kSoPin), kSoPin.size()), CKR_OK);
  ASSERT_EQ(f->C_InitPIN(s, pin(kUserPin), kUserPin.size()), CKR_OK);
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  dlclose(handle);
}

TEST(Emutoken2Tokenhub, ListedModuleShowsItsTokenAndLogsThroughTheCallback) {
  std::filesystem::create_directories(systemEtcDir());
  std::filesystem::create_directories(systemVarDir());
  prepareToken();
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

}  // namespace
