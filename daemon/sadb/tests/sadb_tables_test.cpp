// The SA database's tables: SA indexes, bundle ids, SPI and CPI allocation, lookups and short texts.
#include <sadb/sadb_tables.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>
#include <sadb/sadb_reports.h>

#include <vt_test/depth.h>

#include "sadb_test_util.h"

#include <span>

#include <wire/hex.h>

namespace {

using namespace sadb_test;

// The tables and the byte script are process-wide, so both are cleared around a test. Script bytes
// left behind, such as the four that SpiDrawsSkipReservedAndHeldValues leaves unread, would
// otherwise become the next test's first draw.
class SadbTables : public ::testing::Test {
protected:
  // reset_tables also puts last_bundle_id and the stats back to zero; tests that expect id 1
  // first, or exact pair counts, depend on that.
  void SetUp() override { reset_tables(); }
  // reset_tables takes the exclusive lock itself. A guard taken in a test body is a local there,
  // so it is gone before this runs.
  void TearDown() override {
    reset_tables();
    script().clear();
  }
};

// An index is bundle * 8 + slot * 2 + direction: bundle 1, slot 2, direction 1 gives 8 + 4 + 1 =
// 13. That leaves 29 bits for the bundle, so 0x1FFFFFFF with slot 3 and direction 1 fills all 32
// bits.
TEST_F(SadbTables, SaIndexDecodesToBundleSlotAndDirection) {
  struct Row {
    uint32_t bundle, slot, direction, index;
  } rows[] = {
      {1, 1, 0, 10},
      {1, 1, 1, 11},
      {1, 2, 0, 12},
      {1, 2, 1, 13},
      {1, 3, 0, 14},
      {1, 3, 1, 15},
      {0x1FFFFFFF, 3, 1, 0xFFFFFFFFu},
      {1000, 3, 0, 8 * 1000 + 6},
  };
  for (const auto& r : rows) {
    const uint32_t pair = lpsadb_pair_id(r.bundle, r.slot);
    EXPECT_EQ(lpsadb_sa_index(pair, r.direction), r.index);
    EXPECT_EQ(lpsadb_index_bundle(r.index), r.bundle);
    EXPECT_EQ(lpsadb_index_slot(r.index), r.slot);
    EXPECT_EQ(lpsadb_index_direction(r.index), r.direction);
    EXPECT_EQ(lpsadb_index_pair(r.index), pair);
  }
}

TEST_F(SadbTables, BundleIdsWrapAndSkipLiveIds) {
  EXPECT_EQ(lpsadb_next_bundle_id(), 1u);
  EXPECT_EQ(lpsadb_next_bundle_id(), 2u);
  // insert takes the exclusive lock itself, so it has to come before the guard below.
  insert(make_bundle(1, 1u << 2), owner_of(7));
  {
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    // The key 2 is what blocks the id. The bundle it points to has id 1 and only lends a valid
    // pointer.
    lpsadb_tables().ipcomp_handover[2] = lpsadb_find_bundle(1);
    // One below the highest id, so the next call returns the last 29-bit value and the one after
    // it has to wrap.
    lpsadb_tables().last_bundle_id = 0x1FFFFFFE;
    EXPECT_EQ(lpsadb_next_bundle_id(), 0x1FFFFFFFu);
    // 1 is a live bundle, 2 an IPcomp pair handed over.
    EXPECT_EQ(lpsadb_next_bundle_id(), 3u);
    EXPECT_EQ(lpsadb_next_bundle_id(), 4u);
    // This entry was made by hand and belongs to no real handover, so it is taken out again while
    // the lock is still held.
    lpsadb_tables().ipcomp_handover.clear();
  }
}

// Kind 0 draws from the AH set and kind 1 from the ESP set. SPIs are held in network order, hence
// the ntohl before the range check.
TEST_F(SadbTables, SpisAreFreshAboveTheReservedRange) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 100000; ++i) {
    const uint32_t kind = uint32_t(i & 1);
    const uint32_t spi = lpsadb_alloc_spi(kind);
    ASSERT_GE(ntohl(spi), 256u);
    // Either set must not repeat a value while it is held.
    ASSERT_TRUE(seen.insert(uint64_t(spi) << 1 | kind).second);
    ASSERT_TRUE(lpsadb_spi_in_use(kind ? LPSADB_PROTO_ESP : LPSADB_PROTO_AH, spi));
  }
  // Undoes the packing above: the lowest bit is the kind and the rest is the SPI. The kind has to
  // be in the key because AH and ESP may hold the same number at once.
  for (uint64_t v : seen) lpsadb_release_spi(uint32_t(v & 1), uint32_t(v >> 1));
  for (uint64_t v : seen)
    ASSERT_FALSE(lpsadb_spi_in_use((v & 1) ? LPSADB_PROTO_ESP : LPSADB_PROTO_AH, uint32_t(v >> 1)));
  // Kind 2 is accepted for releasing CPIs, but this allocator does not serve it and answers 0, the
  // value for no SPI.
  EXPECT_EQ(lpsadb_alloc_spi(2), 0u);
}

