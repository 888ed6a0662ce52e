// Distinguished names: text parsing and operations, text <-> DER, checked against OpenSSL's printer.
#include <derkit/der.h>
#include <derkit/printable_dn.h>

#include "test_util.h"

#include <gtest/gtest.h>
#include <vt_test/depth.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

#include <iconv.h>
#include <random>
#include <string>
#include <vector>

using derkit_test::hex;
using derkit_test::to_hex;

namespace {

const oid_map_handle_t map = OID_MAP_HANDLE_DEFAULT;

asn_dn_result_t encode(const char* text, std::string& der) { return printable_to_asn_dn(text, der, map); }

std::string print(const std::string& der, PrintableDnOrder order = PRINTABLE_DN_ORDER_DIRECT,
                  asn_dn_result_t* res = nullptr) {
  std::string out;
  asn_dn_result_t r = asn_dn_to_printable(der.data(), der.size(), out, order, map);
  if (res) *res = r;
  return r ? out : "<error " + std::to_string(r.code()) + ">";
}

std::string normalize(const std::string& in) {
  std::string out;
  asn_dn_result_t r = printable_dn_normalize_r(in, out, nullptr, map);
  return r ? out : "<error " + std::to_string(r.code()) + ">";
}

// OpenSSL's one-line printing of a DER Name; "<bad>" when it cannot decode it.
std::string openssl_print(const std::string& der, unsigned long flags) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  if (name == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_NAME_free(name);
    return "<bad>";
  }
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, flags);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_NAME_free(name);
  return out;
}

TEST(DerkitDn, ParseRecords) {
  std::vector<RDNdescr_t> recs;
  const char* text = "  CN = Ivanov ,O=Org+OU=\"a,b\"";
  ASSERT_TRUE(printable_dn_parse(text, recs));
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(std::string(recs[0].type, recs[0].type_end), "CN");
  EXPECT_EQ(std::string(recs[0].value, recs[0].value_end), " Ivanov ");  // blanks after = stay in the value
  EXPECT_FALSE(recs[1].plus);
  EXPECT_TRUE(recs[2].plus);
  EXPECT_EQ(std::string(recs[2].value, recs[2].value_end), "\"a,b\"");
  recs.clear();
  EXPECT_TRUE(printable_dn_parse("   ", recs));
  EXPECT_TRUE(recs.empty());
}

TEST(DerkitDn, TextErrors) {
  struct {
    const char* text;
    uint16_t code;
    uint16_t offset;
  } rows[] = {
      {"CN=a,", 1, 5},      {"CN", 1, 2},          {"=x", 1, 0},       {"CN x=1", 1, 3},     {"CN=\"abc", 3, 3},
      {"CN=a;b", 10, 4},    {"CN=#0C1", 4, 3},     {"CN=#0C0G", 5, 7}, {"CN=#0C05", 6, 3},   {"CN=a\\q", 9, 5},
      {"CN=a\\", 7, 4},     {"CN=a\\4", 8, 6},     {"CN=a\\4x", 8, 6}, {"XX=a", 2, 0},       {"CN=a,1.50=b", 2, 5},
      {"CN=\"a\\\"", 3, 3}, {"CN=\"ab\\\"", 3, 3}, {"CN=a=b", 10, 4},  {"CN=a, +O=b", 2, 6}, {"CN=\"a\\", 3, 3},
  };
  for (const auto& r : rows) {
    std::string der = "unchanged";
    asn_dn_result_t res = encode(r.text, der);
    EXPECT_EQ(res.code(), r.code) << r.text;
    EXPECT_EQ(res.offset(), r.offset) << r.text;
    EXPECT_EQ(der, "unchanged") << r.text;
  }
}

