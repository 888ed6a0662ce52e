// The channel against the engine double on a real SOCK_SEQPACKET socket.
#include <engine_double.h>

#include <gtest/gtest.h>
#include <kernel_link/kcall.h>
#include <kernel_link/kcall_stubs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vt_test/exec_image.h>
#include <vt_test/staged_folder.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kernel_link {
namespace {

using kernel_link_test::EngineDouble;

class TempRun {
public:
  TempRun() {
    char tmpl[] = "/tmp/kcallXXXXXX";
    dir_ = mkdtemp(tmpl);
    mkdir((dir_ + "/dev").c_str(), 0700);
  }
  ~TempRun() { std::filesystem::remove_all(dir_); }
  std::string device() const { return dir_ + "/dev/SIEVEDRV"; }

private:
  std::string dir_;
};

constexpr CallingMethod kKmainMethods[] = {{"kmain_drv_ver_wrapper", 1}};
CallingInterface kmain_iface = {"kmain", kKmainMethods, 1};
constexpr CallingMethod kKlogMethods[] = {{"system_log_level_set_wrapper", 1}, {"verbose_log_level_change_wrapper", 1}};
CallingInterface klog_iface = {"klog_settings", kKlogMethods, 2};
constexpr CallingMethod kMissingMethods[] = {{"kmain_no_such_wrapper", 1}};
CallingInterface missing_iface = {"kmain", kMissingMethods, 1};

// What the test interface's handlers saw.
std::mutex seen_mutex;
std::vector<std::pair<int, std::vector<uint8_t>>> seen;
std::atomic<uint32_t> dropped_seen{0};

int record0(KcallChannel*, const uint8_t* p, uint32_t n) {
  std::lock_guard lock(seen_mutex);
  seen.push_back({0, std::vector<uint8_t>(p, p + n)});
  return 1;
}
int record1(KcallChannel*, const uint8_t* p, uint32_t n) {
  std::lock_guard lock(seen_mutex);
  seen.push_back({1, std::vector<uint8_t>(p, p + n)});
  return 1;
}
constexpr ImplMethod kTestMethods[] = {{"first_wrapper", record0, 0}, {"second_wrapper", record1, 0}};
const ImplInterface test_iface = {"test_app", 2, kTestMethods};

void on_dropped(KcallChannel*, uint32_t count) { dropped_seen = count; }

bool init_groups(KcallChannel& ch) { return ch.bind_interface(kmain_iface) && ch.bind_interface(klog_iface); }
bool init_register(KcallChannel& ch) { return ch.register_interface(test_iface); }
bool init_missing(KcallChannel& ch) { return ch.bind_interface(missing_iface); }
std::atomic<int> finis{0};
void count_fini(KcallChannel&) { ++finis; }

const std::vector<KcallGroup> kGroups = {{init_groups, count_fini}, {init_register, count_fini}};

// Sockets this process holds open.
size_t open_sockets() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Unix sockets of this process as `ss -xp` lists them; -1 when ss cannot say.
long ss_sockets() {
  const std::string needle = "pid=" + std::to_string(getpid()) + ",";
  FILE* p = popen("ss -xpa 2>/dev/null", "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // Without any "pid=" ss cannot see the processes here (a restricted /proc): it cannot say.
  if (pclose(p) != 0 || out.find("pid=") == std::string::npos) return -1;
  long count = 0;
  for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++count;
  return count;
}

size_t seen_count() {
  std::lock_guard lock(seen_mutex);
  return seen.size();
}

class KcallTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::lock_guard lock(seen_mutex);
    seen.clear();
    dropped_seen = 0;
    finis = 0;
  }
  TempRun run;
};

struct OpenCase {
  const char* what;
  uint32_t build;
  uint32_t refused_code;  // 0: none
  bool serve;
  uint32_t error;
};

