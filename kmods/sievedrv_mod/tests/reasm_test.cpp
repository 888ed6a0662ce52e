// Reassembly tables and IPv4 fragmentation: the refusals and trims of the tables, the classification bytes, the
// decision a datagram's later fragments follow, admission, the budget, the expiry and its batches, the reader/writer
// lock, workers sharing a table, the fragment sizes of the cutter over packet lists, and randomized round trips.
#include <gtest/gtest.h>
#include <wire/bytes.h>
#include <vt_test/depth.h>
#include <vt_test/python.h>
#include <vt_test/wait.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/pkt.h"
#include "core/rwlock.h"
#include "disp/reasm.h"
#include "pcap/port.h"
#include "pcap/workers.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;

namespace {

using Bytes = std::vector<uint8_t>;
using R = sm::ReasmResult;

void fix(Bytes& p) {
  const uint32_t h = (p[0] & 0xF) * 4u;
  p[10] = p[11] = 0;
  wire::store_be16(p.data() + 10, uint16_t(sm::inet_cksum(p.data(), h)));
}

// An IPv4 packet with header length h and payload bytes that differ by position.
Bytes datagram(uint32_t payload, uint16_t id = 7, uint32_t h = 20, uint8_t proto = 17) {
  Bytes p(h + payload, 0);
  p[0] = uint8_t(0x40 | h / 4);
  wire::store_be16(p.data() + 2, uint16_t(h + payload));
  wire::store_be16(p.data() + 4, uint16_t(id));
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
  wire::store_be16(p.data() + 2, uint16_t(h + len));
  wire::store_be16(p.data() + 6, uint16_t(off / 8 | (more ? 0x2000 : 0)));
  fix(p);
  return p;
}

// A segment holding exactly the packet: its charge is the 24-byte segment header plus its length.
sm::pkt_seg* seg_of(const Bytes& p) {
  sm::pkt_seg* s = nullptr;
  uint8_t* ip = sm::pkt_alloc(&s, 0, 0, uint32_t(p.size()), 0);
  if (ip) std::memcpy(ip, p.data(), p.size());
  return s;
}
Bytes bytes_of(const sm::pkt_seg* s) { return Bytes(s->ip(), s->ip() + s->ip_len); }

// The datagram of a chain the table handed over, joined.
Bytes joined(sm::pkt_seg* chain) {
  sm::pkt_seg* j = sm::pkt_join(chain, uint32_t(sm::pkt_length(chain)), 0, 0, false);
  if (!j) {
    sm::pkt_free(chain);
    return {};
  }
  Bytes b = bytes_of(j);
  sm::pkt_free(j);
  return b;
}

std::atomic<uint32_t> g_released{0};
std::atomic<uint32_t> g_expired{0};
void count_release(void*) { g_released.fetch_add(1); }
void count_expired(void*, uint32_t, sm::pkt_seg* fragments, uint32_t n) {
  g_expired.fetch_add(n);
  sm::pkt_free(fragments);
}

// What adding one fragment gave. At the table level alone a classifiable datagram is held until it is whole.
struct Added {
  R r = R::invalid;
  Bytes whole;
  uint32_t fragments = 0;
};
Added add(const Bytes& p, uint32_t table = 7) {
  sm::ReasmAdd a;
  a.seg = seg_of(p);
  Added out;
  out.r = sm::reasm_add(sm::test::engine().disp.reasm, table, &a);
  if (out.r == R::classify) sm::reasm_hold_whole(a.dgram);
  if (a.dgram) sm::reasm_put(a.dgram);
  if (a.seg) sm::pkt_free(a.seg);
  if (a.whole) {
    out.fragments = a.fragments;
    out.whole = joined(a.whole);
  }
  return out;
}

class Reasm : public ::testing::Test {
protected:
  void SetUp() override {
    const sm::ReasmOps ops{count_release, count_expired};
    ASSERT_TRUE(sm::reasm_tables_create(sm::test::engine().disp.reasm, false, ops, false));
    ASSERT_TRUE(sm::reasm_tables_create(sm::test::engine().disp.reasm, true, ops, false));
    g_expired = 0;
  }
  void TearDown() override {
    sm::reasm_tables_destroy(sm::test::engine().disp.reasm, true);
    sm::reasm_tables_destroy(sm::test::engine().disp.reasm, false);
  }
  static void expire_all() {
    for (uint32_t s = 0; s < sm::kReasmLifetime; ++s) sm::reasm_expire_tick(sm::test::engine().disp.reasm);
  }
  static void expect_empty() {
    for (uint32_t t = 0; t < sm::kReasmTables; ++t) {
      EXPECT_EQ(sm::reasm_datagrams(sm::test::engine().disp.reasm, t), 0u) << t;
      EXPECT_EQ(sm::reasm_budget_left(sm::test::engine().disp.reasm, t), sm::kReasmBudget) << t;
    }
  }
};

struct Piece {
  uint32_t off, len;
  bool more;
  R result;
};

// The refusals and trims of one datagram's fragments, in the order given, on a table that needs no
// classification bytes (its first fragment makes it classifiable; here it is then held until whole).
TEST_F(Reasm, RefusalsTrimsAndCompletion) {
  struct Case {
    const char* name;
    uint32_t payload;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"12 bytes with more to come", 64, {{0, 12, true, R::invalid}}},
      {"ending past 65,535 bytes", 65515, {{65512, 8, true, R::invalid}}},
      {"wholly inside bytes held", 64, {{0, 24, true, R::classify}, {8, 8, true, R::duplicate}}},
      {"a repeat of a held fragment", 64, {{0, 24, true, R::classify}, {0, 24, true, R::duplicate}}},
      {"overlapping its predecessor by 8 bytes: trimmed and kept",
       64,
       {{0, 24, true, R::classify}, {48, 16, false, R::keep}, {16, 32, true, R::whole}}},
      {"overlapping its successor: its end is cut and it keeps more-fragments",
       40,
       {{16, 16, true, R::classify}, {8, 16, true, R::keep}, {32, 8, false, R::keep}, {0, 8, true, R::whole}}},
      {"over both its neighbours",
       4008,
       {{0, 1480, true, R::classify},
        {1480, 1480, true, R::keep},
        {1000, 1000, true, R::duplicate},
        {2960, 1048, false, R::whole}}},
      {"placed after the fragment that cleared more-fragments",
       64,
       {{48, 16, false, R::classify}, {64, 8, false, R::duplicate}, {64, 8, true, R::duplicate}}},
      {"a last fragment short of bytes held", 64, {{32, 16, true, R::classify}, {16, 8, false, R::duplicate}}},
      {"a second last fragment with another end", 64, {{48, 16, false, R::classify}, {40, 16, false, R::duplicate}}},
      {"in order", 64, {{0, 32, true, R::classify}, {32, 32, false, R::whole}}},
  };
  uint16_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes d = datagram(c.payload, ++id, 20, 47);
    for (const Piece& p : c.pieces) {
      // Bytes past the datagram's end follow its pattern.
      Bytes f = fragment(datagram(std::max(c.payload, p.off + p.len), id, 20, 47), p.off, p.len, p.more);
      const Added a = add(f);
      EXPECT_EQ(a.r, p.result) << p.off << "+" << p.len;
      if (a.r == R::whole) {
        EXPECT_EQ(a.whole, d);
      }
    }
    expire_all();
    expect_empty();
  }
}

