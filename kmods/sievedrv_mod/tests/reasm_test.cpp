// Reassembly tables and IPv4 fragmentation: the refusals, trims, budget and expiry of the tables, the fragment
// sizes of the cutter, and a randomized round trip (cut, shuffle, duplicate, reassemble) against the original.
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "core/pkt.h"
#include "disp/disp.h"
#include "disp/reasm.h"
#include "pcap/port.h"
#include "pcap/workers.h"

namespace sm = sievedrv_mod;

namespace {

using Bytes = std::vector<uint8_t>;

void set16(Bytes& p, size_t at, uint32_t v) {
  p[at] = uint8_t(v >> 8);
  p[at + 1] = uint8_t(v);
}

void fix(Bytes& p) {
  const uint32_t h = (p[0] & 0xF) * 4u;
  p[10] = p[11] = 0;
  set16(p, 10, sm::inet_cksum(p.data(), h));
}

// An IPv4 packet with header length h and payload bytes that differ by position.
Bytes datagram(uint32_t payload, uint16_t id = 7, uint32_t h = 20, uint8_t proto = 17) {
  Bytes p(h + payload, 0);
  p[0] = uint8_t(0x40 | h / 4);
  set16(p, 2, h + payload);
  set16(p, 4, id);
  p[8] = 64;
  p[9] = proto;
  const uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {10, 0, 0, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  for (uint32_t i = 20; i < h; ++i) p[i] = 1;  // NOP options
  for (uint32_t i = 0; i < payload; ++i) p[h + i] = uint8_t(i * 13 + (i >> 8));
  fix(p);
  return p;
}

// The fragment of `whole` carrying payload [off, off + len).
Bytes fragment(const Bytes& whole, uint32_t off, uint32_t len, bool more) {
  const uint32_t h = (whole[0] & 0xF) * 4u;
  Bytes p(whole.begin(), whole.begin() + h);
  p.insert(p.end(), whole.begin() + h + off, whole.begin() + h + off + len);
  set16(p, 2, h + len);
  set16(p, 6, off / 8 | (more ? 0x2000 : 0));
  fix(p);
  return p;
}

sm::ReasmResult add(const Bytes& p, Bytes* whole = nullptr, uint32_t* n = nullptr, uint32_t table = 0) {
  sm::pkt_seg* seg = nullptr;
  uint32_t count = 0;
  const sm::ReasmResult r = sm::reasm_add(table, p.data(), uint32_t(p.size()), &seg, &count);
  if (seg) {
    if (whole) whole->assign(seg->ip(), seg->ip() + seg->ip_len);
    sm::pkt_free(seg);
  }
  if (n) *n = count;
  return r;
}

class Reasm : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(sm::reasm_init(false)); }
  void TearDown() override { sm::reasm_fini(); }
};

TEST_F(Reasm, RefusalsTrimsAndCompletion) {
  using R = sm::ReasmResult;
  const Bytes d = datagram(64);
  // A non-last fragment whose payload is no multiple of 8.
  EXPECT_EQ(add(fragment(d, 0, 12, true)), R::invalid);
  // A fragment that would end past 65,535 bytes.
  Bytes big = fragment(datagram(1480), 0, 1480, true);
  set16(big, 6, (65535 - 20 - 1480 + 8) / 8 | 0x2000);
  fix(big);
  EXPECT_EQ(add(big), R::invalid);
  EXPECT_EQ(sm::reasm_datagrams(0), 0u);

  EXPECT_EQ(add(fragment(d, 0, 24, true)), R::keep);
  EXPECT_EQ(add(fragment(d, 8, 8, true)), R::duplicate);               // wholly inside
  EXPECT_EQ(add(fragment(d, 48, 16, false)), R::keep);                 // the last one
  EXPECT_EQ(add(fragment(datagram(72), 64, 8, false)), R::duplicate);  // past the end
  // Overlaps its predecessor by 8 bytes: trimmed and kept; the datagram is now whole.
  Bytes whole;
  uint32_t n = 0;
  EXPECT_EQ(add(fragment(d, 16, 32, true), &whole, &n), R::whole);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(whole, d);
  EXPECT_EQ(sm::reasm_datagrams(0), 0u);
  EXPECT_EQ(sm::reasm_budget_left(0), sm::kReasmBudget);
}

TEST_F(Reasm, TheBudgetEvictsTheDatagramThatWouldExceedIt) {
  using R = sm::ReasmResult;
  // Each datagram of one 1,480-byte fragment costs 1,500 + 24 + 96 + 144 bytes.
  uint32_t kept = 0;
  R r = R::keep;
  for (uint16_t id = 1; id < 2000 && r == R::keep; ++id) {
    const Bytes d = datagram(2960, id);
    r = add(fragment(d, 0, 1480, true), nullptr, nullptr, 5);
    if (r == R::keep) ++kept;
  }
  EXPECT_EQ(r, R::nomem);
  EXPECT_EQ(kept, 1000000u / 1764u);
  EXPECT_EQ(sm::reasm_datagrams(5), kept);
  EXPECT_GE(sm::reasm_budget_left(5), 0);
  // A fragment of a held datagram that does not fit evicts its datagram.
  const Bytes d = datagram(2960, 1);
  const int64_t left = sm::reasm_budget_left(5);
  Bytes large = fragment(datagram(64000, 1), 1480, 62520, true);
  EXPECT_EQ(add(large, nullptr, nullptr, 5), R::nomem);
  EXPECT_EQ(sm::reasm_datagrams(5), kept - 1);
  EXPECT_GT(sm::reasm_budget_left(5), left);
  (void)d;
}

