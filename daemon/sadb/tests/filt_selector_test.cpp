// Selector records to range entries, the selector buffer's bytes and the log texts.
#include <sadb/filtdb_core.h>
#include <sadb/filtdb_text.h>
#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include <wire/hex.h>

namespace {

// Checks how selector records become 16-byte range entries, how those entries are packed into a
// selector buffer, and how entries, contexts, SA lists and endpoints are printed. Expected entries
// are written as hex, so byte order and field positions are part of what is tested. The low key
// fills bytes 0-7 and the high key bytes 8-15, each holding a little-endian address, a
// little-endian port, the ICMP type and the protocol. The counting and expanding functions are run
// on the same records, because the count has to match what the expansion produces.
std::string hex(const filt_range_entry& e) { return wire::to_hex(e); }

std::vector<std::string> hexes(const std::vector<filt_range_entry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(hex(e));
  return out;
}

NetRange range(uint32_t low, uint32_t high) { return NetRange{low, high}; }

// With no port given the range is 0-65535, so the port bytes start as 00 00 and FF FF. The code
// range 0-15 then replaces the second port byte of each key: byte 5 becomes 00 and byte 13 becomes
// 0F, while byte 12 keeps its FF.
TEST(FiltSelectorTest, IcmpCodeOverwritesTheHighPortByte) {
  SelectorRecord r;
  r.protocol = {1};
  r.icmp_type = {{3, 3}};
  r.icmp_code = {{0, 15}};
  std::vector<filt_range_entry> out;
  filt_expand_selectors({r}, out);
  ASSERT_EQ(out.size(), 1u);
  // Low key {.., 00, 00, 03, 01}, high key {.., FF, 0F, 03, 01}.
  EXPECT_EQ(hex(out[0]), "0000000000000301ffffffffff0f0301");
}

// Addresses vary slowest, then protocols, then ports, giving 2 * 2 * 2 = 8 entries. Ports appear
// low byte first: 80 is 5000, 1000 (0x03E8) is e803 and 2000 (0x07D0) is d007.
TEST(FiltSelectorTest, CartesianProductIsAddressMajor) {
  SelectorRecord r;
  r.ip = {range(0x0A000001, 0x0A000001), range(0x0A000002, 0x0A000003)};
  r.protocol = {6, 17};
  r.port = {{80, 80}, {1000, 2000}};
  std::vector<filt_range_entry> out;
  filt_expand_selectors({r}, out);
  uint64_t count = 0;
  ASSERT_TRUE(filt_count_selector_entries({r}, 1000, &count));
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(hexes(out), (std::vector<std::string>{
                            "0100000a50000006"
                            "0100000a50000006",
                            "0100000ae8030006"
                            "0100000ad0070006",
                            "0100000a50000011"
                            "0100000a50000011",
                            "0100000ae8030011"
                            "0100000ad0070011",
                            "0200000a50000006"
                            "0300000a50000006",
                            "0200000ae8030006"
                            "0300000ad0070006",
                            "0200000a50000011"
                            "0300000a50000011",
                            "0200000ae8030011"
                            "0300000ad0070011",
                        }));
}

TEST(FiltSelectorTest, EmptyRecordsGiveOneAnyEntry) {
  const std::string any = "0000000000000000ffffffffffffffff";
  // A list without records and a list of three blank records have to behave alike: blank records
  // add nothing, and one match-all entry stands in when nothing else is left.
  for (const auto& list : {std::vector<SelectorRecord>{}, std::vector<SelectorRecord>(3)}) {
    std::vector<filt_range_entry> out;
    filt_expand_selectors(list, out);
    EXPECT_EQ(hexes(out), std::vector<std::string>{any});
    uint64_t count = 0;
    ASSERT_TRUE(filt_count_selector_entries(list, 10, &count));
    EXPECT_EQ(count, 1u);
  }
  filt_selector_buffer b;
  ASSERT_TRUE(filt_build_selector_buffer({}, {}, b));
  const auto bytes = b.bytes();
  // Eight header bytes are followed by two 16-byte entries, one match-all entry for each of the
  // two empty lists.
  ASSERT_EQ(bytes.size(), 8u + 32u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}));
}

// One such record would expand to 1000 * 255 * 1000 * 256 * 256 entries, about 1.67e13. That no
// longer fits in 32 bits, so a count that wrapped could slip under the limit.
TEST(FiltSelectorTest, OversizedExpansionIsRefused) {
  SelectorRecord r;
  for (int i = 0; i < 1000; ++i) r.ip.push_back(range(i, i));
  for (int i = 0; i < 255; ++i) r.protocol.push_back(uint8_t(i + 1));
  for (int i = 0; i < 1000; ++i) r.port.push_back({uint16_t(i), uint16_t(i)});
  for (int i = 0; i < 256; ++i) r.icmp_type.push_back({uint8_t(i), uint8_t(i)});
  for (int i = 0; i < 256; ++i) r.icmp_code.push_back({uint8_t(i), uint8_t(i)});
  uint64_t count = 0;
  EXPECT_FALSE(filt_count_selector_entries({r, r, r}, filt_max_entries(), &count));
  filt_selector_buffer b;
  // A marker value: the refused build must leave the caller's buffer as it was.
  b.peer = 7;
  EXPECT_FALSE(filt_build_selector_buffer({r}, {}, b));
  EXPECT_EQ(b.peer, 7u);
  // Two lists that fit one by one but not together.
  SelectorRecord half;
  // Each list holds just over half the limit, so either one passes alone and the two together
  // exceed it by one or two entries.
  for (uint64_t i = 0; i < filt_max_entries() / 2 + 1; ++i) half.ip.push_back(range(uint32_t(i), uint32_t(i)));
  EXPECT_TRUE(filt_count_selector_entries({half}, filt_max_entries(), &count));
  EXPECT_FALSE(filt_build_selector_buffer({half}, {half}, b));
}

