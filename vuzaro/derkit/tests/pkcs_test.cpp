// PKCS#8 and PKCS#12 layouts with a recording callback object.
#include <derkit/der.h>
#include <derkit/pkcs12.h>
#include <derkit/pkcs8.h>

#include "test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using derkit_test::hex;
using derkit_test::to_hex;

namespace {

const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(DerkitPkcs8, GostKeyWriteRead) {
  std::string key(32, '\x07');
  pkcs8_pki_gost_t k{1, key.size(), u(key)};
  std::string der;
  asn_write_pkcs8_pki_gost(k, der);
  EXPECT_EQ(der.size(), 75u);
  EXPECT_EQ(to_hex(der.substr(0, 9)), "30 49 02 01 00 30 20 06 08");
  pkcs8_pki_gost_t back;
  ASSERT_TRUE(asn_read_pkcs8_pki_gost(der.data(), der.size(), back));
  EXPECT_EQ(back.type, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.key), back.key_len), key);

  std::string big(300, '\x01');
  pkcs8_pki_gost_t kb{0, big.size(), u(big)};
  asn_write_pkcs8_pki_gost(kb, der);
  EXPECT_EQ(to_hex(der.substr(0, 4)), "30 82 01 55");
  size_t at = der.find(hex("04 82 01 30"));
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(to_hex(der.substr(at + 4, 4)), "04 82 01 2C");
  ASSERT_TRUE(asn_read_pkcs8_pki_gost(der.data(), der.size(), back));
  EXPECT_EQ(back.type, 0u);
  EXPECT_EQ(back.key_len, 300u);

  pkcs8_pki_gost_t k0{0, key.size(), u(key)};
  asn_write_pkcs8_pki_gost(k0, der);
  ASSERT_TRUE(asn_read_pkcs8_pki_gost(der.data(), der.size(), back));
  EXPECT_EQ(back.type, 0u);
  pkcs8_pki_gost_t bad{7, key.size(), u(key)};
  asn_write_pkcs8_pki_gost(bad, der);
  EXPECT_NE(der.find(hex("06 00 30 0B 06 00 06 07")), std::string::npos);  // both type OIDs empty
  EXPECT_FALSE(asn_read_pkcs8_pki_gost(der.data(), der.size(), back));
}

TEST(DerkitPkcs8, PrivateKeyInfoForms) {
  asn_pkcs8_priv_key_info_t info;
  std::string no_params = hex("30 12 02 01 00 30 0A 06 08 2A 85 03 07 01 01 01 01 04 01 00");
  EXPECT_FALSE(asn_read_pkcs8_priv_key_info(no_params.data(), no_params.size(), info));
  std::string with_null = hex("30 14 02 01 05 30 0C 06 08 2A 85 03 07 01 01 01 01 05 00 04 01 00 A0 00");
  ASSERT_TRUE(asn_read_pkcs8_priv_key_info(with_null.data(), with_null.size(), info));  // version 5 is accepted
  EXPECT_EQ(info.key_len, 1u);
  // GOST value as an INTEGER instead of an OCTET STRING.
  std::string as_int =
      hex("30 35 02 01 00 30 0C 06 08 2A 85 03 07 01 01 01 01 05 00 04 22 02 20") + std::string(32, '\x11');
  pkcs8_pki_gost_t g;
  EXPECT_FALSE(asn_read_pkcs8_pki_gost(as_int.data(), as_int.size(), g));
  // The bare 32-octet value that OpenSSL's engine writes.
  std::string bare = hex("30 33 02 01 00 30 0C 06 08 2A 85 03 07 01 01 01 01 05 00 04 20") + std::string(32, '\x11');
  ASSERT_TRUE(asn_read_pkcs8_pki_gost(bare.data(), bare.size(), g));
  EXPECT_EQ(g.key_len, 32u);
  std::string other_alg = hex("30 13 02 01 00 30 0B 06 09 2A 86 48 86 F7 0D 01 01 01 04 01 00");
  EXPECT_FALSE(asn_read_pkcs8_pki_gost(other_alg.data(), other_alg.size(), g));
}