// push_be queues bytes in network order and the draw copies them unchanged, so ntohl of the result
// gives back the number pushed.
TEST_F(SadbTables, SpiDrawsSkipReservedAndHeldValues) {
  push_be(0x000000FF, 4);  // reserved
  push_be(0x00000100, 4);
  // Takes two draws: 0xFF is below 256 and dropped, 0x100 is the lowest value allowed. It stays
  // held for the ESP set until the end of the test, which the later draws count on.
  EXPECT_EQ(ntohl(lpsadb_alloc_spi_from(1, scripted)), 0x100u);
  push_be(0x00000100, 4);  // held: drawn again
  push_be(0x12345678, 4);
  const uint32_t second = lpsadb_alloc_spi_from(1, scripted);
  EXPECT_EQ(ntohl(second), 0x12345678u);
  // The AH set is apart from the ESP one.
  push_be(0x12345678, 4);
  EXPECT_EQ(lpsadb_alloc_spi_from(0, scripted), second);
  lpsadb_release_spi(1, second);
  EXPECT_FALSE(lpsadb_spi_in_use(LPSADB_PROTO_ESP, second));
  EXPECT_TRUE(lpsadb_spi_in_use(LPSADB_PROTO_AH, second));
  EXPECT_FALSE(lpsadb_spi_in_use(LPSADB_PROTO_IPCOMP, second));
  // 0 is what a failed allocation returns; releasing it must leave the held values alone, and
  // 0x100 is still expected to be held below.
  lpsadb_release_spi(1, 0);
  // 100 unlucky draws give no SPI; the 101st value is never read.
  for (int i = 0; i < 100; ++i) push_be(i % 2 ? 0x00000100 : 0x00000005, 4);
  push_be(0x0BADBEEF, 4);
  EXPECT_EQ(lpsadb_alloc_spi_from(1, scripted), 0u);
  // The 100 tries used 400 bytes, so just the four bytes of the last value are left.
  EXPECT_EQ(script().size(), 4u);
  // No pair owns these SPIs, so the test gives them back itself.
  lpsadb_release_spi(1, htonl(0x100));
  lpsadb_release_spi(0, second);
}

