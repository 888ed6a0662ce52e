// The driver parameter record: decoding with the processor mask clipped, the log text of a first record and of
// changes, and the record applied to the ring and the workers.
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "filter/fcache.h"
#include "pcap/params.h"
#include "start/interfaces.h"
#include "pcap/port.h"
#include "pcap/ring.h"
#include "pcap/workers.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;

namespace {

using Bytes = std::vector<uint8_t>;

// Lays out the 64-byte record: eight mask words, then eight values from offset 32. Shorter lists
// are padded with zeros, so a test names only the leading entries it cares about.
Bytes record(std::vector<uint32_t> mask, std::vector<uint32_t> values) {
  mask.resize(8, 0);
  values.resize(8, 0);
  Bytes r(64);
  for (int i = 0; i < 8; ++i) kdev::put_u32(r.data() + 4 * i, mask[size_t(i)]);
  for (int i = 0; i < 8; ++i) kdev::put_u32(r.data() + 32 + 4 * i, values[size_t(i)]);
  return r;
}

// In the order of the log text after the mask: queue length 512, packet order 0, 8192 cache lines
// of size 8, and the remaining four switches zero.
const std::vector<uint32_t> kStock = {512, 0, 8192, 8, 0, 0, 0, 0};

sm::PcapParams decoded(const Bytes& r, uint32_t processors) {
  sm::PcapParams p;
  // A failed decode is reported without stopping the test, and the default-constructed parameters
  // are returned.
  EXPECT_TRUE(sm::pcap_params_decode(r.data(), uint32_t(r.size()), processors, &p));
  return p;
}

TEST(DriverParams, MaskIsClippedToTheProcessors) {
  struct Case {
    const char* what;
    std::vector<uint32_t> mask;
    uint32_t processors;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"zero on four", {}, 4, {0xF}},
      {"bits above the count cleared", {0x35}, 4, {0x5}},
      {"33 processors", {}, 33, {0xFFFFFFFF, 1}},
      {"high words", {0, 0, 0, 0, 0, 0, 0, 0x80000000}, 256, {0, 0, 0, 0, 0, 0, 0, 0x80000000}},
      {"no present processor named means all", {0x10, 0x1}, 4, {0xF}},
  };
  // With four processors 0x35 keeps only its low four bits, 0x5. Mask {0x10, 0x1} names bits 4 and
  // 32, both absent, so clipping leaves nothing and the result becomes all four, 0xF.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const sm::PcapParams p = decoded(record(c.mask, kStock), c.processors);
    std::vector<uint32_t> want = c.want;
    want.resize(8, 0);
    EXPECT_EQ(std::vector<uint32_t>(p.threads_mask, p.threads_mask + 8), want);
  }
  sm::PcapParams p;
  // The length must be exactly 64: one byte less or more is refused like an empty or very short
  // record.
  for (uint32_t n : {0u, 12u, 63u, 65u}) {
    Bytes r = record({}, kStock);
    // Keeps at least one byte so that data() is a real pointer even for length zero.
    r.resize(std::max<uint32_t>(n, 1));
    EXPECT_FALSE(sm::pcap_params_decode(r.data(), n, 4, &p)) << n;
  }
}

TEST(DriverParams, TheFirstRecordLogsEveryKeyAndLaterOnesOnlyChanges) {
  const sm::PcapParams before;
  const sm::PcapParams first = decoded(record({}, {512, 1, 4096, 8, 1, 0, 0, 2}), 4);
  // With the last argument true every key is written without an old value, whatever `before`
  // holds.
  EXPECT_EQ(sm::pcap_params_text(before, first, true),
            "THREADS_MASK=xf, PKT_QUEUE=512, PKT_ORDER=1, FCACHE_LINES=4096, FCACHE_LINE_SIZE=8, FCACHE_ICMP=1, "
            "FCACHE_ALWAYS_INVALIDATE=0, FWD_PKT_NO_QUEUE=0, PKT_LIST=2");
  EXPECT_EQ(sm::pcap_params_text(first, first, false), "");
  const sm::PcapParams bigger = decoded(record({}, {1024, 1, 4096, 8, 1, 0, 0, 2}), 4);
  // In change mode each item ends in a space, and a comma appears only between items.
  EXPECT_EQ(sm::pcap_params_text(first, bigger, false), "PKT_QUEUE=1024 (was 512) ");
  const sm::PcapParams masked = decoded(record({0x3}, {1024, 1, 4096, 8, 0, 0, 0, 2}), 4);
  EXPECT_EQ(sm::pcap_params_text(bigger, masked, false), "THREADS_MASK=x3 (was xf) , FCACHE_ICMP=0 (was 1) ");
  // 33 processors need a second mask word. The highest nonzero word is printed first and a dot
  // separates it from the next; 26 is the length of the expected prefix.
  EXPECT_EQ(sm::pcap_params_text(before, decoded(record({}, kStock), 33), true).substr(0, 26),
            "THREADS_MASK=x1.ffffffff, ");
}

