// The packet-selector language: address items, ranges, protocols, pair lists with their images, the action
// keywords, sel_action's selector options and the TCP lifetimes, as tables of texts with what they give.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fwproc/selector_lang.h"

namespace sm = sievedrv_mod;

namespace {

constexpr uint32_t kAll = 0xFFFFFFFFu;

// Ranges are compared as text, so a failed EXPECT_EQ prints all four words in hex. The longest
// result is 37 characters (four words of 8 digits, three spaces, two braces), which fits b.
std::string show(const sm::sel_range& r) {
  char b[64];
  std::snprintf(b, sizeof b, "{%08x %08x %08x %08x}", r.lo_addr, r.lo_port, r.hi_addr, r.hi_port);
  return b;
}

// Joins the ranges in order, with the braces as separators. An empty vector gives "", so a missing
// or extra range shows up as a mismatch just like a wrong one.
std::string show(const std::vector<sm::sel_range>& v) {
  std::string s;
  for (const sm::sel_range& r : v) s += show(r);
  return s;
}

// One decoded pair of an image: the source ranges and the destination ranges, each in the order
// the image holds them.
struct Pair {
  std::vector<sm::sel_range> src, dst;
};

// Both passes over an ip=, tcp= or udp= value (protocol 0 for ip=); the error text of the first pass, or "".
std::string pairs(const char* value, uint32_t protocol, std::vector<Pair>* out) {
  // A message may be built in this local buffer. Returning std::string copies it before err goes
  // out of scope.
  char err[sm::kSelErrorSize];
  sm::sel_pair_counts c;
  // The first pass is told only whether the protocol is 6, while the fill pass gets the number
  // itself. Callers therefore pass 0, 6 or 17; another value would be checked as udp but filled
  // under its own number.
  const char* e =
      protocol ? sm::sel_parse_port_pairs(value, protocol == 6, &c, err) : sm::sel_parse_ip_pairs(value, &c, err);
  if (e) return e;
  // The fill functions take no buffer size, so the image has to be sized from the counts the first
  // pass made of this same value.
  std::vector<uint8_t> image(sm::sel_pairs_image_size(c));
  if (protocol) {
    sm::sel_fill_port_pairs(value, image.data(), protocol);
  } else {
    sm::sel_fill_ip_pairs(value, image.data());
  }
  const uint8_t* p = image.data();
  uint32_t seen_src = 0, seen_dst = 0;
  while (p < image.data() + image.size()) {
    uint32_t ns = 0, total = 0;
    // The image is a plain byte buffer, so words and ranges are copied out with memcpy instead of
    // being read through a cast pointer.
    std::memcpy(&ns, p, 4);
    std::memcpy(&total, p + 4, 4);
    p += 8;
    Pair pair;
    for (uint32_t i = 0; i < total; ++i, p += sizeof(sm::sel_range)) {
      sm::sel_range r;
      std::memcpy(&r, p, sizeof r);
      (i < ns ? pair.src : pair.dst).push_back(r);
    }
    seen_src += ns;
    // The second header word includes the sources, so the destinations are the difference.
    seen_dst += total - ns;
    // Pairs are appended and out is never cleared; a caller that reuses its vector must empty it
    // first, or the size check below fails.
    out->push_back(pair);
  }
  // Both passes read the text separately, so what the second wrote is held against what the first
  // counted. These are EXPECT checks because the fatal ASSERT macros return without a value and do
  // not compile in a function returning a string.
  EXPECT_EQ(out->size(), c.pairs) << value;
  EXPECT_EQ(seen_src, c.src) << value;
  EXPECT_EQ(seen_dst, c.dst) << value;
  return "";
}

TEST(FwSelector, AddressItems) {
  struct Case {
    const char* text;
    int code;
    uint32_t lo, hi;
    // Characters the cursor moves over on success. "1.2.3.4." uses 7, because a single dot does
    // not start a range and is left for the caller.
    size_t used;
  } cases[] = {
      {"1.2.3.4", 0, 0x01020304, 0x01020304, 7},
      {"1.2.3.4/32", 0, 0x01020304, 0x01020304, 10},
      {"1.2.3.4/0", 0, 0x01020304, kAll, 9},
      {"10.1.2.3/24", 0, 0x0A010203, 0x0A0102FF, 11},
      {"1.2.3.4..1.2.3.9", 0, 0x01020304, 0x01020309, 16},
      {"1.2.3.4.", 0, 0x01020304, 0x01020304, 7},
      {"x", 1, 0, 0, 0},
      {"1.2.3.4..1.2", 2, 0, 0, 0},
      {"1.2.3.4..1.2.3.3", 3, 0, 0, 0},
      {"1.2.3.4/", 4, 0, 0, 0},
      {"1.2.3.4/33", 5, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const char* cur = c.text;
    uint32_t lo = 0, hi = 0;
    ASSERT_EQ(sm::sel_parse_addr(&cur, &lo, &hi), c.code) << c.text;
    // A failure leaves the cursor at the start of the item, even where a first address was read
    // well, as in "1.2.3.4..1.2".
    if (c.code) {
      EXPECT_EQ(cur, c.text) << c.text;
      continue;
    }
    EXPECT_EQ(lo, c.lo) << c.text;
    EXPECT_EQ(hi, c.hi) << c.text;
    EXPECT_EQ(size_t(cur - c.text), c.used) << c.text;
  }
  char err[sm::kSelErrorSize];
  const char* texts[] = {nullptr,
                         "failed to parse 'f' address value",
                         "failed to parse 'f' address range value",
                         "bad 'f' address range: min > max",
                         "failed to parse 'f' address mask value",
                         "too big 'f' address mask value: > 32"};
  // Code 0 gives a null pointer, not an empty text; EXPECT_STREQ takes two nulls as equal, so the
  // loop can include it.
  for (int code = 0; code <= 5; ++code) EXPECT_STREQ(sm::sel_addr_error(code, err, "f"), texts[code]);
}

TEST(FwSelector, NumericRangesAndProtocols) {
  char err[sm::kSelErrorSize];
  // A null error means success. Bounds must fit 16 bits: "70000" is refused as unparsable instead
  // of wrapping to 4464. Equal bounds come from a single number, and reversed ones are an error,
  // not swapped.
  struct Case {
    const char* text;
    const char* error;
    uint16_t lo, hi;
  } cases[] = {
      {"80", nullptr, 80, 80},
      {"80..90", nullptr, 80, 90},
      {"x", "failed to parse 'n' numeric value", 0, 0},
      {"80..", "failed to parse 'n' range value", 0, 0},
      {"90..80", "bad 'n' range: min > max", 0, 0},
      {"70000", "failed to parse 'n' numeric value", 0, 0},
  };
  for (const Case& c : cases) {
    const char* cur = c.text;
    uint16_t lo = 0, hi = 0;
    EXPECT_STREQ(sm::sel_parse_u16_range(&cur, &lo, &hi, err, "n"), c.error) << c.text;
    if (c.error) continue;
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
  }
  // The 8-bit parser reports a code instead of a text. The 3 is fine, but 300 does not fit a byte,
  // so the upper bound fails with 2, the code that address items also use for a bad range end.
  const char* cur = "3..300";
  uint8_t lo = 0, hi = 0;
  EXPECT_EQ(sm::sel_parse_u8_range(&cur, &lo, &hi), 2);
  EXPECT_EQ(sm::sel_protocol_name("TCP"), 6u);
  // Names match by prefix and in upper case only, with 0 for no match. What follows the name is
  // left to the caller: ":ICMPx-" fails later because '-' is expected where the x stands.
  EXPECT_EQ(sm::sel_protocol_name("UDPx"), 17u);
  EXPECT_EQ(sm::sel_protocol_name("ICMP"), 1u);
  EXPECT_EQ(sm::sel_protocol_name("tcp"), 0u);
  EXPECT_EQ(sm::sel_protocol_name("ICM"), 0u);
}

TEST(FwSelector, IpItems) {
  // The protocol sits in the top byte of a selector word. For TCP and UDP the low 16 bits are the
  // port: UDP(800) is 11000320, since 17 is 0x11 and 800 is 0x320. For ICMP the second byte is the
  // type and the third the code, with the last byte left open: 4(5..6) runs from 01040500 to
  // 010406FF. A bare TCP ends at 0600FFFF, while a bare ICMP, another protocol or a protocol range
  // fills all 24 lower bits.
  struct Case {
    const char* value;
    sm::sel_range src;
  } cases[] = {
      {"1.1.1.1-", {0x01010101, 0, 0x01010101, kAll}},
      {"1.1.1.1..1.1.1.9:5..6-", {0x01010101, 0x05000000, 0x01010109, 0x06FFFFFF}},
      {"1.1.1.0/24:TCP-", {0x01010100, 0x06000000, 0x010101FF, 0x0600FFFF}},
      {"1.1.1.1:UDP(800)-", {0x01010101, 0x11000320, 0x01010101, 0x11000320}},
      {"1.1.1.1:17(80..90)-", {0x01010101, 0x11000050, 0x01010101, 0x1100005A}},
      {"1.1.1.1:ICMP(1..2)-", {0x01010101, 0x01010000, 0x01010101, 0x0102FFFF}},
      {"1.1.1.1:1(4(5..6))-", {0x01010101, 0x01040500, 0x01010101, 0x010406FF}},
      {":1-", {0, 0x01000000, kAll, 0x01FFFFFF}},
      {":50-", {0, 0x32000000, kAll, 0x32FFFFFF}},
      {":ICMP-", {0, 0x01000000, kAll, 0x01FFFFFF}},
  };
  for (const Case& c : cases) {
    std::vector<Pair> got;
    ASSERT_EQ(pairs(c.value, 0, &got), "") << c.value;
    ASSERT_EQ(got.size(), 1u) << c.value;
    ASSERT_EQ(got[0].src.size(), 1u) << c.value;
    EXPECT_EQ(show(got[0].src[0]), show(c.src)) << c.value;
    // Nothing follows the '-' in these values, and an empty side still yields one range, the one
    // that covers everything.
    ASSERT_EQ(got[0].dst.size(), 1u) << c.value;
    EXPECT_EQ(show(got[0].dst[0]), show(sm::kSelRangeAny)) << c.value;
  }
}

TEST(FwSelector, PairListErrors) {
  struct Case {
    const char* value;
    uint32_t protocol;
    const char* error;
  } cases[] = {
      {"1.2.3.4/33-", 0, "too big 'ip source' address mask value: > 32"},
      {"-1.2.3.4..1.2.3.3", 0, "bad 'ip destination' address range: min > max"},
      {"1.1.1.1:TCP(80..79)-", 0, "bad 'ip src TCP/UDP port' range: min > max"},
      {"-1.1.1.1:TCP(80..79)", 0, "bad 'ip dst TCP/UDP port' range: min > max"},
      {"1.1.1.1:5..6(80)-", 0, "bad 'ip src': cannot specify TCP/UDP ports or ICMP types for protocol range"},
      {"-1.1.1.1:50(80)", 0, "bad 'ip dst': cannot specify TCP/UDP ports or ICMP types for non-TCP/UDP/ICMP protocol"},
      {":ICMP(3..4(1))-", 0, "bad 'ip src': cannot specify ICMP codes for ICMP types range"},
      {"-:ICMP(3..4(1))", 0, "bad 'ip dst': cannot specify ICMP codes for ICMP types range"},
      {":ICMP(3(1-", 0, "bad 'ip src': ')' expected after ICMP codes"},
      {":TCP(80-", 0, "bad 'ip src': ')' expected after TCP/UDP ports or ICMP types"},
      {":300-", 0, "failed to parse 'ip src protocol' numeric value"},
      {":ICMP(x)-", 0, "failed to parse 'ip ICMP src type' numeric value"},
      {":ICMP(3(x))-", 0, "failed to parse 'ip src ICMP code' numeric value"},
      {"1.1.1.1", 0, "failed to parse 'ip' value: expecting '-' between source and destination sets"},
      {"{1.1.1.1-},x", 0, "failed to parse 'ip' value: expecting '{' before source and destination sets pair"},
      {"{1.1.1.1-}x", 0, ""},
      {"{-},1", 0, "failed to parse 'ip' value: expecting '{' before source and destination sets pair"},
      {"{-2.2.2.2", 0, "failed to parse 'ip' value: expecting '}' after source and destination sets pair"},
      {"{1.1.1.1}", 0, "failed to parse 'ip' value: expecting '-' between source and destination sets"},
      {"{1.1.1.1-x}", 0, "failed to parse 'ip destination' address value"},
      {"1.1.1.1", 6, "failed to parse 'tcp' value: expecting '-' between source and destination sets"},
      {":ICMPx-", 0, "failed to parse 'ip' value: expecting '-' between source and destination sets"},
      {"{-", 17, "failed to parse 'udp dst' address value"},
      {"{-1.1.1.1", 17, "failed to parse 'udp' value: expecting '}' after source and destination sets pair"},
      {"{-},x", 6, "failed to parse 'tcp' value: expecting '{' before source and destination sets pair"},
      {"1.1.1.1:x-", 6, "failed to parse 'tcp src port' numeric value"},
      {"-:90..80", 17, "bad 'udp dst port' range: min > max"},
      {"x-", 17, "failed to parse 'udp src' address value"},
      {"-1.2.3.4/40", 6, "too big 'tcp dst' address mask value: > 32"},
      {"", 0, "failed to parse 'ip source' address value"},
  };
  for (const Case& c : cases) {
    std::vector<Pair> got;
    // On an error pairs returns before building an image, so got stays empty and only the text is
    // compared.
    EXPECT_EQ(pairs(c.value, c.protocol, &got), c.error) << c.value;
  }
}

TEST(FwSelector, PairListShapes) {
  const sm::sel_range a1{0x01010101, 0, 0x01010101, kAll};
  const sm::sel_range a2{0x02020202, 0, 0x02020202, kAll};
  const sm::sel_range a3{0x03030303, 0, 0x03030303, kAll};
  const sm::sel_range a4{0x04040404, 0, 0x04040404, kAll};
  const sm::sel_range any = sm::kSelRangeAny;
  // What ":1" yields: any address, protocol 1, every type and code.
  const sm::sel_range icmp_any{0, 0x01000000, kAll, 0x01FFFFFF};
  struct Case {
    const char* value;
    std::vector<Pair> want;
  } cases[] = {
      {"-", {{{any}, {any}}}},
      {"{-}", {{{any}, {any}}}},
      {"1.1.1.1,2.2.2.2-3.3.3.3,4.4.4.4", {{{a1, a2}, {a3, a4}}}},
      {"1.1.1.1-,2.2.2.2-3.3.3.3", {{{a1}, {any}}, {{a2}, {a3}}}},
      {"{1.1.1.1,2.2.2.2-3.3.3.3},{:1-}", {{{a1, a2}, {a3}}, {{icmp_any}, {any}}}},
      {"1.1.1.1-3.3.3.3q", {{{a1}, {a3}}}},
      {"{1.1.1.1-3.3.3.3}zz", {{{a1}, {a3}}}},
      {"1.1.1.1-x", {{{a1}, {any}}}},
  };
  for (const Case& c : cases) {
    std::vector<Pair> got;
    ASSERT_EQ(pairs(c.value, 0, &got), "") << c.value;
    ASSERT_EQ(got.size(), c.want.size()) << c.value;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(show(got[i].src), show(c.want[i].src)) << c.value << " pair " << i;
      EXPECT_EQ(show(got[i].dst), show(c.want[i].dst)) << c.value << " pair " << i;
    }
  }
  // tcp= and udp= sides stay within their protocol.
  std::vector<Pair> got;
  // The source port range becomes 06000050 to 0600005A (80 to 90). The destination has no address,
  // which opens it to all addresses but keeps protocol 6 and port 443, 0x1BB.
  ASSERT_EQ(pairs("1.1.1.1:80..90-:443", 6, &got), "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(show(got[0].src[0]), show({0x01010101, 0x06000050, 0x01010101, 0x0600005A}));
  EXPECT_EQ(show(got[0].dst[0]), show({0, 0x060001BB, kAll, 0x060001BB}));
  // Needed because pairs appends: the pair from the tcp= value would otherwise still be first and
  // the count would not match.
  got.clear();
  // Even an empty side is held to the protocol here, 11000000 to 1100FFFF, where the same "{-}" in
  // ip= gives the range of everything.
  ASSERT_EQ(pairs("{-}", 17, &got), "");
  EXPECT_EQ(show(got[0].src[0]), show({0, 0x11000000, kAll, 0x1100FFFF}));
  EXPECT_EQ(show(got[0].dst[0]), show({0, 0x11000000, kAll, 0x1100FFFF}));
}

TEST(FwSelector, AddressOnlyPairs) {
  char err[sm::kSelErrorSize];
  sm::sel_pair_counts c;
  // A ":" does not start an address-only destination side.
  ASSERT_EQ(sm::sel_parse_addr_pairs("1.1.1.1-:5", &c, err), nullptr);
  // The destination ends before the ':', so the value still counts as one pair instead of failing.
  EXPECT_EQ(c.pairs, 1u);
  const char* value = "10.0.0.0/8,1.1.1.1-2.2.2.2";
  ASSERT_EQ(sm::sel_parse_addr_pairs(value, &c, err), nullptr);
  EXPECT_EQ(c.src, 2u);
  EXPECT_EQ(c.dst, 1u);
  std::vector<uint8_t> image(sm::sel_addr_pairs_image_size(c));
  // Address-only ranges hold just a low and a high address, 8 bytes instead of 16. One 8-byte
  // header and three ranges make 32 bytes, so these images cannot be read by the walk in pairs.
  ASSERT_EQ(image.size(), 8u + 3 * 8u);
  sm::sel_fill_addr_pairs(value, image.data());
  EXPECT_TRUE(sm::sel_addr_pairs_match(image.data(), image.size(), 0x0A000005, 0x02020202));
  EXPECT_TRUE(sm::sel_addr_pairs_match(image.data(), image.size(), 0x01010101, 0x02020202));
  EXPECT_FALSE(sm::sel_addr_pairs_match(image.data(), image.size(), 0x01010102, 0x02020202));
  EXPECT_FALSE(sm::sel_addr_pairs_match(image.data(), image.size(), 0x0A000005, 0x02020203));
  EXPECT_STREQ(sm::sel_parse_addr_pairs("-1.2.3.4/99", &c, err), "too big 'ip destination' address mask value: > 32");
  const char* cur = "1.2.3.4..1.2.3.1";
  uint32_t lo = 0, hi = 0;
  EXPECT_STREQ(sm::sel_parse_addr_opt(&cur, true, &lo, &hi, err), "bad 'ip_src' address range: min > max");
}

TEST(FwSelector, PairMatching) {
  char err[sm::kSelErrorSize];
  sm::sel_pair_counts c;
  const char* value = "{10.0.0.0/8-192.0.2.1:TCP(80)},{:1-}";
  ASSERT_EQ(sm::sel_parse_ip_pairs(value, &c, err), nullptr);
  std::vector<uint8_t> image(sm::sel_pairs_image_size(c));
  sm::sel_fill_ip_pairs(value, image.data());
  // Words 0 and 1 are our endpoint: the source of an outgoing packet, the destination of an incoming one.
  const sm::pkt_selector out_http{0x0A000001, 0x06001234, 0xC0000201, 0x06000050};
  const sm::pkt_selector in_http{0xC0000201, 0x06000050, 0x0A000001, 0x06001234};
  const sm::pkt_selector out_ssh{0x0A000001, 0x06001234, 0xC0000201, 0x06000016};
  const sm::pkt_selector icmp{0x0B000001, 0x01030100, 0x0C000001, 0x01030100};
  EXPECT_TRUE(sm::sel_pairs_match(image.data(), image.size(), &out_http, false));
  EXPECT_FALSE(sm::sel_pairs_match(image.data(), image.size(), &out_http, true));
  EXPECT_TRUE(sm::sel_pairs_match(image.data(), image.size(), &in_http, true));
  // Only the port differs from out_http: 0x16 is 22, not 80.
  EXPECT_FALSE(sm::sel_pairs_match(image.data(), image.size(), &out_ssh, false));
  EXPECT_TRUE(sm::sel_pairs_match(image.data(), image.size(), &icmp, true));
  EXPECT_TRUE(sm::sel_pairs_match(image.data(), image.size(), &icmp, false));
  // A cut image matches nothing beyond its whole pairs.
  EXPECT_FALSE(sm::sel_pairs_match(image.data(), 8 + 16, &out_http, false));
}

TEST(FwSelector, FullSelectorNeed) {
  // True only for a range within one protocol that narrows the ports of TCP or UDP, or the types
  // of ICMP. One port short of all is enough: 11000000 to 1100FFFE. An ICMP range over types 0 to
  // FF stays false though its end word is not full, and so do a range of protocols and a partial
  // range of protocol 50.
  struct Case {
    sm::sel_range r;
    bool full;
  } cases[] = {
      {sm::kSelRangeAny, false},
      {{0, 0x06000000, kAll, 0x0600FFFF}, false},
      {{0, 0x06000050, kAll, 0x06000050}, true},
      {{0, 0x11000000, kAll, 0x1100FFFE}, true},
      {{0, 0x01000000, kAll, 0x01FFFFFF}, false},
      {{0, 0x01080000, kAll, 0x0108FFFF}, true},
      {{0, 0x01000000, kAll, 0x01FF00FF}, false},
      {{0, 0x05000000, kAll, 0x06FFFFFF}, false},
      {{0, 0x32000000, kAll, 0x32000001}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sm::sel_range_needs_full(c.r), c.full) << show(c.r);
}

TEST(FwSelector, ActionKeywords) {
  // -1 means not recognised. DROP and SKIP must end at a space or the end of the text, so DROPX
  // fails, while the NEXT forms ignore what follows. NEXT, NEXT_PASS and NEXT_DROP take an
  // optional number that is added to their base: NEXT_DROP2 is 60000000 + 2. It may go up to
  // 65535; 70000 fails the whole keyword.
  struct Case {
    const char* text;
    int32_t verdict;
  } cases[] = {
      {"DROP", 0x7FFFFFFF},
      {"DROP x", 0x7FFFFFFF},
      {"DROPX", -1},
      {"PASS", 0x5FFFFFFF},
      {"STOP", 0x1FFFFFFF},
      {"SKIP", 1},
      {"SKIPPY", -1},
      {"NEXT", 0},
      {"NEXT3", 3},
      {"NEXTX", 0},
      {"NEXT70000", -1},
      {"NEXT65535", 65535},
      {"NEXT_PASS", 0x40000000},
      {"NEXT_DROP2", 0x60000002},
      {"NEXT_STOP", -1},
      {"NEXT_", -1},
      {"drop", -1},
      {"", -1},
      {"NEXT_PASS7x", 0x40000007},
  };
  for (const Case& c : cases) EXPECT_EQ(sm::fw_parse_action(c.text), c.verdict) << c.text;

  // Starting at 9 shows that the outputs are written even when both texts are absent.
  uint32_t m = 9, e = 9;
  EXPECT_EQ(sm::fw_parse_match_else(nullptr, nullptr, &m, &e, 0, 0), nullptr);
  EXPECT_EQ(m, 0u);
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(sm::fw_parse_match_else("DROP", "SKIP", &m, &e, 0, 0), nullptr);
  EXPECT_EQ(m, 0x7FFFFFFFu);
  EXPECT_EQ(e, 1u);
  EXPECT_STREQ(sm::fw_parse_match_else("DROPX", nullptr, &m, &e, 0, 0), "failed to parse 'match' action value");
  // PASS is readable, so the error has to come from the second text and name 'else'.
  EXPECT_STREQ(sm::fw_parse_match_else("PASS", "x", &m, &e, 0, 0), "failed to parse 'else' action value");
}

TEST(FwSelector, SmallOptions) {
  struct Case {
    const char* text;
    const char* error;
    // A bit set: 1 for out, 2 for in, 3 for both. Words and digits are equivalent.
    int direction;
  } only[] = {{nullptr, nullptr, 3}, {"out", nullptr, 1},
              {"1", nullptr, 1},     {"in", nullptr, 2},
              {"2", nullptr, 2},     {"a", nullptr, 3},
              {"3", nullptr, 3},     {"4", "failed to parse match_only value: expecting 1, 2 or 3", 3}};
  for (const Case& c : only) {
    // An absent or refused value has to leave 3 here, which is also the starting value, so those
    // rows do not tell an untouched output from one written with 3.
    int d = 3;
    EXPECT_STREQ(sm::fw_parse_match_only(c.text, &d), c.error) << (c.text ? c.text : "(absent)");
    EXPECT_EQ(d, c.direction);
  }
  int v = -1;
  // The last argument is the value for an absent option and is passed on unchecked, hence 7
  // although texts may give only 0 or 1.
  EXPECT_TRUE(sm::fw_parse_bool01(nullptr, &v, 7));
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(sm::fw_parse_bool01("1x", &v, 0));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(sm::fw_parse_bool01("0", &v, 1));
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(sm::fw_parse_bool01("2", &v, 0));
  EXPECT_EQ(sm::fw_parse_msg_level("EVENTS"), 0);
  // A level name may be followed by a space and more text, but not directly by another character,
  // as VERBOSE1 shows. Case matters.
  EXPECT_EQ(sm::fw_parse_msg_level("DETAILS x"), 1);
  EXPECT_EQ(sm::fw_parse_msg_level("VERBOSE"), 2);
  EXPECT_EQ(sm::fw_parse_msg_level("VERBOSE1"), -1);
  EXPECT_EQ(sm::fw_parse_msg_level("events"), -1);
}

TEST(FwSelector, SimpleSelectorOptions) {
  // A port without p= implies TCP on both sides, and icmp= without p= implies ICMP. icmp= is
  // ignored under UDP, and an echo option is not even parsed once a port has made the protocol
  // TCP. Echo overrides icmp= and gives the sides different types: for echo_out the source word
  // holds type 8 and the destination word type 0, for echo_in the reverse. Here the ICMP code
  // follows a colon, "3:1..2", not parentheses as in ip=.
  struct Case {
    sm::sel_simple_values v;
    const char* error;
    sm::sel_range dst, src;
    sm::SelEcho echo;
  } cases[] = {
      {{}, nullptr, sm::kSelRangeAny, sm::kSelRangeAny, sm::SelEcho::None},
      {{.ip_dst = ":80"},
       nullptr,
       {0, 0x06000050, kAll, 0x06000050},
       {0, 0x06000000, kAll, 0x0600FFFF},
       sm::SelEcho::None},
      {{.ip_dst = "192.0.2.1"}, nullptr, {0xC0000201, 0, 0xC0000201, kAll}, sm::kSelRangeAny, sm::SelEcho::None},
      {{.ip_src = "10.0.0.0/8:1000..2000", .p = "UDP"},
       nullptr,
       {0, 0x11000000, kAll, 0x1100FFFF},
       {0x0A000000, 0x110003E8, 0x0AFFFFFF, 0x110007D0},
       sm::SelEcho::None},
      {{.p = "UDP", .icmp = "3"},
       nullptr,
       {0, 0x11000000, kAll, 0x1100FFFF},
       {0, 0x11000000, kAll, 0x1100FFFF},
       sm::SelEcho::None},
      {{.p = "5..6"}, nullptr, {0, 0x05000000, kAll, 0x06FFFFFF}, {0, 0x05000000, kAll, 0x06FFFFFF}, sm::SelEcho::None},
      {{.icmp = "3:1..2"},
       nullptr,
       {0, 0x01030100, kAll, 0x010302FF},
       {0, 0x01030100, kAll, 0x010302FF},
       sm::SelEcho::None},
      {{.p = "ICMP", .icmp = "3..5"},
       nullptr,
       {0, 0x01030000, kAll, 0x0105FFFF},
       {0, 0x01030000, kAll, 0x0105FFFF},
       sm::SelEcho::None},
      {{.echo_out = "1", .icmp = "3"},
       nullptr,
       {0, 0x01000000, kAll, 0x0100FFFF},
       {0, 0x01080000, kAll, 0x0108FFFF},
       sm::SelEcho::Out},
      {{.echo_out = "0", .echo_in = "1"},
       nullptr,
       {0, 0x01080000, kAll, 0x0108FFFF},
       {0, 0x01000000, kAll, 0x0100FFFF},
       sm::SelEcho::In},
      {{.p = "1", .echo_in = "1"},
       nullptr,
       {0, 0x01080000, kAll, 0x0108FFFF},
       {0, 0x01000000, kAll, 0x0100FFFF},
       sm::SelEcho::In},
      {{.ip_dst = ":80", .echo_out = "x"},
       nullptr,
       {0, 0x06000050, kAll, 0x06000050},
       {0, 0x06000000, kAll, 0x0600FFFF},
       sm::SelEcho::None},
      {{.ip_dst = ":80", .p = "5..6"},
       "protocols range is not allowed if ports are specified",
       {},
       {},
       sm::SelEcho::None},
      {{.ip_src = "1.2.3.4/40"}, "too big 'ip_src' address mask value: > 32", {}, {}, sm::SelEcho::None},
      {{.ip_dst = "x"}, "failed to parse 'ip_dst' address value", {}, {}, sm::SelEcho::None},
      {{.ip_dst = ":9..8"}, "bad 'dst port' range: min > max", {}, {}, sm::SelEcho::None},
      {{.ip_src = ":x"}, "failed to parse 'src port' numeric value", {}, {}, sm::SelEcho::None},
      {{.p = "TCPx"}, "failed to parse 'p' numeric value", {}, {}, sm::SelEcho::None},
      {{.echo_out = "x"}, "failed to parse 'echo_out' value", {}, {}, sm::SelEcho::None},
      {{.echo_in = "y"}, "failed to parse 'echo_in' value", {}, {}, sm::SelEcho::None},
      {{.icmp = "3..4:1"}, "icmp code may not be specified for icmp type range", {}, {}, sm::SelEcho::None},
      {{.icmp = "3:x"}, "failed to parse 'icmp code' numeric value", {}, {}, sm::SelEcho::None},
      {{.icmp = "300"}, "failed to parse 'icmp type' numeric value", {}, {}, sm::SelEcho::None},
  };
  for (const Case& c : cases) {
    char err[sm::kSelErrorSize];
    // The destination comes first, the source second, the reverse of the order in pair images.
    sm::sel_range out[2];
    sm::SelEcho echo = sm::SelEcho::None;
    const char* e = sm::sel_parse_simple(c.v, out, err, &echo);
    // Absent options are null and cannot go into a std::string, so they become "". The echo
    // options are not part of the label; a failing row with only those prints as "|||".
    const std::string name = std::string(c.v.ip_src ? c.v.ip_src : "") + "|" + (c.v.ip_dst ? c.v.ip_dst : "") + "|" +
                             (c.v.p ? c.v.p : "") + "|" + (c.v.icmp ? c.v.icmp : "");
    EXPECT_STREQ(e, c.error) << name;
    // After an error the ranges are not looked at; the empty ones in those rows are only fillers.
    if (e) continue;
    EXPECT_EQ(show(out[0]), show(c.dst)) << name;
    EXPECT_EQ(show(out[1]), show(c.src)) << name;
    EXPECT_EQ(echo, c.echo) << name;
  }
}

TEST(FwSelector, TcpTimeouts) {
  sm::tcp_timeouts t{};
  // With no option given, every lifetime takes its default.
  ASSERT_EQ(sm::fw_parse_tcp_timeouts({}, &t), nullptr);
  EXPECT_EQ(t.established, 7200);
  EXPECT_EQ(t.syn_sent, 120);
  EXPECT_EQ(t.syn_rcvd, 60);
  EXPECT_EQ(t.fin_wait, 120);
  EXPECT_EQ(t.time_wait, 120);
  EXPECT_EQ(t.closing, 20);
  EXPECT_EQ(t.close_wait, 1800);
  EXPECT_EQ(t.last_ack, 30);
  sm::tcp_timeout_values v;
  // An explicit "0" is kept as 0 and not taken as absent, which would give 7200. Text after the
  // number is ignored, so "45 more" is 45.
  v.estab_t = "0";
  v.last_ack_t = "45 more";
  ASSERT_EQ(sm::fw_parse_tcp_timeouts(v, &t), nullptr);
  EXPECT_EQ(t.established, 0);
  EXPECT_EQ(t.last_ack, 45);
  // Must stay in the same order as fields below, since index i picks both the option that is
  // spoiled and the name expected in the message.
  const char* names[] = {"estab_t",     "syn_sent_t", "syn_rcvd_t",   "fin_wait_t",
                         "time_wait_t", "closing_t",  "close_wait_t", "last_ack_t"};
  for (int i = 0; i < 8; ++i) {
    // A fresh set each round keeps exactly one option bad, so the message can only be about that
    // one.
    sm::tcp_timeout_values bad;
    const char** fields[] = {&bad.estab_t,     &bad.syn_sent_t, &bad.syn_rcvd_t,   &bad.fin_wait_t,
                             &bad.time_wait_t, &bad.closing_t,  &bad.close_wait_t, &bad.last_ack_t};
    *fields[i] = "70000";
    EXPECT_EQ(sm::fw_parse_tcp_timeouts(bad, &t), "failed to parse '" + std::string(names[i]) + "' value");
  }
}

}  // namespace