TEST(DerkitPkcs8, EncryptedRoundTripAllSchemes) {
  std::string salt = "saltsalt", iv(16, '\x5A'), data = "ciphertext bytes";
  for (uint32_t cipher = 0; cipher <= 4; ++cipher)
    for (uint32_t prf = 0; prf <= 1; ++prf) {
      pkcs8_encrypted_pki_gost_t k{cipher, prf, salt.size(), u(salt), 2000, iv.size(), u(iv), data.size(), u(data)};
      std::string der;
      asn_write_pkcs8_encrypted_pki_gost(k, der);
      pkcs8_encrypted_pki_gost_t b;
      ASSERT_TRUE(asn_read_pkcs8_encrypted_pki_gost(der.data(), der.size(), b)) << cipher << "/" << prf;
      EXPECT_EQ(b.cipher, cipher);
      EXPECT_EQ(b.prf, prf);
      EXPECT_EQ(b.iterations, 2000u);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.salt), b.salt_len), salt);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.iv), b.iv_len), iv);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data), b.data_len), data);
      EXPECT_NE(der.find(hex("02 02 07 D0")), std::string::npos);
    }
  std::string iv8(8, '\x01');
  pkcs8_encrypted_pki_gost_t k{3, 1, 8, u(salt), 2000, 8, u(iv8), 0, nullptr};
  std::string alg;
  asn_append_pbes2_alg(k, alg);
  EXPECT_EQ(alg.size(), 83u);
  EXPECT_EQ(to_hex(alg.substr(0, 13)), "30 51 06 09 2A 86 48 86 F7 0D 01 05 0D");
}

// PBES2 AlgorithmIdentifier with the given parts, for the refusal cases.
std::string pbes2(const std::string& kdf_params, const std::string& scheme) {
  auto tlv = [](int tag, const std::string& c) {
    asn_der_builder<64> b(static_cast<uint8_t>(tag));
    b.append(c);
    b.finish();
    std::string s;
    b.assign_to(s);
    return s;
  };
  std::string kdf = tlv(0x30, hex("06 09 2A 86 48 86 F7 0D 01 05 0C") + tlv(0x30, kdf_params));
  std::string alg = tlv(0x30, hex("06 09 2A 86 48 86 F7 0D 01 05 0D") + tlv(0x30, kdf + scheme));
  return tlv(0x30, alg + hex("04 01 00"));
}

TEST(DerkitPkcs8, EncryptedRefusals) {
  const std::string salt = "04 08 01 02 03 04 05 06 07 08";
  const std::string prf = "30 0C 06 08 2A 85 03 07 01 01 04 02 05 00";
  const std::string kuz =
      "30 1F 06 09 2A 85 03 07 01 01 05 02 01 30 12 04 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
  const std::string gost89 =
      "30 1F 06 06 2A 85 03 02 02 15 30 15 04 08 00 01 02 03 04 05 06 07 06 09 2A 85 03 07 01 02 05 01 01";
  const std::string gost89_no_set = "30 14 06 06 2A 85 03 02 02 15 30 0A 04 08 00 01 02 03 04 05 06 07";
  const std::string aes =
      "30 1D 06 09 60 86 48 01 65 03 04 01 2A 04 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
  struct {
    std::string kdf, scheme;
    bool ok;
    uint32_t cipher;
  } rows[] = {
      {salt + " 02 02 08 00" + prf, kuz, true, 3},
      {salt + " 02 02 08 00 02 01 20" + prf, kuz, true, 3},                              // keyLength is skipped
      {salt + " 02 02 08 00" + prf, gost89, true, 0},                                    // any parameter set
      {salt + " 02 02 08 00 30 0A 06 08 2A 85 03 07 01 01 04 02", kuz, false, 0},        // prf without parameters
      {salt + " 02 02 08 00 30 0C 06 08 2A 86 48 86 F7 0D 02 09 05 00", kuz, false, 0},  // hmacWithSHA256
      {salt + " 02 02 08 00" + prf, aes, false, 0},
      {salt + " 02 02 08 00" + prf, gost89_no_set, false, 0},
      {salt + " 02 01 00" + prf, kuz, false, 0},              // 0 iterations are refused
      {salt + " 02 04 00 98 96 81" + prf, kuz, false, 0},     // above the cap
      {salt + " 02 04 00 98 96 80" + prf, kuz, true, 3},      // exactly the cap
      {salt + " 02 05 01 00 00 00 00" + prf, kuz, false, 0},  // needs 33 bits
  };
  for (const auto& r : rows) {
    std::string der = pbes2(hex(r.kdf.c_str()), hex(r.scheme.c_str()));
    pkcs8_encrypted_pki_gost_t k;
    EXPECT_EQ(asn_read_pkcs8_encrypted_pki_gost(der.data(), der.size(), k), r.ok) << r.kdf << " | " << r.scheme;
    if (r.ok) {
      EXPECT_EQ(k.cipher, r.cipher);
      if (r.cipher == 3) {
        EXPECT_EQ(k.iv_len, 16u);
      }
    }
  }
}

