// Capture through the netfilter queue, in a network namespace of the test's own with a veth pair to a second one:
// traffic passes through the workers unchanged, `lo` is never queued, the port's chains go at stop and a stale
// chain is replaced at start, and a packet the driver delivers reaches a local socket through the TUN device.
#include <kernel/kapi.h>
#include <kernel/khost.h>
#include <kernel_link/kcall.h>
#include <kernel_link/kcall_stubs.h>
#include <kernel/nfq_port.h>
#include <vt_test/private_root.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>
#include <libnetfilter_queue/libnetfilter_queue.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pcap/niid.h"
#include "pcap/port.h"
#include "pcap/protect.h"
#include "pcap/workers.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;

namespace {

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint64_t processed() {
  uint64_t n = 0;
  for (uint32_t i = 0; i < sm::wrk_context_count(sm::test::engine().workers); ++i)
    n += sm::wrk_context(sm::test::engine().workers, i)->processed.load();
  return n;
}

class NfqNetns : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and iptables";
    if (run({"iptables", "-V"}) != 0) GTEST_SKIP() << "iptables is not installed";
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    peer_ = "vtcap51_" + std::to_string(getpid());
    ASSERT_EQ(run({"ip", "netns", "add", peer_}), 0);
    made_peer_ = true;
    for (const auto& c : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", peer_},
             {"ip", "addr", "add", "10.51.0.1/24", "dev", "va"},
             {"ip", "link", "set", "va", "up"},
             {"ip", "-n", peer_, "addr", "add", "10.51.0.2/24", "dev", "vb"},
             {"ip", "-n", peer_, "link", "set", "vb", "up"},
             {"ip", "-n", peer_, "link", "set", "lo", "up"},
         })
      ASSERT_EQ(run(c), 0) << c[0] << " " << c[1] << " " << c[2];
    ASSERT_TRUE(sm::pcap_wrap_init_(sm::test::engine().workers, 2, 512));
    ASSERT_TRUE(sm::pcap_wrap_threads_init(sm::test::engine().workers, sm::pkt_process_unchanged, nullptr));
    sm::niid_reset(niid_, true);
  }
  void TearDown() override {
    sm::pcap_port_detach(capture_);
    port_.reset();
    sm::niid_free(niid_);
    sm::pcap_wrap_fini(sm::test::engine().workers);
    if (made_peer_) run({"ip", "netns", "del", peer_});
  }
  bool attach(const kapi::NfqOptions& o) {
    port_ = std::make_unique<kapi::NfqPacketPort>(o);
    std::string error;
    const bool ok = sm::pcap_port_attach(capture_, port_.get(), &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  std::string peer_;
  bool made_peer_ = false;
  std::unique_ptr<kapi::NfqPacketPort> port_;
  sm::PortState ports_;
  sm::test::EngineNiid niid_;
  sm::PolicyState policy_;
  sm::test::EngineProtect protect_;
  sm::CaptureState capture_{&ports_, &niid_, &policy_, &protect_, &sm::test::engine().workers};
};

TEST_F(NfqNetns, TrafficPassesThroughTheWorkersAndTheChainsGoAtStop) {
  kapi::NfqOptions o;
  o.queues = 2;
  // A chain a killed host left behind.
  ASSERT_EQ(run({"iptables", "-w", "-t", "raw", "-N", o.chain + "_IN"}), 0);
  ASSERT_TRUE(attach(o));
  EXPECT_EQ(run({"iptables", "-w", "-t", "raw", "-C", "PREROUTING", "-j", o.chain + "_IN"}), 0);
  sm::Adapter a;
  EXPECT_TRUE(vt_test::waitUntil([&] {
    for (const auto& ad : sm::niid_adapters(niid_))
      if (ad.name == "va") return true;
    return false;
  }));
  const uint64_t before = processed();
  EXPECT_EQ(run({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.51.0.2"}), 0);
  // Three requests out and three replies in.
  EXPECT_GE(processed() - before, 6u);
  // Neither `lo` nor IPv6 is ever queued.
  const uint64_t at_lo = processed();
  EXPECT_EQ(run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "127.0.0.1"}), 0);
  EXPECT_EQ(run({"ip", "-6", "addr", "add", "fd51::1/64", "dev", "va", "nodad"}), 0);
  EXPECT_EQ(run({"ip", "-n", peer_, "-6", "addr", "add", "fd51::2/64", "dev", "vb", "nodad"}), 0);
  EXPECT_EQ(run({"ping", "-6", "-c", "2", "-i", "0.2", "-W", "2", "fd51::2"}), 0);
  EXPECT_EQ(processed(), at_lo);
  sm::pcap_port_detach(capture_);
  EXPECT_NE(run({"iptables", "-w", "-t", "raw", "-S", o.chain + "_IN"}), 0);
  EXPECT_NE(run({"iptables", "-w", "-t", "raw", "-S", o.chain + "_OUT"}), 0);
  // Without the port the path is plain again.
  EXPECT_EQ(run({"ping", "-c", "1", "-W", "2", "10.51.0.2"}), 0);
}

std::string output_of(const std::string& command);

// Verdicts go back many per system call when workers finish packets while another verdict is being sent: a
// flood with 64 requests in flight loses nothing, and no verdict is carried by more than one call.
TEST_F(NfqNetns, AFloodPassesWhole) {
  kapi::NfqOptions o;
  o.queues = 2;
  ASSERT_TRUE(attach(o));
  const uint64_t before = processed();
  const std::string out = output_of("ping -q -f -l 64 -c 3000 -s 1200 -W 2 10.51.0.2 2>&1");
  EXPECT_NE(out.find(" 0% packet loss"), std::string::npos) << out;
  EXPECT_GE(processed() - before, 6000u);
  const auto st = port_->stats();
  EXPECT_GE(st.verdicts, 6000u);
  EXPECT_GE(st.verdict_sends, 1u);
  EXPECT_LE(st.verdict_sends, st.verdicts);
  RecordProperty("verdicts", std::to_string(st.verdicts));
  RecordProperty("verdict_sends", std::to_string(st.verdict_sends));
  std::printf("%llu verdicts in %llu system calls\n", static_cast<unsigned long long>(st.verdicts),
              static_cast<unsigned long long>(st.verdict_sends));
}

// A TCP stream passes through the workers as large segments that go back with their bytes (the stack left their
// checksums to the device; the kernel cuts and sums them after the verdict): the peer receives every byte.
TEST_F(NfqNetns, LargeSegmentsPassWithTheirBytesAndArriveWhole) {
  kapi::NfqOptions o;
  o.queues = 2;
  ASSERT_TRUE(attach(o));
  const std::string receive =
      "ip netns exec " + peer_ +
      " timeout 20 python3 -c \"import hashlib,socket;s=socket.socket();s.setsockopt(socket.SOL_SOCKET,"
      "socket.SO_REUSEADDR,1);s.bind(('10.51.0.2',5353));s.listen(1);c,_=s.accept();h=hashlib.sha256();n=0\n"
      "while True:\n b=c.recv(1<<20)\n if not b: break\n h.update(b);n+=len(b)\nprint(n,h.hexdigest())\" 2>&1";
  std::string received;
  std::thread rx([&] { received = output_of(receive); });
  const std::string send =
      "timeout 20 python3 -c \"import hashlib,socket,time\nfor _ in range(100):\n try:\n  "
      "s=socket.create_connection(('10.51.0.2',5353));break\n except OSError: time.sleep(0.05)\n"
      "h=hashlib.sha256();d=bytes(i*7%251 for i in range(1<<20))\nfor _ in range(8):\n s.sendall(d);h.update(d)\n"
      "s.close();print(8<<20,h.hexdigest())\" 2>&1";
  const std::string sent = output_of(send);
  rx.join();
  EXPECT_EQ(received, sent);
  EXPECT_NE(sent.find(std::to_string(8 << 20)), std::string::npos) << sent;
  EXPECT_GT(port_->stats().large, 0u);
}

// A large UDP send (UDP_SEGMENT) reaches the workers as the datagrams it stands for, never as one datagram of them
// all (which a tunnel would protect and deliver as one): the peer receives each of them as it was sent.
TEST_F(NfqNetns, LargeUdpSendsReachTheWorkersAsTheirDatagrams) {
  kapi::NfqOptions o;
  o.queues = 2;
  ASSERT_TRUE(attach(o));
  const std::string receive =
      "ip netns exec " + peer_ +
      " timeout 20 python3 -c \"import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
      "s.bind(('10.51.0.2',5354));s.settimeout(5);n=[]\n"
      "try:\n while len(n)<20: n.append(len(s.recv(65535)))\nexcept OSError: pass\nprint(len(n),set(n))\" 2>&1";
  std::string received;
  std::thread rx([&] { received = output_of(receive); });
  // Two sends of ten 1200-byte datagrams each, once the receiver is bound.
  const std::string send =
      "timeout 20 python3 -c \"import socket,time;time.sleep(1);s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)"
      "\ns.setsockopt(17,103,1200)\nfor _ in range(2): s.sendto(bytes(12000),('10.51.0.2',5354))\nprint('sent')\" "
      "2>&1";
  EXPECT_EQ(output_of(send), "sent\n");
  rx.join();
  EXPECT_EQ(received, "20 {1200}\n");
  EXPECT_EQ(port_->stats().large, 0u);
}

// Packets the workers finish out of order still reach the stack in the order the queue delivered them (unless
// the port is told not to keep it): twenty datagrams held and then given their verdicts last one first.
std::mutex g_held_mu;
std::vector<sm::pkt_desc*> g_held;

void hold_test_datagrams(sm::proc_ctx*, sm::pkt_desc* d) {
  const uint8_t* ip = d->first ? d->first->ip() : nullptr;
  const uint32_t hl = ip ? (ip[0] & 0xFu) * 4 : 0;
  if ((d->flags & sm::kPktReceived) && ip && d->first->ip_len >= hl + 8 && ip[9] == 17 &&
      (uint32_t(ip[hl + 2]) << 8 | ip[hl + 3]) == 5252) {
    std::lock_guard guard(g_held_mu);
    g_held.push_back(d);
    return;
  }
  sm::pkt_exit(d);
}

class NfqOrder : public NfqNetns, public ::testing::WithParamInterface<bool> {};

TEST_P(NfqOrder, VerdictsGivenOutOfOrderLeaveInQueueOrder) {
  constexpr int kCount = 20;
  const bool ordered = GetParam();
  {
    sm::pcap_wrap_threads_stop(sm::test::engine().workers);
    ASSERT_TRUE(sm::pcap_wrap_threads_init(sm::test::engine().workers, hold_test_datagrams, nullptr));
    kapi::NfqOptions o;
    o.ordered = ordered;
    // Long enough for a slow (sanitized) run to hold all of them.
    o.order_wait_ms = 5000;
    ASSERT_TRUE(attach(o));
    ASSERT_TRUE(vt_test::waitUntil([&] {
      for (const auto& ad : sm::niid_adapters(niid_))
        if (ad.name == "va") return true;
      return false;
    }));
    const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5252);
    inet_pton(AF_INET, "10.51.0.1", &at.sin_addr);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0) << std::strerror(errno);
    timeval tv{2, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_EQ(run({"ip", "netns", "exec", peer_, "python3", "-c",
                   "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\nfor i in range(" +
                       std::to_string(kCount) + "): s.sendto(bytes([i]), ('10.51.0.1', 5252))"}),
              0);
    EXPECT_TRUE(vt_test::waitUntil([] {
      std::lock_guard guard(g_held_mu);
      return g_held.size() == size_t(kCount);
    }));
    const auto before = port_->stats();
    std::vector<sm::pkt_desc*> held;
    {
      std::lock_guard guard(g_held_mu);
      held.swap(g_held);
    }
    // The order the verdicts are given in: the datagrams' numbers, last held first.
    std::vector<int> given;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      const uint8_t* ip = (*it)->first->ip();
      given.push_back(ip[(ip[0] & 0xFu) * 4 + 8]);
      sm::pkt_exit(*it);
    }
    std::vector<int> got;
    uint8_t b[16];
    while (got.size() < held.size() && recv(rx, b, sizeof(b), 0) == 1) got.push_back(b[0]);
    close(rx);
    std::vector<int> in_order(kCount);
    for (int i = 0; i < kCount; ++i) in_order[size_t(i)] = i;
    ASSERT_NE(given, in_order);
    EXPECT_EQ(got, ordered ? in_order : given);
    const auto after = port_->stats();
    // A verdict waits when a datagram queued before it has none yet (the workers may have held two in swapped
    // order, so the count follows the order the verdicts were given in: kCount - 1 when exactly reversed).
    uint64_t waiting = 0;
    std::vector<bool> done(kCount, false);
    for (const int n : given) {
      done[size_t(n)] = true;
      if (std::find(done.begin(), done.begin() + n, false) != done.begin() + n) ++waiting;
    }
    EXPECT_EQ(after.held_back - before.held_back, ordered ? waiting : 0u);
    EXPECT_EQ(after.overtaken, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Port, NfqOrder, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "Ordered" : "Unordered"; });

// The largest datagram the queue carries whole passes; a larger one, cut short by the queue, is dropped rather
// than passed unseen.
TEST_F(NfqNetns, TheLargestDatagramsTheQueueCarriesPass) {
  ASSERT_TRUE(attach(kapi::NfqOptions{}));
  EXPECT_EQ(run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "-s", "65000", "10.51.0.2"}), 0);
  EXPECT_NE(run({"ping", "-c", "1", "-W", "1", "-s", "65507", "10.51.0.2"}), 0);
}