TEST(DerkitDn, ValuesAndStringTypes) {
  struct {
    const char* text;
    const char* der;
  } rows[] = {
      {"", "30 00"},
      {"CN=Ivanov", "30 11 31 0F 30 0D 06 03 55 04 03 13 06 49 76 61 6E 6F 76"},
      {"CN=a@b", "30 0E 31 0C 30 0A 06 03 55 04 03 16 03 61 40 62"},
      {"CN=\xD0\x98", "30 0D 31 0B 30 09 06 03 55 04 03 0C 02 D0 98"},
      {"CN=#0C0161", "30 0C 31 0A 30 08 06 03 55 04 03 0C 01 61"},
      {"CN=a\\2Cb", "30 0E 31 0C 30 0A 06 03 55 04 03 13 03 61 2C 62"},
      {"CN=a\\,b", "30 0E 31 0C 30 0A 06 03 55 04 03 13 03 61 2C 62"},
      {"CN=\"a,b\"", "30 0E 31 0C 30 0A 06 03 55 04 03 13 03 61 2C 62"},
      {"CN=\"a\\\"b\"", "30 0E 31 0C 30 0A 06 03 55 04 03 16 03 61 22 62"},
      {"CN=\"a\\qb\"", "30 0F 31 0D 30 0B 06 03 55 04 03 13 04 61 5C 71 62"},  // kept backslash: not IA5
      {"CN=a+O=b,C=RU",
       "30 23 31 14 30 08 06 03 55 04 03 13 01 61 30 08 06 03 55 04 0A 13 01 62 31 0B 30 09 06 03 55 04 06 13 02 52 "
       "55"},
      {"2.5.4.3=x", "30 0C 31 0A 30 08 06 03 55 04 03 13 01 78"},
      {"cn=x", "30 0C 31 0A 30 08 06 03 55 04 03 13 01 78"},
      {"CN=", "30 0B 31 09 30 07 06 03 55 04 03 13 00"},
  };
  for (const auto& r : rows) {
    std::string der;
    asn_dn_result_t res = encode(r.text, der);
    ASSERT_TRUE(res) << r.text << " code " << res.code();
    EXPECT_EQ(to_hex(der), to_hex(hex(r.der))) << r.text;
  }
}

