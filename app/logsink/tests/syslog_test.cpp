// The syslog sender against a collector on loopback: header, body, framing, code pages, reconnection.
#include "syslog_collector.h"
#include "test_support.h"

#include "../src/syslog_sender.h"

#include <logsink/catalogue.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <regex>
#include <thread>

using namespace logsink_test;

namespace {

std::string hostName() {
  char name[512] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

uint32_t flags(uint32_t severity) { return elog::make_flags(89, 2, severity, 0); }

const char* kHeader = R"(<(\d+)>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d )";

class SyslogTest : public ::testing::Test {
protected:
  void TearDown() override { sender_.stop(); }
  bool startTo(uint16_t port, elog::syslog_mode_t mode, uint32_t facility = 0, uint32_t from = 65001,
               uint32_t to = 65001) {
    EXPECT_EQ(sender_.set_destination("127.0.0.1:" + std::to_string(port), mode), 0);
    sender_.start("tunneld", facility, from, to);
    return waitFor([&] { return sender_.connected(); });
  }
  elog::syslog_sender_t sender_;
};

}  // namespace

TEST(SyslogParts, DestinationsFacilitiesAndBodies) {
  struct Row {
    std::string destination;
    int rc;
    std::string host, port;
  } rows[] = {
      {"10.0.0.5", 0, "10.0.0.5", "514"},   {"10.0.0.5:1514", 0, "10.0.0.5", "1514"},
      {"[fe80::1]", 0, "[fe80::1]", "514"}, {"[fe80::1]:600", 0, "[fe80::1]", "600"},
      {std::string(512, 'h'), -1, "", ""},  {"h:" + std::string(64, '1'), -2, "", ""},
  };
  for (auto& r : rows) {
    std::string host, port;
    EXPECT_EQ(elog::split_destination(r.destination, host, port), r.rc) << r.destination;
    if (r.rc == 0) {
      EXPECT_EQ(host, r.host);
      EXPECT_EQ(port, r.port);
    }
  }
  EXPECT_EQ(elog::facility_code(0) + 4, 132u);  // WARN at facility 0
  EXPECT_EQ(elog::facility_code(3) + 4, 156u);
  EXPECT_EQ(elog::facility_code(7), 184u);
  EXPECT_EQ(elog::facility_code(8), 128u);

  const std::string t = "IKE\tSA created";
  EXPECT_EQ(elog::syslog_body("1A2B", 4, t.data(), t.size(), false), "Source = IKE, Id = 1A2B, SA created");
  EXPECT_EQ(elog::syslog_body("", 0, t.data(), t.size(), false), "Source = IKE, SA created");
  EXPECT_EQ(elog::syslog_body("", 0, "no tag", 6, false), "no tag");
  const std::string multi = "IKE\tSA created: \\\n\tfrom:\tx\r\n";
  EXPECT_EQ(elog::syslog_body("", 0, multi.data(), multi.size(), true), "Source = IKE, SA created: \\ \tfrom:\tx  ");
  EXPECT_EQ(elog::syslog_body("", 0, multi.data(), multi.size(), false), "Source = IKE, " + multi.substr(4));
}

TEST_F(SyslogTest, UdpLineMatchesTheRfc3164FormOfLogger) {
  const uint16_t port = freePort(SOCK_DGRAM);
  Collector c("udp", port);
  ASSERT_TRUE(c.ready());
  ASSERT_TRUE(startTo(port, elog::SYSLOG_UDP));
  const std::string text = "IKE\tSA created";
  sender_.compose_and_send(flags(elog::SEVERITY_WARN), "1A2B", 4, text.data(), text.size(), false);
  const std::string long_text = "IKE\t" + std::string(5000, 'L');
  sender_.compose_and_send(flags(elog::SEVERITY_INFO), "", 0, long_text.data(), long_text.size(), false);
  ASSERT_TRUE(waitFor([&] { return c.datagrams().size() == 2; }));
  const auto d = c.datagrams();
  const std::regex ours(std::string(kHeader) + hostName() + " tunneld: Source = IKE, Id = 1A2B, SA created");
  EXPECT_TRUE(std::regex_match(d[0], ours)) << d[0];
  EXPECT_EQ(d[0].substr(0, 5), "<132>");
  EXPECT_EQ(d[1].size(), elog::syslog_sender_t::kMaxLine);
  EXPECT_EQ(d[1].substr(0, 5), "<134>");

  // The reference sender's header has the same shape and host name.
  if (access("/usr/bin/logger", X_OK) == 0) {
    run({"/usr/bin/logger", "--rfc3164", "-d", "-n", "127.0.0.1", "-P", std::to_string(port), "-t", "tunneld", "-p",
         "local0.warning", "Source = IKE, Id = 1A2B, SA created"});
    ASSERT_TRUE(waitFor([&] { return c.datagrams().size() == 3; }));
    EXPECT_TRUE(std::regex_match(c.datagrams()[2], ours)) << c.datagrams()[2];
  }
}

TEST_F(SyslogTest, FacilityThreeAndSingleLine) {
  const uint16_t port = freePort(SOCK_DGRAM);
  Collector c("udp", port);
  ASSERT_TRUE(c.ready());
  ASSERT_TRUE(startTo(port, elog::SYSLOG_UDP, 3));
  const std::string text = "IKE\tIKEv2 SA created: \\\n\tsource:\t1.2.3.4\n\n";
  sender_.compose_and_send(flags(elog::SEVERITY_WARN), "", 0, text.data(), text.size(), true);
  sender_.compose_and_send(flags(elog::SEVERITY_WARN), "", 0, text.data(), text.size(), false);
  ASSERT_TRUE(waitFor([&] { return c.datagrams().size() == 2; }));
  const auto d = c.datagrams();
  EXPECT_EQ(d[0].substr(0, 5), "<156>");
  EXPECT_EQ(d[0].find('\n'), std::string::npos);
  EXPECT_NE(d[0].find("IKEv2 SA created: \\ \tsource:\t1.2.3.4"), std::string::npos);
  // Without single-line the line feeds go as they are; the two trailing ones are removed.
  EXPECT_NE(d[1].find("IKEv2 SA created: \\\n\tsource:\t1.2.3.4"), std::string::npos);
  EXPECT_NE(d[1].back(), '\n');
}

TEST_F(SyslogTest, TcpOctetCountingAndZeroTerminatedFrames) {
  for (auto mode : {elog::SYSLOG_TCP_COUNTED, elog::SYSLOG_TCP_NUL}) {
    const uint16_t port = freePort(SOCK_STREAM);
    Collector c("tcp", port);
    ASSERT_TRUE(c.ready());
    ASSERT_TRUE(startTo(port, mode));
    const std::string a = "IKE\tfirst", b = "LP\tsecond";
    sender_.compose_and_send(flags(elog::SEVERITY_ERROR), "", 0, a.data(), a.size(), false);
    sender_.compose_and_send(flags(elog::SEVERITY_NOTICE), "", 0, b.data(), b.size(), false);
    ASSERT_TRUE(waitFor([&] { return c.stream().find("second") != std::string::npos; }));
    const std::string line_a = sender_.build_line(3, "Source = IKE, first");
    std::string s = c.stream();
    std::vector<std::string> frames;
    if (mode == elog::SYSLOG_TCP_COUNTED) {
      while (!s.empty()) {
        const size_t space = s.find(' ');
        ASSERT_NE(space, std::string::npos);
        const size_t n = std::stoul(s.substr(0, space));
        frames.push_back(s.substr(space + 1, n));
        s.erase(0, space + 1 + n);
      }
    } else {
      ASSERT_EQ(s.back(), '\0');
      for (size_t start = 0; start < s.size();) {
        const size_t end = s.find('\0', start);
        frames.push_back(s.substr(start, end - start));
        start = end + 1;
      }
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].substr(0, 5), "<131>");
    EXPECT_EQ(frames[0].substr(frames[0].find(" tunneld: ")), " tunneld: Source = IKE, first");
    EXPECT_EQ(frames[0].size(), line_a.size());
    EXPECT_EQ(frames[1].substr(frames[1].find(" tunneld: ")), " tunneld: Source = LP, second");
    sender_.stop();
  }
}

