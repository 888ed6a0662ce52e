// Capture through the netfilter queue, in a network namespace of the test's own with a veth pair to a second one:
// traffic passes through the workers unchanged, `lo` is never queued, the port's chains go at stop and a stale
// chain is replaced at start, and a packet the driver delivers reaches a local socket through the TUN device.
#include <kernel/kapi.h>
#include <kernel/nfq_port.h>
#include <vt_test/private_root.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pcap/niid.h"
#include "pcap/port.h"
#include "pcap/workers.h"

namespace sm = sievedrv_mod;

namespace {

int run(const std::vector<std::string>& argv) {
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint64_t processed() {
  uint64_t n = 0;
  for (uint32_t i = 0; i < sm::wrk_context_count(); ++i) n += sm::wrk_context(i)->processed.load();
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
    ASSERT_TRUE(sm::pcap_wrap_init_(2, 512));
    ASSERT_TRUE(sm::pcap_wrap_threads_init(sm::pkt_process_unchanged));
    sm::niid_reset(true);
  }
  void TearDown() override {
    sm::pcap_port_detach();
    port_.reset();
    sm::niid_free();
    sm::pcap_wrap_fini();
    if (made_peer_) run({"ip", "netns", "del", peer_});
  }
  bool attach(const kapi::NfqOptions& o) {
    port_ = std::make_unique<kapi::NfqPacketPort>(o);
    std::string error;
    const bool ok = sm::pcap_port_attach(port_.get(), &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  std::string peer_;
  bool made_peer_ = false;
  std::unique_ptr<kapi::NfqPacketPort> port_;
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
    for (const auto& ad : sm::niid_adapters())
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
  sm::pcap_port_detach();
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

TEST_F(NfqNetns, APacketForThisHostReachesALocalSocketThroughTheTun) {
  ASSERT_TRUE(attach(kapi::NfqOptions{}));
  // va owns 10.51.0.1.
  std::vector<uint8_t> list = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 51, 10, 2, 0, 0, 0, 'v', 'a'};
  ASSERT_TRUE(sm::niid_update(list.data(), list.size()));
  ASSERT_TRUE(vt_test::waitUntil([&] {
    sm::Adapter a;
    return sm::niid_adapter_by_addr(inet_addr("10.51.0.1"), &a);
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
  ASSERT_EQ(sm::drv_inject_received(p.data(), uint32_t(p.size()), dst, 0), 0);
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
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    const std::string arg = std::string("SIEVEDRV=") + SIEVEDRV_MOD;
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
  // The next start replaces the stale chains rather than adding to them.
  host = start_khost();
  ASSERT_GT(host, 0);
  EXPECT_EQ(count_of(output_of("iptables -w -t raw -S PREROUTING"), "VTCAP_IN"), 1u);
  EXPECT_EQ(count_of(output_of("iptables -w -t raw -S VTCAP_IN"), "NFQUEUE"), 1u);
  EXPECT_EQ(run({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.51.0.2"}), 0);
  // A stop removes them.
  stop_khost(host, SIGTERM);
  EXPECT_NE(run({"iptables", "-w", "-t", "raw", "-S", "VTCAP_IN"}), 0);
  EXPECT_NE(run({"iptables", "-w", "-t", "raw", "-S", "VTCAP_OUT"}), 0);
}

}  // namespace