TEST_F(KcallTest, OpenFailuresGiveTheirCodeAndLeaveNothingOpen) {
  const OpenCase cases[] = {
      {"build 23776", 23776, 0, true, kErrBuildNumber},
      {"build 23778", 23778, 0, true, kErrBuildNumber},
      {"no socket", 23777, 0, false, kErrNoDevice},
      {"build number refused", 23777, kdev::kIoctlBuildNumber, true, kErrHandshake},
      {"writer refused", 23777, kdev::kIoctlRegisterWriter, true, kErrHandshake},
      {"pairing refused", 23777, kdev::kIoctlPairReader, true, kErrHandshake},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineDouble dbl(run.device());
    dbl.set_build_number(c.build);
    if (c.refused_code) dbl.refuse_code(c.refused_code);
    if (c.serve) {
      ASSERT_TRUE(dbl.start());
    }
    const size_t sockets = open_sockets();
    const long listed = ss_sockets();
    KcallChannel ch;
    uint32_t error = 0;
    EXPECT_FALSE(ch.init(run.device(), kGroups, on_dropped, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(ch.reader_running());
    EXPECT_EQ(finis.load(), 0);
    // Nothing stays open on either side (the double lives in this process: its sockets count too).
    EXPECT_TRUE(dbl.wait_for([&] { return open_sockets() == sockets; })) << open_sockets() << " " << sockets;
    // ss can only say when it sees processes both times (other tests' sockets come and go).
    if (const long now = ss_sockets(); listed >= 0 && now >= 0) {
      EXPECT_EQ(now, listed) << "ss -xp lists a socket left open";
    }
    if (c.serve) {
      EXPECT_TRUE(dbl.wait_for([&] { return dbl.open_connections() == 0 && dbl.channels() == 0; }));
    }
  }
}

TEST_F(KcallTest, LaterFailuresUndoTheGroupsWithCodeNine) {
  struct Case {
    const char* what;
    std::vector<KcallGroup> groups;
    const char* refuse_iface;
    const char* refuse_method;
    int finis;
  };
  const Case cases[] = {
      {"a method the engine lacks", {{init_groups, count_fini}, {init_missing, count_fini}}, nullptr, nullptr, 1},
      {"set_daemon_wrapper refused", kGroups, "kern_wrap", "set_daemon_wrapper", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    finis = 0;
    EngineDouble dbl(run.device());
    if (c.refuse_iface) dbl.refuse_method(c.refuse_iface, c.refuse_method);
    ASSERT_TRUE(dbl.start());
    const size_t sockets = open_sockets();
    KcallChannel ch;
    uint32_t error = 0;
    EXPECT_FALSE(ch.init(run.device(), c.groups, on_dropped, &error));
    EXPECT_EQ(error, kErrOther);
    EXPECT_TRUE(dbl.wait_for([&] { return open_sockets() == sockets; })) << open_sockets() << " " << sockets;
    EXPECT_EQ(finis.load(), c.finis);
    EXPECT_FALSE(ch.reader_running());
    EXPECT_TRUE(dbl.wait_for([&] { return dbl.open_connections() == 0 && dbl.channels() == 0; }));
  }
}

TEST_F(KcallTest, CallsTranslateMethodsByNameAndCheckTheReplyLength) {
  EngineDouble dbl(run.device());
  const char version[] = "version 1.2";
  dbl.set_reply("kmain", "kmain_drv_ver_wrapper", std::vector<uint8_t>(version, version + sizeof(version)));
  ASSERT_TRUE(dbl.start());
  KcallChannel ch;
  uint32_t error = 0;
  ASSERT_TRUE(ch.init(run.device(), kGroups, on_dropped, &error)) << error;
  EXPECT_TRUE(dbl.callback_channel_set());

  CallBuffer ver(256);
  ASSERT_TRUE(ch.call(kmain_iface, 0, ver));
  ASSERT_EQ(ver.reply_length(), 12u);
  EXPECT_STREQ(reinterpret_cast<const char*>(ver.reply()), version);

  // The engine lists the two log-level methods the other way round.
  CallBuffer level(1);
  uint8_t three = 3;
  ASSERT_TRUE(level.set_payload(&three, 1));
  ASSERT_TRUE(ch.call(klog_iface, 0, level));
  ASSERT_TRUE(ch.call(klog_iface, 1, level));
  EXPECT_FALSE(ch.call(klog_iface, 2, level));
  auto calls = dbl.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "set_daemon_wrapper");
  EXPECT_EQ(calls[0].capacity, 0u);
  EXPECT_EQ(calls[2].method, "system_log_level_set_wrapper");
  EXPECT_EQ(calls[3].method, "verbose_log_level_change_wrapper");
  EXPECT_EQ(calls[3].payload, std::vector<uint8_t>{3});
  EXPECT_NE(dbl.calls_json().find("\"method\":\"verbose_log_level_change_wrapper\",\"capacity\":1,\"payload\":\"03\""),
            std::string::npos);

  // A reply larger than capacity + 8 is refused by the engine; a refused call is false and the channel goes on.
  CallBuffer small(0);
  EXPECT_FALSE(ch.call(kmain_iface, 0, small));
  dbl.refuse_method("kmain", "kmain_drv_ver_wrapper");
  EXPECT_FALSE(ch.call(kmain_iface, 0, ver));
  EXPECT_TRUE(ch.call(klog_iface, 0, level));
  // A header that lies about its capacity never leaves.
  std::vector<uint8_t> bad(12 + 4);
  kdev::put_u32(bad.data() + 8, 8);
  EXPECT_FALSE(ch.call(klog_iface, 0, bad.data(), bad.size()));
  ch.fini();
  EXPECT_EQ(finis.load(), 2);
}

TEST_F(KcallTest, ReaderDispatchesCallbacksAndGrowsForLargeMessages) {
  EngineDouble dbl(run.device());
  ASSERT_TRUE(dbl.start());
  KcallChannel ch;
  uint32_t error = 0;
  ASSERT_TRUE(ch.init(run.device(), kGroups, on_dropped, &error)) << error;
  ASSERT_TRUE(dbl.daemon_registered("test_app"));
  ASSERT_TRUE(dbl.daemon_registered("app_wrap"));

  EXPECT_TRUE(dbl.inject("app_wrap", "dropped_count_wrapper", {0x2A, 0, 0, 0}));
  EXPECT_TRUE(dbl.wait_for([] { return dropped_seen.load() == 42; }));

  // 3 bytes and unknown interfaces or methods are dropped; exactly 4 bytes reach the handler with nothing.
  EXPECT_TRUE(dbl.inject_raw({1, 0, 0}));
  EXPECT_TRUE(dbl.inject_raw({9, 0, 0, 0, 1}));
  EXPECT_TRUE(dbl.inject_raw({1, 0, 2, 0, 1}));
  EXPECT_TRUE(dbl.inject("test_app", "second_wrapper", {}));
  std::vector<uint8_t> big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  EXPECT_TRUE(dbl.inject("test_app", "first_wrapper", big));
  EXPECT_TRUE(dbl.inject("test_app", "first_wrapper", {5}));
  ASSERT_TRUE(dbl.wait_for([] { return seen_count() == 3; }));
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen[0].first, 1);
    EXPECT_TRUE(seen[0].second.empty());
    EXPECT_EQ(seen[1].first, 0);
    EXPECT_EQ(seen[1].second, big);
    EXPECT_EQ(seen[2].second, std::vector<uint8_t>{5});
  }
  EXPECT_EQ(ch.receive_capacity(), 100004u);
  ch.fini();
  EXPECT_FALSE(ch.reader_running());
  EXPECT_TRUE(dbl.wait_for([&] { return dbl.open_connections() == 0 && dbl.channels() == 0; }));
}