// A datagram becomes classifiable once its table's bytes are held contiguously from its start (20 for UDP to the
// host, 4 for ESP and IPcomp, 8 for AH, none for the others); one that turns out whole before is handed over whole.
TEST_F(Reasm, ClassificationBytesDecideWhenADatagramIsClassifiable) {
  struct Case {
    const char* name;
    uint32_t table;
    uint32_t payload;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"UDP: 24 bytes from the start",
       0,
       64,
       {{8, 8, true, R::keep}, {0, 8, true, R::keep}, {16, 8, true, R::classify}}},
      {"UDP: a first fragment of 16 bytes is not enough", 0, 64, {{0, 16, true, R::keep}, {16, 8, true, R::classify}}},
      {"UDP: bytes past a gap do not count", 0, 64, {{0, 8, true, R::keep}, {16, 32, true, R::keep}}},
      {"UDP: whole though shorter than 20 bytes", 0, 16, {{8, 8, false, R::keep}, {0, 8, true, R::whole}}},
      {"ESP: 8 bytes", 1, 64, {{0, 8, true, R::classify}}},
      {"AH: 8 bytes", 2, 64, {{0, 8, true, R::classify}}},
      {"IPcomp: a later fragment first", 3, 64, {{8, 8, true, R::keep}, {0, 8, true, R::classify}}},
      {"ICMP: any fragment", 4, 64, {{40, 8, true, R::classify}}},
      {"sent UDP: any fragment", 9, 64, {{56, 8, false, R::classify}}},
  };
  uint16_t id = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes d = datagram(c.payload, ++id);
    for (const Piece& p : c.pieces) EXPECT_EQ(add(fragment(d, p.off, p.len, p.more), c.table).r, p.result);
    expire_all();
    expect_empty();
  }
}

