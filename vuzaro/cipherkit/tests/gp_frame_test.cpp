// The provider frame: library start, status names, provider slots, host services and provider parameters.
#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <cipherkit/code_level.h>
#include <vt_test/depth.h>

#include "gp_test_env.h"

namespace {

uint32_t read_fast(GPProvHandle p) {
  uint32_t v = 0, n = 4;
  EXPECT_EQ(GPGetProvParam(p, PP_FastVuzaro, &v, &n), GP_OK);
  return v;
}

uint32_t expected_fast_read(int level) { return level == 3 ? 3 : level == 0 ? 1 : 2; }

TEST(GpFrame, StatusNames) {
  const std::pair<int32_t, const char*> cases[] = {{0, "<unknown>"},
                                                   {1, "GP_OK"},
                                                   {2, "GP_ERR_NOT_INITIALIZED"},
                                                   {9, "GP_ERR_MORE_DATA"},
                                                   {10, "GP_ERR_LIMIT_DATA"},
                                                   {16, "GP_ERR_NOT_EQUAL"},
                                                   {17, "<unknown>"},
                                                   {-1, "<unknown>"}};
  for (const auto& [status, name] : cases) EXPECT_STREQ(GPStrStatus(status), name) << status;
}

TEST(GpFrame, EverythingButInitWaitsForInit) {
  EXPECT_EQ(gptest::in_child([] {
              GPProvHandle p = nullptr;
              uint8_t b[4];
              uint32_t n = 4;
              GPKeyHandle* k = nullptr;
              if (GPOpenProvider(nullptr, &p) != GP_ERR_NOT_INITIALIZED) return 1;
              if (GPGetProvParam(nullptr, PP_RandomReady, b, &n) != GP_ERR_NOT_INITIALIZED) return 2;
              if (GPSetProvParam(nullptr, PP_LoginAttempt, b, 4) != GP_ERR_NOT_INITIALIZED) return 3;
              if (GPGenRandom(nullptr, 4, b) != GP_ERR_NOT_INITIALIZED) return 4;
              if (GPInitRandom(b, 4) != GP_ERR_NOT_INITIALIZED) return 5;
              if (GPGenKey(nullptr, 1, &k) != GP_ERR_NOT_INITIALIZED) return 6;
              if (GPCloseProvider(nullptr) != GP_ERR_NOT_INITIALIZED) return 7;
              if (std::strcmp(GPStrStatus(8), "GP_ERR_INVALID_ARG") != 0) return 8;
              return GPInit(1, 1, nullptr) == GP_OK ? 0 : 9;
            }),
            0);
}

// GPInit succeeds with the fast code off and on, and a second call keeps the first call's choice.
TEST(GpFrame, InitWithFastCodeOffAndOn) {
  for (uint32_t flags : {0u, 1u}) {
    const int rc = gptest::in_child([flags] {
      uint32_t failed = 77;
      if (GPInit(1, flags, &failed) != GP_OK || failed != 77) return 1;
      gptest::Provider p;
      const uint32_t want = flags ? expected_fast_read(gp_cpu_level()) : 1;
      if (read_fast(p) != want) return 2;
      if (GPInit(2, flags ^ 1, nullptr) != GP_OK) return 3;  // arguments ignored now
      if (read_fast(p) != want) return 4;
      // Read without an open provider as well: the level is library-wide.
      return read_fast(nullptr) == want ? 0 : 5;
    });
    EXPECT_EQ(rc, 0) << "flags " << flags;
  }
}

TEST(GpFrame, FastCodeWritesFollowTheTable) {
  gptest::init();
  const int cpu = gp_cpu_level();
  struct Case {
    uint32_t value;
    GPStatus status;
    uint32_t reads;
  };
  const Case cases[] = {
      {7, GP_OK, 1},  // any other value asks for level 0
      {2, cpu >= 1 ? GPStatus(GP_OK) : GPStatus(GP_ERR_UNSUPPORTED), cpu >= 1 ? 2u : 1u},
      {3, cpu >= 3 ? GPStatus(GP_OK) : GPStatus(GP_ERR_UNSUPPORTED), cpu >= 3 ? 3u : (cpu >= 1 ? 2u : 1u)},
      {0, GP_OK, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GPSetProvParam(nullptr, PP_FastVuzaro, &c.value, 4), c.status) << c.value;
    EXPECT_EQ(read_fast(nullptr), c.reads) << c.value;
  }
  const uint32_t v = 2;
  EXPECT_EQ(GPSetProvParam(nullptr, PP_FastVuzaro, nullptr, 4), GP_ERR_INVALID_ARG);
  EXPECT_EQ(GPSetProvParam(nullptr, PP_FastVuzaro, &v, 3), GP_ERR_INVALID_ARG);
  uint32_t n = 3, out = 0;
  EXPECT_EQ(GPGetProvParam(nullptr, PP_FastVuzaro, &out, &n), GP_ERR_MORE_DATA);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(GPGetProvParam(nullptr, PP_FastVuzaro, nullptr, nullptr), GP_ERR_INVALID_ARG);
}

TEST(GpFrame, FiveSlots) {
  gptest::init();
  GPProvHandle h[6] = {};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(GPOpenProvider(nullptr, &h[i]), GP_OK) << i;
  EXPECT_EQ(GPOpenProvider(nullptr, &h[5]), GP_ERR_FAILED);
  EXPECT_EQ(GPOpenProvider(nullptr, nullptr), GP_ERR_INVALID_ARG);
  EXPECT_EQ(gp_prov(h[2])->slot, 2);
  ASSERT_EQ(GPCloseProvider(h[2]), GP_OK);
  EXPECT_EQ(GPCloseProvider(h[2]), GP_ERR_INVALID_HANDLE);  // already closed
  ASSERT_EQ(GPOpenProvider(nullptr, &h[5]), GP_OK);
  EXPECT_EQ(gp_prov(h[5])->slot, 2);  // the freed slot
  int stranger = 0;
  EXPECT_EQ(GPCloseProvider(reinterpret_cast<GPProvHandle>(&stranger)), GP_ERR_INVALID_HANDLE);
  EXPECT_EQ(GPCloseProvider(nullptr), GP_ERR_INVALID_HANDLE);
  for (int i : {0, 1, 3, 4, 5}) EXPECT_EQ(GPCloseProvider(h[i]), GP_OK);
}

// A host table whose entries count their calls.
struct HostCounters {
  std::atomic<int> allocs{0}, frees{0}, inits{0}, destroys{0}, exclusive{0}, shared{0};
  std::vector<uint32_t> sizes_tried;
  uint32_t accept_from = 32;  // lock_init answers 9 below this size
  uint32_t answer = 1;        // what lock_init answers at or above it
  uint32_t last_tag = 0;
};
HostCounters* g_host = nullptr;

void* host_allocate(size_t n, uint32_t tag) {
  ++g_host->allocs;
  g_host->last_tag = tag;
  return std::malloc(n);
}
void host_free(void* p) {
  ++g_host->frees;
  std::free(p);
}
uint32_t host_lock_init(void* lock, uint32_t size) {
  ++g_host->inits;
  g_host->sizes_tried.push_back(size);
  if (size < g_host->accept_from) return 9;
  if (g_host->answer == 1) new (lock) std::shared_mutex;
  return g_host->answer;
}
void host_lock_destroy(void* lock) {
  ++g_host->destroys;
  static_cast<std::shared_mutex*>(lock)->~shared_mutex();
}
void host_exclusive(void* lock) {
  ++g_host->exclusive;
  static_cast<std::shared_mutex*>(lock)->lock();
}
void host_shared(void* lock) {
  ++g_host->shared;
  static_cast<std::shared_mutex*>(lock)->lock_shared();
}
void host_unlock_shared(void* lock) { static_cast<std::shared_mutex*>(lock)->unlock_shared(); }
void host_unlock_exclusive(void* lock) { static_cast<std::shared_mutex*>(lock)->unlock(); }

GPOsServices full_table() {
  return GPOsServices{host_allocate,  host_free,   host_lock_init,     host_lock_destroy,
                      host_exclusive, host_shared, host_unlock_shared, host_unlock_exclusive,
                      nullptr};
}

TEST(GpFrame, HostServicesAreTakenWhole) {
  gptest::init();
  HostCounters c;
  g_host = &c;
  {
    // allocate without free: the default memory entries; five of six lock entries: the default lock.
    GPOsServices t = full_table();
    t.free = nullptr;
    t.unlock_exclusive = nullptr;
    gptest::Provider p(&t);
    ASSERT_NE(p.h, nullptr);
    EXPECT_EQ(c.allocs, 0);
    EXPECT_EQ(c.inits, 0);
    EXPECT_EQ(gp_prov(p)->lock_size, 8u);
  }
  {
    // A lock that wants 128 bytes: 32 and 64 are tried and freed first.
    c.accept_from = 128;
    GPOsServices t = full_table();
    gptest::Provider p(&t);
    ASSERT_NE(p.h, nullptr);
    EXPECT_EQ(c.sizes_tried, (std::vector<uint32_t>{32, 64, 128}));
    EXPECT_EQ(gp_prov(p)->lock_size, 128u);
    EXPECT_EQ(c.allocs - c.frees, 2);  // the provider and its lock memory remain
    EXPECT_EQ(c.last_tag, GP_POOL_TAG);
    // Draws take the host lock exclusive, PP_Random reads it shared.
    uint8_t b[40];
    const int before = c.exclusive;
    ASSERT_EQ(GPGenRandom(p, sizeof b, b), GP_OK);
    EXPECT_GT(c.exclusive, before);
    uint8_t state[GP_PP_RANDOM_SIZE];
    uint32_t n = sizeof state;
    ASSERT_EQ(GPGetProvParam(p, PP_Random, state, &n), GP_OK);
    EXPECT_GE(c.shared, 1);
  }
  EXPECT_EQ(c.allocs, c.frees);
  EXPECT_EQ(c.inits - 2, c.destroys);  // only the accepted lock is destroyed
  {
    // A lock that fails outright: no provider, nothing left allocated.
    c.accept_from = 0;
    c.answer = 5;
    GPOsServices t = full_table();
    GPProvHandle h = nullptr;
    EXPECT_EQ(GPOpenProvider(&t, &h), GP_ERR_FAILED);
    EXPECT_EQ(c.allocs, c.frees);
  }
  g_host = nullptr;
}

TEST(GpFrame, ProviderParameters) {
  gptest::init();
  gptest::Provider p;
  uint8_t block[GP_PP_RANDOM_SIZE + 1];
  uint32_t n = 415;
  EXPECT_EQ(GPGetProvParam(p, PP_Random, block, &n), GP_ERR_MORE_DATA);
  EXPECT_EQ(n, 416u);
  n = 0;
  EXPECT_EQ(GPGetProvParam(p, PP_Random, nullptr, &n), GP_OK);
  EXPECT_EQ(n, 416u);
  n = sizeof block;
  EXPECT_EQ(GPGetProvParam(p, PP_Random, block, &n), GP_OK);
  EXPECT_EQ(n, sizeof block);  // left as given
  EXPECT_EQ(GPGetProvParam(nullptr, PP_Random, block, &n), GP_ERR_INVALID_HANDLE);
  EXPECT_EQ(GPSetProvParam(p, PP_Random, block, 415), GP_ERR_INVALID_ARG);
  EXPECT_EQ(GPSetProvParam(p, PP_Random, nullptr, 416), GP_ERR_INVALID_ARG);
  EXPECT_EQ(GPSetProvParam(nullptr, PP_Random, block, 416), GP_ERR_INVALID_HANDLE);
  EXPECT_EQ(GPSetProvParam(p, PP_Random, block, 416), GP_OK);

  uint32_t ready = 0;
  n = 4;
  EXPECT_EQ(GPGetProvParam(nullptr, PP_RandomReady, &ready, &n), GP_OK);
  EXPECT_EQ(ready, 1u);  // seeded at start from the kernel's generator
  n = 4;
  EXPECT_EQ(GPGetProvParam(p, PP_RandomReady, &ready, &n), GP_OK);
  EXPECT_EQ(ready, 1u);
  n = 2;
  EXPECT_EQ(GPGetProvParam(p, PP_RandomReady, &ready, &n), GP_ERR_MORE_DATA);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(GPSetProvParam(p, PP_RandomReady, &ready, 4), GP_ERR_FAILED);

  const uint32_t limit = 5;
  EXPECT_EQ(GPSetProvParam(nullptr, PP_LoginAttempt, &limit, 4), GP_OK);
  EXPECT_EQ(GPSetProvParam(p, PP_BlockTime, &limit, 4), GP_OK);
  EXPECT_EQ(gp_global_context()->login[0].limit, 5u);
  EXPECT_EQ(gp_global_context()->login[1].block_time, 5u);
  EXPECT_EQ(GPSetProvParam(p, PP_BlockTime, &limit, 3), GP_ERR_INVALID_ARG);
  n = 4;
  EXPECT_EQ(GPGetProvParam(p, PP_LoginAttempt, &ready, &n), GP_ERR_FAILED);
  EXPECT_EQ(GPGetProvParam(p, 99, &ready, &n), GP_ERR_FAILED);
  EXPECT_EQ(GPSetProvParam(p, 0, &ready, 4), GP_ERR_FAILED);
  EXPECT_EQ(GPGetProvParam(p, PP_RandomReady, &ready, nullptr), GP_ERR_INVALID_ARG);
}

TEST(GpFrame, DefaultLogLine) {
  const std::string out = gptest::root() + "/log.txt";
  const int rc = gptest::in_child([&out] {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    gp_default_log(GP_LOG_WARN, "value %d", 42);
    gp_default_log(GP_LOG_INFO, "%s", std::string(3000, 'x').c_str());  // cut at the buffer
    gp_default_log(7, "other");
    return 0;
  });
  ASSERT_EQ(rc, 0);
  std::ifstream f(out);
  std::string l1, l2, l3;
  std::getline(f, l1);
  std::getline(f, l2);
  std::getline(f, l3);
  EXPECT_EQ(l1, "GP provider <WARN>: value 42");
  EXPECT_EQ(l2, "GP provider <INFO>: " + std::string(2047, 'x'));
  EXPECT_EQ(l3, "GP provider <DEBUG>: other");
}

TEST(GpFrame, DefaultLockExcludesWriters) {
  alignas(8) uint8_t lock[8];
  ASSERT_EQ(gp_default_lock_init(lock, 7), 9u);
  ASSERT_EQ(gp_default_lock_init(lock, 8), 1u);
  const int rounds = static_cast<int>(vt_test::cases(20000));
  long counter = 0;
  std::atomic<int> readers_inside{0}, max_readers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        gp_default_lock_exclusive(lock);
        ++counter;
        gp_default_unlock_exclusive(lock);
        gp_default_lock_shared(lock);
        const int inside = ++readers_inside;
        int seen = max_readers.load();
        while (inside > seen && !max_readers.compare_exchange_weak(seen, inside)) {}
        --readers_inside;
        gp_default_unlock_shared(lock);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4L * rounds);
  gp_default_lock_exclusive(nullptr);  // null memory does nothing
  gp_default_unlock_exclusive(nullptr);
}

}  // namespace
