// The Crypt* layer: providers and settings, known answers (RFC 7836 HMAC and KDF, RFC 9058 MGM), the buffer-list
// forms, key agreement, the seed blob against an independent RFC 4357 unwrap, handles and the crypt key file.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vt_test/private_root.h>
#include <vt_test/python.h>

#include <dirmap/dirmap.h>
#include <registry/registry.h>

#include <cipherkit/ec.h>

#include "../src/primitives.h"
#include "extcsp_test_util.h"

using namespace extcsp_test;

namespace {

void set_setting(const char* name, uint32_t value) {
  std::filesystem::create_directories(systemEtcDir());
  std::string error;
  ASSERT_TRUE(registry::Store::update(
      registry::defaultPath(),
      [&](registry::Store& s) {
        s.setValue(std::string(regKeyAgentParams()) + "\\ExtCsp",
                   registry::Value{name, registry::REG_DWORD, std::string(reinterpret_cast<const char*>(&value), 4)});
        return true;
      },
      &error))
      << error;
}

void clear_settings() {
  std::string error;
  registry::Store::update(
      registry::defaultPath(),
      [](registry::Store& s) { return s.deleteKey(std::string(regKeyAgentParams()) + "\\ExtCsp"); }, &error);
}

TEST(ExtCspProviders, AcquireByTypeAndName) {
  for (uint32_t i = 0; i < 3; ++i) {
    HCRYPTPROV p = 0;
    ASSERT_TRUE(CryptAcquireContextA(&p, nullptr, extcsp_provider_name(i), extcsp_provider_type(i),
                                     CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        << i;
    DWORD version = 0, n = 4;
    ASSERT_TRUE(CryptGetProvParam(p, PP_VERSION, reinterpret_cast<BYTE*>(&version), &n, 0));
    EXPECT_EQ(version >> 8 & 0xFF, 5u);
    EXPECT_TRUE(CryptReleaseContext(p, 0));
    EXPECT_FALSE(CryptReleaseContext(p, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  const struct {
    const char* container;
    const char* name;
    DWORD type, flags, error;
  } refused[] = {
      {nullptr, nullptr, 76, CRYPT_VERIFYCONTEXT, NTE_PROV_TYPE_NOT_DEF},
      {nullptr, extcsp_provider_name(0), 80, CRYPT_VERIFYCONTEXT, NTE_BAD_PROV_TYPE},
      {nullptr, "Some other provider", 80, CRYPT_VERIFYCONTEXT, NTE_PROV_TYPE_NOT_DEF},
      {"my keys", nullptr, 80, CRYPT_VERIFYCONTEXT, NTE_KEYSET_NOT_DEF},
      {nullptr, nullptr, 80, 0, NTE_KEYSET_NOT_DEF},
      {nullptr, nullptr, 80, CRYPT_VERIFYCONTEXT | 0x8, NTE_BAD_FLAGS},
  };
  for (const auto& r : refused) {
    HCRYPTPROV p = 1;
    EXPECT_FALSE(CryptAcquireContextA(&p, r.container, r.name, r.type, r.flags));
    EXPECT_EQ(GetLastError(), r.error) << r.type;
    EXPECT_EQ(p, 0u);
  }
}

TEST(ExtCspProviders, SettingsChooseVersionAndProviders) {
  set_setting("MajorVersion", 4);
  set_setting("Providers", 1);
  HCRYPTPROV p = acquire(PROV_GOST_2001_DH);
  DWORD version = 0, n = 4;
  ASSERT_TRUE(CryptGetProvParam(p, PP_VERSION, reinterpret_cast<BYTE*>(&version), &n, 0));
  EXPECT_EQ(version, 0x400u);
  // Version 4 has no 2015 ciphers and no key material.
  std::vector<ALG_ID> algs;
  PROV_ENUMALGS rec;
  for (DWORD flag = CRYPT_FIRST;; flag = CRYPT_NEXT) {
    n = sizeof rec;
    if (!CryptGetProvParam(p, PP_ENUMALGS, reinterpret_cast<BYTE*>(&rec), &n, flag)) {
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
      break;
    }
    EXPECT_EQ(n, 32u);
    algs.push_back(rec.aiAlgid);
  }
  EXPECT_EQ(std::count(algs.begin(), algs.end(), CALG_GR3412_2015_K), 0);
  EXPECT_EQ(std::count(algs.begin(), algs.end(), CALG_G28147), 1);
  HCRYPTKEY k = 0;
  EXPECT_FALSE(CryptGenKey(p, CALG_GR3412_2015_M, 0, &k));
  CryptReleaseContext(p, 0);
  HCRYPTPROV q = 0;
  EXPECT_FALSE(CryptAcquireContextA(&q, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(GetLastError(), NTE_PROV_TYPE_NOT_DEF);
  clear_settings();
  q = acquire(PROV_GOST_2012_256);
  CryptReleaseContext(q, 0);
}

// RFC 7836 section 7.1: HMAC_GOSTR3411_2012_256 and _512 of one message under one key.
TEST(ExtCspKnownAnswers, Rfc7836Hmac) {
  HCRYPTPROV p = acquire();
  const Bytes key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes data = unhex("0126bdb87800af214341456563780100");
  const struct {
    ALG_ID hmac, key_alg;
    Bytes key;
    const char* expected;
  } rows[] = {
      {CALG_GR3411_2012_256_HMAC, CALG_G28147, key, "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9"},
      {CALG_GR3411_2012_512_HMAC, CALG_G28147, key,
       "a59bab22ecae19c65fbde6e5f4e9f5d8549d31f037f9df9b905500e171923a773d5f1530f2ed7e964cb2eedc29e9ad2f3afe93b2814f"
       "79f5000ffc0366c251e6"},
  };
  for (const auto& r : rows) {
    HCRYPTKEY k = key_of(p, r.key_alg, r.key);
    EXPECT_EQ(hex(hmac(p, r.hmac, k, data)), r.expected);
    // The value once read stays; a restart starts the next message.
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(p, r.hmac, k, 0, &h));
    ASSERT_TRUE(CryptHashData(h, data.data(), 7, 0));
    ASSERT_TRUE(CryptHashData(h, data.data() + 7, static_cast<DWORD>(data.size() - 7), 0));
    EXPECT_EQ(hex(hash_value(h)), r.expected);
    EXPECT_FALSE(CryptHashData(h, data.data(), 1, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
    const uint32_t zero = 0;
    ASSERT_TRUE(CryptSetHashParam(h, HP_RESTART, reinterpret_cast<const BYTE*>(&zero), 0));
    ASSERT_TRUE(CryptHashData(h, data.data(), static_cast<DWORD>(data.size()), 0));
    EXPECT_EQ(hex(hash_value(h)), r.expected);
    CryptDestroyHash(h);
    CryptDestroyKey(k);
  }
  CryptReleaseContext(p, 0);
}

// The KDF_TREE blob gives the RFC 7836 section 7.2.? KDF_GOSTR3411_2012_256 example: label 26bdb878, seed
// af21434145656378 (the same HMAC input as above). The derived key is read back through a wrap.
TEST(ExtCspKnownAnswers, KdfTreeBlobGivesRfc7836Kdf) {
  HCRYPTPROV p = acquire();
  HCRYPTKEY parent =
      key_of(p, CALG_GR3412_2015_K, unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  Bytes blob = {KDF_TREE_BLOB, 0x20, 0, 0};
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u32(CALG_GR3412_2015_K);
  u32(CALG_KDF_TREE_GOSTR3411_2012_256);
  u32(1);
  u32(256);
  u32(1);
  u32(8);
  u32(4);
  for (uint8_t b : unhex("af21434145656378")) blob.push_back(b);
  for (uint8_t b : unhex("26bdb878")) blob.push_back(b);
  HCRYPTKEY derived = 0;
  ASSERT_TRUE(CryptImportKey(p, blob.data(), static_cast<DWORD>(blob.size()), parent, CRYPT_EXPORTABLE, &derived))
      << std::hex << GetLastError();
  const Bytes kek_bytes(32, 0x5A);
  HCRYPTKEY kek = key_of(p, CALG_G28147, kek_bytes);
  const Bytes wrapped = export_simple(derived, kek);
  ASSERT_EQ(wrapped.size(), 71u);
  uint8_t plain[32];
  ASSERT_TRUE(extcsp::unwrap_key(0, kek_bytes.data(), wrapped.data() + 16, wrapped.data() + 24, 32, wrapped.data() + 56,
                                 plain));
  EXPECT_EQ(hex(plain, 32), "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9");
  // Without the parent, or with a field out of its range, nothing is derived.
  EXPECT_FALSE(CryptImportKey(p, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &derived));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  blob[17] = 0;  // output bits
  EXPECT_FALSE(CryptImportKey(p, blob.data(), static_cast<DWORD>(blob.size()), parent, 0, &derived));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  CryptReleaseContext(p, 0);
}

CSP_BUFFER element(uint8_t* data, size_t length) {
  return CSP_BUFFER{static_cast<uint32_t>(length), 0, reinterpret_cast<uintptr_t>(data)};
}

// RFC 9058 section A.1 (Kuznyechik) through the four-element list.
TEST(ExtCspKnownAnswers, Rfc9058MgmThroughBufferList) {
  HCRYPTPROV p = acquire();
  HCRYPTKEY k =
      key_of(p, CALG_GR3412_2015_K, unhex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef"));
  const DWORD mode = CRYPT_MODE_MGM;
  ASSERT_TRUE(CryptSetKeyParam(k, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0));
  Bytes nonce = unhex("1122334455667700ffeeddccbbaa9988");
  Bytes aad = unhex("0202020202020202010101010101010104040404040404040303030303030303ea0505050505050505");
  const Bytes plain = unhex(
      "1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a112233445566778899aabbcceeff0a002233445566778899"
      "aabbcceeff0a0011aabbcc");
  Bytes text = plain, tag(16);
  CSP_BUFFER list[4] = {element(aad.data(), aad.size()), element(nonce.data(), 16), element(text.data(), text.size()),
                        element(tag.data(), 16)};
  const DWORD flags = CRYPT_BUFFER_LIST_AUTH | static_cast<DWORD>(aad.size()) << 24;
  DWORD total = 0;
  ASSERT_TRUE(CryptEncrypt(k, 0, 1, flags, reinterpret_cast<BYTE*>(list), &total, 4)) << std::hex << GetLastError();
  EXPECT_EQ(hex(text),
            "a9757b8147956e9055b8a33de89f42fc8075d2212bf9fd5bd3f7069aadc16b39497ab15915a6ba85936b5d0ea9f6851cc60c14d4d3"
            "f883d0ab94420695c76deb2c7552");
  EXPECT_EQ(hex(tag), "cf5d656f40c34f5c46e8bb0e29fcdb4c");

  // A changed tag or header is refused and leaves the text as it was.
  DWORD count = 4;
  const Bytes sealed = text;
  tag[3] ^= 1;
  EXPECT_FALSE(CryptDecrypt(k, 0, 1, flags, reinterpret_cast<BYTE*>(list), &count));
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
  EXPECT_EQ(text, sealed);
  tag[3] ^= 1;
  ASSERT_TRUE(CryptDecrypt(k, 0, 1, flags, reinterpret_cast<BYTE*>(list), &count));
  EXPECT_EQ(text, plain);

  // MGMAC: the tag of data as associated data alone equals the list form's tag with no text.
  ASSERT_TRUE(CryptSetKeyParam(k, KP_IV, nonce.data(), 0));
  CSP_AUTH_DATA auth{reinterpret_cast<uintptr_t>(aad.data()), static_cast<uint32_t>(aad.size()), 0};
  ASSERT_TRUE(CryptSetKeyParam(k, KP_AUTH_DATA, reinterpret_cast<const BYTE*>(&auth), 0));
  uint8_t mac[16];
  DWORD n = sizeof mac;
  ASSERT_TRUE(CryptGetKeyParam(k, KP_MGM_TAG, mac, &n, 0));
  CSP_BUFFER empty[4] = {element(aad.data(), aad.size()), element(nonce.data(), 16), element(nullptr, 0),
                         element(tag.data(), 16)};
  ASSERT_TRUE(CryptEncrypt(k, 0, 1, flags, reinterpret_cast<BYTE*>(empty), &total, 4));
  EXPECT_EQ(hex(mac, 16), hex(tag));

  // A header length that disagrees with the flags, a wrong element count, a nonce of the wrong size.
  EXPECT_FALSE(CryptEncrypt(k, 0, 1, CRYPT_BUFFER_LIST_AUTH, reinterpret_cast<BYTE*>(list), &total, 4));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  EXPECT_FALSE(CryptEncrypt(k, 0, 1, flags, reinterpret_cast<BYTE*>(list), &total, 3));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  list[1].length = 8;
  EXPECT_FALSE(CryptEncrypt(k, 0, 1, flags, reinterpret_cast<BYTE*>(list), &total, 4));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);

  // The key's round keys are expanded once: a copy made after its use, and the key itself again, still give the
  // known answer.
  HCRYPTKEY copy = 0;
  ASSERT_TRUE(CryptDuplicateKey(k, nullptr, 0, &copy));
  list[1].length = 16;
  for (HCRYPTKEY key : {copy, k}) {
    text = plain;
    ASSERT_TRUE(CryptEncrypt(key, 0, 1, flags, reinterpret_cast<BYTE*>(list), &total, 4)) << std::hex << GetLastError();
    EXPECT_EQ(hex(text), hex(sealed));
    EXPECT_EQ(hex(tag), "cf5d656f40c34f5c46e8bb0e29fcdb4c");
  }
  CryptDestroyKey(copy);
  CryptDestroyKey(k);
  CryptReleaseContext(p, 0);
}

// 28147-89 counter mode with an HMAC object: encrypt-then-MAC over the header and the encrypted bytes. The bytes at the
// end of the data that flag bits 16-19 count are in the MAC and not encrypted.
TEST(ExtCspCiphers, CounterModeWithMacRoundTripsAndRefusesForgery) {
  HCRYPTPROV p = acquire();
  HCRYPTKEY k = key_of(p, CALG_G28147, Bytes(32, 7));
  const DWORD mode = CRYPT_MODE_CNT;
  ASSERT_TRUE(CryptSetKeyParam(k, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0));
  HCRYPTKEY mk = key_of(p, CALG_G28147, Bytes(32, 9));
  HCRYPTHASH mac = 0;
  ASSERT_TRUE(CryptCreateHash(p, CALG_GR3411_2012_256_HMAC, mk, 0, &mac));
  for (uint32_t tail : {0u, 4u}) {
    for (uint32_t length : {0u, 1u, 8u, 13u, 1024u, 1500u}) {
      SCOPED_TRACE(testing::Message() << "tail " << tail << " length " << length);
      if (length < tail) continue;
      const uint32_t text = length - tail;
      Bytes packet(12 + length);
      for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7);
      const Bytes plain = packet;
      Bytes tag(12);
      // Header of 4 bytes, then the 8-byte IV, then the text and the tail.
      CSP_BUFFER list[4] = {element(packet.data(), 12), element(packet.data() + 4, 8),
                            element(packet.data() + 12, length), element(tag.data(), tag.size())};
      const DWORD flags = CRYPT_BUFFER_LIST_AUTH | 12u << 24 | tail << 16 | 3u << 12;
      DWORD total = 0, count = 4;
      ASSERT_TRUE(CryptEncrypt(k, mac, 1, flags, reinterpret_cast<BYTE*>(list), &total, 4))
          << std::hex << GetLastError();
      if (text >= 8) {
        EXPECT_NE(Bytes(packet.begin() + 12, packet.end() - tail), Bytes(plain.begin() + 12, plain.end() - tail));
      }
      EXPECT_EQ(Bytes(packet.end() - tail, packet.end()), Bytes(plain.end() - tail, plain.end()));
      // The tag is the HMAC of the whole sealed packet, tail included.
      HCRYPTHASH check = 0;
      ASSERT_TRUE(CryptCreateHash(p, CALG_GR3411_2012_256_HMAC, mk, 0, &check));
      ASSERT_TRUE(CryptHashData(check, packet.data(), static_cast<DWORD>(packet.size()), 0));
      EXPECT_EQ(hex(hash_value(check)).substr(0, 24), hex(tag));
      CryptDestroyHash(check);
      for (size_t at : {size_t(12), packet.size() - 1}) {
        if (at >= packet.size() || length == 0) continue;
        packet[at] ^= 0x80;
        EXPECT_FALSE(CryptDecrypt(k, mac, 1, flags, reinterpret_cast<BYTE*>(list), &count));
        EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
        packet[at] ^= 0x80;
      }
      ASSERT_TRUE(CryptDecrypt(k, mac, 1, flags, reinterpret_cast<BYTE*>(list), &count));
      EXPECT_EQ(packet, plain);
      // The two-element list without a MAC over the text alone is the same keystream.
      Bytes again = plain;
      CSP_BUFFER two[2] = {element(again.data() + 4, 8), element(again.data() + 12, text)};
      ASSERT_TRUE(CryptEncrypt(k, 0, 1, CRYPT_BUFFER_LIST, reinterpret_cast<BYTE*>(two), &total, 2));
      Bytes sealed = plain;
      CSP_BUFFER three[4] = {element(sealed.data(), 12), element(sealed.data() + 4, 8),
                             element(sealed.data() + 12, length), element(tag.data(), tag.size())};
      ASSERT_TRUE(CryptEncrypt(k, mac, 1, flags, reinterpret_cast<BYTE*>(three), &total, 4));
      EXPECT_EQ(again, sealed);
    }
  }
  // A tail longer than the data is refused.
  Bytes packet(12 + 3), tag(12);
  CSP_BUFFER list[4] = {element(packet.data(), 12), element(packet.data() + 4, 8), element(packet.data() + 12, 3),
                        element(tag.data(), tag.size())};
  DWORD total = 0;
  EXPECT_FALSE(
      CryptEncrypt(k, mac, 1, CRYPT_BUFFER_LIST_AUTH | 12u << 24 | 4u << 16, reinterpret_cast<BYTE*>(list), &total, 4));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  CryptDestroyHash(mac);
  CryptReleaseContext(p, 0);
}

// The IMIT of a key in its default mix mode meshes the key every 1024 bytes as OpenSSL's gost-mac does (parameter set
// A); with CRYPT_SIMPLEMIX_MODE it never meshes, which changes nothing up to 1024 bytes.
TEST(ExtCspKnownAnswers, ImitMeshesLikeOpenSslGostMac) {
  FILE* probe = popen("openssl engine gost -t 2>&1", "r");
  std::string answer;
  char buffer[256];
  size_t got;
  while (probe && (got = fread(buffer, 1, sizeof buffer, probe)) > 0) answer.append(buffer, got);
  if (!probe || pclose(probe) != 0 || answer.find("available") == std::string::npos)
    GTEST_SKIP() << "OpenSSL's GOST engine is not installed";
  const std::string dir = vt_test::privateRoot() + "/gost-mac";
  std::filesystem::create_directories(dir);
  HCRYPTPROV p = acquire();
  Bytes raw(32);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(0x10 + 11 * i);
  HCRYPTKEY k = key_of(p, CALG_G28147, raw);
  HCRYPTKEY simple = key_of(p, CALG_G28147, raw);
  const DWORD mix = CRYPT_SIMPLEMIX_MODE;
  ASSERT_TRUE(CryptSetKeyParam(simple, KP_MIXMODE, reinterpret_cast<const BYTE*>(&mix), 0));
  DWORD read = 9, n = 4;
  ASSERT_TRUE(CryptGetKeyParam(k, KP_MIXMODE, reinterpret_cast<BYTE*>(&read), &n, 0));
  EXPECT_EQ(read, DWORD(CRYPT_PROMIX_MODE));
  const DWORD bad = 2;
  EXPECT_FALSE(CryptSetKeyParam(k, KP_MIXMODE, reinterpret_cast<const BYTE*>(&bad), 0));
  for (uint32_t length : {16u, 1024u, 1025u, 1500u, 2048u, 3333u}) {
    Bytes data(length);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 29 + length);
    const std::string file = dir + "/data.bin";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), length);
    FILE* pipe = popen(
        ("openssl dgst -engine gost -mac gost-mac -macopt hexkey:" + hex(raw) + " " + file + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ASSERT_EQ(pclose(pipe), 0) << out;
    ASSERT_GE(out.size(), 9u) << out;
    const std::string want = out.substr(out.find_last_of('=') + 2, 8);
    Bytes values[2];
    for (int i = 0; i < 2; ++i) {
      HCRYPTHASH h = 0;
      ASSERT_TRUE(CryptCreateHash(p, CALG_G28147_IMIT, i ? simple : k, 0, &h));
      // In two calls, split off the 1024-byte mark.
      const DWORD first = length / 3;
      ASSERT_TRUE(CryptHashData(h, data.data(), first, 0));
      ASSERT_TRUE(CryptHashData(h, data.data() + first, length - first, 0));
      values[i] = hash_value(h);
      CryptDestroyHash(h);
    }
    EXPECT_EQ(hex(values[0]), want) << length;
    EXPECT_EQ(values[1] == values[0], length <= 1024) << length;
  }
  CryptDestroyKey(k);
  CryptDestroyKey(simple);
  CryptReleaseContext(p, 0);
}

// Turns the little-endian x || y of a point Q of context 5 or 8 into T or Q + T, with T of order 4 (q R for a
// point R of the curve): points of the curve outside the subgroup of order q.
void move_out_of_subgroup(uint8_t* xy_le, int curve, bool keep_q) {
  const Bytes t = unhex(curve == 5 ? "7f7f80c60535007538b45a5d95c39353bc5d80d1f36a9dc0ace7c5118c2f5977"
                                     "7e7e82520f9f015faa1d0f18c14ab9fb35188275da3fd94206b74f34a48e0ecd"
                                   : "b2ceb8345535898813b22ebaed63002431baa6e3a8897bd702d1f2a27ea3fa5d"
                                     "9cc65d7f23e2ff7114ed197a575d7b72c932995a7051d270ef26a6db1101748f"
                                     "186c289cffa09c983b168c30c829006c952ff4aaf99c73850875d7e77bebef18"
                                     "d653187d6ba8fe533ec74c6f061872585b97cc0f50f57752cd73f4913304621e");
  const ec_context_t* X = gp_curve_context(curve);
  ASSERT_NE(X, nullptr);
  const uint32_t F = 4 * X->curve.p.n;
  Bytes be(2 * F);
  for (uint32_t i = 0; i < F; ++i) {
    be[i] = xy_le[F - 1 - i];
    be[F + i] = xy_le[2 * F - 1 - i];
  }
  ec_point_t T, Q;
  ec_point_from_bytes(&T, t.data(), t.data() + F, F);
  ec_point_from_bytes(&Q, be.data(), be.data() + F, F);
  ec_jpoint_t J;
  ec_to_jacobian(&J, &T, &X->curve.p);
  if (keep_q) ec_madd(&J, &J, &Q, &X->curve);
  ec_to_affine(&Q, &J, &X->curve.p);
  ASSERT_EQ(ec_point_is_valid(&X->curve, &Q), 1);
  ec_point_to_bytes(be.data(), &Q, F);
  for (uint32_t i = 0; i < F; ++i) {
    xy_le[i] = be[F - 1 - i];
    xy_le[F + i] = be[2 * F - 1 - i];
  }
}

// Both forms of key agreement on both key sizes agree from either side; a point off the curve or outside the
// subgroup of order q is refused.
TEST(ExtCspAgreement, BothSidesAgree) {
  HCRYPTPROV p = acquire(PROV_GOST_2012_512);
  for (ALG_ID alg : {CALG_DH_GR3410_12_256_EPHEM, CALG_DH_GR3410_12_512_EPHEM}) {
    for (DWORD form : {0u, CRYPT_DH_STANDARD}) {
      SCOPED_TRACE(testing::Message() << std::hex << alg << " " << form);
      // The standard form names its curve before the key is made; the VKO form takes the default one.
      auto make = [&] {
        HCRYPTKEY k = 0;
        EXPECT_TRUE(CryptGenKey(p, alg, form ? CRYPT_PREGEN : CRYPT_EXPORTABLE, &k));
        if (form) {
          const char* oid = alg == CALG_DH_GR3410_12_256_EPHEM ? "1.2.643.7.1.2.1.1.1" : "1.2.643.7.1.2.1.2.3";
          EXPECT_TRUE(CryptSetKeyParam(k, KP_DHOID, reinterpret_cast<const BYTE*>(oid), 0));
          EXPECT_FALSE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, nullptr, nullptr));
          EXPECT_TRUE(CryptSetKeyParam(k, KP_X, nullptr, 0));
        }
        return k;
      };
      HCRYPTKEY a = make(), b = make();
      Bytes pa(256), pb(256);
      DWORD na = 256, nb = 256;
      ASSERT_TRUE(CryptExportKey(a, 0, PUBLICKEYBLOB, 0, pa.data(), &na));
      ASSERT_TRUE(CryptExportKey(b, 0, PUBLICKEYBLOB, 0, pb.data(), &nb));
      pa.resize(na);
      pb.resize(nb);
      HCRYPTKEY ab = 0, ba = 0;
      ASSERT_TRUE(CryptImportKey(p, pb.data(), nb, a, CRYPT_EXPORTABLE | form, &ab)) << std::hex << GetLastError();
      ASSERT_TRUE(CryptImportKey(p, pa.data(), na, b, CRYPT_EXPORTABLE | form, &ba));
      const ALG_ID h = CALG_GR3411_2012_256_HMAC;
      const Bytes msg = {1, 2, 3};
      EXPECT_EQ(hmac(p, h, ab, msg), hmac(p, h, ba, msg));
      DWORD bits = 0, n = 4;
      ASSERT_TRUE(CryptGetKeyParam(ab, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &n, 0));
      EXPECT_EQ(bits, form && alg == CALG_DH_GR3410_12_512_EPHEM ? 512u : 256u);
      // A point moved off the curve.
      pb[nb - 1] ^= 1;
      HCRYPTKEY bad = 0;
      EXPECT_FALSE(CryptImportKey(p, pb.data(), nb, a, form, &bad));
      EXPECT_EQ(GetLastError(), NTE_BAD_PUBLIC_KEY);
      pb[nb - 1] ^= 1;
      const uint32_t F = alg == CALG_DH_GR3410_12_256_EPHEM ? 32 : 64;
      for (bool keep_q : {false, true}) {
        Bytes outside = pb;
        move_out_of_subgroup(outside.data() + nb - 2 * F, F == 32 ? 5 : 8, keep_q);
        EXPECT_FALSE(CryptImportKey(p, outside.data(), nb, a, form, &bad)) << keep_q;
        EXPECT_EQ(GetLastError(), NTE_BAD_PUBLIC_KEY);
      }
      for (HCRYPTKEY k : {a, b, ab, ba}) EXPECT_TRUE(CryptDestroyKey(k));
    }
  }
  CryptReleaseContext(p, 0);
}

// The seed blob built through the layer's calls as the plug-ins build it: it unwraps to the seed in an independent
// RFC 4357 section 6.1 with the seed-transport key, and PP_RANDOM takes it; a changed one is refused.
TEST(ExtCspSeeding, SeedBlobUnwrapsIndependently) {
  const std::string python = vt_test::python();
  HCRYPTPROV p = acquire();
  uint8_t transport[32], ukm[8];
  extcsp_seed_transport(transport, ukm);
  Bytes seed(32);
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(0xA0 + i);

  HCRYPTHASH h = 0;
  HCRYPTKEY kek = 0;
  ASSERT_TRUE(CryptCreateHash(p, CALG_GR3411, 0, 0, &h));
  ASSERT_TRUE(CryptSetHashParam(h, HP_HASHVAL, transport, 0));
  ASSERT_TRUE(CryptDeriveKey(p, CALG_G28147, h, 0, &kek));
  ASSERT_TRUE(CryptDestroyHash(h));
  ASSERT_TRUE(CryptSetKeyParam(kek, KP_CIPHEROID, reinterpret_cast<const BYTE*>("1.2.643.2.2.31.1"), 0));
  HCRYPTHASH imit = 0;
  ASSERT_TRUE(CryptCreateHash(p, CALG_G28147_IMIT, kek, 0, &imit));
  const DWORD ecb = CRYPT_MODE_ECB, zero_padding = ZERO_PADDING;
  ASSERT_TRUE(CryptSetKeyParam(kek, KP_MODE, reinterpret_cast<const BYTE*>(&ecb), 0));
  ASSERT_TRUE(CryptSetKeyParam(kek, KP_PADDING, reinterpret_cast<const BYTE*>(&zero_padding), 0));
  ASSERT_TRUE(CryptSetHashParam(imit, HP_HASHSTARTVECT, ukm, 0));
  Bytes wrapped = seed;
  DWORD n = 32;
  ASSERT_TRUE(CryptEncrypt(kek, imit, 1, 0, wrapped.data(), &n, 32));
  uint8_t mac[4];
  n = 4;
  ASSERT_TRUE(CryptGetHashParam(imit, HP_HASHVAL, mac, &n, 0));
  CryptDestroyHash(imit);
  CryptDestroyKey(kek);

  Bytes blob(115, 0);
  blob[0] = SIMPLEBLOB;
  blob[1] = 0x20;
  const uint32_t fields[3] = {CALG_G28147, SIMPLEBLOB_MAGIC, CALG_G28147};
  std::memcpy(blob.data() + 4, fields, sizeof fields);
  std::memcpy(blob.data() + 16, ukm, 8);
  std::memcpy(blob.data() + 24, wrapped.data(), 32);
  std::memcpy(blob.data() + 56, mac, 4);
  const uint8_t params[11] = {0x30, 0x09, 0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};
  std::memcpy(blob.data() + 60, params, sizeof params);

  if (!python.empty()) {
    const std::string command = python + " " + EXTCSP_SEED_UNWRAP + " " + hex(transport, 32) + " " + hex(blob);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    const bool got = fgets(line, sizeof line, pipe) != nullptr;
    EXPECT_EQ(pclose(pipe), 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(line), hex(seed) + "\n");
  }
  CSP_DATA_DESC desc{115, 0, reinterpret_cast<uintptr_t>(blob.data())};
  EXPECT_TRUE(CryptSetProvParam(p, PP_RANDOM, reinterpret_cast<const BYTE*>(&desc), 0)) << std::hex << GetLastError();
  blob[30] ^= 4;
  EXPECT_FALSE(CryptSetProvParam(p, PP_RANDOM, reinterpret_cast<const BYTE*>(&desc), 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  // Other bytes are mixed in as they are; the generator keeps giving fresh output.
  Bytes other(40, 0x11);
  CSP_DATA_DESC raw{40, 0, reinterpret_cast<uintptr_t>(other.data())};
  EXPECT_TRUE(CryptSetProvParam(p, PP_RANDOM, reinterpret_cast<const BYTE*>(&raw), 0));
  Bytes r1(256), r2(256);
  n = 256;
  ASSERT_TRUE(CryptGetProvParam(p, PP_RANDOM, r1.data(), &n, 0));
  ASSERT_TRUE(CryptGetProvParam(p, PP_RANDOM, r2.data(), &n, 0));
  EXPECT_NE(r1, r2);
  CryptReleaseContext(p, 0);
  if (python.empty()) GTEST_SKIP() << "no python3: the independent unwrap did not run";
}

TEST(ExtCspHandles, StaleAndForeignHandlesAreRefused) {
  HCRYPTPROV p = acquire();
  HCRYPTKEY k = key_of(p, CALG_G28147, Bytes(32, 1));
  HCRYPTHASH h = 0;
  ASSERT_TRUE(CryptCreateHash(p, CALG_GR3411_2012_256, 0, 0, &h));
  ASSERT_TRUE(CryptDestroyKey(k));
  ASSERT_TRUE(CryptDestroyHash(h));
  DWORD n = 4;
  uint8_t buf[64];
  EXPECT_FALSE(CryptGetKeyParam(k, KP_KEYLEN, buf, &n, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  EXPECT_FALSE(CryptHashData(h, buf, 1, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
  // A handle of one kind is not one of another.
  EXPECT_FALSE(CryptDestroyKey(p));
  EXPECT_FALSE(CryptGetProvParam(static_cast<HCRYPTPROV>(0xdeadbeef), PP_VERSION, buf, &n, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Keys that are not exportable stay inside.
  HCRYPTKEY inner = key_of(p, CALG_G28147, Bytes(32, 2), 0);
  HCRYPTKEY kek = key_of(p, CALG_G28147, Bytes(32, 3));
  n = sizeof buf;
  EXPECT_FALSE(CryptExportKey(inner, kek, SIMPLEBLOB, 0, buf, &n));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
  // The last error belongs to each thread.
  SetLastError(0);
  std::thread([&] {
    EXPECT_FALSE(CryptDestroyKey(k));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  }).join();
  EXPECT_EQ(GetLastError(), 0u);
  CryptReleaseContext(p, 0);
}

TEST(ExtCspCryptKey, MadeOnceOwnerOnlyAndChecked) {
  const std::string path = vt_test::privateRoot() + "/crypt.key";
  for (const char* suffix : {"", ".link", ".short"}) ::unlink((path + suffix).c_str());
  uint8_t a[32], b[32];
  ASSERT_EQ(extcsp_crypt_key(path.c_str(), a), 1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(extcsp_crypt_key(path.c_str(), b), 1);
  EXPECT_EQ(hex(a, 32), hex(b, 32));
  chmod(path.c_str(), 0644);
  EXPECT_EQ(extcsp_crypt_key(path.c_str(), b), 0);
  chmod(path.c_str(), 0600);
  const std::string link = path + ".link";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(extcsp_crypt_key(link.c_str(), b), 0);
  const std::string shortfile = path + ".short";
  { std::ofstream(shortfile) << "short"; }
  chmod(shortfile.c_str(), 0600);
  EXPECT_EQ(extcsp_crypt_key(shortfile.c_str(), b), 0);
  // The default place is the variable-data folder.
  ASSERT_EQ(extcsp_crypt_key(nullptr, a), 1);
  EXPECT_EQ(access((std::string(systemVarDir()) + "zp_crypt.key").c_str(), R_OK), 0);
}

}  // namespace

namespace {

// Threads that share one key while it is destroyed under them see it or a clean refusal, never freed memory.
TEST(ExtCspHandles, SharedKeyDestroyedWhileInUse) {
  HCRYPTPROV p = acquire();
  HCRYPTKEY shared = key_of(p, CALG_G28147, Bytes(32, 0x2F));
  std::atomic<int> refusals{0}, uses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      const Bytes msg = {1, 2, 3};
      for (int i = 0; i < 200; ++i) {
        HCRYPTHASH h = 0;
        if (!CryptCreateHash(p, CALG_GR3411_2012_256_HMAC, shared, 0, &h)) {
          EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
          ++refusals;
          continue;
        }
        EXPECT_TRUE(CryptHashData(h, msg.data(), 3, 0));
        EXPECT_EQ(hash_value(h).size(), 32u);
        EXPECT_TRUE(CryptDestroyHash(h));
        ++uses;
      }
    });
  }
  while (uses.load() < 50) std::this_thread::yield();
  EXPECT_TRUE(CryptDestroyKey(shared));
  for (auto& t : threads) t.join();
  EXPECT_GT(refusals.load(), 0);
  CryptReleaseContext(p, 0);
}

}  // namespace