// Classified from its first bytes, a datagram's held fragments leave in offset order and its later fragments pass
// without being held (overlaps with bytes already seen are still refused or cut); once every byte passed it leaves
// the table, and the next datagram with its key starts anew.
TEST_F(Reasm, ADecidedDatagramPassesItsFragmentsAndLeavesOnceAllPassed) {
  const Bytes d = datagram(64, 300, 24);
  sm::ReasmAdd a;
  a.seg = seg_of(fragment(d, 16, 8, true));
  EXPECT_EQ(sm::reasm_add(sm::test::engine().disp.reasm, 0, &a), R::keep);
  EXPECT_EQ(a.seg, nullptr);
  a.seg = seg_of(fragment(d, 0, 16, true));
  ASSERT_EQ(sm::reasm_add(sm::test::engine().disp.reasm, 0, &a), R::classify);
  ASSERT_NE(a.dgram, nullptr);
  EXPECT_EQ(a.seg, nullptr);
  // The view: the first fragment's header (options included) and the 24 bytes held from the start.
  uint8_t view[128];
  const uint32_t n = sm::reasm_view(a.dgram, view, sizeof view);
  ASSERT_EQ(n, 24u + 24u);
  EXPECT_EQ(wire::load_be16(view + 2), 48u);
  EXPECT_EQ(wire::load_be16(view + 6), 0x2000u);
  EXPECT_EQ(Bytes(view, view + 2), Bytes(d.begin(), d.begin() + 2));
  EXPECT_EQ(Bytes(view + 12, view + n), Bytes(d.begin() + 12, d.begin() + 48));
  uint32_t count = 0;
  sm::pkt_seg* list = sm::reasm_pass_held(a.dgram, &count);
  sm::reasm_put(a.dgram);
  ASSERT_EQ(count, 2u);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->next, nullptr);
  EXPECT_EQ(bytes_of(list), fragment(d, 0, 16, true));
  EXPECT_EQ(bytes_of(list->next), fragment(d, 16, 8, true));
  sm::pkt_free(list);

  struct Later {
    uint32_t off, len;
    bool more;
    R result;
    uint32_t left_off, left_len;  // what passes (after cutting)
  };
  const Later later[] = {
      {24, 16, true, R::pass, 24, 16},
      {0, 8, true, R::duplicate, 0, 0},  // bytes classified already
      {32, 16, true, R::pass, 40, 8},    // its front was seen: cut
      {48, 16, false, R::pass, 48, 16},  // the last bytes: the datagram leaves
  };
  for (const Later& l : later) {
    SCOPED_TRACE(l.off);
    sm::ReasmAdd b;
    b.seg = seg_of(fragment(d, l.off, l.len, l.more));
    EXPECT_EQ(sm::reasm_add(sm::test::engine().disp.reasm, 0, &b), l.result);
    ASSERT_NE(b.seg, nullptr);  // never held
    if (l.result == R::pass) {
      EXPECT_NE(b.dgram, nullptr);
      EXPECT_EQ(bytes_of(b.seg), fragment(d, l.left_off, l.left_len, l.more));
      sm::reasm_put(b.dgram);
    }
    sm::pkt_free(b.seg);
  }
  EXPECT_EQ(sm::reasm_datagrams(sm::test::engine().disp.reasm, 0), 0u);
  EXPECT_EQ(sm::reasm_budget_left(sm::test::engine().disp.reasm, 0), sm::kReasmBudget);
  // The same key again: a new datagram.
  EXPECT_EQ(add(fragment(d, 16, 8, true), 0).r, R::keep);
  EXPECT_EQ(sm::reasm_datagrams(sm::test::engine().disp.reasm, 0), 1u);
  expire_all();
  expect_empty();
}

