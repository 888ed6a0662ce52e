// The ordered index against std::set, its red-black invariants, and the seconds timer wheel.
#include <vt_test/depth.h>
#include <vt_test/private_root.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <dirmap/dirmap.h>
#include <kernel/kapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>
#include <random>
#include <set>
#include <vector>

#include "core/drv.h"
#include "core/pkt.h"
#include "core/pkt_life.h"
#include "start/start.h"
#include "start/state.h"
#include "filter/timer_wheel.h"
#include "pcap/workers.h"
#include "sadb/index.h"

namespace sm = sievedrv_mod;

namespace {

struct Item {
  sm::tree_node node;
  uint32_t key;
};
const Item* item(const sm::tree_node* n) { return reinterpret_cast<const Item*>(n); }
bool gt(const sm::tree_node* n, const void* key) { return item(n)->key > *static_cast<const uint32_t*>(key); }
bool lt(const void* key, const sm::tree_node* n) { return *static_cast<const uint32_t*>(key) > item(n)->key; }

// Black height of the subtree, or -1 when an invariant fails.
int check(const sm::tree_node* n, uint32_t lo, uint32_t hi, size_t* count) {
  if (!n) return 1;
  ++*count;
  const bool red = n->colour & sm::kTreeRed;
  const bool lred = n->left && (n->left->colour & sm::kTreeRed);
  const bool rred = n->right && (n->right->colour & sm::kTreeRed);
  if (red && (lred || rred)) return -1;
  if (bool(n->colour & sm::kTreeLeftRed) != lred || bool(n->colour & sm::kTreeRightRed) != rred) return -1;
  if (n->colour & ~7u) return -1;
  const uint32_t k = item(n)->key;
  if (k < lo || k > hi) return -1;
  const int l = check(n->left, lo, k == 0 ? 0 : k - 1, count);
  const int r = check(n->right, k + 1, hi, count);
  if (l < 0 || r < 0 || l != r) return -1;
  return l + (red ? 0 : 1);
}

TEST(OrderedIndex, RandomInsertsAndRemovesKeepTheInvariants) {
  const size_t ops = vt_test::cases(100000, 10000);
  const uint32_t range = 4096;
  std::vector<Item> items(range);
  for (uint32_t i = 0; i < range; ++i) items[i] = {{nullptr, nullptr, sm::kTreeNotLinked}, i};
  sm::tree_node* root = nullptr;
  std::set<uint32_t> model;
  std::mt19937 rng(5);
  uint32_t missing = 7;
  EXPECT_EQ(sm::tree_remove(gt, lt, &root, &missing), nullptr);
  for (size_t op = 0; op < ops; ++op) {
    const uint32_t k = rng() % range;
    if (rng() % 2) {
      sm::tree_node* got = sm::tree_insert(gt, lt, &root, &items[k].node, &k);
      ASSERT_EQ(got, &items[k].node);
      if (model.count(k)) {
        // Present already: the existing node returns, with a fresh one it is not linked.
        Item other{{nullptr, nullptr, sm::kTreeNotLinked}, k};
        ASSERT_EQ(sm::tree_insert(gt, lt, &root, &other.node, &k), &items[k].node);
      }
      model.insert(k);
    } else {
      sm::tree_node* got = sm::tree_remove(gt, lt, &root, &k);
      ASSERT_EQ(got, model.count(k) ? &items[k].node : nullptr) << k;
      if (got) got->colour = sm::kTreeNotLinked;
      model.erase(k);
    }
    if (op % 97 == 0 || op + 1 == ops) {
      size_t count = 0;
      ASSERT_GT(check(root, 0, range, &count), 0) << op;
      ASSERT_EQ(count, model.size());
      ASSERT_TRUE(!root || !(root->colour & sm::kTreeRed));
    }
  }
  for (uint32_t k = 0; k < range; ++k) ASSERT_EQ(sm::tree_find(gt, lt, root, &k) != nullptr, model.count(k) != 0) << k;
  // Emptied again.
  for (uint32_t k : std::vector<uint32_t>(model.begin(), model.end())) ASSERT_TRUE(sm::tree_remove(gt, lt, &root, &k));
  EXPECT_EQ(root, nullptr);
}

// Duplicates: the order breaks ties by address, lookups by key alone see every equal node.
struct Dup {
  sm::tree_node node;
  uint32_t key;
};
struct DupKey {
  uint32_t key;
  const sm::tree_node* self;  // null for a lookup
};
bool dgt(const sm::tree_node* n, const void* k) {
  auto* key = static_cast<const DupKey*>(k);
  const uint32_t nk = reinterpret_cast<const Dup*>(n)->key;
  if (nk != key->key) return nk > key->key;
  return key->self && n > key->self;
}
bool dlt(const void* k, const sm::tree_node* n) {
  auto* key = static_cast<const DupKey*>(k);
  const uint32_t nk = reinterpret_cast<const Dup*>(n)->key;
  if (nk != key->key) return key->key > nk;
  return key->self && key->self > n;
}

TEST(OrderedIndex, WalkVisitsEveryEqualNode) {
  std::vector<Dup> d(300);
  sm::tree_node* root = nullptr;
  for (size_t i = 0; i < d.size(); ++i) {
    d[i].key = uint32_t(i % 7);
    DupKey k{d[i].key, &d[i].node};
    ASSERT_EQ(sm::tree_insert(dgt, dlt, &root, &d[i].node, &k), &d[i].node);
  }
  for (uint32_t key = 0; key < 8; ++key) {
    DupKey k{key, nullptr};
    std::set<const sm::tree_node*> seen;
    auto visit = [](sm::tree_node* n, void* ctx) {
      static_cast<std::set<const sm::tree_node*>*>(ctx)->insert(n);
      return 0;
    };
    EXPECT_EQ(sm::tree_walk_equal(dgt, dlt, root, &k, visit, &seen), 0);
    size_t expected = 0;
    for (const auto& x : d) expected += x.key == key;
    EXPECT_EQ(seen.size(), expected) << key;
    for (const auto* n : seen) EXPECT_EQ(reinterpret_cast<const Dup*>(n)->key, key);
  }
  DupKey k{3, nullptr};
  EXPECT_EQ(sm::tree_walk_equal(
                dgt, dlt, root, &k, [](sm::tree_node*, void*) { return 9; }, nullptr),
            9);
}

struct Timer {
  sm::TimerEntry entry;
  std::vector<uint32_t>* fired;
  uint32_t id;
};
void on_fire(sm::TimerEntry* e, uint32_t second) {
  auto* t = reinterpret_cast<Timer*>(e);
  t->fired->push_back(t->id * 100000 + second % 100000);
}

TEST(TimerWheel, FiresCatchesUpAndRemoves) {
  const uint32_t start = 1000;
  sm::TimerWheel wheel(start);
  std::vector<uint32_t> fired;
  std::vector<Timer> timers(14);
  for (uint32_t i = 0; i < timers.size(); ++i) timers[i] = {{}, &fired, i};
  // One entry per second from start - 1 to start + 12; a pause of 10 s, then one tick at start + 10.
  for (uint32_t i = 0; i < 14; ++i) wheel.add(&timers[i].entry, start - 1 + i, on_fire);
  wheel.tick(start);  // not past the last processed second: nothing
  EXPECT_TRUE(fired.empty());
  wheel.tick(start + 10);
  // Seconds start - 1 .. start + 10: twelve seconds' entries, in order.
  ASSERT_EQ(fired.size(), 12u);
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(fired[i], i * 100000 + start - 1 + i);
  EXPECT_EQ(wheel.last_processed(), start + 10);
  // Fired entries are unlinked: removing them gives 0; a pending one gives 1 and never fires.
  EXPECT_EQ(wheel.remove(&timers[0].entry, start - 1), 0);
  EXPECT_EQ(wheel.remove(&timers[13].entry, start + 12), 1);
  // Moving to the same second does nothing; a move of a pending entry takes it along.
  wheel.move(&timers[12].entry, start + 11, start + 11);
  wheel.move(&timers[12].entry, start + 11, start + 20);
  wheel.tick(start + 12);
  EXPECT_EQ(fired.size(), 12u);
  // An entry armed for the current second fires at the next tick, and may re-arm itself.
  fired.clear();
  wheel.add(&timers[1].entry, start + 12, on_fire);
  wheel.tick(start + 13);
  ASSERT_EQ(fired.size(), 1u);
  wheel.tick(start + 21);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[1], 12 * 100000 + start + 20);
  // A move of an entry that fired already leaves it alone.
  wheel.move(&timers[12].entry, start + 20, start + 30);
  wheel.tick(start + 31);
  EXPECT_EQ(fired.size(), 2u);
}

}  // namespace

