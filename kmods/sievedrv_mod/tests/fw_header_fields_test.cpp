// The IPv4 and TCP header-field options: every value's limits and texts, the defaults, and how the values are
// packed into the records the header tests compare with.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fwproc/header_fields.h"
#include "fwproc/selector_lang.h"

namespace sm = sievedrv_mod;

namespace {

std::string iph_error(const sm::iph_option_values& v) {
  char err[sm::kSelErrorSize];
  sm::iph_match m{};
  const char* e = sm::iph_parse_options(v, &m, err);
  return e ? e : "";
}

sm::iph_match iph(const sm::iph_option_values& v) {
  char err[sm::kSelErrorSize];
  sm::iph_match m{};
  const char* e = sm::iph_parse_options(v, &m, err);
  EXPECT_EQ(e, nullptr) << e;
  return m;
}

TEST(FwHeaderFields, IpDefaults) {
  const sm::iph_match m = iph({});
  EXPECT_EQ(m.ver_ihl_lo, 0x45);
  EXPECT_EQ(m.ver_ihl_hi, 0x4F);
  EXPECT_EQ(m.tos_lo, 0x00);
  EXPECT_EQ(m.tos_hi, 0xFF);
  EXPECT_EQ(m.len_lo, 20);
  EXPECT_EQ(m.len_hi, 65535);
  EXPECT_EQ(m.id_lo, 0);
  EXPECT_EQ(m.id_hi, 65535);
  EXPECT_EQ(m.frag_lo, 0);
  EXPECT_EQ(m.frag_hi, 8191);
  EXPECT_EQ(m.ttl_lo, 0);
  EXPECT_EQ(m.ttl_hi, 255);
  EXPECT_EQ(m.opt_type_lo, 0);
  EXPECT_EQ(m.opt_type_hi, 0xFF);
  EXPECT_EQ(m.opt_len_lo, 2);
  EXPECT_EQ(m.opt_len_hi, 40);
  EXPECT_FALSE(sm::iph_option_test_set(m));
}

TEST(FwHeaderFields, IpErrors) {
  struct Case {
    sm::iph_option_values v;
    const char* error;
  } cases[] = {
      {{.ihl = "4"}, "bad 'ihl' value, must be in range [5..15]"},
      {{.ihl = "5..16"}, "bad 'ihl' max value, must be in range [5..15]"},
      {{.ihl = "6..5"}, "bad 'ihl' range: min > max"},
      {{.ihl = "x"}, "failed to parse 'ihl' value"},
      {{.ihl = "5..x"}, "failed to parse 'ihl' max value"},
      {{.dscp = "64"}, "bad 'dscp' value, maximum allowed 63"},
      {{.dscp = "1..64"}, "bad 'dscp' max value, maximum allowed 63"},
      {{.dscp = "2..1"}, "bad 'dscp' range: min > max"},
      {{.dscp = ""}, "failed to parse 'dscp' value"},
      {{.ecn = "4"}, "bad 'ecn' value, maximum allowed 3"},
      {{.ecn = "0..x"}, "failed to parse 'ecn' max value"},
      {{.tos = "x"}, "failed to parse 'tos' value"},
      {{.len = "19"}, "bad 'len' value, minimum allowed 20"},
      {{.len = "20..19"}, "bad 'len' max value, minimum allowed 20"},
      {{.len = "30..20"}, "bad 'len' range: min > max"},
      {{.len = "65536"}, "failed to parse 'len' value"},
      {{.id = "x"}, "failed to parse 'id' value"},
      {{.id = "1.."}, "failed to parse 'id' max value"},
      {{.id = "9..1"}, "bad 'id' range: min > max"},
      {{.offs = "8192"}, "bad 'offs' value, maximum allowed 8191"},
      {{.offs = "0..9000"}, "bad 'offs' max value, maximum allowed 8191"},
      {{.flags = "DF"}, "failed to parse IP packet flags mask value"},
      {{.flags = "DF,XX:"}, "failed to parse IP packet flags mask value"},
      {{.flags = ":DF,XX"}, "failed to parse IP packet flags value"},
      {{.flags = ":DFX"}, "failed to parse IP packet flags value"},
      {{.ttl = "256"}, "failed to parse 'ttl' value"},
      {{.ttl = "9..1"}, "bad 'ttl' range: min > max"},
      {{.option_number = "32"}, "bad 'option_number' value, maximum allowed 31"},
      {{.option_class = "0..4"}, "bad 'option_class' max value, maximum allowed 3"},
      {{.option_copy = "10"}, "bad option_copy value: expecting 0 or 1"},
      {{.option_copy = "x"}, "bad option_copy value: expecting 0 or 1"},
      {{.option_type = "y"}, "failed to parse 'option_type' value"},
      {{.option_length = "1"}, "bad 'option_length' value, must be in range [2..40]"},
      {{.option_length = "2..41"}, "bad 'option_length' max value, must be in range [2..40]"},
      {{.option_length = "5..4"}, "bad 'option_length' range: min > max"},
      // The first failure in the table's order wins.
      {{.ihl = "4", .dscp = "99"}, "bad 'ihl' value, must be in range [5..15]"},
  };
  for (const Case& c : cases) EXPECT_EQ(iph_error(c.v), c.error);
}

TEST(FwHeaderFields, IpPacking) {
  sm::iph_match m = iph({.dscp = "46"});
  EXPECT_EQ(m.tos_lo, 0xB8);
  EXPECT_EQ(m.tos_hi, 0xBB);
  m = iph({.dscp = "46", .ecn = "0"});
  EXPECT_EQ(m.tos_lo, 0xB8);
  EXPECT_EQ(m.tos_hi, 0xB8);
  m = iph({.dscp = "46", .tos = "16"});
  EXPECT_EQ(m.tos_lo, 16);
  EXPECT_EQ(m.tos_hi, 16);
  m = iph({.ihl = "6..7"});
  EXPECT_EQ(m.ver_ihl_lo, 0x46);
  EXPECT_EQ(m.ver_ihl_hi, 0x47);
  m = iph({.offs = "1..2", .flags = ":DF"});
  EXPECT_EQ(m.frag_lo, 0xE001);
  EXPECT_EQ(m.frag_hi, 0x4002);
  m = iph({.flags = "DF:"});
  EXPECT_EQ(m.frag_lo, 0x4000);
  EXPECT_EQ(m.frag_hi, 8191);
  m = iph({.flags = "RS,MF:MF x"});
  EXPECT_EQ(m.frag_lo, 0xA000);
  EXPECT_EQ(m.frag_hi, 0x2000 | 8191);
  m = iph({.option_number = "2..3", .option_class = "1"});
  EXPECT_EQ(m.opt_type_lo, 0x22);
  EXPECT_EQ(m.opt_type_hi, 0x80 | 0x23);
  m = iph({.option_copy = "1"});
  EXPECT_EQ(m.opt_type_lo, 0x80);
  EXPECT_EQ(m.opt_type_hi, 0xFF);
  m = iph({.option_copy = "0 "});
  EXPECT_EQ(m.opt_type_lo, 0x00);
  EXPECT_EQ(m.opt_type_hi, 0x7F);
  m = iph({.option_number = "5", .option_type = "148"});
  EXPECT_EQ(m.opt_type_lo, 148);
  EXPECT_EQ(m.opt_type_hi, 148);
  EXPECT_TRUE(sm::iph_option_test_set(m));
  m = iph({.len = "20..1500", .id = "7", .ttl = "1"});
  EXPECT_EQ(m.len_hi, 1500);
  EXPECT_EQ(m.id_lo, 7);
  EXPECT_EQ(m.id_hi, 7);
  EXPECT_EQ(m.ttl_lo, 1);
  EXPECT_EQ(m.ttl_hi, 1);
  EXPECT_TRUE(sm::iph_option_test_set(iph({.option_length = "4"})));
}

TEST(FwHeaderFields, Tcp) {
  struct Case {
    sm::tcph_option_values v;
    const char* error;
    uint16_t lo, hi;
  } cases[] = {
      {{}, nullptr, 5, 15},
      {{.th_off = "5"}, nullptr, 5, 5},
      {{.tcp_flags = "SYN,ACK:SYN"}, nullptr, 5 | 0x4000 | 0x0800, 15 | 0x4000},
      {{.tcp_flags = ":SYN"}, nullptr, 5 | 0xFF80, 15 | 0x4000},
      {{.tcp_flags = "FIN,RST,PSH,URG,ECE,CWR,NS:NS,CWR"}, nullptr, 5 | 0xB780, 15 | 0x0180},
      {{.th_off = "4"}, "bad 'th_off' value, must be in range [5..15]", 0, 0},
      {{.th_off = "5..16"}, "bad 'th_off' max value, must be in range [5..15]", 0, 0},
      {{.th_off = "7..6"}, "bad 'th_off' range: min > max", 0, 0},
      {{.th_off = "x"}, "failed to parse 'th_off' value", 0, 0},
      {{.th_off = "5..x"}, "failed to parse 'th_off' max value", 0, 0},
      {{.tcp_flags = "SYN"}, "failed to parse tcp_flags mask value", 0, 0},
      {{.tcp_flags = ":SYN,FOO"}, "failed to parse tcp_flags flags value", 0, 0},
      {{.option_kind = "x"}, "failed to parse 'option_kind' value", 0, 0},
      {{.option_kind = "2.."}, "failed to parse 'option_kind' max value", 0, 0},
      {{.option_kind = "3..2"}, "bad 'option_kind' range: min > max", 0, 0},
      {{.option_length = "41"}, "bad 'option_length' value, must be in range [2..40]", 0, 0},
  };
  for (const Case& c : cases) {
    char err[sm::kSelErrorSize];
    sm::tcph_match m{};
    const char* e = sm::tcph_parse_options(c.v, &m, err);
    const std::string name = std::string(c.v.th_off ? c.v.th_off : "") + "|" + (c.v.tcp_flags ? c.v.tcp_flags : "");
    EXPECT_STREQ(e, c.error) << name;
    if (e) continue;
    EXPECT_EQ(m.lo, c.lo) << name;
    EXPECT_EQ(m.hi, c.hi) << name;
    EXPECT_FALSE(sm::tcph_option_test_set(m)) << name;
  }
  char err[sm::kSelErrorSize];
  sm::tcph_match m{};
  ASSERT_EQ(sm::tcph_parse_options({.option_kind = "2", .option_length = "4"}, &m, err), nullptr);
  EXPECT_EQ(m.kind_lo, 2);
  EXPECT_EQ(m.kind_hi, 2);
  EXPECT_EQ(m.opt_len_lo, 4);
  EXPECT_EQ(m.opt_len_hi, 4);
  EXPECT_TRUE(sm::tcph_option_test_set(m));
}

}  // namespace