// The admission routine sees the context under the datagram's lock: the first fragment records its path, one
// that came another way is refused and costs nothing.
TEST_F(Reasm, AdmissionRefusesAFragmentOfAnotherPath) {
  struct Path {
    int id;
  };
  auto admit = [](void* context, void* arg) {
    auto* stored = static_cast<int*>(context);
    const int path = static_cast<const Path*>(arg)->id;
    if (*stored == 0) *stored = path;
    return *stored == path;
  };
  const Bytes d = datagram(64, 400);
  auto put = [&](uint32_t off, uint32_t len, bool more, int path) {
    Path p{path};
    sm::ReasmAdd a;
    a.seg = seg_of(fragment(d, off, len, more));
    a.admit = admit;
    a.admit_arg = &p;
    const R r = sm::reasm_add(sm::test::engine().disp.reasm, 0, &a);
    if (r == R::classify) sm::reasm_hold_whole(a.dgram);
    if (a.dgram) sm::reasm_put(a.dgram);
    if (a.whole) sm::pkt_free(a.whole);
    if (a.seg) sm::pkt_free(a.seg);
    return r;
  };
  EXPECT_EQ(put(8, 8, true, 1), R::keep);
  const int64_t budget = sm::reasm_budget_left(sm::test::engine().disp.reasm, 0);
  EXPECT_EQ(put(0, 8, true, 2), R::wrong_path);
  EXPECT_EQ(sm::reasm_budget_left(sm::test::engine().disp.reasm, 0), budget);
  EXPECT_EQ(put(0, 8, true, 1), R::keep);
  EXPECT_EQ(put(16, 48, false, 1), R::whole);
  expect_empty();
}

TEST_F(Reasm, TheBudgetEvictsTheDatagramThatWouldExceedIt) {
  // Each datagram of one 1,500-byte fragment costs its segment (24 + 1,500), the context (96) and 144 bytes.
  uint32_t kept = 0;
  R r = R::classify;
  for (uint16_t id = 1; id < 2000 && r == R::classify; ++id) {
    r = add(fragment(datagram(2960, id), 0, 1480, true), 5).r;
    if (r == R::classify) ++kept;
  }
  EXPECT_EQ(r, R::nomem);
  EXPECT_EQ(kept, 1000000u / 1764u);
  EXPECT_EQ(sm::reasm_datagrams(sm::test::engine().disp.reasm, 5), kept);
  EXPECT_GE(sm::reasm_budget_left(sm::test::engine().disp.reasm, 5), 0);
  // A fragment of a held datagram that does not fit evicts its datagram, whose fragment is then accounted.
  const int64_t left = sm::reasm_budget_left(sm::test::engine().disp.reasm, 5);
  const uint32_t expired = g_expired;
  EXPECT_EQ(add(fragment(datagram(64000, 1), 1480, 62520, true), 5).r, R::nomem);
  EXPECT_EQ(sm::reasm_datagrams(sm::test::engine().disp.reasm, 5), kept - 1);
  EXPECT_EQ(sm::reasm_budget_left(sm::test::engine().disp.reasm, 5), left + 1764);
  EXPECT_EQ(g_expired - expired, 1u);
  // Its next fragment starts a new datagram.
  EXPECT_EQ(add(fragment(datagram(2960, 1), 1480, 1480, false), 5).r, R::classify);
  expire_all();
  expect_empty();
}

