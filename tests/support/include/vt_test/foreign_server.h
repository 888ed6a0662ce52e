#pragma once
// A stand-in for the daemon's bridge socket run by another user: a child process that listens on the socket path
// as `uid` and answers code 0 to every request it reads. Counts the bytes clients sent it, so a test can tell
// that a client refused it before sending anything. Header only: only programs that test bridge clients include it.
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace vt_test {

class ForeignServer {
public:
  ForeignServer(const std::string& socketPath, uid_t uid) {
    void* shared =
        mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    received_ = new (shared) std::atomic<uint64_t>(0);
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      serve(socketPath, uid, ready[1]);
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ready_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~ForeignServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (received_) munmap(received_, sizeof(std::atomic<uint64_t>));
  }
  ForeignServer(const ForeignServer&) = delete;
  ForeignServer& operator=(const ForeignServer&) = delete;

  // The server listens.
  bool ready() const { return ready_; }
  // Bytes that clients have sent so far.
  uint64_t received() const { return received_ ? received_->load() : 0; }

private:
  void serve(const std::string& socketPath, uid_t uid, int readyFd) {
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) _exit(3);
    const char byte = 1;
    if (write(readyFd, &byte, 1) != 1) _exit(4);
    for (;;) {
      const int c = accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      uint32_t header[3];
      while (readAll(c, header, sizeof header)) {
        std::string payload(header[2], '\0');
        if (header[2] && !readAll(c, payload.data(), payload.size())) break;
        const uint32_t answer[2] = {0, 0};
        if (write(c, answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) break;
      }
      close(c);
    }
  }
  bool readAll(int fd, void* buffer, size_t n) {
    auto* p = static_cast<char*>(buffer);
    while (n > 0) {
      const ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      *received_ += static_cast<uint64_t>(r);
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  pid_t pid_ = -1;
  bool ready_ = false;
  std::atomic<uint64_t>* received_ = nullptr;
};

}  // namespace vt_test
