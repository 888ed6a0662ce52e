// DN texts printed from DER stand for exactly one name: printing, reading back and printing again
// never changes it, and two names that differ never print alike. Values may change string type on
// the way (a UTF8String "a" reads back as a PrintableString): the characters are the name.
#include <derkit/printable_dn.h>

#include "test_util.h"

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <iconv.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

using derkit_test::hex;
using derkit_test::to_hex;

namespace {

const oid_map_handle_t map = OID_MAP_HANDLE_DEFAULT;

// One DER element, shortest length form.
std::string tlv(const std::string& tag, const std::string& content) {
  std::string out = tag;
  size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xFF));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  return out + content;
}
std::string tlv(uint8_t tag, const std::string& content) {
  return tlv(std::string(1, static_cast<char>(tag)), content);
}

// A Name from RDNs of attributes (OID content octets, whole value element).
using attr_t = std::pair<std::string, std::string>;
std::string name_der(const std::vector<std::vector<attr_t>>& rdns) {
  std::string seq;
  for (const auto& rdn : rdns) {
    std::string set;
    for (const auto& [oid, value] : rdn) set += tlv(0x30, tlv(0x06, oid) + value);
    seq += tlv(0x31, set);
  }
  return tlv(0x30, seq);
}

struct printed_t {
  asn_dn_result_t r;
  std::string text;
};

// Prints behind a prefix, which must stay as it is.
printed_t print(const std::string& der, oid_map_handle_t m = map, PrintableDnOrder order = PRINTABLE_DN_ORDER_DIRECT) {
  std::string out = "keep:";
  asn_dn_result_t r = asn_dn_to_printable(der.data(), der.size(), out, order, m);
  EXPECT_EQ(out.compare(0, 5, "keep:"), 0) << to_hex(der);
  if (!r) {
    EXPECT_EQ(out, "keep:") << "a failed print leaves text behind: " << to_hex(der);
  }
  return {r, out.substr(5)};
}

std::string error_text(asn_dn_result_t r) {
  return "<error " + std::to_string(r.code()) + " at " + std::to_string(r.offset()) + ">";
}

std::string normalize(const std::string& in) {
  std::string out;
  asn_dn_result_t r = printable_dn_normalize_r(in, out, nullptr, map);
  return r ? out : error_text(r);
}

// The test's own strict DER walk of a Name: one SEQUENCE of non-empty SETs of SEQUENCEs holding an
// OID and exactly one value element; shortest lengths, tag numbers above 30 in the long form only.
bool read_element(std::string_view s, size_t& pos, std::string_view& whole, std::string_view& content) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t i = pos;
  if (i + 2 > s.size() || at(i) == 0) return false;
  bool long_tag = (at(i) & 0x1F) == 0x1F;
  ++i;
  if (long_tag) {
    if (at(i) == 0x80) return false;
    unsigned long number = 0;
    int octets = 0;
    for (;;) {
      if (i >= s.size() || ++octets > 4) return false;
      unsigned char b = at(i++);
      number = number << 7 | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    if (number < 31) return false;
  }
  if (i >= s.size()) return false;
  size_t len = at(i++);
  if (len & 0x80) {
    size_t count = len & 0x7F;
    if (count == 0 || count > 4 || i + count > s.size() || at(i) == 0) return false;
    len = 0;
    for (size_t k = 0; k < count; ++k) len = len << 8 | at(i++);
    if (len < 0x80) return false;
  }
  if (len > s.size() - i) return false;
  whole = s.substr(pos, i + len - pos);
  content = s.substr(i, len);
  pos = i + len;
  return true;
}

struct attribute_t {
  std::string_view oid;    // content octets
  std::string_view value;  // whole element
};
using name_t = std::vector<std::vector<attribute_t>>;

// Views into der, which must outlive the result.
bool split_name(std::string_view der, name_t& name) {
  size_t pos = 0;
  std::string_view whole, seq;
  if (!read_element(der, pos, whole, seq) || whole[0] != 0x30 || pos != der.size()) return false;
  for (size_t p = 0; p < seq.size();) {
    std::string_view set;
    if (!read_element(seq, p, whole, set) || whole[0] != 0x31 || set.empty()) return false;
    name.emplace_back();
    for (size_t q = 0; q < set.size();) {
      std::string_view attr;
      if (!read_element(set, q, whole, attr) || whole[0] != 0x30) return false;
      size_t r = 0;
      attribute_t a;
      if (!read_element(attr, r, whole, a.oid) || whole[0] != 0x06) return false;
      std::string_view content;
      if (!read_element(attr, r, a.value, content) || r != attr.size()) return false;
      name.back().push_back(a);
    }
  }
  return true;
}

