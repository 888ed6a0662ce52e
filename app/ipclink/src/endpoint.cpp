#include "endpoint.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace bridge {

int64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Endpoint::~Endpoint() {
  if (fd_ >= 0) ::close(fd_);
}

void Endpoint::close() {
  std::lock_guard<std::mutex> g(lock_);
  if (closed_ || fd_ < 0) return;
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

void Endpoint::disconnect() {
  std::lock_guard<std::mutex> g(lock_);
  if (!closed_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool Endpoint::quietAndOpen() {
  std::lock_guard<std::mutex> g(lock_);
  if (closed_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  return r == 0;
}

bool Endpoint::waitFor(short events, WaitLimit limit, bool& timedOut) {
  timedOut = false;
  for (;;) {
    int ms = limit.perWaitMs;
    if (limit.deadlineMs) {
      const int64_t left = std::max<int64_t>(0, limit.deadlineMs - monotonicMs());
      ms = ms < 0 ? static_cast<int>(std::min<int64_t>(left, INT32_MAX))
                  : std::min<int>(ms, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
    }
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return true;  // readable, writable, hung up or failed: the next call tells which
    if (r == 0) {
      timedOut = true;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

Endpoint::Io Endpoint::read(void* buffer, size_t n, WaitLimit limit, int64_t* deadlineOut) {
  auto* p = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < n) {
    ssize_t r;
    int err = 0;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (closed_) return Io::Error;
      r = ::recv(fd_, p + got, n - got, MSG_DONTWAIT);
      if (r < 0) err = errno;
    }
    if (r > 0) {
      if (got == 0 && limit.restWithinMs) {
        const int64_t rest = monotonicMs() + limit.restWithinMs;
        if (!limit.deadlineMs || rest < limit.deadlineMs) limit.deadlineMs = rest;
      }
      got += static_cast<size_t>(r);
      if (deadlineOut) *deadlineOut = limit.deadlineMs;
      continue;
    }
    if (r == 0) return Io::Error;  // the peer has gone
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Io::Error;
    bool timedOut = false;
    if (!waitFor(POLLIN, limit, timedOut)) return timedOut ? Io::Timeout : Io::Error;
  }
  return Io::Ok;
}

Endpoint::Io Endpoint::write(const iovec* parts, int count, WaitLimit limit) {
  std::vector<iovec> left(parts, parts + count);
  size_t first = 0;
  while (first < left.size()) {
    if (left[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = left.data() + first;
    msg.msg_iovlen = left.size() - first;
    ssize_t r;
    int err = 0;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (closed_) return Io::Error;
      r = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r < 0) err = errno;
    }
    if (r >= 0) {
      auto sent = static_cast<size_t>(r);
      while (first < left.size() && sent >= left[first].iov_len) {
        sent -= left[first].iov_len;
        ++first;
      }
      if (first < left.size()) {
        left[first].iov_base = static_cast<char*>(left[first].iov_base) + sent;
        left[first].iov_len -= sent;
      }
      continue;
    }
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Io::Error;
    bool timedOut = false;
    if (!waitFor(POLLOUT, limit, timedOut)) return timedOut ? Io::Timeout : Io::Error;
  }
  return Io::Ok;
}

}  // namespace bridge
