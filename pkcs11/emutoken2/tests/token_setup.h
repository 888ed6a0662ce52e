// What the soft token's tests share: PIN bytes for the module's calls and a freshly initialised token.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11vendor/vendor.h>

#include <string>

namespace emutoken2_test {

inline CK_UTF8CHAR_PTR pin(const std::string& text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

// Initialises the token and sets its user PIN through the module itself, before a token manager loads it.
inline void prepareToken(const std::string& soPin, const std::string& userPin) {
  void* handle = dlopen(EMUTOKEN2_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  ASSERT_EQ(get(&f), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(f->C_InitToken(1, pin(soPin), soPin.size(), nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(f->C_Login(s, CKU_SO, pin(soPin), soPin.size()), CKR_OK);
  ASSERT_EQ(f->C_InitPIN(s, pin(userPin), userPin.size()), CKR_OK);
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  dlclose(handle);
}

}  // namespace emutoken2_test