// A datagram holds a bounded number of fragments: each new one walks the datagram's list, so tiny fragments (8
// bytes, never completing) would make every further fragment, duplicates included, cost thousands of steps under
// the datagram's lock. Past the bound a fragment is refused before the walk; the datagram keeps what it has.
TEST_F(Reasm, ADatagramHoldsABoundedNumberOfFragments) {
  const Bytes whole = datagram(65000, 9, 20, 50);
  uint32_t off = 8;
  for (uint32_t i = 0; i < sm::kReasmMaxFragments; ++i, off += 8)
    ASSERT_EQ(add(fragment(whole, off, 8, true), 1).r, R::keep) << i;
  EXPECT_EQ(add(fragment(whole, off, 8, true), 1).r, R::invalid);
  EXPECT_EQ(add(fragment(whole, off - 8, 8, true), 1).r, R::invalid) << "a duplicate";
  EXPECT_EQ(sm::reasm_datagrams(sm::test::engine().disp.reasm, 1), 1u);
  expire_all();
  expect_empty();
  // A datagram cut into as many fragments as the bound allows still comes back whole.
  const uint32_t piece = 8 * (64000 / sm::kReasmMaxFragments / 8);
  const Bytes d = datagram(piece * sm::kReasmMaxFragments, 10, 20, 17);
  Added last;
  for (uint32_t i = 0; i < sm::kReasmMaxFragments; ++i)
    last = add(fragment(d, i * piece, piece, i + 1 < sm::kReasmMaxFragments), 5);
  ASSERT_EQ(last.r, R::whole);
  EXPECT_EQ(last.whole, d);
  expect_empty();
}

// A datagram missing a fragment leaves on its 20th second, its held fragments accounted once; the tables' clocks
// are independent. Datagrams beyond one expiry batch (126) all leave in the same second, none aged twice.
TEST_F(Reasm, AnIncompleteDatagramExpiresAfterTwentySeconds) {
  const Bytes d = datagram(4000);
  ASSERT_EQ(add(fragment(d, 0, 1480, true), 5).r, R::classify);
  ASSERT_EQ(add(fragment(d, 2960, 1040, false), 5).r, R::keep);
  ASSERT_EQ(add(fragment(d, 0, 1480, true), sm::reasm_table_out(17)).r, R::classify);
  const uint32_t released = g_released;
  for (int s = 0; s < 19; ++s) EXPECT_EQ(sm::reasm_expire_tick(sm::test::engine().disp.reasm), 0u);
  EXPECT_EQ(sm::reasm_datagrams(sm::test::engine().disp.reasm, 5), 1u);
  EXPECT_EQ(sm::reasm_expire_tick(sm::test::engine().disp.reasm), 3u);
  EXPECT_EQ(g_expired, 3u);
  EXPECT_EQ(g_released - released, 2u);
  expect_empty();
  // The late middle fragment starts a new datagram.
  EXPECT_EQ(add(fragment(d, 1480, 1480, true), 5).r, R::classify);
  expire_all();

  // The younger datagrams' keys lie between the older ones', so that each batch's walk passes over young ones.
  for (uint16_t k = 0; k < 300; ++k) ASSERT_EQ(add(fragment(datagram(64, 2 * k), 0, 8, true), 6).r, R::classify);
  for (int s = 0; s < 10; ++s) sm::reasm_expire_table(sm::test::engine().disp.reasm, 6);
  for (uint16_t k = 0; k < 300; ++k) ASSERT_EQ(add(fragment(datagram(64, 2 * k + 1), 0, 8, true), 6).r, R::classify);
  for (int s = 0; s < 9; ++s) sm::reasm_expire_table(sm::test::engine().disp.reasm, 6);
  EXPECT_EQ(sm::reasm_datagrams(sm::test::engine().disp.reasm, 6), 600u);
  EXPECT_EQ(sm::reasm_expire_table(sm::test::engine().disp.reasm, 6), 300u);
  EXPECT_EQ(sm::reasm_datagrams(sm::test::engine().disp.reasm, 6), 300u);
  for (int s = 0; s < 9; ++s) sm::reasm_expire_table(sm::test::engine().disp.reasm, 6);
  EXPECT_EQ(sm::reasm_datagrams(sm::test::engine().disp.reasm, 6), 300u);
  EXPECT_EQ(sm::reasm_expire_table(sm::test::engine().disp.reasm, 6), 300u);
  expect_empty();
}

