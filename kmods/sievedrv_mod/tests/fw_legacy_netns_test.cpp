// The legacy list's procedures on real traffic: the engine runs in a network namespace of the test's own on the
// netfilter queue, with one pass filter whose chain is the procedure under test, and a second namespace behind a
// veth pair holds the servers (dnsmasq, a UDP peer, an HTTP server, an FTP server). Root only.
#include <kernel/kapi.h>
#include <kernel/nfq_port.h>
#include <vt_test/private_root.h>
#include <vt_test/skip.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "disp/disp.h"
#include "filter/fcache.h"
#include "filter/filt_db.h"
#include "filter/timer_wheel.h"
#include "fwproc/fwproc.h"
#include "pcap/niid.h"
#include "pcap/params.h"
#include "pcap/port.h"
#include "pcap/protect.h"
#include "pcap/workers.h"
#include "sadb/sadb.h"
#include "tests/engine.h"
#include "tests/fw_port_rig.h"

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

// The output of a shell command (at most 30 s: every command given here carries its own time limits).
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* f = popen(("timeout 30 " + command).c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

std::string file_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool have(const std::string& tool) { return run({"sh", "-c", "command -v " + tool}) == 0; }

// A process in the background with its output in a file; stopped when it goes.
class Background {
public:
  Background(const std::vector<std::string>& argv, const std::string& out) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Background() { finish(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  void finish() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
};

std::mutex g_mu;
std::vector<std::string> g_msgs;

void tap(uint32_t method, const uint8_t* p, uint32_t n, void*) {
  if (!(method & (sm::kTapInLog | sm::kTapOutLog))) return;
  std::lock_guard lock(g_mu);
  g_msgs.emplace_back(p, p + n);
}

std::string all_msgs() {
  std::lock_guard lock(g_mu);
  std::string all;
  for (const std::string& m : g_msgs) all += m + "\n";
  return all;
}

const std::string kScripts = LEGACY_TEST_SCRIPTS;
constexpr const char* kHere = "10.61.0.1";
constexpr const char* kPeer = "10.61.0.2";

class FwLegacyNetns : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (geteuid() == 0) {
      ASSERT_EQ(sm::vpn_timers_table_init(sm::test::engine().filter.timers), 0);
    }
  }
  static void TearDownTestSuite() {
    if (geteuid() == 0) sm::vpn_timers_table_fini(sm::test::engine().filter.timers);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and the netfilter queue";
    for (const char* tool : {"iptables", "dnsmasq", "dig", "curl", "python3"}) {
      if (have(tool)) continue;
      if (vt_test::under_ci()) FAIL() << tool << " is not installed";
      GTEST_SKIP() << tool << " is not installed";
    }
    dir_ = vt_test::privateRoot();
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    peer_ = "vtlegacy_" + std::to_string(getpid());
    ASSERT_EQ(run({"ip", "netns", "add", peer_}), 0);
    made_peer_ = true;
    for (const auto& c : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", peer_},
             {"ip", "addr", "add", "10.61.0.1/24", "dev", "va"},
             {"ip", "link", "set", "va", "up"},
             {"ip", "-n", peer_, "addr", "add", "10.61.0.2/24", "dev", "vb"},
             {"ip", "-n", peer_, "link", "set", "vb", "up"},
             {"ip", "-n", peer_, "link", "set", "lo", "up"},
         })
      ASSERT_EQ(run(c), 0) << c[0] << " " << c[1] << " " << c[2];
    sm::DriverState& e = sm::test::engine();
    ASSERT_TRUE(sm::pcap_wrap_init_(e.workers, 2, 512));
    ASSERT_TRUE(sm::pcap_wrap_threads_init(e.workers, sm::disp_packet, &e.disp));
    started_ = true;
    sm::niid_reset(niid_, true);
    ASSERT_TRUE(sm::filt_db_init(e.filter));
    ASSERT_TRUE(sm::sadb_init(e.sadb));
    ASSERT_TRUE(sm::disp_init(e.disp, false));
    e.filter.proc_list_count = 0;
    ASSERT_TRUE(sm::fwproc_register_list(e.filter, &sm::fwproc_legacy_list()));
    ASSERT_TRUE(sm::fwproc_register_list(e.filter, &sm::fwproc_main_list()));
    e.filter.proc_loader = sm::fwproc_load;
    sm::fwrap_set_tap(e.filter, tap, nullptr);
    port_ = std::make_unique<kapi::NfqPacketPort>(kapi::NfqOptions{});
    std::string error;
    ASSERT_TRUE(sm::pcap_port_attach(capture_, port_.get(), &error)) << error;
    attached_ = true;
    // va owns 10.61.0.1.
    std::vector<uint8_t> list = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 61, 10, 2, 0, 0, 0, 'v', 'a'};
    ASSERT_TRUE(sm::niid_update(niid_, list.data(), list.size()));
    ASSERT_TRUE(vt_test::waitUntil([&] {
      sm::Adapter a;
      return sm::niid_adapter_by_addr(niid_, inet_addr(kHere), &a);
    }));
  }
  void TearDown() override {
    sm::DriverState& e = sm::test::engine();
    if (attached_) sm::pcap_port_detach(capture_);
    port_.reset();
    if (started_) {
      sm::fwrap_set_tap(e.filter, nullptr, nullptr);
      e.filter.proc_list_count = 0;
      e.filter.proc_loader = nullptr;
      sm::filt_full_flush(e.filter);
      sm::sadb_clear(e.sadb);
      sm::disp_fini(e.disp);
      sm::filt_db_fini(e.filter);
      sm::niid_free(niid_);
      sm::fcache_fini(e.filter.fcache);
      sm::pcap_wrap_fini(e.workers);
      sm::pcap_params_reset(e.params);
    }
    if (made_peer_) run({"ip", "netns", "del", peer_});
  }

  // One pass filter over every packet with the procedure items, replacing the last one.
  void load(const std::vector<std::string>& procs, uint8_t log = 0) {
    sm::filt_full_flush(sm::test::engine().filter);
    ASSERT_TRUE(sm::test::push_filter_over_everything(++ref_, sm::kFiltPass, procs, log));
  }

  static uint32_t dynamic_count() { return sm::filt_dynamic_linked_count(sm::test::engine().filter); }
  // The longest time left of the dynamic filters.
  static uint32_t longest_remaining() {
    sm::FilterState& fs = sm::test::engine().filter;
    std::shared_lock lock(fs.db_lock);
    uint32_t most = 0;
    for (sm::filt_obj* f = fs.dyn.head; f; f = f->next) most = std::max(most, sm::filt_remaining(f));
    return most;
  }

  std::string in_peer(const std::string& command) const { return "ip netns exec " + peer_ + " " + command; }
  std::vector<std::string> in_peer(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", peer_});
    return argv;
  }
  bool wait_listening(const std::string& out) const {
    return vt_test::waitUntil([&] { return file_text(out).find("listening") != std::string::npos; },
                              std::chrono::seconds(10));
  }

  std::string dir_;
  std::string peer_;
  bool made_peer_ = false;
  bool started_ = false;
  bool attached_ = false;
  uint32_t ref_ = 900;
  std::unique_ptr<kapi::NfqPacketPort> port_;
  sm::PortState ports_;
  sm::test::EngineNiid niid_;
  sm::PolicyState policy_;
  sm::test::EngineProtect protect_;
  sm::CaptureState capture_{&ports_, &niid_, &policy_, &protect_, &sm::test::engine().workers};
};

