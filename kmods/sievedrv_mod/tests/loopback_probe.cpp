// The service side of a redirected connection, for the loopback network-namespace test. Two modes:
//   loopback_probe engine DEVICE SECONDS
//     takes the engine's channel at DEVICE as the daemon does (kernel_link), gives it the interface table and three
//     filters: loopback<port=8080> on TCP to 198.51.100.0/24 port 80, loopback_in<addr=192.0.2.5 port=3128> on TCP
//     to 192.0.2.5 port 80, and one passing everything else; then serves on 8080 and 3128.
//   loopback_probe sockopt SECONDS
//     serves on 8080 and 3128 without the engine (for connections the kernel's own NAT redirected).
// Each accepted connection reads its request and is answered "HTTP/1.0 200 OK" with one line: on 8080 the
// destination the client addressed ("orig A.B.C.D:PORT", asked of the engine through
// kcall_fw_loopback_get_orig_info, or of the kernel through SO_ORIGINAL_DST; "orig none" when not known), on 3128
// "service 3128". "ready" on standard output once it serves; it ends after SECONDS.
#include <kernel_link/kcall_stubs.h>

#include <arpa/inet.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kernel_link::Range16;

uint32_t addr(const char* text) { return ntohl(inet_addr(text)); }

void put(Range16& r, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) r[at + i] = uint8_t(v >> (8 * i));
}

// {address low, port word low, address high, port word high}.
Range16 range(uint32_t lo, uint32_t hi, uint32_t port_lo, uint32_t port_hi) {
  Range16 r{};
  put(r, 0, lo);
  put(r, 4, port_lo);
  put(r, 8, hi);
  put(r, 12, port_hi);
  return r;
}

const Range16 kAny = range(0, 0xFFFFFFFF, 0, 0xFFFFFFFF);

bool push(uint64_t handle, const char* name, Range16 local, Range16 remote, const char* proc) {
  kernel_link::StaticFilter f;
  f.handle = handle;
  f.kind = 2;  // pass
  f.name = name;
  f.local = {local};
  f.remote = {remote};
  if (proc) {
    f.flags = 2;
    f.procedures = {proc};
  }
  return kernel_link::kcall_filt_push_static_filter(0, f, false).has_value();
}

int listener(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0) {
    std::fprintf(stderr, "cannot listen on port %u: %s\n", unsigned(port), std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

std::string endpoint(uint32_t a, uint16_t port) {
  char b[32];
  std::snprintf(b, sizeof(b), "%u.%u.%u.%u:%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF, unsigned(port));
  return b;
}

// The destination the client addressed, from the engine or from the kernel's NAT.
std::string orig_of(int fd, bool engine) {
  sockaddr_in peer{}, own{};
  socklen_t n = sizeof(peer);
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n);
  n = sizeof(own);
  getsockname(fd, reinterpret_cast<sockaddr*>(&own), &n);
  if (!engine) {
    sockaddr_in orig{};
    n = sizeof(orig);
    if (getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &orig, &n) != 0) return "none";
    return endpoint(ntohl(orig.sin_addr.s_addr), ntohs(orig.sin_port));
  }
  // The key: the accepted connection's remote endpoint, then its local one; port words {port, 0, 6}.
  uint8_t key[16];
  auto put_word = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) key[at + i] = uint8_t(v >> (8 * i));
  };
  put_word(0, ntohl(peer.sin_addr.s_addr));
  put_word(4, 6u << 24 | ntohs(peer.sin_port));
  put_word(8, ntohl(own.sin_addr.s_addr));
  put_word(12, 6u << 24 | ntohs(own.sin_port));
  uint64_t filter = 0, connection = 0;
  if (!kernel_link::kcall_fw_loopback_get_orig_info(key, &filter, &connection)) return "none";
  const uint32_t a = uint32_t(key[0]) | uint32_t(key[1]) << 8 | uint32_t(key[2]) << 16 | uint32_t(key[3]) << 24;
  const uint16_t p = uint16_t(key[4] | key[5] << 8);
  std::printf("filter %llu connection %llu\n", static_cast<unsigned long long>(filter),
              static_cast<unsigned long long>(connection));
  return endpoint(a, p);
}

void serve(int fd, uint16_t port, bool engine) {
  // The request's head, read for at most two seconds.
  std::string request;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char b[1024];
    const ssize_t n = recv(fd, b, sizeof(b), 0);
    if (n <= 0) break;
    request.append(b, size_t(n));
  }
  const std::string line = port == 8080 ? "orig " + orig_of(fd, engine) : "service " + std::to_string(port);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(line.size() + 1) +
                             "\r\nConnection: close\r\n\r\n" + line + "\n";
  send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const bool engine = argc == 4 && std::strcmp(argv[1], "engine") == 0;
  if (!engine && !(argc == 3 && std::strcmp(argv[1], "sockopt") == 0)) {
    std::fprintf(stderr, "usage: loopback_probe engine DEVICE SECONDS | loopback_probe sockopt SECONDS\n");
    return 2;
  }
  const int seconds = std::atoi(argv[argc - 1]);
  if (seconds <= 0 || seconds > 600) {
    std::fprintf(stderr, "SECONDS must be 1 to 600\n");
    return 2;
  }
  if (engine) {
    uint32_t error = 0;
    if (!kernel_link::kcall_init_at(argv[2], nullptr, &error)) {
      std::fprintf(stderr, "cannot open the engine's channel at %s (error %u)\n", argv[2], error);
      return 1;
    }
    const uint32_t tcp = 6u << 24;
    // A filter pushed later is looked at earlier: the one passing everything goes first.
    if (!kernel_link::kcall_niid_update({{"veng", {addr("192.0.2.5")}}}) || !push(3, "all", kAny, kAny, nullptr) ||
        !push(2, "lbin", range(addr("192.0.2.5"), addr("192.0.2.5"), tcp | 80, tcp | 80), kAny,
              "loopback_in<addr=192.0.2.5 port=3128>") ||
        !push(1, "lb", kAny, range(addr("198.51.100.0"), addr("198.51.100.255"), tcp | 80, tcp | 80),
              "loopback<port=8080>")) {
      std::fprintf(stderr, "the engine refused the interface table or a filter\n");
      return 1;
    }
  }
  const std::vector<std::pair<int, uint16_t>> fds = {{listener(8080), 8080}, {listener(3128), 3128}};
  std::printf("ready\n");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> p;
    for (const auto& [fd, port] : fds) p.push_back({fd, POLLIN, 0});
    if (poll(p.data(), nfds_t(p.size()), 200) <= 0) continue;
    for (size_t i = 0; i < p.size(); ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      const int c = accept4(fds[i].first, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) serve(c, fds[i].second, engine);
    }
  }
  if (engine) kernel_link::kcall_fini();
  return 0;
}