// A packet of the engine's own larger than the route's MTU leaves in fragments the peer puts together.
TEST_F(NfqNetns, AnOversizedPacketSentByTheEngineLeavesInFragments) {
  ASSERT_TRUE(attach(kapi::NfqOptions{}));
  const int nsfd = ::open(("/run/netns/" + peer_).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(nsfd, 0);
  std::atomic<int> ready{0};
  std::atomic<ssize_t> got{-1};
  std::thread peer([&] {
    if (setns(nsfd, CLONE_NEWNET) != 0) {
      ready = -1;
      return;
    }
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5252);
    at.sin_addr.s_addr = inet_addr("10.51.0.2");
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ready = bind(s, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 ? 1 : -1;
    std::vector<char> buf(8000);
    got = recv(s, buf.data(), buf.size(), 0);
    close(s);
  });
  while (ready.load() == 0) std::this_thread::yield();
  close(nsfd);
  ASSERT_EQ(ready.load(), 1);
  // 4,000 bytes of UDP (checksum 0: none), DF clear.
  std::vector<uint8_t> p(20 + 8 + 4000, 0x5A);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[4] = p[5] = 0x51;
  p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  const uint32_t src = inet_addr("10.51.0.1"), dst = inet_addr("10.51.0.2");
  std::memcpy(&p[12], &src, 4);
  std::memcpy(&p[16], &dst, 4);
  const uint16_t c = sm::inet_cksum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  p[20] = 0x30;
  p[21] = 0x39;
  p[22] = 5252 >> 8;
  p[23] = 5252 & 0xFF;
  p[24] = uint8_t((8 + 4000) >> 8);
  p[25] = uint8_t(8 + 4000);
  p[26] = p[27] = 0;
  EXPECT_TRUE(port_->send(p.data(), uint32_t(p.size())));
  // With DF set it is refused, as the stack would refuse it.
  std::vector<uint8_t> df = p;
  df[6] = 0x40;
  df[10] = df[11] = 0;
  const uint16_t c2 = sm::inet_cksum(df.data(), 20);
  df[10] = uint8_t(c2 >> 8);
  df[11] = uint8_t(c2);
  EXPECT_FALSE(port_->send(df.data(), uint32_t(df.size())));
  peer.join();
  EXPECT_EQ(got.load(), 4000);
}

TEST_F(NfqNetns, APacketForThisHostReachesALocalSocketThroughTheTun) {
  ASSERT_TRUE(attach(kapi::NfqOptions{}));
  // va owns 10.51.0.1.
  std::vector<uint8_t> list = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 51, 10, 2, 0, 0, 0, 'v', 'a'};
  ASSERT_TRUE(sm::niid_update(niid_, list.data(), list.size()));
  ASSERT_TRUE(vt_test::waitUntil([&] {
    sm::Adapter a;
    return sm::niid_adapter_by_addr(niid_, inet_addr("10.51.0.1"), &a);
  }));
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(5151);
  at.sin_addr.s_addr = inet_addr("10.51.0.1");
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
  timeval tv{3, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // UDP from the peer's address, checksum 0 (none).
  std::vector<uint8_t> p(20 + 8 + 5, 0);
  p[0] = 0x45;
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  const uint32_t src = inet_addr("10.51.0.2"), dst = inet_addr("10.51.0.1");
  std::memcpy(&p[12], &src, 4);
  std::memcpy(&p[16], &dst, 4);
  const uint16_t c = sm::inet_cksum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  p[20] = 0x30;
  p[21] = 0x39;
  p[22] = 5151 >> 8;
  p[23] = 5151 & 0xFF;
  p[25] = 13;
  std::memcpy(&p[28], "hello", 5);
  ASSERT_EQ(sm::drv_inject_received(capture_, p.data(), uint32_t(p.size()), dst, 0), 0);
  char buf[64];
  sockaddr_in from{};
  socklen_t fl = sizeof(from);
  const ssize_t n = recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
  close(s);
  ASSERT_EQ(n, 5) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(from.sin_addr.s_addr, src);
}

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* f = popen(command.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The kernel host with capture on, in the test's namespace.
pid_t start_khost() {
  const std::string out = vt_test::privateRoot() + "/khost.out";
  const std::string arg = std::string("SIEVEDRV=") + SIEVEDRV_MOD;
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(KHOST_PROGRAM, KHOST_PROGRAM, "--module", arg.c_str(), "--capture", "2", static_cast<char*>(nullptr));
    _exit(127);
  }
  const bool up = vt_test::waitUntil(
      [&] {
        return run({"iptables", "-w", "-t", "raw", "-C", "OUTPUT", "-j", "VTCAP_OUT"}) == 0;
      },
      std::chrono::seconds(60));
  if (!up) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

int stop_khost(pid_t pid, int sig) {
  kill(pid, sig);
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

TEST_F(NfqNetns, TheKernelHostCapturesAndADeadHostNeverCutsTheMachineOff) {
  pid_t host = start_khost();
  ASSERT_GT(host, 0) << output_of("cat " + vt_test::privateRoot() + "/khost.out");
  EXPECT_EQ(run({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.51.0.2"}), 0);
  // Killed: its chains stay, and with nobody reading the queue the kernel passes packets.
  stop_khost(host, SIGKILL);
  EXPECT_EQ(run({"iptables", "-w", "-t", "raw", "-S", "VTCAP_IN"}), 0);
  EXPECT_EQ(run({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.51.0.2"}), 0);
  // The next start replaces the stale chains rather than adding to them. The stale jump already answers
  // start_khost's check, so wait for the replaced chains themselves.
  host = start_khost();
  ASSERT_GT(host, 0);
  const bool replaced = vt_test::waitUntil(
      [] {
        // One queue rule for UDP, one for the rest.
        return count_of(output_of("iptables -w -t raw -S PREROUTING 2>&1"), "VTCAP_IN") == 1u &&
               count_of(output_of("iptables -w -t raw -S VTCAP_IN 2>&1"), "NFQUEUE") == 2u;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(replaced) << output_of("iptables -w -t raw -S 2>&1");
  EXPECT_EQ(run({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.51.0.2"}), 0);
  // A stop removes them.
  stop_khost(host, SIGTERM);
  EXPECT_NE(run({"iptables", "-w", "-t", "raw", "-S", "VTCAP_IN"}), 0);
  EXPECT_NE(run({"iptables", "-w", "-t", "raw", "-S", "VTCAP_OUT"}), 0);
}

// A daemon of the test's own in a child: it takes the engine's channel and puts in force one filter that wants IPsec
// for 10.51.0.2, then waits to be killed. Its pid once the filter is in force, else -1.
pid_t start_protecting_daemon() {
  // The chains come before the engine's device: the daemon can attach once that is served.
  if (!vt_test::waitUntil([] { return std::filesystem::exists(kernel_link::kcall_device_path()); },
                          std::chrono::seconds(30)))
    return -1;
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t daemon = fork();
  if (daemon == 0) {
    kernel_link::Range16 any{}, peer{};
    for (int i = 8; i < 16; ++i) any[size_t(i)] = 0xFF;
    peer = any;
    for (size_t at : {size_t(0), size_t(8)})
      for (int i = 0; i < 4; ++i) peer[at + size_t(i)] = uint8_t(0x0A330002u >> (8 * i));
    kernel_link::StaticFilter f;
    f.handle = 7;
    f.kind = 5;
    f.name = "peer";
    f.local = {any};
    f.remote = {peer};
    uint32_t error = 0;
    const bool attached = vt_test::waitUntil(
        [&] { return kernel_link::kcall_init_at(kernel_link::kcall_device_path(), nullptr, &error); },
        std::chrono::seconds(10));
    char ok = attached && kernel_link::kcall_niid_update({{"va", {0x0A330001}}}) &&
                      kernel_link::kcall_filt_push_static_filter(1, f, false).has_value()
                  ? 1
                  : 0;
    if (ok) kernel_link::kcall_filt_activate_tmp_filters();
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 0;
  const bool got = read(ready[0], &ok, 1) == 1 && ok == 1;
  close(ready[0]);
  close(ready[1]);
  if (!got) {
    kill(daemon, SIGKILL);
    waitpid(daemon, nullptr, 0);
    return -1;
  }
  return daemon;
}

// Kills the host a failed check left running: the next test could not start its own.
struct HostGuard {
  pid_t& pid;
  ~HostGuard() {
    if (pid > 0) stop_khost(pid, SIGKILL);
  }
};

int ping_protected() { return run({"ping", "-c", "2", "-i", "0.2", "-W", "1", "10.51.0.2"}); }
const char* const kProtectedRules = "iptables -w -t raw -S VTCAP_OUT 2>&1";

// A host serves a daemon whose policy protects 10.51.0.2; both are killed, leaving the chains and the record of a
// dead host.
void protect_then_kill_host_and_daemon() {
  pid_t host = start_khost();
  HostGuard guard{host};
  ASSERT_GT(host, 0) << output_of("cat " + vt_test::privateRoot() + "/khost.out");
  const pid_t daemon = start_protecting_daemon();
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(vt_test::waitUntil([&] { return output_of(kProtectedRules).find("10.51.0.2") != std::string::npos; }))
      << output_of(kProtectedRules);
  stop_khost(host, SIGKILL);
  host = -1;
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
  EXPECT_NE(ping_protected(), 0) << "the dead host's chains let the range out";
  ASSERT_TRUE(std::filesystem::exists(sm::protect_record_path()));
}

// Runs khost with the packet driver and the extra arguments to its end; its exit status.
int run_khost_to_its_end(const std::vector<std::string>& extra, std::string& output) {
  const std::string out = vt_test::privateRoot() + "/khost_failed.out";
  std::vector<std::string> args = {KHOST_PROGRAM, "--module", std::string("SIEVEDRV=") + SIEVEDRV_MOD};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"--capture", "2"});
  const pid_t child = fork();
  if (child == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(KHOST_PROGRAM, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  output = output_of("cat " + out);
  return status;
}

// After a start that fails, the dead host's chains and record are still there and keep the range in; a host that
// starts then holds it again.
void expect_the_dead_hosts_protection_kept(int status, const std::string& output) {
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << " " << output;
  EXPECT_NE(output_of(kProtectedRules).find("10.51.0.2"), std::string::npos)
      << "the failed start took the chains away: " << output_of(kProtectedRules);
  EXPECT_TRUE(std::filesystem::exists(sm::protect_record_path())) << "the failed start removed the record";
  EXPECT_NE(ping_protected(), 0) << "after a failed start the protected range leaves in clear";
  pid_t host = start_khost();
  HostGuard guard{host};
  ASSERT_GT(host, 0);
  EXPECT_NE(ping_protected(), 0) << "the host after the failed start let the range go";
  stop_khost(host, SIGTERM);
  host = -1;
}

// The host dies while the daemon's policy protects 10.51.0.2 and the next start fails: a module of its list does
// not load, or another program holds one of the packet port's netfilter queues. That start must leave what the dead
// host left: the chains that keep the range from leaving in clear and the record from which the next host holds it.
TEST_F(NfqNetns, AStartThatFailsLeavesWhatADeadHostProtected) {
  ASSERT_NO_FATAL_FAILURE(protect_then_kill_host_and_daemon());
  std::string output;
  const int status = run_khost_to_its_end({"--module", "BROKEN=/nonexistent/broken_mod.so"}, output);
  expect_the_dead_hosts_protection_kept(status, output);
}

TEST_F(NfqNetns, APortThatCannotStartLeavesTheChainsADeadHostLeft) {
  ASSERT_NO_FATAL_FAILURE(protect_then_kill_host_and_daemon());
  nfq_handle* h = nfq_open();
  ASSERT_NE(h, nullptr);
  nfq_q_handle* qh = nfq_create_queue(
      h, 0, [](nfq_q_handle*, nfgenmsg*, nfq_data*, void*) { return 0; }, nullptr);
  ASSERT_NE(qh, nullptr);
  std::string output;
  const int status = run_khost_to_its_end({}, output);
  nfq_destroy_queue(qh);
  nfq_close(h);
  expect_the_dead_hosts_protection_kept(status, output);
}

// The daemon's policy keeps 10.51.0.2 from leaving in clear; the daemon is killed while the host runs on under the
// default "pass all". What the policy protected stays kept, as it does when the host itself dies, until a daemon's
// policy is in force again: a daemon that crashes has not turned its policy off.
TEST_F(NfqNetns, AKilledDaemonsProtectedRangesStayKeptUntilTheNextDaemonsPolicy) {
  pid_t host = start_khost();
  HostGuard guard{host};
  ASSERT_GT(host, 0) << output_of("cat " + vt_test::privateRoot() + "/khost.out");
  const auto ping = ping_protected;
  EXPECT_EQ(ping(), 0) << "the default passes everything before the daemon's policy";
  const pid_t daemon = start_protecting_daemon();
  ASSERT_GT(daemon, 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reaper{daemon};
  const std::string rules_cmd = kProtectedRules;
  ASSERT_TRUE(vt_test::waitUntil([&] { return output_of(rules_cmd).find("10.51.0.2") != std::string::npos; }))
      << output_of(rules_cmd);
  EXPECT_NE(ping(), 0) << "the policy's range left in clear while the daemon ran";
  // The daemon crashes; the host runs on.
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
  reaper.pid = -1;
  const std::string log = kapi::debug_log_path();
  ASSERT_TRUE(vt_test::waitUntil([&] {
    return output_of("cat " + log + " 2>/dev/null").find("sievedrv: on_daemon_disconnected") != std::string::npos;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(output_of(rules_cmd).find("10.51.0.2"), std::string::npos)
      << "the queue rules let the range go: " << output_of(rules_cmd);
  EXPECT_NE(ping(), 0) << "the killed daemon's protected range leaves in clear";
  // The next daemon: its start puts its default filters ("pass all", a base list) in force, still held; then its
  // policy, one filter passing everything, and the range goes.
  int next_ready[2];
  ASSERT_EQ(pipe(next_ready), 0);
  int next_go[2];
  ASSERT_EQ(pipe(next_go), 0);
  const pid_t next = fork();
  if (next == 0) {
    uint32_t error = 0;
    kernel_link::Range16 any{};
    for (int i = 8; i < 16; ++i) any[size_t(i)] = 0xFF;
    kernel_link::StaticFilter pass;
    pass.handle = 8;
    pass.kind = 2;
    pass.flags = 0x8;
    pass.name = "default";
    pass.local = {any};
    pass.remote = {any};
    char pushed = kernel_link::kcall_init_at(kernel_link::kcall_device_path(), nullptr, &error) &&
                          kernel_link::kcall_niid_update({{"va", {0x0A330001}}}) &&
                          kernel_link::kcall_filt_push_static_filter(2, pass, false).has_value()
                      ? 1
                      : 0;
    if (pushed) kernel_link::kcall_filt_activate_tmp_filters();
    (void)!write(next_ready[1], &pushed, 1);
    char go = 0;
    if (read(next_go[0], &go, 1) == 1) {
      pass.handle = 9;
      pass.flags = 0;
      pass.name = "policy";
      pushed = kernel_link::kcall_filt_push_static_filter(1, pass, false).has_value() ? 1 : 0;
      if (pushed) kernel_link::kcall_filt_activate_tmp_filters();
      (void)!write(next_ready[1], &pushed, 1);
    }
    pause();
    _exit(0);
  }
  reaper.pid = next;
  char ok = 0;
  ASSERT_EQ(read(next_ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  EXPECT_NE(ping(), 0) << "the next daemon's default filters let the range go";
  ASSERT_EQ(write(next_go[1], "g", 1), 1);
  ASSERT_EQ(read(next_ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  EXPECT_TRUE(vt_test::waitUntil([&] { return ping() == 0; })) << "the next daemon's policy is in force";
  EXPECT_EQ(output_of(rules_cmd).find("10.51.0.2"), std::string::npos) << output_of(rules_cmd);
  for (int fd : {next_ready[0], next_ready[1], next_go[0], next_go[1]}) close(fd);
  stop_khost(host, SIGTERM);
  host = -1;
}

// The engine's default policy changes while it runs: its queue rules follow at once, in place, so that a host that
// dies afterwards lets packets through only under "pass all" (as a restarted host would), and capture goes on.
TEST_F(NfqNetns, TheBypassFollowsTheDefaultPolicyWhileRunning) {
  kapi::NfqOptions o;
  o.bypass = true;
  ASSERT_TRUE(attach(o));
  auto rules = [&] {
    return output_of("iptables -w -t raw -S " + o.chain + "_IN 2>&1; iptables -w -t raw -S " + o.chain + "_OUT 2>&1");
  };
  // Each chain queues UDP and the rest with rules of their own.
  EXPECT_EQ(count_of(rules(), "--queue-bypass"), 4u) << rules();
  port_->set_bypass(false);
  EXPECT_EQ(count_of(rules(), "--queue-bypass"), 0u) << rules();
  EXPECT_EQ(count_of(rules(), "NFQUEUE"), 4u) << rules();
  const uint64_t before = processed();
  EXPECT_EQ(run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "10.51.0.2"}), 0);
  EXPECT_GE(processed() - before, 4u);
  port_->set_bypass(true);
  EXPECT_EQ(count_of(rules(), "--queue-bypass"), 4u) << rules();
  EXPECT_EQ(count_of(rules(), "NFQUEUE"), 4u) << rules();
}

// A program in the background, its output in a file; `finish` interrupts it and returns its exit status.
struct Background {
  pid_t pid = -1;
  Background(const std::vector<std::string>& argv, const std::string& out) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  int finish(int sig = SIGINT) {
    if (pid <= 0) return -1;
    if (sig) kill(pid, sig);
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~Background() { finish(SIGKILL); }
};

std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The frames of a pcap file (little-endian, as tcpdump writes it on this machine); false when it is not one.
bool pcap_frames(const std::string& path, std::vector<std::string>* frames) {
  const std::string f = file_text(path);
  if (f.size() < 24) return false;
  uint32_t magic;
  std::memcpy(&magic, f.data(), 4);
  if (magic != 0xa1b2c3d4 && magic != 0xa1b23c4d) return false;
  for (size_t at = 24; at + 16 <= f.size();) {
    uint32_t caplen, len;
    std::memcpy(&caplen, f.data() + at + 8, 4);
    std::memcpy(&len, f.data() + at + 12, 4);
    if (caplen != len || at + 16 + caplen > f.size()) return false;
    frames->push_back(f.substr(at + 16, caplen));
    at += 16 + caplen;
  }
  return true;
}

// Packets the engine's rules queued so far, in and out, from the rules' own counters.
uint64_t queued_by_rules() {
  uint64_t n = 0;
  for (const char* chain : {"VTCAP_IN", "VTCAP_OUT"}) {
    const std::string out = output_of(std::string("iptables -w -t raw -L ") + chain + " -v -x -n 2>/dev/null");
    for (size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at + 1)) {
      const size_t end = out.find('\n', at + 1);
      const std::string line = out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      if (line.find("NFQUEUE") != std::string::npos) n += std::strtoull(line.c_str(), nullptr, 10);
    }
  }
  return n;
}

bool have(const char* program) { return run({"sh", "-c", std::string("command -v ") + program}) == 0; }

// Everything a user does goes on unchanged under the kernel host's capture: ping, an HTTP fetch, iperf3 over
// TCP and UDP; what leaves one end of the veth pair arrives at the other byte for byte; ARP, IPv6 and `lo`
// never reach the queue.
TEST_F(NfqNetns, UnderTheKernelHostTrafficIsUnchanged) {
  for (const char* p : {"tcpdump", "iperf3", "python3"})
    if (!have(p)) GTEST_SKIP() << p << " is not installed";
  const std::string dir = vt_test::privateRoot();
  pid_t host = start_khost();
  ASSERT_GT(host, 0) << output_of("cat " + dir + "/khost.out");
  const std::string in_ns = "ip netns exec " + peer_ + " ";

  // Captures on both ends, IPv4 and ARP only (IPv6 announcements come at any time).
  Background cap_a(
      {"tcpdump", "-i", "va", "-n", "-U", "--immediate-mode", "-B", "65536", "-w", dir + "/va.pcap", "ip or arp"},
      dir + "/va.out");
  Background cap_b({"ip", "netns", "exec", peer_, "tcpdump", "-i", "vb", "-n", "-U", "--immediate-mode", "-B", "65536",
                    "-w", dir + "/vb.pcap", "ip or arp"},
                   dir + "/vb.out");
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        return file_text(dir + "/va.out").find("listening") != std::string::npos &&
               file_text(dir + "/vb.out").find("listening") != std::string::npos;
      },
      std::chrono::seconds(10)));

  // ARP is answered beside the queue: the rules count the six ICMP packets only.
  run({"ip", "neigh", "flush", "dev", "va"});
  uint64_t at = queued_by_rules();
  EXPECT_EQ(run({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.51.0.2"}), 0);
  EXPECT_EQ(queued_by_rules() - at, 6u);
  at = queued_by_rules();
  EXPECT_EQ(run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "127.0.0.1"}), 0);
  EXPECT_EQ(run({"ip", "-6", "addr", "add", "fd51::1/64", "dev", "va", "nodad"}), 0);
  EXPECT_EQ(run({"ip", "-n", peer_, "-6", "addr", "add", "fd51::2/64", "dev", "vb", "nodad"}), 0);
  EXPECT_EQ(run({"ping", "-6", "-c", "2", "-i", "0.2", "-W", "2", "fd51::2"}), 0);
  EXPECT_EQ(queued_by_rules(), at);

  // An HTTP fetch of 1 MB from the peer.
  {
    std::string body(1 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = char((i * 2654435761u) >> 13);
    std::ofstream(dir + "/blob", std::ios::binary) << body;
    Background web({"ip", "netns", "exec", peer_, "python3", "-m", "http.server", "8051", "--bind", "10.51.0.2",
                    "--directory", dir},
                   dir + "/web.out");
    const std::string fetch =
        "python3 -c \"import sys,urllib.request;sys.stdout.buffer.write("
        "urllib.request.urlopen('http://10.51.0.2:8051/blob',timeout=5).read())\" 2>/dev/null";
    std::string got;
    vt_test::waitUntil(
        [&] {
          got = output_of(fetch);
          return !got.empty();
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(got == body) << "fetched " << got.size() << " bytes";
    web.finish(SIGTERM);
  }

  // iperf3 over TCP and UDP, a bounded amount each so that the captures keep up.
  {
    Background server({"ip", "netns", "exec", peer_, "iperf3", "-s", "-B", "10.51.0.2", "-p", "5251", "--forceflush"},
                      dir + "/iperf3s.out");
    ASSERT_TRUE(
        vt_test::waitUntil([&] { return file_text(dir + "/iperf3s.out").find("listening") != std::string::npos; },
                           std::chrono::seconds(10)));
    const std::string tcp = output_of("iperf3 -c 10.51.0.2 -p 5251 -n 4M -J 2>&1");
    EXPECT_NE(tcp.find("\"sum_received\""), std::string::npos) << tcp;
    EXPECT_EQ(tcp.find("\"error\""), std::string::npos) << tcp;
    const std::string udp = output_of("iperf3 -c 10.51.0.2 -p 5251 -u -b 8M -t 1 -J 2>&1");
    EXPECT_NE(udp.find("\"lost_percent\""), std::string::npos) << udp;
    EXPECT_EQ(udp.find("\"error\""), std::string::npos) << udp;
    server.finish(SIGTERM);
  }

  // Both captures hold the same frames.
  usleep(500 * 1000);
  cap_a.finish();
  cap_b.finish();
  std::vector<std::string> a, b;
  ASSERT_TRUE(pcap_frames(dir + "/va.pcap", &a));
  ASSERT_TRUE(pcap_frames(dir + "/vb.pcap", &b));
  // tcpdump itself can lose frames on a busy machine (it says how many): each end's frames missing at the other end
  // must be no more than the other end's own losses.
  auto dropped = [&](const char* end) {
    const std::string text = file_text(dir + end);
    const size_t dropped_at = text.find(" packets dropped by kernel");
    EXPECT_NE(dropped_at, std::string::npos) << text;
    if (dropped_at == std::string::npos) return size_t{0};
    const size_t start = text.rfind('\n', dropped_at);
    return size_t(std::strtoull(text.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr, 10));
  };
  const size_t lost_a = dropped("/va.out"), lost_b = dropped("/vb.out");
  // The fetch and the TCP run carried 5 MB (large TCP segments cross the veth pair whole, so frames are few; the
  // capture may lose some).
  size_t seen = 0;
  for (const std::string& f : a) seen += f.size();
  EXPECT_GT(seen, size_t(3) << 20);
  EXPECT_TRUE(std::any_of(a.begin(), a.end(), [](const std::string& f) {
    return f.size() >= 14 && uint8_t(f[12]) == 0x08 && uint8_t(f[13]) == 0x06;
  })) << "no ARP seen";
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<std::string> only_a, only_b;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_a));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_b));
  EXPECT_LE(only_a.size(), lost_b) << "frames seen at va only: the two ends of the veth pair saw different frames";
  EXPECT_LE(only_b.size(), lost_a) << "frames seen at vb only: the two ends of the veth pair saw different frames";

  // A ping running while the host is killed goes on: nobody reads the queue and the kernel passes packets.
  {
    Background ping({"ping", "-c", "20", "-i", "0.1", "-W", "1", "10.51.0.2"}, dir + "/ping.out");
    usleep(500 * 1000);
    stop_khost(host, SIGKILL);
    host = -1;
    ping.finish(0);
    const std::string out = file_text(dir + "/ping.out");
    const size_t r = out.find(" received");
    ASSERT_NE(r, std::string::npos) << out;
    const size_t comma = out.rfind(", ", r);
    // A request queued at the moment of the kill may be lost with the queue; nothing after it.
    EXPECT_GE(std::strtoul(out.c_str() + comma + 2, nullptr, 10), 19u) << out;
  }
  kapi::NfqOptions o;
  kapi::NfqPacketPort::remove_rules(o);
}

}  // namespace

namespace {

// ESP for this host is read from the packet socket's ring, not the queue, and reaches the stack through the TUN
// device in the order it arrived, whatever order the workers finish it in; the chain drops the original. ESP the
// engine lets through is not read again from the TUN device.
TEST_F(NfqNetns, EspForThisHostComesFromTheRingAndReachesTheStackInOrder) {
  constexpr int kCount = 300;
  kapi::NfqOptions o;
  o.queues = 2;
  // The order is what is tested, not how long a late packet may hold the others: a busy machine can stall a
  // worker for longer than the default wait.
  o.order_wait_ms = 2000;
  ASSERT_TRUE(o.esp_ring);
  ASSERT_TRUE(attach(o));
  ASSERT_TRUE(vt_test::waitUntil([&] {
    for (const auto& ad : sm::niid_adapters(niid_))
      if (ad.name == "va") return true;
    return false;
  }));
  const int rx = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, 50);
  ASSERT_GE(rx, 0) << std::strerror(errno);
  int size = 4 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
  timeval tv{3, 0};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  EXPECT_EQ(
      run({"ip", "netns", "exec", peer_, "python3", "-c",
           "import socket, struct\ns = socket.socket(socket.AF_INET, socket.SOCK_RAW, 50)\nfor i in range(" +
               std::to_string(kCount) + "): s.sendto(struct.pack('!II', 0x5151, i) + bytes(100), ('10.51.0.1', 0))"}),
      0);
  std::vector<uint32_t> got;
  uint8_t b[256];
  ssize_t n;
  while (got.size() < size_t(kCount) && (n = recv(rx, b, sizeof(b), 0)) > 0) {
    const uint32_t hl = (b[0] & 0xFu) * 4;
    if (n >= ssize_t(hl + 8) && (uint32_t(b[hl + 2]) << 8 | b[hl + 3]) == 0x5151)
      got.push_back(uint32_t(b[hl + 4]) << 24 | uint32_t(b[hl + 5]) << 16 | uint32_t(b[hl + 6]) << 8 | b[hl + 7]);
  }
  close(rx);
  std::vector<uint32_t> in_order(kCount);
  for (int i = 0; i < kCount; ++i) in_order[size_t(i)] = uint32_t(i);
  EXPECT_EQ(got, in_order);
  // Each once: what the engine passed up through the TUN device is never read again, and ESP over loopback is
  // never taken (the queue never sees loopback either).
  EXPECT_EQ(run({"python3", "-c",
                 "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_RAW, 50)\nfor i in range(5): "
                 "s.sendto(bytes(40), ('127.0.0.1', 0))"}),
            0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(port_->stats().esp_ring, uint64_t(kCount));
}

}  // namespace

namespace {

// The voluntary context switches of this process's threads whose names start with one of the port's prefixes.
uint64_t port_thread_switches() {
  uint64_t sum = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("nfq", 0) != 0 && name.rfind("esp-ring", 0) != 0) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::stoull(line.substr(line.find(':') + 1));
  }
  return sum;
}

}  // namespace

// At rest the port's readers sleep until something arrives (a laptop's idle host used to wake about 230 times a
// second), yet the stop still ends them at once.
TEST_F(NfqNetns, AnIdlePortSleepsAndStopsAtOnce) {
  kapi::NfqOptions o;
  o.queues = 2;
  ASSERT_TRUE(o.esp_ring);
  ASSERT_TRUE(attach(o));
  EXPECT_EQ(run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "10.51.0.2"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t before = port_thread_switches();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LE(port_thread_switches() - before, 5u);
  const auto t0 = std::chrono::steady_clock::now();
  sm::pcap_port_detach(capture_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
}