std::string dig_of(const std::string& server) {
  return output_of("dig +short +time=2 +tries=1 @" + server + " answer.example.test A");
}

// udp with a DNS server outside: the query's reply filter admits the answer; unsolicited datagrams stay out; an
// answer from another port of the server passes only with reply_from_any_port.
TEST_F(FwLegacyNetns, UdpRepliesAndUnsolicitedDatagrams) {
  Background dns(
      in_peer({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=10.61.0.2",
               "--address=/answer.example.test/192.0.2.7", "--log-facility=-"}),
      dir_ + "/dnsmasq.out");
  load({"udp<udp={-10.61.0.2:53}>"});
  std::string answer;
  vt_test::waitUntil(
      [&] {
        answer = dig_of(kPeer);
        return answer.find("192.0.2.7") != std::string::npos;
      },
      std::chrono::seconds(10));
  EXPECT_NE(answer.find("192.0.2.7"), std::string::npos) << answer;
  EXPECT_GE(dynamic_count(), 1u);
  dns.finish();

  // A datagram the peer sends unasked does not arrive.
  const std::string py = "python3 " + kScripts + "/udp_peer.py ";
  Background listener({"python3", kScripts + "/udp_peer.py", "listen", kHere, "5999", "3"}, dir_ + "/listen.out");
  ASSERT_TRUE(wait_listening(dir_ + "/listen.out"));
  output_of(in_peer(py + "send 10.61.0.1 5999"));
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        return file_text(dir_ + "/listen.out").find("listening\n") != std::string::npos &&
               file_text(dir_ + "/listen.out").size() > 10;
      },
      std::chrono::seconds(10)));
  EXPECT_NE(file_text(dir_ + "/listen.out").find("silence"), std::string::npos);

  // An answer from port 5353 to a question to port 53.
  Background server(in_peer({"python3", kScripts + "/udp_peer.py", "serve", kPeer, "53", "5353"}), dir_ + "/udp.out");
  ASSERT_TRUE(wait_listening(dir_ + "/udp.out"));
  EXPECT_EQ(output_of(py + "ask 10.61.0.1 5100 10.61.0.2 53"), "answered\n");
  load({"udp<udp={-10.61.0.2:53} reply_from_any_port=0>"});
  EXPECT_EQ(output_of(py + "ask 10.61.0.1 5101 10.61.0.2 53"), "silence\n");
}