TEST(DriverParams, RandomRecordsDecodeWithinTheProcessors) {
  std::mt19937 rng(51);
  const sm::PcapParams stock;
  for (size_t n = 0; n < vt_test::cases(20000); ++n) {
    // A quarter of the records get a random length from 0 to 79, which can still be 64, so the
    // expected result is computed from the length.
    const uint32_t length = rng() % 4 == 0 ? rng() % 80 : 64;
    Bytes r(std::max<uint32_t>(length, 1));
    // Extra zero bytes make sparse masks more common than uniform random bytes would.
    for (auto& b : r) b = uint8_t(rng() % 3 == 0 ? 0 : rng());
    const uint32_t processors = 1 + rng() % 256;
    sm::PcapParams p;
    ASSERT_EQ(sm::pcap_params_decode(r.data(), length, processors, &p), length == 64) << length;
    if (length != 64) continue;
    bool any = false;
    // Walks all 256 bits: none at or above the processor count may be set, and after the loop at
    // least one must be, since an empty mask would leave no worker to take packets.
    for (uint32_t i = 0; i < 256; ++i) {
      const bool on = (p.threads_mask[i / 32] >> (i % 32)) & 1;
      ASSERT_FALSE(on && i >= processors) << "bit " << i << " of " << processors;
      any = any || on;
    }
    ASSERT_TRUE(any);
    // Offsets 32 and 60 are the first and the eighth value, so both ends of the value block are
    // checked.
    EXPECT_EQ(p.pkt_queue, kdev::get_u32(r.data() + 32));
    EXPECT_EQ(p.pkt_list, kdev::get_u32(r.data() + 60));
    EXPECT_EQ(sm::pcap_params_text(p, p, false), "");
    const std::string init = sm::pcap_params_text(stock, p, true);
    // One equals sign for the mask and one for each of the eight values, even where a value
    // matches the stock one.
    EXPECT_EQ(std::count(init.begin(), init.end(), '='), 9) << init;
  }
}

// A call buffer as the channel hands it to a handler.
Bytes call(const Bytes& payload) {
  // The payload length goes at offset 4 and the payload starts at 12, with 8 bytes left behind it.
  // Everything not written stays zero.
  Bytes buf(12 + payload.size() + 8);
  kdev::put_u32(buf.data() + 4, uint32_t(payload.size()));
  std::copy(payload.begin(), payload.end(), buf.begin() + 12);
  return buf;
}

// Returns the handler's result: 1 when the record was applied, 0 when it was refused.
int set(const Bytes& payload) {
  Bytes buf = call(payload);
  return sm::pcap_zoziduv_set_wrapper(&sm::test::engine().filter, nullptr, buf.data(), 0, buf.size());
}

TEST(DriverParams, ARecordSetsTheRingAndTheWorkers) {
  // The ring and the contexts have to exist before the threads start, and both before a record can
  // be applied to them. The engine is shared state, so the test resets its parameters here and
  // again at the end.
  ASSERT_TRUE(sm::pcap_wrap_init_(sm::test::engine().workers, 4, 512));
  ASSERT_TRUE(sm::pcap_wrap_threads_init(sm::test::engine().workers, sm::pkt_process_unchanged, nullptr));
  sm::pcap_params_reset(sm::test::engine().params);
  const uint32_t processors = kapi::active_processors();
  auto takes = [] {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < 4; ++i) v.push_back(sm::wrk_context(sm::test::engine().workers, i)->takes_packets.load());
    return v;
  };
  // Processors 0 and 2, as far as this machine has them.
  EXPECT_EQ(set(record({0x5}, {1024, 0, 8192, 8})), 1);
  EXPECT_EQ(sm::wrk_ring(sm::test::engine().workers)->capacity, 1024u);
  EXPECT_EQ(sm::pcap_pkt_queue(sm::test::engine().params), 1024u);
  // Mask 0x5 names processors 0 and 2; with two processors or fewer only worker 0 is left.
  const std::vector<uint32_t> want = {1, 0, processors > 2 ? 1u : 0u, 0};
  EXPECT_EQ(takes(), want);
  // Shifting a 32-bit value by 32 is undefined, hence the separate branch for 32 or more
  // processors.
  EXPECT_EQ(sm::pcap_params(sm::test::engine().params).threads_mask[0],
            0x5u & (processors >= 32 ? ~0u : (1u << processors) - 1));
  // Not 64 bytes: refused, nothing changes.
  Bytes longer = record({0x1}, {600});
  longer.push_back(0);
  // The refused record asks for a 600-entry ring and worker 0 alone, so an accidental change would
  // show in either check below.
  EXPECT_EQ(set(longer), 0);
  Bytes shorter = record({0x1}, {600});
  shorter.pop_back();
  EXPECT_EQ(set(shorter), 0);
  EXPECT_EQ(sm::wrk_ring(sm::test::engine().workers)->capacity, 1024u);
  EXPECT_EQ(takes(), want);
  // Zero keeps the ring; an all-zero mask gives every worker.
  EXPECT_EQ(set(record({}, {0})), 1);
  EXPECT_EQ(sm::wrk_ring(sm::test::engine().workers)->capacity, 1024u);
  // The effective queue length stays at 1024 while the stored record keeps the 0 it was sent, so
  // the two accessors differ here.
  EXPECT_EQ(sm::pcap_pkt_queue(sm::test::engine().params), 1024u);
  EXPECT_EQ(sm::pcap_params(sm::test::engine().params).pkt_queue, 0u);
  // An empty mask is widened to the processors present, so on a machine with fewer than four the
  // later workers still take nothing.
  const std::vector<uint32_t> all = {1, processors > 1 ? 1u : 0u, processors > 2 ? 1u : 0u, processors > 3 ? 1u : 0u};
  EXPECT_EQ(takes(), all);
  EXPECT_EQ(set(record({}, {512})), 1);
  EXPECT_EQ(sm::wrk_ring(sm::test::engine().workers)->capacity, 512u);
  sm::pcap_params_reset(sm::test::engine().params);
  sm::fcache_fini(sm::test::engine().filter.fcache);  // the caches live on the workers
  sm::pcap_wrap_fini(sm::test::engine().workers);
}

}  // namespace
