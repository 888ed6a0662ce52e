// The frame shared by the kernel GOST plug-ins: the plug-in log, tagged pool memory, the provider's reader-writer
// lock and the service table handed to the provider.
#include <kernel/kapi.h>
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "plugin.h"

namespace kcrypt {

namespace {

std::atomic<uint32_t> g_log_lines{0};

// ---- Memory ----

// Each block carries a header in front of the address handed out: the requested size (for the wipe at release)
// and the place. Sixteen bytes keep the pool's alignment.
struct BlockHeader {
  uint32_t size;
  uint32_t place;
  uint64_t unused;
};
static_assert(sizeof(BlockHeader) == 16);

uint32_t place_tag(unsigned place) {
  return kapi::make_tag('p', char('0' + place / 100 % 10), char('0' + place / 10 % 10), char('0' + place % 10));
}

// ---- The provider's reader-writer lock (72 bytes of the provider's memory) ----

// Writers are preferred so that a waiting writer holds new readers back; the mode of the latest acquisition
// tells the one release routine how to release.
struct KernelLock {
  pthread_rwlock_t rw;
  std::atomic<uint32_t> mode;  // 0 shared, 1 exclusive
};
static_assert(sizeof(KernelLock) <= 72);

uint32_t lock_init(void* memory, uint32_t size) {
  if (memory == nullptr || size < 72) return 9;
  auto* l = new (memory) KernelLock;
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int rc = pthread_rwlock_init(&l->rw, &attr);
  pthread_rwlockattr_destroy(&attr);
  l->mode.store(0);
  return rc == 0 ? 1 : 3;
}
void lock_destroy(void* memory) {
  if (memory == nullptr) return;
  auto* l = static_cast<KernelLock*>(memory);
  pthread_rwlock_destroy(&l->rw);
  l->~KernelLock();
}
void lock_exclusive(void* memory) {
  auto* l = static_cast<KernelLock*>(memory);
  pthread_rwlock_wrlock(&l->rw);
  l->mode.store(1, std::memory_order_relaxed);
}
void lock_shared(void* memory) {
  auto* l = static_cast<KernelLock*>(memory);
  pthread_rwlock_rdlock(&l->rw);
  // Only a writer changes the mode, and none holds the lock now.
  if (l->mode.load(std::memory_order_relaxed) != 0) l->mode.store(0, std::memory_order_relaxed);
}
void lock_release(void* memory) {
  auto* l = static_cast<KernelLock*>(memory);
  if (l->mode.load(std::memory_order_relaxed) == 1) l->mode.store(0, std::memory_order_relaxed);
  pthread_rwlock_unlock(&l->rw);
}

void* provider_allocate(size_t size, uint32_t) { return zp_alloc(size, kPlaceProvider); }
void provider_free(void* block) { zp_free(block); }

// Provider levels: 2 notes, 3 warnings, 4 errors; anything else is progress.
void provider_log(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void provider_log(uint32_t level, const char* format, ...) {
  const int mapped = level == GP_LOG_INFO ? 1 : level == GP_LOG_WARN ? 2 : level == GP_LOG_ERROR ? 0 : 3;
  if (mapped > kLogLevel) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  zp_log(mapped, "%s", text);
}

const GPOsServices kServices = {provider_allocate, provider_free, lock_init,    lock_destroy, lock_exclusive,
                                lock_shared,       lock_release,  lock_release, provider_log};

}  // namespace

const GPOsServices* provider_services() { return &kServices; }

// ---- Log ----

void zp_log(int level, const char* format, ...) {
  if (level > kLogLevel) return;
  char line[1024];
  const uint32_t n = g_log_lines.fetch_add(1) + 1;
  int at = std::snprintf(line, sizeof line, "%10u LOG_NOTE ", n);
  va_list args;
  va_start(args, format);
  const int wrote = std::vsnprintf(line + at, 1002 + 1, format, args);
  va_end(args);
  // A longer message is cut and the line still ends with a newline.
  if (wrote > 1002) {
    line[1022] = '\n';
    line[1023] = '\0';
  }
  kapi::dbg_print(line);
}

// ---- Memory ----

void* zp_alloc(size_t size, unsigned place) {
  if (size > 0xFFFFFFFFu - sizeof(BlockHeader)) return nullptr;
  auto* h = static_cast<BlockHeader*>(kapi::pool_alloc(size + sizeof(BlockHeader), place_tag(place)));
  if (h == nullptr) {
    zp_log(0, "ZP_Alloc: no memory for %zu bytes (p%03u)\n", size, place);
    return nullptr;
  }
  h->size = static_cast<uint32_t>(size);
  h->place = place;
  h->unused = 0;
  std::memset(h + 1, 0, size);
  return h + 1;
}

void zp_free(void* block) {
  if (block == nullptr) return;
  BlockHeader* h = static_cast<BlockHeader*>(block) - 1;
  explicit_bzero(block, h->size);
  kapi::pool_free(h);
}

int64_t zp_outstanding(unsigned place) { return kapi::pool_tag_blocks(place_tag(place)); }

}  // namespace kcrypt
