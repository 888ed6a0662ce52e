// The token manager drives emutoken1 as it drives any listed module: it reports tokens that arrive and vanish,
// and a token made by key generation comes with its parent's login and signs through a token session.
#include "th_test.h"
#include "events.h"
#include "token_fixture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11vendor/vendor.h>
#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>
#include <vt_test/private_root.h>
#include <vt_test/wait.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using PKCS11::Manager;
using PKCS11::TokenInfo;
using PKCS11::TokenSession;
using namespace std::chrono_literals;

bool seen(const th_test::Events& events, const std::string& event) {
  const auto list = events.Seen();
  return std::find(list.begin(), list.end(), event) != list.end();
}

const TokenInfo* labelled(const std::vector<TokenInfo>& tokens, const std::string& label) {
  for (const TokenInfo& t : tokens)
    if (t.label == label) return &t;
  return nullptr;
}

TEST(Emutoken1Tokenhub, ReportsArrivalsAndRemovalsAndSignsWithAGeneratedKey) {
  emutoken1_test::fixture_containers();
  th_test::Events events;
  Manager& m = Manager::Instance();
  PKCS11::ProviderInfo info = th_test::Info(EMUTOKEN1_PATH, "emutoken1");
  ASSERT_TRUE(m.AddProvider(info, false));
  std::vector<TokenInfo> tokens;
  m.EnumTokens(tokens, nullptr, 0);
  for (const char* label : {"REGISTRY keygen", "HDIMAGE keygen", "REGISTRY\\alpha", "HDIMAGE\\beta"})
    EXPECT_NE(labelled(tokens, label), nullptr) << label;

  // The manager's module is this process's module: its reload request speeds the slot thread up.
  void* handle = dlopen(EMUTOKEN1_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto reload = reinterpret_cast<CK_C_ReloadSlotsRequest>(dlsym(handle, "C_ReloadSlotsRequest"));
  emutoken1_test::make_container("\\\\.\\REGISTRY\\hub", emutoken1_test::kPin);
  ASSERT_EQ(reload(0), CKR_OK);
  EXPECT_TRUE(vt_test::waitUntil([&] { return seen(events, "+REGISTRY\\hub"); }, 10000ms))
      << ::testing::PrintToString(events.Seen());
  std::filesystem::remove(emutoken1_test::readers().registry + "/hub");
  ASSERT_EQ(reload(0), CKR_OK);
  EXPECT_TRUE(vt_test::waitUntil([&] { return seen(events, "-REGISTRY\\hub"); }, 10000ms))
      << ::testing::PrintToString(events.Seen());

  // A key pair generated in the keygen slot: its token arrives logged in, under the keygen slot.
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  ASSERT_EQ(get(&f), CKR_OK);
  CK_SLOT_ID slots[32];
  CK_ULONG n = 32;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  for (CK_ULONG i = 0; i < n && s == 0; ++i) {
    CK_TOKEN_INFO t;
    if (f->C_GetTokenInfo(slots[i], &t) == CKR_OK &&
        std::string(reinterpret_cast<char*>(t.label), 16) == "REGISTRY keygen ") {
      ASSERT_EQ(f->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    }
  }
  ASSERT_NE(s, 0u);
  const std::vector<CK_BYTE> h256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
  CK_BYTE id[] = {'h', 'u', 'b', 'k', 'e', 'y'};
  CK_ATTRIBUTE pt[] = {{CKA_GOSTR3411_PARAMS, const_cast<CK_BYTE*>(h256.data()), h256.size()}, {CKA_ID, id, sizeof id}};
  CK_ATTRIBUTE vt[] = {{CKA_ID, id, sizeof id}};
  CK_MECHANISM mech{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(f->C_GenerateKeyPair(s, &mech, pt, 2, vt, 1, &pub, &priv), CKR_OK);
  EXPECT_TRUE(vt_test::waitUntil(
      [&] {
        const auto list = events.Seen();
        return std::any_of(list.begin(), list.end(), [](const std::string& e) {
          return e.rfind("+REGISTRY\\", 0) == 0 && e != "+REGISTRY\\hub";
        });
      },
      10000ms))
      << ::testing::PrintToString(events.Seen());
  tokens.clear();
  m.EnumTokens(tokens, nullptr, 0);
  const TokenInfo* child = nullptr;
  for (const TokenInfo& t : tokens)
    if (t.label.rfind("REGISTRY\\", 0) == 0 && t.label != "REGISTRY\\alpha") child = &t;
  ASSERT_NE(child, nullptr);
  {
    // The child took the keygen slot's PIN.
    const std::string pin = "90817263";
    TokenSession session(*child, TokenSession::Login, &pin, nullptr);
    ASSERT_TRUE(session.IsValid());
    const std::string hash(32, '\x21');
    std::string signature;
    ASSERT_TRUE(session.Sign(0, "hubkey", hash, signature));
    EXPECT_EQ(signature.size(), 64u);
    std::string spki;
    ASSERT_TRUE(session.GetRawPubKeyObjectData(0, "hubkey", spki));
    EXPECT_TRUE(session.Verify(0, spki, hash, signature));
  }
  f->C_CloseSession(s);
  m.FreeProviders();
}

}  // namespace
