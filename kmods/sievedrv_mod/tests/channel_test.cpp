// The daemon channel as a conformance client sees it, with the driver loaded in this process so that the test
// can also play the driver's producers.
#include <dirmap/dirmap.h>
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <kernel/packet_port.h>
#include <kernel_link/kcall.h>
#include <kernel_link/kcall_stubs.h>
#include <optstore/listener.h>
#include <sievedrv/wrap.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "core/drv.h"
#include "start/start.h"
#include "start/state.h"
#include "disp/disp.h"
#include "core/interfaces.h"
#include "core/pkt.h"
#include "core/pkt_life.h"
#include "core/wrap.h"
#include "filter/filt_db.h"
#include "pcap/niid.h"
#include "pcap/params.h"
#include "pcap/port.h"
#include "pcap/ring.h"
#include "pcap/workers.h"
#include "plugin/zpm.h"
#include "sadb/sadb.h"

namespace sm = sievedrv_mod;

namespace {

using Bytes = std::vector<uint8_t>;

struct Reply {
  uint32_t status = 0xFFFFFFFF;
  Bytes out;
};

class Client {
public:
  Client() {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = kapi::device_folder() + "/SIEVEDRV";
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    int size = int(kdev::kSocketBuffer);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << path;
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  Reply request(uint32_t code, const Bytes& in, uint32_t out_size) {
    Bytes msg(8 + in.size());
    kdev::put_u32(msg.data(), code);
    kdev::put_u32(msg.data() + 4, out_size);
    if (!in.empty()) std::memcpy(msg.data() + 8, in.data(), in.size());
    Reply r;
    if (send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL) != ssize_t(msg.size())) return r;
    Bytes buf(kdev::kMaxMessage);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 4) return r;
    r.status = kdev::get_u32(buf.data());
    r.out.assign(buf.begin() + 4, buf.begin() + n);
    return r;
  }
  Reply ioctl_id(uint32_t code, uint64_t id) {
    Bytes in(8);
    kdev::put_u64(in.data(), id);
    return request(code, in, 0);
  }
  // A call buffer: header, payload, room up to capacity.
  Reply call(uint32_t word, const Bytes& payload, uint32_t capacity) {
    Bytes buf(12 + std::max<size_t>(capacity, payload.size()));
    kdev::put_u32(buf.data(), word);
    kdev::put_u32(buf.data() + 4, uint32_t(payload.size()));
    kdev::put_u32(buf.data() + 8, capacity);
    if (!payload.empty()) std::memcpy(buf.data() + 12, payload.data(), payload.size());
    return request(kdev::kIoctlCall, buf, uint32_t(buf.size()));
  }
  Reply read(uint32_t size) { return request(kdev::kRead, {}, size); }
  uint32_t pending() {
    Reply r = request(kdev::kIoctlPendingSize, {}, 4);
    return r.status == 0 && r.out.size() == 4 ? kdev::get_u32(r.out.data()) : 0xFFFFFFFF;
  }
  int fd() const { return fd_; }

private:
  int fd_ = -1;
};

Bytes text(const std::string& s, bool nul) {
  Bytes b(s.begin(), s.end());
  if (nul) b.push_back(0);
  return b;
}

Bytes bind_payload(uint16_t index, const std::string& name, const std::vector<std::string>& methods) {
  sievedrv::WrapInterfaceInfo info;
  info.index = index;
  info.name = name;
  for (const auto& m : methods) info.methods.push_back({m, 0});
  return sievedrv::encode_interface_info(info);
}

const std::vector<std::string> kSaApp = {"viz_sa_start_dpd_wrapper",
                                         "viz_sa_stop_dpd_wrapper",
                                         "viz_sa_esp_udp_peer_changed_wrapper",
                                         "viz_ike_sa_ref_updated_wrapper",
                                         "viz_group_soft_trf_expired_wrapper",
                                         "viz_group_soft_seq_expired_wrapper",
                                         "viz_group_soft_lifetime_expired_wrapper",
                                         "viz_group_hard_expired_wrapper",
                                         "viz_sa_destroyed_wrapper",
                                         "viz_invalid_spi_wrapper"};

uint64_t g_next_id = 0x1000;

class Channel : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(std::string(systemEtcDir()));
    ASSERT_EQ(sm::drv_entry(&driver_, "SYSTEM\\CurrentControlSet\\Services\\SIEVEDRV"), 0u);
  }
  static void TearDownTestSuite() { driver_.unload(&driver_); }
  // The daemon of an earlier test detaches on the threads of its files' clean-up.
  void SetUp() override {
    ASSERT_TRUE(vt_test::waitUntil([] { return !sm::wrap_daemon_attached(wrap()); }));
  }

  // A paired writer and reader.
  void open(Client& w, Client& r) {
    const uint64_t id = ++g_next_id;
    ASSERT_EQ(w.ioctl_id(kdev::kIoctlRegisterWriter, id).status, 0u);
    ASSERT_EQ(r.ioctl_id(kdev::kIoctlPairReader, id).status, 0u);
  }
  // Attached as the daemon, with app_wrap as its interface 0 and sa_app as 1 (method order reversed).
  void attach(Client& w) {
    ASSERT_EQ(w.call(sievedrv::WRAP_CTL_BIND, bind_payload(0, "app_wrap", {"dropped_count_wrapper"}), 65536).status,
              0u);
    std::vector<std::string> rev(kSaApp.rbegin(), kSaApp.rend());
    ASSERT_EQ(w.call(sievedrv::WRAP_CTL_BIND, bind_payload(1, "sa_app", rev), 65536).status, 0u);
    ASSERT_EQ(w.call(sievedrv::call_word(0, 0, true), {}, 0).status, 0u);
    ASSERT_TRUE(sm::wrap_daemon_attached(wrap()));
  }
  static sm::WrapMessage* message(uint32_t payload, uint8_t fill) {
    sm::WrapMessage* m = sm::wrap_message_alloc(payload);
    std::memset(sm::wrap_message_payload(m), fill, payload);
    return m;
  }

  // The loaded engine's channel state.
  static sm::WrapState& wrap() { return engine().wrap; }
  static sm::DriverState& engine() { return *static_cast<sm::DriverState*>(driver_.context); }

  static kapi::KDriverObject driver_;
};
kapi::KDriverObject Channel::driver_;