// Conversion through the C library's iconv; nullopt when it refuses the input.
struct converter {
  iconv_t cd;
  converter(const char* to, const char* from) : cd(iconv_open(to, from)) {}
  ~converter() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
  std::optional<std::string> operator()(const std::string& in) {
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out(in.size() * 4 + 16, '\0');
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return std::nullopt;
    out.resize(out.size() - ol);
    return out;
  }
};

// The test's own reading of one escaped value text.
std::string unescape(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    std::string pair = v.substr(i + 1, 2);
    if (pair.size() == 2 && isxdigit(static_cast<unsigned char>(pair[0])) &&
        isxdigit(static_cast<unsigned char>(pair[1]))) {
      out += static_cast<char>(std::stoi(pair, nullptr, 16));
      i += 2;
    } else {
      out += v[++i];
    }
  }
  return out;
}

// The characters (as UTF-8) a string value holds, independently of its string type; nullopt for a
// value that is no well-formed string.
struct charset_reader {
  converter utf8_check{"UTF-32BE", "UTF-8"};
  converter from_bmp{"UTF-8", "UCS-2BE"};
  converter from_universal{"UTF-8", "UTF-32BE"};

  std::optional<std::string> operator()(std::string_view element_view) {
    size_t pos = 0;
    std::string_view whole, content_view;
    if (!read_element(element_view, pos, whole, content_view)) return std::nullopt;
    std::string element(element_view);
    std::string content(content_view);
    auto ascii = [&] {
      for (char c : content)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
      return true;
    };
    switch (static_cast<unsigned char>(element[0])) {
      case 0x0C:
        if (!content.empty() && !utf8_check(content)) return std::nullopt;
        return content;
      case 0x12:
      case 0x13:
      case 0x16:
        if (!ascii()) return std::nullopt;
        return content;
      case 0x1E:
        return content.empty() ? content : from_bmp(content);
      case 0x1C:
        return content.empty() ? content : from_universal(content);
      case 0x14: {
        // The T.61 table itself is checked against iconv elsewhere; here its result only has to
        // survive the escaping, so it is taken from the printer and unescaped by the test.
        printed_t p = print(name_der({{{hex("55 04 03"), element}}}));
        if (!p.r) return std::nullopt;
        return unescape(p.text.substr(3));
      }
      default:
        return std::nullopt;
    }
  }
};

// Same name: same RDNs and attribute OIDs in the same order, and each value either the same element
// or a string of the same characters.
bool same_name(const std::string& a, const std::string& b, charset_reader& chars, std::string& why) {
  if (a == b) {
    name_t x;
    return split_name(a, x) || (why = "not a strict DER Name", false);
  }
  name_t x, y;
  if (!split_name(a, x)) return why = "first is not a strict DER Name", false;
  if (!split_name(b, y)) return why = "second is not a strict DER Name", false;
  if (x.size() != y.size()) return why = "RDN count", false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i].size() != y[i].size()) return why = "attribute count of RDN " + std::to_string(i), false;
    for (size_t k = 0; k < x[i].size(); ++k) {
      if (x[i][k].oid != y[i][k].oid) return why = "attribute OID", false;
      if (x[i][k].value == y[i][k].value) continue;
      std::optional<std::string> cx = chars(x[i][k].value);
      std::optional<std::string> cy = chars(y[i][k].value);
      if (!cx || !cy || *cx != *cy)
        return why = "value " + to_hex(x[i][k].value.data(), x[i][k].value.size()) + " vs " +
                     to_hex(y[i][k].value.data(), y[i][k].value.size()),
               false;
    }
  }
  return true;
}