TEST(DerkitPkcs8, GenericEncryptedKeyAndPbeParams) {
  std::string epki = hex("30 14 30 0B 06 09 2A 86 48 86 F7 0D 01 05 0D 04 05 01 02 03 04 05");
  EncryptedPrivateKeyInfo_t e;
  ASSERT_TRUE(asn_read_EncryptedPrivateKeyInfo(epki.data(), epki.size(), e));
  EXPECT_EQ(e.params_len, 0u);
  EXPECT_EQ(e.data_len, 5u);
  std::string pbe =
      hex("30 1E 30 10 06 0A 2A 86 48 86 F7 0D 01 0C 01 50 30 02 04 00 04 0A 00 01 02 03 04 05 06 07 08 09");
  pbe = hex("30 21 30 14 06 0A 2A 86 48 86 F7 0D 01 0C 01 03 30 06 04 02 AA BB 02 00 04 09 00 01 02 03 04 05 06 07 08");
  ASSERT_TRUE(asn_read_EncryptedPrivateKeyInfo(pbe.data(), pbe.size(), e));
  EXPECT_EQ(e.params_len, 8u);
  pkcs5_pbe_params_t p;
  EXPECT_FALSE(asn_read_pkcs5_pbe_params(e.params, e.params_len, p));  // an empty count means 0: refused
  std::string good = hex("30 07 04 02 AA BB 02 01 64");
  ASSERT_TRUE(asn_read_pkcs5_pbe_params(good.data(), good.size(), p));
  EXPECT_EQ(p.iterations, 100u);
  EXPECT_EQ(p.salt_len, 2u);
}

// A callback object that records its calls. Its "MAC" is the data's length and first octet, its
// "encryption" an XOR with 0x5A; decryption can be refused.
struct fake_pbe : pbe_vuzaro_t {
  uint32_t mac_kind = 1;
  bool mac_ok = true, encrypt_ok = true, decrypt_ok = true;
  std::vector<size_t> make_mac_sizes, check_mac_sizes;
  std::string digest, salt = "SALT";
  std::string iv = "IVIVIVIV";

  static std::string tag(const unsigned char* d, size_t n) {
    return std::to_string(n) + ":" + std::to_string(n ? d[0] : 0);
  }
  bool checkMac(const pkcs12_mac_t& mac, const unsigned char* d, size_t n) override {
    check_mac_sizes.push_back(n);
    return std::string(reinterpret_cast<const char*>(mac.digest), mac.digest_len) == tag(d, n);
  }
  bool makeMac(const unsigned char* d, size_t n, pkcs12_mac_t& mac) override {
    make_mac_sizes.push_back(n);
    mac.kind = mac_kind;
    digest = tag(d, n);
    mac.digest = u(digest);
    mac.digest_len = digest.size();
    mac.salt = u(salt);
    mac.salt_len = salt.size();
    mac.iterations = 1;
    return mac_ok;
  }
  bool decrypt(const pkcs8_encrypted_pki_gost_t&, const unsigned char* d, size_t n, std::string& plain) override {
    if (!decrypt_ok) return false;
    plain.assign(reinterpret_cast<const char*>(d), n);
    for (char& c : plain) c ^= 0x5A;
    return true;
  }
  bool encrypt(const unsigned char* d, size_t n, pkcs8_encrypted_pki_gost_t& p, std::string& out) override {
    if (!encrypt_ok) return false;
    p.cipher = 0;
    p.prf = 1;
    p.salt = u(salt);
    p.salt_len = salt.size();
    p.iterations = 2048;
    p.iv = u(iv);
    p.iv_len = iv.size();
    out.assign(reinterpret_cast<const char*>(d), n);
    for (char& c : out) c ^= 0x5A;
    return true;
  }
};

struct sample {
  std::string cert = hex("30 03 02 01 07");
  std::string key = hex("30 05 02 01 00 04 00");
  std::string name = hex("00 4B 00 65 00 79");
  std::string id = hex("01 02 03");
  pkcs12_easy_t make(bool with_plain) {
    pkcs12_easy_t p;
    if (with_plain) p.items.push_back({2, cert.size(), u(cert), name.size(), u(name), id.size(), u(id)});
    p.protected_items.push_back({1, key.size(), u(key), 0, nullptr, id.size(), u(id)});
    return p;
  }
};