// The count agrees with the expansion, and each entry carries what its record's elements say.
TEST(FiltSelectorTest, RandomRecordsCountAndExpandAlike) {
  // The fixed seed makes a failing case come back on the next run.
  std::mt19937 rng(2719);
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  for (size_t c = 0; c < vt_test::cases(2000); ++c) {
    std::vector<SelectorRecord> list(size_t(pick(4)));
    for (auto& r : list) {
      for (int i = pick(3); i > 0; --i) r.ip.push_back(range(rng(), rng()));
      // Protocols are drawn from 1 to 255, so 0 never occurs as an explicit element.
      for (int i = pick(3); i > 0; --i) r.protocol.push_back(uint8_t(1 + pick(255)));
      for (int i = pick(3); i > 0; --i) r.port.push_back({uint16_t(rng()), uint16_t(rng())});
      for (int i = pick(2); i > 0; --i) r.icmp_type.push_back({uint8_t(rng()), uint8_t(rng())});
      for (int i = pick(2); i > 0; --i) r.icmp_code.push_back({uint8_t(rng()), uint8_t(rng())});
    }
    uint64_t count = 0;
    // A record here yields at most 2 * 2 * 2 = 8 entries and a list at most 24, so the limit can't
    // be what makes the count fail.
    ASSERT_TRUE(filt_count_selector_entries(list, 1u << 20, &count));
    std::vector<filt_range_entry> out;
    filt_expand_selectors(list, out);
    ASSERT_EQ(out.size(), count);
    // Index in out of the current record's first entry.
    size_t at = 0;
    for (const auto& r : list) {
      // A blank record takes no entries of its own, so the index must not move. If all records are
      // blank, the single match-all entry is covered by the size check alone.
      if (r.ip.empty() && r.protocol.empty() && r.port.empty() && r.icmp_type.empty() && r.icmp_code.empty()) continue;
      // The record's first entry takes the first element of each vector.
      const auto& e = out[at];
      if (!r.ip.empty()) {
        // The top byte is widened to uint32_t before the shift, since shifting it by 24 as an int
        // could reach the sign bit.
        EXPECT_EQ(uint32_t(e[0] | e[1] << 8 | e[2] << 16 | uint32_t(e[3]) << 24), r.ip[0].min_addr);
        EXPECT_EQ(uint32_t(e[8] | e[9] << 8 | e[10] << 16 | uint32_t(e[11]) << 24), r.ip[0].max_addr);
      }
      if (!r.protocol.empty()) {
        EXPECT_EQ(e[7], r.protocol[0]);
      }
      // Byte 13 is the high byte of the upper port, but a code range takes it over even when the
      // record also has ports.
      if (!r.icmp_code.empty()) {
        EXPECT_EQ(e[13], r.icmp_code[0].max);
      }
      // Steps over the whole product of this record; an empty vector counts as one choice, not
      // zero.
      at += std::max<size_t>(1, r.ip.size()) * std::max<size_t>(1, r.protocol.size()) *
            std::max<size_t>(1, r.port.size()) * std::max<size_t>(1, r.icmp_type.size()) *
            std::max<size_t>(1, r.icmp_code.size());
    }
  }
}

// Builds an entry byte by byte without the expansion code, so the text tests don't depend on it.
// For ICMP the code goes into the high byte of plow and phigh: 0x0000 to 0x03FF means codes 0 to
// 3.
filt_range_entry entry(uint32_t low, uint32_t high, uint8_t proto, uint16_t plow, uint16_t phigh, uint8_t tlow,
                       uint8_t thigh) {
  filt_range_entry e{};
  for (int i = 0; i < 4; ++i) {
    e[i] = uint8_t(low >> (8 * i));
    e[8 + i] = uint8_t(high >> (8 * i));
  }
  e[4] = uint8_t(plow);
  e[5] = uint8_t(plow >> 8);
  e[12] = uint8_t(phigh);
  e[13] = uint8_t(phigh >> 8);
  e[6] = tlow;
  e[14] = thigh;
  e[7] = e[15] = proto;
  return e;
}