namespace {

// Every allocation of the start-up failing in turn: the entry fails cleanly and leaves nothing behind, or
// succeeds and unloads.
TEST(DriverStart, EachAllocationFailureUndoesTheStart) {
  std::filesystem::create_directories(systemEtcDir());
  kapi::dbg_set_file("/dev/null");
  const uint32_t tags[] = {sm::drv_site_tag(0), sm::drv_site_tag(168), sm::drv_site_tag(186)};
  const std::string device = kapi::device_folder() + "/SIEVEDRV";
  int failures = 0;
  bool started = false;
  for (int64_t k = 0; k < 200 && !started; ++k) {
    kapi::KDriverObject driver;
    kapi::pool_fail_after(k, 1);
    const kapi::NTSTATUS st = sm::drv_entry(&driver, "SYSTEM\\CurrentControlSet\\Services\\SIEVEDRV");
    kapi::pool_fail_after(0, 0);
    if (st == 0) {
      started = true;
      ASSERT_TRUE(std::filesystem::exists(device));
      driver.unload(&driver);
    } else {
      ++failures;
      EXPECT_EQ(driver.unload, nullptr);
    }
    EXPECT_FALSE(std::filesystem::exists(device)) << k;
    for (uint32_t tag : tags) ASSERT_EQ(kapi::pool_tag_blocks(tag), 0) << k << " " << std::hex << tag;
  }
  EXPECT_TRUE(started);
  EXPECT_GT(failures, 10);
}

// An unload right after a burst of first fragments: the workers finish what the ring holds before the parts a
// packet meets (the reassembly tables first) go.
TEST(DriverStart, AnUnloadWithFragmentsOnTheRingFinishesThemFirst) {
  std::filesystem::create_directories(systemEtcDir());
  kapi::dbg_set_file("/dev/null");
  for (int round = 0; round < 8; ++round) {
    kapi::KDriverObject driver;
    ASSERT_EQ(sm::drv_entry(&driver, "SYSTEM\\CurrentControlSet\\Services\\SIEVEDRV"), 0u);
    sm::WorkerState& ws = static_cast<sm::DriverState*>(driver.context)->workers;
    for (uint16_t id = 1; id <= 400; ++id) {
      sm::pkt_seg* seg = nullptr;
      uint8_t* ip = sm::pkt_alloc(&seg, 0, 0, 36, 0);
      ASSERT_NE(ip, nullptr);
      std::memset(ip, 0, 36);
      ip[0] = 0x45;
      ip[3] = 36;
      ip[4] = uint8_t(id >> 8);
      ip[5] = uint8_t(id);
      ip[6] = 0x20;  // more fragments, offset 0
      ip[8] = 64;
      ip[9] = 17;
      const uint8_t ends[8] = {10, 0, 0, 1, 10, 0, 0, 2};  // 10.0.0.1 to 10.0.0.2, UDP port 53 to 53
      std::memcpy(ip + 12, ends, 8);
      ip[21] = ip[23] = 53;
      sm::pkt_desc* d = sm::pkt_desc_alloc(seg, 0);
      ASSERT_NE(d, nullptr);
      (void)sm::pkt_queue_work(ws, d);  // a full ring drops it: the rest still race the stop
    }
    driver.unload(&driver);
  }
}

}  // namespace