// tcp without options tracks an HTTP fetch; under ip<accept_reply=0> UDP opens no reply filter while TCP does.
TEST_F(FwLegacyNetns, TcpFlowsAndIpWithoutReplies) {
  { std::ofstream(dir_ + "/page.html") << "legacy page\n"; }
  Background web(in_peer({"python3", "-m", "http.server", "8061", "--bind", kPeer, "--directory", dir_}),
                 dir_ + "/web.out");
  Background dns(
      in_peer({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=10.61.0.2",
               "--address=/answer.example.test/192.0.2.7", "--log-facility=-"}),
      dir_ + "/dnsmasq.out");
  load({"tcp<>"});
  std::string page;
  vt_test::waitUntil(
      [&] {
        page = output_of("curl -s -m 5 http://10.61.0.2:8061/page.html");
        return !page.empty();
      },
      std::chrono::seconds(15));
  EXPECT_EQ(page, "legacy page\n");
  // The closed connection's filter has left the 7200 s of an established one (once the last segments of the close,
  // which curl does not wait for, have passed the engine).
  EXPECT_GE(dynamic_count(), 1u);
  EXPECT_TRUE(vt_test::waitUntil([] { return longest_remaining() < 7200u; }, std::chrono::seconds(10)))
      << longest_remaining();
  // UDP is not TCP.
  EXPECT_EQ(dig_of(kPeer).find("192.0.2.7"), std::string::npos);

  load({"ip<accept_reply=0>"});
  EXPECT_NE(dig_of(kPeer).find("192.0.2.7"), std::string::npos);
  EXPECT_EQ(dynamic_count(), 0u);
  EXPECT_EQ(output_of("curl -s -m 5 http://10.61.0.2:8061/page.html"), "legacy page\n");
  EXPECT_GE(dynamic_count(), 1u);
}

// Pings: icmp_echo for exchanges opened from here only; icmp's reply filter for echo replies, which ends its
// session time after the last packet.
TEST_F(FwLegacyNetns, IcmpExchanges) {
  const std::vector<std::string> ping_out = {"ping", "-c", "2", "-i", "0.2", "-W", "2", kPeer};
  const std::vector<std::string> ping_in = in_peer({"ping", "-c", "2", "-i", "0.2", "-W", "1", kHere});
  load({"icmp_echo<match_only=1>"});
  EXPECT_EQ(run(ping_out), 0);
  EXPECT_NE(run(ping_in), 0);
  EXPECT_EQ(dynamic_count(), 0u);

  load({"icmp<icmp_type=8 accept_echo_reply=1 session_timeout=10>"});
  EXPECT_EQ(run(ping_out), 0);
  EXPECT_EQ(dynamic_count(), 1u);
  EXPECT_LE(longest_remaining(), 10u);
  EXPECT_GE(longest_remaining(), 8u);
  EXPECT_TRUE(vt_test::waitUntil([] { return dynamic_count() == 0; }, std::chrono::seconds(15)));
  // Without the reply filter the replies have nothing to match.
  load({"icmp<icmp_type=8>"});
  EXPECT_NE(run({"ping", "-c", "1", "-W", "2", kPeer}), 0);
}