TEST(DerkitPkcs12, WriteReadRoundTrip) {
  for (uint32_t kind : {0u, 1u}) {
    sample s;
    fake_pbe pbe;
    pbe.mac_kind = kind;
    std::string pfx;
    ASSERT_TRUE(asn_write_pkcs12_easy(s.make(true), &pbe, pfx));
    // kind 1: one MAC over S; kind 0: a second over T, which is 2 or more octets longer.
    ASSERT_EQ(pbe.make_mac_sizes.size(), kind == 1 ? 1u : 2u);
    pkcs12_easy_t back;
    ASSERT_TRUE(asn_read_pkcs12_easy(pfx.data(), pfx.size(), &pbe, back));
    ASSERT_EQ(pbe.check_mac_sizes.size(), 1u);
    EXPECT_EQ(pbe.check_mac_sizes[0], pbe.make_mac_sizes.back());
    EXPECT_EQ(back.mac_data.kind, kind);
    EXPECT_EQ(back.mac_data.iterations, 1u);
    ASSERT_EQ(back.items.size(), 1u);
    const pkcs12_item_t& c = back.items.front();
    EXPECT_EQ(c.kind, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.data), c.data_len), s.cert);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.friendly_name), c.friendly_name_len), s.name);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.local_key_id), c.local_key_id_len), s.id);
    ASSERT_EQ(back.protected_items.size(), 1u);
    const pkcs12_item_t& k = back.protected_items.front();
    EXPECT_EQ(k.kind, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(k.data), k.data_len), s.key);
    EXPECT_EQ(k.friendly_name_len, 0u);
    EXPECT_EQ(back.storage.size(), 1u);
    // The MAC algorithm by kind.
    EXPECT_NE(pfx.find(kind == 1 ? hex("06 08 2A 85 03 07 01 01 02 03") : hex("06 06 2A 85 03 02 02 09")),
              std::string::npos);
  }
}

TEST(DerkitPkcs12, WriterReportsCallbackFailures) {
  sample s;
  fake_pbe pbe;
  std::string pfx = "kept";
  pbe.mac_ok = false;
  EXPECT_FALSE(asn_write_pkcs12_easy(s.make(true), &pbe, pfx));
  EXPECT_EQ(pfx, "kept");
  pbe.mac_ok = true;
  pbe.encrypt_ok = false;
  EXPECT_FALSE(asn_write_pkcs12_easy(s.make(true), &pbe, pfx));
  EXPECT_EQ(pfx, "kept");
  EXPECT_FALSE(asn_write_pkcs12_easy(s.make(true), nullptr, pfx));
  // No items at all: the AuthenticatedSafe is an empty SEQUENCE.
  fake_pbe ok;
  ASSERT_TRUE(asn_write_pkcs12_easy(pkcs12_easy_t{}, &ok, pfx));
  EXPECT_NE(pfx.find(hex("A0 04 04 02 30 00")), std::string::npos);
  // An item without name and identifier gets no attributes SET.
  pkcs12_easy_t bare;
  bare.items.push_back({2, s.cert.size(), u(s.cert), 0, nullptr, 0, nullptr});
  ASSERT_TRUE(asn_write_pkcs12_easy(bare, &ok, pfx));
  EXPECT_NE(pfx.find(hex("A0 17 30 15 06 0A 2A 86 48 86 F7 0D 01 09 16 01 A0 07 04 05 30 03 02 01 07")),
            std::string::npos);
  EXPECT_EQ(pfx.find(hex("06 09 2A 86 48 86 F7 0D 01 09 15")), std::string::npos);
  // With only an identifier the attributes SET holds only localKeyID.
  pkcs12_easy_t id_only;
  id_only.items.push_back({2, s.cert.size(), u(s.cert), 0, nullptr, s.id.size(), u(s.id)});
  ASSERT_TRUE(asn_write_pkcs12_easy(id_only, &ok, pfx));
  EXPECT_NE(pfx.find(hex("31 14 30 12 06 09 2A 86 48 86 F7 0D 01 09 15 31 05 04 03 01 02 03")), std::string::npos);
}