TEST_F(SadbTables, CpisStayInRangeAndUniqueWhileHeld) {
  // The first five values lie outside 256 to 61439 and are skipped; 256, the lower end, is the
  // first one taken. A CPI draw reads two bytes, not four.
  for (uint32_t v : {0u, 64u, 255u, 61440u, 65535u, 256u}) push_be(v, 2);
  const uint32_t low = lpsadb_alloc_cpi_from(scripted);
  EXPECT_EQ(low, uint32_t(htons(256)));
  // 256 is still held, so this draw is passed over and the next, the upper end of the range, is
  // taken.
  push_be(256, 2);
  push_be(61439, 2);
  const uint32_t high = lpsadb_alloc_cpi_from(scripted);
  EXPECT_EQ(high, uint32_t(htons(61439)));
  EXPECT_TRUE(lpsadb_cpi_in_use(low));
  lpsadb_release_spi(2, low);
  EXPECT_FALSE(lpsadb_cpi_in_use(low));
  lpsadb_release_spi(2, high);

  std::set<uint32_t> held;
  // The range has 61184 values, so with 20000 held about a third of it is taken and draws often
  // hit a held CPI. A count near the size of the range would leave hardly any free value to find.
  const size_t n = vt_test::cases(20000);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t cpi = lpsadb_alloc_cpi();
    ASSERT_NE(cpi, 0u);
    // A CPI is a 16-bit network order value in a 32-bit variable; the upper half must be zero or
    // the cast below would hide stray bits.
    ASSERT_LE(cpi, 0xFFFFu);
    const uint32_t value = ntohs(uint16_t(cpi));
    ASSERT_GE(value, LPSADB_CPI_MIN);
    ASSERT_LE(value, LPSADB_CPI_MAX);
    ASSERT_TRUE(held.insert(cpi).second);
  }
  for (uint32_t c : held) lpsadb_release_spi(2, c);
}

// Destroying a bundle destroys its pairs, and a pair gives back its inbound SPI or CPI to the set
// of its protocol.
TEST_F(SadbTables, PairsReleaseTheirInboundSpi) {
  push_be(0x01020304, 4);
  push_be(0x0A0B, 2);
  auto b = std::make_unique<lpsadb_bundle>();
  // The id must be set before make_pair, which derives the pair id and both SA indexes from it.
  b->id = 5;
  lpsadb_sa_pair* esp = make_pair(*b, LPSADB_SLOT_ESP, lpsadb_alloc_spi_from(1, scripted), 1);
  lpsadb_sa_pair* ipc = make_pair(*b, LPSADB_SLOT_IPCOMP, lpsadb_alloc_cpi_from(scripted), 2);
  // Copied out now because the pairs are gone after the reset.
  const uint32_t spi = esp->in.spi, cpi = ipc->in.spi;
  EXPECT_TRUE(lpsadb_spi_in_use(LPSADB_PROTO_ESP, spi));
  EXPECT_TRUE(lpsadb_cpi_in_use(cpi));
  b.reset();
  EXPECT_FALSE(lpsadb_spi_in_use(LPSADB_PROTO_ESP, spi));
  EXPECT_FALSE(lpsadb_cpi_in_use(cpi));
}

