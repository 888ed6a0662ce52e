// IPv4 and IPv6 address texts and strict numbers: tables from the edge cases, then random corpora checked
// against Python's ipaddress module.
#include <textutil/textutil.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <vt_test/depth.h>
#include <span>

#include <wire/hex.h>

namespace {

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(Ip4, FromStrTable) {
  struct Case {
    const char* text;
    uint32_t want;
  } cases[] = {
      {"1.2.3.4", ip(1, 2, 3, 4)},
      {"001.002.003.004", ip(1, 2, 3, 4)},
      {"255.255.255.255", 0xFFFFFFFF},
      {"0.0.0.0", 0},
      {"1.2.3.4 ", 0},
      {" 1.2.3.4", 0},
      {"1.2.3", 0},
      {"1.2.3.4.5", 0},
      {"1.2.3.256", 0},
      {"1..3.4", 0},
      {"1.2.3.-4", 0},
      {"", 0},
      {"0000000000001.2.3.4", ip(1, 2, 3, 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(ip4_from_str(c.text), c.want) << c.text;
  EXPECT_EQ(ip4_from_str(nullptr), 0u);
}

TEST(Ip4, RangeFromStrTable) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t low, high;
  } cases[] = {
      {"10.0.0.5/24", true, ip(10, 0, 0, 0), ip(10, 0, 0, 255)},
      {"10.0.0.5", true, ip(10, 0, 0, 5), ip(10, 0, 0, 5)},
      {"10.0.0.1..10.0.0.9", true, ip(10, 0, 0, 1), ip(10, 0, 0, 9)},
      {"10.0.0.9..10.0.0.1", false, 0, 0},
      {"10.0.0.0/255.0.255.0", false, 0, 0},
      {"10.0.0.0/255.255.0.0", true, ip(10, 0, 0, 0), ip(10, 0, 255, 255)},
      {"10.0.0.0:255.255.255.0", true, ip(10, 0, 0, 0), ip(10, 0, 0, 255)},
      {"10.0.0.0:255.0.255.0", false, 0, 0},
      {"10.0.0.1/33", false, 0, 0},
      {"10.0.0.1/32", true, ip(10, 0, 0, 1), ip(10, 0, 0, 1)},
      {"10.0.0.1/0", true, 0, 0xFFFFFFFF},
      {"10.0.0.1/", false, 0, 0},
      {"10.0.0.1/24x", false, 0, 0},
      {"10.0.0.1-10.0.0.2", false, 0, 0},
      {"10.0.0.1 ", false, 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t lo = 7, hi = 7;
    EXPECT_EQ(ip4_range_from_str(c.text, &lo, &hi), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(lo, c.low) << c.text;
      EXPECT_EQ(hi, c.high) << c.text;
    }
  }
}

TEST(Ip4, RangeFromSpanTable) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t low, high;
  } cases[] = {
      {"10.0.0.5/24", true, ip(10, 0, 0, 0), ip(10, 0, 0, 255)},
      {"10.0.0.1..10.0.0.9", true, ip(10, 0, 0, 1), ip(10, 0, 0, 9)},
      {"10.0.0.9..10.0.0.1", false, 0, 0},    // reversed
      {"10.0.0.0/255.0.255.0", false, 0, 0},  // mask not contiguous
      {"10.0.0.0/255.255.255.0", true, ip(10, 0, 0, 0), ip(10, 0, 0, 255)},
      {"10.0.0.1..10.0.0.9x", false, 0, 0},
      {"10.0.0.0/255.255.255.0x", false, 0, 0},
      {"10.0.0.0/33", false, 0, 0},
      {"10.0.0.7", true, ip(10, 0, 0, 7), ip(10, 0, 0, 7)},
      {"10.0.0", false, 0, 0},
  };
  for (const auto& c : cases) {
    // The span is followed by bytes that must not be read as part of it.
    std::string buffer = std::string(c.text) + "/8";
    uint32_t lo = 7, hi = 7;
    EXPECT_EQ(ip4_range_from_span(buffer.data(), std::strlen(c.text), &lo, &hi), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(lo, c.low) << c.text;
      EXPECT_EQ(hi, c.high) << c.text;
    }
  }
}

TEST(Ip4, FormattersTable) {
  char b16[16], b32[32], b33[33];
  EXPECT_STREQ(ip4_to_str(ip(192, 168, 1, 200), b16), "192.168.1.200");
  EXPECT_STREQ(ip4_mask_to_str(ip(255, 255, 240, 0), b16, false), "255.255.240.0");
  EXPECT_STREQ(ip4_mask_to_str(ip(255, 255, 240, 0), b16, true), "/20");
  EXPECT_STREQ(ip4_mask_to_str(0, b16, true), "/0");
  EXPECT_STREQ(ip4_subnet_to_str(ip(10, 0, 0, 0), ip(255, 0, 0, 0), b32, false), "10.0.0.0/255.0.0.0");
  EXPECT_STREQ(ip4_subnet_to_str(ip(10, 0, 0, 0), ip(255, 0, 0, 0), b32, true), "10.0.0.0/8");
  struct Case {
    uint32_t low, high;
    const char *dotted, *prefix;
  } cases[] = {
      {ip(10, 0, 0, 0), ip(10, 0, 0, 255), "10.0.0.0/255.255.255.0", "10.0.0.0/24"},
      {ip(10, 0, 0, 1), ip(10, 0, 0, 5), "10.0.0.1..10.0.0.5", "10.0.0.1..10.0.0.5"},
      {0, 0xFFFFFFFF, "0.0.0.0/0.0.0.0", "0.0.0.0/0"},
      {ip(1, 2, 3, 4), 0, "1.2.3.4", "1.2.3.4"},
      {ip(1, 2, 3, 4), ip(1, 2, 3, 4), "1.2.3.4", "1.2.3.4"},
      {0xFFFFFFFE, 0xFFFFFFFF, "255.255.255.254/255.255.255.254", "255.255.255.254/31"},
      {ip(1, 1, 1, 1), 0xFFFFFFFF, "1.1.1.1..255.255.255.255", "1.1.1.1..255.255.255.255"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(ip4_range_to_str(c.low, c.high, b33, false), c.dotted);
    EXPECT_STREQ(ip4_range_to_str(c.low, c.high, b33, true), c.prefix);
  }
}

TEST(Ip4, HelpersTable) {
  EXPECT_TRUE(is_dotted_number("1..2"));
  EXPECT_TRUE(is_dotted_number("."));
  EXPECT_TRUE(is_dotted_number("1.2.3.4"));
  EXPECT_FALSE(is_dotted_number("1234"));
  EXPECT_FALSE(is_dotted_number(""));
  EXPECT_FALSE(is_dotted_number("1.2a"));
  uint32_t a = 0;
  const char* text = "1.2.3.4:rest";
  EXPECT_EQ(ip4_parse_prefix(text, &a), text + 7);
  EXPECT_EQ(a, ip(1, 2, 3, 4));
  EXPECT_EQ(ip4_parse_prefix("1.2.3", &a), nullptr);
  const char span[] = "9.8.7.6";
  EXPECT_EQ(ip4_parse_span({span, span + 5}, &a), nullptr);  // "9.8.7" only
  EXPECT_EQ(ip4_parse_span({span, span + 7}, &a), span + 7);
  EXPECT_TRUE(ip4_range_is_subnet(ip(10, 0, 0, 0), ip(10, 0, 0, 255)));
  EXPECT_FALSE(ip4_range_is_subnet(ip(10, 0, 0, 1), ip(10, 0, 0, 255)));
  EXPECT_FALSE(ip4_range_is_subnet(ip(10, 0, 0, 0), ip(10, 0, 0, 254)));
  uint32_t net, mask;
  ip4_common_prefix(ip(10, 0, 0, 1), ip(10, 0, 0, 130), &net, &mask);
  EXPECT_EQ(net, ip(10, 0, 0, 0));
  EXPECT_EQ(mask, ip(255, 255, 255, 0));
  ip4_common_prefix(ip(10, 0, 0, 1), ip(10, 0, 0, 1), &net, &mask);
  EXPECT_EQ(net, ip(10, 0, 0, 1));
  EXPECT_EQ(mask, 0xFFFFFFFFu);
  ip4_common_prefix(0, 0x80000000u, &net, &mask);
  EXPECT_EQ(mask, 0u);
}

TEST(Ip4, Resolver) {
  ip4_addrinfo_t it;
  ip4_addrinfo_open(&it, "127.0.0.1");
  ASSERT_FALSE(ip4_addrinfo_failed(&it));
  uint32_t a = 0;
  EXPECT_TRUE(ip4_addrinfo_next(&it, &a));
  EXPECT_EQ(a, ip(127, 0, 0, 1));
  while (ip4_addrinfo_next(&it, &a)) {}
  ip4_addrinfo_close(&it);
  ip4_addrinfo_open(&it, "name.invalid");
  EXPECT_TRUE(ip4_addrinfo_failed(&it));
  EXPECT_FALSE(ip4_addrinfo_next(&it, &a));
  ip4_addrinfo_close(&it);
}

std::string hex16(const uint16_t g[8]) {
  char out[33];
  for (int i = 0; i < 8; ++i) std::snprintf(out + 4 * i, 5, "%04x", g[i]);
  return out;
}

TEST(Ip6, FromStrTable) {
  struct Case {
    const char* text;
    const char* want;  // null: refused
  } cases[] = {
      {"::1", "00000000000000000000000000000001"},
      {"[::1]", "00000000000000000000000000000001"},
      {"fe80::1:2", "fe800000000000000000000000010002"},
      {"", "00000000000000000000000000000000"},
      {"::", "00000000000000000000000000000000"},
      {"1::", "00010000000000000000000000000000"},
      {"1:2:3:4:5:6:7::", "00010002000300040005000600070000"},
      {"::2:3:4:5:6:7:8", "00000002000300040005000600070008"},
      {"ABCD:ef01:2345:6789:aBcD:EF01:2345:6789", "abcdef0123456789abcdef0123456789"},
      {"1::2::3", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"12345::", nullptr},
      {"1:2:3:4::5:6:7:8", nullptr},  // "::" stands for at least one group
      {":1:2:3:4:5:6:7:8", nullptr},  // a single leading colon
      {"1:2:3:4:5:6:7:8:", nullptr},
      {"1:2:3:4:5:6:7:", nullptr},
      {":::", nullptr},
      {"::ffff:1.2.3.4", nullptr},
      {"[::1", nullptr},
      {"[]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"g::", nullptr},
  };
  for (const auto& c : cases) {
    uint16_t g[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    const bool ok = ip6_from_str(c.text, std::strlen(c.text), g);
    EXPECT_EQ(ok, c.want != nullptr) << c.text;
    if (ok && c.want) {
      EXPECT_EQ(hex16(g), c.want) << c.text;
    }
  }
  uint8_t two[2] = {7, 7};
  const char* digits = "12345";
  EXPECT_TRUE(ip6_group_from_hex(digits, digits, two));
  EXPECT_EQ(two[0], 7);
  EXPECT_FALSE(ip6_group_from_hex(digits, digits + 5, two));
  EXPECT_TRUE(ip6_group_from_hex(digits, digits + 3, two));
  EXPECT_EQ(two[0], 0x01);
  EXPECT_EQ(two[1], 0x23);
}

TEST(Ip6, MasksTable) {
  for (uint32_t prefix = 0; prefix <= 128; ++prefix) {
    uint32_t mask[4];
    ip6_mask_from_prefix(static_cast<uint8_t>(prefix), mask);
    EXPECT_EQ(ip6_prefix_from_mask(mask), prefix);
    uint8_t bytes[16];
    std::memcpy(bytes, mask, 16);
    for (uint32_t bit = 0; bit < 128; ++bit) {
      const bool one = bytes[bit / 8] & (0x80 >> (bit % 8));
      ASSERT_EQ(one, bit < prefix) << prefix << " bit " << bit;
    }
    uint8_t addr[16], low[16], high[16];
    for (int i = 0; i < 16; ++i) addr[i] = static_cast<uint8_t>(0x5A + i * 17);
    ip6_range_from_prefix(addr, static_cast<uint8_t>(prefix), low, high);
    uint32_t back[4];
    EXPECT_TRUE(ip6_range_to_mask(low, high, back));
    EXPECT_EQ(std::memcmp(back, mask, 16), 0);
    uint8_t high2[16];
    ip6_high_from_mask(addr, mask, high2);
    EXPECT_EQ(std::memcmp(high, high2, 16), 0);
  }
  uint8_t low[16] = {}, high[16] = {};
  high[15] = 2;  // ::0 to ::2 is no subnet
  uint32_t mask[4];
  EXPECT_FALSE(ip6_range_to_mask(low, high, mask));
  char text[65];
  uint8_t one[16] = {};
  one[15] = 1;
  EXPECT_STREQ(ip6_to_str(one, text), "::1");
}

TEST(Numbers, Table) {
  struct Case {
    const char* text;
    bool ok16;
    uint16_t lo16, hi16;
    bool ok8;
  } cases[] = {
      {"500..4500", true, 500, 4500, false},
      {"4500..500", false, 0, 0, false},
      {"80..", false, 0, 0, false},
      {"80", true, 80, 80, true},
      {"65535", true, 65535, 65535, false},
      {"65536", false, 0, 0, false},
      {"0..255", true, 0, 255, true},
      {"000000000000080", true, 80, 80, true},
      {"", false, 0, 0, false},
      {"+1", false, 0, 0, false},
      {"1 ", false, 0, 0, false},
      {"..5", false, 0, 0, false},
      {"1..2..3", false, 0, 0, false},
  };
  for (const auto& c : cases) {
    uint16_t lo = 1, hi = 1;
    EXPECT_EQ(u16_range_from_str(c.text, &lo, &hi), c.ok16) << c.text;
    if (c.ok16) {
      EXPECT_EQ(lo, c.lo16);
      EXPECT_EQ(hi, c.hi16);
    }
    uint8_t l8, h8;
    EXPECT_EQ(u8_range_from_str(c.text, &l8, &h8), c.ok8) << c.text;
  }
  uint16_t v16;
  uint8_t v8;
  EXPECT_TRUE(u16_from_str("0", &v16));
  EXPECT_FALSE(u16_from_str("1..2", &v16));
  EXPECT_FALSE(u16_from_str(nullptr, &v16));
  EXPECT_TRUE(u8_from_str("255", &v8));
  EXPECT_EQ(v8, 255);
  EXPECT_FALSE(u8_from_str("256", &v8));
}

// Runs the lines through the Python oracle and returns its answers.
std::vector<std::string> askOracle(const std::vector<std::string>& questions) {
  char in[] = "/tmp/textutil_oracle_XXXXXX";
  const int fd = mkstemp(in);
  EXPECT_GE(fd, 0);
  close(fd);
  {
    std::ofstream f(in);
    for (const auto& q : questions) f << q << '\n';
  }
  const std::string command = std::string("python3 ") + VT_SOURCE_DIR + "/textutil/tests/ip_oracle.py < " + in;
  FILE* p = popen(command.c_str(), "r");
  std::vector<std::string> answers;
  if (p) {
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      answers.push_back(s);
    }
    pclose(p);
  }
  unlink(in);
  return answers;
}

std::string dotted(uint32_t a) {
  char b[16];
  return ip4_to_str(a, b);
}

TEST(Oracle, Ip4AddressesAndNetworks) {
  std::mt19937 rng(11);
  std::vector<std::string> texts;
  const size_t n = vt_test::cases(20000);
  for (size_t i = 0; i < n; ++i) {
    std::string t = dotted(rng());
    // Mutations: a dropped or doubled character, a part out of range, a foreign character.
    switch (rng() % 6) {
      case 0:
        t.erase(rng() % t.size(), 1);
        break;
      case 1:
        t.insert(rng() % t.size(), 1, t[rng() % t.size()]);
        break;
      case 2:
        t.replace(0, t.find('.'), std::to_string(256 + rng() % 2000));
        break;
      case 3:
        t.insert(rng() % (t.size() + 1), 1, " x/:-"[rng() % 5]);
        break;
      default:
        break;
    }
    if (t.find("..") != std::string::npos || t[0] == '0') continue;  // leading zeros: Python refuses them
    bool leadingZero = false;
    for (size_t k = 1; k < t.size(); ++k)
      if (t[k] == '0' && t[k - 1] == '.' && k + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[k + 1])))
        leadingZero = true;
    if (!leadingZero) texts.push_back(t);
  }
  std::vector<std::string> netTexts;
  for (size_t i = 0; i < n / 2; ++i) {
    const uint32_t prefix = rng() % 33;
    const uint32_t mask = prefix ? ~0u << (32 - prefix) : 0;
    netTexts.push_back(dotted(rng()) + "/" + (rng() % 2 ? std::to_string(prefix) : dotted(mask)));
  }
  std::vector<std::string> questions;
  for (const auto& t : texts) questions.push_back("a4 " + t);
  for (const auto& t : netTexts) questions.push_back("n4 " + t);
  const auto answers = askOracle(questions);
  ASSERT_EQ(answers.size(), questions.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const uint32_t mine = ip4_from_str(texts[i].c_str());
    const std::string want = answers[i];
    if (want == "ERR")
      ASSERT_EQ(mine, 0u) << texts[i];
    else
      ASSERT_EQ(std::to_string(mine), want) << texts[i];
  }
  for (size_t i = 0; i < netTexts.size(); ++i) {
    const std::string& want = answers[texts.size() + i];
    uint32_t lo, hi;
    ASSERT_TRUE(ip4_range_from_str(netTexts[i].c_str(), &lo, &hi)) << netTexts[i];
    ASSERT_EQ(std::to_string(lo) + " " + std::to_string(hi), want) << netTexts[i];
    uint32_t lo2, hi2;
    ASSERT_TRUE(ip4_range_from_span(netTexts[i].data(), netTexts[i].size(), &lo2, &hi2)) << netTexts[i];
    ASSERT_EQ(lo2, lo);
    ASSERT_EQ(hi2, hi);
  }
}

TEST(Oracle, Ip6Texts) {
  std::mt19937 rng(5);
  const size_t n = vt_test::cases(20000);
  std::vector<std::string> texts;
  std::vector<std::string> hexes;
  for (size_t i = 0; i < n; ++i) {
    uint8_t a[16];
    for (auto& b : a) b = static_cast<uint8_t>(rng() % 4 ? 0 : rng());
    a[0] |= static_cast<uint8_t>(1 + rng() % 255);  // keeps the dotted IPv4 forms of inet_ntop out
    char text[65];
    std::string t = ip6_to_str(a, text);
    hexes.push_back(wire::to_hex(std::span<const uint8_t>(a, 16)));
    switch (rng() % 7) {
      case 0:
        t.erase(rng() % t.size(), 1);
        break;
      case 1:
        t.insert(rng() % (t.size() + 1), 1, ':');
        break;
      case 2:
        t.insert(rng() % (t.size() + 1), 1, "0fF"[rng() % 3]);
        break;
      case 3:
        t.insert(0, ":");
        break;
      case 4: {
        // Written out in full with a random case.
        t.clear();
        for (int k = 0; k < 8; ++k) {
          char g[8];
          std::snprintf(g, sizeof g, rng() % 2 ? "%x" : "%X", a[2 * k] << 8 | a[2 * k + 1]);
          t += (k ? ":" : "") + std::string(g);
        }
        break;
      }
      default:
        break;
    }
    texts.push_back(t);
  }
  std::vector<std::string> questions;
  for (const auto& t : texts) questions.push_back("a6 " + t);
  for (const auto& h : hexes) questions.push_back("s6 " + h);
  const auto answers = askOracle(questions);
  ASSERT_EQ(answers.size(), questions.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    uint16_t g[8];
    const bool ok = ip6_from_str(texts[i].data(), texts[i].size(), g);
    if (answers[i] == "ERR")
      ASSERT_FALSE(ok) << texts[i];
    else {
      ASSERT_TRUE(ok) << texts[i];
      ASSERT_EQ(hex16(g), answers[i]) << texts[i];
    }
    uint8_t a[16];
    for (int k = 0; k < 16; ++k) a[k] = static_cast<uint8_t>(std::stoi(hexes[i].substr(2 * k, 2), nullptr, 16));
    char text[65];
    ASSERT_EQ(ip6_to_str(a, text), answers[texts.size() + i]) << hexes[i];
  }
}

}  // namespace
