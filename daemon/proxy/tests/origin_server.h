/*
 * Gives a test both ends of a connection: plain blocking sockets for the client and a real
 * listening server for the far side. Origin runs one accepting thread and one thread per
 * connection, which collects bytes, cuts them into requests and picks the answer by path. The
 * threads share lines_ under lock_ and the stop_ flag, which they look at between polls of 100 ms.
 * The reading helpers take a time limit, so a silent peer fails a test instead of hanging it.
 */
#pragma once
// What the proxy's socket tests share: blocking client sockets with time limits, and an origin server scripted by
// the request path that records every request line it reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace proxy_origin {

inline constexpr uint32_t kLoopback = 0x7F000001;

// Port 0 lets the kernel choose a free port, so tests running side by side do not collide;
// getsockname() then reads back which one it was. The caller owns the returned descriptor.
inline int listen_socket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(kLoopback);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(listen(fd, 64), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// A hang-up or socket error counts as readable too, so the recv() that follows sees the close. A
// timeout and a failed poll() both give false.
inline bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// Reads until the peer closes, `want` bytes arrived or the time is up.
inline std::string read_some(int fd, size_t want, int ms = 3000) {
  std::string out;
  // One deadline for the whole call: bytes trickling in do not extend it, as each poll gets only
  // the time left.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd, static_cast<int>(left.count()))) break;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

inline bool peer_closed(int fd, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (!wait_readable(fd, 100)) continue;
    char c;
    // Bytes still in flight are read and thrown away, because the close only shows after them. A
    // reset counts as closed too.
    const ssize_t n = recv(fd, &c, 1, 0);
    if (n <= 0) return true;
  }
  return false;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only a part, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
    // into an error return instead of a SIGPIPE that would kill the test program.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

inline int connect_to(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(kLoopback);
  sa.sin_port = htons(port);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// An origin that answers by the request path, and records every request line it read. "/close" answers without
// a length and closes; "/continue" sends 100 Continue before reading the body; "/big" sends 8 MiB; "/echo" is not
// HTTP: every byte comes back. "/slow" answers after 300 ms; "/cut" promises 100 bytes, sends 3 and closes;
// "/badchunk" sends a head and a broken chunk size; "/early" reads no body: 413 after 500 ms, then it closes.
class Origin {
public:
  Origin() {
    // The socket listens before the thread starts, so port is already set when the constructor
    // returns.
    fd_ = listen_socket(&port);
    thread_ = std::thread([this] { run(); });
  }
  ~Origin() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    // The accepting thread is joined first because it appends to conns_; only then can the list be
    // walked. The listening descriptor is closed last, so its number cannot be reused while that
    // thread still polls it.
    thread_.join();
    for (std::thread& t : conns_) t.join();
    close(fd_);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }
  uint16_t port = 0;

private:
  void run() {
    while (!stop_) {
      if (!wait_readable(fd_, 100)) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string in;
    bool echo = false;
    bool continued = false;
    while (!stop_) {
      if (!wait_readable(c, 100)) continue;
      char buf[65536];
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (echo) {
        send_all(c, std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      in.append(buf, static_cast<size_t>(n));
      // PING turns the connection into a raw echo: what has arrived goes back here, later bytes in
      // the branch above.
      if (in.rfind("PING", 0) == 0) {
        echo = true;
        send_all(c, in);
        continue;
      }
      // One read may bring several pipelined requests or half of one, so this loop answers what is
      // complete and leaves the rest in the buffer.
      for (;;) {
        const size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) break;
        const std::string head = in.substr(0, end + 4);
        const std::string line = head.substr(0, head.find("\r\n"));
        size_t length = 0;
        const size_t cl = head.find("Content-Length: ");
        if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
        // The text between the first and the last blank: in GET /slow HTTP/1.1 these are at 3 and
        // 9, so 5 characters from 4 on.
        const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
        if (path == "/early") {
          {
            std::lock_guard<std::mutex> g(lock_);
            lines_.push_back(line);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          send_all(c, "HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n");
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          close(c);
          return;
        }
        const bool expect = head.find("Expect: 100-continue") != std::string::npos;
        if (expect && !continued && in.size() < end + 4 + length) {
          send_all(c, "HTTP/1.1 100 Continue\r\n\r\n");
          continued = true;
        }
        if (in.size() < end + 4 + length) break;
        continued = false;
        const std::string body = in.substr(end + 4, length);
        in.erase(0, end + 4 + length);
        {
          // Recorded before the answer goes out, so a test that has the answer finds the line.
          std::lock_guard<std::mutex> g(lock_);
          lines_.push_back(line);
        }
        if (path == "/204") {
          send_all(c, "HTTP/1.1 204 No Content\r\n\r\n");
        } else if (path == "/304") {
          send_all(c, "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n");
        } else if (path == "/close") {
          send_all(c, "HTTP/1.1 200 OK\r\nX-Mode: close\r\n\r\nuntil the end");
          shutdown(c, SHUT_RDWR);
          close(c);
          // Returns past the close() at the end of serve(), which would close the descriptor a
          // second time.
          return;
        } else if (path == "/slow") {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/slow");
        } else if (path == "/cut") {
          send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
          close(c);
          return;
        } else if (path == "/badchunk") {
          send_all(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
        } else if (path == "/big") {
          send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n");
          send_all(c, std::string(8u << 20, 'x'));
        } else if (line.rfind("HEAD ", 0) == 0) {
          send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
        } else {
          const std::string text = body.empty() ? path : body;
          send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
        }
      }
    }
    close(c);
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace proxy_origin