namespace {

TEST(DriverThreads, PeriodicRoutineRunsUntilStopped) {
  std::atomic<int> runs{0};
  sm::DrvPeriodic* p = sm::drv_periodic_start(
      20000, [](void* arg) { ++*static_cast<std::atomic<int>*>(arg); }, &runs);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(vt_test::waitUntil([&] { return runs.load() >= 3; }));
  sm::drv_periodic_stop(p);
  const int after = runs.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(runs.load(), after);
  sm::drv_periodic_stop(nullptr);
}

std::atomic<int> g_fired{0};

// An engine's wheel on its thread: after the clock jumps 10 s, one turn fires all twelve seconds.
TEST(DriverThreads, TheDriversWheelCatchesUpAfterAPause) {
  sm::TimerWheelState wheel;
  ASSERT_EQ(sm::vpn_timers_table_init(wheel), 0);
  const uint32_t now = sm::uptime_seconds();
  std::vector<sm::TimerEntry> entries(12);
  for (uint32_t i = 0; i < 12; ++i)
    sm::timer_wheel_add(wheel, &entries[i], now + 1 + i, [](sm::TimerEntry*, uint32_t) { ++g_fired; });
  kapi::tick_advance(uint64_t(11) * 10000000);
  EXPECT_TRUE(vt_test::waitUntil([] { return g_fired.load() == 12; }, std::chrono::seconds(5)));
  sm::vpn_timers_table_fini(wheel);
}

}  // namespace
