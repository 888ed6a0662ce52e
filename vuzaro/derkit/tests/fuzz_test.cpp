// Bounded mutation fuzzing of every reader, the DN text parser included: under ASan and UBSan any
// out-of-bounds read or crash fails the run.
#include <derkit/der.h>
#include <derkit/pkcs12.h>
#include <derkit/pkcs8.h>
#include <derkit/printable_dn.h>

#include "test_util.h"

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using derkit_test::hex;

namespace {

struct accept_all : pbe_vuzaro_t {
  bool checkMac(const pkcs12_mac_t&, const unsigned char*, size_t) override { return true; }
  bool makeMac(const unsigned char*, size_t, pkcs12_mac_t&) override { return false; }
  bool decrypt(const pkcs8_encrypted_pki_gost_t&, const unsigned char* d, size_t n, std::string& plain) override {
    plain.assign(reinterpret_cast<const char*>(d), n);  // "decrypts" to the ciphertext itself
    return true;
  }
  bool encrypt(const unsigned char*, size_t, pkcs8_encrypted_pki_gost_t&, std::string&) override { return false; }
};

// Runs every binary reader over the input, from an exact-size heap copy so ASan sees any overrun.
void read_all(const std::string& input) {
  std::unique_ptr<unsigned char[]> buf(new unsigned char[input.size() ? input.size() : 1]);
  memcpy(buf.get(), input.data(), input.size());
  const unsigned char* p = buf.get();
  size_t n = input.size();
  std::string s(reinterpret_cast<const char*>(p), n);
  size_t len;
  asn1_read_tag_(asn_tag_t::ANY, p, n, &len);
  asn_algorid_t a;
  asn_read_alg_from_digest(&a, s);
  asn_pubkey_t pk;
  if (asn_read_pubkey(p, n, pk)) {
    asn_rsa_pubkey_t r;
    asn_gost_pubkey_t g;
    asn_ecdsa_pubkey_t e;
    asn_read_rsa_pubkey(pk, r);
    asn_read_gost_pubkey(pk, g);
    asn_read_ecdsa_pubkey(pk, e);
  }
  asn_dsa_certsign_t d;
  asn_read_dsa_certsign(p, n, d);
  asn_ike_signalg_t ike;
  if (asn_read_ike_signalg(p, n, ike)) ike.to_pki_alg();
  std::string text;
  asn_dn_to_printable(p, n, text, PRINTABLE_DN_ORDER_REVERSE, OID_MAP_HANDLE_DEFAULT);
  asn_oid_to_printable(p, static_cast<uint32_t>(n), text, true, OID_MAP_HANDLE_DEFAULT);
  oid_asn_to_str_(p, p + n, text);
  asn_pkcs8_priv_key_info_t pki;
  asn_read_pkcs8_priv_key_info(p, n, pki);
  pkcs8_pki_gost_t gk;
  asn_read_pkcs8_pki_gost(p, n, gk);
  pkcs8_encrypted_pki_gost_t ek;
  asn_read_pkcs8_encrypted_pki_gost(p, n, ek);
  EncryptedPrivateKeyInfo_t epki;
  asn_read_EncryptedPrivateKeyInfo(p, n, epki);
  pkcs5_pbe_params_t pbe;
  asn_read_pkcs5_pbe_params(p, n, pbe);
  pkcs12_mac_t mac;
  asn_read_pkcs12_MacData(p, n, mac);
  accept_all cb;
  pkcs12_easy_t c;
  asn_read_pkcs12_easy(p, n, &cb, c);
  // Items must point at readable octets: touch the last one of each.
  unsigned sum = 0;
  for (const auto* list : {&c.items, &c.protected_items})
    for (const auto& item : *list) sum += item.data_len ? item.data[item.data_len - 1] : 0;
  volatile unsigned sink = sum;
  (void)sink;
  oid_map_handle_t m = oid_map_parse(reinterpret_cast<const char*>(p), n);
  oid_map_release(m);
}

// Runs every text operation over the input as a NUL-terminated DN text.
void parse_all_text(const std::string& input) {
  std::string t(input);
  std::vector<RDNdescr_t> recs;
  printable_dn_parse(t.c_str(), recs);
  std::string der, out;
  if (printable_to_asn_dn(t.c_str(), der, OID_MAP_HANDLE_DEFAULT)) read_all(der);
  printable_dn_normalize_r(t, out, nullptr, OID_MAP_HANDLE_DEFAULT);
  std::unique_ptr<char[]> buf(new char[t.size() + 1]);
  memcpy(buf.get(), t.c_str(), t.size() + 1);
  printable_dn_reverse(buf.get());
  printable_dn_contain_attrs(t.c_str(), "O=b,C=RU");
  printable_dn_contain_attrs("CN=a,O=b,C=RU", t.c_str());
  printable_dn_get_attr(t.c_str(), "CN", out, PRINTABLE_DN_GET_VALUE);
  printable_dn_C_before_CN(t.c_str());
  unsigned char oid[512];
  oid_str_to_asn_(t.data(), t.data() + t.size(), oid);
}

std::string mutate(std::string s, std::mt19937& rng) {
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 5) {
      case 0:
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 1:
        if (!s.empty()) s[rng() % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 2:
        if (!s.empty()) s.resize(rng() % s.size());
        break;
      case 3:
        s.insert(s.begin() + static_cast<long>(s.empty() ? 0 : rng() % s.size()), static_cast<char>(rng()));
        break;
      default: {
        const char special[] = {'\x80', '\x81', '\x84', '\x85', '\xFF', '\x00', '\x30', '\x04'};
        if (!s.empty()) s[rng() % s.size()] = special[rng() % sizeof special];
      }
    }
  }
  return s;
}

