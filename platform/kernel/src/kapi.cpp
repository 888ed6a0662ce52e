// Pool, debug log, time and processor count of the kernel host.
#include <kernel/kapi.h>
#include <kernel/short_lock.h>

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

// Blocks held per tag. The packet path allocates and frees from several threads at once: the counts live in a
// table of atomics a tag is added to once (open addressing, never removed); a full table counts in a map.
constexpr uint32_t kTagSlots = 1024;
struct TagSlot {
  std::atomic<uint32_t> tag{0};  // 0: free; tag 0 itself counts in `g_tag_zero`
  std::atomic<int64_t> count{0};
};
TagSlot g_tag_slots[kTagSlots];
std::atomic<int64_t> g_tag_zero{0};
std::mutex g_tag_mu;
std::map<uint32_t, int64_t> g_tags;

std::atomic<int64_t>* tag_counter(uint32_t tag, bool add) {
  if (tag == 0) return &g_tag_zero;
  uint32_t at = (tag * 2654435761u) % kTagSlots;
  for (uint32_t n = 0; n < kTagSlots; ++n, at = (at + 1) % kTagSlots) {
    TagSlot& slot = g_tag_slots[at];
    uint32_t seen = slot.tag.load(std::memory_order_acquire);
    if (seen == 0) {
      if (!add) return nullptr;
      if (slot.tag.compare_exchange_strong(seen, tag, std::memory_order_acq_rel) || seen == tag) return &slot.count;
    }
    if (seen == tag) return &slot.count;
  }
  return nullptr;
}

void count_tag(uint32_t tag, int64_t delta) {
  if (std::atomic<int64_t>* c = tag_counter(tag, true)) {
    c->fetch_add(delta, std::memory_order_relaxed);
    return;
  }
  std::lock_guard lock(g_tag_mu);
  g_tags[tag] += delta;
}

std::atomic<int64_t> g_fail_skip{0};
std::atomic<int64_t> g_fail_count{0};

std::mutex g_log_mu;
int g_log_fd = -1;

std::atomic<uint64_t> g_tick_offset{0};

// 100-ns units from 1601 to 1970.
constexpr uint64_t kEpochDelta = 116444736000000000ull;

// Blocks of packet size are taken on the thread that reads packets and given back on the workers: through the
// allocator each of those returns waits for the reading thread's arena lock. They are kept for reuse here
// instead, in two sizes, up to a bound. Not under the address sanitizer, which must see every block come and go.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif
struct KeptBlocks {
  ShortLock lock;
  void* head = nullptr;  // each kept block begins with a pointer to the next
  uint32_t count = 0;
};
constexpr size_t kKeptSizes[] = {2048, 4096};
constexpr uint32_t kKeptMax = 4096;
KeptBlocks g_kept[std::size(kKeptSizes)];

// The class of a block of `total` bytes with its head, or -1.
int kept_class(size_t total) {
  if (!kKeepBlocks || total <= 1024) return -1;
  for (size_t i = 0; i < std::size(kKeptSizes); ++i)
    if (total <= kKeptSizes[i]) return int(i);
  return -1;
}

void* take_block(size_t total) {
  const int k = kept_class(total);
  if (k < 0) return std::malloc(total);
  KeptBlocks& kb = g_kept[k];
  {
    std::lock_guard guard(kb.lock);
    if (void* b = kb.head) {
      std::memcpy(&kb.head, b, sizeof(void*));
      --kb.count;
      return b;
    }
  }
  return std::malloc(kKeptSizes[k]);
}

void give_block(void* b, size_t total) {
  const int k = kept_class(total);
  if (k >= 0) {
    KeptBlocks& kb = g_kept[k];
    std::lock_guard guard(kb.lock);
    if (kb.count < kKeptMax) {
      std::memcpy(b, &kb.head, sizeof(void*));
      kb.head = b;
      ++kb.count;
      return;
    }
  }
  std::free(b);
}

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
  auto* head = static_cast<BlockHead*>(take_block(sizeof(BlockHead) + size));
  if (!head) return nullptr;
  head->tag = tag;
  head->magic = kMagic;
  head->size = size;
  count_tag(tag, 1);
  return head + 1;
}

void pool_free(void* block) {
  if (!block) return;
  auto* head = static_cast<BlockHead*>(block) - 1;
  if (head->magic != kMagic) std::abort();
  head->magic = 0;
  count_tag(head->tag, -1);
  give_block(head, sizeof(BlockHead) + head->size);
}

int64_t pool_tag_blocks(uint32_t tag) {
  if (const std::atomic<int64_t>* c = tag_counter(tag, false)) return c->load(std::memory_order_relaxed);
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