// The names of the fuzzing report and their neighbours: each prints as the one text that reads back
// as it, or is refused at the octet named.
TEST(DerkitDnFaithful, KnownNames) {
  const std::string cn = hex("55 04 03");
  auto one = [&](const std::string& value) { return name_der({{{cn, value}}}); };
  struct {
    std::string der;
    const char* text;  // nullptr: refused
    uint16_t code;
    uint16_t offset;
  } rows[] = {
      // A NUL inside a value, and other control characters, are escaped.
      {hex("30 12 31 10 30 0E 06 03 55 04 03 0C 07 61 64 6D 69 6E 00 78"), "CN=admin\\00x", 0, 0},
      {one(tlv(0x0C, std::string("a\nb\x7F\tc\x1B\x01", 8))), "CN=a\\0Ab\\7F\\09c\\1B\\01", 0, 0},
      {one(hex("1E 02 00 00")), "CN=\\00", 0, 0},
      {one(hex("1C 04 00 00 00 0A")), "CN=\\0A", 0, 0},
      {one(hex("14 01 0D")), "CN=\\0D", 0, 0},
      {one(hex("16 03 00 00 00")), "CN=\\00\\00\\00", 0, 0},
      {one(hex("0C 04 20 23 61 20")), "CN= \\#a ", 0, 0},
      // A value that is no string: exactly one element, else refused.
      {hex("30 0A 31 08 30 06 06 03 55 04 03 05"), nullptr, 16, 11},
      {hex("30 0D 31 0B 30 09 06 03 55 04 03 05 00 05 00"), nullptr, 16, 13},
      {one(hex("05 00")), "CN=#0500", 0, 0},
      {one(hex("A0 03 02 01 05")), "CN=#A003020105", 0, 0},
      {one(hex("1F 81 00 00")), "CN=#1F810000", 0, 0},
      {one(hex("5F 1F 01 41")), "CN=#5F1F0141", 0, 0},
      {one(hex("1F 80 81 00 00")), nullptr, 16, 11},  // tag number with a leading zero group
      {one(hex("1F 05 00")), nullptr, 16, 11},        // low tag number in the long form
      {one(hex("00 00")), nullptr, 16, 11},
      {one(hex("30 80 00 00")), nullptr, 16, 11},
      {one(hex("04 81 05 00 00 00 00 00")), nullptr, 16, 11},
      {one(tlv(0x04, std::string(130, 'x'))), nullptr, 0, 0},  // long form, printed below
      // A string value with octets behind it, or a length not in its shortest form.
      {hex("30 0E 31 0C 30 0A 06 03 55 04 03 13 01 61 05 00"), nullptr, 16, 14},
      {hex("30 0D 31 0B 30 09 06 03 55 04 03 13 81 01 61"), nullptr, 16, 11},
      {hex("30 81 00"), nullptr, 11, 0},
      {hex("30 84 00 00 00 00"), nullptr, 11, 0},
      {hex("30 00 00"), nullptr, 11, 2},
      // Empty RDN sets.
      {hex("30 02 31 00"), nullptr, 12, 2},
      {hex("30 0E 31 0A 30 08 06 03 55 04 03 13 01 61 31 00"), nullptr, 12, 14},
      // Octets that are no characters of the string type are shown as the element.
      {one(hex("0C 01 FF")), "CN=#0C01FF", 0, 0},
      {one(hex("0C 02 C0 AC")), "CN=#0C02C0AC", 0, 0},            // overlong ","
      {one(hex("0C 03 ED A0 80")), "CN=#0C03EDA080", 0, 0},       // a surrogate
      {one(hex("0C 04 F4 90 80 80")), "CN=#0C04F4908080", 0, 0},  // above U+10FFFF
      {one(hex("0C 02 C3 B6")), "CN=\xC3\xB6", 0, 0},
      {one(hex("16 02 C3 B6")), "CN=#1602C3B6", 0, 0},
      {one(hex("13 01 80")), "CN=#130180", 0, 0},
      {one(hex("0C 01 61")), "CN=a", 0, 0},
      // An OID that does not read back from its dotted text (a zero group in front of 3).
      {name_der({{{hex("55 04 80 03"), hex("13 01 61")}}}), nullptr, 15, 6},
      {name_der({{{cn, hex("13 01 61")}, {hex("55 04 0A"), hex("05 00")}}, {{hex("2A 03"), hex("0C 01 00")}}}),
       "CN=a+O=#0500,1.2.3=\\00", 0, 0},
  };
  charset_reader chars;
  for (const auto& row : rows) {
    SCOPED_TRACE(to_hex(row.der));
    printed_t p = print(row.der);
    if (row.code != 0) {
      EXPECT_EQ(p.r.code(), row.code) << p.text;
      EXPECT_EQ(p.r.offset(), row.offset);
      continue;
    }
    ASSERT_TRUE(p.r) << error_text(p.r);
    if (row.text) {
      EXPECT_EQ(p.text, row.text);
    }
    std::string der;
    asn_dn_result_t e = printable_to_asn_dn(p.text.c_str(), der, map);
    ASSERT_TRUE(e) << p.text << " " << error_text(e);
    EXPECT_EQ(print(der).text, p.text);
    std::string why;
    EXPECT_TRUE(same_name(row.der, der, chars, why)) << why;
    EXPECT_TRUE(print(row.der, map, PRINTABLE_DN_ORDER_REVERSE).r);
  }
  std::string long_hex = "CN=#048182";
  for (int i = 0; i < 130; ++i) long_hex += "78";
  EXPECT_EQ(print(one(tlv(0x04, std::string(130, 'x')))).text, long_hex);
}