// Pairs with the same protocol and outbound SPI hang on one ring, and the lookup walks it until
// address, port and protocol of the peer match.
TEST_F(SadbTables, OutboundLookupWalksTheRingByPeer) {
  auto a = make_bundle(1, 1u << 2);
  auto b = make_bundle(2, 1u << 2);
  auto c = make_bundle(3, 1u << 2 | 1u << 1);
  // Peers choose their SPIs on their own: three equal outbound SPIs.
  const uint32_t shared = htonl(0x7777);
  // Set before insert, because insert indexes the pairs under the outbound SPI they have at that
  // moment.
  a->esp->out.spi = b->esp->out.spi = c->esp->out.spi = shared;
  // Raw pointers are taken before the bundles are moved into the tables. The pairs stay at the
  // same address, so they can be compared with what the lookups return.
  lpsadb_sa_pair* pa = a->esp;
  lpsadb_sa_pair* pb = b->esp;
  lpsadb_sa_pair* pc = c->esp;
  lpsadb_sa_pair* ah = c->ah;
  insert(std::move(a), owner_of(10, 0x0A000001, 500));
  insert(std::move(b), owner_of(11, 0x0A000002, 4500));
  // Same address and port as the bundle before it; only the protocol, 6 against 17, tells the two
  // peers apart.
  insert(std::move(c), owner_of(12, 0x0A000002, 4500, 6));
  lpsadb_exclusive_guard guard;
  lpsadb_lock_exclusive(guard);
  EXPECT_EQ(lpsadb_find_out_sa_pair(LPSADB_PROTO_ESP, shared, {0x0A000001, 500, 17}), pa);
  EXPECT_EQ(lpsadb_find_out_sa_pair(LPSADB_PROTO_ESP, shared, {0x0A000002, 4500, 17}), pb);
  EXPECT_EQ(lpsadb_find_out_sa_pair(LPSADB_PROTO_ESP, shared, {0x0A000002, 4500, 6}), pc);
  EXPECT_EQ(lpsadb_find_out_sa_pair(LPSADB_PROTO_ESP, shared, {0x0A000003, 4500, 17}), nullptr);
  // The AH pair keeps its own outbound SPI, 3 * 16 + 8 + 1 = 57, so the shared number finds
  // nothing under AH.
  EXPECT_EQ(lpsadb_find_out_sa_pair(LPSADB_PROTO_AH, shared, {0x0A000002, 4500, 6}), nullptr);
  EXPECT_EQ(lpsadb_find_out_sa_pair(LPSADB_PROTO_AH, ah->out.spi, {0x0A000002, 4500, 6}), ah);
  EXPECT_EQ(lpsadb_find_out_sa_pair(99, shared, {0x0A000001, 500, 17}), nullptr);
  EXPECT_EQ(lpsadb_find_in_sa_pair(LPSADB_PROTO_ESP, pb->in.spi), pb);
  EXPECT_EQ(lpsadb_find_in_sa_pair(LPSADB_PROTO_AH, pb->in.spi), nullptr);
  EXPECT_EQ(lpsadb_find_in_sa_pair(7, pb->in.spi), nullptr);
  // Each pair counted once, also when indexed again, and the ring stays whole.
  lpsadb_index_sa_pair(pa);
  lpsadb_index_sa_pair(pb);
  lpsadb_index_sa_pair(pc);
  EXPECT_EQ(lpsadb_find_out_sa_pair(LPSADB_PROTO_ESP, shared, {0x0A000002, 4500, 6}), pc);
  // Three steps from a lead back to a, so the ring holds exactly the three pairs even after the
  // second indexing.
  EXPECT_EQ(pa->out_spi_ring.next->next->next, &pa->out_spi_ring);
  const lpsadb_stats& s = lpsadb_tables().stats;
  EXPECT_EQ(s.esp_pairs, 3u);
  EXPECT_EQ(s.ah_pairs, 1u);
  EXPECT_EQ(s.ipcomp_pairs, 0u);
  EXPECT_EQ(s.bundles_now, 3u);
  EXPECT_EQ(s.bundles_created, 3u);
}