TEST_F(Channel, CallsAndControlCallsRefuseWhatDoesNotFit) {
  Client w, r;
  open(w, r);
  ASSERT_EQ(sm::wrap_interface_count(wrap()), 13u);
  struct Case {
    const char* what;
    uint32_t word;
    Bytes payload;
    uint32_t capacity;
    bool ok;
  };
  const Case cases[] = {
      {"control method 0x8003", 0x8003FFFF, {}, 16, false},
      {"interface one past the table", sievedrv::call_word(13, 0, false), {}, 16, false},
      {"method index equal to the count", sievedrv::call_word(2, 1, false), {}, 16, false},
      {"version with a payload", sievedrv::call_word(2, 0, false), {1}, 16, false},
      {"version", sievedrv::call_word(2, 0, false), {}, 16, true},
      {"counters into 183", sievedrv::call_word(10, 0, false), {}, 183, false},
      {"counters into 185", sievedrv::call_word(10, 0, false), {}, 185, false},
      {"counters into 192", sievedrv::call_word(10, 0, false), {}, 192, false},
      {"counters", sievedrv::call_word(10, 0, false), {}, 184, true},
      {"log level 3", sievedrv::call_word(3, 0, false), {3}, 4, true},
      {"log level 4", sievedrv::call_word(3, 0, false), {4}, 4, false},
      {"log level without a byte", sievedrv::call_word(3, 0, false), {}, 4, false},
      {"verbose on", sievedrv::call_word(3, 1, false), {1}, 4, true},
      {"verbose with two bytes", sievedrv::call_word(3, 1, false), {1, 0}, 4, false},
      {"verbose off", sievedrv::call_word(3, 1, false), {0}, 4, true},
      {"lookup without NUL", sievedrv::WRAP_CTL_LOOKUP, text("kern_wrap", false), 4096, false},
      {"lookup of an empty name", sievedrv::WRAP_CTL_LOOKUP, text("", true), 4096, false},
      {"lookup with an inner NUL", sievedrv::WRAP_CTL_LOOKUP, text(std::string("kern\0wrap", 9), true), 4096, false},
      {"lookup of an unknown name", sievedrv::WRAP_CTL_LOOKUP, text("nothing", true), 4096, false},
      {"lookup into too little room", sievedrv::WRAP_CTL_LOOKUP, text("viz_sa", true), 64, false},
      {"lookup", sievedrv::WRAP_CTL_LOOKUP, text("kern_wrap", true), 4096, true},
      {"bind of a name the driver does not call", sievedrv::WRAP_CTL_BIND, bind_payload(3, "no_such", {"x"}), 4096,
       true},
      {"bind of sa_app lacking a method", sievedrv::WRAP_CTL_BIND,
       bind_payload(3, "sa_app", std::vector<std::string>(kSaApp.begin(), kSaApp.end() - 1)), 4096, false},
      {"bind of sa_app", sievedrv::WRAP_CTL_BIND, bind_payload(3, "sa_app", kSaApp), 4096, true},
      {"bind with a trailing byte", sievedrv::WRAP_CTL_BIND,
       [] {
         Bytes b = bind_payload(3, "sa_app", kSaApp);
         b.push_back(0);
         return b;
       }(),
       4096, false},
      {"bind with a method count beyond the payload", sievedrv::WRAP_CTL_BIND,
       [] {
         Bytes b = bind_payload(3, "app_wrap", {"dropped_count_wrapper"});
         kdev::put_u32(b.data() + 2, 0xFFFFFFFF);
         return b;
       }(),
       4096, false},
  };
  for (const auto& c : cases) EXPECT_EQ(w.call(c.word, c.payload, c.capacity).status == 0, c.ok) << c.what;

  // The default policy: set, read back, and shown in the version text.
  Bytes two(4), three(4);
  kdev::put_u32(two.data(), 1);
  kdev::put_u32(three.data(), 3);
  EXPECT_EQ(w.call(sievedrv::call_word(11, 0, false), two, 4).status, 0u);
  EXPECT_NE(w.call(sievedrv::call_word(11, 0, false), three, 4).status, 0u);
  EXPECT_NE(w.call(sievedrv::call_word(11, 0, false), Bytes(3), 4).status, 0u);
  Reply pol = w.call(sievedrv::call_word(11, 1, false), {}, 0);
  ASSERT_EQ(pol.out.size(), 8u);
  EXPECT_EQ(kdev::get_u32(pol.out.data()), 4u);
  EXPECT_EQ(kdev::get_u32(pol.out.data() + 4), 1u);
  Reply shown = w.call(sievedrv::call_word(2, 0, false), {}, 200);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(shown.out.data() + 4)).find("pcap_defcfg=DROP (1)"),
            std::string::npos);
  kdev::put_u32(two.data(), 2);
  EXPECT_EQ(w.call(sievedrv::call_word(11, 0, false), two, 4).status, 0u);

  Reply counters = w.call(sievedrv::call_word(10, 0, false), {}, 184);
  ASSERT_EQ(counters.out.size(), 196u);
  EXPECT_EQ(kdev::get_u32(counters.out.data()), 192u);
  EXPECT_EQ(Bytes(counters.out.begin() + 4, counters.out.end()), Bytes(192, 0));

  // The lookup reply: index 0, one method with its handler flag, the name.
  Reply l = w.call(sievedrv::WRAP_CTL_LOOKUP, text("kern_wrap", true), 4096);
  ASSERT_GE(l.out.size(), 4u);
  ASSERT_EQ(kdev::get_u32(l.out.data()) + 4, l.out.size());
  auto info = sievedrv::decode_interface_info(l.out.data() + 4, l.out.size() - 4);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->index, 0);
  ASSERT_EQ(info->methods.size(), 1u);
  EXPECT_EQ(info->methods[0].name, "set_daemon_wrapper");
  EXPECT_EQ(info->methods[0].flag, 1);
  EXPECT_EQ(info->name, "kern_wrap");

  // The version into a capacity of 4: 12 bytes, the last NUL.
  Reply v = w.call(sievedrv::call_word(2, 0, false), {}, 4);
  ASSERT_EQ(v.status, 0u);
  ASSERT_EQ(v.out.size(), 16u);
  EXPECT_EQ(kdev::get_u32(v.out.data()), 12u);
  EXPECT_EQ(std::string(v.out.begin() + 4, v.out.end()), std::string("Linux CLIEN\0", 12));

  // Buffers whose lengths disagree: input and output, capacity and input, payload and capacity, 2^32 - 8.
  Bytes buf(12 + 16);
  kdev::put_u32(buf.data(), sievedrv::call_word(2, 0, false));
  kdev::put_u32(buf.data() + 8, 16);
  EXPECT_NE(w.request(kdev::kIoctlCall, buf, uint32_t(buf.size()) + 4).status, 0u);
  EXPECT_EQ(w.request(kdev::kIoctlCall, buf, uint32_t(buf.size())).status, 0u);
  kdev::put_u32(buf.data() + 8, 17);
  EXPECT_NE(w.request(kdev::kIoctlCall, buf, uint32_t(buf.size())).status, 0u);
  kdev::put_u32(buf.data() + 8, 16);
  kdev::put_u32(buf.data() + 4, 17);
  EXPECT_NE(w.request(kdev::kIoctlCall, buf, uint32_t(buf.size())).status, 0u);
  Bytes tiny(12);
  kdev::put_u32(tiny.data(), sievedrv::call_word(2, 0, false));
  kdev::put_u32(tiny.data() + 8, 0xFFFFFFF8);
  EXPECT_NE(w.request(kdev::kIoctlCall, tiny, 12).status, 0u);
  EXPECT_NE(w.request(kdev::kIoctlCall, Bytes(11), 11).status, 0u);

  // Handshake requests with the wrong sizes or on a file that has its channel already.
  EXPECT_NE(w.request(kdev::kIoctlBuildNumber, {}, 8).status, 0u);
  Reply b = w.request(kdev::kIoctlBuildNumber, {}, 4);
  ASSERT_EQ(b.out.size(), 4u);
  EXPECT_EQ(kdev::get_u32(b.out.data()), 23777u);
  EXPECT_NE(w.ioctl_id(kdev::kIoctlRegisterWriter, 77).status, 0u);
  EXPECT_NE(r.ioctl_id(kdev::kIoctlPairReader, 77).status, 0u);
  Client x;
  EXPECT_NE(x.request(kdev::kIoctlRegisterWriter, {1, 2, 3}, 0).status, 0u);
  EXPECT_NE(x.ioctl_id(kdev::kIoctlPairReader, g_next_id).status, 0u);     // paired already
  EXPECT_NE(x.call(sievedrv::call_word(2, 0, false), {}, 16).status, 0u);  // no channel
  EXPECT_NE(x.pending(), 0u);
  EXPECT_NE(x.request(0x222190, Bytes(16), 16).status, 0u);
}