TEST(DerkitPkcs12, ReaderRefusalsAndSkips) {
  sample s;
  fake_pbe pbe;
  std::string pfx;
  ASSERT_TRUE(asn_write_pkcs12_easy(s.make(true), &pbe, pfx));
  pkcs12_easy_t out;
  // Version 2.
  std::string v2 = pfx;
  size_t ver = v2.find(hex("02 01 03"));
  v2[ver + 2] = 2;
  EXPECT_FALSE(asn_read_pkcs12_easy(v2.data(), v2.size(), &pbe, out));
  // EncryptedData version 1 (its INTEGER 0 follows the [0] of the encryptedData content).
  std::string ed1 = pfx;
  size_t ed = ed1.find(hex("02 01 00 30"));
  ASSERT_NE(ed, std::string::npos);
  ed1[ed + 2] = 1;
  pkcs12_easy_t o1;
  // The MAC no longer matches either; accept any MAC to reach the content.
  struct any_mac : fake_pbe {
    bool checkMac(const pkcs12_mac_t&, const unsigned char*, size_t) override { return true; }
  } lenient;
  EXPECT_FALSE(asn_read_pkcs12_easy(ed1.data(), ed1.size(), &lenient, o1));
  // A failed MAC check, a null callback.
  std::string tampered = pfx;
  tampered[tampered.find(pbe.digest)] ^= 1;
  pkcs12_easy_t o2;
  EXPECT_FALSE(asn_read_pkcs12_easy(tampered.data(), tampered.size(), &pbe, o2));
  EXPECT_FALSE(asn_read_pkcs12_easy(pfx.data(), pfx.size(), nullptr, o2));
  // Without MacData.
  std::string no_mac = hex("30 14 02 01 03 30 0F 06 09 2A 86 48 86 F7 0D 01 07 01 A0 02 04 00");
  no_mac[1] = static_cast<char>(no_mac.size() - 2);
  pkcs12_easy_t o3;
  EXPECT_FALSE(asn_read_pkcs12_easy(no_mac.data(), no_mac.size(), &lenient, o3));
  // A certificate bag whose attribute set cannot be read (past its bag, indefinite, five length octets): the
  // file is refused, where no set at all reads.
  const auto der = [](unsigned char tag, const std::string& content) {
    return std::string(1, char(tag)) + std::string(1, char(content.size())) + content;
  };
  const std::string data_oid = hex("06 09 2A 86 48 86 F7 0D 01 07 01");
  const std::string cert_value =
      der(0xA0, der(0x30, hex("06 0A 2A 86 48 86 F7 0D 01 09 16 01") + der(0xA0, der(0x04, hex("30 03 02 01 07")))));
  for (const char* attrs : {"", "31 03 30 01", "31 80 00 00", "31 85 00 00 00 00 01 00"}) {
    SCOPED_TRACE(attrs);
    const std::string bag = der(0x30, hex("06 0B 2A 86 48 86 F7 0D 01 0C 0A 01 03") + cert_value + hex(attrs));
    const std::string safe = der(0x30, der(0x30, data_oid + der(0xA0, der(0x04, der(0x30, bag)))));
    const std::string mac = der(0x30, der(0x30, der(0x30, hex("06 06 2A 85 03 02 02 09")) + der(0x04, "dd")) +
                                          der(0x04, "ss") + hex("02 01 01"));
    const std::string file = der(0x30, hex("02 01 03") + der(0x30, data_oid + der(0xA0, der(0x04, safe))) + mac);
    pkcs12_easy_t o;
    EXPECT_EQ(asn_read_pkcs12_easy(file.data(), file.size(), &lenient, o), *attrs == 0);
  }
  // An encrypted content that cannot be decrypted is skipped.
  fake_pbe no_decrypt;
  no_decrypt.decrypt_ok = false;
  pkcs12_easy_t o4;
  ASSERT_TRUE(asn_read_pkcs12_easy(pfx.data(), pfx.size(), &no_decrypt, o4));
  EXPECT_EQ(o4.items.size(), 1u);
  EXPECT_TRUE(o4.protected_items.empty());
}