// An FTP server outside: passive and active transfers through ftp<flags=3> and generic_ftp, a refused PASV
// under flags=1, the password never in the log, and a PORT naming another host dropped.
TEST_F(FwLegacyNetns, FtpTransfers) {
  if (run({"/usr/bin/python3", "-c", "import pyftpdlib"}) != 0) {
    if (vt_test::under_ci()) FAIL() << "python3-pyftpdlib is not installed";
    GTEST_SKIP() << "python3-pyftpdlib is not installed";
  }
  const std::string files = dir_ + "/ftp";
  ASSERT_EQ(run({"mkdir", "-p", files}), 0);
  std::string blob(200000, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = char('a' + (i * 7919) % 26);
  { std::ofstream(files + "/blob", std::ios::binary) << blob; }
  Background ftp(in_peer({"/usr/bin/python3", kScripts + "/ftp_server.py", kPeer, "21", files}), dir_ + "/ftp.out");
  ASSERT_TRUE(wait_listening(dir_ + "/ftp.out")) << file_text(dir_ + "/ftp.out");
  const std::string url = "ftp://user:secret-word@10.61.0.2/blob";
  const std::string passive = "curl -s -m 10 --disable-epsv " + url;
  const std::string active = "curl -s -m 10 -P - --disable-eprt " + url;
  for (const char* proc : {"ftp<flags=3>", "generic_ftp<>"}) {
    SCOPED_TRACE(proc);
    load({proc}, 3);
    EXPECT_TRUE(output_of(passive) == blob) << "passive";
    EXPECT_TRUE(output_of(active) == blob) << "active";
  }
  const std::string log = all_msgs();
  EXPECT_NE(log.find("[FTP REQUEST] PASS *"), std::string::npos);
  EXPECT_EQ(log.find("secret-word"), std::string::npos);
  // Passive mode refused: the PASV is dropped, so the transfer fails.
  load({"ftp<flags=1>"}, 3);
  EXPECT_EQ(output_of(passive), "");
  EXPECT_NE(all_msgs().find("[FTP]: passive mode is not allowed"), std::string::npos);
  EXPECT_TRUE(output_of(active) == blob) << "active under flags=1";
  // A PORT naming another host of ours: the command is dropped, so the server never connects there. Without the
  // engine the same transfer goes through (the peer reaches that address on the link).
  ASSERT_EQ(run({"ip", "addr", "add", "10.61.0.9/32", "dev", "va"}), 0);
  const std::string elsewhere = "curl -s -m 5 -P 10.61.0.9 --disable-eprt " + url;
  for (const char* proc : {"ftp<flags=3>", "generic_ftp<>"}) {
    SCOPED_TRACE(proc);
    load({proc}, 3);
    EXPECT_EQ(output_of(elsewhere), "");
    EXPECT_NE(all_msgs().find("[FTP]: active mode: data redirection to another host (10.61.0.9) is not supported"),
              std::string::npos);
    std::lock_guard lock(g_mu);
    g_msgs.clear();
  }
  sm::pcap_port_detach(capture_);
  attached_ = false;
  EXPECT_TRUE(output_of(elsewhere) == blob) << "without the engine";
}

// The same flows under the engine with legacy procedures and under nftables with connection tracking and the
// kernel's FTP helper: each passes or fails alike.
TEST_F(FwLegacyNetns, FlowsAgreeWithNftables) {
  if (!have("nft") || run({"/usr/bin/python3", "-c", "import pyftpdlib"}) != 0) {
    if (vt_test::under_ci()) FAIL() << "nftables or python3-pyftpdlib is not installed";
    GTEST_SKIP() << "nftables or python3-pyftpdlib is not installed";
  }
  { std::ofstream(dir_ + "/page.html") << "legacy page\n"; }
  const std::string files = dir_ + "/ftp";
  ASSERT_EQ(run({"mkdir", "-p", files}), 0);
  { std::ofstream(files + "/small") << "ftp file\n"; }
  Background dns(
      in_peer({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=10.61.0.2",
               "--address=/answer.example.test/192.0.2.7", "--log-facility=-"}),
      dir_ + "/dnsmasq.out");
  Background web(in_peer({"python3", "-m", "http.server", "8061", "--bind", kPeer, "--directory", dir_}),
                 dir_ + "/web.out");
  Background udp(in_peer({"python3", kScripts + "/udp_peer.py", "serve", kPeer, "5300", "5353"}), dir_ + "/udp.out");
  Background ftp(in_peer({"/usr/bin/python3", kScripts + "/ftp_server.py", kPeer, "21", files}), dir_ + "/ftp.out");
  ASSERT_TRUE(wait_listening(dir_ + "/udp.out"));
  ASSERT_TRUE(wait_listening(dir_ + "/ftp.out"));
  const std::string py = "python3 " + kScripts + "/udp_peer.py ";
  int round = 0;
  // Each flow: passed (true) or not.
  const auto flows = [&]() {
    ++round;
    std::vector<bool> got;
    std::string answer;
    vt_test::waitUntil(
        [&] {
          answer = dig_of(kPeer);
          return answer.find("192.0.2.7") != std::string::npos;
        },
        std::chrono::seconds(5));
    got.push_back(answer.find("192.0.2.7") != std::string::npos);
    got.push_back(output_of(py + "ask 10.61.0.1 " + std::to_string(5100 + round) + " 10.61.0.2 5300") == "answered\n");
    {
      const std::string out = dir_ + "/listen" + std::to_string(round) + ".out";
      Background listener({"python3", kScripts + "/udp_peer.py", "listen", kHere, "5999", "2"}, out);
      wait_listening(out);
      output_of(in_peer(py + "send 10.61.0.1 5999"));
      vt_test::waitUntil([&] { return file_text(out).size() > 10; }, std::chrono::seconds(5));
      got.push_back(file_text(out).find("received") != std::string::npos);
    }
    got.push_back(output_of("curl -s -m 5 http://10.61.0.2:8061/page.html") == "legacy page\n");
    got.push_back(output_of("curl -s -m 5 --disable-epsv ftp://10.61.0.2/small") == "ftp file\n");
    got.push_back(output_of("curl -s -m 5 -P - --disable-eprt ftp://10.61.0.2/small") == "ftp file\n");
    {
      Background web_here({"python3", "-m", "http.server", "8062", "--bind", kHere, "--directory", dir_},
                          dir_ + "/web_here.out");
      usleep(500 * 1000);
      got.push_back(output_of(in_peer("curl -s -m 3 http://10.61.0.1:8062/page.html")) == "legacy page\n");
    }
    return got;
  };
  const std::vector<bool> expected = {true, false, false, true, true, true, false};

  load({"udp<udp={-10.61.0.2:53,10.61.0.2:5300} reply_from_any_port=0>", "tcp<tcp={-10.61.0.2:8061}>",
        "ftp<ip={-10.61.0.2}>"});
  const std::vector<bool> engine = flows();
  EXPECT_EQ(engine, expected);

  // The same under nftables, without the engine.
  sm::pcap_port_detach(capture_);
  attached_ = false;
  const std::string rules = dir_ + "/rules.nft";
  std::ofstream(rules) << "table inet legacy_ref {\n"
                          "  ct helper ftp_std { type \"ftp\" protocol tcp; }\n"
                          "  chain out { type filter hook output priority 0; policy drop;\n"
                          "    oif lo accept\n"
                          "    ct state established,related accept\n"
                          "    ip daddr 10.61.0.2 udp dport { 53, 5300 } accept\n"
                          "    ip daddr 10.61.0.2 tcp dport 8061 accept\n"
                          "    ip daddr 10.61.0.2 tcp dport 21 ct helper set \"ftp_std\" accept\n"
                          "  }\n"
                          "  chain in { type filter hook input priority 0; policy drop;\n"
                          "    iif lo accept\n"
                          "    ct state established,related accept\n"
                          "  }\n"
                          "}\n";
  ASSERT_EQ(run({"nft", "-f", rules}), 0) << output_of("nft -f " + rules + " 2>&1");
  const std::vector<bool> kernel = flows();
  run({"nft", "delete", "table", "inet", "legacy_ref"});
  EXPECT_EQ(kernel, expected);
  EXPECT_EQ(engine, kernel);
}

// A SIP call between two sipp instances through sip<>: the INVITE opens a signalling and a media filter, the call
// completes and its RTP passes both ways (the callee echoes it); with data_port the media filter takes that port.
// The same call passes under nftables with the kernel's SIP helper.
TEST_F(FwLegacyNetns, SipCall) {
  if (!have("sipp") || !have("nft")) {
    if (vt_test::under_ci()) FAIL() << "sip-tester or nftables is not installed";
    GTEST_SKIP() << "sip-tester or nftables is not installed";
  }
  // The caller streams two seconds of audio after the ACK; the callee echoes every RTP packet it receives.
  { std::ofstream(dir_ + "/audio.raw", std::ios::binary) << std::string(16000, '\xFF'); }
  std::ofstream(dir_ + "/uac_rtp.xml")
      << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"uac with rtp\">\n"
         "<send retrans=\"500\"><![CDATA[\n"
         "INVITE sip:service@[remote_ip]:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
         "To: service <sip:service@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
         "Contact: sip:sipp@[local_ip]:[local_port]\nMax-Forwards: 70\nContent-Type: application/sdp\n"
         "Content-Length: [len]\n\nv=0\no=user1 53655765 2353687637 IN IP[local_ip_type] [local_ip]\ns=-\n"
         "c=IN IP[media_ip_type] [media_ip]\nt=0 0\nm=audio [media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n"
         "]]></send>\n"
         "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\" optional=\"true\"/>\n"
         "<recv response=\"200\" rtd=\"true\"/>\n"
         "<send><![CDATA[\nACK sip:service@[remote_ip]:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
         "To: service <sip:service@[remote_ip]:[remote_port]>[peer_tag_param]\nCall-ID: [call_id]\n"
         "CSeq: 1 ACK\nContact: sip:sipp@[local_ip]:[local_port]\nMax-Forwards: 70\nContent-Length: 0\n\n"
         "]]></send>\n"
         "<nop><action><exec rtp_stream=\""
      << dir_
      << "/audio.raw,1,0\"/></action></nop>\n<pause milliseconds=\"2500\"/>\n"
         "<send retrans=\"500\"><![CDATA[\nBYE sip:service@[remote_ip]:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
         "To: service <sip:service@[remote_ip]:[remote_port]>[peer_tag_param]\nCall-ID: [call_id]\n"
         "CSeq: 2 BYE\nContact: sip:sipp@[local_ip]:[local_port]\nMax-Forwards: 70\nContent-Length: 0\n\n"
         "]]></send>\n<recv response=\"200\" crlf=\"true\"/>\n</scenario>\n";
  Background uas(in_peer({"sipp", "-sn", "uas", "-i", kPeer, "-p", "5060", "-mp", "6000", "-rtp_echo", "-nostdin"}),
                 dir_ + "/uas.out");
  usleep(500 * 1000);
  const std::vector<std::string> call = {"sipp",
                                         "-sf",
                                         dir_ + "/uac_rtp.xml",
                                         "10.61.0.2:5060",
                                         "-i",
                                         kHere,
                                         "-p",
                                         "5061",
                                         "-mp",
                                         "6100",
                                         "-m",
                                         "1",
                                         "-nostdin",
                                         "-timeout",
                                         "20s",
                                         "-timeout_error",
                                         "-recv_timeout",
                                         "5s",
                                         "-trace_err",
                                         "-error_file",
                                         dir_ + "/uac_err.log"};
  // Counters of the RTP that got past the engine (or the kernel's rules): out to the callee, and its echo in.
  const std::string counters = dir_ + "/counters.nft";
  std::ofstream(counters) << "table inet rtp_count {\n"
                             "  chain out { type filter hook output priority 10; udp dport 6000 counter; }\n"
                             "  chain in { type filter hook input priority 10; udp sport 6000 counter; }\n"
                             "}\n";
  const auto rtp_both_ways = [&] {
    run({"nft", "delete", "table", "inet", "rtp_count"});
    EXPECT_EQ(run({"nft", "-f", counters}), 0);
    EXPECT_EQ(run(call), 0) << file_text(dir_ + "/uac_err.log");
    const std::string listed = output_of("nft list table inet rtp_count");
    // Both counters: packets N with N > 10 (two seconds of 20 ms frames, less what was still on the way).
    size_t at = 0;
    int busy = 0;
    while ((at = listed.find("counter packets ", at)) != std::string::npos) {
      at += 16;
      busy += std::atoi(listed.c_str() + at) > 10;
    }
    run({"nft", "delete", "table", "inet", "rtp_count"});
    return busy == 2;
  };
  for (const char* proc : {"sip<>", "sip<data_port=6000>"}) {
    SCOPED_TRACE(proc);
    load({proc});
    EXPECT_TRUE(rtp_both_ways());
    // The signalling filter and one media filter (the offer has audio only, or the one data port).
    EXPECT_EQ(dynamic_count(), 2u);
  }
  // The same call under nftables with the kernel's SIP helper, without the engine.
  sm::pcap_port_detach(capture_);
  attached_ = false;
  const std::string rules = dir_ + "/sip.nft";
  std::ofstream(rules) << "table inet sip_ref {\n"
                          "  ct helper sip_std { type \"sip\" protocol udp; }\n"
                          "  chain out { type filter hook output priority 0; policy drop;\n"
                          "    oif lo accept\n"
                          "    ct state established,related accept\n"
                          "    ip daddr 10.61.0.2 udp dport 5060 ct helper set \"sip_std\" accept\n"
                          "  }\n"
                          "  chain in { type filter hook input priority 0; policy drop;\n"
                          "    iif lo accept\n"
                          "    ct state established,related accept\n"
                          "  }\n"
                          "}\n";
  ASSERT_EQ(run({"nft", "-f", rules}), 0) << output_of("nft -f " + rules + " 2>&1");
  EXPECT_TRUE(rtp_both_ways()) << "nftables";
  run({"nft", "delete", "table", "inet", "sip_ref"});
}

// Throughput of one TCP flow (iperf3, 3 s) through tcp<> beside the kernel's connection tracking with
// `ct state established,related accept`, same namespaces, one run each; a measurement, not a check, so it runs
// only when asked for (bench/fwproc_legacy/README.md).
TEST_F(FwLegacyNetns, DISABLED_IperfThroughTcpBesideNftables) {
  if (!have("iperf3") || !have("nft")) GTEST_SKIP() << "iperf3 or nftables is not installed";
  Background server(in_peer({"iperf3", "-s", "-B", kPeer, "-p", "5261", "--forceflush"}), dir_ + "/iperf3s.out");
  ASSERT_TRUE(
      vt_test::waitUntil([&] { return file_text(dir_ + "/iperf3s.out").find("listening") != std::string::npos; },
                         std::chrono::seconds(10)));
  const std::string measure =
      "iperf3 -c 10.61.0.2 -p 5261 -t 3 -J | python3 -c \"import json,sys;"
      "print(int(json.load(sys.stdin)['end']['sum_received']['bits_per_second']))\"";
  load({"tcp<tcp={-10.61.0.2:5261}>"});
  const double engine = std::atof(output_of(measure).c_str());
  sm::pcap_port_detach(capture_);
  attached_ = false;
  const std::string rules = dir_ + "/bench.nft";
  std::ofstream(rules) << "table inet legacy_bench {\n"
                          "  chain out { type filter hook output priority 0; policy drop;\n"
                          "    oif lo accept\n    ct state established,related accept\n"
                          "    ip daddr 10.61.0.2 tcp dport 5261 accept\n  }\n"
                          "  chain in { type filter hook input priority 0; policy drop;\n"
                          "    iif lo accept\n    ct state established,related accept\n  }\n"
                          "}\n";
  ASSERT_EQ(run({"nft", "-f", rules}), 0);
  const double kernel = std::atof(output_of(measure).c_str());
  run({"nft", "delete", "table", "inet", "legacy_bench"});
  ASSERT_GT(engine, 0);
  ASSERT_GT(kernel, 0);
  std::printf("tcp<> %.0f Mbit/s, nftables %.0f Mbit/s, ratio %.3f\n", engine / 1e6, kernel / 1e6, engine / kernel);
  RecordProperty("ratio", std::to_string(engine / kernel));
}

}  // namespace
