// The proxy inside the daemon, over the packet engine's stand-in: a policy with an http_filter put in force makes a
// listener that clients address directly; requests are forwarded or refused, and statcon -proxy lists the open
// connections with the policy's rule name and filters them.
#include <vt_test/tunneld_root.h>

#include "origin_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace proxy_origin;

namespace {

// Binds a listening socket only to learn a port number, then closes it. Nothing reserves the
// number afterwards; the policy below hands it to the proxy.
uint16_t free_port() {
  uint16_t port = 0;
  close(listen_socket(&port));
  return port;
}

// True only after a completed TCP connect, which makes it usable as a polling condition. No
// request is sent, so a successful probe is just a client that leaves at once.
bool accepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(kLoopback);
  sa.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// Counts occurrences, not lines. The search moves on by one character after a hit, so overlapping
// matches count too: "aa" is found twice in "aaa".
int count_lines(const std::string& text, const std::string& what) {
  int n = 0;
  size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) ++n, ++at;
  return n;
}

TEST(ProxyDaemon, DirectClientsAndTheMonitor) {
  tunneld_test::Root root;
  const std::string policy = root.path + "/proxy.lsp";
  root.setSetting("LOG_LEVEL", "_LL_DETAILS");
  root.setSetting("SYSTEM_LSP_SOURCE", "SOURCE_FILE");
  // The daemon starts before this file is written, because the policy needs the proxy's port
  // chosen further down.
  root.setSetting("SYSTEM_LSP_FROM_FILE", policy);
  root.setSetting("IKE_CLIENT", "0");
  root.start();
  ASSERT_TRUE(root.waitStarted()) << tunneld_test::readFile(root.path + "/daemon.out");

  Origin origin;
  const uint16_t port = free_port();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool reads it. The rules' order matters: the DROP for /secret stands before
  // the PASS that has no condition.
  std::ofstream(policy) << "# encoding: UTF-8\nheader h ( title = \"proxy\" )\n"
                        << "http_filter web ( local = netobj( ip = 198.51.100.0/24 ) peer = netobj( ip = "
                           "198.51.100.0/24 )\n  proxy = http_proxy( port = "
                        << port
                        << " addr = 127.0.0.1 )\n  rules = http_rule( path = \"contain:/secret\" action = DROP ), ( "
                           "action = PASS ) )\n";
  const tunneld_test::RunResult activated =
      root.runTool({tunneld_test::kPython, std::string(VT_SOURCE_DIR) + "/daemon/tunneld/tests/listeners_client.py",
                    "activate", policy});
  ASSERT_EQ(activated.status, 0) << activated.out << tunneld_test::readFile(root.path + "/var/log/veltran/bin_log.txt");
  // A successful activation is not taken as proof that the listener is up, so the port is polled
  // before the first request.
  ASSERT_TRUE(vt_test::waitUntil([&] { return accepts(port); }, 20s, 20ms))
      << tunneld_test::readFile(root.path + "/var/log/veltran/bin_log.txt");

  const std::string host = "127.0.0.1:" + std::to_string(origin.port);
  // The second argument is the exact length of the expected answer, so the read need not wait for
  // a close. For /a/b that is 17 + 19 + 2 bytes of head and 4 of body, 42.
  const auto ask = [&](const std::string& request, size_t want) {
    const int fd = connect_to(port);
    send_all(fd, request);
    std::string answer = read_some(fd, want, 5000);
    close(fd);
    return answer;
  };
  EXPECT_EQ(ask("GET http://" + host + "/a/b HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 42),
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n/a/b");
  // The client sent an absolute target, but the origin must see only its path.
  EXPECT_EQ(origin.lines(), std::vector<std::string>{"GET /a/b HTTP/1.1"});
  EXPECT_EQ(ask("GET http://" + host + "/secret HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 63),
            "HTTP/1.1 403 Not Allowed\r\nContent-Length: 15\r\n\r\n403 Not Allowed");

  // Twenty connections held open while the monitor lists them (with the listener: 21 sockets).
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(connect_to(port));
  const auto statcon = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {STATCON_PROGRAM, "eng", "-proxy"});
    return root.runTool(args).out;
  };
  std::string lines;
  // Sessions of the earlier probes and requests may still be listed, so the listing is repeated
  // until the total is exact.
  ASSERT_TRUE(vt_test::waitUntil(
      [&] {
        lines = statcon({});
        return lines.find("Sockets count 21\n") != std::string::npos;
      },
      10s, 100ms))
      << lines;
  // One fewer than the sockets, since the listener's row carries no rule name.
  EXPECT_EQ(count_lines(lines, "\tweb\t"), 20) << lines;
  const std::string kept = statcon({"-filter", "laddr", "inrange", "127.0.0.0/24", "-view", "LIST"});
  EXPECT_EQ(count_lines(kept, "Rule name:\tweb\n"), 20) << kept;
  // The total ignores the filter, as the next listing shows with 21 sockets and 0 kept.
  EXPECT_NE(kept.find("Sockets count 21\n"), std::string::npos) << kept;
  const std::string none = statcon({"-filter", "rule_name", "equal", "other", "-view", "count"});
  EXPECT_EQ(none, "Sockets count 21 / filtered count 0\n");
  for (int fd : clients) close(fd);

  // The event log writes its file from a queue of its own.
  std::string log;
  // The passed request came before the dropped one, so the drop is the entry to wait for. The loop
  // below searches the last copy read here.
  EXPECT_TRUE(vt_test::waitUntil(
      [&] {
        log = tunneld_test::readFile(root.path + "/var/log/veltran/bin_log.txt");
        return log.find("PROXY:CLIENT_REQUEST_DROP") != std::string::npos;
      },
      15s, 100ms));
  for (const char* text : {"PROXY:LISTEN_START", "PROXY:SESSION_OPEN", "PROXY:CLIENT_REQUEST_PASS",
                           "PROXY:CLIENT_REQUEST_DROP", "Not Allowed, size: "})
    EXPECT_NE(log.find(text), std::string::npos) << text;
}

}  // namespace