TEST_F(SyslogTest, CodePagesEqualIconv) {
  const std::string text = "LP\tУровень протоколирования: Ёё ЖжЩщ ЯяЪъ";
  struct Row {
    uint32_t page;
    const char* iconvName;
  } rows[] = {{1251, "CP1251"}, {20866, "KOI8-R"}};
  for (auto& r : rows) {
    const uint16_t port = freePort(SOCK_DGRAM);
    Collector c("udp", port);
    ASSERT_TRUE(c.ready());
    ASSERT_TRUE(startTo(port, elog::SYSLOG_UDP, 0, 65001, r.page));
    sender_.compose_and_send(flags(elog::SEVERITY_INFO), "ctx", 3, text.data(), text.size(), false);
    ASSERT_TRUE(waitFor([&] { return c.datagrams().size() == 1; }));
    const std::string got = c.datagrams()[0];
    const std::string body = got.substr(got.find(" tunneld: ") + 10);
    char tmpl[] = "/tmp/logsink_iconv_XXXXXX";
    const int fd = mkstemp(tmpl);
    const std::string utf8_body = "Source = LP, Id = ctx, " + text.substr(3);
    ASSERT_EQ(write(fd, utf8_body.data(), utf8_body.size()), static_cast<ssize_t>(utf8_body.size()));
    close(fd);
    std::string expected;
    ASSERT_EQ(run({"iconv", "-f", "UTF-8", "-t", r.iconvName, tmpl}, &expected), 0);
    unlink(tmpl);
    EXPECT_EQ(body, expected) << r.iconvName;
    sender_.stop();
  }
}

