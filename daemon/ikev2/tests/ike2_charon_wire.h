// Our engine against strongSwan's charon in a second network namespace: the sockets of namespace A on ports 500
// and 4500 that the test carries our engine's datagrams over, the reception of charon's IKE messages, and a Peer
// (namespaces, sockets and one charon) that the cases of a fixture share.
//
// A fixture keeps one Peer for all its cases (setting up namespaces and starting charon takes about a second, and
// CTest runs every case of a program that is registered WHOLE in one process, see vt_add_tests):
//
//   class MyCharonTest : public ::testing::Test {
//   protected:
//     static void SetUpTestSuite() { peer = new ike2_charon::Peer("my"); }  // tag: a few letters, unique per file
//     static void TearDownTestSuite() { delete peer; peer = nullptr; }
//     void SetUp() override {
//       if (const std::string why = vt_test::strongswan::missing(); !why.empty()) GTEST_SKIP() << why;
//       ASSERT_TRUE(peer->ok());
//       ike2_charon::current_sockets() = &peer->sockets();  // where the engine's send hook (send_datagram) writes
//     }
//     void TearDown() override { ike2_charon::current_sockets() = nullptr; }
//     static ike2_charon::Peer* peer;
//   };
//   ike2_charon::Peer* MyCharonTest::peer = nullptr;
//
//   // In a case: charon with these settings (started again only when they differ from the running charon's) and
//   // this case's connections and secrets; no SA and no datagram of an earlier case is left.
//   ASSERT_TRUE(peer->start(ike2_charon::kQuickRetransmits)) << peer->tail();
//   ASSERT_TRUE(peer->load(conf)) << peer->tail();
//   std::thread initiate([] { peer->charon().swanctl("--initiate --child c --timeout 6", nullptr, 10); });
//   ike2_charon::Received r;
//   while (ike2_charon::receive(peer->sockets(), r, std::chrono::seconds(5))) ...;
//   const std::string log = peer->log();  // charon's log since load()
//   peer->reset();                        // ends charon's SAs, so the swanctl above returns
//   initiate.join();

#include <wire/bytes.h>
#include <ike/ike_event.h>
#include <ike/in_message.h>
#include <ike/out_message.h>
#include <vt_test/strongswan.h>
#include <vt_test/wait.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ike2_charon {

using Bytes = std::vector<uint8_t>;

// Namespace A (ours) and B (charon's).
inline constexpr uint32_t kAddrA = 0xC0000201, kAddrB = 0xC0000202;

struct Sockets {
  int fd500 = -1, fd4500 = -1;
  Sockets() = default;
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  ~Sockets() {
    if (fd500 >= 0) close(fd500);
    if (fd4500 >= 0) close(fd4500);
  }
};

// The sockets the engine's send hook writes to.
inline Sockets*& current_sockets() {
  static Sockets* sockets = nullptr;
  return sockets;
}

inline bool send_datagram(const IkeEndpointRecord& remote, const IkeEndpointRecord& local, const uint8_t* bytes,
                          uint16_t length) {
  Sockets* s = current_sockets();
  if (s == nullptr) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(remote.port);
  to.sin_addr.s_addr = htonl(remote.address);
  const int fd = local.port == 4500 ? s->fd4500 : s->fd500;
  return sendto(fd, bytes, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == length;
}

inline int bound_socket(uint16_t port, uint32_t address = kAddrA) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return -1;
  return fd;
}

// Opens the sockets inside the namespace: a thread's network namespace is its own, and a socket stays in the one
// it was made in.
inline bool open_sockets(const std::string& ns, Sockets& s, uint32_t address = kAddrA) {
  std::thread opener([&] {
    const int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) {
      s.fd500 = bound_socket(500, address);
      s.fd4500 = bound_socket(4500, address);
    }
    close(nsfd);
  });
  opener.join();
  return s.fd500 >= 0 && s.fd4500 >= 0;
}

struct Received {
  Bytes bytes;     // from the IKE header on
  Bytes datagram;  // as received (with the non-ESP marker on 4500)
  uint16_t localPort = 0;
  // Where it came from (host order).
  uint32_t fromAddress = 0;
  uint16_t fromPort = 0;
};

// The next IKE message of charon on either port within the time, without the non-ESP marker.
inline bool receive(Sockets& s, Received& out, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{s.fd500, POLLIN, 0}, {s.fd4500, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      if ((fds[k].revents & POLLIN) == 0) continue;
      Bytes buffer(65536);
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t n =
          recvfrom(fds[k].fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n <= 0) continue;
      out.fromAddress = ntohl(from.sin_addr.s_addr);
      out.fromPort = ntohs(from.sin_port);
      buffer.resize(static_cast<size_t>(n));
      out.datagram = buffer;
      if (k == 1) {
        if (buffer.size() < 4 || buffer[0] != 0 || buffer[1] != 0 || buffer[2] != 0 || buffer[3] != 0) continue;
        buffer.erase(buffer.begin(), buffer.begin() + 4);  // ESP in UDP is not for these tests
      }
      if (buffer.size() < 28) continue;
      out.bytes = std::move(buffer);
      out.localPort = k == 0 ? 500 : 4500;
      return true;
    }
  }
}

