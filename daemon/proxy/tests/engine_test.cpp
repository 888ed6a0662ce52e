// The engine over real sockets: a client that addresses the proxy, origins scripted in the test, the proxy's own
// answers, framing probes, ordering of pipelined answers, tunnels, time limits and the configuration store.
#include <proxy/config_store.h>
#include <proxy/engine.h>
#include <proxy/monitor.h>

#include <bridge/command_stream.h>

#include <lp_cfg/model.h>
#include <notifyhub/notifyhub.h>
#include <optstore/listener.h>

#include <vt_test/child_clients.h>
#include <vt_test/wait.h>

#include "origin_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace std::chrono_literals;

namespace {

using namespace proxy_origin;

size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// What the heap grew by since `before`; nothing when it shrank (an earlier session's buffers freed meanwhile).
size_t heap_growth_since(size_t before) {
  const size_t now = heap_in_use();
  return now > before ? now - before : 0;
}

// An origin that runs one script per connection it accepts, in their order.
class ScriptOrigin {
public:
  explicit ScriptOrigin(std::vector<std::function<void(int)>> scripts) {
    fd_ = listen_socket(&port);
    thread_ = std::thread([this, scripts = std::move(scripts)] {
      for (const auto& script : scripts) {
        if (!wait_readable(fd_, 5000)) return;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        script(c);
        close(c);
      }
    });
  }
  ~ScriptOrigin() {
    thread_.join();
    close(fd_);
  }
  uint16_t port = 0;

private:
  int fd_ = -1;
  std::thread thread_;
};

// Reads until `marker` arrived, the peer closed or the time is up; `closed` tells the close.
std::string read_until(int fd, const std::string& marker, int ms, bool* closed = nullptr) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd, static_cast<int>(left.count()))) break;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads until the peer ends its sending side, the connection fails or the time is up; `error` gets the failed
// read's errno, ETIMEDOUT when the time ran out, 0 for an orderly end.
std::string read_to_end(int fd, int ms, int* error) {
  std::string out;
  *error = ETIMEDOUT;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd, static_cast<int>(left.count()))) return out;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *error = n == 0 ? 0 : errno;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// Accepts one filter. Every client addresses the proxy, unless `redirectedPort` is set: then each new client is a
// redirected one whose requested destination is that port of the loopback address, under the test's filter 7.
class TestDriver final : public ProxyDriver {
public:
  bool originalInfo(uint8_t* key, uint64_t* filterHandle, uint64_t* connection) override {
    const uint16_t port = redirectedPort;
    if (port == 0) return false;
    const uint32_t address = kLoopback;
    std::memcpy(key, &address, 4);
    std::memcpy(key + 4, &port, 2);
    *filterHandle = 1;
    *connection = 42;
    return true;
  }
  lpsadb_filter_ref filterRef(uint64_t) override {
    lpsadb_filter_ref ref;
    if (redirectedPort != 0) ref.filter_id = 7;
    return ref;
  }
  lpsadb_filter_ref createProxyFilter(const lpsadb_filter_ref& owner, uint32_t ipsecRule, uint32_t, uint16_t, uint32_t,
                                      uint16_t, uint8_t) override {
    std::lock_guard<std::mutex> g(lock);
    ++made;
    lastRule = ipsecRule;
    if (refuse) return {};
    lpsadb_filter_ref ref = owner;
    ref.second = made;
    return ref;
  }
  void expireProxyFilter(const lpsadb_filter_ref&) override {
    std::lock_guard<std::mutex> g(lock);
    ++expired;
  }
  std::mutex lock;
  uint64_t made = 0;
  uint64_t expired = 0;
  uint32_t lastRule = 0;
  bool refuse = false;
  std::atomic<uint16_t> redirectedPort{0};
};

std::atomic<bool> g_stallResolver{false};
std::atomic<size_t> g_stalledNames{0};

bool test_resolve(const std::string& name, uint32_t* address) {
  if (name == "stall.invalid") {
    ++g_stalledNames;
    while (g_stallResolver) std::this_thread::sleep_for(10ms);
    return false;
  }
  if (name == "late.test") std::this_thread::sleep_for(300ms);
  // A name with the root's dot resolves as the name does.
  if (name == "origin.test" || name == "origin.test." || name == "127.0.0.1" || name == "late.test") {
    *address = kLoopback;
    return true;
  }
  // Numeric names go to the system's resolver, which also reads the old spellings of an address.
  if (!name.empty() && name[0] >= '0' && name[0] <= '9') return proxy_system_resolve(name, address);
  return false;
}

// Keeps new descriptors of the process below a bound a little above those it holds, restored when it goes: a proxy
// that connects to itself runs out of them within moments instead of exhausting the machine's.
class DescriptorLimit {
public:
  explicit DescriptorLimit(rlim_t spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlim_t highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max<rlim_t>(highest, std::stoul(entry.path().filename().string()));
    rlimit low = saved_;
    low.rlim_cur = std::min(saved_.rlim_cur, highest + spare);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
  rlimit saved_{};
};

// Idle clients: each sends the first byte of a request line and holds on; a connect the proxy does not accept
// within 2 s is let go.
class IdleClients : public vt_test::ChildClients {
public:
  IdleClients(uint16_t port, size_t count) : ChildClients(kLoopback, port, count, "G", Options{{}, {}, 2}) {}
};

LPCFG::http_rule_t rule(uint32_t kind, std::vector<std::string> path = {}) {
  LPCFG::http_rule_t r;
  r.path = std::move(path);
  r.action.kind = kind;
  return r;
}

// Passes every request; refuses a response that carries X-Block, passes the others.
LPCFG::http_rule_t blocking_rule() {
  LPCFG::http_rule_t r = rule(0);
  LPCFG::http_response_t blocked;
  blocked.header.push_back({"X-Block", {}});
  blocked.action = 0;
  r.response.push_back(blocked);
  r.response.emplace_back();
  return r;
}

class ProxyEngine : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(InitNotifyhub(), 0);
    g_stallResolver = true;
    g_stalledNames = 0;
    ProxyEngineServices services;
    services.driver = &driver;
    services.resolve = test_resolve;
    services.resolveTimeoutSeconds = resolveTimeoutSeconds;
    ASSERT_TRUE(proxy_module_init(services));
  }
  void TearDown() override {
    g_stallResolver = false;
    proxy_module_fini();
    ASSERT_TRUE(vt_test::waitUntil([] { return proxy_live_session_count() == 0; }, 5000ms, 10ms));
    FreeNotifyhub();
    ZOZIDUV::server.PROXY.HTTP_IDLE_TIMEOUT.set(600);
  }
  // One listener on `address` (the loopback address unless told) whose rule set is `rules`; returns its port.
  uint16_t start(std::list<LPCFG::http_rule_t> rules, uint32_t address = kLoopback) {
    LPCFG::http_filter_t filter("web");
    filter.id = 7;
    filter.proxy.addr = address;
    filter.http_rules = std::move(rules);
    proxy_reload_from_filters({&filter});
    const auto listeners = proxy_config_listeners();
    EXPECT_EQ(listeners.size(), 1u);
    return listeners.empty() ? 0 : listeners.front().port;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(origin.port); }
  std::string get(const std::string& path, const std::string& method = "GET") {
    return method + " http://" + host() + path + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  }
  // One exchange on a fresh connection.
  std::string ask(uint16_t port, const std::string& request, size_t want, int ms = 3000) {
    const int fd = connect_to(port);
    send_all(fd, request);
    std::string answer = read_some(fd, want, ms);
    close(fd);
    return answer;
  }

  uint32_t resolveTimeoutSeconds = 2;
  TestDriver driver;
  Origin origin;
};

// A second origin, for a session with two targets.
class ProxyEngineTwoOrigins : public ProxyEngine {
protected:
  std::string get_other(const std::string& path) {
    const std::string to = "127.0.0.1:" + std::to_string(other.port);
    return "GET http://" + to + path + " HTTP/1.1\r\nHost: " + to + "\r\n\r\n";
  }
  Origin other;
};

// Resolutions that stay pending for the whole test.
class ProxyEngineSlowResolver : public ProxyEngine {
protected:
  ProxyEngineSlowResolver() { resolveTimeoutSeconds = 60; }
};

std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kForbidden = "HTTP/1.1 403 Not Allowed\r\nContent-Length: 15\r\n\r\n403 Not Allowed";

TEST_F(ProxyEngine, ForwardsWithTheAbsoluteTargetCutToItsPath) {
  const uint16_t port = start({rule(0)});
  ASSERT_NE(port, 0);
  EXPECT_EQ(ask(port, get("/a/b"), ok("/a/b").size()), ok("/a/b"));
  EXPECT_EQ(origin.lines(), std::vector<std::string>{"GET /a/b HTTP/1.1"});
  EXPECT_GE(driver.made, 1u);
  EXPECT_EQ(driver.lastRule, 0u);
}