TEST_F(SyslogTest, ConversionKeepsTextsWithStrayOctetsAndCutsWholeCharacters) {
  const uint16_t port = freePort(SOCK_DGRAM);
  Collector c("udp", port);
  ASSERT_TRUE(c.ready());
  ASSERT_TRUE(startTo(port, elog::SYSLOG_UDP, 0, 65001, 1251));
  std::string cyrillic = "IKE\t", emoji = "IKE\t";
  while (cyrillic.size() < 9000) cyrillic += "\xD0\x98";    // the 8191-octet cut falls inside a character
  while (emoji.size() < 9000) emoji += "\xF0\x9F\x98\x80";  // ... three octets into one (2046 whole before it)
  const std::string texts[] = {"IKE\tpeer Jos\xE9 here", cyrillic, emoji, "IKE\tplain"};
  for (const std::string& text : texts) {
    if (text == "IKE\tplain") sender_.set_codepages(65001, 437);  // a page the converter does not know
    sender_.compose_and_send(flags(elog::SEVERITY_INFO), "", 0, text.data(), text.size(), false);
  }
  ASSERT_TRUE(waitFor([&] { return c.datagrams().size() == 4; }));
  std::vector<std::string> bodies;
  for (const std::string& d : c.datagrams()) bodies.push_back(d.substr(d.find(" tunneld: ") + 10));
  EXPECT_EQ(bodies[0], "Source = IKE, peer Jos? here");
  EXPECT_EQ(c.datagrams()[1].size(), elog::syslog_sender_t::kMaxLine);
  EXPECT_EQ(bodies[1].rfind("Source = IKE, \xC8", 0), 0u) << bodies[1];
  EXPECT_EQ(bodies[1].find_first_not_of('\xC8', 14), std::string::npos);
  EXPECT_EQ(bodies[2], "Source = IKE, " + std::string(2046, '?'));
  EXPECT_EQ(bodies[3], "Source = IKE, plain");
}

TEST_F(SyslogTest, TcpDropsWhileTheCollectorIsAwayAndResumesWhenItReturns) {
  const uint16_t port = freePort(SOCK_STREAM);
  ASSERT_EQ(sender_.set_destination("127.0.0.1:" + std::to_string(port), elog::SYSLOG_TCP_NUL), 0);
  sender_.start("tunneld", 0, 65001, 65001);
  const std::string lost = "IKE\tlost";
  sender_.compose_and_send(flags(elog::SEVERITY_INFO), "", 0, lost.data(), lost.size(), false);
  EXPECT_FALSE(sender_.connected());
  Collector c("tcp", port);
  ASSERT_TRUE(c.ready());
  ASSERT_TRUE(waitFor([&] { return sender_.connected(); }, 3000));
  const std::string kept = "IKE\tkept";
  sender_.compose_and_send(flags(elog::SEVERITY_INFO), "", 0, kept.data(), kept.size(), false);
  ASSERT_TRUE(waitFor([&] { return c.stream().find("kept") != std::string::npos; }));
  EXPECT_EQ(c.stream().find("lost"), std::string::npos);
}

// A line past the limit is cut between UTF-8 characters wherever the header puts the cut: a body of two-byte
// letters, shifted by one byte, never ends in half a letter.
TEST_F(SyslogTest, LongUtf8LinesAreCutBetweenCharacters) {
  sender_.start("tunneld", 0, 65001, 65001);
  for (const std::string head : {"", "x"}) {
    SCOPED_TRACE(head.size());
    std::string body = "Source = IKE, " + head;
    while (body.size() < 5000) body += "\xD0\x98";
    const std::string line = sender_.build_line(3, body);
    EXPECT_LE(line.size(), 3122u);
    EXPECT_GE(line.size(), 3120u);
    const auto last = static_cast<unsigned char>(line.back());
    EXPECT_NE(last, 0xD0) << "a lone lead byte";
    EXPECT_EQ(last, 0x98);
  }
  sender_.stop();
}