// A NUL no longer ends the text early: the name does not pass for the shorter one anywhere.
TEST(DerkitDnFaithful, NulDoesNotCutTheName) {
  std::string admin_x = hex("30 12 31 10 30 0E 06 03 55 04 03 0C 07 61 64 6D 69 6E 00 78");
  std::string admin = hex("30 10 31 0E 30 0C 06 03 55 04 03 0C 05 61 64 6D 69 6E");
  std::string t = print(admin_x).text;
  ASSERT_EQ(t, "CN=admin\\00x");
  EXPECT_EQ(t.size(), std::strlen(t.c_str()));
  EXPECT_FALSE(printable_dn_contain_attrs(t.c_str(), "CN=admin"));
  EXPECT_TRUE(printable_dn_contain_attrs(t.c_str(), "CN=admin\\00x"));
  EXPECT_EQ(normalize(t), t);
  EXPECT_NE(normalize(t), normalize(print(admin).text));
  std::string v;
  ASSERT_TRUE(printable_dn_get_attr(t.c_str(), "CN", v, PRINTABLE_DN_GET_VALUE));
  EXPECT_EQ(v, "admin\\00x");
  std::string der;
  ASSERT_TRUE(printable_to_asn_dn(t.c_str(), der, map));
  EXPECT_EQ(to_hex(der), to_hex(hex("30 12 31 10 30 0E 06 03 55 04 03 16 07 61 64 6D 69 6E 00 78")));
}

// A # value is exactly one element: nothing behind it, shortest lengths, or it is refused.
TEST(DerkitDnFaithful, HexValueIsOneElement) {
  std::string long_text = "CN=#048180";
  for (int i = 0; i < 128; ++i) long_text += "00";
  struct {
    std::string text;
    uint16_t code;
    uint16_t offset;
    const char* normalized;
  } rows[] = {
      {"CN=#0C0161", 0, 0, "CN=a"},         {"CN=#0c0161", 0, 0, "CN=a"},
      {"CN=#0500", 0, 0, "CN=#0500"},       {"CN=#1F810000", 0, 0, "CN=#1F810000"},
      {long_text, 0, 0, nullptr},           {"CN=#0C016162636465", 6, 3, nullptr},
      {"CN=#0C0161,O=x", 0, 0, "CN=a,O=x"}, {"CN=#05000500", 6, 3, nullptr},
      {"CN=#0C810161", 6, 3, nullptr},      {"CN=#0C80", 6, 3, nullptr},
      {"CN=#0000", 6, 3, nullptr},          {"CN=#1F0500", 6, 3, nullptr},
      {"O=x,CN=#0C0162FF", 6, 7, nullptr},
  };
  for (const auto& r : rows) {
    std::string der = "unchanged";
    asn_dn_result_t res = printable_to_asn_dn(r.text.c_str(), der, map);
    EXPECT_EQ(res.code(), r.code) << r.text;
    EXPECT_EQ(res.offset(), r.offset) << r.text;
    if (r.code != 0) {
      EXPECT_EQ(der, "unchanged") << r.text;
      continue;
    }
    EXPECT_EQ(normalize(r.text), r.normalized ? r.normalized : r.text);
  }
  // The element is kept octet for octet, whatever its identifier.
  std::string der;
  ASSERT_TRUE(printable_to_asn_dn("CN=#1F810000", der, map));
  EXPECT_EQ(to_hex(der), to_hex(hex("30 0D 31 0B 30 09 06 03 55 04 03 1F 81 00 00")));
}