TEST_F(SadbTables, OwnerListsAndDeadMarks) {
  insert(make_bundle(4, 1u << 2 | 1u << 3), owner_of(20));
  insert(make_bundle(2, 1u << 1 | 1u << 2), owner_of(20));
  auto third = make_bundle(9, 1u << 2);
  // Set before insert so that the bundle is filed under this filter when it goes in.
  third->filter = {7, 0, 0xABCD};
  insert(std::move(third), owner_of(21));
  auto fourth = make_bundle(3, 1u << 2);
  fourth->filter = {7, 0, 0xABCD};
  insert(std::move(fourth), owner_of(21));
  auto fifth = make_bundle(5, 1u << 2);
  fifth->filter = {7, 0, 0};  // policy filters are not in the by-filter set
  insert(std::move(fifth), owner_of(21));

  lpsadb_exclusive_guard guard;
  lpsadb_lock_exclusive(guard);
  // The 99 shows that the list is appended to; the ids added after it come in ascending order, not
  // in order of insertion.
  std::vector<uint32_t> ids{99};
  lpsadb_list_bundle_ids(ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{99, 2, 3, 4, 5, 9}));
  ids.clear();
  lpsadb_list_filter_bundles({7, 0, 0xABCD}, ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 9}));
  ids.clear();
  lpsadb_list_filter_bundles({7, 0, 0xABCE}, ids);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(lpsadb_bundle_owner_name(lpsadb_find_bundle(2)), "peer20");
  EXPECT_EQ(lpsadb_tables().owners.at(20)->bundle_count, 2u);

  EXPECT_TRUE(lpsadb_saref_has_live_sa(20));
  EXPECT_FALSE(lpsadb_saref_has_live_sa(30));
  std::vector<uint32_t> indexes;
  // An owner that is not in the tables gives false.
  EXPECT_FALSE(lpsadb_collect_saref_pairs(30, LPSADB_DEL_DPD, indexes));
  // Bundle 4's IPcomp pair is not loaded yet: it is left out.
  lpsadb_find_bundle(4)->ipcomp->in.sa_index = 0;
  lpsadb_find_bundle(4)->ipcomp->out.sa_index = 0;
  EXPECT_TRUE(lpsadb_collect_saref_pairs(20, LPSADB_DEL_DPD, indexes));
  // Here the order is that in which the owner got its bundles, 4 before 2, then slot, then inbound
  // before outbound. Bundle 2's AH pair gives 2 * 8 + 2 = 18 and 19.
  EXPECT_EQ(indexes, (std::vector<uint32_t>{4 * 8 + 4, 4 * 8 + 5, 2 * 8 + 2, 2 * 8 + 3, 2 * 8 + 4, 2 * 8 + 5}));
  EXPECT_EQ(lpsadb_find_bundle(4)->delete_reason, uint32_t(LPSADB_DEL_DPD));
  EXPECT_FALSE(lpsadb_find_bundle(4)->ipcomp->in_dead);
  // Collecting also marks the pairs dead. The IPcomp pair left out is not marked, yet it does not
  // count as live since it is not loaded.
  EXPECT_FALSE(lpsadb_saref_has_live_sa(20));
  EXPECT_TRUE(lpsadb_saref_has_live_sa(21));
  // Unlike the collecting call, this marks pairs that are not loaded as well.
  lpsadb_mark_all_dead();
  EXPECT_FALSE(lpsadb_saref_has_live_sa(21));
  EXPECT_TRUE(lpsadb_find_bundle(4)->ipcomp->in_dead);
}

TEST_F(SadbTables, RingsJoinOnce) {
  lpsadb_ring<int> n[4];
  lpsadb_ring_join(&n[0], &n[1]);
  lpsadb_ring_join(&n[2], &n[3]);
  // Splices two rings of two into one: n1 now leads to n2, and n3 back to n0.
  lpsadb_ring_join(&n[1], &n[2]);
  // Splicing two nodes of the same ring would cut it in two, so the join has to notice that they
  // already share one.
  lpsadb_ring_join(&n[3], &n[0]);  // already one ring: nothing changes
  std::vector<lpsadb_ring<int>*> order;
  auto* node = &n[0];
  // The limit of 10 ends the walk if a broken ring never leads back to n0.
  do {
    order.push_back(node);
    node = node->next;
  } while (node != &n[0] && order.size() < 10);
  EXPECT_EQ(order, (std::vector<lpsadb_ring<int>*>{&n[0], &n[1], &n[2], &n[3]}));
  lpsadb_ring_unlink(&n[1]);
  EXPECT_EQ(n[0].next, &n[2]);
  EXPECT_EQ(n[2].prev, &n[0]);
}

TEST_F(SadbTables, ReloadFlag) {
  EXPECT_FALSE(lpsadb_reload_in_progress());
  lpsadb_set_reload_in_progress();
  EXPECT_TRUE(lpsadb_reload_in_progress());
  lpsadb_clear_reload_in_progress();
  EXPECT_FALSE(lpsadb_reload_in_progress());
}

TEST_F(SadbTables, NamesOfProtocolsAndReasons) {
  EXPECT_STREQ(lpsadb_proto_name(51), "AH");
  EXPECT_STREQ(lpsadb_proto_name(50), "ESP");
  EXPECT_STREQ(lpsadb_proto_name(108), "IPcomp");
  EXPECT_STREQ(lpsadb_proto_name(17), "???");
  // The position in the array is the reason code. The last entry, code 13, is the first one past
  // the known reasons.
  const char* reasons[] = {
      "Unknown",      "Forced",      "TimeExpired",   "TrafficExceeded", "SnOverflow",  "AuthErrorsExceeded",
      "FailToCreate", "DeleteIkeSa", "DeletePayload", "InitialContact",  "SaOutOfSync", "DPD",
      "Collision",    "Unknown"};
  for (uint32_t r = 0; r < std::size(reasons); ++r) EXPECT_STREQ(lpsadb_delete_reason_name(r), reasons[r]) << r;
  EXPECT_STREQ(lpsadb_delete_reason_name(0xFFFFFFFF), "Unknown");
}

