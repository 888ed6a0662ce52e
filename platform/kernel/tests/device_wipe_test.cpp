// A control device keeps no copy of a request in freed heap memory: requests carry key bytes (a key opened for
// the engine), and the handler wipes only the buffer it is handed. Every block freed while the requests are served
// and the connection ends is searched for the key's bytes (the global operator delete of this test program).
#include <kdev/client.h>
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <vt_test/private_root.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr char kKey[] = "an opened key of 32 bytes here!";
std::atomic<bool> g_watch{false};
std::atomic<int> g_found{0};

void search(const void* p, size_t n) {
  if (memmem(p, n, kKey, sizeof kKey - 1) != nullptr) g_found.fetch_add(1);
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

std::atomic<int> g_closed{0};

// Uses the key and wipes what it was handed, as the engine's key handler does.
kapi::NTSTATUS key_ioctl(void*, kapi::KFile*, uint32_t, uint8_t* buf, uint32_t in_len, uint32_t, uint32_t* info) {
  explicit_bzero(buf, in_len);
  *info = 0;
  return kapi::STATUS_SUCCESS;
}
kapi::NTSTATUS no_read(void*, kapi::KFile*, uint8_t*, uint32_t, uint32_t* info) {
  *info = 0;
  return kapi::STATUS_UNSUCCESSFUL;
}
void count_close(void*, kapi::KFile*) { g_closed.fetch_add(1); }

TEST(ControlDeviceKeys, NoFreedBlockKeepsARequestsKey) {
  kapi::KDeviceOps ops;
  ops.ioctl = key_ioctl;
  ops.read = no_read;
  ops.close = count_close;
  kapi::KDevice* dev = kapi::device_create("WIPEDEV", ops);
  ASSERT_NE(dev, nullptr);
  g_watch = true;
  const int fd = kdev::connect_device(kapi::device_folder() + "/WIPEDEV");
  ASSERT_GE(fd, 0);
  // The key deep in the request, then a short request on the same connection that overwrites only the front.
  std::vector<uint8_t> open(8 + 210 + sizeof kKey - 1, 0);
  std::memcpy(open.data() + 8 + 210, kKey, sizeof kKey - 1);
  uint8_t reply[20];
  uint32_t status = 0;
  size_t length = 0;
  ASSERT_EQ(kdev::transact(fd, 1, open.data(), open.size(), 0, reply, sizeof reply, &status, &length), kdev::Xfer::ok);
  explicit_bzero(open.data(), open.size());
  const std::vector<uint8_t> close_request(16, 0);
  ASSERT_EQ(kdev::transact(fd, 2, close_request.data(), close_request.size(), 0, reply, sizeof reply, &status, &length),
            kdev::Xfer::ok);
  close(fd);
  EXPECT_TRUE(vt_test::waitUntil([] { return g_closed.load() == 1; }));
  kapi::device_delete(dev);
  g_watch = false;
  EXPECT_EQ(g_found.load(), 0);
}

}  // namespace