TEST(DerkitDn, Printing) {
  struct {
    const char* der;
    const char* text;
  } rows[] = {
      {"30 0E 31 0C 30 0A 06 03 55 04 03 13 03 61 2C 62", "CN=a\\,b"},
      {"30 0E 31 0C 30 0A 06 03 55 04 03 13 03 20 61 20", "CN= a "},
      {"30 0C 31 0A 30 08 06 03 55 04 03 02 01 05", "CN=#020105"},
      {"30 0E 31 0C 30 0A 06 03 2A 03 04 13 03 61 3D 23", "1.2.3.4=a\\=\\#"},
      {"30 0D 31 0B 30 09 06 03 55 04 03 12 02 31 20", "CN=1 "},
      {"30 0C 31 0A 30 08 06 03 55 04 03 14 01 61", "CN=a"},
      {"30 0D 31 0B 30 09 06 03 55 04 03 14 02 C8 6F", "CN=\xC3\xB6"},
      {"30 0F 31 0D 30 0B 06 03 55 04 03 1E 04 04 1F 00 41",
       "CN=\xD0\x9F"
       "A"},
      {"30 0F 31 0D 30 0B 06 03 55 04 03 1C 04 00 01 F6 00", "CN=\xF0\x9F\x98\x80"},
      {"30 0B 31 09 30 07 06 03 55 04 03 1E 00", "CN="},
      {"30 0E 31 0C 30 0A 06 03 55 04 03 0C 03 61 00 62", "CN=a\\00b"},
      {"30 00", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(print(hex(r.der)), r.text) << r.der;
  // The escaped zero octet reads back as itself.
  std::string zero;
  ASSERT_TRUE(encode("CN=a\\00b", zero));
  EXPECT_EQ(print(zero), "CN=a\\00b");

  struct {
    const char* der;
    uint16_t code;
    uint16_t offset;
  } errors[] = {
      {"31 00", 11, 0},
      {"30 02 30 00", 12, 2},
      {"30 04 31 02 31 00", 13, 4},
      {"30 06 31 04 30 02 02 00", 14, 6},
      {"30 07 31 05 30 03 06 01 80", 15, 6},
      {"30 07 31 05 30 03 06 01 55", 16, 9},
      {"30 0A 31 08 30 06 06 01 55 13 05 61", 16, 9},
      {"30 0B 31 09 30 07 06 01 55 14 02 61 23", 17, 9},
      {"30 0B 31 09 30 07 06 01 55 1E 02 D8 00", 18, 9},
      {"30 0C 31 0A 30 08 06 01 55 1E 03 00 41 00", 18, 9},
      {"30 0B 31 09 30 07 06 01 55 12 02 31 61", 19, 11},
      // A value of another type is printed in hex only when it is one whole element ending the attribute;
      // the error points at the value that runs past the attribute, or at the bytes after it.
      {"30 0B 31 09 30 07 06 01 55 43 3D 04 13", 16, 9},
      {"30 0B 31 09 30 07 06 01 55 02 01 05 02", 16, 12},
      {"30 0C 31 0A 30 08 06 01 55 02 01 05 05 00", 16, 12},
  };
  for (const auto& e : errors) {
    asn_dn_result_t r;
    print(hex(e.der), PRINTABLE_DN_ORDER_DIRECT, &r);
    EXPECT_EQ(r.code(), e.code) << e.der;
    EXPECT_EQ(r.offset(), e.offset) << e.der;
  }
  // Reverse order: RDNs reversed, attributes inside an RDN kept; text appended after existing output.
  std::string der;
  ASSERT_TRUE(encode("CN=a+O=b,OU=c,C=RU", der));
  std::string out = "x:";
  ASSERT_TRUE(asn_dn_to_printable(der.data(), der.size(), out, PRINTABLE_DN_ORDER_REVERSE, map));
  EXPECT_EQ(out, "x:C=RU,OU=c,CN=a+O=b");
  EXPECT_EQ(print(der), "CN=a+O=b,OU=c,C=RU");
}

TEST(DerkitDn, Normalize) {
  EXPECT_EQ(normalize("CN=Ivanov, O=Org"), "CN=Ivanov,O=Org");
  EXPECT_EQ(normalize("cn=Ivanov,o=Org"), "CN=Ivanov,O=Org");
  EXPECT_EQ(normalize("  CN  =x"), "CN=x");
  EXPECT_EQ(normalize("CN=\"a,b\""), "CN=a\\,b");
  EXPECT_EQ(normalize("2.5.4.3=a+1.2.3=b"), "CN=a+1.2.3=b");
  std::string der;
  std::string s = "";
  ASSERT_TRUE(printable_dn_normalize_r(s, s, &der, map));
  EXPECT_EQ(s, "");
  EXPECT_EQ(to_hex(der), "30 00");
  std::string same = "OU=x, CN=y";
  EXPECT_TRUE(printable_dn_normalize(same, same, nullptr, map));  // input and output one string
  EXPECT_EQ(same, "OU=x,CN=y");
  EXPECT_FALSE(printable_dn_normalize("CN=a;b", same, nullptr, map));
}

TEST(DerkitDn, ReverseContainGetAttr) {
  struct {
    const char* in;
    const char* out;
  } rev[] = {{"CN=a, O=b", " O=b,CN=a"},
             {"CN=a+O=b,C=RU", "C=RU,CN=a+O=b"},
             {"CN=x", "CN=x"},
             {"CN=a\\,b,O=\"c,d\",C=RU", "C=RU,O=\"c,d\",CN=a\\,b"},
             {"", ""}};
  for (const auto& r : rev) {
    std::string buf = r.in;
    ASSERT_NE(printable_dn_reverse(buf.data()), nullptr) << r.in;
    EXPECT_EQ(buf, r.out);
  }
  char bad[] = "CN=a,";
  EXPECT_EQ(printable_dn_reverse(bad), nullptr);

  struct {
    const char* dn;
    const char* pattern;
    bool contains;
  } con[] = {
      {"CN=a,O=b,C=RU", "O=b,C=RU", true},
      {"CN=a,O=b,C=RU", "O=b", true},
      {"CN=a,O=b,C=RU", "C=RU,O=b", false},
      {"CN=a,O=b,C=RU", "O=bb", false},
      {"CN=a,O=b,C=RU", "CN=a,C=RU", true},
      {"O=b,O=bb", "O=bb", true},  // resumes at the next RDN
      {"CN=a\\,O=b,C=RU", "O=b", false},
      {"CN=\"x,O=b\",C=RU", "O=b", false},
      {"", "", true},
      {"", "CN=a", false},
      {"CN=a", "CN=a", true},
      {"CN=ab", "CN=a", false},
      // The last item is the start of an earlier RDN: a later RDN can still equal it.
      {"CN=x,OU=VPNadmins,OU=VPN", "OU=VPN", true},
      {"O=bb,O=b", "O=b", true},
      {"CN=ab,CN=a", "CN=a", true},
      {"CN=a+O=b,CN=a", "CN=a", true},
      {"OU=a,O=bc,O=b", "OU=a,O=b", true},
      {"OU=a,O=bc,O=bd", "OU=a,O=b", false},
      {"CN=a,O=b", "", false},
      {"CN=a,O=b", "CN=a,", false},
  };
  for (const auto& c : con)
    EXPECT_EQ(printable_dn_contain_attrs(c.dn, c.pattern), c.contains) << c.dn << " / " << c.pattern;

  std::string v;
  EXPECT_TRUE(printable_dn_get_attr("CN=Ivanov,O=Org", "O", v, PRINTABLE_DN_GET_VALUE));
  EXPECT_EQ(v, "Org");
  v.clear();
  EXPECT_TRUE(printable_dn_get_attr("CN=Ivanov,O=\"Org\"", "O", v, PRINTABLE_DN_GET_ATTR));
  EXPECT_EQ(v, "O=\"Org\"");
  EXPECT_FALSE(printable_dn_get_attr("CN=Ivanov,O=Org", "o", v, PRINTABLE_DN_GET_VALUE));
  EXPECT_FALSE(printable_dn_get_attr("CN=", "C", v, PRINTABLE_DN_GET_VALUE));

  EXPECT_TRUE(printable_dn_C_before_CN("C=RU,CN=x"));
  EXPECT_FALSE(printable_dn_C_before_CN("CN=x,C=RU"));
  EXPECT_TRUE(printable_dn_C_before_CN("CN=x"));
  EXPECT_FALSE(printable_dn_C_before_CN("CN=x,"));
}

TEST(DerkitDn, OidToPrintable) {
  std::string out;
  std::string sha1rsa = hex("06 09 2A 86 48 86 F7 0D 01 01 05");
  ASSERT_TRUE(asn_oid_to_printable(sha1rsa.data(), static_cast<uint32_t>(sha1rsa.size()), out, true, map));
  EXPECT_EQ(out, "sha1RSA(1.2.840.113549.1.1.5)");
  out = "old";
  ASSERT_TRUE(asn_oid_to_printable(sha1rsa.data(), static_cast<uint32_t>(sha1rsa.size()), out, false, map));
  EXPECT_EQ(out, "sha1RSA");
  std::string cn = hex("06 03 55 04 03");
  ASSERT_TRUE(asn_oid_to_printable(cn.data(), static_cast<uint32_t>(cn.size()), out, true, map));
  EXPECT_EQ(out, "CN");
  std::string other = hex("06 03 2A 03 04");
  out = "x=";
  ASSERT_TRUE(asn_oid_to_printable(other.data(), static_cast<uint32_t>(other.size()), out, true, map));
  EXPECT_EQ(out, "x=1.2.3.4");
  std::string not_oid = hex("04 01 00");
  EXPECT_FALSE(asn_oid_to_printable(not_oid.data(), static_cast<uint32_t>(not_oid.size()), out, true, map));
}

// RFC 4514 section 4 examples (and escapes): our DER decodes with OpenSSL and prints as OpenSSL does.
TEST(DerkitDn, Rfc4514ExamplesMatchOpenssl) {
  const unsigned long rfc2253 = XN_FLAG_RFC2253;
  const unsigned long rfc2253_utf8 = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
  struct {
    const char* text;
    unsigned long flags;
    const char* openssl;  // nullptr: only decoding is compared
  } rows[] = {
      {"UID=jsmith,DC=example,DC=net", rfc2253, "DC=net,DC=example,UID=jsmith"},
      {"CN=James \\\"Jim\\\" Smith\\, III,DC=example,DC=net", rfc2253,
       "DC=net,DC=example,CN=James \\\"Jim\\\" Smith\\, III"},
      {"CN=Before\\0dAfter,DC=example,DC=net", rfc2253, nullptr},
      {"SN=Lu\\C4\\8Di\\C4\\87", rfc2253_utf8, "SN=Lu\xC4\x8Di\xC4\x87"},
      {"CN=Steve Kille,O=Isode Limited,C=GB", rfc2253, "C=GB,O=Isode Limited,CN=Steve Kille"},
      {"CN=L. Eagle,O=Sue\\, Grabbit and Runn,C=GB", rfc2253, "C=GB,O=Sue\\, Grabbit and Runn,CN=L. Eagle"},
      {"CN=a\\+b\\;c\\<d\\>e\\\\f", rfc2253, "CN=a\\+b\\;c\\<d\\>e\\\\f"},
      {"CN=#1E04041F0041", rfc2253_utf8,
       "CN=\xD0\x9F"
       "A"},
      {"CN=#1C080001F60000000041", rfc2253_utf8,
       "CN=\xF0\x9F\x98\x80"
       "A"},
      {"CN=#1403616263", rfc2253, "CN=abc"},
  };
  for (const auto& r : rows) {
    std::string der;
    asn_dn_result_t res = encode(r.text, der);
    ASSERT_TRUE(res) << r.text << " code " << res.code();
    std::string theirs = openssl_print(der, r.flags);
    ASSERT_NE(theirs, "<bad>") << r.text;
    if (r.openssl == nullptr) continue;
    EXPECT_EQ(theirs, r.openssl) << r.text;
    EXPECT_EQ(print(der, PRINTABLE_DN_ORDER_REVERSE), theirs) << r.text;
  }
  // A multi-valued RDN: OpenSSL's reversed printing also reverses the attributes inside an RDN, so
  // it is compared in DER order.
  std::string der;
  ASSERT_TRUE(encode("OU=Sales+CN=J.  Smith,DC=example,DC=net", der));
  EXPECT_EQ(openssl_print(der, rfc2253 & ~XN_FLAG_DN_REV), "OU=Sales+CN=J.  Smith,DC=example,DC=net");
  EXPECT_EQ(print(der), "OU=Sales+CN=J.  Smith,DC=example,DC=net");
  // An OCTET STRING value (OpenSSL refuses it in a Name) prints back as the hex it was given as.
  ASSERT_TRUE(encode("1.3.6.1.4.1.1466.0=#04024869,DC=example,DC=com", der));
  EXPECT_EQ(print(der, PRINTABLE_DN_ORDER_REVERSE), "DC=com,DC=example,1.3.6.1.4.1.1466.0=#04024869");
  // The control character of the fourth example is one octet of the value.
  ASSERT_TRUE(encode("CN=Before\\0dAfter", der));
  EXPECT_EQ(to_hex(der), to_hex(hex("30 17 31 15 30 13 06 03 55 04 03 16 0C 42 65 66 6F 72 65 0D 41 66 74 65 72")));
}

// Control characters (NUL included) come out as \XX, as OpenSSL's RFC 2253 printing writes them,
// so a value can neither end the text early nor break a line.
TEST(DerkitDn, ControlCharactersMatchOpenssl) {
  const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
  const char* texts[] = {
      "CN=Before\\0DAfter", "CN=admin\\00x", "CN=\\01\\1F\\7F", "CN=tab\\09end,O=line\\0Abreak", "CN=\\1B[31m\xD0\x96",
  };
  for (const char* text : texts) {
    std::string der;
    ASSERT_TRUE(encode(text, der)) << text;
    std::string theirs = openssl_print(der, flags);
    ASSERT_NE(theirs, "<bad>") << text;
    EXPECT_EQ(print(der, PRINTABLE_DN_ORDER_REVERSE), theirs) << text;
    EXPECT_EQ(normalize(text), text);
  }
}

// Random names over the characters both printers escape alike: OpenSSL prints our DER as we do.
TEST(DerkitDn, RandomNamesMatchOpenssl) {
  const char* types[] = {"CN", "O", "OU", "L", "ST", "C", "DC", "UID", "SN", "GN"};
  const std::string alphabet = "abcXYZ019 .-'()+,;<>\"\\@_!\xD0\x96";
  std::mt19937 rng(4514);
  for (size_t i = 0; i < vt_test::cases(2000); ++i) {
    std::string text;
    bool multi = false;
    int rdns = 1 + static_cast<int>(rng() % 5);
    for (int r = 0; r < rdns; ++r) {
      if (r) text += ',';
      int attrs = rng() % 4 == 0 ? 2 : 1;
      multi = multi || attrs > 1;
      for (int a = 0; a < attrs; ++a) {
        if (a) text += '+';
        text += types[rng() % 10];
        text += '=';
        int n = 1 + static_cast<int>(rng() % 8);
        std::string v;
        for (int k = 0; k < n; ++k) {
          size_t idx = rng() % alphabet.size();
          if (alphabet[idx] == '\xD0' || alphabet[idx] == '\x96') {
            v += "\xD0\x96";
            continue;
          }
          v += alphabet[idx];
        }
        if (v.front() == ' ') v.front() = 'q';
        if (v.back() == ' ') v.back() = 'q';
        for (char c : v) {
          if (std::string(",+;<>\"\\").find(c) != std::string::npos) text += '\\';
          text += c;
        }
      }
    }
    std::string der;
    asn_dn_result_t res = encode(text.c_str(), der);
    ASSERT_TRUE(res) << text << " code " << res.code();
    // OpenSSL's reversed printing also reverses the attributes of a multi-valued RDN: compare in
    // DER order, and reversed when every RDN is single-valued.
    const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
    ASSERT_EQ(print(der), openssl_print(der, flags & ~XN_FLAG_DN_REV)) << text;
    if (!multi) {
      ASSERT_EQ(print(der, PRINTABLE_DN_ORDER_REVERSE), openssl_print(der, flags)) << text;
    }
    // Normalising is stable, and the normalised text encodes to the same DER.
    std::string norm = normalize(text);
    EXPECT_EQ(normalize(norm), norm);
    std::string der2;
    ASSERT_TRUE(encode(norm.c_str(), der2));
    EXPECT_EQ(der2, der);
  }
}

// T.61 against the T.61-8BIT converter of the C library: every octet and every accent pair it maps
// to one character converts to the same text.
TEST(DerkitDn, T61MatchesIconv) {
  iconv_t probe = iconv_open("UTF-8", "T.61-8BIT");
  if (probe == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no T.61 in iconv";
  iconv_close(probe);
  auto t61_value = [](const std::string& octets, std::string* text) {
    std::string der = hex("30 00 31 00 30 00 06 03 55 04 03 14");
    der += static_cast<char>(octets.size());
    der += octets;
    der[5] = static_cast<char>(der.size() - 6);
    der[3] = static_cast<char>(der.size() - 4);
    der[1] = static_cast<char>(der.size() - 2);
    std::string out;
    asn_dn_result_t r = asn_dn_to_printable(der.data(), der.size(), out, PRINTABLE_DN_ORDER_DIRECT, map);
    if (r) *text = out.substr(3);
    return static_cast<bool>(r);
  };
  iconv_t cd = iconv_open("UTF-8", "T.61-8BIT");
  int compared = 0;
  auto check = [&](const std::string& octets) {
    char out[16];
    char* ip = const_cast<char*>(octets.data());
    size_t il = octets.size();
    char* op = out;
    size_t ol = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return;
    std::string theirs(out, static_cast<size_t>(op - out));
    unsigned char first = theirs.empty() ? 0 : static_cast<unsigned char>(theirs[0]);
    if (first < 0x20 || first == 0x7F || std::string("\"#+,;<=>\\").find(theirs[0]) != std::string::npos) return;
    std::string ours;
    ASSERT_TRUE(t61_value(octets, &ours)) << to_hex(octets);
    EXPECT_EQ(ours, theirs) << to_hex(octets);
    ++compared;
  };
  for (int b = 0x20; b < 0x100; ++b)
    if (b < 0xC0 || b > 0xCF) check(std::string(1, static_cast<char>(b)));
  for (int a = 0xC1; a <= 0xCF; ++a)
    for (int b = 0x41; b <= 0x7A; ++b) check(std::string{static_cast<char>(a), static_cast<char>(b)});
  iconv_close(cd);
  EXPECT_GT(compared, 300);
  // T.61 accents before their letters: grave A, acute C, caron C, spacing forms, a base with no precomposed form.
  std::string t;
  ASSERT_TRUE(t61_value(hex("C1 41 C2 43 CF 43 C8 6F"), &t));
  EXPECT_EQ(t, "\xC3\x80\xC4\x86\xC4\x8C\xC3\xB6");
  ASSERT_TRUE(t61_value(hex("C2 20 C8 00"), &t));
  EXPECT_EQ(t, "\xC2\xB4\xC2\xA8");
  ASSERT_TRUE(t61_value(hex("C1 42"), &t));
  EXPECT_EQ(t, "B\xCC\x80");
  ASSERT_TRUE(t61_value(hex("A4 A6 E0"), &t));
  EXPECT_EQ(t, "$\\#\xE2\x84\xA6");
  EXPECT_FALSE(t61_value(hex("23"), &t));
  EXPECT_FALSE(t61_value(hex("41 FF"), &t));
  ASSERT_TRUE(t61_value(hex("41 C8"), &t));  // a trailing accent gives its spacing form
  EXPECT_EQ(t, "A\xC2\xA8");
  EXPECT_FALSE(t61_value(hex("CC"), &t));  // ... and fails without one
}

}  // namespace