TEST_F(Channel, AReaderPairsOnlyWithAWriterOfItsOwnProcess) {
  Client w;
  const uint64_t id = ++g_next_id;
  ASSERT_EQ(w.ioctl_id(kdev::kIoctlRegisterWriter, id).status, 0u);
  // The same id again is refused.
  Client w2;
  EXPECT_NE(w2.ioctl_id(kdev::kIoctlRegisterWriter, id).status, 0u);
  pid_t child = fork();
  if (child == 0) {
    Client r;
    _exit(r.ioctl_id(kdev::kIoctlPairReader, id).status == 0 ? 0 : 3);
  }
  int st = 0;
  waitpid(child, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3);
  Client r;
  EXPECT_EQ(r.ioctl_id(kdev::kIoctlPairReader, id).status, 0u);
}

TEST_F(Channel, DropsPastTheLimitAreReportedOnce) {
  Client w, r;
  open(w, r);
  attach(w);
  // A second daemon is refused while this one is attached.
  {
    Client w2, r2;
    open(w2, r2);
    EXPECT_NE(w2.call(sievedrv::call_word(0, 0, true), {}, 0).status, 0u);
  }
  constexpr uint32_t kPayload = 5000, kLength = kPayload + 4;
  // Accepted while the queue holds no more than the soft limit before it.
  uint32_t accepted = 0;
  for (uint64_t queued = 0; queued <= 0x1FFFFF; queued += kLength, ++accepted)
    sm::wrap_call_daemon(&engine().core.callers.sa_app, 2, message(kPayload, uint8_t(accepted)), false);
  for (int i = 0; i < 3; ++i) sm::wrap_call_daemon(&engine().core.callers.sa_app, 2, message(kPayload, 0xEE), false);
  // One read brings the queue under the soft limit: the next message is taken and the report queued behind it.
  Reply first = r.read(65540);
  ASSERT_EQ(first.status, 0u);
  ASSERT_EQ(first.out.size(), kLength);
  // sa_app's method 2 is the daemon's method 7 (its order is reversed), interface 1.
  EXPECT_EQ(kdev::get_u32(first.out.data()), sievedrv::call_word(1, 7, false));
  EXPECT_EQ(first.out[4], 0);
  sm::wrap_call_daemon(&engine().core.callers.sa_app, 2, message(kPayload, 0xAB), false);
  for (uint32_t i = 1; i < accepted; ++i) {
    Reply m = r.read(65540);
    ASSERT_EQ(m.out.size(), kLength) << i;
    ASSERT_EQ(m.out[4], uint8_t(i)) << i;
  }
  Reply last = r.read(65540);
  ASSERT_EQ(last.out.size(), kLength);
  EXPECT_EQ(last.out[4], 0xAB);
  // The 8-byte report does not fit 4 bytes and stays first.
  EXPECT_NE(r.read(4).status, 0u);
  EXPECT_EQ(r.pending(), 8u);
  Reply report = r.read(8);
  ASSERT_EQ(report.status, 0u);
  ASSERT_EQ(report.out.size(), 8u);
  EXPECT_EQ(kdev::get_u32(report.out.data()), sievedrv::call_word(0, 0, false));
  EXPECT_EQ(kdev::get_u32(report.out.data() + 4), 3u);
  EXPECT_EQ(r.pending(), 0u);

  // A message sent with the may-not-drop flag is queued over the limits too.
  for (uint64_t queued = 0; queued <= 0x1FFFFF + 4095; queued += kLength)
    sm::wrap_call_daemon(&engine().core.callers.sa_app, 0, message(kPayload, 1), false);
  sm::wrap_call_daemon(&engine().core.callers.sa_app, 0, message(kPayload, 2), false);
  sm::wrap_call_daemon(&engine().core.callers.sa_app, 0, message(16, 3), true);
  uint32_t drops = 0, small = 0;
  for (;;) {
    uint32_t size = r.pending();
    if (size == 0) break;
    Reply m = r.read(size);
    ASSERT_EQ(m.status, 0u);
    if (m.out.size() == 20) ++small;
    if (m.out.size() == 8) drops += kdev::get_u32(m.out.data() + 4);
  }
  EXPECT_EQ(small, 1u);
  EXPECT_EQ(drops, 1u);
}

