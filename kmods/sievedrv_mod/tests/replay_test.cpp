// The anti-replay window: the edge cases of the RFC 4303 / RFC 6479 window, and a random comparison with a plain
// window that keeps the set of seen 64-bit numbers, with extended sequence numbers on and off.
#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "ipsec/replay.h"

namespace sm = sievedrv_mod;

namespace {

struct Window {
  explicit Window(uint32_t size) : bits(size / 32) { sm::replay_init(&w, size, bits.data()); }
  // Checks and, when new, records s; false for a replay.
  bool accept(uint32_t s, bool esn = false, uint64_t* seq = nullptr) {
    uint64_t n = 0;
    if (sm::replay_check(&w, s, esn, &n)) return false;
    if (seq) *seq = n;
    sm::replay_update(&w, s);
    return true;
  }
  sm::replay_window w{};
  std::vector<uint32_t> bits;
};

TEST(Replay, WindowSizes) {
  struct Case {
    uint32_t size;
    bool ok;
  } cases[] = {{0, false},  {16, false}, {31, false},   {32, true},    {48, false},     {64, true},
               {128, true}, {256, true}, {1000, false}, {65536, true}, {131072, false}, {0x80000000u, false}};
  for (const Case& c : cases) EXPECT_EQ(sm::replay_size_ok(c.size), c.ok) << c.size;
}

TEST(Replay, FreshWindowTakesFirstNumbersOnce) {
  Window win(64);
  EXPECT_TRUE(win.accept(1));
  EXPECT_TRUE(win.accept(64));
  EXPECT_TRUE(win.accept(2));
  EXPECT_FALSE(win.accept(2));
  EXPECT_FALSE(win.accept(64));
  EXPECT_TRUE(win.accept(65));
  EXPECT_FALSE(win.accept(1));  // 65 - 1 = 64: too old
}

// Several workers decrypt one SA's packets: a packet admitted inside the window may be recorded after the top moved
// on by more than the window. It still counts once, as long as the history remembers its number.
TEST(Replay, AnArrivalInsideTheWindowIsRecordedLateOnceWithinTheHistory) {
  std::vector<uint32_t> bits(1024 / 32);
  sm::replay_window w{};
  sm::replay_init_remembering(&w, 64, 1024, bits.data());
  uint64_t first = 0, copy = 0, late = 0, n = 0;
  ASSERT_FALSE(sm::replay_check(&w, 100, false, &first));
  ASSERT_FALSE(sm::replay_check(&w, 100, false, &copy));  // a copy arrives while the first is decrypted
  for (uint32_t s = 101; s <= 400; ++s) {
    if (s == 350) continue;
    ASSERT_TRUE(sm::replay_check_update(&w, s, false)) << s;
  }
  EXPECT_TRUE(sm::replay_check_update(&w, first, false));
  EXPECT_FALSE(sm::replay_check_update(&w, copy, false));
  // Arrivals still meet a window of 64.
  EXPECT_FALSE(sm::replay_check(&w, 350, false, &n));
  EXPECT_TRUE(sm::replay_check(&w, 336, false, &n));
  // An admitted number the history no longer reaches when it is recorded is refused.
  ASSERT_FALSE(sm::replay_check(&w, 380 + 30, false, &late));
  ASSERT_TRUE(sm::replay_check_update(&w, 410 + 1024, false));
  EXPECT_FALSE(sm::replay_check_update(&w, late, false));
}

TEST(Replay, TooOldAndJumps) {
  Window win(64);
  ASSERT_TRUE(win.accept(1000));
  uint64_t top = 0;
  EXPECT_TRUE(sm::replay_check(&win.w, 936, false, &top));
  EXPECT_EQ(top, 1000u);  // a replay reports the top for the log
  EXPECT_TRUE(win.accept(937));
  EXPECT_FALSE(win.accept(937));
  ASSERT_TRUE(win.accept(5000));
  EXPECT_EQ(win.w.top, 5000u);
  int set_bits = 0;
  for (uint32_t word : win.bits) set_bits += __builtin_popcount(word);
  EXPECT_EQ(set_bits, 1);  // only 5000 itself
  EXPECT_TRUE(win.accept(4999));
  EXPECT_FALSE(win.accept(1000));
  // A jump of exactly W clears the numbers between and keeps nothing of the old ones.
  ASSERT_TRUE(win.accept(5064));
  for (uint32_t s = 5001; s < 5064; ++s) EXPECT_TRUE(win.accept(s)) << s;
}

TEST(Replay, ExtendedSequenceNumbers) {
  Window win(64);
  win.w.top = 0xFFFFFFF0u;
  uint64_t seq = 0;
  EXPECT_FALSE(sm::replay_check(&win.w, 5, true, &seq));
  EXPECT_EQ(seq, 0x100000005ull);
  sm::replay_update(&win.w, 5);
  EXPECT_EQ(win.w.top_hi, 1u);
  EXPECT_EQ(win.w.top, 5u);
  // Behind the top across the wrap: the earlier epoch.
  EXPECT_TRUE(win.accept(0xFFFFFFF8u, true, &seq));
  EXPECT_EQ(seq, 0xFFFFFFF8ull);
  EXPECT_FALSE(win.accept(0xFFFFFFF8u, true));

  Window w2(64);
  w2.w.top = 10;
  w2.w.top_hi = 1;
  EXPECT_FALSE(sm::replay_check(&w2.w, 0xFFFFFFF8u, true, &seq));
  EXPECT_EQ(seq, 0xFFFFFFF8ull);
  // Without ESN the same number is far ahead and taken as new.
  EXPECT_FALSE(sm::replay_check(&w2.w, 0xFFFFFFF8u, false, &seq));
  EXPECT_EQ(seq, 0xFFFFFFF8ull);
  // The last epoch has no next one.
  w2.w.top_hi = 0xFFFFFFFFu;
  EXPECT_FALSE(sm::replay_check(&w2.w, 3000, true, &seq));
  EXPECT_FALSE(sm::replay_check(&w2.w, 5, true, &seq));
  w2.w.top = 100000;
  EXPECT_TRUE(sm::replay_check(&w2.w, 5, true, &seq));
}

TEST(Replay, CheckUpdateWantsTheSameNumber) {
  Window win(32);
  uint64_t seq = 0;
  ASSERT_FALSE(sm::replay_check(&win.w, 40, true, &seq));
  EXPECT_FALSE(sm::replay_check_update(&win.w, seq + (1ull << 32), true));
  EXPECT_TRUE(sm::replay_check_update(&win.w, seq, true));
  EXPECT_FALSE(sm::replay_check_update(&win.w, seq, true));
  EXPECT_TRUE(sm::replay_check_update(&win.w, 39, false));
}

// A plain window: the 64-bit numbers seen at or above top - W + 1.
struct Plain {
  uint64_t top;
  uint32_t size;
  std::set<uint64_t> seen;
  bool accept(uint64_t n) {
    if (n + size <= top || seen.count(n)) return false;
    seen.insert(n);
    if (n > top) top = n;
    while (!seen.empty() && *seen.begin() + size <= top) seen.erase(seen.begin());
    return true;
  }
};

void compare(bool esn, uint32_t size, std::mt19937_64& rng, size_t steps) {
  Window win(size);
  Plain plain{size, size, {}};
  uint64_t pos = 1;
  std::vector<uint64_t> sent;
  for (size_t i = 0; i < steps; ++i) {
    uint64_t n = pos;
    switch (rng() % 8) {
      case 0:  // a big jump forward; with ESN across epochs
        pos += esn ? (rng() % (1ull << 30)) : (rng() % (4ull * size));
        n = pos;
        break;
      case 1:
      case 2:  // late, within about two windows
        n = pos > 2ull * size ? pos - rng() % (2ull * size) : 1 + rng() % pos;
        break;
      case 3:  // a replay of something sent
        if (!sent.empty()) n = sent[rng() % sent.size()];
        break;
      default:
        pos += 1 + rng() % 3;
        n = pos;
    }
    if (!esn && n > 0xFFFFFFFFull) return;
    if (n == 0) n = 1;
    const bool want = plain.accept(n);
    uint64_t got_seq = 0;
    const bool replayed = sm::replay_check(&win.w, static_cast<uint32_t>(n), esn, &got_seq);
    // With ESN a number older than the window is taken for the next epoch; its ICV, computed over the wrong high
    // half, is what refuses it.
    const bool got = !replayed && got_seq == n;
    ASSERT_EQ(got, want) << "step " << i << " n " << n << " esn " << esn << " W " << size;
    if (!replayed && !got) {
      ASSERT_TRUE(esn);
      ASSERT_GT(got_seq, n);
    }
    if (got) sm::replay_update(&win.w, static_cast<uint32_t>(n));
    if (sent.size() < 4096)
      sent.push_back(n);
    else
      sent[rng() % sent.size()] = n;
  }
}

TEST(Replay, MatchesPlainWindow) {
  std::mt19937_64 rng(0x5eed1234);
  const size_t runs = vt_test::cases(400, 8);
  for (size_t r = 0; r < runs; ++r) {
    const uint32_t size = 32u << (rng() % 6);
    compare(r % 2 == 0, size, rng, 2000);
    if (testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
