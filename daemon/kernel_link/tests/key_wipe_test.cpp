// The SA add call leaves no copy of its key material in freed heap memory: every block freed while the record is
// built and sent is searched for the key's bytes (the global operator delete of this test program).
#include <kernel_link/kcall_stubs.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint8_t kKey[8] = {0xC1, 0xA5, 0x5A, 0x3C, 0xC3, 0x96, 0x69, 0x0F};
std::atomic<bool> g_watch{false};
std::atomic<int> g_found{0};

void search(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i + sizeof kKey <= n; ++i)
    if (std::memcmp(b + i, kKey, sizeof kKey) == 0) {
      g_found.fetch_add(1);
      return;
    }
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p && g_watch.load()) search(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

TEST(SaAddKeys, NoFreedBlockKeepsTheKey) {
  kernel_link::lpsadb_sa_params sa;
  sa.flags = 1;  // outbound
  sa.protocol = 50;
  sa.name = "sa one";
  sa.blob1.assign(64, 0x77);
  std::memcpy(sa.blob1.data() + 20, kKey, sizeof kKey);  // the cipher key inside its crypto context
  sa.blob2.assign(40, 0x55);
  g_found = 0;
  g_watch = true;
  // No engine is attached: the record is still built and the call buffer filled before the call fails.
  (void)kernel_link::kcall_viz_sadb_add_sa(sa);
  g_watch = false;
  EXPECT_EQ(g_found.load(), 0);
}

}  // namespace
