// The host's control devices: request framing, files and their clean-up, who may connect, and the host
// loading and unloading modules on request.
#include <kdev/client.h>
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <kernel/khost.h>
#include <vt_test/private_root.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Atomic because the test polls them while the device runs the callbacks. They are never reset,
// and the first test compares them with absolute totals, so no other test may install those
// callbacks.
std::atomic<int> g_created{0}, g_cleaned{0}, g_closed{0};

// Input and output share buf, so the input is copied first; reversing in place would read bytes
// already overwritten.
kapi::NTSTATUS echo_ioctl(void*, kapi::KFile*, uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len,
                          uint32_t* info) {
  if (code != 7) return kapi::STATUS_UNSUCCESSFUL;
  // Reverses the input into the output.
  std::vector<uint8_t> in(buf, buf + in_len);
  uint32_t n = std::min(in_len, out_len);
  // With input {1, 2, 3} and room for 2, n is 2 and the output is in[2], in[1], that is {3, 2}.
  for (uint32_t i = 0; i < n; ++i) buf[i] = in[in_len - 1 - i];
  *info = n;
  return kapi::STATUS_SUCCESS;
}
// Never delivers data: it checks every 10 ms whether the file was alerted and only then returns,
// which lets a test hold a read open until the device is deleted.
kapi::NTSTATUS blocking_read(void*, kapi::KFile* file, uint8_t*, uint32_t, uint32_t* info) {
  *info = 0;
  while (!kapi::file_alerted(file)) usleep(10000);
  return kapi::STATUS_CANCELLED;
}

