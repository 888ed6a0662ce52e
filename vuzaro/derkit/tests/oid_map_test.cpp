// OID text and OID maps, checked against OpenSSL's encoder.
#include <derkit/oid_map.h>

#include "test_util.h"

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using derkit_test::hex;
using derkit_test::to_hex;

namespace {

std::string encode(const std::string& text) {
  unsigned char b[512];
  size_t n = oid_str_to_asn_(text.data(), text.data() + text.size(), b);
  return std::string(reinterpret_cast<char*>(b), n);
}

std::string decode(const std::string& der, bool* ok = nullptr) {
  std::string out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  bool r = oid_asn_to_str_(p, p + der.size(), out);
  if (ok) *ok = r;
  return out;
}

TEST(DerkitOid, TextToDer) {
  struct {
    const char* text;
    const char* der;  // "" = refused
  } rows[] = {
      {"1.2.840.113549", "2A 86 48 86 F7 0D"},
      {"2.999", "88 37"},
      {"2.999.3", "88 37 03"},  // X.690 8.19.5
      {"1.2.00840", "2A 86 48"},
      {"0.0", "00"},
      {"2.4294967215", "8F FF FF FF 7F"},
      {"1.2.4294967295", "2A 8F FF FF FF 7F"},
      {"3.1", ""},
      {"1", ""},
      {"1.", ""},
      {"1..2", ""},
      {".1.2", ""},
      {"a.b", ""},
      {"", ""},
      {"1.2.x", ""},
      {"1.50", ""},  // second arc under 0 and 1 must be below 40
      {"0.40", ""},
      {"1.39", "4F"},
      {"2.4294967216", ""},  // 80 + arc passes 32 bits
      {"1.2.4294967296", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(to_hex(encode(r.text)), to_hex(hex(r.der))) << r.text;
  // At most 506 content octets: 2 + 168 * 3 = 506 fits, one more arc does not.
  std::string text = "1.2";
  for (int i = 0; i < 168; ++i) text += ".16384";
  EXPECT_EQ(encode(text).size(), 505u);
  EXPECT_EQ(encode(text + ".1").size(), 506u);
  EXPECT_EQ(encode(text + ".128").size(), 0u);
}

TEST(DerkitOid, DerToText) {
  bool ok = false;
  EXPECT_EQ(decode(hex("88 37"), &ok), "2.999");
  EXPECT_TRUE(ok);
  EXPECT_EQ(decode(hex("2A 86 48 86 F7 0D"), &ok), "1.2.840.113549");
  EXPECT_EQ(decode(hex("2A 86"), &ok), "1.2.");
  EXPECT_FALSE(ok);
  EXPECT_EQ(decode("", &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(decode(hex("2A 90 80 80 80 00"), &ok), "1.2.");
  EXPECT_FALSE(ok);  // subidentifier beyond 32 bits
  EXPECT_EQ(decode(hex("8F FF FF FF 7F"), &ok), "2.4294967215");
  EXPECT_TRUE(ok);
}

// Random OIDs (10 000 at full test depth): our bytes equal OpenSSL's and decode back to the same text.
TEST(DerkitOid, RandomOidsMatchOpenssl) {
  if (!derkit_test::have_openssl()) GTEST_SKIP() << "openssl not installed";
  std::mt19937_64 rng(20240601);
  auto arc = [&rng]() -> uint32_t {
    switch (rng() % 4) {
      case 0:
        return static_cast<uint32_t>(rng() % 128);
      case 1:
        return static_cast<uint32_t>(rng() % 16384);
      case 2:
        return static_cast<uint32_t>(rng() % 2097152);
      default:
        return static_cast<uint32_t>(rng());
    }
  };
  std::vector<std::string> oids;
  for (size_t i = 0; i < vt_test::cases(10000); ++i) {
    uint32_t first = static_cast<uint32_t>(rng() % 3);
    uint32_t second = first < 2 ? static_cast<uint32_t>(rng() % 40) : static_cast<uint32_t>(arc() % 4294967215u);
    std::string t = std::to_string(first) + "." + std::to_string(second);
    int more = static_cast<int>(rng() % 12);
    for (int k = 0; k < more; ++k) t += "." + std::to_string(arc());
    oids.push_back(t);
  }
  char dir[] = "/tmp/derkit-oid-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string conf = "asn1 = SEQUENCE:seq\n[seq]\n";
  for (size_t i = 0; i < oids.size(); ++i) conf += "o" + std::to_string(i) + " = OID:" + oids[i] + "\n";
  derkit_test::write_file(std::string(dir) + "/oids.cnf", conf);
  ASSERT_TRUE(derkit_test::run(std::string("openssl asn1parse -genconf ") + dir + "/oids.cnf -out " + dir +
                               "/oids.der -noout >/dev/null 2>&1"));
  std::string der = derkit_test::read_file(std::string(dir) + "/oids.der");
  derkit_test::run(std::string("rm -rf ") + dir);
  // SEQUENCE { OID ... } in order.
  size_t pos = der[1] & 0x80 ? 2 + (der[1] & 0x7F) : 2;
  for (size_t i = 0; i < oids.size(); ++i) {
    ASSERT_LT(pos + 2, der.size());
    ASSERT_EQ(der[pos], 0x06);
    size_t len = static_cast<unsigned char>(der[pos + 1]);
    size_t hdr = 2;
    if (len & 0x80) {
      size_t n = len & 0x7F;
      len = 0;
      for (size_t k = 0; k < n; ++k) len = len << 8 | static_cast<unsigned char>(der[pos + 2 + k]);
      hdr += n;
    }
    std::string theirs = der.substr(pos + hdr, len);
    ASSERT_EQ(to_hex(encode(oids[i])), to_hex(theirs)) << oids[i];
    ASSERT_EQ(decode(theirs), oids[i]);
    pos += hdr + len;
  }
  EXPECT_EQ(pos, der.size());
}

TEST(DerkitOidMap, BuiltInMap) {
  const OIDdescr_t* cn = oid_map_find_sn(OID_MAP_HANDLE_DEFAULT, "cn", 2);
  ASSERT_NE(cn, nullptr);
  EXPECT_STREQ(cn->str, "2.5.4.3");
  EXPECT_STREQ(cn->ln, "commonName");
  EXPECT_EQ(cn->ln_len, 10u);
  const OIDdescr_t* c = oid_map_find_sn(OID_MAP_HANDLE_DEFAULT, "cn", 1);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->sn, "C");
  // 2.5.4.8 is found by OID as ST, while both ST and S are found by name.
  std::string st = encode("2.5.4.8");
  const OIDdescr_t* by_oid =
      oid_map_find_asn(OID_MAP_HANDLE_DEFAULT, reinterpret_cast<const unsigned char*>(st.data()), st.size());
  ASSERT_NE(by_oid, nullptr);
  EXPECT_STREQ(by_oid->sn, "ST");
  ASSERT_NE(oid_map_find_sn(OID_MAP_HANDLE_DEFAULT, "S", 1), nullptr);
  EXPECT_STREQ(oid_map_find_str(OID_MAP_HANDLE_DEFAULT, "1.2.840.113549.1.9.1", 20)->sn, "E");
  EXPECT_EQ(oid_map_find_str(OID_MAP_HANDLE_DEFAULT, "1.2.840.113549.1.9.1", 19), nullptr);
  EXPECT_EQ(oid_map_find_sn(oid_map_handle_t{}, "CN", 2), nullptr);
  // Entry layout: one block holding DER, text, short name and long name in that order.
  EXPECT_EQ(reinterpret_cast<const char*>(cn->asn + cn->asn_len), cn->str);
  EXPECT_EQ(cn->str + cn->str_len + 1, cn->sn);
  EXPECT_EQ(cn->sn + cn->sn_len + 1, cn->ln);
}

TEST(DerkitOidMap, ParsedMapLines) {
  const char text[] =
      "2.5.4.3=cn,commonName\n"
      "# 1.2.3.4 = HASH, comment\n"
      "1.2.3.5 NOEQUALS\n"
      "1.2.3.6 = NOLONG\n"
      "1.2.3.7 = CRLF, Long Name  \r\n"
      "  \t1.2.3.8\t=\tTABS ,\tx y\t\n"
      "1.2.3.9 = , empty short\n"
      "9.9 = BAD, bad arc\n"
      "1.2.3.10 = LAST";
  oid_map_handle_t m = oid_map_parse(text, sizeof text - 1);
  const OIDdescr_t* cn = oid_map_find_sn(m, "CN", 2);
  ASSERT_NE(cn, nullptr);
  EXPECT_STREQ(cn->sn, "CN");
  EXPECT_EQ(oid_map_find_sn(m, "HASH", 4), nullptr);
  EXPECT_EQ(oid_map_find_sn(m, "NOEQUALS", 8), nullptr);
  ASSERT_NE(oid_map_find_sn(m, "nolong", 6), nullptr);
  EXPECT_EQ(oid_map_find_sn(m, "nolong", 6)->ln_len, 0u);
  ASSERT_NE(oid_map_find_sn(m, "CRLF", 4), nullptr);
  EXPECT_STREQ(oid_map_find_sn(m, "CRLF", 4)->ln, "Long Name");
  ASSERT_NE(oid_map_find_sn(m, "TABS", 4), nullptr);
  EXPECT_STREQ(oid_map_find_sn(m, "TABS", 4)->ln, "x y");
  ASSERT_NE(oid_map_find_str(m, "1.2.3.9", 7), nullptr);
  EXPECT_EQ(oid_map_find_str(m, "1.2.3.9", 7)->sn_len, 0u);
  EXPECT_EQ(oid_map_find_sn(m, "BAD", 3), nullptr);
  ASSERT_NE(oid_map_find_sn(m, "LAST", 4), nullptr);
  oid_map_release(m);
  oid_map_release(oid_map_handle_t{});
  oid_map_handle_t empty = oid_map_parse("", 0);
  EXPECT_EQ(oid_map_find_sn(empty, "CN", 2), nullptr);
  oid_map_release(empty);
}

TEST(DerkitOidMap, DefaultFileMap) {
  char dir[] = "/tmp/derkit-map-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string folder = std::string(dir) + "/";
  derkit_test::write_file(folder + "vpnoids.cfg",
                          "2.5.4.3 = XX, other name\n1.2.643.100.1 = OGRN, OGRN\n2.5.4.99 = CN, clash\n");
  set_oid_default_file_dir(folder.c_str());
  std::string cn = encode("2.5.4.3");
  const OIDdescr_t* by_oid =
      oid_map_find_asn(OID_MAP_HANDLE_DEFAULT_FILE, reinterpret_cast<const unsigned char*>(cn.data()), cn.size());
  ASSERT_NE(by_oid, nullptr);
  EXPECT_STREQ(by_oid->sn, "CN");  // the built-in entry still wins by OID
  const OIDdescr_t* xx = oid_map_find_sn(OID_MAP_HANDLE_DEFAULT_FILE, "xx", 2);
  ASSERT_NE(xx, nullptr);
  EXPECT_EQ(to_hex(xx->asn, xx->asn_len), to_hex(cn));
  ASSERT_NE(oid_map_find_sn(OID_MAP_HANDLE_DEFAULT_FILE, "OGRN", 4), nullptr);
  EXPECT_STREQ(oid_map_find_sn(OID_MAP_HANDLE_DEFAULT_FILE, "CN", 2)->str, "2.5.4.3");
  EXPECT_EQ(oid_map_find_sn(OID_MAP_HANDLE_DEFAULT, "OGRN", 4), nullptr);
  // Reloading starts from the built-in text again; a folder without the file keeps only those.
  set_oid_default_file_dir(folder.c_str());
  EXPECT_NE(oid_map_find_sn(OID_MAP_HANDLE_DEFAULT_FILE, "OGRN", 4), nullptr);
  set_oid_default_file_dir("/nonexistent-folder/");
  EXPECT_EQ(oid_map_find_sn(OID_MAP_HANDLE_DEFAULT_FILE, "OGRN", 4), nullptr);
  EXPECT_NE(oid_map_find_sn(OID_MAP_HANDLE_DEFAULT_FILE, "CN", 2), nullptr);
  // A folder or a FIFO in the file's place is no file: the built-in names stay, and nothing waits for a writer.
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "folder");
    const std::string odd = folder + (fifo ? "fifo/" : "folder/");
    ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
    const std::string file = odd + "vpnoids.cfg";
    ASSERT_EQ(fifo ? ::mkfifo(file.c_str(), 0600) : ::mkdir(file.c_str(), 0700), 0);
    set_oid_default_file_dir(odd.c_str());
    EXPECT_EQ(oid_map_find_sn(OID_MAP_HANDLE_DEFAULT_FILE, "OGRN", 4), nullptr);
    EXPECT_NE(oid_map_find_sn(OID_MAP_HANDLE_DEFAULT_FILE, "CN", 2), nullptr);
  }
  set_oid_default_file_dir(nullptr);
  derkit_test::run(std::string("rm -rf ") + dir);
}

}  // namespace
