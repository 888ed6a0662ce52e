#pragma once
// TCP clients in a child process, so that only the server's ends of their connections count against a descriptor
// limit the test lowered for its own process: each connects to the target (bound to the next of the source
// addresses, when there are any), sends its first bytes and holds on until the test lets them all go.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vt_test {

class ChildClients {
public:
  struct Options {
    std::vector<uint32_t> sources;       // host-order addresses to bind to in turn; none: the system's choice
    std::chrono::microseconds pause{0};  // after each client's first bytes
    // A server out of descriptors accepts no more: with a limit, a connect that fails within it is closed and the
    // next client tried; without, the first that fails ends the child, and finish() says so.
    int connectSeconds = 0;
  };

  ChildClients(uint32_t address, uint16_t port, size_t count, const std::string& hello, const Options& options) {
    // The child takes the hard limit: the test may have lowered the soft one for its own side.
    rlimit full{};
    getrlimit(RLIMIT_NOFILE, &full);
    full.rlim_cur = full.rlim_max;
    std::vector<sockaddr_in> sources(options.sources.size());
    for (size_t a = 0; a < sources.size(); ++a) {
      sources[a].sin_family = AF_INET;
      sources[a].sin_addr.s_addr = htonl(options.sources[a]);
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(address);
    target.sin_port = htons(port);
    int release[2];
    if (pipe2(done_, O_CLOEXEC) != 0) return;
    if (pipe2(release, O_CLOEXEC) != 0) {
      close_done();
      return;
    }
    child_ = fork();
    if (child_ == 0) {
      // System calls only: the parent's other threads may have held any lock at the fork.
      close(done_[0]);
      close(release[1]);
      if (setrlimit(RLIMIT_NOFILE, &full) != 0) _exit(1);
      const timeval limit{options.connectSeconds, 0};
      for (size_t i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) _exit(1);
        if (options.connectSeconds != 0) setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const bool bound =
            sources.empty() ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&sources[i % sources.size()]), sizeof(sockaddr_in)) == 0;
        const bool made = bound && ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
        if (!made) {
          if (options.connectSeconds == 0) _exit(1);
          // A connect past its time limit goes on in the background and would reach the server later, out of
          // order: closed, it does not.
          close(fd);
          continue;
        }
        (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);  // may meet a closed connection
        if (options.pause.count() != 0) usleep(static_cast<useconds_t>(options.pause.count()));
      }
      const char byte = 0;
      if (write(done_[1], &byte, 1) != 1) _exit(1);
      char wait;
      _exit(read(release[0], &wait, 1) == 0 ? 0 : 1);  // until the parent closes its end
    }
    close(release[0]);
    if (child_ < 0) {
      close(release[1]);
      close_done();
      return;
    }
    close(done_[1]);
    done_[1] = -1;
    release_ = release[1];
  }
  ~ChildClients() { (void)finish(); }
  ChildClients(const ChildClients&) = delete;
  ChildClients& operator=(const ChildClients&) = delete;

  bool started() const { return child_ > 0; }
  // Whether the child is done with every client (or gone) within `ms`.
  bool connected(int ms) {
    pollfd finished{done_[0], POLLIN, 0};
    return child_ > 0 && poll(&finished, 1, ms) > 0;
  }
  // Closes every client; true when the child made all of them. A child still not gone after `limit` (stuck in a
  // connect) is killed, and finish() says so and returns false.
  bool finish(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (child_ <= 0) return false;
    close(release_);
    release_ = -1;
    close_done();
    int status = 0;
    pid_t waited = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while ((waited = waitpid(child_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) usleep(10000);
    if (waited == 0) {
      std::fprintf(stderr, "child clients %d still running after %lld ms: killed\n", static_cast<int>(child_),
                   static_cast<long long>(limit.count()));
      kill(child_, SIGKILL);
      (void)waitpid(child_, &status, 0);
    }
    const bool made = waited == child_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    child_ = -1;
    return made;
  }

private:
  void close_done() {
    for (int& fd : done_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  pid_t child_ = -1;
  int done_[2] = {-1, -1};
  int release_ = -1;
};

}  // namespace vt_test