// The request that makes our initiator SA.
class CreateRequest : public IkeRequest {
public:
  IkeEvent* clone() override {
    if (isHeapOwned()) return this;
    auto* copy = new CreateRequest(*this);
    copy->markHeapCopy();
    return copy;
  }
  uint32_t kind() const override { return IKE_REQ_CREATE_IPSEC_SA; }
  bool isReadyFor(IkeSa*) const override { return true; }
};

// charon's log levels that put its keys in the log ("Sk_d secret" and so on), and retransmissions that give up
// within a few seconds.
inline constexpr const char* kKeyLog = "default = 1\n    ike = 4\n    enc = 1\n    flush_line = yes";
inline constexpr const char* kQuickRetransmits =
    "retransmit_tries = 2\n  retransmit_timeout = 1\n  retransmit_base = 1.4";

// Drops the datagrams queued on the sockets.
inline void drain(Sockets& s) {
  uint8_t buffer[65536];
  for (const int fd : {s.fd500, s.fd4500})
    while (fd >= 0 && recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {}
}

// Namespaces A (ours, with the sockets) and B, and charon in B, for the cases of a fixture (see the top).
class Peer {
public:
  explicit Peer(const std::string& tag) : dir_("ike2_charon_" + tag), ns_(tag) {
    if (ns_.ok()) open_sockets(ns_.a(), sockets_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return ns_.ok() && sockets_.fd500 >= 0 && sockets_.fd4500 >= 0; }
  Sockets& sockets() { return sockets_; }
  const vt_test::strongswan::NetnsPair& ns() const { return ns_; }
  // The running charon (after start()); its folder holds swanctl/ for certificates and keys.
  vt_test::strongswan::Charon& charon() { return *charon_; }

  // charon with these lines of its section and log levels; a running one with the same is kept.
  bool start(const std::string& settings = kQuickRetransmits, const std::string& log = kKeyLog) {
    if (charon_ != nullptr && running_ && settings == settings_ && log == log_) return true;
    charon_.reset();
    // A folder per run: the new charon's log holds only its own lines.
    charon_ = std::make_unique<vt_test::strongswan::Charon>(ns_.b(), dir_.path() + "/b" + std::to_string(runs_++));
    charon_->options.settings = settings_ = settings;
    charon_->options.log = log_ = log;
    logStart_ = 0;
    running_ = charon_->start();
    return running_;
  }

  // Replaces charon's connections and secrets by `conf` (swanctl.conf), after reset().
  bool load(const std::string& conf) {
    if (charon_ == nullptr || !running_) return false;
    reset();
    charon_->writeSwanctlConf(conf);
    logStart_ = charon_->log().size();
    loaded_ = true;
    return charon_->loadAll();
  }

  // Ends every IKE SA of charon, established or not, without waiting for the peer (a swanctl --initiate waiting on
  // one returns), and drops the datagrams queued on our sockets, so that the next case starts clean.
  void reset() {
    if (charon_ != nullptr && running_ && loaded_) {
      // One shell in charon's namespace lists the SAs ("c: #3, ESTABLISHED, ...") and ends each.
      const std::string& dir = charon_->dir();
      const std::string env = "STRONGSWAN_CONF=" + dir + "/strongswan.conf SWANCTL_DIR=" + dir + "/swanctl";
      ns_.runIn(ns_.b(), dir,
                "for id in $(env " + env +
                    " timeout 5 swanctl --list-sas | sed -n 's/^[^ :]*: #\\([0-9]*\\),.*/\\1/p');"
                    " do env " +
                    env + " timeout 5 swanctl --terminate --force --ike-id $id; done >>swanctl.log 2>&1");
      loaded_ = false;
    }
    drain(sockets_);
  }

  // Stops charon; the next start() begins a new one.
  void stop() {
    if (charon_ != nullptr) charon_->stop();
    running_ = false;
  }

  // charon's log since the last load().
  std::string log() const {
    if (charon_ == nullptr) return "";
    const std::string all = charon_->log();
    return all.size() >= logStart_ ? all.substr(logStart_) : all;
  }
  std::string tail(int lines = 20) const { return charon_ == nullptr ? "no charon" : charon_->tail(lines); }

private:
  vt_test::strongswan::Scratch dir_;
  vt_test::strongswan::NetnsPair ns_;
  Sockets sockets_;
  std::unique_ptr<vt_test::strongswan::Charon> charon_;
  std::string settings_, log_;
  size_t logStart_ = 0;
  unsigned runs_ = 0;
  bool running_ = false;
  bool loaded_ = false;  // connections loaded since the last reset(): charon may hold SAs
};

}  // namespace ike2_charon