// Short names of a map that would read back as another OID are not used; a dotted text that a
// short name shadows cannot be printed at all.
TEST(DerkitDnFaithful, ClashingMapNames) {
  const char text[] =
      "2.5.4.3 = CN, commonName\n"
      "1.2.3.4 = CN, another\n"
      "1.2.3.5 = 1.2.3.6, dotted\n"
      "1.2.3.7 = A+B, plus\n"
      "1.2.3.8 = , empty\n"
      "1.2.3.9 = x-9, fine\n";
  oid_map_handle_t m = oid_map_parse(text, sizeof text - 1);
  struct {
    const char* oid;
    const char* printed;  // nullptr: refused with code 15
  } rows[] = {
      {"55 04 03", "CN=a"},      {"2A 03 04", "1.2.3.4=a"}, {"2A 03 05", "1.2.3.5=a"}, {"2A 03 06", nullptr},
      {"2A 03 07", "1.2.3.7=a"}, {"2A 03 08", "1.2.3.8=a"}, {"2A 03 09", "X-9=a"},
  };
  for (const auto& r : rows) {
    std::string der = name_der({{{hex(r.oid), hex("13 01 61")}}});
    printed_t p = print(der, m);
    if (r.printed == nullptr) {
      EXPECT_EQ(p.r.code(), ASN_DN_ERROR_ASN_SUBRDN_OID_UNKNOWN) << r.oid;
      continue;
    }
    ASSERT_TRUE(p.r) << r.oid;
    EXPECT_EQ(p.text, r.printed);
    std::string back;
    ASSERT_TRUE(printable_to_asn_dn(p.text.c_str(), back, m)) << p.text;
    EXPECT_EQ(to_hex(back), to_hex(der)) << p.text;
  }
  // Without a map every type is dotted.
  EXPECT_EQ(print(name_der({{{hex("55 04 03"), hex("13 01 61")}}}), oid_map_handle_t{}).text, "2.5.4.3=a");
  oid_map_release(m);
}

// Random DER names --------------------------------------------------------------------------------

std::string utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// T.61 octets of a character, empty when the repertoire lacks it (the rows the generator uses).
std::string t61(uint32_t cp) {
  if (cp == 0 || cp >= 0x80) {
    if (cp == 0xE9) return "\xC2\x65";
    if (cp == 0xF6) return "\xC8\x6F";
    if (cp == 0xC6) return "\xE1";
    return "";
  }
  if (std::string("#$\\^`{}~").find(static_cast<char>(cp)) != std::string::npos) {
    if (cp == '$') return "\xA4";
    if (cp == '#') return "\xA6";
    return "";
  }
  return std::string(1, static_cast<char>(cp));
}

bool in_printable_set(uint32_t cp) {
  if (cp >= 0x80 || cp == 0) return false;
  static const std::string others = " '()+,-./:=?";
  return isalnum(static_cast<int>(cp)) || others.find(static_cast<char>(cp)) != std::string::npos;
}

struct generator {
  std::mt19937_64 rng;
  bool valid = true;       // well formed: must print
  bool must_fail = false;  // broken on purpose: must be refused
  int hex_values = 0;      // values that must print as #hex

  explicit generator(uint64_t seed) : rng(seed) {}
  size_t below(size_t n) { return static_cast<size_t>(rng() % n); }
  bool chance(size_t one_in) { return below(one_in) == 0; }

  // OID content octets: a map entry or random arcs in the shortest form.
  std::string oid(bool small) {
    static const char* known[] = {"55 04 03",
                                  "55 04 0A",
                                  "55 04 0B",
                                  "55 04 06",
                                  "55 04 08",
                                  "09 92 26 89 93 F2 2C 64 01 19",
                                  "2A 86 48 86 F7 0D 01 09 01"};
    if (small) return hex(known[below(2)]);
    if (!chance(3)) return hex(known[below(7)]);
    std::string out;
    size_t arcs = 1 + below(4);
    for (size_t i = 0; i < arcs; ++i) {
      uint32_t v = chance(4) ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(below(300));
      std::string groups(1, static_cast<char>(v & 0x7F));
      for (v >>= 7; v != 0; v >>= 7) groups.insert(groups.begin(), static_cast<char>(0x80 | (v & 0x7F)));
      out += groups;
    }
    return out;
  }