// A bundle request goes out however full the queue is: nothing asks again, and the filter's packets with that
// selector would wait for good.
TEST_F(Channel, BundleRequestsPassTheLimits) {
  Client w, r;
  open(w, r);
  attach(w);
  ASSERT_EQ(w.call(sievedrv::WRAP_CTL_BIND,
                   bind_payload(2, "fwrap",
                                {"sfilt_bundle_request_wrapper", "sfilt_destroyed_wrapper",
                                 "dfilt_bundle_request_wrapper", "dfilt_info_wrapper", "dfilt_expired_wrapper"}),
                   65536)
                .status,
            0u);
  constexpr uint32_t kUdp = 17u << 24;
  auto range = [](uint32_t lo_port, uint32_t hi_port) {
    kernel_link::Range16 range16{};
    kdev::put_u32(range16.data() + 4, lo_port);
    kdev::put_u32(range16.data() + 8, 0xFFFFFFFF);
    kdev::put_u32(range16.data() + 12, hi_port);
    return range16;
  };
  kernel_link::StaticFilter apply;
  apply.handle = 41;
  apply.kind = 5;
  apply.local = {range(kUdp, kUdp | 0xFFFFFF)};
  apply.remote = {range(kUdp | 7, kUdp | 7)};
  apply.name = "apply";
  const std::vector<uint8_t> record = kernel_link::kcall_static_filter_record(0, apply);
  ASSERT_TRUE(sm::filt_push_static(engine().filter, record.data(), uint32_t(record.size())));
  const sm::pkt_selector sel{0x0A000001, kUdp | 1000, 0x0A000002, kUdp | 7};
  uint32_t mode = 1;
  int result = 0;
  bool quoted = false;
  sm::filt_obj* f = sm::filt_lookup(engine().filter, nullptr, nullptr, &sel, &mode, &result, &quoted);
  ASSERT_NE(f, nullptr);
  for (uint64_t queued = 0; queued <= 0x1FFFFF + 4095; queued += 5004)
    sm::wrap_call_daemon(&engine().core.callers.sa_app, 0, message(5000, 1), false);
  sm::pkt_seg* seg = nullptr;
  uint8_t* ip = sm::pkt_alloc(&seg, 0, 0, 28, 0);
  ASSERT_NE(ip, nullptr);
  std::memset(ip, 0, 28);
  ip[0] = 0x45;
  ip[3] = 28;
  ip[9] = 17;
  int status = 0;
  EXPECT_EQ(sm::filt_get_bundle(nullptr, f, &sel, &status, false, false, true, sm::pkt_desc_alloc(seg, 0)), nullptr);
  EXPECT_EQ(status, sm::kBundleQueued);
  sm::filt_release(f);
  int requests = 0;
  for (uint32_t size; (size = r.pending()) != 0;) {
    Reply m = r.read(size);
    ASSERT_EQ(m.status, 0u);
    if (m.out.size() == 28 && kdev::get_u32(m.out.data()) == sievedrv::call_word(2, 0, false) &&
        kdev::get_u64(m.out.data() + 4) == 41)
      ++requests;
  }
  EXPECT_EQ(requests, 1);
}

struct Item : sm::WrapDeferred {
  std::atomic<int> writes{0};
  std::atomic<int> cancels{0};
};
int item_writer(sm::WrapChannel*, sm::WrapDeferred* d, sm::WrapReadContext* ctx) {
  auto* item = static_cast<Item*>(d);
  if (!ctx) {
    ++item->cancels;
    return sm::kWriteNothing;
  }
  const uint64_t end = uint64_t(ctx->written) + 6;
  ctx->written = uint32_t(end);
  if (end > ctx->capacity) return sm::kWriteTooSmall;
  std::memcpy(ctx->buffer + end - 6, "abcdef", 6);
  ++item->writes;
  return sm::kWriteDone;
}

TEST_F(Channel, DeferredItemsAreWrittenWhenReadAndCancelledWhenTheDaemonGoes) {
  Item item{};
  item.writer = item_writer;
  EXPECT_FALSE(sm::wrap_queue_deferred(&engine().core.callers.sa_app, 1, &item));
  uint32_t word = 0;
  EXPECT_FALSE(sm::wrap_lookup_call_word(&engine().core.callers.sa_app, 1, &word));
  EXPECT_EQ(word, 0xFFFFFFFFu);
  Client w, r;
  open(w, r);
  attach(w);
  ASSERT_TRUE(sm::wrap_lookup_call_word(&engine().core.callers.sa_app, 1, &word));
  EXPECT_EQ(word, sievedrv::call_word(1, 8, false));
  // Unbound procedure: cancelled at once.
  EXPECT_TRUE(sm::wrap_queue_deferred(&engine().core.callers.fwrap, 0, &item));
  EXPECT_EQ(item.cancels, 1);
  ASSERT_TRUE(sm::wrap_queue_deferred(&engine().core.callers.sa_app, 1, &item));
  EXPECT_FALSE(sm::wrap_queue_item_if_idle(wrap(), &item));
  EXPECT_EQ(sm::wrap_withdraw_item(wrap(), &item, nullptr), 1);
  EXPECT_EQ(sm::wrap_withdraw_item(wrap(), &item, nullptr), 0);
  EXPECT_TRUE(sm::wrap_queue_item_if_idle(wrap(), &item));
  EXPECT_EQ(r.pending(), 10u);
  EXPECT_NE(r.read(9).status, 0u);
  Reply m = r.read(10);
  ASSERT_EQ(m.status, 0u);
  ASSERT_EQ(m.out.size(), 10u);
  EXPECT_EQ(kdev::get_u32(m.out.data()), word);
  EXPECT_EQ(std::string(m.out.begin() + 4, m.out.end()), "abcdef");
  EXPECT_EQ(item.writes, 1);
  // Queued when the daemon goes: cancelled through its writer.
  ASSERT_TRUE(sm::wrap_queue_item(wrap(), &item));
  w.close();
  r.close();
  // The queue is emptied after the detach, on the thread of the last clean-up.
  EXPECT_TRUE(vt_test::waitUntil([&] { return item.cancels.load() == 2; }));
  EXPECT_FALSE(sm::wrap_daemon_attached(wrap()));
  EXPECT_FALSE(sm::wrap_queue_item(wrap(), &item));
  EXPECT_EQ(sm::wrap_withdraw_item(wrap(), &item, nullptr), 0);
}