TEST_F(SyslogTest, TcpRecordsHoldNoNulEvenInUtf16) {
  // A UTF-16 code page puts a NUL beside every ASCII letter; over TCP they are left out of the record.
  for (const elog::syslog_mode_t mode : {elog::SYSLOG_TCP_NUL, elog::SYSLOG_TCP_COUNTED}) {
    const uint16_t port = freePort(SOCK_STREAM);
    Collector c("tcp", port);
    ASSERT_TRUE(c.ready());
    ASSERT_TRUE(startTo(port, mode, 0, 65001, 1200));
    const std::string text = "IKE\twide";
    sender_.compose_and_send(flags(elog::SEVERITY_INFO), "", 0, text.data(), text.size(), false);
    ASSERT_TRUE(waitFor([&] { return c.stream().find("wide") != std::string::npos; })) << c.stream();
    const std::string stream = c.stream();
    if (mode == elog::SYSLOG_TCP_NUL) {
      EXPECT_EQ(stream.find('\0'), stream.size() - 1) << "one record, ended by its NUL";
    } else {
      EXPECT_EQ(stream.find('\0'), std::string::npos);
      const size_t space = stream.find(' ');
      EXPECT_EQ(std::stoul(stream.substr(0, space)), stream.size() - space - 1);
    }
    EXPECT_NE(stream.find("Source = IKE, wide"), std::string::npos) << stream;
    sender_.stop();
  }
}

namespace {

// In the calling process (a child of the test): a network and mount namespace of its own, its loopback up,
// /etc/resolv.conf naming 127.0.0.1 and a socket there that takes the queries and never answers. The socket, or -1.
int enterSilentNameServer() {
  char resolv[] = "/tmp/logsink_resolv_XXXXXX";
  const int rfd = mkstemp(resolv);
  if (rfd < 0) return -1;
  const std::string conf = "nameserver 127.0.0.1\noptions timeout:3 attempts:2\n";
  const bool wrote = write(rfd, conf.data(), conf.size()) == static_cast<ssize_t>(conf.size());
  close(rfd);
  const bool mounted = wrote && unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
                       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       mount(resolv, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  unlink(resolv);
  if (!mounted) return -1;
  const int ctl = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", sizeof lo.ifr_name - 1);
  bool up = ctl >= 0 && ioctl(ctl, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  up = up && ioctl(ctl, SIOCSIFFLAGS, &lo) == 0;
  if (ctl >= 0) close(ctl);
  if (!up) return -1;
  const int server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in dns{};
  dns.sin_family = AF_INET;
  dns.sin_port = htons(53);
  dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&dns), sizeof dns) != 0) return -1;
  return server;
}

}  // namespace

// The collector's name waits on a name server that never answers (a namespace of a child process, root only):
// stopping the sender, as a settings change on the service thread does, returns at once all the same.
TEST(SyslogResolver, StopDoesNotWaitForANameServerThatNeverAnswers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  enum : int { kPassed = 0, kSlow = 1, kNoQuery = 2, kSetupFailed = 3 };
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    const int server = enterSilentNameServer();
    if (server < 0) _exit(kSetupFailed);
    long long ms;
    {
      elog::syslog_sender_t sender;
      (void)sender.set_destination("collector.example.net:514", elog::SYSLOG_TCP_COUNTED);  // a valid text
      sender.start("tunneld", 0, 65001, 65001);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the lookup is under way
      const auto t0 = std::chrono::steady_clock::now();
      sender.stop();
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    }
    if (write(report[1], &ms, sizeof ms) != sizeof ms) _exit(kSetupFailed);
    // The lookup did reach the silent server, so the wait was really there to be avoided.
    char query[512];
    pollfd p{server, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1 || recv(server, query, sizeof query, MSG_DONTWAIT) <= 0) _exit(kNoQuery);
    _exit(ms < 2000 ? kPassed : kSlow);
  }
  close(report[1]);
  int status = 0;
  const bool ended = waitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 30000);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  long long ms = -1;
  if (read(report[0], &ms, sizeof ms) != sizeof ms) ms = -1;
  close(report[0]);
  ASSERT_TRUE(ended) << "the child did not end";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kSetupFailed) GTEST_SKIP() << "no network and mount namespace";
  EXPECT_EQ(WEXITSTATUS(status), kPassed) << "stop() took " << ms << " ms";
}
