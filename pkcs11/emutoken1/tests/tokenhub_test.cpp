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
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <wire/hex.h>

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

// --- a key under a password: the key-encryption key the token derives ---------------------------------------------

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string hex(const std::string& bytes) { return wire::to_hex(bytes); }

std::string der(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x100) {
    out += '\x81';
    out += static_cast<char>(n);
  } else {
    out += '\x82';
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  }
  return out + content;
}

// GOST R 34.11-94 (CryptoPro parameters) of the bytes, by OpenSSL's GOST engine.
std::string gost94(const std::string& dir, const std::string& data) {
  std::ofstream(dir + "/m", std::ios::binary) << data;
  run("openssl dgst -engine gost -md_gost94 -binary -out " + dir + "/h " + dir + "/m");
  return read_file(dir + "/h");
}

// The point of a 256-bit GOST SubjectPublicKeyInfo: the 64 bytes of the OCTET STRING that ends it.
std::string point_of(const std::string& spki) {
  const size_t n = spki.size();
  if (n < 66 || spki[n - 66] != '\x04' || spki[n - 65] != '\x40') return "";
  return spki.substr(n - 64);
}

// A GOST key from OpenSSL's engine, its PKCS#8 encrypted in 28147-89 CFB under the key derived from a password
// (each password byte followed by a zero byte, the salt and the round number, hashed with 34.11-94 round after round,
// every round computed here by the engine), with the first 8 salt bytes as IV, in an EncryptedPrivateKeyInfo of the
// PKCS#12 GOST algorithm: the token manager imports it into a new container. A wrong password or a salt too short
// makes no key.
TEST(Emutoken1Tokenhub, ImportsAKeyEncryptedUnderAPasswordDerivedKey) {
  if (run("openssl engine gost -t").find("available") == std::string::npos) GTEST_SKIP() << "no OpenSSL GOST engine";
  emutoken1_test::fixture_containers();
  th_test::RecordingLogger log;
  Manager& m = Manager::Instance();
  PKCS11::ProviderInfo info = th_test::Info(EMUTOKEN1_PATH, "emutoken1");
  ASSERT_TRUE(m.AddProvider(info, false));
  std::vector<TokenInfo> tokens;
  m.EnumTokens(tokens, nullptr, 0);
  const TokenInfo* keygen = labelled(tokens, "REGISTRY keygen");
  ASSERT_NE(keygen, nullptr);

  const std::string dir = vt_test::privateRoot() + "/pbe";
  std::filesystem::create_directories(dir);
  std::string out = run("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:TCA -out " + dir +
                        "/key.pem && openssl pkcs8 -engine gost -topk8 -nocrypt -in " + dir +
                        "/key.pem -outform DER -out " + dir + "/key.der && openssl pkey -engine gost -in " + dir +
                        "/key.pem -pubout -outform DER -out " + dir + "/pub.der");
  const std::string pkcs8 = read_file(dir + "/key.der");
  const std::string publicPoint = point_of(read_file(dir + "/pub.der"));
  ASSERT_FALSE(pkcs8.empty()) << out;
  ASSERT_EQ(publicPoint.size(), 64u);

  const std::string password = "an import password";
  std::string widened;
  for (char c : password) widened += std::string(1, c) + '\0';
  const std::string salt = "\x10\x32\x54\x76\x98\xBA\xDC\xFE\x01\x23\x45\x67\x89\xAB\xCD\xEF";
  const unsigned char kPbeGost[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x50};
  const std::string pbeOid(reinterpret_cast<const char*>(kPbeGost), sizeof kPbeGost);
  const auto encrypted = [&](const std::string& s, int rounds) {
    std::string h;
    for (int i = 1; i <= rounds; ++i)
      h = gost94(dir, (i == 1 ? widened : h) + s + static_cast<char>(i >> 8) + static_cast<char>(i & 0xFF));
    EXPECT_EQ(h.size(), 32u);
    std::ofstream(dir + "/p8", std::ios::binary) << pkcs8;
    const std::string made =
        run("CRYPT_PARAMS=id-Gost28147-89-CryptoPro-A-ParamSet openssl enc -engine gost -gost89 "
            "-K " +
            hex(h) + " -iv " + hex(s.substr(0, 8)) + " -in " + dir + "/p8 -out " + dir + "/enc");
    const std::string data = read_file(dir + "/enc");
    EXPECT_EQ(data.size(), pkcs8.size()) << made;
    const std::string params = der(0x30, der(0x04, s) + der(0x02, std::string(1, static_cast<char>(rounds))));
    return der(0x30, der(0x30, der(0x06, pbeOid) + params) + der(0x04, data));
  };

  // The session ends before the module is let go.
  auto session_holder = std::make_unique<TokenSession>(*keygen, TokenSession::NoLogin, nullptr, nullptr);
  TokenSession& session = *session_holder;
  ASSERT_TRUE(session.IsValid());
  for (const int rounds : {1, 3}) {
    SCOPED_TRACE(rounds);
    const std::string id = "pbe" + std::to_string(rounds);
    const std::string epki = encrypted(salt, rounds);
    log.Clear();
    EXPECT_FALSE(session.ImportPrivKeyObject(271, id, epki, "another password", false));
    EXPECT_FALSE(log.Containing(" C_UnwrapKey ").empty()) << ::testing::PrintToString(log.Lines());
    ASSERT_TRUE(session.ImportPrivKeyObject(271, id, epki, password, false)) << ::testing::PrintToString(log.Lines());
    std::string spki;
    ASSERT_TRUE(session.GetRawPubKeyObjectData(271, id, spki)) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(hex(point_of(spki)), hex(publicPoint));  // the key that went in
  }
  // A salt of 4 bytes gives no IV: nothing is derived.
  log.Clear();
  const std::string shortSalt = der(0x30, der(0x04, salt.substr(0, 4)) + der(0x02, std::string(1, '\1')));
  const std::string epki = der(0x30, der(0x30, der(0x06, pbeOid) + shortSalt) + der(0x04, pkcs8));
  EXPECT_FALSE(session.ImportPrivKeyObject(271, "short", epki, password, false));
  EXPECT_EQ(log.Containing("cretae_vadi_pkcs12_pbe_keyiv_ CKR_FUNCTION_FAILED").size(), 1u)
      << ::testing::PrintToString(log.Lines());
  session_holder.reset();
  m.FreeProviders();
}

}  // namespace