TEST_F(ProxyEngine, OwnAnswers) {
  const std::string forbidden = "HTTP/1.1 403 Not Allowed\r\nContent-Length: 15\r\n\r\n403 Not Allowed";
  const std::string forbiddenHead = "HTTP/1.1 403 Not Allowed\r\nContent-Length: 0\r\n\r\n";
  const uint16_t port = start({rule(1, {"contain:/secret"}), rule(0, {"contain:/open"})});
  const struct {
    std::string request;
    std::string answer;
  } cases[] = {
      {get("/secret"), forbidden},
      {get("/secret", "HEAD"), forbiddenHead},
      {get("/other"), forbidden},  // no rule admits it
      {"GET /open HTTP/1.1\r\nHost: h:70000\r\n\r\n",
       "HTTP/1.1 504 Unknown Host\r\nContent-Length: 16\r\n\r\n504 Unknown Host"},
      {"GET /open HTTP/1.1\r\nHost: h:\r\n\r\n",
       "HTTP/1.1 504 Unknown Host\r\nContent-Length: 16\r\n\r\n504 Unknown Host"},
      {"GET /open HTTP/1.1\r\nHost: nowhere.invalid\r\n\r\n",
       "HTTP/1.1 504 Unknown Host\r\nContent-Length: 16\r\n\r\n504 Unknown Host"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(port, c.request, c.answer.size(), 1500), c.answer) << c.request;
  EXPECT_TRUE(origin.lines().empty());
}

// A request whose destination is one of the proxy's own listeners is refused without a connection: sent there, it
// would come back as a new session that sends it there again. The same for a tunnel, a redirect, and a listener
// on every address of the host.
TEST_F(ProxyEngine, RequestToItsOwnListener) {
  const DescriptorLimit limit(256);
  LPCFG::http_rule_t redirect = rule(2, {"contain:/redirect"});
  redirect.action.ip = kLoopback;  // its port 0: the Host header's
  const auto check = [this](uint16_t port, const std::string& to) {
    const std::string p = std::to_string(port);
    const std::string requests[] = {
        "GET / HTTP/1.1\r\nHost: " + to + ":" + p + "\r\n\r\n",
        "CONNECT " + to + ":" + p + " HTTP/1.1\r\nHost: " + to + ":" + p + "\r\n\r\n",
        "GET /redirect HTTP/1.1\r\nHost: elsewhere.test:" + p + "\r\n\r\n",
    };
    for (const std::string& request : requests) {
      const int fd = connect_to(port);
      send_all(fd, request);
      EXPECT_EQ(read_some(fd, kForbidden.size(), 1000), kForbidden) << request;
      EXPECT_TRUE(vt_test::waitUntil([] { return proxy_live_session_count() <= 1 && proxy_live_target_count() == 0; },
                                     1000ms, 10ms))
          << request << ": " << proxy_live_session_count() << " sessions";
      close(fd);
      ASSERT_TRUE(vt_test::waitUntil([] { return proxy_live_session_count() == 0; }, 5000ms, 10ms));
    }
  };
  check(start({redirect, rule(0)}), "127.0.0.1");
  check(start({redirect, rule(0)}, 0), "127.0.0.5");
  EXPECT_TRUE(origin.lines().empty());
}

// Another spelling of an address or of a port than the dotted quad and the plain number a host rule is written in is
// an unknown host, for a request and for a tunnel; the rule's own spelling still meets it and a name still resolves.
TEST_F(ProxyEngine, NumericSpellingsOfAnAddress) {
  const std::string p = ":" + std::to_string(origin.port);
  LPCFG::http_rule_t blocked = rule(1);
  blocked.host = {"equal_cs:127.0.0.1" + p};
  const uint16_t port = start({blocked, rule(0)});
  const std::string unknown = "HTTP/1.1 504 Unknown Host\r\nContent-Length: 16\r\n\r\n504 Unknown Host";
  const auto get_and_connect = [&](const std::string& to, const std::string& got, const std::string& tunnel) {
    EXPECT_EQ(ask(port, "GET /n HTTP/1.1\r\nHost: " + to + "\r\n\r\n", got.size(), 1500), got) << to;
    EXPECT_EQ(ask(port, "CONNECT " + to + " HTTP/1.1\r\nHost: " + to + "\r\n\r\n", tunnel.size(), 1500), tunnel) << to;
  };
  for (const char* name : {"2130706433", "0177.0.0.1", "127.1", "0x7f000001", "127.0.0.01", "0x7f.0.0.1"})
    get_and_connect(name + p, unknown, unknown);
  const std::string n = std::to_string(origin.port);
  for (const std::string& to : {"127.0.0.1:0" + n, "127.0.0.1:+" + n, "127.0.0.1:" + n + "x"})
    get_and_connect(to, unknown, unknown);
  EXPECT_EQ(ask(port, "GET /n HTTP/1.1\r\nHost: 127.0.0.1: " + n + "\r\n\r\n", unknown.size(), 1500), unknown);
  EXPECT_TRUE(origin.lines().empty());
  get_and_connect("127.0.0.1" + p, kForbidden, kForbidden);
  get_and_connect("origin.test" + p, ok("/n"), "HTTP/1.1 200 Ok\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(origin.lines(), std::vector<std::string>{"GET /n HTTP/1.1"});
}

// A name written with the root's trailing dot reaches the same server, but a host rule written for the name does not
// meet it: like another spelling of an address, it is an unknown host, for a request and for a tunnel.
TEST_F(ProxyEngine, TrailingDotOfAName) {
  LPCFG::http_rule_t blocked = rule(1);
  blocked.host = {"regexp:^origin\\.test(:[0-9]+)?$"};
  const uint16_t port = start({blocked, rule(0)});
  const std::string unknown = "HTTP/1.1 504 Unknown Host\r\nContent-Length: 16\r\n\r\n504 Unknown Host";
  const std::string p = ":" + std::to_string(origin.port);
  const std::pair<std::string, std::string> cases[] = {
      {"origin.test" + p, kForbidden}, {"origin.test." + p, unknown}, {"origin.test.", unknown}};
  for (const auto& [to, want] : cases) {
    EXPECT_EQ(ask(port, "GET /n HTTP/1.1\r\nHost: " + to + "\r\n\r\n", want.size(), 1500), want) << to;
    EXPECT_EQ(ask(port, "CONNECT " + to + " HTTP/1.1\r\nHost: " + to + "\r\n\r\n", want.size(), 1500), want) << to;
  }
  EXPECT_TRUE(origin.lines().empty());
}

// A target written scheme "://" authority path is what a server takes the host and path from, whatever the Host
// header says: another host there is refused, and the path rules judge its path, also as the server decodes it. A
// redirected request is forwarded as it came.
TEST_F(ProxyEngine, AbsoluteTargetsMeetTheRules) {
  const uint16_t port = start({rule(1, {"equal:/admin"}), rule(0)});
  const std::string badRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 15\r\n\r\n400 Bad Request";
  const std::string tail = " HTTP/1.1\r\nHost: allowed.test\r\n\r\n";
  driver.redirectedPort = origin.port;
  EXPECT_EQ(ask(port, "GET http://blocked.test/" + tail, badRequest.size(), 1500), badRequest);
  EXPECT_EQ(ask(port, "GET HTTP://BLOCKED.TEST/" + tail, badRequest.size(), 1500), badRequest);
  EXPECT_EQ(ask(port, "GET http://allowed.test/admin" + tail, kForbidden.size(), 1500), kForbidden);
  EXPECT_EQ(ask(port, "GET http://Allowed.Test:80/open" + tail, ok("http://Allowed.Test:80/open").size(), 1500),
            ok("http://Allowed.Test:80/open"));
  EXPECT_EQ(ask(port, "GET /%61dmin" + tail, kForbidden.size(), 1500), kForbidden);
  EXPECT_EQ(ask(port, "GET /x%2F..%2Fadmin" + tail, kForbidden.size(), 1500), kForbidden);
  EXPECT_EQ(ask(port, "GET /x%00" + tail, badRequest.size(), 1500), badRequest);
  EXPECT_EQ(ask(port, "GET /%6Fpen/./x" + tail, ok("/%6Fpen/./x").size(), 1500), ok("/%6Fpen/./x"));
  driver.redirectedPort = 0;
  EXPECT_EQ(
      ask(port, "GET https://" + host() + "/admin HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", kForbidden.size(), 1500),
      kForbidden);
  EXPECT_EQ(ask(port, "GET https://x/admin HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", badRequest.size(), 1500),
            badRequest);
  EXPECT_EQ(origin.lines(),
            (std::vector<std::string>{"GET http://Allowed.Test:80/open HTTP/1.1", "GET /%6Fpen/./x HTTP/1.1"}));
}

// A forwarded CONNECT (a redirected connection) reaches a server that tunnels to the host and port of its target,
// whatever the Host header says: a target naming another host or port than the Host value is refused.
TEST_F(ProxyEngine, ConnectTargetsMeetTheRules) {
  LPCFG::http_rule_t blocked = rule(1);
  blocked.host = {"contain:blocked"};
  const uint16_t port = start({blocked, rule(0)});
  const std::string badRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 15\r\n\r\n400 Bad Request";
  driver.redirectedPort = origin.port;
  for (const char* request : {"CONNECT blocked.test:443 HTTP/1.1\r\nHost: allowed.test:443\r\n\r\n",
                              "CONNECT allowed.test:25 HTTP/1.1\r\nHost: allowed.test:443\r\n\r\n",
                              "CONNECT allowed.test:443 HTTP/1.1\r\nHost: allowed.test\r\n\r\n",
                              "CONNECT allowed.test%2f:443 HTTP/1.1\r\nHost: allowed.test%2f:443\r\n\r\n"})
    EXPECT_EQ(ask(port, request, badRequest.size(), 1500), badRequest) << request;
  EXPECT_EQ(ask(port, "CONNECT blocked.test:443 HTTP/1.1\r\nHost: blocked.test:443\r\n\r\n", kForbidden.size(), 1500),
            kForbidden);
  EXPECT_TRUE(origin.lines().empty());
  // The same name in another case, and a Host without a port for port 80, still agree.
  EXPECT_EQ(ask(port, "CONNECT Allowed.Test:443 HTTP/1.1\r\nHost: allowed.test:443\r\n\r\n",
                ok("Allowed.Test:443").size(), 1500),
            ok("Allowed.Test:443"));
  EXPECT_EQ(
      ask(port, "CONNECT allowed.test:80 HTTP/1.1\r\nHost: allowed.test\r\n\r\n", ok("allowed.test:80").size(), 1500),
      ok("allowed.test:80"));
  EXPECT_EQ(origin.lines(),
            (std::vector<std::string>{"CONNECT Allowed.Test:443 HTTP/1.1", "CONNECT allowed.test:80 HTTP/1.1"}));
}

// Through a real server connection: a path is judged as servers read it (empty segments merged, escapes of bytes
// above ASCII decoded, dot segments removed), and a target that is no path, no absolute URI, no "*" of OPTIONS and
// no CONNECT authority is refused before it reaches a server that would read a path into it.
TEST_F(ProxyEngine, PathsAreJudgedAsServersReadThem) {
  const std::string badRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 15\r\n\r\n400 Bad Request";
  const std::list<LPCFG::http_rule_t> blocklist = {rule(1, {"contain:/секрет"}), rule(1, {"equal:/secret"}), rule(0)};
  const std::list<LPCFG::http_rule_t> allowlist = {rule(0, {"equal:/public/"})};
  struct Case {
    const std::list<LPCFG::http_rule_t>* rules;
    std::string method;
    std::string target;
    std::string answer;  // empty: the origin's answer, the path it read
  };
  const Case cases[] = {
      {&blocklist, "GET", "/secret.txt", kForbidden},
      {&blocklist, "GET", "//secret.txt", kForbidden},
      {&blocklist, "GET", "/%2F/secret.txt", kForbidden},
      {&blocklist, "GET", "/a//..//secret.txt", kForbidden},
      {&blocklist, "GET", "/%D1%81%D0%B5%D0%BA%D1%80%D0%B5%D1%82.txt", kForbidden},
      {&blocklist, "GET", "/%d0%a1%d0%95%d0%9a%d0%a0%d0%95%d0%a2.txt", kForbidden},
      {&blocklist, "GET", "secret.txt", badRequest},
      {&blocklist, "GET", "x/../secret.txt", badRequest},
      {&blocklist, "GET", "*", badRequest},
      {&blocklist, "POST", "127.0.0.1:80", badRequest},
      {&blocklist, "GET", "/open//a", ""},
      {&blocklist, "GET", "/%D0%B0", ""},
      {&blocklist, "OPTIONS", "*", ""},
      {&allowlist, "GET", "/public//../secret.txt", kForbidden},
      {&allowlist, "GET", "/public/%2F../secret.txt", kForbidden},
      {&allowlist, "GET", "/public//a", ""},
  };
  driver.redirectedPort = origin.port;
  std::vector<std::string> forwarded;
  for (const Case& c : cases) {
    const uint16_t port = start(*c.rules);
    const std::string answer = c.answer.empty() ? ok(c.target) : c.answer;
    if (c.answer.empty()) forwarded.push_back(c.method + " " + c.target + " HTTP/1.1");
    EXPECT_EQ(ask(port, c.method + " " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n", answer.size(), 1500), answer)
        << c.target;
  }
  driver.redirectedPort = 0;
  // A client that addresses the proxy has its target's form checked too.
  const uint16_t port = start(blocklist);
  EXPECT_EQ(ask(port, "GET secret.txt HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", badRequest.size(), 1500), badRequest);
  EXPECT_EQ(origin.lines(), forwarded);
}

TEST_F(ProxyEngine, EmptyRuleSetRefusesEverything) {
  const uint16_t port = start({});
  EXPECT_EQ(ask(port, get("/a"), 63, 1000), "HTTP/1.1 403 Not Allowed\r\nContent-Length: 15\r\n\r\n403 Not Allowed");
}

// Each probe is answered 400 and the connection closes; nothing of it reaches the origin.
TEST_F(ProxyEngine, SmugglingProbes) {
  const uint16_t port = start({rule(0)});
  const std::string h = "Host: " + host() + "\r\n";
  const std::string probes[] = {
      "POST /x HTTP/1.1\r\n" + h +
          "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
      "POST /x HTTP/1.1\r\n" + h + "Content-Length: 5\r\nContent-Length: 30\r\n\r\nhelloGET /smuggled HTTP/1.1\r\n\r\n",
      "POST /x HTTP/1.1\r\n" + h + "Content-Length: 4294967301\r\n\r\nhello",
      "POST /x HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n100000005\r\nhello\r\n0\r\n\r\n",
      "GET /x HTTP/1.1\r\n" + h + "X-A: a\rb\r\n\r\n",
      "GET /x HTTP/1.1\r\n" + h + "Bad Name: v\r\n\r\n",
      "GET /x\x01y HTTP/1.1\r\n" + h + "\r\n",
      "GET /x HTTP/1.1\r\n" + h + h + "\r\n",
  };
  for (const std::string& probe : probes) {
    const int fd = connect_to(port);
    send_all(fd, probe);
    const std::string answer = read_some(fd, 1 << 16, 1500);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << probe << "\n-> " << answer;
    EXPECT_TRUE(answer.size() < 200);
    close(fd);
  }
  for (const std::string& line : origin.lines()) EXPECT_EQ(line.find("smuggled"), std::string::npos) << line;
  EXPECT_TRUE(origin.lines().empty());
  const std::string tooLong = "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + h + "\r\n";
  EXPECT_EQ(ask(port, tooLong, 100, 1500).rfind("HTTP/1.1 414 URI Too Long\r\n", 0), 0u);
}

// A field line costs the proxy a record many times its few bytes: a head of thousands of short fields, held open by
// its client, would take many times the memory of the bytes it sent. Past a count no client needs the request is
// refused with 431.
TEST_F(ProxyEngine, HeadOfManyShortFields) {
  const uint16_t port = start({rule(0)});
  std::string head = "GET / HTTP/1.1\r\nHost: " + host() + "\r\n";
  while (head.size() < 60000) head += "a:\r\n";
  constexpr size_t kClients = 8;
  const size_t before = heap_in_use();
  std::vector<int> fds;
  for (size_t i = 0; i < kClients; ++i) {
    fds.push_back(connect_to(port));
    send_all(fds.back(), head);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(heap_growth_since(before), kClients * head.size() * 2);
  const std::string tooLarge =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 35\r\n\r\n431 Request Header Fields Too Large";
  for (const int fd : fds) {
    EXPECT_EQ(read_some(fd, tooLarge.size(), 1000), tooLarge);
    close(fd);
  }
  EXPECT_TRUE(origin.lines().empty());
}

// Pipelined requests are answered in their order, bodiless answers end at their header section, interim answers
// are relayed, and a body without length runs to the close.
TEST_F(ProxyEngine, RelayInOrder) {
  const uint16_t port = start({rule(1, {"contain:/deny"}), rule(0)});
  const int fd = connect_to(port);
  send_all(fd, get("/one") + get("/204") + get("/deny") + get("/304") + get("/two", "HEAD") + get("/three"));
  const std::string want = ok("/one") + "HTTP/1.1 204 No Content\r\n\r\n" +
                           "HTTP/1.1 403 Not Allowed\r\nContent-Length: 15\r\n\r\n403 Not Allowed" +
                           "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n" +
                           "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n" + ok("/three");
  EXPECT_EQ(read_some(fd, want.size(), 3000), want);
  close(fd);

  const int c = connect_to(port);
  send_all(c, "POST http://" + host() + "/up HTTP/1.1\r\nHost: " + host() +
                  "\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(read_some(c, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(c, "body");
  EXPECT_EQ(read_some(c, ok("body").size()), ok("body"));
  close(c);

  const int d = connect_to(port);
  send_all(d, get("/close"));
  EXPECT_EQ(read_some(d, 1 << 16), "HTTP/1.1 200 OK\r\nX-Mode: close\r\n\r\nuntil the end");
  close(d);
}

// A client that ends its sending side after its requests still gets every answer, then the close.
TEST_F(ProxyEngine, ClientHalfClose) {
  const uint16_t port = start({rule(1, {"contain:/deny"}), rule(0)});
  const int fd = connect_to(port);
  send_all(fd, get("/one") + get("/deny"));
  shutdown(fd, SHUT_WR);
  const std::string want = ok("/one") + "HTTP/1.1 403 Not Allowed\r\nContent-Length: 15\r\n\r\n403 Not Allowed";
  EXPECT_EQ(read_some(fd, want.size() + 1, 3000), want);
  close(fd);
}

// A client that ends its sending side in the middle of a body it sends to a server can never complete that request:
// the server's connection closes (the server waits for the rest no longer), the request gets its refusal, and the
// session ends, instead of holding both connections for the idle time. Also when the end came while the server's
// name was resolving.
TEST_F(ProxyEngine, ClientEndingInsideABody) {
  std::atomic<bool> serverSawTheEnd{false};
  ScriptOrigin server({[&](int c) {
    bool closed = false;
    read_until(c, "never sent", 4000, &closed);
    serverSawTheEnd = closed;
  }});
  const uint16_t port = start({rule(0)});
  for (const std::string& to :
       {"127.0.0.1:" + std::to_string(server.port), "late.test:" + std::to_string(origin.port)}) {
    const int fd = connect_to(port);
    send_all(fd, "POST /up HTTP/1.1\r\nHost: " + to + "\r\nContent-Length: 100\r\n\r\nabc");
    if (to.starts_with("127")) {
      ASSERT_TRUE(vt_test::waitUntil([] { return proxy_live_target_count() == 1; }, 1000ms, 10ms));
    }
    shutdown(fd, SHUT_WR);
    int error = 0;
    EXPECT_EQ(read_to_end(fd, 2000, &error), "HTTP/1.1 400 Bad Request\r\nContent-Length: 15\r\n\r\n400 Bad Request")
        << to;
    EXPECT_EQ(error, 0) << to;
    close(fd);
    EXPECT_TRUE(vt_test::waitUntil([] { return proxy_live_session_count() == 0; }, 1000ms, 10ms)) << to;
  }
  EXPECT_TRUE(vt_test::waitUntil([&] { return serverSawTheEnd.load(); }, 2000ms, 10ms));
}

// A refused response gets the refusal alone, also when its server then cuts its body short or sends one that
// cannot be read; the answer after it follows.
TEST_F(ProxyEngineTwoOrigins, RefusedResponseWhoseServerFails) {
  LPCFG::http_rule_t checked = rule(0, {"contain:/cut", "contain:/badchunk"});
  LPCFG::http_response_t need;
  need.header.push_back({"X-Need", {}});
  checked.response.push_back(need);
  const uint16_t port = start({checked, rule(0)});
  const std::string want = kForbidden + ok("/next");
  for (const char* path : {"/cut", "/badchunk"}) {
    const int fd = connect_to(port);
    send_all(fd, get(path) + get_other("/next"));
    EXPECT_EQ(read_some(fd, want.size()), want) << path;
    close(fd);
  }
}

// A refused response whose body runs to its server's close settles its request at once, and its connection goes
// with it, though the server holds its end open: a request already sent on that connection gets a 502, one sent
// after the refusal a new connection.
TEST_F(ProxyEngine, RefusedResponseWithoutLength) {
  std::atomic<int> closedByProxy{0};
  const auto refuse = [&](const char* marker) {
    return [&closedByProxy, marker](int c) {
      read_until(c, marker, 3000);
      send_all(c, "HTTP/1.1 200 OK\r\nX-Block: 1\r\n\r\nabc");
      bool closed = false;
      read_until(c, "never sent", 3000, &closed);
      if (closed) ++closedByProxy;
    };
  };
  ScriptOrigin server({refuse("GET /b"), refuse("\r\n\r\n"), [](int c) {
                         read_until(c, "\r\n\r\n", 3000);
                         send_all(c, ok("b"));
                       }});
  const uint16_t port = start({blocking_rule()});
  const std::string to = "127.0.0.1:" + std::to_string(server.port);
  const auto request = [&](const std::string& path) {
    return "GET http://" + to + path + " HTTP/1.1\r\nHost: " + to + "\r\n\r\n";
  };
  const std::string badGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 15\r\n\r\n502 Bad Gateway";
  const int pipelined = connect_to(port);
  send_all(pipelined, request("/a") + request("/b"));
  EXPECT_EQ(read_some(pipelined, kForbidden.size() + badGateway.size(), 2000), kForbidden + badGateway);
  EXPECT_TRUE(vt_test::waitUntil([&] { return closedByProxy == 1; }, 1000ms, 10ms));
  close(pipelined);

  const int fd = connect_to(port);
  send_all(fd, request("/a"));
  ASSERT_EQ(read_some(fd, kForbidden.size(), 2000), kForbidden);
  send_all(fd, request("/b"));
  EXPECT_EQ(read_some(fd, ok("b").size(), 2000), ok("b"));
  EXPECT_TRUE(vt_test::waitUntil([&] { return closedByProxy == 2; }, 1000ms, 10ms));
  close(fd);
}

// An interim response meets the rule's response conditions too: one the rule refuses is left out, and the final
// response is decided on its own.
TEST_F(ProxyEngine, RefusedInterimResponse) {
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
  ScriptOrigin server({[&](int c) {
    read_until(c, "\r\n\r\n", 3000);
    send_all(c,
             hints + "HTTP/1.1 103 Early Hints\r\nX-Block: 1\r\nLink: </evil.js>; rel=preload\r\n\r\n" + ok("final"));
  }});
  const uint16_t port = start({blocking_rule()});
  const std::string to = "127.0.0.1:" + std::to_string(server.port);
  const int fd = connect_to(port);
  send_all(fd, "GET http://" + to + "/ HTTP/1.1\r\nHost: " + to + "\r\n\r\n");
  // The server's close ends the session: everything the client was sent arrives before it.
  EXPECT_EQ(read_some(fd, 1 << 16, 2000), hints + ok("final"));
  close(fd);
}

// A server that sends a response nobody asked for loses its connection, as the responses on it can no longer be
// paired with the requests: the next request to it goes on a new connection, and each answer reaches its own
// request.
TEST_F(ProxyEngine, UnsolicitedResponseClosesItsConnection) {
  std::atomic<bool> dropped{false};
  ScriptOrigin server({
      [&](int c) {
        read_until(c, "\r\n\r\n", 3000);
        send_all(c, ok("aa") + "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
        bool closed = false;
        // Kept open, the connection gets the next request: the rest of that response, then the request's own.
        if (read_until(c, "\r\n\r\n", 5000, &closed).find("\r\n\r\n") != std::string::npos)
          send_all(c, "67890" + ok("bb"));
        dropped = closed;
      },
      [&](int c) {
        read_until(c, "\r\n\r\n", 3000);
        send_all(c, ok("bb"));
      },
  });
  const uint16_t port = start({rule(0)});
  const std::string to = "127.0.0.1:" + std::to_string(server.port);
  const std::string request = "GET http://" + to + "/x HTTP/1.1\r\nHost: " + to + "\r\n\r\n";
  const int fd = connect_to(port);
  send_all(fd, request);
  EXPECT_EQ(read_some(fd, ok("aa").size()), ok("aa"));
  EXPECT_TRUE(vt_test::waitUntil([&] { return dropped.load(); }, 1500ms, 10ms));
  send_all(fd, request + get("/c"));
  EXPECT_EQ(read_some(fd, ok("bb").size() + ok("/c").size()), ok("bb") + ok("/c"));
  close(fd);
}

// The last server of a session ending does not end the session while a later request's name still resolves: that
// request gets its answer.
TEST_F(ProxyEngineTwoOrigins, TargetEndingWhileTheNextNameResolves) {
  LPCFG::http_rule_t checked = rule(0, {"contain:/cut"});
  LPCFG::http_response_t need;
  need.header.push_back({"X-Need", {}});
  checked.response.push_back(need);
  const uint16_t port = start({checked, rule(0)});
  const std::string to = "late.test:" + std::to_string(other.port);
  const int fd = connect_to(port);
  send_all(fd, get("/cut") + "GET http://" + to + "/next HTTP/1.1\r\nHost: " + to + "\r\n\r\n");
  const std::string want = kForbidden + ok("/next");
  EXPECT_EQ(read_some(fd, want.size()), want);
  close(fd);
}

// A body that runs to its server's close ends for the client by the close of its own connection, also while the
// session holds another target, and only after the answers before it.
TEST_F(ProxyEngineTwoOrigins, BodyToTheCloseClosesTheClient) {
  const uint16_t port = start({rule(0)});
  const int fd = connect_to(port);
  send_all(fd, get("/slow") + get_other("/close"));
  EXPECT_EQ(read_some(fd, 1 << 16), ok("/slow") + "HTTP/1.1 200 OK\r\nX-Mode: close\r\n\r\nuntil the end");
  EXPECT_TRUE(peer_closed(fd, 100));
  close(fd);
}

// A request that cannot be read closes the session once the answers before it are out: the pending answer, then
// the refusal. The same when its head already went to another server.
TEST_F(ProxyEngineTwoOrigins, BadRequestBehindAPendingOne) {
  const uint16_t port = start({rule(0)});
  const std::string to = "127.0.0.1:" + std::to_string(other.port);
  const std::string bad[] = {
      "BAD\x01 / HTTP/1.1\r\n\r\n",
      "POST http://" + to + "/up HTTP/1.1\r\nHost: " + to + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  const std::string want = ok("/slow") + "HTTP/1.1 400 Bad Request\r\nContent-Length: 15\r\n\r\n400 Bad Request";
  for (const std::string& request : bad) {
    const int fd = connect_to(port);
    send_all(fd, get("/slow") + request);
    EXPECT_EQ(read_some(fd, 1 << 16), want) << request;
    close(fd);
  }
}

// A body whose server goes while the client's reading is paused for it: the reading resumes, the rest of the body
// is read and dropped, and the session goes on.
TEST_F(ProxyEngineTwoOrigins, BodyWhoseServerGoesWhilePaused) {
  const uint16_t port = start({rule(0)});
  const int fd = connect_to(port);
  send_all(fd, get("/first"));
  ASSERT_EQ(read_some(fd, ok("/first").size()), ok("/first"));
  // Far more than the proxy's limit and the sockets' buffers hold, so the reading pauses.
  const size_t bodySize = 64u << 20;
  const std::string to = "127.0.0.1:" + std::to_string(other.port);
  send_all(fd, "POST http://" + to + "/early HTTP/1.1\r\nHost: " + to +
                   "\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n");
  const timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  size_t sent = 0;
  std::thread sender([&] {
    const std::string block(1 << 16, 'x');
    while (sent < bodySize) {
      const ssize_t n = send(fd, block.data(), std::min(block.size(), bodySize - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  const std::string refused = "HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(read_some(fd, refused.size(), 5000), refused);
  sender.join();
  EXPECT_EQ(sent, bodySize);
  send_all(fd, get("/after"));
  EXPECT_EQ(read_some(fd, ok("/after").size()), ok("/after"));
  close(fd);
}

// With the pending name resolutions at the engine's limit (256) a request is answered at once and a single time,
// and its body is read and dropped: the request after it is handled on its own.
TEST_F(ProxyEngineSlowResolver, ResolutionLimitWithABody) {
  const uint16_t port = start({rule(1, {"contain:/deny"}), rule(0)});
  std::vector<int> stalled;
  for (int i = 0; i < 256; ++i) {
    stalled.push_back(connect_to(port));
    send_all(stalled.back(), "GET /s HTTP/1.1\r\nHost: stall.invalid\r\n\r\n");
  }
  EXPECT_TRUE(vt_test::waitUntil([] { return g_stalledNames == 256; }, 10000ms));
  const std::string h = "Host: origin.test:" + std::to_string(origin.port) + "\r\n";
  const int fd = connect_to(port);
  send_all(fd, "POST /x HTTP/1.1\r\n" + h + "Content-Length: 9\r\n\r\n");
  for (const char* block : {"abc", "def", "ghi"}) {
    std::this_thread::sleep_for(50ms);  // each block a delivery of its own
    send_all(fd, block);
  }
  send_all(fd, "GET /deny HTTP/1.1\r\n" + h + "\r\n");
  const std::string want = "HTTP/1.1 504 Unknown Host\r\nContent-Length: 16\r\n\r\n504 Unknown Host" + kForbidden;
  EXPECT_EQ(read_some(fd, want.size()), want);
  EXPECT_TRUE(origin.lines().empty());
  close(fd);
  for (const int c : stalled) close(c);
}

// A large answer crosses whole while the reading pauses keep the waiting bytes near the limit.
TEST_F(ProxyEngine, LargeResponse) {
  const uint16_t port = start({rule(0)});
  const int fd = connect_to(port);
  send_all(fd, get("/big"));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n";
  const std::string answer = read_some(fd, head.size() + (8u << 20), 20000);
  ASSERT_EQ(answer.size(), head.size() + (8u << 20));
  EXPECT_EQ(answer.substr(0, head.size()), head);
  EXPECT_EQ(answer.find_first_not_of('x', head.size()), std::string::npos);
  close(fd);
}

// A client that sends requests without reading their answers holds the proxy's memory to the reading limit: its
// requests wait unread until it reads, and once it does every answer arrives. Behind an answer that does not come,
// only a few requests are taken however many the client sends.
TEST_F(ProxyEngine, UnreadAnswersStopTheReading) {
  std::atomic<bool> release{false};
  ScriptOrigin stalled({[&](int c) {
    read_until(c, "\r\n\r\n", 3000);
    vt_test::waitUntil([&] { return release.load(); }, 10000ms, 10ms);
    send_all(c, ok("first"));
  }});
  const uint16_t port = start({rule(1, {"contain:/deny"}), rule(0)});
  const std::string one = "GET /deny HTTP/1.1\r\n\r\n";
  {
    std::string some;
    while (some.size() < 384u * 1024) some += one;
    const size_t requests = some.size() / one.size();
    const int fd = connect_to(port);
    std::thread sender([&] { send_all(fd, some); });
    std::this_thread::sleep_for(500ms);
    const std::string answers = read_some(fd, requests * kForbidden.size(), 10000);
    sender.join();
    ASSERT_EQ(answers.size(), requests * kForbidden.size());
    EXPECT_EQ(answers.substr(answers.size() - kForbidden.size()), kForbidden);
    close(fd);
  }
  const std::string to = "127.0.0.1:" + std::to_string(stalled.port);
  const int fd = connect_to(port);
  send_all(fd, "GET http://" + to + "/ HTTP/1.1\r\nHost: " + to + "\r\n\r\n");
  std::string block;
  while (block.size() < (1u << 20)) block += one;
  const size_t before = heap_in_use();
  std::thread sender([&] {
    for (int i = 0; i < 32; ++i)
      if (send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
  });
  std::this_thread::sleep_for(3000ms);
  EXPECT_LT(heap_growth_since(before), size_t{4} << 20);
  release = true;
  const std::string want = ok("first") + kForbidden;
  // The proxy still reads what the sender piles up; on a busy machine the answers take a while.
  EXPECT_EQ(read_some(fd, want.size(), 10000).substr(0, want.size()), want);
  shutdown(fd, SHUT_RDWR);
  sender.join();
  close(fd);
}

// Answers held behind one whose server is slow count together: their servers stop being read at the limit, and
// are read again once the slow answer is out.
TEST_F(ProxyEngine, HeldAnswersStopTheirServers) {
  std::atomic<bool> release{false};
  ScriptOrigin slow({[&](int c) {
    read_until(c, "\r\n\r\n", 3000);
    vt_test::waitUntil([&] { return release.load(); }, 10000ms, 10ms);
    send_all(c, ok("first"));
  }});
  const std::string body(512 * 1024, 'y');
  ScriptOrigin bulk({[&](int c) {
    std::string in;
    for (;;) {
      const std::string more = read_until(c, "\r\n\r\n", 10000);
      if (more.empty()) return;
      in += more;
      for (size_t at; (at = in.find("\r\n\r\n")) != std::string::npos;) {
        in.erase(0, at + 4);
        send_all(c, ok(body));
      }
    }
  }});
  const uint16_t port = start({rule(0)});
  const auto request = [](uint16_t to) {
    const std::string h = "127.0.0.1:" + std::to_string(to);
    return "GET http://" + h + "/ HTTP/1.1\r\nHost: " + h + "\r\n\r\n";
  };
  std::string requests = request(slow.port);
  for (int i = 0; i < 48; ++i) requests += request(bulk.port);
  const int fd = connect_to(port);
  const size_t before = heap_in_use();
  send_all(fd, requests);
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(heap_growth_since(before), size_t{8} << 20);
  release = true;
  const std::string want = ok("first") + ok(body) + ok(body);
  const std::string got = read_some(fd, want.size(), 10000);
  ASSERT_GE(got.size(), want.size());
  EXPECT_TRUE(got.compare(0, want.size(), want) == 0);
  close(fd);
}

// A client that goes away in the middle of a large answer costs its own session only: the writes towards it fail
// instead of ending the process.
TEST_F(ProxyEngine, ClientGoneDuringALargeAnswer) {
  const uint16_t port = start({rule(0)});
  for (int i = 0; i < 3; ++i) {
    const int fd = connect_to(port);
    send_all(fd, get("/big"));
    EXPECT_FALSE(read_some(fd, 1000).empty());
    close(fd);
  }
  EXPECT_EQ(ask(port, get("/after"), ok("/after").size()), ok("/after"));
  EXPECT_TRUE(vt_test::waitUntil([] { return proxy_live_session_count() == 0; }, 5000ms, 10ms));
}

TEST_F(ProxyEngine, ConnectTunnel) {
  const uint16_t port = start({rule(0)});
  const int fd = connect_to(port);
  send_all(fd, "CONNECT " + host() + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  const std::string open = "HTTP/1.1 200 Ok\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(read_some(fd, open.size()), open);
  send_all(fd, "PING tunnel bytes");
  EXPECT_EQ(read_some(fd, 17), "PING tunnel bytes");
  close(fd);

  // Behind a pending request the tunnel's answer and bytes wait for that request's answer.
  const int behind = connect_to(port);
  send_all(behind, get("/slow") + "CONNECT " + host() + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\nPING after");
  const std::string want = ok("/slow") + open + "PING after";
  EXPECT_EQ(read_some(behind, want.size()), want);
  close(behind);

  uint16_t refused = 0;
  close(listen_socket(&refused));
  const int r = connect_to(port);
  send_all(r, "CONNECT 127.0.0.1:" + std::to_string(refused) +
                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(refused) + "\r\n\r\n");
  EXPECT_EQ(read_some(r, 100), "HTTP/1.1 504 Connect Error\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(peer_closed(r, 2000));
  close(r);
}

// A client that ends its sending side in a tunnel: its server gets every byte, then the end, and its answer comes
// back before the client's connection closes.
TEST_F(ProxyEngine, TunnelHalfClose) {
  ScriptOrigin server({[&](int c) {
    bool closed = false;
    const std::string in = read_until(c, "never sent", 5000, &closed);
    send_all(c, (closed ? "ended after " : "no end after ") + std::to_string(in.size()));
  }});
  const uint16_t port = start({rule(0)});
  const std::string to = "127.0.0.1:" + std::to_string(server.port);
  const int fd = connect_to(port);
  send_all(fd, "CONNECT " + to + " HTTP/1.1\r\nHost: " + to + "\r\n\r\n");
  const std::string open = "HTTP/1.1 200 Ok\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(read_some(fd, open.size()), open);
  send_all(fd, std::string(256 * 1024, 'z'));
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_some(fd, 1 << 16, 6000), "ended after 262144");
  EXPECT_TRUE(peer_closed(fd, 2000));
  close(fd);
}

TEST_F(ProxyEngine, ConnectErrorOfATarget) {
  const uint16_t port = start({rule(0)});
  uint16_t refused = 0;
  close(listen_socket(&refused));
  const std::string to = "127.0.0.1:" + std::to_string(refused);
  const int fd = connect_to(port);
  send_all(fd, "GET http://" + to + "/ HTTP/1.1\r\nHost: " + to + "\r\n\r\n" + "HEAD http://" + to +
                   "/ HTTP/1.1\r\nHost: " + to + "\r\n\r\n");
  const std::string want = "HTTP/1.1 504 Connect error\r\nContent-Length: 17\r\n\r\n504 Connect error";
  // The HEAD's own answer may arrive in the same read: the GET's comes first.
  EXPECT_EQ(read_some(fd, want.size()).substr(0, want.size()), want);
  close(fd);
  {
    // The HEAD may still be on its way to its target.
    std::lock_guard<std::mutex> g(driver.lock);
    driver.refuse = true;
  }
  EXPECT_EQ(ask(port, get("/a"), want.size(), 2000), want);
}

// A resolver that never answers costs its own request a "504 Unknown Host" after the time limit, and holds up
// no other session.
TEST_F(ProxyEngine, StalledResolver) {
  const uint16_t port = start({rule(0)});
  const int stalled = connect_to(port);
  const auto t0 = std::chrono::steady_clock::now();
  send_all(stalled, "GET /x HTTP/1.1\r\nHost: stall.invalid\r\n\r\n");
  EXPECT_EQ(ask(port, get("/meanwhile"), ok("/meanwhile").size()), ok("/meanwhile"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  const std::string unknown = "HTTP/1.1 504 Unknown Host\r\nContent-Length: 16\r\n\r\n504 Unknown Host";
  EXPECT_EQ(read_some(stalled, unknown.size(), 6000), unknown);
  close(stalled);
  EXPECT_EQ(
      ask(port, "GET /n HTTP/1.1\r\nHost: origin.test:" + std::to_string(origin.port) + "\r\n\r\n", ok("/n").size()),
      ok("/n"));
}

// A lookup that outlives its request's deadline keeps its place among the lookups in flight: names that stall
// the resolver cannot start threads without bound, one batch per deadline. Once those lookups return, names resolve
// again.
TEST_F(ProxyEngine, LookupsPastTheirDeadlineKeepTheirPlace) {
  const uint16_t port = start({rule(0)});
  const std::string unknown = "HTTP/1.1 504 Unknown Host\r\nContent-Length: 16\r\n\r\n504 Unknown Host";
  const std::string stall = "GET /x HTTP/1.1\r\nHost: stall.invalid\r\n\r\n";
  constexpr size_t kInFlight = 256;
  std::vector<int> clients;
  for (size_t i = 0; i < kInFlight; ++i) {
    clients.push_back(connect_to(port));
    send_all(clients.back(), stall);
  }
  ASSERT_TRUE(vt_test::waitUntil([] { return g_stalledNames == kInFlight; }, 10000ms, 10ms)) << g_stalledNames;
  for (const int fd : clients) {
    EXPECT_EQ(read_some(fd, unknown.size(), 8000), unknown);
    close(fd);
  }
  // Every request had its answer; the resolver still holds all 256 lookups.
  EXPECT_EQ(ask(port, stall, unknown.size()), unknown);
  EXPECT_EQ(g_stalledNames, kInFlight);
  g_stallResolver = false;
  const std::string byName = "GET /n HTTP/1.1\r\nHost: origin.test:" + std::to_string(origin.port) + "\r\n\r\n";
  EXPECT_TRUE(vt_test::waitUntil([&] { return ask(port, byName, ok("/n").size(), 1000) == ok("/n"); }, 5000ms, 50ms));
}

TEST_F(ProxyEngine, IdleSessionCloses) {
  ZOZIDUV::server.PROXY.HTTP_IDLE_TIMEOUT.set(1);
  const uint16_t port = start({rule(0)});
  const int fd = connect_to(port);
  send_all(fd, "GET /x HTTP/1.1\r\n");
  EXPECT_TRUE(peer_closed(fd, 5000));
  close(fd);
  EXPECT_TRUE(vt_test::waitUntil([] { return proxy_live_session_count() == 0; }, 3000ms, 10ms));
}

// Idle clients take no more than the proxy's share of the process's descriptors. At the bound a request that needs
// a new server connection, and a tunnel, fail as a refused connection does; new clients are closed at once; the
// process's other sockets keep working; once the clients are gone a client is served again.
TEST_F(ProxyEngine, IdleClientsStopShortOfTheDescriptorLimit) {
  const uint16_t port = start({rule(0)});
  const DescriptorLimit limit(128);
  const size_t bound = proxy_connection_bound();
  rlimit lowered{};
  getrlimit(RLIMIT_NOFILE, &lowered);
  ASSERT_LT(bound, lowered.rlim_cur);
  IdleClients first(port, bound - 1);
  ASSERT_TRUE(first.connected(20000));
  ASSERT_TRUE(vt_test::waitUntil([&] { return proxy_live_session_count() == bound - 1; }, 10000ms, 10ms))
      << proxy_live_session_count() << " of " << bound;

  const int last = connect_to(port);  // the last session the bound leaves room for
  send_all(last, get("/a"));
  const std::string refused = "HTTP/1.1 504 Connect error\r\nContent-Length: 17\r\n\r\n504 Connect error";
  EXPECT_EQ(read_some(last, refused.size()), refused);
  send_all(last, "CONNECT " + host() + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_EQ(read_some(last, 100), "HTTP/1.1 504 Connect Error\r\nContent-Length: 0\r\n\r\n");
  close(last);

  // Past the bound, short of what the process could hold: every one is refused, and the descriptors stay free.
  IdleClients flood(port, (lowered.rlim_cur - bound) / 2);
  ASSERT_TRUE(flood.connected(60000));
  // The event manager accepts a burst ahead of the proxy's refusals, so for a moment the accepted connections hold
  // descriptors of their own; once the proxy has refused them, the process's other sockets open again.
  const auto othersOpen = [] {
    std::vector<int> others;
    for (int i = 0; i < 16; ++i) others.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const bool all = std::all_of(others.begin(), others.end(), [](int fd) { return fd >= 0; });
    for (const int fd : others)
      if (fd >= 0) close(fd);
    return all;
  };
  EXPECT_TRUE(vt_test::waitUntil(othersOpen, 10000ms, 50ms));
  EXPECT_LE(proxy_live_session_count(), bound);
  const int after = connect_to(port);  // still at the bound: closed at once
  EXPECT_TRUE(peer_closed(after, 5000));
  close(after);

  flood.finish();
  first.finish();
  ASSERT_TRUE(vt_test::waitUntil([] { return proxy_live_session_count() == 0; }, 10000ms, 10ms));
  EXPECT_EQ(ask(port, get("/b"), ok("/b").size()), ok("/b"));
}

// A head that trickles in, a byte every 300 ms, keeps its session from being idle but not open for ever: it gets
// "408 Request Timeout" and the session closes. A session between requests that sends nothing keeps the idle rule.
TEST_F(ProxyEngine, TricklingRequestHeadTimesOut) {
  ZOZIDUV::server.PROXY.HTTP_IDLE_TIMEOUT.set(1);
  const uint16_t port = start({rule(0)});
  const int kept = connect_to(port);
  send_all(kept, get("/a"));
  EXPECT_EQ(read_some(kept, ok("/a").size()), ok("/a"));

  const std::string timeout = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 19\r\n\r\n408 Request Timeout";
  const std::string head = get("/b");
  const int fd = connect_to(port);
  const auto t0 = std::chrono::steady_clock::now();
  std::string answer;
  bool closed = false;
  for (size_t i = 0; i < head.size() && answer.empty() && !closed && std::chrono::steady_clock::now() - t0 < 6s; ++i) {
    send_all(fd, std::string_view(head).substr(i, 1));
    answer = read_until(fd, timeout, 300, &closed);
  }
  if (!closed) answer += read_until(fd, "never sent", 2000, &closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);
  EXPECT_EQ(answer, timeout);
  EXPECT_TRUE(closed);
  close(fd);

  bool keptClosed = false;
  EXPECT_EQ(read_until(kept, "never sent", 3000, &keptClosed), "");
  EXPECT_TRUE(keptClosed);
  close(kept);
}

// A pipelined head that arrived while the answer before it filled the client's connection waits unread in the proxy:
// its time there is not the client's, and what ends the session, if anything, is the idle rule, never a 408.
TEST_F(ProxyEngine, AHeadHeldBehindALargeAnswerIsNotTimedOut) {
  ZOZIDUV::server.PROXY.HTTP_IDLE_TIMEOUT.set(2);
  const std::string body(16u << 20, 'x');
  ScriptOrigin big({[&](int c) {
    read_until(c, "\r\n\r\n", 3000);
    send_all(c, ok(body));
    if (!read_until(c, "\r\n\r\n", 10000).empty()) send_all(c, ok("/b"));
  }});
  const uint16_t port = start({rule(0)});
  const std::string to = "127.0.0.1:" + std::to_string(big.port);
  const std::string second = "GET http://" + to + "/b HTTP/1.1\r\nHost: " + to + "\r\n\r\n";
  const int fd = connect_to(port);
  send_all(fd, "GET http://" + to + "/big HTTP/1.1\r\nHost: " + to + "\r\n\r\n" + second.substr(0, 8));
  std::this_thread::sleep_for(500ms);
  send_all(fd, second.substr(8));
  std::this_thread::sleep_for(3500ms);  // past the head limit, reading nothing
  const std::string got = read_some(fd, ok(body).size() + ok("/b").size(), 10000);
  EXPECT_EQ(got.find("408 Request Timeout"), std::string::npos) << got.size();
  close(fd);
}

// The first head's clock starts when the session opens: a client that sends nothing gets the 408 at the head limit
// (the idle timeout when shorter, as here) instead of holding its session until the idle rule.
TEST_F(ProxyEngine, SilentClientMeetsTheHeadLimit) {
  ZOZIDUV::server.PROXY.HTTP_IDLE_TIMEOUT.set(1);
  const uint16_t port = start({rule(0)});
  const std::string timeout = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 19\r\n\r\n408 Request Timeout";
  const int fd = connect_to(port);
  const auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  std::string answer = read_until(fd, timeout, 4000, &closed);
  if (!closed) answer += read_until(fd, "never sent", 2000, &closed);
  EXPECT_EQ(answer, timeout);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);
  close(fd);
}

// The body of a request the proxy refused is read and dropped within the head limit: one that trickles in past it
// closes the session after the refusal; one that arrives in time leaves the session serving the next request.
TEST_F(ProxyEngine, RefusedBodyHasATimeLimit) {
  ZOZIDUV::server.PROXY.HTTP_IDLE_TIMEOUT.set(2);
  const uint16_t port = start({rule(1, {"contain:/x"}), rule(0)});
  struct Case {
    const char* name;
    std::string head;
    std::string body;  // sent a byte every 300 ms
  };
  const Case cases[] = {
      {"length", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n", std::string(1000, 'a')},
      {"chunked", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n", std::string(1000, 'a')},
  };
  for (const Case& c : cases) {
    const int fd = connect_to(port);
    send_all(fd, c.head);
    EXPECT_EQ(read_some(fd, kForbidden.size()), kForbidden) << c.name;
    const auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    std::string more;
    for (size_t i = 0; i < c.body.size() && !closed && std::chrono::steady_clock::now() - t0 < 6s; ++i) {
      send_all(fd, std::string_view(c.body).substr(i, 1));
      more += read_until(fd, "never sent", 300, &closed);
    }
    EXPECT_TRUE(closed) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4000ms) << c.name;
    EXPECT_EQ(more, "") << c.name;
    close(fd);
  }

  const int fd = connect_to(port);
  send_all(fd, "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nabc");
  EXPECT_EQ(read_some(fd, kForbidden.size()), kForbidden);
  std::this_thread::sleep_for(1000ms);
  send_all(fd, "def" + get("/y"));
  EXPECT_EQ(read_some(fd, ok("/y").size()), ok("/y"));
  close(fd);
}

// A client that stops reading its answers has its head's paused time given back, and only that: stretches of
// reading each short of the head limit still meet it once they add up to it. The head never reaches the server, and
// the session ends after the answer before it.
TEST_F(ProxyEngine, PausedReadingDoesNotRestartTheHeadClock) {
  ZOZIDUV::server.PROXY.HTTP_IDLE_TIMEOUT.set(2);
  const std::string body(64u << 20, 'x');
  std::atomic<bool> secondSeen{false};
  ScriptOrigin big({[&](int c) {
    read_until(c, "\r\n\r\n", 3000);
    send_all(c, ok(body));
    if (read_until(c, "\r\n\r\n", 20000).empty()) return;
    secondSeen = true;
    send_all(c, ok("/b"));
  }});
  const uint16_t port = start({rule(0)});
  const std::string to = "127.0.0.1:" + std::to_string(big.port);
  const std::string second = "GET http://" + to + "/b HTTP/1.1\r\nHost: " + to + "\r\n\r\n";
  const int fd = connect_to(port);
  send_all(fd, "GET http://" + to + "/big HTTP/1.1\r\nHost: " + to + "\r\n\r\n" + second.substr(0, 8));
  size_t sent = 8;
  const auto take = [fd](size_t want) {
    char buf[65536];
    for (size_t got = 0; got < want && wait_readable(fd, 5000);) {
      const ssize_t n = recv(fd, buf, std::min(sizeof buf, want - got), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  };
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(1300ms);     // reading nothing, short of the limit: the proxy still reads the head
    send_all(fd, second.substr(sent++, 1));  // meets the answer piled up: the proxy stops reading
    take(8u << 20);                          // the answer drains and the proxy reads again
  }
  send_all(fd, second.substr(sent));
  std::string tail;
  bool closed = false;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!closed && std::chrono::steady_clock::now() < end && !tail.ends_with(ok("/b"))) {
    if (!wait_readable(fd, 1000)) continue;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    closed = n <= 0;
    if (n > 0) tail.append(buf, static_cast<size_t>(n));
    if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
  }
  EXPECT_TRUE(closed);
  EXPECT_FALSE(tail.ends_with(ok("/b")));
  close(fd);
  EXPECT_FALSE(secondSeen);
}

// A request that cannot be read stops the proxy's reading, so what the client sent after it is still unread when
// the proxy closes. A close with input unread resets the connection, and the reset drops what the proxy's socket
// had not sent yet: here the answers before the refusal, held up by the client's small window, and the refusal.
TEST_F(ProxyEngine, AnswersSurviveInputLeftUnreadAtTheClose) {
  const std::string body(512u << 10, 'x');
  ScriptOrigin big({[&](int c) {
    read_until(c, "\r\n\r\n", 3000);
    send_all(c, ok(body));
  }});
  const uint16_t port = start({rule(0)});
  const std::string to = "127.0.0.1:" + std::to_string(big.port);
  const std::string badRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 15\r\n\r\n400 Bad Request";
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int window = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(kLoopback);
  sa.sin_port = htons(port);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  send_all(fd, "GET http://" + to + "/big HTTP/1.1\r\nHost: " + to + "\r\n\r\n" +
                   "POST /x HTTP/1.1\r\nHost: h\r\nBad Name: v\r\nContent-Length: 16384\r\n\r\n");
  std::this_thread::sleep_for(200ms);  // the proxy has stopped reading at the bad request
  send_all(fd, std::string(16384, 'b') + get("/pipelined"));
  std::this_thread::sleep_for(500ms);  // the answers wait in the proxy's socket, and the session closes
  int error = -1;
  const std::string got = read_to_end(fd, 5000, &error);
  EXPECT_EQ(error, 0) << strerror(error) << " after " << got.size() << " bytes";
  EXPECT_EQ(got.size(), ok(body).size() + badRequest.size());
  EXPECT_TRUE(got == ok(body) + badRequest);
  close(fd);
  EXPECT_TRUE(origin.lines().empty());
}

// A client that never stops sending after its answer keeps the closing session no longer than the linger's limit
// (the sweep runs once a second). Until then the session still counts against the proxy's bound, and the client,
// reading meanwhile, gets its answer whole and the end of the proxy's sending.
TEST_F(ProxyEngine, LingerEndsAtItsTimeLimit) {
  const uint16_t port = start({rule(0)});
  const std::string badRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 15\r\n\r\n400 Bad Request";
  const int fd = connect_to(port);
  send_all(fd, "GET /x HTTP/1.1\r\nHost: h\r\nBad Name: v\r\n\r\n");
  ASSERT_TRUE(wait_readable(fd, 3000));
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // Well below the byte limit in the time limit: only the time ends the linger.
    while (!stop && std::chrono::steady_clock::now() - t0 < 10s) {
      if (send(fd, "trickle", 7, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  int error = -1;
  EXPECT_EQ(read_to_end(fd, 3000, &error), badRequest);
  EXPECT_EQ(error, 0) << strerror(error);
  EXPECT_EQ(proxy_live_session_count(), 1u);
  EXPECT_TRUE(vt_test::waitUntil([] { return proxy_live_session_count() == 0; }, 5000ms, 10ms));
  const auto lingered = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(lingered, std::chrono::milliseconds(kProxyLingerMilliseconds) - 100ms);
  EXPECT_LT(lingered, std::chrono::milliseconds(kProxyLingerMilliseconds) + 1500ms);
  stop = true;
  sender.join();
  close(fd);
}

// The linger also ends once the client has sent its byte limit, long before the time limit; and a listener's stop
// closes a lingering session at once.
TEST_F(ProxyEngine, LingerEndsAtItsByteLimitAndAtTheStop) {
  const uint16_t port = start({rule(0)});
  const std::string bad = "GET /x HTTP/1.1\r\nHost: h\r\nBad Name: v\r\n\r\n";
  for (const bool byStop : {false, true}) {
    const int fd = connect_to(port);
    send_all(fd, bad);
    ASSERT_TRUE(wait_readable(fd, 3000));
    send_all(fd, std::string(kProxyLingerBytes / 2, 'a'));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(proxy_live_session_count(), 1u) << byStop;
    const auto t0 = std::chrono::steady_clock::now();
    if (byStop)
      proxy_clear_policy_endpoints();
    else
      send_all(fd, std::string(kProxyLingerBytes, 'a'));
    EXPECT_TRUE(vt_test::waitUntil([] { return proxy_live_session_count() == 0; }, 3000ms, 5ms)) << byStop;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << byStop;
    close(fd);
  }
}

TEST_F(ProxyEngine, ConfigurationStore) {
  LPCFG::http_filter_t a("a"), b("b"), c("c");
  a.id = 1;
  b.id = 2;
  c.id = 3;
  a.proxy.addr = b.proxy.addr = c.proxy.addr = kLoopback;
  const uint16_t onDemand = proxy_listener_port_for_address(kLoopback);
  ASSERT_NE(onDemand, 0);
  EXPECT_EQ(proxy_listener_port_for_address(kLoopback), onDemand);
  a.proxy.port = b.proxy.port = onDemand;
  c.proxy.port = 0;
  proxy_reload_from_filters({&a, &b, &c});
  auto listeners = proxy_config_listeners();
  ASSERT_EQ(listeners.size(), 2u);
  EXPECT_EQ(listeners[0].port, onDemand);
  EXPECT_EQ(listeners[0].ruleSets, 2u);
  EXPECT_EQ(listeners[1].ruleSets, 1u);
  EXPECT_FALSE(listeners[0].onDemand);
  // Clearing an empty list does nothing; a failed bind leaves nothing behind.
  proxy_stop_dynamic_listeners();
  EXPECT_EQ(proxy_listener_port_for_address(0x0A0B0C0D), 0);
  EXPECT_EQ(proxy_config_listeners().size(), 2u);
  proxy_reload_from_filters({});
  EXPECT_TRUE(proxy_config_listeners().empty());
}

struct Listed {
  std::vector<uint64_t> added, removed;
};

Listed list(proxy::CmdListener& monitor, uint64_t session) {
  std::string reply;
  monitor.listRows(session, reply);
  CommandStreamIn in(reply);
  Listed out;
  for (uint32_t n = in.readU32(); n > 0; --n) out.added.push_back(in.readU64());
  for (uint32_t n = in.readU32(); n > 0; --n) out.removed.push_back(in.readU64());
  return out;
}

struct Described {
  uint64_t parent = 0;
  uint32_t localAddress = 0;
  uint16_t localPort = 0;
  std::string logId, name;
};

bool describe(proxy::CmdListener& monitor, uint64_t key, Described& out, size_t extra = 0) {
  std::string payload;
  CommandStreamOut(payload).writeU64(key);
  payload.append(extra, '\xff');
  std::string reply;
  if (!monitor.describeRow(payload, reply)) return false;
  CommandStreamIn in(reply);
  out.parent = in.readU64();
  out.localAddress = in.readU32();
  out.localPort = in.readU16();
  in.readU32();
  in.readU16();
  out.logId = in.readString();
  out.name = in.readString();
  return true;
}

// The monitor's rows: a first list of everything, then only changes; the details of a listener and a client.
TEST_F(ProxyEngine, MonitorRows) {
  proxy::CmdListener monitor;  // module 30 is the proxy's own already: this one only answers the calls below
  const uint16_t port = start({rule(0)});
  const Listed first = list(monitor, 1);
  ASSERT_EQ(first.added.size(), 1u);
  EXPECT_TRUE(first.removed.empty());
  const Listed second = list(monitor, 1);
  EXPECT_TRUE(second.added.empty() && second.removed.empty());
  Described listener;
  ASSERT_TRUE(describe(monitor, first.added[0], listener, 8));
  EXPECT_EQ(listener.parent, 0u);
  EXPECT_EQ(listener.localPort, port);
  EXPECT_EQ(listener.logId.substr(0, 10), "#00000000.");
  EXPECT_EQ(listener.logId.size(), 18u);
  EXPECT_EQ(listener.name, "");

  const int fd = connect_to(port);
  ASSERT_TRUE(vt_test::waitUntil([&] { return proxy_live_session_count() == 1; }, 3000ms, 5ms));
  const Listed opened = list(monitor, 1);
  ASSERT_EQ(opened.added.size(), 1u);
  Described client;
  ASSERT_TRUE(describe(monitor, opened.added[0], client));
  EXPECT_EQ(client.parent, first.added[0]);
  EXPECT_EQ(client.name, "web");
  close(fd);
  ASSERT_TRUE(vt_test::waitUntil([] { return proxy_live_session_count() == 0; }, 3000ms, 5ms));
  EXPECT_EQ(list(monitor, 1).removed, opened.added);
  EXPECT_FALSE(describe(monitor, opened.added[0], client));
  std::string reply;
  EXPECT_THROW(monitor.describeRow(std::string(7, '\0'), reply), const char*);
  EXPECT_FALSE(monitor.handleCommand(nullptr, 3, {}, reply));
  // A session that ended hears nothing more; a new one starts with the full list.
  monitor.sessionEnded(1);
  EXPECT_EQ(list(monitor, 1).added, first.added);
}

}  // namespace
