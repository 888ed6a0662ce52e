// Our engine against strongSwan's charon in a second network namespace: the sockets of namespace A on ports 500
// and 4500 that the test carries our engine's datagrams over, and the reception of charon's IKE messages.
#pragma once

#include <ike/ike_event.h>
#include <ike/in_message.h>
#include <ike/out_message.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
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

inline int bound_socket(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(kAddrA);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return -1;
  return fd;
}

// Opens the sockets inside the namespace: a thread's network namespace is its own, and a socket stays in the one
// it was made in.
inline bool open_sockets(const std::string& ns, Sockets& s) {
  std::thread opener([&] {
    const int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) {
      s.fd500 = bound_socket(500);
      s.fd4500 = bound_socket(4500);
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
      const ssize_t n = recv(fds[k].fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) continue;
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

inline uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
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

}  // namespace ike2_charon