int connect_to(const std::string& path) {
  // SOCK_SEQPACKET keeps message boundaries, so one send is one request and one recv is one
  // answer. The caller owns the returned descriptor.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A request is the code, the room for output, then the input; an answer is the status, then the
// output. Code 7 with {1, 2, 3} and room 2 sends 8 + 3 = 11 bytes and gets 4 + 2 = 6 back.
std::pair<uint32_t, std::vector<uint8_t>> request(int fd, uint32_t code, const std::vector<uint8_t>& in, uint32_t out) {
  std::vector<uint8_t> msg(8 + in.size());
  kdev::put_u32(msg.data(), code);
  kdev::put_u32(msg.data() + 4, out);
  if (!in.empty()) std::memcpy(msg.data() + 8, in.data(), in.size());
  EXPECT_EQ(send(fd, msg.data(), msg.size(), 0), ssize_t(msg.size()));
  std::vector<uint8_t> r(kdev::kMaxMessage);
  ssize_t n = recv(fd, r.data(), r.size(), 0);
  // Covers a failed recv (-1) and a closed connection (0) as well as a short answer, so no status
  // is read from missing bytes.
  if (n < 4) return {0xFFFFFFFF, {}};
  return {kdev::get_u32(r.data()), std::vector<uint8_t>(r.begin() + 4, r.begin() + n)};
}

TEST(ControlDevice, ServesRequestsAndCleansUpEveryFile) {
  kapi::KDeviceOps ops;
  ops.create = [](void*, kapi::KFile*) { ++g_created; };
  ops.ioctl = echo_ioctl;
  ops.read = blocking_read;
  ops.cleanup = [](void*, kapi::KFile*) { ++g_cleaned; };
  ops.close = [](void*, kapi::KFile*) { ++g_closed; };
  kapi::KDevice* dev = kapi::device_create("TESTDEV", ops);
  ASSERT_NE(dev, nullptr);
  // A name in use is refused, and so is one that would lead out of the device folder.
  EXPECT_EQ(kapi::device_create("TESTDEV", ops), nullptr);
  EXPECT_EQ(kapi::device_create("../x", ops), nullptr);
  const std::string path = kapi::device_folder() + "/TESTDEV";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may connect: the socket is 0600, and its folder is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(kapi::device_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  auto [status, out] = request(fd, 7, {1, 2, 3}, 2);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(out, (std::vector<uint8_t>{3, 2}));
  EXPECT_EQ(request(fd, 8, {}, 0).first, kapi::STATUS_UNSUCCESSFUL);
  // A short datagram and an answer larger than a datagram are refused; the file stays usable.
  ASSERT_EQ(send(fd, "\x07\x00", 2, 0), 2);
  uint8_t r[16];
  // A refusal is the 4-byte status alone, without output.
  ASSERT_EQ(recv(fd, r, sizeof(r), 0), 4);
  EXPECT_EQ(kdev::get_u32(r), kapi::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(request(fd, 7, {1}, 0xFFFFFFFF).first, kapi::STATUS_UNSUCCESSFUL);
  close(fd);
  // The device notices the hang-up on its own time, so the close is waited for. The cleanup count
  // is then checked without waiting, which expects cleanup to have run before close.
  EXPECT_TRUE(vt_test::waitUntil([] { return g_closed.load() == 1; }));
  EXPECT_EQ(g_created.load(), 1);
  EXPECT_EQ(g_cleaned.load(), 1);

  // A blocked read ends when the device goes.
  int fd2 = connect_to(path);
  ASSERT_GE(fd2, 0);
  uint8_t rd[8];
  kdev::put_u32(rd, kdev::kRead);
  // Room for 100 bytes of read data. The request is sent by hand because request() would wait for
  // an answer that does not come while the read blocks.
  kdev::put_u32(rd + 4, 100);
  ASSERT_EQ(send(fd2, rd, 8, 0), 8);
  // Deleting before the connection is accepted would leave no open file for device_delete to end.
  EXPECT_TRUE(vt_test::waitUntil([] { return g_created.load() == 2; }));
  kapi::device_delete(dev);
  // Checked without waiting: device_delete must have closed the remaining file by the time it
  // returns.
  EXPECT_EQ(g_closed.load(), 2);
  EXPECT_NE(stat(path.c_str(), &st), 0);
  close(fd2);
}

// A client opens more connections to the device it reached (one per concurrent request): the device's socket was
// renamed into place after binding, so its peer name is not the path any more.
TEST(ControlDevice, AConnectionsPeerReachesTheSameDevice) {
  vt_test::privateRoot();
  kapi::KDeviceOps ops;
  ops.ioctl = echo_ioctl;
  ops.read = blocking_read;
  kapi::KDevice* dev = kapi::device_create("PEERDEV", ops);
  ASSERT_NE(dev, nullptr);
  const int fd = kdev::connect_device(kapi::device_folder() + "/PEERDEV");
  ASSERT_GE(fd, 0);
  // The second connection is made from the first descriptor alone, without the path.
  const int more = kdev::connect_peer(fd);
  ASSERT_GE(more, 0);
  auto [status, out] = request(more, 7, {4, 5}, 2);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(out, (std::vector<uint8_t>{5, 4}));
  close(more);
  close(fd);
  kapi::device_delete(dev);
}

TEST(PoolAndTime, TagsCountBlocksAndTimesConvert) {
  const uint32_t tag = kapi::make_tag('p', '9', '9', '9');
  // The first character lands in the lowest byte: 'p' is 0x70 and '9' is 0x39.
  EXPECT_EQ(tag, 0x39393970u);
  void* a = kapi::pool_alloc(10, tag);
  // A request for zero bytes still yields a block of its own, which counts under the tag and must
  // be freed.
  void* b = kapi::pool_alloc(0, tag);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  EXPECT_EQ(kapi::pool_tag_blocks(tag), 2);
  kapi::pool_free(a);
  kapi::pool_free(b);
  EXPECT_EQ(kapi::pool_tag_blocks(tag), 0);
  // One tebibyte is refused with null rather than an exception.
  EXPECT_EQ(kapi::pool_alloc(size_t(1) << 40, tag), nullptr);
  // Lets one allocation succeed, fails the next one, then returns to normal, as c, the null and d
  // show.
  kapi::pool_fail_after(1, 1);
  void* c = kapi::pool_alloc(1, tag);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(kapi::pool_alloc(1, tag), nullptr);
  void* d = kapi::pool_alloc(1, tag);
  EXPECT_NE(d, nullptr);
  kapi::pool_free(c);
  kapi::pool_free(d);
  // 1970-01-01 in 100-ns units since 1601, and now within a minute of time(2).
  const uint64_t now = kapi::system_time();
  // Dividing by 10,000,000 turns 100-ns units into seconds.
  EXPECT_NEAR(double((now - 116444736000000000ull) / 10000000ull), double(time(nullptr)), 60.0);
  const uint64_t t0 = kapi::tick_count();
  kapi::tick_advance(50000000);
  EXPECT_GE(kapi::tick_count() - t0, 50000000u);
  EXPECT_GE(kapi::active_processors(), 1u);
}

TEST(KernelHostObject, RefusesUnknownAndBrokenModules) {
  // Each entry fails for its own reason: a file that does not exist, a real library that is not a
  // module, a disabled service and a user program. MISSING, tried below, is not in the list at
  // all.
  std::vector<svc::Service> list = {{"NOFILE", svc::Type::driver, svc::Start::demand, "/nonexistent/mod.so"},
                                    {"LIBC", svc::Type::driver, svc::Start::demand, "libc.so.6"},
                                    {"OFF", svc::Type::driver, svc::Start::disabled, "/x.so"},
                                    {"APP", svc::Type::user, svc::Start::demand, "/bin/true"}};
  kapi::KernelHost host(list);
  std::string err;
  ASSERT_TRUE(host.start(&err)) << err;
  for (const char* name : {"NOFILE", "LIBC", "OFF", "APP", "MISSING"}) EXPECT_FALSE(host.load(name, &err)) << name;
  EXPECT_TRUE(host.loaded().empty());
  // Unloading something that was never loaded fails too.
  EXPECT_FALSE(host.unload("NOFILE", &err));
  // KHOST answers load requests; this one fails as the module does not exist.
  int fd = connect_to(kapi::device_folder() + "/KHOST");
  ASSERT_GE(fd, 0);
  // The input is the bare service name, with no terminating zero.
  EXPECT_EQ(request(fd, kapi::kHostLoad, {'N', 'O', 'F', 'I', 'L', 'E'}, 0).first, kapi::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(request(fd, 0x1234, {}, 0).first, kapi::STATUS_UNSUCCESSFUL);
  close(fd);
  host.stop();
}

}  // namespace

namespace {

// Answers with its ctx pointer as 8 bytes, so the caller can tell that the device's own context
// reached the handler.
kapi::NTSTATUS answer_internal(void* ctx, uint32_t code, uint8_t* out, uint32_t out_len, uint32_t* info) {
  if (code != 0x226040 || out_len < 8) return kapi::STATUS_UNSUCCESSFUL;
  const uint64_t value = reinterpret_cast<uintptr_t>(ctx);
  std::memcpy(out, &value, 8);
  *info = 8;
  return kapi::STATUS_SUCCESS;
}

TEST(ControlDevice, OtherModulesReferenceADeviceAndSendItInternalRequests) {
  vt_test::privateRoot();
  // Only its address matters, as a value the handler can hand back.
  static int marker;
  kapi::KDeviceOps ops;
  ops.ctx = &marker;
  ops.ioctl = &echo_ioctl;
  ops.read = &blocking_read;
  ops.internal = &answer_internal;
  kapi::KDevice* d = kapi::device_create("INTERNALDEV", ops);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(kapi::device_reference("NOSUCHDEV"), nullptr);
  kapi::KDevice* ref = kapi::device_reference("INTERNALDEV");
  ASSERT_EQ(ref, d);

  struct Case {
    uint32_t code, room;
    kapi::NTSTATUS status;
    uint32_t info;
  };
  // The cases are a good request, too little room for the 8 bytes, and a code the handler does not
  // know.
  for (const Case& c : {Case{0x226040, 8, kapi::STATUS_SUCCESS, 8}, Case{0x226040, 4, kapi::STATUS_UNSUCCESSFUL, 0},
                        Case{0x226044, 8, kapi::STATUS_UNSUCCESSFUL, 0}}) {
    uint8_t out[8] = {};
    // Starts at 99 because the handler leaves info alone when it refuses; the expected 0 must
    // therefore come from device_internal_request.
    uint32_t info = 99;
    EXPECT_EQ(kapi::device_internal_request(ref, c.code, out, c.room, &info), c.status) << c.code;
    EXPECT_EQ(info, c.info);
    if (c.info == 8) {
      uint64_t value = 0;
      std::memcpy(&value, out, 8);
      EXPECT_EQ(value, reinterpret_cast<uintptr_t>(&marker));
    }
  }

  // The device goes only once the reference is released; meanwhile nobody else can find it.
  std::atomic<bool> deleted{false};
  // Deletion waits for the reference held here, so on this thread it would never return.
  std::thread remover([&] {
    kapi::device_delete(d);
    deleted = true;
  });
  // An early poll may still find the device, and that extra reference must be given back or the
  // deletion could not finish. The last poll passes null to device_release.
  EXPECT_TRUE(vt_test::waitUntil([] {
    kapi::KDevice* again = kapi::device_reference("INTERNALDEV");
    kapi::device_release(again);
    return again == nullptr;
  }));
  // Gives a deletion that wrongly ignores the reference 50 ms to show itself.
  usleep(50000);
  EXPECT_FALSE(deleted.load());
  kapi::device_release(ref);
  remover.join();
  EXPECT_TRUE(deleted.load());

  // A device without internal requests says so.
  kapi::KDeviceOps plain;
  plain.ioctl = &echo_ioctl;
  plain.read = &blocking_read;
  kapi::KDevice* p = kapi::device_create("PLAINDEV", plain);
  ASSERT_NE(p, nullptr);
  kapi::KDevice* pref = kapi::device_reference("PLAINDEV");
  uint8_t out[8];
  uint32_t info = 0;
  EXPECT_EQ(kapi::device_internal_request(pref, 1, out, 8, &info), kapi::STATUS_NOT_IMPLEMENTED);
  // Must come before device_delete, which would otherwise wait on this same thread for the
  // reference.
  kapi::device_release(pref);
  kapi::device_delete(p);
}

}  // namespace