// Seeds: one well-formed input per reader.
std::vector<std::string> der_seeds() {
  std::vector<std::string> seeds;
  std::string d(20, '\x11');
  asn_add_alg_to_digest(d, 0x20000);
  seeds.push_back(d);
  std::string key(32, '\x42');
  seeds.push_back(hex("30 66 30 1F 06 08 2A 85 03 07 01 01 01 01 30 13 06 07 2A 85 03 02 02 23 01 06 08 2A 85 03 07 01 "
                      "01 02 02 03 43 00 04 40") +
                  key + key);
  seeds.push_back(
      hex("30 1E 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 0D 00 30 0A 02 03 00 C3 01 02 03 01 00 01"));
  const PKI_OID& pss = asn_form_ike_signalg(0x40002);
  seeds.emplace_back(reinterpret_cast<const char*>(pss.data), pss.size);
  std::string dn;
  printable_to_asn_dn("CN=a+O=b,OU=#1E0400410042,C=RU,2.5.4.99=#14024142", dn, OID_MAP_HANDLE_DEFAULT);
  seeds.push_back(dn);
  pkcs8_pki_gost_t g{1, key.size(), reinterpret_cast<const unsigned char*>(key.data())};
  std::string gk;
  asn_write_pkcs8_pki_gost(g, gk);
  seeds.push_back(gk);
  std::string salt = "saltsalt", iv = "ivivivivivivivi";
  pkcs8_encrypted_pki_gost_t ek{0,
                                1,
                                8,
                                reinterpret_cast<const unsigned char*>(salt.data()),
                                2048,
                                8,
                                reinterpret_cast<const unsigned char*>(iv.data()),
                                gk.size(),
                                reinterpret_cast<const unsigned char*>(gk.data())};
  std::string epki;
  asn_write_pkcs8_encrypted_pki_gost(ek, epki);
  seeds.push_back(epki);
  seeds.push_back(hex("30 10 30 0A 06 08 2A 85 03 07 01 01 04 02 04 02 AA BB 04 02 01 02 02 02 08 00"));
  seeds.push_back("2.5.4.3 = CN, commonName\r\n1.2.3 = X\n");
  return seeds;
}

TEST(DerkitFuzz, BinaryReaders) {
  std::vector<std::string> seeds = der_seeds();
  // A PFX with one plain and one "encrypted" content (the fake callback copies data through).
  struct writer : accept_all {
    std::string digest = "d", salt = "s";
    bool makeMac(const unsigned char*, size_t, pkcs12_mac_t& m) override {
      m.kind = 1;
      m.digest = reinterpret_cast<const unsigned char*>(digest.data());
      m.digest_len = 1;
      m.salt = reinterpret_cast<const unsigned char*>(salt.data());
      m.salt_len = 1;
      m.iterations = 1;
      return true;
    }
    bool encrypt(const unsigned char* d, size_t n, pkcs8_encrypted_pki_gost_t& p, std::string& out) override {
      p.cipher = 3;
      p.prf = 1;
      p.iterations = 1;
      out.assign(reinterpret_cast<const char*>(d), n);
      return true;
    }
  } w;
  pkcs12_easy_t c;
  std::string cert = hex("30 03 02 01 07"), name = hex("00 41"), id = hex("01");
  c.items.push_back({2, cert.size(), reinterpret_cast<const unsigned char*>(cert.data()), 2,
                     reinterpret_cast<const unsigned char*>(name.data()), 1,
                     reinterpret_cast<const unsigned char*>(id.data())});
  c.protected_items.push_back({0, seeds[6].size(), reinterpret_cast<const unsigned char*>(seeds[6].data()), 0, nullptr,
                               1, reinterpret_cast<const unsigned char*>(id.data())});
  std::string pfx;
  ASSERT_TRUE(asn_write_pkcs12_easy(c, &w, pfx));
  seeds.push_back(pfx);
  std::mt19937 rng(1234);
  for (const auto& s : seeds) read_all(s);
  for (size_t i = 0; i < vt_test::cases(200000); ++i) read_all(mutate(seeds[rng() % seeds.size()], rng));
  for (size_t i = 0; i < vt_test::cases(5000); ++i) {
    std::string junk(rng() % 64, '\0');
    for (char& ch : junk) ch = static_cast<char>(rng());
    read_all(junk);
  }
}

TEST(DerkitFuzz, DnTextParser) {
  const std::vector<std::string> seeds = {
      "CN=Ivanov, O=Org,C=RU",    "CN=\"a,b\\\"c\"+OU=x",      "CN=#0C0161,O=a\\2Cb",
      "  cn = x , 1.2.3.4=y\\\\", "CN=a\\,O=b,C=\"R,U\"",      "O=b,O=bb",
      "CN=Lu\\C4\\8Di\\C4\\87",   "CN=\xD0\x98\xD0\xB2,E=a@b",
  };
  std::mt19937 rng(4321);
  for (const auto& s : seeds) parse_all_text(s);
  for (size_t i = 0; i < vt_test::cases(100000); ++i) {
    std::string m = mutate(seeds[rng() % seeds.size()], rng);
    m.erase(std::find(m.begin(), m.end(), '\0'), m.end());
    parse_all_text(m);
  }
}

}  // namespace