// With workers running, a datagram the expiry lets go of is freed on a worker, not on the expiry's thread.
TEST_F(Reasm, ExpiredDatagramsAreFreedOnAWorker) {
  ASSERT_TRUE(sm::pcap_wrap_init_(sm::test::engine().workers, 2, 64));
  ASSERT_TRUE(sm::pcap_wrap_threads_init(
      sm::test::engine().workers, [](sm::proc_ctx*, sm::pkt_desc* d) { sm::pkt_release(d); }, nullptr));
  static std::atomic<sm::proc_ctx*> freed_on{nullptr};
  sm::reasm_tables_destroy(sm::test::engine().disp.reasm, false);
  ASSERT_TRUE(sm::reasm_tables_create(sm::test::engine().disp.reasm, false,
                                      sm::ReasmOps{count_release,
                                                   [](void*, uint32_t, sm::pkt_seg* f, uint32_t) {
                                                     freed_on = sm::wrk_current();
                                                     sm::pkt_free(f);
                                                   }},
                                      false));
  ASSERT_EQ(add(fragment(datagram(64), 0, 8, true), 7).r, R::classify);
  expire_all();
  EXPECT_EQ(freed_on.load(), sm::wrk_context(sm::test::engine().workers, 0));
  sm::pcap_wrap_threads_stop(sm::test::engine().workers);
  sm::pcap_wrap_fini(sm::test::engine().workers);
}

// A writer that waits goes before readers that come after it; they get in once it is done.
TEST(RwLock, AWaitingWriterGoesBeforeNewReaders) {
  sm::drv_rwlock lock;
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    std::lock_guard g(mu);
    order.push_back(who);
  };
  lock.lock_shared();
  std::thread writer([&] {
    lock.lock();
    note("writer");
    lock.unlock();
  });
  ASSERT_TRUE(vt_test::waitUntil([&] { return lock.state() & sm::drv_rwlock::kWriterWaiting; }));
  std::thread reader([&] {
    lock.lock_shared();
    note("reader");
    lock.unlock_shared();
  });
  ASSERT_TRUE(vt_test::waitUntil([&] { return lock.state() & sm::drv_rwlock::kReadersWaiting; }));
  note("first reader leaves");
  lock.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first reader leaves", "writer", "reader"}));
  EXPECT_EQ(lock.state(), 0u);
}

// Readers and writers hammering one lock: a writer is alone inside (readers never see its two words differ),
// and nobody sleeps through the wake-up meant for them (every thread finishes).
TEST(RwLock, ReadersAndWritersAllGetThrough) {
  sm::drv_rwlock lock;
  uint64_t a = 0, b = 0;
  const size_t rounds = vt_test::cases(200000, 20000);
  std::atomic<int> finished{0};
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < rounds; ++i) {
        if (t < 2 || i % 8 == 0) {
          lock.lock();
          ++a;
          ++b;
          lock.unlock();
        } else {
          lock.lock_shared();
          if (a != b) torn = true;
          lock.unlock_shared();
        }
      }
      finished.fetch_add(1);
    });
  }
  if (!vt_test::waitUntil([&] { return finished.load() == 6; }, std::chrono::seconds(120))) {
    // They cannot be joined.
    std::fprintf(stderr, "threads still wait on the lock: state %x\n", lock.state());
    std::_Exit(1);
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, b);
  EXPECT_EQ(lock.state() & ~sm::drv_rwlock::kReadersWaiting, 0u);
}

