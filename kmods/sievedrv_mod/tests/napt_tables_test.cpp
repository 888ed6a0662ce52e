// The NAPT binding tables: the edge cases of the allocation (first binding, hashed start, existing and foreign
// bindings, exhaustion after the allowed advances, one-address ranges, run-head refill, reservations searched again
// from the range low) and many threads allocating and releasing bindings and reservations at once.
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "filter/filt_db.h"
#include "fwproc/napt_tables.h"

namespace sm = sievedrv_mod;

namespace {

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

class NaptTables : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(sm::napt_tables_init(fs_)); }
  void TearDown() override {
    for (auto& b : tcp_) sm::napt_unbind_tcp_udp(b.get());
    for (auto& b : icmp_) sm::napt_unbind_icmp(b.get());
    for (auto& r : resv_) sm::napt_release_reservation(r.get());
    const sm::napt_audit a = sm::napt_tables_audit(st());
    EXPECT_EQ(a.faults, 0u);
    EXPECT_EQ(a.bindings + a.reservations + a.hosts + a.endpoints, 0u);
    sm::napt_tables_fini(fs_);
  }
  sm::NaptState* st() { return sm::napt_state(fs_); }

  // A TCP binding from (ua, up) for the range [low, high] with ports from `start` to `limit`; entered ones are
  // given back at the end.
  std::pair<int, sm::napt_binding*> tcp(uint32_t ua, uint16_t up, uint32_t low, uint32_t high, uint16_t start,
                                        uint16_t limit, uint32_t remote = ip(198, 51, 100, 1), uint16_t rport = 80) {
    auto b = std::make_unique<sm::napt_binding>();
    b->untrans_addr = ua;
    b->untrans_port = up;
    b->trans_addr = low;
    b->trans_port = start;
    b->owner = limit;
    const int r = sm::napt_bind_tcp_udp(st(), high, remote, rport, true, b.get());
    sm::napt_binding* p = b.get();
    if (r == sm::kNaptEntered)
      tcp_.push_back(std::move(b));
    else
      scratch_.push_back(std::move(b));
    return {r, p};
  }
  void untcp(sm::napt_binding* b) {
    for (auto it = tcp_.begin(); it != tcp_.end(); ++it) {
      if (it->get() != b) continue;
      sm::napt_unbind_tcp_udp(b);
      tcp_.erase(it);
      return;
    }
    FAIL() << "not entered";
  }
  void sound() { EXPECT_EQ(sm::napt_tables_audit(st()).faults, 0u); }

  sm::FilterState fs_;
  std::vector<std::unique_ptr<sm::napt_binding>> tcp_, icmp_, resv_, scratch_;
};

TEST_F(NaptTables, AllocationEdgeCases) {
  const uint32_t l = ip(203, 0, 113, 1), h = ip(203, 0, 113, 4);
  // The first binding towards an endpoint: the range's low address and the start port, whatever the source.
  auto [r1, b1] = tcp(ip(192, 168, 0, 5), 1234, l, h, 16384, 65535);
  EXPECT_EQ(r1, sm::kNaptEntered);
  EXPECT_EQ(b1->trans_addr, l);
  EXPECT_EQ(b1->trans_port, 16384);
  // A second source: the hashed address, and there the first port no binding of the endpoint uses.
  struct Next {
    uint32_t ua;
    uint16_t up;
  } const next[] = {{ip(192, 168, 0, 6), 1000}, {ip(192, 168, 0, 9), 1003}, {ip(192, 168, 0, 5), 1235}};
  for (const Next& n : next) {
    const uint32_t hashed = l + (n.up + n.ua) % (h - l + 1);
    uint16_t expect_port = 16384;
    for (auto& b : tcp_)
      if (b->trans_addr == hashed && b->trans_port >= expect_port) expect_port = uint16_t(b->trans_port + 1);
    auto [r, b] = tcp(n.ua, n.up, l, h, 16384, 65535);
    SCOPED_TRACE(n.up);
    EXPECT_EQ(r, sm::kNaptEntered);
    EXPECT_EQ(b->trans_addr, hashed);
    EXPECT_EQ(b->trans_port, expect_port);
  }
  // The same source again: result 0 with its translation.
  auto [r2, b2] = tcp(ip(192, 168, 0, 5), 1234, l, h, 16384, 65535);
  EXPECT_EQ(r2, sm::kNaptExisting);
  EXPECT_EQ(b2->trans_addr, l);
  EXPECT_EQ(b2->trans_port, 16384);
  // Another procedure's range: -1, the existing translation copied.
  auto [r3, b3] = tcp(ip(192, 168, 0, 5), 1234, ip(203, 0, 113, 100), ip(203, 0, 113, 100), 16384, 65535);
  EXPECT_EQ(r3, sm::kNaptForeign);
  EXPECT_EQ(b3->trans_addr, l);
  EXPECT_EQ(b3->trans_port, 16384);
  sound();
}

