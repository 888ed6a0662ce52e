// Reassembly tables and IPv4 fragmentation: the refusals, trims, budget and expiry of the tables, the fragment
// sizes of the cutter, and a randomized round trip (cut, shuffle, duplicate, reassemble) against the original.
#include <gtest/gtest.h>
#include <vt_test/depth.h>
#include <vt_test/python.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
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

// The joined datagram takes the header of its fragment at offset 0: a fragment whose bytes would end past 65,535
// with that header (options included) is refused, whichever of the two came first.
TEST_F(Reasm, TheFirstFragmentsOptionsCountTowardsTheLimit) {
  using R = sm::ReasmResult;
  struct LimitCase {
    const char* name;
    uint16_t id;
    bool first_before;  // the 60-byte-header first fragment comes before the other one
    uint32_t off, len;  // the other fragment (20-byte header, the last one)
    R first, other;
  };
  const LimitCase cases[] = {
      {"ends at 65,535 with the options", 1, true, 65472, 3, R::keep, R::keep},
      {"ends past it: the later fragment", 2, true, 65504, 8, R::keep, R::invalid},
      {"ends past it: the later first fragment", 3, false, 65504, 8, R::invalid, R::keep},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes with_options = datagram(65475, c.id, 60), plain = datagram(65515, c.id, 20);
    const Bytes first = fragment(with_options, 0, 1480, true), other = fragment(plain, c.off, c.len, false);
    if (c.first_before) {
      EXPECT_EQ(add(first), c.first);
      EXPECT_EQ(add(other), c.other);
    } else {
      EXPECT_EQ(add(other), c.other);
      EXPECT_EQ(add(first), c.first);
    }
    EXPECT_EQ(sm::reasm_datagrams(0), 1u);
    for (uint32_t s = 0; s < sm::kReasmLifetime; ++s) sm::reasm_expire_tick();
    EXPECT_EQ(sm::reasm_datagrams(0), 0u);
    EXPECT_EQ(sm::reasm_budget_left(0), sm::kReasmBudget);
  }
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

// A large-send TCP packet: one TCP header in front of `data` bytes, flags FIN|PSH|CWR|ACK, sequence 0xFFFFFF00 (so
// that the segments' numbers wrap).
Bytes large_send(uint32_t data) {
  Bytes p = datagram(20 + data, 9, 20, 6);
  const uint8_t tcp[20] = {0x30, 0x39, 0x00, 0x50, 0xFF, 0xFF, 0xFF, 0x00, 0, 0, 0, 1, 0x50, 0x99, 0xFF, 0xFF};
  std::memcpy(&p[20], tcp, 20);
  p[6] = 0x40;  // DF, as the stack sends them
  fix(p);
  return p;
}

uint16_t tcp_sum(const uint8_t* ip) {
  const uint32_t h = (ip[0] & 0xF) * 4u, total = uint32_t(ip[2]) << 8 | ip[3];
  Bytes b(ip + 12, ip + 20);
  b.insert(b.end(), {0, 6, uint8_t((total - h) >> 8), uint8_t(total - h)});
  b.insert(b.end(), ip + h, ip + total);
  return sm::inet_cksum(b.data(), uint32_t(b.size()));
}

// The segments a NIC would make: MSS-sized data, numbers advanced by the data offset, FIN and PSH on the last only,
// CWR on the first only, good checksums (ours, and scapy's when it is installed). MSS below 8 and a non-TCP packet
// are refused unchanged.
TEST(Fragment, LargeSendIsCutIntoMssSegments) {
  struct SegCase {
    uint32_t data, mss;
    int rc;
    std::vector<uint32_t> sizes;
  };
  const SegCase cases[] = {
      {4000, 1448, 0, {1448, 1448, 1104}},
      {1448, 1448, 0, {1448}},
      {30, 8, 0, {8, 8, 8, 6}},
      {100, 7, -1, {}},
  };
  std::string files;
  for (const SegCase& c : cases) {
    SCOPED_TRACE(c.mss);
    const Bytes big = large_send(c.data);
    sm::pkt_seg* s = nullptr;
    std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(big.size()), 0), big.data(), big.size());
    uint32_t made = 0;
    ASSERT_EQ(sm::tcp_segment(&s, c.mss, false, true, &made), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(Bytes(s->ip(), s->ip() + s->ip_len), big);
      sm::pkt_free(s);
      continue;
    }
    std::vector<uint32_t> sizes;
    uint32_t at = 0;
    for (sm::pkt_seg* f = s; f; f = f->next) {
      const uint8_t* ip = f->ip();
      const uint32_t total = uint32_t(ip[2]) << 8 | ip[3];
      ASSERT_EQ(total, f->ip_len);
      EXPECT_EQ(sm::inet_cksum(ip, 20), 0);
      EXPECT_EQ(tcp_sum(ip), 0);
      const uint32_t seq = uint32_t(ip[24]) << 24 | ip[25] << 16 | ip[26] << 8 | ip[27];
      EXPECT_EQ(seq, 0xFFFFFF00u + at);
      const bool first = f == s, last = f->next == nullptr;
      EXPECT_EQ(ip[33], uint8_t(0x10 | (first ? 0x80 : 0) | (last ? 0x09 : 0)));
      EXPECT_EQ(Bytes(ip + 40, ip + total), Bytes(big.begin() + 40 + at, big.begin() + 40 + at + (total - 40)));
      at += total - 40;
      sizes.push_back(total - 40);
      const std::string file = "/tmp/lso_" + std::to_string(getpid()) + "_" + std::to_string(files.size()) + ".bin";
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(ip), total);
      files += " " + file;
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(made + 1, c.sizes.size());
    sm::pkt_free(s);
  }
  Bytes udp = datagram(3000);
  sm::pkt_seg* s = nullptr;
  std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(udp.size()), 0), udp.data(), udp.size());
  uint32_t made = 0;
  EXPECT_EQ(sm::tcp_segment(&s, 1448, false, true, &made), -1);
  sm::pkt_free(s);

  // scapy recomputes both checksums of every segment.
  const std::string py = vt_test::python();
  if (!py.empty() && std::system((py + " -c 'import scapy' 2>/dev/null").c_str()) == 0) {
    const std::string script =
        "import sys\n"
        "from scapy.all import IP, TCP, raw\n"
        "for f in sys.argv[1:]:\n"
        "    p = IP(open(f, 'rb').read())\n"
        "    ic, tc = p.chksum, p[TCP].chksum\n"
        "    del p.chksum; del p[TCP].chksum\n"
        "    q = IP(raw(p))\n"
        "    assert (q.chksum, q[TCP].chksum) == (ic, tc), f\n";
    EXPECT_EQ(std::system((py + " -c \"" + script + "\"" + files).c_str()), 0);
  }
  for (size_t at = 1; at < files.size();) {
    const size_t end = files.find(' ', at);
    std::remove(files.substr(at, end - at).c_str());
    at = end == std::string::npos ? files.size() : end + 1;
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
