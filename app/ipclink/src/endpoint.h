// One end of a bridge connection: the socket, its lock and the closed flag.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace bridge {

// Limit of the waits of one raw read or write: each wait for the socket lasts at most `perWaitMs` (negative = no
// limit), and none goes past `deadlineMs` on the monotonic clock (0 = none).
struct WaitLimit {
  int perWaitMs = -1;
  int64_t deadlineMs = 0;
  // When not 0: once the first byte has arrived, the rest must follow within this many ms.
  uint32_t restWithinMs = 0;
};

int64_t monotonicMs();

class Endpoint {
public:
  enum class Io { Ok, Error, Timeout };

  Endpoint(int fd, bool serverEnd) : fd_(fd), serverEnd_(serverEnd) {}
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // `deadlineOut`, when given, receives the deadline in force at the end (tightened by restWithinMs).
  Io read(void* buffer, size_t n, WaitLimit limit, int64_t* deadlineOut = nullptr);
  Io write(const iovec* parts, int count, WaitLimit limit);

  // Marks the end closed and shuts the socket down, so a thread waiting on it wakes with an error. The descriptor
  // itself is released with the endpoint, never while another thread may still wait on it.
  void close();
  // Shuts the socket down without marking it closed (the server's stop).
  void disconnect();
  // For an end that expects nothing from its peer right now: false when the end is closed, the peer has hung up
  // or failed, or bytes arrived unasked.
  bool quietAndOpen();

  int fd() const { return fd_; }
  bool serverEnd() const { return serverEnd_; }

private:
  bool waitFor(short events, WaitLimit limit, bool& timedOut);

  std::mutex lock_;
  bool closed_ = false;
  const int fd_;
  const bool serverEnd_;
};

}  // namespace bridge