TEST_F(NaptTables, ExhaustionAfterTheAllowedAdvances) {
  struct Case {
    const char* what;
    uint32_t addresses;  // in the range
    int entered;         // before -2
  } const cases[] = {
      {"one address", 1, 1},
      {"three addresses", 3, 3},
      {"300 addresses: 256 tried", 300, 256},
  };
  uint16_t rport = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t l = ip(10, 9, 0, 0), h = l + c.addresses - 1;
    ++rport;
    int entered = 0;
    int last = sm::kNaptEntered;
    for (uint32_t i = 0; i < 400 && last == sm::kNaptEntered; ++i) {
      // Sources that hash to the range's low address, so that each search starts there.
      const uint32_t ua = ip(192, 168, 1, 0) + i * c.addresses;
      const uint16_t up = uint16_t((c.addresses - ua % c.addresses) % c.addresses);
      last = tcp(ua, up, l, h, 2000, 2000, ip(198, 51, 100, 7), rport).first;
      if (last == sm::kNaptEntered) ++entered;
    }
    EXPECT_EQ(last, sm::kNaptNoPorts);
    EXPECT_EQ(entered, c.entered);
    sound();
  }
}

TEST_F(NaptTables, RunHeadRefillAndReleasedPortsComeBack) {
  const uint32_t l = ip(203, 0, 113, 9);
  std::vector<sm::napt_binding*> run;
  for (uint16_t i = 0; i < 5; ++i) run.push_back(tcp(ip(192, 168, 2, 1), uint16_t(100 + i), l, l, 30000, 65535).second);
  for (uint16_t i = 0; i < 5; ++i) EXPECT_EQ(run[i]->trans_port, 30000 + i);
  sound();
  // The middle one goes: the next one heads a run; the gap is filled first.
  untcp(run[2]);
  sound();
  EXPECT_EQ(tcp(ip(192, 168, 2, 1), 200, l, l, 30000, 65535).second->trans_port, 30002);
  EXPECT_EQ(tcp(ip(192, 168, 2, 1), 201, l, l, 30000, 65535).second->trans_port, 30005);
  // The first one goes too: the candidate at the start port is free again.
  untcp(run[0]);
  sound();
  EXPECT_EQ(tcp(ip(192, 168, 2, 1), 202, l, l, 30000, 65535).second->trans_port, 30000);
  sound();
}

TEST_F(NaptTables, IcmpFirstBindingAndReservations) {
  const uint32_t l = ip(203, 0, 113, 1);
  auto e = std::make_unique<sm::napt_binding>();
  e->untrans_addr = ip(192, 168, 0, 5);
  e->untrans_port = 7;
  e->trans_addr = l;
  e->trans_port = 0;
  e->owner = 0xFFFF;
  ASSERT_EQ(sm::napt_bind_icmp(st(), l, ip(198, 51, 100, 1), e.get()), sm::kNaptEntered);
  EXPECT_EQ(e->trans_addr, l);
  EXPECT_EQ(e->trans_port, 0);
  icmp_.push_back(std::move(e));

  const uint32_t remote = ip(198, 51, 100, 20);
  // Two bindings towards the host hold 5002 and 5003.
  EXPECT_EQ(tcp(ip(192, 168, 0, 5), 1, l, l, 5002, 5003, remote, 1).second->trans_port, 5002);
  EXPECT_EQ(tcp(ip(192, 168, 0, 5), 2, l, l, 5003, 5003, remote, 2).second->trans_port, 5003);
  // A reservation whose hashed start is 5002 finds 5002..5003 in use and searches again from 5000.
  auto r = std::make_unique<sm::napt_binding>();
  r->untrans_addr = ip(192, 168, 0, 5);
  r->untrans_port = 21;
  const uint32_t sum = r->untrans_addr + r->untrans_port;
  const uint16_t folded = uint16_t((sum >> 16) + (sum & 0xFFFF));
  ASSERT_EQ(5000 + folded % 4, 5002) << "choose another source";
  r->trans_addr = l;
  r->trans_port = 5000;
  r->owner = 5003;
  ASSERT_EQ(sm::napt_reserve(st(), remote, sm::kNaptTcp, r.get()), sm::kNaptEntered);
  EXPECT_EQ(r->trans_port, 5000);
  sound();
  // A new endpoint of that host starts past the reserved port.
  EXPECT_EQ(tcp(ip(192, 168, 0, 6), 3, l, l, 5000, 5003, remote, 3).second->trans_port, 5001);
  // A second reservation of the same source shares the port.
  auto r2 = std::make_unique<sm::napt_binding>(*r);
  r2->trans_port = 5000;
  r2->owner = 5003;
  ASSERT_EQ(sm::napt_reserve(st(), remote, sm::kNaptTcp, r2.get()), sm::kNaptEntered);
  EXPECT_EQ(r2->trans_port, 5000);
  sm::napt_release_reservation(r2.get());
  // The data connection comes from port 20: the reservation becomes a binding of that endpoint.
  auto n = std::make_unique<sm::napt_binding>();
  ASSERT_EQ(sm::napt_resolve_reservation(20, sm::kNaptTcp, r.get(), n.get()), sm::kNaptEntered);
  EXPECT_EQ(n->trans_port, 5000);
  EXPECT_EQ(n->untrans_port, 21);
  tcp_.push_back(std::move(n));
  const sm::napt_audit a = sm::napt_tables_audit(st());
  EXPECT_EQ(a.faults, 0u);
  EXPECT_EQ(a.reservations, 0u);
  EXPECT_EQ(a.bindings, 5u);
}