TEST(FiltTextTest, RangeEntries) {
  // Full ranges are left out of the text: ports 0-65535 vanish for UDP, and types 0-255 vanish for
  // ICMP. One type with all codes still prints the brackets, with nothing after the comma.
  // Protocol 50 has no name here and prints as a number.
  struct Case {
    filt_range_entry e;
    const char* text;
  } cases[] = {
      {entry(0x0A000000, 0x0A0000FF, 17, 0, 65535, 0, 0), "10.0.0.0-10.0.0.255:udp"},
      {entry(0x0A000000, 0x0A0000FF, 1, 0x0000, 0xFFFF, 0, 255), "10.0.0.0-10.0.0.255:icmp"},
      {entry(0x0A000000, 0x0A0000FF, 1, 0x0000, 0xFFFF, 8, 8), "10.0.0.0-10.0.0.255:icmp[8, ]"},
      {entry(0x0A000000, 0x0A0000FF, 1, 0x0000, 0x03FF, 3, 3), "10.0.0.0-10.0.0.255:icmp[3, 0-3]"},
      {entry(0xC0A80001, 0xC0A80001, 6, 443, 443, 0, 0), "192.168.0.1:tcp:443"},
      {entry(0xC0A80001, 0xC0A80001, 6, 1024, 65535, 0, 0), "192.168.0.1:tcp:1024-65535"},
      {entry(0xC0A80001, 0xC0A80001, 50, 0, 0, 0, 0), "192.168.0.1:50"},
      {filt_any_entry(), "0.0.0.0-255.255.255.255"},
  };
  for (const auto& c : cases) {
    std::string out;
    filt_print_entries(out, &c.e, &c.e + 1);
    EXPECT_EQ(out, c.text);
  }
  filt_range_entry two[] = {cases[0].e, cases[4].e};
  // Printing appends to the text already there, and the comma goes only between entries.
  std::string out = "x ";
  filt_print_entries(out, two, two + 2);
  EXPECT_EQ(out, "x 10.0.0.0-10.0.0.255:udp, 192.168.0.1:tcp:443");
  // A range of protocols prints as numbers, even though 6 and 17 have names when they stand alone.
  filt_range_entry protos = filt_any_entry();
  protos[7] = 6;
  protos[15] = 17;
  out.clear();
  filt_print_entries(out, &protos, &protos + 1);
  EXPECT_EQ(out, "0.0.0.0-255.255.255.255:6-17");
}

TEST(FiltTextTest, ContextsAndSaLists) {
  std::string out;
  filt_print_contexts(out, 0, nullptr);
  EXPECT_EQ(out, "none");
  // A count of 2 reads four values: the second pair is printed before the slash and the first pair
  // after it.
  const uint32_t values[] = {1, 2, 30, 40};
  out.clear();
  filt_print_contexts(out, 2, values);
  EXPECT_EQ(out, "[30, 40/1, 2]");
  // Each SA takes 8 bytes: the SPI in network order, then the protocol as a little-endian 32-bit
  // number (50 ESP, 51 AH, 108 IPcomp).
  const uint8_t in[] = {0x12, 0x34, 0xAB, 0xCD, 50, 0, 0, 0, 0x00, 0x00, 0x10, 0x01, 51, 0, 0, 0};
  const uint8_t outl[] = {0xDE, 0xAD, 0xBE, 0xEF, 50, 0, 0, 0};
  const uint8_t comp[] = {0x00, 0x00, 0x01, 0x00, 108, 0, 0, 0};
  out.clear();
  lpsadb_print_sa_lists(out, in, 2, outl, 1);
  EXPECT_EQ(out, " in: esp(1234ABCD),ah(00001001) out: esp(DEADBEEF)");
  out.clear();
  // A null list is accepted with a count of 0, and its label is still printed.
  lpsadb_print_sa_lists(out, comp, 1, nullptr, 0);
  EXPECT_EQ(out, " in: ipcomp(00000100) out: ");
}

TEST(FiltTextTest, Endpoints) {
  // UDP (17) is the unnamed default, while another protocol is named before the port.
  struct Case {
    IkeEndpointRecord endpoint;
    const char* text;
  } cases[] = {
      {{0xC0A80001, 500, 17, 0}, "192.168.0.1:500"},
      {{0xC0A80001, 4500, 6, 0}, "192.168.0.1:tcp:4500"},
  };
  for (const auto& c : cases) {
    std::string out = "peer ";
    lpsadb_append_endpoint(out, c.endpoint);
    EXPECT_EQ(out, std::string("peer ") + c.text);
  }
}

TEST(FiltSelectorTest, FirewallProcedureIterator) {
  // The explicit length of 11 keeps the embedded NULs; built from the literal alone, the string
  // would end after natx. Each name ends with a NUL, and one more NUL ends the list.
  const std::string list("natx\0fw2y\0\0", 11);
  filt_fwproc_iter it(&list);
  std::vector<std::string> seen;
  for (bool more = it.first(); more; more = it.next()) seen.push_back(it.current());
  EXPECT_EQ(seen, (std::vector<std::string>{"natx", "fw2y"}));
  const std::string empty("\0", 1);
  filt_fwproc_iter none(&empty);
  EXPECT_FALSE(none.first());
}

}  // namespace