TEST_F(KcallTest, AKilledHostEndsTheReaderThroughTheLostHook) {
  EngineDouble dbl(run.device());
  ASSERT_TRUE(dbl.start());
  KcallChannel ch;
  std::atomic<int> lost{0};
  std::string why;
  ch.set_lost_hook([&](const std::string& w) {
    why = w;
    ++lost;
  });
  uint32_t error = 0;
  ASSERT_TRUE(ch.init(run.device(), kGroups, on_dropped, &error)) << error;
  dbl.kill();
  ASSERT_TRUE(dbl.wait_for([&] { return !ch.reader_running(); }));
  EXPECT_EQ(lost.load(), 1);
  EXPECT_FALSE(why.empty());
  CallBuffer ver(256);
  EXPECT_FALSE(ch.call(kmain_iface, 0, ver));
  ch.fini();
  EXPECT_EQ(lost.load(), 1);
}

// The wait for a host started again after a loss: it ends as soon as our build's driver answers, and only then.
TEST_F(KcallTest, TheWaitForTheDriverEndsWhenOurBuildAnswers) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    int serve_after_ms;  // -1: never
    uint32_t build;
    bool found;
  };
  const Case cases[] = {
      {"serving already", 0, 23777, true},
      {"started during the wait", 150, 23777, true},
      {"another build", 0, 23778, false},
      {"nothing serves", -1, 23777, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineDouble dbl(run.device());
    dbl.set_build_number(c.build);
    std::thread starter;
    if (c.serve_after_ms == 0) {
      ASSERT_TRUE(dbl.start());
    } else if (c.serve_after_ms > 0) {
      starter = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(c.serve_after_ms));
        EXPECT_TRUE(dbl.start());
      });
    }
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(kcall_wait_for_driver(run.device(), milliseconds(600), milliseconds(20)), c.found);
    const auto took = std::chrono::steady_clock::now() - begun;
    if (starter.joinable()) starter.join();
    if (c.found) {
      EXPECT_LT(took, milliseconds(500));
    } else {
      EXPECT_GE(took, milliseconds(600));
    }
    // No channel is left behind: each try's connection is closed.
    EXPECT_TRUE(dbl.wait_for([&] { return dbl.open_connections() == 0 && dbl.channels() == 0; }));
  }
}

