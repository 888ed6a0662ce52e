// Pool, debug log, time and processor count of the kernel host.
#include <kernel/kapi.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

namespace kapi {

namespace {

// Each block carries its tag and size in front of the caller's bytes.
struct alignas(16) BlockHead {
  uint32_t tag;
  uint32_t magic;
  uint64_t size;
};
constexpr uint32_t kMagic = 0x4B504F4Cu;
constexpr size_t kMaxBlock = size_t(1) << 36;

std::mutex g_tag_mu;
std::map<uint32_t, int64_t> g_tags;
std::atomic<int64_t> g_fail_skip{0};
std::atomic<int64_t> g_fail_count{0};

std::mutex g_log_mu;
int g_log_fd = -1;

std::atomic<uint64_t> g_tick_offset{0};

// 100-ns units from 1601 to 1970.
constexpr uint64_t kEpochDelta = 116444736000000000ull;

}  // namespace

void* pool_alloc(size_t size, uint32_t tag) {
  if (size > kMaxBlock) return nullptr;
  if (g_fail_count.load() > 0) {
    if (g_fail_skip.load() > 0) {
      g_fail_skip.fetch_sub(1);
    } else if (g_fail_count.fetch_sub(1) > 0) {
      return nullptr;
    }
  }
  auto* head = static_cast<BlockHead*>(std::malloc(sizeof(BlockHead) + size));
  if (!head) return nullptr;
  head->tag = tag;
  head->magic = kMagic;
  head->size = size;
  {
    std::lock_guard lock(g_tag_mu);
    ++g_tags[tag];
  }
  return head + 1;
}

void pool_free(void* block) {
  if (!block) return;
  auto* head = static_cast<BlockHead*>(block) - 1;
  if (head->magic != kMagic) std::abort();
  head->magic = 0;
  {
    std::lock_guard lock(g_tag_mu);
    --g_tags[head->tag];
  }
  std::free(head);
}

int64_t pool_tag_blocks(uint32_t tag) {
  std::lock_guard lock(g_tag_mu);
  auto it = g_tags.find(tag);
  return it == g_tags.end() ? 0 : it->second;
}

void pool_fail_after(int64_t successes, int64_t failures) {
  g_fail_skip = successes;
  g_fail_count = failures;
}

void dbg_set_file(const std::string& path) {
  int fd = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  std::lock_guard lock(g_log_mu);
  if (g_log_fd >= 0) ::close(g_log_fd);
  g_log_fd = fd;
}

void dbg_print(const char* line) {
  if (!line) return;
  size_t n = std::strlen(line);
  std::lock_guard lock(g_log_mu);
  int fd = g_log_fd >= 0 ? g_log_fd : 2;
  // One write per line, so that lines of different threads never mix.
  while (n > 0) {
    ssize_t w = ::write(fd, line, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    line += w;
    n -= size_t(w);
  }
}

uint64_t tick_count() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 10000000ull + uint64_t(ts.tv_nsec) / 100 + g_tick_offset.load();
}

uint32_t tick_increment() { return 1; }

void tick_advance(uint64_t units) { g_tick_offset += units; }

uint64_t system_time() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 10000000ull + uint64_t(ts.tv_nsec) / 100 + kEpochDelta;
}

uint64_t local_time(uint64_t system) {
  if (system < kEpochDelta) return system;
  time_t t = time_t((system - kEpochDelta) / 10000000ull);
  tm local{};
  if (!localtime_r(&t, &local)) return system;
  return system + uint64_t(int64_t(local.tm_gmtoff) * 10000000ll);
}

uint32_t active_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return uint32_t(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? uint32_t(n) : 1;
}

}  // namespace kapi