TEST_F(Channel, ABlockedReadEndsWithNoBytesWhenTheOtherHandleCloses) {
  Client w, r;
  open(w, r);
  auto pending = std::async(std::launch::async, [&] { return r.read(65540); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  w.close();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Reply rd = pending.get();
  EXPECT_EQ(rd.status, 0u);
  EXPECT_TRUE(rd.out.empty());
  // Reads after that drain and end the same way.
  EXPECT_EQ(r.read(100).status, 0u);
}

TEST_F(Channel, MutatedRequestsNeverBreakTheChannel) {
  Client w, r;
  open(w, r);
  const std::vector<Bytes> seeds = {
      [] {
        Bytes b(12 + 64);
        kdev::put_u32(b.data(), sievedrv::WRAP_CTL_LOOKUP);
        kdev::put_u32(b.data() + 4, 10);
        kdev::put_u32(b.data() + 8, 64);
        std::memcpy(b.data() + 12, "kern_wrap", 10);
        return b;
      }(),
      [] {
        Bytes p = bind_payload(1, "sa_app", kSaApp);
        Bytes b(12 + p.size());
        kdev::put_u32(b.data(), sievedrv::WRAP_CTL_BIND);
        kdev::put_u32(b.data() + 4, uint32_t(p.size()));
        kdev::put_u32(b.data() + 8, uint32_t(p.size()));
        std::memcpy(b.data() + 12, p.data(), p.size());
        return b;
      }(),
      [] {
        Bytes b(12 + 4);
        kdev::put_u32(b.data(), sievedrv::call_word(3, 0, false));
        kdev::put_u32(b.data() + 4, 1);
        kdev::put_u32(b.data() + 8, 4);
        b[12] = 2;
        return b;
      }(),
  };
  std::mt19937 rng(3);
  for (size_t i = 0; i < vt_test::cases(5000); ++i) {
    Bytes b = seeds[rng() % seeds.size()];
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0:
          b[rng() % b.size()] = uint8_t(rng());
          break;
        case 1:
          if (b.size() > 1) b.resize(rng() % b.size());
          break;
        case 2:
          b.push_back(uint8_t(rng()));
          break;
        default:
          kdev::put_u32(b.data() + (rng() % 3) * 4 * (b.size() >= 12), uint32_t(rng()));
      }
      if (b.empty()) b.push_back(0);
    }
    const uint32_t out = rng() % 8 ? uint32_t(b.size()) : uint32_t(rng() % 70000);
    Reply rep = w.request(kdev::kIoctlCall, b, out);
    ASSERT_TRUE(rep.status == 0 || rep.status == kapi::STATUS_UNSUCCESSFUL) << i;
    ASSERT_LE(rep.out.size(), size_t(out));
    if (rep.status == 0) {
      ASSERT_GE(rep.out.size(), 4u);
      ASSERT_EQ(kdev::get_u32(rep.out.data()) + 4, rep.out.size());
    }
  }
  Reply v = w.call(sievedrv::call_word(2, 0, false), {}, 200);
  ASSERT_EQ(v.status, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.out.data() + 4)).substr(0, 24), "Linux CLIENT 6.80.23777 ");
}