// A stop asked for during the wait ends it at the next try.
TEST_F(KcallTest, TheWaitForTheDriverEndsAtAStop) {
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  });
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(kcall_wait_for_driver(run.device(), std::chrono::seconds(10), std::chrono::milliseconds(20),
                                     [&] { return stop.load(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
  stopper.join();
}

TEST_F(KcallTest, OnlyOneChannelHoldsTheCallbackRole) {
  EngineDouble dbl(run.device());
  ASSERT_TRUE(dbl.start());
  KcallChannel first;
  uint32_t error = 0;
  ASSERT_TRUE(first.init(run.device(), {}, nullptr, &error));
  KcallChannel second;
  EXPECT_FALSE(second.init(run.device(), {}, nullptr, &error));
  EXPECT_EQ(error, kErrOther);
  first.fini();
  // The role ends with its channel.
  error = 0;
  EXPECT_TRUE(second.init(run.device(), {}, nullptr, &error));
  second.fini();
}

// Calls from several threads are in flight at the same time, each on a connection of its own, and each thread gets
// the answer to its own call.
TEST_F(KcallTest, CallsFromSeveralThreadsRunAtOnceAndGetTheirOwnAnswers) {
  EngineDouble dbl(run.device());
  dbl.set_echo("kmain", "kmain_drv_ver_wrapper");
  dbl.hold_calls("kmain", "kmain_drv_ver_wrapper");
  ASSERT_TRUE(dbl.start());
  KcallChannel ch;
  uint32_t error = 0;
  ASSERT_TRUE(ch.init(run.device(), kGroups, on_dropped, &error)) << error;
  EXPECT_EQ(ch.call_connections(), 1u);

  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::vector<uint8_t> mine = {uint8_t(t), uint8_t(round), uint8_t(t ^ round), 0x5A};
        CallBuffer buf(16);
        if (!buf.set_payload(mine.data(), mine.size()) || !ch.call(kmain_iface, 0, buf) ||
            std::vector<uint8_t>(buf.reply(), buf.reply() + buf.reply_length()) != mine)
          ++wrong;
      }
    });
  }
  // Every call connection holds a call at once before any is answered.
  EXPECT_TRUE(dbl.wait_for([&] { return dbl.held_calls() == kCallConnections; }));
  EXPECT_EQ(ch.call_connections(), kCallConnections);
  dbl.release_calls();
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(dbl.calls().size(), size_t(1 + kThreads * kRounds));
  // The callback role stays with the channel's own writer; the other connections carry calls only.
  EXPECT_TRUE(dbl.inject("app_wrap", "dropped_count_wrapper", {7, 0, 0, 0}));
  EXPECT_TRUE(dbl.wait_for([] { return dropped_seen.load() == 7; }));
  ch.fini();
  EXPECT_TRUE(dbl.wait_for([&] { return dbl.open_connections() == 0 && dbl.channels() == 0; }));
}