TEST(DerkitPkcs12, ShroudedKeyKeptEncrypted) {
  std::string salt = "12345678", iv = "abcdefgh", ct = "secret!";
  pkcs8_encrypted_pki_gost_t k{0, 1, salt.size(), u(salt), 2048, iv.size(), u(iv), ct.size(), u(ct)};
  std::string epki;
  asn_write_pkcs8_encrypted_pki_gost(k, epki);
  std::string id = hex("AA");
  pkcs12_easy_t p;
  p.items.push_back({0, epki.size(), u(epki), 0, nullptr, id.size(), u(id)});
  fake_pbe pbe;
  pbe.decrypt_ok = false;
  std::string pfx;
  ASSERT_TRUE(asn_write_pkcs12_easy(p, &pbe, pfx));
  pkcs12_easy_t back;
  ASSERT_TRUE(asn_read_pkcs12_easy(pfx.data(), pfx.size(), &pbe, back));
  EXPECT_TRUE(back.items.empty());
  ASSERT_EQ(back.protected_items.size(), 1u);
  ASSERT_EQ(back.encrypted_keys.size(), 1u);
  EXPECT_EQ(back.encrypted_keys[0], &back.protected_items.front());
  EXPECT_EQ(back.encrypted_keys[0]->kind, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.encrypted_keys[0]->data), back.encrypted_keys[0]->data_len),
            epki);
  // With decryption the plaintext becomes a kind 1 item owned by storage.
  fake_pbe dec;
  pkcs12_easy_t opened;
  ASSERT_TRUE(asn_read_pkcs12_easy(pfx.data(), pfx.size(), &dec, opened));
  ASSERT_EQ(opened.protected_items.size(), 1u);
  EXPECT_EQ(opened.protected_items.front().kind, 1u);
  EXPECT_TRUE(opened.encrypted_keys.empty());
}

TEST(DerkitPkcs12, MacData) {
  pkcs12_mac_t m;
  std::string no_iter = hex("30 10 30 0A 06 08 2A 85 03 07 01 01 04 02 04 02 AA BB 04 02 01 02");
  ASSERT_TRUE(asn_read_pkcs12_MacData(no_iter.data(), no_iter.size(), m));
  EXPECT_EQ(m.iterations, 1u);
  EXPECT_EQ(m.kind, 1u);
  std::string zero = hex("30 0C 30 08 06 06 2A 85 03 02 02 09 04 00 04 00 02 01 00");
  EXPECT_FALSE(asn_read_pkcs12_MacData(zero.data(), zero.size(), m));  // 0 iterations refused
  std::string empty_int = hex("30 0C 30 08 06 06 2A 85 03 02 02 09 04 00 04 00 02 00");
  ASSERT_TRUE(asn_read_pkcs12_MacData(empty_int.data(), empty_int.size(), m));
  EXPECT_EQ(m.iterations, 1u);
  std::string g94 = hex("30 0C 30 08 06 06 2A 85 03 02 02 09 04 00 04 00 02 02 08 00");
  ASSERT_TRUE(asn_read_pkcs12_MacData(g94.data(), g94.size(), m));
  EXPECT_EQ(m.kind, 0u);
  EXPECT_EQ(m.iterations, 2048u);
  // The MAC is derived before the password is known: a count past about a second's work is refused.
  std::string at_cap = hex("30 10 30 0A 06 08 2A 85 03 07 01 01 04 02 04 02 AA BB 04 02 01 02 02 03 01 86 A0");
  ASSERT_TRUE(asn_read_pkcs12_MacData(at_cap.data(), at_cap.size(), m));
  EXPECT_EQ(m.iterations, 100000u);
  for (const char* count : {"02 03 01 86 A1", "02 04 00 98 96 80"}) {  // 100001, 10,000,000
    std::string over =
        hex((std::string("30 10 30 0A 06 08 2A 85 03 07 01 01 04 02 04 02 AA BB 04 02 01 02 ") + count).c_str());
    EXPECT_FALSE(asn_read_pkcs12_MacData(over.data(), over.size(), m)) << count;
  }
  std::string sha = hex("30 0F 30 0B 06 09 60 86 48 01 65 03 04 02 01 04 00 04 00");
  EXPECT_FALSE(asn_read_pkcs12_MacData(sha.data(), sha.size(), m));
  std::string tk26 = hex("2A 85 03 07 01 01 04 02"), streebog = hex("2A 85 03 07 01 01 02 03"),
              s256 = hex("2A 85 03 07 01 01 02 02"), g94oid = hex("2A 85 03 02 02 09");
  EXPECT_TRUE(asn_is_tk26_pkcs12_mac_alg(tk26.data(), tk26.size()));
  EXPECT_TRUE(asn_is_tk26_pkcs12_mac_alg(streebog.data(), streebog.size()));
  EXPECT_FALSE(asn_is_tk26_pkcs12_mac_alg(s256.data(), s256.size()));
  EXPECT_FALSE(asn_is_tk26_pkcs12_mac_alg(g94oid.data(), g94oid.size()));
}

}  // namespace