TEST_F(Reasm, AnIncompleteDatagramExpiresAfterTwentySeconds) {
  const uint64_t drop0 = sm::disp_stat_get(sm::DISP_IN_STAT_DROP);
  const uint64_t out_drop0 = sm::disp_stat_get(sm::DISP_OUT_STAT_DROP);
  const Bytes d = datagram(4000);
  ASSERT_EQ(add(fragment(d, 0, 1480, true)), sm::ReasmResult::keep);
  ASSERT_EQ(add(fragment(d, 2960, 1040, false)), sm::ReasmResult::keep);
  ASSERT_EQ(add(fragment(d, 0, 1480, true), nullptr, nullptr, sm::reasm_table_out(17)), sm::ReasmResult::keep);
  for (int s = 0; s < 19; ++s) EXPECT_EQ(sm::reasm_expire_tick(), 0u);
  EXPECT_EQ(sm::reasm_datagrams(0), 1u);
  EXPECT_EQ(sm::reasm_expire_tick(), 3u);
  EXPECT_EQ(sm::reasm_datagrams(0), 0u);
  EXPECT_EQ(sm::disp_stat_get(sm::DISP_IN_STAT_DROP) - drop0, 2u);
  EXPECT_EQ(sm::disp_stat_get(sm::DISP_OUT_STAT_DROP) - out_drop0, 1u);
  EXPECT_EQ(sm::reasm_budget_left(0), sm::kReasmBudget);
  // The late middle fragment starts a new datagram.
  EXPECT_EQ(add(fragment(d, 1480, 1480, true)), sm::ReasmResult::keep);
}

struct CutCase {
  uint32_t h, payload, mtu;
  int rc;
  std::vector<uint32_t> slices;
};

TEST(Fragment, SlicesFollowTheMtu) {
  const CutCase cases[] = {
      {24, 100, 31, -1, {}},
      {24, 100, 32, 0, {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 4}},
      {20, 2952, 1500, 0, {1480, 1472}},
      {24, 3000, 1500, 0, {1472, 1472, 56}},
      {20, 1480, 1500, 0, {1480}},  // fits: unchanged
      {60, 200, 100, 0, {40, 40, 40, 40, 40}},
  };
  for (const CutCase& c : cases) {
    const Bytes d = datagram(c.payload, 9, c.h);
    sm::pkt_seg* s = nullptr;
    uint8_t* ip = sm::pkt_alloc(&s, 0, 0, uint32_t(d.size()), 0);
    ASSERT_NE(ip, nullptr);
    std::memcpy(ip, d.data(), d.size());
    uint32_t made = 0;
    EXPECT_EQ(sm::ip_fragment(&s, c.mtu, false, &made), c.rc) << c.h << "/" << c.mtu;
    if (c.rc == 0) {
      std::vector<uint32_t> got;
      uint32_t at = 0;
      for (sm::pkt_seg* f = s; f; f = f->next) {
        const uint8_t* p = f->ip();
        const uint32_t total = uint32_t(p[2]) << 8 | p[3];
        ASSERT_EQ(total, f->ip_len);
        ASSERT_LE(total, std::max<uint32_t>(c.mtu, uint32_t(d.size())));
        EXPECT_EQ(sm::inet_cksum(p, c.h), 0);
        const uint32_t off = ((uint32_t(p[6]) << 8 | p[7]) & 0x1FFF) * 8u;
        const bool more = p[6] & 0x20;
        EXPECT_EQ(off, at);
        EXPECT_EQ(more, f->next != nullptr);
        EXPECT_EQ(0, std::memcmp(p + c.h, d.data() + c.h + off, total - c.h));
        at += total - c.h;
        got.push_back(total - c.h);
      }
      EXPECT_EQ(got, c.slices) << c.h << "/" << c.mtu;
      EXPECT_EQ(made + 1, c.slices.size());
    }
    sm::pkt_free(s);
  }
}

TEST_F(Reasm, RandomCutsShuffledAndRepeatedComeBackWhole) {
  std::mt19937 rng(56);
  for (size_t n = 0; n < vt_test::cases(2000); ++n) {
    const uint32_t h = 20 + 4 * (rng() % 3);
    const Bytes d = datagram(1 + rng() % 9000, uint16_t(n), h, uint8_t(rng() % 2 ? 17 : 50));
    // Fragments of random 8-byte multiples, some overlapping their neighbours.
    const uint32_t payload = uint32_t(d.size()) - h;
    std::vector<Bytes> frags;
    for (uint32_t off = 0; off < payload;) {
      uint32_t len = 8 * (1 + rng() % 200);
      if (off + len >= payload) len = payload - off;
      frags.push_back(fragment(d, off, len, off + len < payload));
      if (rng() % 5 == 0 && off >= 8)
        frags.push_back(fragment(d, off - 8, std::min(len + 8, payload - off + 8), off + len < payload));
      off += len;
    }
    if (frags.size() > 1 && rng() % 3 == 0) frags.push_back(frags[rng() % frags.size()]);
    std::shuffle(frags.begin(), frags.end(), rng);
    Bytes whole;
    int wholes = 0;
    for (const Bytes& f : frags) {
      const sm::ReasmResult r = add(f, &whole);
      ASSERT_NE(r, sm::ReasmResult::invalid);
      ASSERT_NE(r, sm::ReasmResult::nomem);
      if (r == sm::ReasmResult::whole) {
        ++wholes;
        ASSERT_EQ(whole, d) << n;
      }
    }
    // Repeats after completion start a new datagram (which may complete again from the copies, or expires).
    EXPECT_GE(wholes, 1) << n;
    while (sm::reasm_datagrams(0) + sm::reasm_datagrams(1)) sm::reasm_expire_tick();
  }
}

}  // namespace