// A close ends the calls in flight on every connection at once and closes them all; the channel opens again.
TEST_F(KcallTest, ClosingEndsTheCallsInFlight) {
  EngineDouble dbl(run.device());
  dbl.hold_calls("kmain", "kmain_drv_ver_wrapper");
  ASSERT_TRUE(dbl.start());
  KcallChannel ch;
  std::atomic<int> lost{0};
  ch.set_lost_hook([&](const std::string&) { ++lost; });
  uint32_t error = 0;
  ASSERT_TRUE(ch.init(run.device(), kGroups, on_dropped, &error)) << error;
  std::atomic<int> answered{0}, ended{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kCallConnections + 2; ++t) {
    threads.emplace_back([&] {
      CallBuffer buf(16);
      (ch.call(kmain_iface, 0, buf) ? answered : ended)++;
    });
  }
  ASSERT_TRUE(dbl.wait_for([&] { return dbl.held_calls() == kCallConnections; }));
  const auto before = std::chrono::steady_clock::now();
  ch.fini();
  for (auto& t : threads) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  EXPECT_EQ(answered.load(), 0);
  EXPECT_EQ(ended.load(), int(kCallConnections + 2));
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(ch.call_connections(), 0u);
  CallBuffer after(16);
  EXPECT_FALSE(ch.call(kmain_iface, 0, after));
  dbl.release_calls();
  EXPECT_TRUE(dbl.wait_for([&] { return dbl.open_connections() == 0 && dbl.channels() == 0; }));
  ASSERT_TRUE(ch.init(run.device(), kGroups, on_dropped, &error)) << error;
  EXPECT_TRUE(ch.call(kmain_iface, 0, after));
  ch.fini();
}

// A group's own thread (as the traffic watch) calls until the group's fini stops it: the channel's tables stay
// until then, and the calls that meet the stop fail.
std::atomic<bool> g_calling{false};
std::thread g_caller;
bool start_caller(KcallChannel& ch) {
  g_calling = true;
  g_caller = std::thread([&ch] {
    while (g_calling) {
      CallBuffer buf(16);
      (void)ch.call(kmain_iface, 0, buf);  // answered or not: only the stop matters here
    }
  });
  return true;
}
void stop_caller(KcallChannel&) {
  g_calling = false;
  g_caller.join();
}

TEST_F(KcallTest, AGroupsThreadCallsUntilItsFini) {
  EngineDouble dbl(run.device());
  ASSERT_TRUE(dbl.start());
  const std::vector<KcallGroup> groups = {{init_groups, nullptr}, {start_caller, stop_caller}};
  for (int round = 0; round < 20; ++round) {
    KcallChannel ch;
    uint32_t error = 0;
    ASSERT_TRUE(ch.init(run.device(), groups, on_dropped, &error)) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ch.fini();
  }
  EXPECT_TRUE(dbl.wait_for([&] { return dbl.open_connections() == 0 && dbl.channels() == 0; }));
}

// Threads of this process.
size_t thread_count() { return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {})); }

// A group that fails leaves nothing running: a refused registration of the dispatcher log leaves no traffic watch,
// however often the channel is opened again.
TEST_F(KcallTest, ARefusedDispatcherLogLeavesNoTrafficWatch) {
  EngineDouble dbl(run.device());
  dbl.refuse_registration("disp_log");
  ASSERT_TRUE(dbl.start());
  const size_t threads = thread_count();
  for (int round = 0; round < 2; ++round) {
    uint32_t error = 0;
    EXPECT_FALSE(kcall_init_at(run.device(), nullptr, &error));
    EXPECT_EQ(error, kErrOther);
  }
  EXPECT_TRUE(dbl.wait_for([&] { return dbl.open_connections() == 0 && thread_count() == threads; }))
      << thread_count() << " threads, " << threads << " before";
}