// Workers add the fragments of many datagrams at once, some datagrams spread over several of them, while the
// tables age: every datagram comes back whole exactly once, byte for byte, and the budget is whole again.
TEST_F(Reasm, ConcurrentWorkersReassembleSharedAndSeparateDatagrams) {
  constexpr int kThreads = 4;
  constexpr uint32_t kPerRound = 200;  // datagrams of one round: well within the budget
  std::mt19937 rng(77);
  for (size_t round = 0; round < vt_test::cases(20, 2); ++round) {
    SCOPED_TRACE(round);
    std::vector<Bytes> originals;
    std::vector<std::vector<Bytes>> work(kThreads);
    for (uint32_t i = 0; i < kPerRound; ++i) {
      const Bytes d = datagram(64 + rng() % 3000, uint16_t(round * kPerRound + i), 20, 47);
      originals.push_back(d);
      const uint32_t payload = uint32_t(d.size()) - 20;
      for (uint32_t off = 0; off < payload;) {
        const uint32_t len = std::min<uint32_t>(payload - off, 8u * (1 + rng() % 100));
        // Half the datagrams are spread over all workers, the others stay with one.
        const int t = i % 2 ? int(rng() % kThreads) : int(i % kThreads);
        work[t].push_back(fragment(d, off, len, off + len < payload));
        off += len;
      }
    }
    for (auto& w : work) std::shuffle(w.begin(), w.end(), rng);
    std::mutex mu;
    std::map<uint32_t, int> wholes;
    std::atomic<bool> done{false};
    std::thread ager([&] {
      for (int s = 0; s < 10 && !done; ++s) sm::reasm_expire_table(sm::test::engine().disp.reasm, 7);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (const Bytes& f : work[t]) {
          const Added a = add(f, 7);
          ASSERT_TRUE(a.r == R::keep || a.r == R::classify || a.r == R::whole) << int(a.r);
          if (a.r == R::whole) {
            const uint32_t i = wire::load_be16(a.whole.data() + 4) - uint32_t(round * kPerRound) % 65536;
            ASSERT_LT(i, kPerRound);
            ASSERT_EQ(a.whole, originals[i]);
            std::lock_guard g(mu);
            ++wholes[i];
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    done = true;
    ager.join();
    EXPECT_EQ(wholes.size(), originals.size());
    for (const auto& [i, n] : wholes) EXPECT_EQ(n, 1) << i;
    EXPECT_EQ(sm::reasm_datagrams(sm::test::engine().disp.reasm, 7), 0u);
    EXPECT_EQ(sm::reasm_budget_left(sm::test::engine().disp.reasm, 7), sm::kReasmBudget);
  }
}

// The joined datagram takes the header of its fragment at offset 0: a fragment whose bytes would end past 65,535
// with that header (options included) is refused, whichever of the two came first.
TEST_F(Reasm, TheFirstFragmentsOptionsCountTowardsTheLimit) {
  struct LimitCase {
    const char* name;
    uint16_t id;
    bool first_before;  // the 60-byte-header first fragment comes before the other one
    uint32_t off, len;  // the other fragment (20-byte header, the last one)
    R first, other;
  };
  const LimitCase cases[] = {
      {"ends at 65,535 with the options", 1, true, 65472, 3, R::classify, R::keep},
      {"ends past it: the later fragment", 2, true, 65504, 8, R::classify, R::invalid},
      {"ends past it: the later first fragment", 3, false, 65504, 8, R::invalid, R::classify},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes with_options = datagram(65475, c.id, 60), plain = datagram(65515, c.id, 20);
    const Bytes first = fragment(with_options, 0, 1480, true), other = fragment(plain, c.off, c.len, false);
    if (c.first_before) {
      EXPECT_EQ(add(first).r, c.first);
      EXPECT_EQ(add(other).r, c.other);
    } else {
      EXPECT_EQ(add(other).r, c.other);
      EXPECT_EQ(add(first).r, c.first);
    }
    EXPECT_EQ(sm::reasm_datagrams(sm::test::engine().disp.reasm, 7), 1u);
    expire_all();
    expect_empty();
  }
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

// Every segment of a packet list that exceeds the MTU is cut, its pieces right behind it: a whole packet, a small
// one left alone, and a fragment that other fragments follow (its pieces keep more-fragments and count their offsets
// from its own). The pieces reassemble into the original datagrams. A list with a segment that cannot be cut is
// left as it was.
TEST(Fragment, EverySegmentOfAListIsCut) {
  const Bytes a = datagram(2000, 1), small = datagram(100, 2), b = datagram(6000, 3, 24);
  const Bytes b_part = fragment(b, 1480, 2960, true);  // a fragment of b, with more to come
  sm::pkt_seg* list = seg_of(a);
  list->next = seg_of(small);
  list->next->next = seg_of(b_part);
  uint32_t made = 0;
  ASSERT_EQ(sm::ip_fragment(&list, 1500, false, &made), 0);
  struct Want {
    uint16_t id;
    uint32_t off, len;
    bool more;
  };
  const Want want[] = {{1, 0, 1480, true},    {1, 1480, 520, false}, {2, 0, 100, false},
                       {3, 1480, 1472, true}, {3, 2952, 1472, true}, {3, 4424, 16, true}};
  EXPECT_EQ(made, 3u);
  size_t i = 0;
  for (sm::pkt_seg* s = list; s; s = s->next, ++i) {
    ASSERT_LT(i, std::size(want));
    const uint8_t* ip = s->ip();
    const uint32_t h = (ip[0] & 0xF) * 4u;
    SCOPED_TRACE(i);
    EXPECT_EQ(wire::load_be16(ip + 4), want[i].id);
    EXPECT_EQ(wire::load_be16(ip + 2), s->ip_len);
    EXPECT_EQ(s->ip_len, h + want[i].len);
    EXPECT_EQ((wire::load_be16(ip + 6) & 0x1FFF) * 8u, want[i].off);
    EXPECT_EQ(bool(ip[6] & 0x20), want[i].more);
    EXPECT_EQ(ip[6] & 0x40, 0);
    EXPECT_EQ(sm::inet_cksum(ip, h), 0);
    const Bytes& d = want[i].id == 1 ? a : want[i].id == 2 ? small : b;
    EXPECT_EQ(0, std::memcmp(ip + h, d.data() + h + want[i].off, want[i].len));
  }
  EXPECT_EQ(i, std::size(want));
  sm::pkt_free(list);

  // The second segment's header leaves fewer than 8 bytes under this MTU: nothing changes.
  const Bytes wide = datagram(200, 4, 60);
  list = seg_of(a);
  list->next = seg_of(wide);
  EXPECT_EQ(sm::ip_fragment(&list, 64, false, &made), -1);
  EXPECT_EQ(made, 0u);
  ASSERT_NE(list->next, nullptr);
  EXPECT_EQ(bytes_of(list), a);
  EXPECT_EQ(bytes_of(list->next), wide);
  EXPECT_EQ(list->next->next, nullptr);
  sm::pkt_free(list);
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
    const uint32_t table = rng() % sm::kReasmTables;
    const Bytes d = datagram(1 + rng() % 9000, uint16_t(n), h, uint8_t(rng() % 2 ? 17 : 50));
    // Fragments of random 8-byte multiples, some overlapping their neighbours, some cut again by the cutter.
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
    if (rng() % 4 == 0) {
      sm::pkt_seg* list = seg_of(frags.back());
      uint32_t made = 0;
      ASSERT_EQ(sm::ip_fragment(&list, h + 8 + 8 * (rng() % 100), false, &made), 0);
      frags.pop_back();
      for (sm::pkt_seg* s = list; s; s = s->next) frags.push_back(bytes_of(s));
      sm::pkt_free(list);
    }
    if (frags.size() > 1 && rng() % 3 == 0) frags.push_back(frags[rng() % frags.size()]);
    std::shuffle(frags.begin(), frags.end(), rng);
    int wholes = 0;
    for (const Bytes& f : frags) {
      const Added a = add(f, table);
      ASSERT_NE(a.r, R::invalid);
      ASSERT_NE(a.r, R::nomem);
      if (a.r == R::whole) {
        ++wholes;
        ASSERT_EQ(a.whole, d) << n;
      }
    }
    // Repeats after completion start a new datagram (which may complete again from the copies, or expires).
    EXPECT_GE(wholes, 1) << n;
    while (sm::reasm_datagrams(sm::test::engine().disp.reasm, table))
      sm::reasm_expire_tick(sm::test::engine().disp.reasm);
  }
  expect_empty();
}

}  // namespace