  // A string value of the characters, in a type that can hold them.
  std::string string_value(const std::vector<uint32_t>& cps) {
    static const uint8_t types[] = {0x0C, 0x13, 0x16, 0x14, 0x1E, 0x1C, 0x12};
    for (;;) {
      uint8_t type = types[below(7)];
      std::string content;
      bool ok = true;
      for (uint32_t cp : cps) {
        switch (type) {
          case 0x0C:
            content += utf8(cp);
            break;
          case 0x13:
            ok = ok && in_printable_set(cp), content += static_cast<char>(cp);
            break;
          case 0x16:
            ok = ok && cp < 0x80, content += static_cast<char>(cp);
            break;
          case 0x12:
            ok = ok && (cp == ' ' || (cp >= '0' && cp <= '9')), content += static_cast<char>(cp);
            break;
          case 0x14: {
            std::string o = t61(cp);
            ok = ok && !o.empty();
            content += o;
            break;
          }
          case 0x1E:
            ok = ok && cp < 0x10000;
            content += static_cast<char>(cp >> 8);
            content += static_cast<char>(cp & 0xFF);
            break;
          default:
            for (int shift = 24; shift >= 0; shift -= 8) content += static_cast<char>(cp >> shift & 0xFF);
        }
      }
      if (ok) return tlv(type, content);
    }
  }

  std::string value(bool small) {
    static const uint32_t small_set[] = {'a', ' ', ',', 0, 0xE9, '\n'};
    static const uint32_t full_set[] = {'a',  'Z',  '0',  '7',   ' ',    ',',     '+',   '"',    '\\', '#', ';',
                                        '<',  '=',  '>',  0,     '\n',   '\t',    0x7F,  0x1B,   '@',  '_', '$',
                                        0xE9, 0xF6, 0xC6, 0x416, 0x20AC, 0x1F600, 0x301, 0xFEFF, 0x85};
    size_t kind = below(small ? 4 : 8);
    if (kind <= 1 || (!small && kind <= 4)) {
      std::vector<uint32_t> cps;
      size_t n = small ? below(3) : (chance(50) ? 100 + below(120) : below(7));
      if (!small && chance(6)) {
        for (size_t i = 0; i < n; ++i) cps.push_back(chance(2) ? ' ' : '0' + static_cast<uint32_t>(below(10)));
      } else {
        for (size_t i = 0; i < n; ++i)
          cps.push_back(small ? small_set[below(6)] : full_set[below(sizeof full_set / sizeof full_set[0])]);
      }
      return string_value(cps);
    }
    if (kind == 2 || kind == 5) {
      // Any other element: printed as its hex.
      static const char* tags[] = {"01", "02", "03", "04", "05",       "06",    "17",      "30",
                                   "31", "80", "A0", "2C", "1F 81 00", "5F 20", "DF 8F 7F"};
      std::string tag = hex(tags[below(small ? 6 : 15)]);
      std::string content;
      size_t n = small ? below(2) : (chance(50) ? 120 + below(200) : below(5));
      for (size_t i = 0; i < n; ++i) content += static_cast<char>(rng());
      ++hex_values;
      return tlv(tag, content);
    }
    // Random octets under a string type: printed as text, as the element, or refused.
    static const uint8_t types[] = {0x0C, 0x13, 0x16, 0x14, 0x1E, 0x1C, 0x12};
    static const uint8_t octets[] = {0x00, 0x20, 0x41, 0x5C, 0x2C, 0x7F, 0x80,
                                     0xC3, 0xB6, 0xFF, 0xED, 0xA0, 0xD8, 0xC8};
    std::string content;
    size_t n = below(small ? 3 : 7);
    for (size_t i = 0; i < n; ++i) content += static_cast<char>(octets[below(sizeof octets)]);
    valid = false;
    return tlv(types[below(small ? 3 : 7)], content);
  }