// The flags are printed as their bytes lie in memory on a little-endian host, so 0x00002001 reads
// 01200000, while the SPI is printed as a host order number.
TEST_F(SadbTables, SaParamsText) {
  lpsadb_sa_params p;
  p.sa_index = 13;
  p.spi = htonl(0xC0FFEE01);
  p.flags = 0x00002001;
  p.dst_address = htonl(0x0A000001);
  p.dst_port = htons(4500);
  p.src_address = htonl(0xC0A80102);
  p.src_port = htons(500);
  p.log_level = 2;
  // The leading x shows that the text is appended to, not replaced.
  std::string text = "x";
  lpsadb_log_append_sa_params(text, p);
  EXPECT_EQ(text,
            "x(#13): SPI C0FFEE01, flags 01200000, addrs 10.0.0.1:4500->192.168.1.2:500, origs 0.0.0.0->0.0.0.0, "
            "ll: 2");
  // The other fields keep their values from above. The multicore note comes from the flags, and
  // the ikecfg part appears only now that its address is not zero.
  p.flags = 0x30008000;
  p.orig_src = htonl(0x01020304);
  p.orig_dst = htonl(0x05060708);
  p.ikecfg_address = htonl(0x0A0A0A0A);
  text.clear();
  lpsadb_log_append_sa_params(text, p);
  EXPECT_EQ(text,
            "(#13): SPI C0FFEE01, flags 00800030(multicore), addrs 10.0.0.1:4500->192.168.1.2:500, "
            "origs 1.2.3.4->5.6.7.8, ikecfg 10.10.10.10, ll: 2");
}

// The first two counters are not errors and stay out of the total: 5 and 6 alone give "0". The
// other five are summed, and those that are zero are not listed, as in 1 + 6 = 7.
TEST_F(SadbTables, ErrorCounts) {
  struct Row {
    uint64_t c[7];
    const char* text;
  } rows[] = {
      {{5, 6, 0, 0, 0, 0, 0}, "0"},
      {{0, 0, 1, 0, 0, 6, 0}, "7(ce: 1, le: 6)"},
      {{0, 0, 1, 2, 3, 4, 5}, "15(ce: 1, ae: 2, re: 3, le: 4, oe: 5)"},
      {{0, 0, 0, 0, 0, 0, 9}, "9(oe: 9)"},
  };
  for (const auto& r : rows) {
    std::string text;
    lpsadb_log_append_error_counts(text, r.c);
    EXPECT_EQ(text, r.text);
  }
}

// The kind decides how first and second are read: 1 is the single address first, 2 the range from
// first to second, 3 the address first with the mask second. Addresses and ports are in host
// order.
IkeTrafficSelector ts(uint8_t kind, uint8_t protocol, uint32_t first, uint32_t second, uint16_t lo, uint16_t hi) {
  IkeTrafficSelector s{};
  s.kind = kind;
  s.protocol = protocol;
  s.first = first;
  s.second = second;
  s.ports.low = lo;
  s.ports.high = hi;
  return s;
}

IkeTrafficSelector icmp(uint8_t lt, uint8_t lc, uint8_t ht, uint8_t hc) {
  IkeTrafficSelector s = ts(1, 1, 0x0A000001, 0, 0, 0);
  s.icmp.low_type = lt;
  s.icmp.low_code = lc;
  s.icmp.high_type = ht;
  s.icmp.high_code = hc;
  return s;
}

// Dumps the raw memory of the range, eight bytes for each point. The expected strings hold on a
// little-endian host, where 0x0A000001 reads 0100000a.
std::string bytes_of(const lpsadb_driver_range& r) {
  const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(&r), sizeof r);
  return wire::to_hex(b.first(8)) + " " + wire::to_hex(b.subspan(8));
}