// A connection whose answer does not come by the deadline is dropped (a late answer must not reach the next
// request); a pool without a connection left says so at once.
TEST(CallPool, AnAnswerLateForItsDeadlineDropsTheConnection) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  kdev::CallPool pool(2);
  std::atomic<int> opened{0};
  pool.start(pair[0], true, [&](kdev::Deadline) {
    ++opened;
    return -1;
  });
  uint32_t status = 0;
  size_t len = 0;
  const auto before = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(pool.transact(kdev::kIoctlBuildNumber, nullptr, 0, 0, nullptr, 0, &status, &len,
                          before + std::chrono::milliseconds(100)),
            kdev::Xfer::error);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
  EXPECT_EQ(pool.connections(), 0u);
  // The request reached the other end; its answer now finds nobody.
  uint8_t got[64];
  EXPECT_EQ(recv(pair[1], got, sizeof got, MSG_DONTWAIT), ssize_t(kdev::kRequestHeaderSize));
  errno = 0;
  EXPECT_EQ(pool.transact(kdev::kIoctlBuildNumber, nullptr, 0, 0, nullptr, 0, &status, &len,
                          std::chrono::steady_clock::now() + std::chrono::seconds(5)),
            kdev::Xfer::error);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(opened.load(), 1);
  pool.close();
  ::close(pair[1]);
}

// A device whose host never accepts (frozen or wedged), its queue full of connections their clients closed
// already, as a client that gave up on such a host leaves them.
class FullDevice {
public:
  explicit FullDevice(const std::string& path) : path_(path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listen_fd_, 1) != 0)
      return;
    for (int i = 0; i < 64 && !full_; ++i) {
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return;
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) full_ = errno == EAGAIN;
      ::close(fd);
    }
  }
  ~FullDevice() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  bool full() const { return full_; }

private:
  std::string path_;
  int listen_fd_ = -1;
  bool full_ = false;
};

// Every wait for a connection to such a host ends at its limit, or at a stop: a connect that waited for a place
// in the queue would hold the caller, and a pool closing behind it, for good.
TEST_F(KcallTest, AHostThatNeverAcceptsFailsEachWaitAtItsLimit) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  using std::chrono::steady_clock;
  FullDevice device(run.device());
  ASSERT_TRUE(device.full());

  // A request that needs a new connection, the first one busy with a request of its own.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  kdev::CallPool pool(2);
  const std::string path = run.device();
  pool.start(pair[0], true, [path](kdev::Deadline until) { return kdev::connect_device(path, until); });
  std::thread busy([&] {
    uint32_t status = 0;
    size_t len = 0;
    (void)pool.transact(kdev::kIoctlBuildNumber, nullptr, 0, 0, nullptr, 0, &status, &len,
                        steady_clock::now() + seconds(20));  // ended by the close below
  });
  for (int i = 0; i < 500; ++i) {
    pollfd p{pair[1], POLLIN, 0};
    if (poll(&p, 1, 10) > 0) break;
  }
  uint32_t status = 0;
  size_t len = 0;
  auto begun = steady_clock::now();
  errno = 0;
  EXPECT_EQ(pool.transact(kdev::kIoctlBuildNumber, nullptr, 0, 0, nullptr, 0, &status, &len, begun + seconds(1)),
            kdev::Xfer::error);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(steady_clock::now() - begun, seconds(10));
  pool.close();
  busy.join();
  ::close(pair[1]);

  begun = steady_clock::now();
  EXPECT_FALSE(kcall_wait_for_driver(run.device(), seconds(2), milliseconds(200)));
  EXPECT_LT(steady_clock::now() - begun, seconds(10));

  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(300));
    stop = true;
  });
  begun = steady_clock::now();
  EXPECT_FALSE(kcall_wait_for_driver(run.device(), seconds(60), milliseconds(200), [&] { return stop.load(); }));
  EXPECT_LT(steady_clock::now() - begun, seconds(10));
  stopper.join();

  KcallChannel ch;
  uint32_t error = 0;
  begun = steady_clock::now();
  EXPECT_FALSE(ch.open(run.device(), nullptr, &error, seconds(1)));
  EXPECT_EQ(error, kErrNoDevice);
  EXPECT_LT(steady_clock::now() - begun, seconds(10));
}