  std::string name(bool small) {
    valid = true;
    must_fail = false;
    hex_values = 0;
    size_t rdns = small ? 1 : (chance(8) ? 0 : 1 + below(4));
    std::string seq;
    for (size_t r = 0; r < rdns; ++r) {
      size_t attrs = chance(4) ? 2 + below(2) : 1;
      std::string set;
      for (size_t a = 0; a < attrs; ++a) {
        std::string inner = tlv(0x06, oid(small));
        std::string v = value(small);
        if (chance(40)) {
          // Broken on purpose: something behind the value, no value, or a long length form
          // for a short value.
          switch (below(3)) {
            case 0:
              v += hex("05 00");
              break;
            case 1:
              v.clear();
              break;
            default:
              if (static_cast<unsigned char>(v[1]) < 0x80 && (v[0] & 0x1F) != 0x1F)
                v.insert(1, 1, '\x81');
              else
                v += hex("05 00");
          }
          must_fail = true;
        }
        set += tlv(0x30, inner + v);
      }
      if (chance(60)) {
        seq += tlv(0x31, "");
        must_fail = true;
      }
      seq += tlv(0x31, set);
    }
    std::string der = tlv(0x30, seq);
    if (chance(60)) {
      der += '\0';
      must_fail = true;
    }
    if (chance(4)) {
      // Random damage: no promise either way.
      valid = false;
      must_fail = false;
      size_t edits = 1 + below(3);
      for (size_t i = 0; i < edits && !der.empty(); ++i) {
        size_t at = below(der.size());
        switch (below(5)) {
          case 0:
            der[at] = static_cast<char>(der[at] ^ (1 << below(8)));
            break;
          case 1:
            der[at] = static_cast<char>(rng());
            break;
          case 2:
            der.insert(at, 1, static_cast<char>(rng()));
            break;
          case 3:
            der.erase(at, 1);
            break;
          default:
            der.insert(at, der.substr(at, 1 + below(4)));
        }
      }
    }
    return der;
  }
};

// DER -> text -> DER -> text over random names: the text is stable, reads back as the same name,
// and no two different names share one text.
TEST(DerkitDnFaithful, RandomRoundTrip) {
  const size_t count = vt_test::cases(1000000);
  generator gen(0x4514D17);
  charset_reader chars;
  std::unordered_map<std::string, std::string> seen;  // text -> the first DER that printed it
  size_t printed = 0;
  size_t collisions = 0;
  int failures = 0;
  auto fail = [&](const std::string& what, const std::string& der, const std::string& text) {
    ADD_FAILURE() << what << "\n  DER  " << to_hex(der) << "\n  text " << text;
    return ++failures >= 10;
  };
  for (size_t i = 0; i < count; ++i) {
    bool small = i % 2 == 0;
    std::string der = gen.name(small);
    printed_t p = print(der);
    if (!p.r) {
      if (gen.valid && !gen.must_fail && fail("a well-formed name is refused: " + error_text(p.r), der, "")) break;
      continue;
    }
    if (gen.must_fail && fail("a broken name prints", der, p.text)) break;
    ++printed;
    const std::string& text = p.text;
    bool clean = true;
    for (char c : text) clean = clean && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
    if (!clean && fail("a control character in the text", der, text)) break;
    if (gen.valid) {
      size_t hexes = 0;
      for (size_t k = text.find("=#"); k != std::string::npos; k = text.find("=#", k + 1)) ++hexes;
      if (hexes != static_cast<size_t>(gen.hex_values) && fail("values shown as #hex", der, text)) break;
    }
    std::string back;
    asn_dn_result_t e = printable_to_asn_dn(text.c_str(), back, map);
    if (!e) {
      if (fail("the text does not read back: " + error_text(e), der, text)) break;
      continue;
    }
    printed_t again = print(back);
    if ((!again.r || again.text != text) && fail("printed again as " + again.text, der, text)) break;
    std::string why;
    if (!same_name(der, back, chars, why) && fail("read back as another name (" + why + ")", der, text)) break;
    if (i % 4 == 0 && !print(der, map, PRINTABLE_DN_ORDER_REVERSE).r && fail("reverse order refused", der, text)) break;
    if (der.size() <= 40 && seen.size() < 400000) {
      auto it = seen.find(text);
      if (it == seen.end()) {
        seen.emplace(text, der);
      } else if (it->second != der) {
        ++collisions;
        if (!same_name(it->second, der, chars, why) &&
            fail("two names print alike (" + why + "): also " + to_hex(it->second), der, text))
          break;
      }
    }
  }
  // The run must have exercised both sides: names that print, and different DER of one name.
  EXPECT_GT(printed, count / 3);
  EXPECT_GT(collisions, count / 100);
}

}  // namespace