// A field the selector leaves open spans its full width, 0 at the low point and all ones at the
// high one. For ICMP the code goes into the upper byte of the port: code 15 at the high point
// gives 0x0FFF, which the dump shows as ff0f.
TEST_F(SadbTables, SelectorsInTheEngineForm) {
  struct Row {
    IkeTrafficSelector s;
    const char* bytes;  // low point, high point: address (host order), port, type, protocol
  } rows[] = {
      {ts(1, 0, 0x0A000001, 0, 0, 0), "0100000a00000000 0100000affffffff"},
      {ts(2, 0, 0x0A000000, 0x0A0000FF, 0, 0), "0000000a00000000 ff00000affffffff"},
      {ts(3, 0, 0x0A000000, 0xFFFFFF00, 0, 0), "0000000a00000000 ff00000affffffff"},
      {ts(1, 6, 0x0A000001, 0, 80, 443), "0100000a50000006 0100000abb010006"},
      {ts(1, 17, 0x0A000001, 0, 0, 65535), "0100000a00000011 0100000affff0011"},
      {ts(1, 47, 0x0A000001, 0, 0, 0), "0100000a0000002f 0100000affffff2f"},
      // Echo request takes any code; destination unreachable keeps its codes.
      {icmp(8, 0, 8, 0), "0100000a00000801 0100000affff0801"},
      {icmp(3, 0, 3, 15), "0100000a00000301 0100000aff0f0301"},
      {icmp(0, 2, 255, 3), "0100000a00020001 0100000aff03ff01"},
  };
  for (const auto& r : rows) EXPECT_EQ(bytes_of(lpsadb_selector_to_range(r.s)), r.bytes);

  IkeSelectorPair pair{};
  pair.local = ts(1, 0, 1, 0, 0, 0);
  pair.further_local = {ts(1, 0, 2, 0, 0, 0)};
  pair.remote = ts(1, 0, 3, 0, 0, 0);
  pair.further_remote = {ts(1, 0, 4, 0, 0, 0), ts(1, 0, 5, 0, 0, 0)};
  // Remote ranges come first and remote_count tells where the local ones begin. The text further
  // down puts the local side first.
  const lpsadb_selector_list list = lpsadb_build_selector_list(pair);
  EXPECT_EQ(list.remote_count, 3u);
  ASSERT_EQ(list.ranges.size(), 5u);
  const uint32_t order[] = {3, 4, 5, 1, 2};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(list.ranges[i].low.address, order[i]);
  EXPECT_EQ(lpsadb_bundle_selectors_text(pair), "0.0.0.1, 0.0.0.2 -- 0.0.0.3, 0.0.0.4, 0.0.0.5");
}

// Even threads draw ESP SPIs and odd ones CPIs, with no table lock held around the calls, so the
// allocators must do their own locking.
TEST_F(SadbTables, SpisAreUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  const size_t per_thread = vt_test::cases(20000);
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread appends only to its own vector, and the outer vector has its full size before
      // the first thread starts, so the results need no lock.
      for (size_t i = 0; i < per_thread; ++i) got[t].push_back(t % 2 ? lpsadb_alloc_cpi() : lpsadb_alloc_spi(1));
    });
  for (auto& th : threads) th.join();
  std::set<uint32_t> spis, cpis;
  // Checked after the join in the test's own thread, where a failed ASSERT can return from the
  // test.
  for (int t = 0; t < kThreads; ++t)
    for (uint32_t v : got[t]) {
      ASSERT_NE(v, 0u);
      ASSERT_TRUE((t % 2 ? cpis : spis).insert(v).second);
    }
  for (uint32_t v : spis) lpsadb_release_spi(1, v);
  for (uint32_t v : cpis) lpsadb_release_spi(2, v);
}