// The double program serving under VELTRAN_ROOT, as the given user (setpriv arguments) or as this one. Another
// user runs a staged copy with its build-tree libraries: the build folder may sit in a folder only we can enter.
class DoubleProgram {
public:
  DoubleProgram(const std::string& root, const std::vector<std::string>& as) {
    std::string program = SIEVEDRV_DOUBLE;
    if (!as.empty()) {
      staged_ = std::make_unique<vt_test::StagedFolder>();
      program = staged_->addProgram(program, VT_BINARY_DIR);
    }
    std::map<std::string, std::optional<std::string>> changes{{"VELTRAN_ROOT", root}};
    if (staged_) changes["LD_LIBRARY_PATH"] = staged_->path();
    std::vector<std::string> argv = as;
    argv.push_back(program);
    const vt_test::ExecImage image(argv.at(0), argv, changes);
    pid_ = fork();
    if (pid_ == 0) image.exec();
  }
  ~DoubleProgram() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // True once the device exists while the program runs.
  bool serving(const std::string& device) {
    for (int i = 0; i < 400; ++i) {
      if (std::filesystem::exists(device)) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

private:
  std::unique_ptr<vt_test::StagedFolder> staged_;
  pid_t pid_ = -1;
};

// The staged double carries the build-tree libraries it loads and nothing else; the loader finds each of them in
// the staged folder.
TEST(StagedDouble, CarriesItsBuildTreeLibraries) {
  for (const std::string& root : {std::string(VT_BINARY_DIR), std::string(VT_BINARY_DIR) + "/"}) {
    SCOPED_TRACE(root);
    vt_test::StagedFolder staged;
    const std::string program = staged.addProgram(SIEVEDRV_DOUBLE, root);
    struct stat st {};
    ASSERT_EQ(stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(staged.path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"libdirmap.so", "sievedrv_double"}));
    FILE* p = popen(("LD_LIBRARY_PATH=" + staged.path() + " ldd '" + program + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string listed;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) listed.append(chunk, n);
    pclose(p);
    EXPECT_NE(listed.find("=> " + staged.path() + "/libdirmap.so "), std::string::npos) << listed;
    EXPECT_EQ(listed.find(std::string("=> ") + VT_BINARY_DIR), std::string::npos) << listed;
  }
}

TEST_F(KcallTest, AHostOfAnotherUserIsNotTrusted) {
  if (geteuid() != 0 || std::system("setpriv --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and setpriv to serve the device as another user";
  struct Case {
    const char* what;
    std::vector<std::string> as;
    bool trusted;
  };
  const Case cases[] = {
      {"our own user", {}, true},
      {"nobody", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char tmpl[] = "/tmp/kcall_uidXXXXXX";
    const std::string root = mkdtemp(tmpl);
    if (!c.trusted) {
      ASSERT_EQ(chown(root.c_str(), 65534, 65534), 0);
    }
    const std::string device = root + "/run/veltran/dev/SIEVEDRV";
    {
      DoubleProgram engine(root, c.as);
      ASSERT_TRUE(engine.serving(device));
      const size_t sockets = open_sockets();
      const long listed = ss_sockets();
      KcallChannel ch;
      uint32_t error = 0;
      EXPECT_EQ(ch.init(device, kGroups, on_dropped, &error), c.trusted) << error;
      if (c.trusted) {
        ch.fini();
      } else {
        EXPECT_EQ(error, kErrNoDevice);
      }
      EXPECT_FALSE(ch.reader_running());
      EXPECT_EQ(open_sockets(), sockets);
      if (const long now = ss_sockets(); listed >= 0 && now >= 0) {
        EXPECT_EQ(now, listed) << "ss -xp lists a socket left open";
      }
    }
    std::filesystem::remove_all(root);
  }
}

}  // namespace
}  // namespace kernel_link