// Eight threads allocate and release bindings and reservations; the invariants are checked after each phase and
// everything is given back at the end. Run under ThreadSanitizer too (scripts/tsan.sh).
TEST_F(NaptTables, EightThreadsAllocateAndRelease) {
  constexpr int kThreads = 8;
  constexpr int kPhases = 4;
  const size_t total = vt_test::cases(1'000'000, 8'000);
  const size_t per_phase = total / kThreads / kPhases;
  struct Held {
    std::unique_ptr<sm::napt_binding> b;
    int kind;  // 0 UDP, 1 TCP, 2 ICMP, 3 reservation
  };
  std::vector<std::vector<Held>> held(kThreads);
  std::atomic<uint64_t> failures{0};
  const uint32_t low = ip(203, 0, 113, 1), high = ip(203, 0, 113, 4);
  auto work = [&](int t, unsigned seed) {
    std::mt19937 rng(seed);
    auto& mine = held[t];
    for (size_t op = 0; op < per_phase; ++op) {
      if (!mine.empty() && rng() % 2 == 0) {
        const size_t i = rng() % mine.size();
        Held h = std::move(mine[i]);
        mine[i] = std::move(mine.back());
        mine.pop_back();
        if (h.kind == 2)
          sm::napt_unbind_icmp(h.b.get());
        else if (h.kind == 3 && rng() % 2 == 0)
          sm::napt_release_reservation(h.b.get());
        else if (h.kind == 3) {
          auto n = std::make_unique<sm::napt_binding>();
          const int r = sm::napt_resolve_reservation(uint16_t(1 + rng() % 4), sm::kNaptTcp, h.b.get(), n.get());
          if (r == sm::kNaptEntered)
            mine.push_back({std::move(n), 1});
          else if (r != sm::kNaptExisting)
            failures.fetch_add(1);
        } else {
          sm::napt_unbind_tcp_udp(h.b.get());
        }
        continue;
      }
      auto b = std::make_unique<sm::napt_binding>();
      const int kind = int(rng() % 4);
      b->untrans_addr = ip(192, 168, uint32_t(t), uint32_t(rng() % 8));
      b->untrans_port = uint16_t(1024 + rng() % 64);
      b->trans_addr = low;
      const uint32_t remote = ip(198, 51, 100, uint32_t(rng() % 4));
      int r;
      if (kind == 3) {
        b->trans_addr = low + rng() % 4;
        b->trans_port = 40000;
        b->owner = 40063;
        r = sm::napt_reserve(sm::napt_state(fs_), remote, sm::kNaptTcp, b.get());
      } else if (kind == 2) {
        b->trans_port = 0;
        b->owner = 0xFFFF;
        r = sm::napt_bind_icmp(sm::napt_state(fs_), high, remote, b.get());
      } else {
        b->trans_port = 16384;
        b->owner = 16384 + 255;
        r = sm::napt_bind_tcp_udp(sm::napt_state(fs_), high, remote, uint16_t(1 + rng() % 4), kind == 1, b.get());
      }
      if (r == sm::kNaptEntered)
        mine.push_back({std::move(b), kind});
      else if (r == sm::kNaptNoMemory)
        failures.fetch_add(1);
    }
  };
  for (int phase = 0; phase < kPhases; ++phase) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t, unsigned(phase * 100 + t));
    for (auto& th : threads) th.join();
    const sm::napt_audit a = sm::napt_tables_audit(st());
    EXPECT_EQ(a.faults, 0u) << "phase " << phase;
    uint64_t count = 0;
    for (auto& v : held) count += v.size();
    EXPECT_EQ(a.bindings + a.reservations, count) << "phase " << phase;
  }
  EXPECT_EQ(failures.load(), 0u);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (Held& h : held[t]) {
        if (h.kind == 2)
          sm::napt_unbind_icmp(h.b.get());
        else if (h.kind == 3)
          sm::napt_release_reservation(h.b.get());
        else
          sm::napt_unbind_tcp_udp(h.b.get());
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