TEST_F(Channel, ProducersRaceTheReaderAndTheDetach) {
  for (int round = 0; round < 3; ++round) {
    auto w = std::make_unique<Client>();
    auto r = std::make_unique<Client>();
    open(*w, *r);
    attach(*w);
    std::atomic<bool> stop{false}, stop_items{false};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
      producers.emplace_back([&, t] {
        for (uint32_t i = 0; !stop; ++i) {
          sm::wrap_call_daemon(&engine().core.callers.sa_app, i % 10, message(uint32_t(16 + i % 300), uint8_t(t)),
                               i % 7 == 0);
          ++sent;
        }
      });
    }
    // Deferred items are their producer's: it takes its item out of the queue before the daemon goes.
    std::thread items([&] {
      Item item{};
      item.writer = item_writer;
      while (!stop_items) {
        sm::wrap_queue_item_if_idle(wrap(), &item);
        sm::wrap_withdraw_item(wrap(), &item, nullptr);
      }
      while (sm::wrap_withdraw_item(wrap(), &item, nullptr) == -1) std::this_thread::yield();
    });
    uint64_t received = 0;
    auto reader = std::async(std::launch::async, [&] {
      for (;;) {
        Reply m = r->read(65540);
        if (m.status != 0 || m.out.empty()) return;
        ++received;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The writer goes, then the reader while the producers still send: the last clean-up detaches the
    // daemon under their feet.
    w->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop_items = true;
    items.join();
    shutdown(r->fd(), SHUT_RDWR);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    reader.get();
    r->close();
    EXPECT_TRUE(vt_test::waitUntil([] { return !sm::wrap_daemon_attached(wrap()); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (auto& p : producers) p.join();
    EXPECT_GT(received, 0u);
    EXPECT_LE(received, sent.load());
  }
}

std::string log_line(uint32_t seq, int level, const char* format, ...) {
  char out[1024];
  va_list args;
  va_start(args, format);
  const size_t n = sm::drv_format_log_line(out, seq, level, format, args);
  va_end(args);
  EXPECT_EQ(n, std::strlen(out));
  return out;
}

TEST(DebugLog, LinesAndVersionText) {
  EXPECT_EQ(log_line(1, 0, "sievedrv: init: %s\n", "x"), "         1 LOG_CONT sievedrv: init: x\n");
  EXPECT_EQ(log_line(42, 1, "a"), "        42 LOG_NOTE a\n");
  EXPECT_EQ(log_line(4000000000u, 2, "b\n"), "4000000000 LOG_WARN b\n");
  EXPECT_EQ(log_line(7, 3, "c"), "         7 LOG_PANIC c\n");
  EXPECT_EQ(log_line(7, 9, "d"), "         7 LOG_UNKNOWN d\n");
  // A long text is cut: the line ends with a line feed in byte 1,022.
  const std::string big(3000, 'z');
  const std::string cut = log_line(1, 0, "%s", big.c_str());
  EXPECT_EQ(cut.size(), 1023u);
  EXPECT_EQ(cut.back(), '\n');
  char text[200];
  const sm::PolicyState policy;
  const size_t n = sm::drv_version_text(policy, text, sizeof(text));
  EXPECT_EQ(n, std::strlen(text) + 1);
  EXPECT_STREQ(text, "Linux CLIENT 6.80.23777 2023/12/04 15:13 -thr128-mp, pcap_defcfg=PASS (2)");
  EXPECT_EQ(sm::drv_version_text(policy, text, 12), 12u);
  EXPECT_EQ(std::string(text, 12), std::string("Linux CLIEN\0", 12));
  EXPECT_STREQ(sm::drv_policy_name(0), "DROP_ALL");
  EXPECT_STREQ(sm::drv_policy_name(1), "DROP");
  EXPECT_STREQ(sm::drv_policy_name(2), "PASS");
  EXPECT_STREQ(sm::drv_policy_name(9), "DROP_ALL");
}

// The daemon's own channel end against the driver: a message larger than the first receive buffer, and drops
// while the daemon's reader is held up, which come back as one drop report.
std::mutex g_hold_mu;
std::condition_variable g_hold_cv;
bool g_hold = false;
std::atomic<uint64_t> g_received{0}, g_largest{0}, g_dropped{0};

int on_message(kernel_link::KcallChannel*, const uint8_t*, uint32_t length) {
  std::unique_lock lock(g_hold_mu);
  g_hold_cv.wait(lock, [] { return !g_hold; });
  ++g_received;
  if (length > g_largest) g_largest = length;
  return 1;
}
const kernel_link::ImplMethod kDaemonSaApp[] = {{"viz_sa_start_dpd_wrapper", on_message, 0},
                                                {"viz_sa_stop_dpd_wrapper", on_message, 0},
                                                {"viz_sa_esp_udp_peer_changed_wrapper", on_message, 0},
                                                {"viz_ike_sa_ref_updated_wrapper", on_message, 0},
                                                {"viz_group_soft_trf_expired_wrapper", on_message, 0},
                                                {"viz_group_soft_seq_expired_wrapper", on_message, 0},
                                                {"viz_group_soft_lifetime_expired_wrapper", on_message, 0},
                                                {"viz_group_hard_expired_wrapper", on_message, 0},
                                                {"viz_sa_destroyed_wrapper", on_message, 0},
                                                {"viz_invalid_spi_wrapper", on_message, 0}};
const kernel_link::ImplInterface kDaemonSaAppIface = {"sa_app", 10, kDaemonSaApp};

TEST_F(Channel, TheDaemonsChannelEndReadsLargeMessagesAndDropReports) {
  kernel_link::KcallChannel ch;
  uint32_t err = 0;
  const std::vector<kernel_link::KcallGroup> groups = {
      {[](kernel_link::KcallChannel& c) { return c.register_interface(kDaemonSaAppIface); }, nullptr}};
  ASSERT_TRUE(ch.init(
      kapi::device_folder() + "/SIEVEDRV", groups,
      [](kernel_link::KcallChannel*, uint32_t count) { g_dropped += count; }, &err))
      << err;
  // Larger than the reader's first buffer: it asks for the size and reads again.
  sm::wrap_call_daemon(&engine().core.callers.sa_app, 0, message(70000, 1), false);
  ASSERT_TRUE(vt_test::waitUntil([] { return g_received.load() == 1; }));
  EXPECT_EQ(g_largest.load(), 70000u);
  EXPECT_EQ(ch.receive_capacity(), 70004u);
  // Held up in a handler, the reader leaves the queue to fill past its limits.
  {
    std::lock_guard lock(g_hold_mu);
    g_hold = true;
  }
  sm::wrap_call_daemon(&engine().core.callers.sa_app, 1, message(10, 2), false);
  ASSERT_TRUE(vt_test::waitUntil([] { return sm::wrap_daemon_attached(wrap()); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint64_t sent = 1;
  for (uint64_t queued = 0; queued <= 0x1FFFFF; queued += 5004, ++sent)
    sm::wrap_call_daemon(&engine().core.callers.sa_app, 2, message(5000, 3), false);
  for (int i = 0; i < 5; ++i) sm::wrap_call_daemon(&engine().core.callers.sa_app, 2, message(5000, 4), false);
  sm::wrap_call_daemon(&engine().core.callers.sa_app, 3, message(8, 5), true);
  ++sent;
  {
    std::lock_guard lock(g_hold_mu);
    g_hold = false;
  }
  g_hold_cv.notify_all();
  EXPECT_TRUE(vt_test::waitUntil([&] { return g_received.load() == 1 + sent && g_dropped.load() == 5; },
                                 std::chrono::seconds(30)))
      << g_received.load() << " of " << 1 + sent << ", dropped " << g_dropped.load();
  ch.fini();
}

// The interface list and ESP read from an IKE TCP stream, sent by the daemon's own calls over the device socket
// to the driver in this process, with the in-memory packet port under it.
TEST_F(Channel, InterfaceListsAndStreamEspArriveFromTheDaemonsCalls) {
  kapi::MemoryPacketPort port;
  for (const auto& [name, index] : {std::pair<const char*, uint32_t>{"eth0", 2}, {"eth1", 3}, {"wlan0", 4}}) {
    kapi::KAdapterInfo a;
    a.name = name;
    a.ifindex = index;
    a.up = a.running = true;
    port.set_adapter(a);
  }
  std::string error;
  ASSERT_TRUE(sm::pcap_port_attach(engine().capture, &port, &error)) << error;
  // Gone before the port, however the test ends.
  struct Detach {
    ~Detach() {
      kernel_link::kcall_fini();
      sm::pcap_port_detach(engine().capture);
    }
  } detach;
  // The daemon's packet settings go with its first calls: the ring takes PKT_QUEUE and only worker 0 takes
  // packets.
  auto settings = [](uint32_t queue, const char* mask) {
    auto& pcap = ZOZIDUV::server.PCAP;
    ZOZIDUV::Server::Guard g(pcap.lock());
    pcap.PKT_QUEUE.value = queue;
    pcap.THREADS_MASK.value = mask;
  };
  settings(1000, "0x1");
  uint32_t err = 0;
  ASSERT_TRUE(kernel_link::kcall_init_at(kapi::device_folder() + "/SIEVEDRV", nullptr, &err)) << err;
  EXPECT_EQ(sm::wrk_ring(engine().workers)->capacity, 1000u);
  EXPECT_EQ(sm::pcap_pkt_queue(engine().params), 1000u);
  for (uint32_t i = 0; i < sm::wrk_context_count(engine().workers); ++i)
    EXPECT_EQ(sm::wrk_context(engine().workers, i)->takes_packets.load(), i == 0 ? 1u : 0u) << "context " << i;
  // A change of the settings is sent again.
  settings(512, "ALL");
  ZOZIDUV::server.PCAP.notifyChange(false);
  EXPECT_EQ(sm::wrk_ring(engine().workers)->capacity, 512u);
  for (uint32_t i = 0; i < sm::wrk_context_count(engine().workers); ++i)
    EXPECT_EQ(sm::wrk_context(engine().workers, i)->takes_packets.load(), 1u) << "context " << i;
  auto ids = [] {
    std::vector<uint32_t> v;
    for (const auto& a : sm::niid_adapters(engine().niid)) v.push_back(a.niid);
    return v;
  };
  auto owner = [](const char* addr) {
    sm::Adapter a;
    return sm::niid_adapter_by_addr(engine().niid, inet_addr(addr), &a) ? a.name : std::string("-");
  };

  // No interfaces: every adapter is processed with an unknown index.
  ASSERT_TRUE(kernel_link::kcall_niid_update({}));
  EXPECT_EQ(ids(), std::vector<uint32_t>(3, 0x0100FFFFu));

  // A shared address belongs to the first interface that lists it.
  const std::vector<kernel_link::NiidInterface> list = {
      {"eth0", {ntohl(inet_addr("10.0.0.1")), ntohl(inet_addr("10.0.0.9"))}},
      {"eth1", {ntohl(inet_addr("10.0.0.9")), ntohl(inet_addr("10.0.1.1"))}}};
  ASSERT_TRUE(kernel_link::kcall_niid_update(list));
  const std::vector<uint32_t> listed = ids();
  // wlan0, not listed, stays processed with an unknown index.
  EXPECT_EQ(listed, (std::vector<uint32_t>{0x01000000u, 0x01000001u, 0x0100FFFFu}));
  EXPECT_EQ(owner("10.0.0.9"), "eth0");
  EXPECT_EQ(owner("10.0.1.1"), "eth1");
  EXPECT_EQ(owner("10.0.2.1"), "-");

  // One trailing byte: the call fails and the list stays.
  {
    std::vector<uint8_t> record = kernel_link::kcall_niid_record({{"wlan0", {ntohl(inet_addr("10.0.2.1"))}}});
    record.push_back(0);
    kernel_link::CallBuffer buf(512);
    ASSERT_TRUE(buf.set_payload(record.data(), record.size()));
    EXPECT_FALSE(kernel_link::kcall_channel().call(kernel_link::niid_wrap, 0, buf));
    EXPECT_EQ(ids(), listed);
    EXPECT_EQ(owner("10.0.2.1"), "-");
  }

  // Injection for an address no interface owns finds no adapter.
  std::vector<uint8_t> ip(48, 0);
  ip[0] = 0x45;
  ip[3] = 48;
  ip[8] = 64;
  ip[9] = 50;
  const uint32_t src = inet_addr("192.0.2.7"), dst = inet_addr("10.0.0.9");
  std::memcpy(&ip[12], &src, 4);
  std::memcpy(&ip[16], &dst, 4);
  for (size_t i = 20; i < ip.size(); ++i) ip[i] = uint8_t(i * 5);
  EXPECT_EQ(sm::drv_inject_received(engine().capture, ip.data(), uint32_t(ip.size()), inet_addr("10.0.7.7"), 0), -1);

  // ESP from the stream: 20 bytes with the trailing word (a packet shorter than its header) and a header length
  // past the packet fail; a valid packet reaches the local stack with its header checksum filled in.
  EXPECT_FALSE(kernel_link::kcall_ike_sock_recv(ip.data(), 16, nullptr, 0));
  {
    std::vector<uint8_t> bad = ip;
    bad[0] = 0x4F;
    EXPECT_FALSE(kernel_link::kcall_ike_sock_recv(bad.data(), 20, bad.data() + 20, 12));
  }
  EXPECT_EQ(port.delivered().size(), 0u);
  // A valid packet enters the inbound path of the packet dispatcher; no SA has its SPI, so it goes no further.
  const uint64_t in0 = sm::disp_stat_get(engine().workers, sm::DISP_IN_STAT_CNT),
                 drop0 = sm::disp_stat_get(engine().workers, sm::DISP_IN_STAT_DROP);
  ASSERT_TRUE(kernel_link::kcall_ike_sock_recv(ip.data(), 20, ip.data() + 20, ip.size() - 20));
  ASSERT_TRUE(vt_test::waitUntil([&] { return sm::disp_stat_get(engine().workers, sm::DISP_IN_STAT_CNT) == in0 + 1; }));
  ASSERT_TRUE(
      vt_test::waitUntil([&] { return sm::disp_stat_get(engine().workers, sm::DISP_IN_STAT_DROP) == drop0 + 1; }));
  EXPECT_EQ(port.delivered().size(), 0u);
}

// The verbose switch marks every SA (log bit 7), those added while it is on too, and clears the mark again; the
// daemon's SAs go when it detaches.
TEST_F(Channel, TheVerboseSwitchMarksTheSasAndTheDetachClearsThem) {
  Client w, r;
  open(w, r);
  attach(w);
  sm::SadbState& sadb = engine().sadb;
  // An outbound ESP SA with the NULL cipher and the record's log level 0.
  auto add = [&](uint32_t id) {
    Bytes req(sm::kZpOpenMinRecord, 0);
    const uint32_t type = sm::kAlgNull;
    std::memcpy(req.data(), &type, 4);
    uint32_t flags = 0;
    uint64_t handle = 0;
    if (sm::zpm_open(engine().plugins, req.data(), req.size(), uint32_t(req.size()), &flags, &handle) != 1)
      return false;
    kernel_link::lpsadb_sa_params p;
    p.protocol = 50;
    p.flags = 1 | 0x10000000;
    p.sa_index = id;
    p.spi = 0x1000 + id;
    p.name = "child";
    p.ike_sa_ref = 7;
    p.peer_address = 0x0200A8C0;
    p.peer_port = 0x9411;
    p.transform[0] = 4;
    p.blob1.resize(8);
    std::memcpy(p.blob1.data(), &handle, 8);
    const auto record = kernel_link::kcall_sa_add_record(p);
    return record && sm::sadb_add(sm::sadb_read_record(sadb, record->data(), record->size()));
  };
  auto log_of = [&](uint32_t id) {
    sm::viz_sa* sa = sm::sadb_find_by_id(sadb, id);
    const int log = sa ? sa->log.load() : -1;
    sm::sadb_release(sa);
    return log;
  };
  auto verbose = [&](uint8_t on) { return w.call(sievedrv::call_word(3, 1, false), {on}, 4).status == 0; };
  ASSERT_TRUE(add(1));
  ASSERT_TRUE(verbose(1));
  EXPECT_EQ(log_of(1), 0x80);
  ASSERT_TRUE(add(2));
  EXPECT_EQ(log_of(2), 0x80);
  ASSERT_TRUE(verbose(0));
  EXPECT_EQ(log_of(1), 0);
  EXPECT_EQ(log_of(2), 0);
  w.close();
  r.close();
  ASSERT_TRUE(vt_test::waitUntil([] { return !sm::wrap_daemon_attached(wrap()); }));
  EXPECT_EQ(sm::sadb_count(sadb), 0u);
}

// The daemon's own records and calls reach the filter database: staging, activation, statistics, a drop bundle,
// the default policy and its boot filters around the daemon's attach and detach.
std::mutex g_fwrap_mu;
std::vector<uint32_t> g_fwrap_methods;
void fwrap_tap(uint32_t method, const uint8_t*, uint32_t, void*) {
  std::lock_guard lock(g_fwrap_mu);
  g_fwrap_methods.push_back(method);
}

TEST_F(Channel, TheDaemonsFilterCallsReachTheDatabase) {
  sm::fwrap_set_tap(engine().filter, fwrap_tap, nullptr);
  struct Untap {
    ~Untap() {
      kernel_link::kcall_fini();
      sm::fwrap_set_tap(engine().filter, nullptr, nullptr);
    }
  } untap;
  uint32_t err = 0;
  ASSERT_TRUE(kernel_link::kcall_init_at(kapi::device_folder() + "/SIEVEDRV", nullptr, &err)) << err;
  auto range = [](uint32_t lo_port, uint32_t hi_port) {
    kernel_link::Range16 r{};
    kdev::put_u32(r.data(), 0);
    kdev::put_u32(r.data() + 4, lo_port);
    kdev::put_u32(r.data() + 8, 0xFFFFFFFF);
    kdev::put_u32(r.data() + 12, hi_port);
    return r;
  };
  auto filter = [&](uint64_t handle, uint32_t flags, uint8_t kind, uint32_t port) {
    kernel_link::StaticFilter f;
    f.handle = handle;
    f.flags = flags;
    f.kind = kind;
    f.local = {range(17u << 24, 17u << 24 | 0xFFFFFF)};
    f.remote = {range(17u << 24 | port, 17u << 24 | port)};
    f.name = "f" + std::to_string(handle);
    return f;
  };
  ASSERT_TRUE(kernel_link::kcall_filt_push_static_filter(0, filter(11, 0, 2, 1), false));
  ASSERT_TRUE(kernel_link::kcall_filt_push_static_filter(2, filter(12, 0x8, 5, 2), false));
  ASSERT_TRUE(kernel_link::kcall_filt_push_static_filter(1, filter(13, 0, 5, 3), false));
  EXPECT_FALSE(kernel_link::kcall_filt_push_static_filter(2, filter(14, 0, 2, 4), false));  // no 0x8 on list 2
  kernel_link::StaticFilter named = filter(15, 0x2, 2, 5);
  named.procedures = {"icmp:drop<>"};
  EXPECT_FALSE(kernel_link::kcall_filt_push_static_filter(0, named, false));
  uint8_t st[80];
  EXPECT_TRUE(kernel_link::kcall_sfilt_stat_get(11, st));
  EXPECT_FALSE(kernel_link::kcall_sfilt_stat_get(13, st));
  kernel_link::kcall_filt_activate_tmp_filters();
  EXPECT_FALSE(kernel_link::kcall_sfilt_stat_get(11, st));
  EXPECT_TRUE(kernel_link::kcall_sfilt_stat_get(12, st));
  EXPECT_TRUE(kernel_link::kcall_sfilt_stat_get(13, st));
  {
    std::lock_guard lock(g_fwrap_mu);
    EXPECT_EQ(std::count(g_fwrap_methods.begin(), g_fwrap_methods.end(), sm::kFwrapDestroyed), 1);
  }
  // A drop bundle for an APPLY filter is taken; one for a filter that is not there is not.
  kernel_link::Bundle drop;
  drop.selectors.first = 1;
  drop.selectors.ranges = {range(17u << 24, 17u << 24 | 0xFFFFFF), range(17u << 24, 17u << 24 | 0xFFFFFF)};
  EXPECT_TRUE(kernel_link::kcall_sfilt_push_bundle(13, drop));
  EXPECT_FALSE(kernel_link::kcall_sfilt_push_bundle(99, drop));
  uint8_t cache[120];
  EXPECT_TRUE(kernel_link::kcall_filth_stats_get(cache));
  // The default policy: 3 is refused and the value stays; 1 builds the boot filters once the daemon goes.
  uint32_t policy = 0;
  EXPECT_TRUE(kernel_link::kcall_ldef_set(1));
  EXPECT_FALSE(kernel_link::kcall_ldef_set(3));
  ASSERT_TRUE(kernel_link::kcall_ldef_get(&policy));
  EXPECT_EQ(policy, 1u);
  EXPECT_FALSE(sm::ldef_boot_filters_present(engine().filter));
  kernel_link::kcall_fini();
  ASSERT_TRUE(vt_test::waitUntil([] { return !sm::wrap_daemon_attached(wrap()); }));
  EXPECT_TRUE(sm::ldef_boot_filters_present(engine().filter));
  EXPECT_EQ(sm::filt_static_count(engine().filter), 3u);  // the boot filters alone: the daemon's went with it
  ASSERT_TRUE(kernel_link::kcall_init_at(kapi::device_folder() + "/SIEVEDRV", nullptr, &err)) << err;
  EXPECT_FALSE(sm::ldef_boot_filters_present(engine().filter));
  EXPECT_TRUE(kernel_link::kcall_ldef_set(2));
}

}  // namespace