// Random bundles with colliding outbound SPIs and peers against a plain model: every outbound lookup finds a pair
// of that SPI and peer, each pair is counted once, and the SNMP walk visits every owned pair once, in order.
TEST_F(SadbTables, RandomTablesAgreeWithAModel) {
  // The fixed seed and plain remainders, in place of library distributions, give the same tables
  // on any platform, so a failing round can be repeated.
  std::mt19937 rng(2027);
  const size_t rounds = vt_test::cases(200, 3);
  for (size_t round = 0; round < rounds; ++round) {
    reset_tables();
    const uint32_t bundles = 1 + rng() % 40;
    struct Entry {
      uint32_t bundle, slot, out_spi;
      lpsadb_endpoint peer;
    };
    std::vector<Entry> model;
    std::vector<lpsadb_sa_pair*> pairs;
    uint32_t id = 0;
    for (uint32_t i = 0; i < bundles; ++i) {
      // Ids rise with gaps of up to two, so the model is already in the order of bundle and slot
      // that the walk must follow.
      id += 1 + rng() % 3;
      // Gives 1 to 7 shifted by one: any mix of slot bits 1 to 3, but never an empty bundle.
      const uint32_t slots = (rng() % 7 + 1) << 1;
      auto b = make_bundle(id, slots);
      for (uint32_t s = 1; s <= 3; ++s) {
        lpsadb_sa_pair* p = b->pair(s);
        if (!p) continue;
        // Four SPIs over at most 40 bundles make collisions common. They are set before insert,
        // which indexes the pairs.
        p->out.spi = htonl(0x1000 + rng() % 4);
        pairs.push_back(p);
      }
      const uint64_t saref = 100 + rng() % 6;
      // Six owners share three addresses, so two owners can have the same peer: 100 and 103 both
      // give 0x0A000001.
      lpsadb_owner o = owner_of(saref, 0x0A000000 + uint32_t(saref % 3), 500);
      lpsadb_bundle* raw = insert(std::move(b), o);
      for (uint32_t s = 1; s <= 3; ++s)
        if (lpsadb_sa_pair* p = raw->pair(s)) model.push_back({id, s, p->out.spi, raw->owner->remote});
    }
    // The guard lives for one round, so the lock is free again when the next round calls
    // reset_tables.
    lpsadb_exclusive_guard guard;
    lpsadb_lock_exclusive(guard);
    // Indexes up to ten random pairs again; neither the rings nor the counts may change.
    for (int k = 0; k < 10 && !pairs.empty(); ++k) lpsadb_index_sa_pair(pairs[rng() % pairs.size()]);
    uint32_t counted[3] = {};
    for (const auto& e : model) {
      ++counted[e.slot - 1];
      // Pairs of different bundles can share SPI, peer and protocol, so the checks compare those
      // fields and not the pair itself.
      lpsadb_sa_pair* found = lpsadb_find_out_sa_pair(proto_of(e.slot), e.out_spi, e.peer);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->out.spi, e.out_spi);
      EXPECT_EQ(found->bundle->owner->remote, e.peer);
      EXPECT_EQ(found->in.protocol, proto_of(e.slot));
    }
    const lpsadb_stats& st = lpsadb_tables().stats;
    EXPECT_EQ(st.ah_pairs, counted[0]);
    EXPECT_EQ(st.esp_pairs, counted[1]);
    EXPECT_EQ(st.ipcomp_pairs, counted[2]);
    EXPECT_EQ(st.bundles_now, bundles);
    size_t walked = 0;
    // The walk returns the first pair with an id above the given one, so -1 starts it before them
    // all.
    int32_t index = -1;
    while (lpsadb_sa_pair* p = lpsadb_snmp_next_sa(lpsadb_tables(), index)) {
      // Keeps model[walked] in range and also ends a walk that stops advancing.
      ASSERT_LT(walked, model.size());
      EXPECT_EQ(p->bundle->id, model[walked].bundle);
      EXPECT_EQ(p->pair_id, lpsadb_pair_id(model[walked].bundle, model[walked].slot));
      index = int32_t(p->pair_id);
      ++walked;
    }
    // The loop alone would accept a walk that ends too early; this catches it.
    EXPECT_EQ(walked, model.size());
  }
}

}  // namespace
