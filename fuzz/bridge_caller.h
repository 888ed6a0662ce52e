// Requests to one bridge module of the daemon as clients send them. The daemon's bridge server runs in this process
// under a private root, and two sessions reach it over its socket: one from root and one from an unprivileged user
// (a thread of this process that takes that user's ids for itself alone while it connects). Every request so passes
// the server's frame reading, the authoriser, the per-user limits and the dispatch to the module's listener.
//
// Input: up to 8 requests, each {u8 caller (bit 0: the unprivileged one), u16 command, u16 length, payload}, all
// little-endian; a length past the end takes what is left.
#pragma once

#include "bounds.h"
#include "leaks_at_exit.h"
#include "private_root.h"

#include "auth_manager.h"

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/server.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace fuzz_bridge {

// The answer of a request must come within this; a listener that keeps a client longer is a finding.
inline constexpr int kAnswerSeconds = 20;
inline constexpr uid_t kNobody = 65534;

// A connection to the server's socket made with the given ids; only the connecting thread takes them (the raw
// system calls change one thread's credentials, the C library's wrappers would change every thread's).
inline int connectAs(uid_t uid) {
  int fd = -1;
  std::thread([&fd, uid] {
    if (uid != geteuid()) {
      const gid_t gid = static_cast<gid_t>(uid);
      if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, gid, gid, gid) != 0 ||
          syscall(SYS_setresuid, uid, uid, uid) != 0)
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = std::string(std::getenv("VELTRAN_ROOT")) + "/run/veltran/pipe/tunneld_bridge_pipe0";
    if (path.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    // The server makes its socket on its accept thread: a little while after the start.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) return;
      if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        fd = s;
        return;
      }
      close(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }).join();
  return fd;
}

// One client session, opened again whenever the server has ended it. The frames are written and read here, not
// with the library's client (this process holds the server; the client's own session pool is for one user).
class Caller {
public:
  explicit Caller(uid_t uid) : uid_(uid) {}
  ~Caller() { drop(); }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  uid_t uid() const { return uid_; }

  // The answer code of one request: 0 with the reply, 4 failed, 5 refused (the 4 that follows is read too); 3 when
  // the session broke (it is opened anew for the next request).
  uint32_t call(uint32_t module, uint32_t command, const std::string& payload, std::string& reply) {
    reply.clear();
    if (fd_ < 0 && !open()) return CommandResponse::IoFailure;
    uint32_t code = exchange(module, command, payload, reply);
    if (code == CommandResponse::AccessDenied) {
      std::string ignored;
      FUZZ_REQUIRE(answer(ignored) == CommandResponse::HandlerFailed);
    }
    if (code == CommandResponse::IoFailure) drop();
    return code;
  }

private:
  bool open() {
    fd_ = connectAs(uid_);
    if (fd_ < 0) {
      std::fprintf(stderr, "fuzz_bridge: cannot reach the bridge socket as uid %u\n", static_cast<unsigned>(uid_));
      std::abort();
    }
    // The hello: version, command session, name and an identity the server replaces with the kernel's.
    std::string hello;
    CommandStreamOut out(hello);
    out.writeCString("1.0");
    out.writeU32(0);
    out.writeString("fuzz");
    out.writeAppInfo(bridge::AppInfo{"/fuzz", "1", "fuzz", "1"});
    std::string reply;
    if (exchange(MODULE_BRIDGE, 0, hello, reply) != CommandResponse::Success) {
      drop();
      return false;
    }
    return true;
  }

  uint32_t exchange(uint32_t module, uint32_t command, const std::string& payload, std::string& reply) {
    std::string frame;
    CommandStreamOut out(frame);
    out.writeU32(module);
    out.writeU32(command);
    out.writeU32(static_cast<uint32_t>(payload.size()));
    frame += payload;
    if (!put(frame)) return CommandResponse::IoFailure;
    return answer(reply);
  }

  // {u32 code, u32 length}, then the payload for code 0.
  uint32_t answer(std::string& reply) {
    std::string header;
    if (!take(header, 8)) return CommandResponse::IoFailure;
    CommandStreamIn in(header);
    const uint32_t code = in.readU32();
    const uint32_t length = in.readU32();
    if (code == CommandResponse::Success && !take(reply, length)) return CommandResponse::IoFailure;
    return code;
  }

  bool put(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      if (!ready(POLLOUT)) return false;
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool take(std::string& into, size_t n) {
    into.resize(n);
    size_t done = 0;
    while (done < n) {
      if (!ready(POLLIN)) return false;
      const ssize_t got = recv(fd_, into.data() + done, n - done, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

  // libFuzzer's timeout alarm interrupts these waits about once a second: a wait goes on to its own end.
  bool ready(short events) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kAnswerSeconds);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      const int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      return r == 1;
    }
  }

  void drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  uid_t uid_;
  int fd_ = -1;
};

// The private root, and leaks looked for at exit: the server's sessions, workers and queued records outlive each
// input. First thing in LLVMFuzzerInitialize.
inline void enter(int* argc, char*** argv) {
  fuzz_root::enter(*argv);
  fuzz_leaks::atExitOnly(argc, argv);
}

// The daemon's authoriser (module 21, which every guarded command asks), then the server; from
// LLVMFuzzerInitialize, after enter() and once the module's listener is in place.
inline void startServer() {
  if (!auth_manager_create()) {
    std::fprintf(stderr, "fuzz_bridge: the authoriser could not be made\n");
    std::abort();
  }
  BridgeServerSide_init();
}

// The administrator (root) and the unprivileged user; without root both are this process's own user. Never
// destroyed: a session closed while the process exits would have the server's listeners see it end after their
// own static state is gone.
inline Caller& caller(bool unprivileged) {
  static Caller& admin = *new Caller(geteuid());
  static Caller& user = *new Caller(geteuid() == 0 ? kNobody : geteuid());
  return unprivileged ? user : admin;
}

// What a target may add to the common properties: commands that stay out (with the reason at the definition) and
// a check of each answer.
struct Rules {
  bool (*skip)(uint32_t command) = nullptr;
  void (*check)(uint32_t command, bool unprivileged, uint32_t code, const std::string& payload) = nullptr;
};

// Runs the input's requests against the module.
inline void run(uint32_t module, const uint8_t* data, size_t size, const Rules& rules = {}) {
  std::string payload, reply;
  for (int i = 0; i < 8 && size >= 5; ++i) {
    const bool unprivileged = data[0] & 1;
    const uint32_t command = data[1] | static_cast<uint32_t>(data[2]) << 8;
    size_t length = data[3] | static_cast<size_t>(data[4]) << 8;
    data += 5;
    size -= 5;
    if (length > size) length = size;
    payload.assign(reinterpret_cast<const char*>(data), length);
    data += length;
    size -= length;
    if (rules.skip && rules.skip(command)) continue;
    const uint32_t code = caller(unprivileged).call(module, command, payload, reply);
    // A listener's failure or refusal ends the request, never the session.
    if (code != CommandResponse::Success && code != CommandResponse::HandlerFailed &&
        code != CommandResponse::AccessDenied) {
      std::fprintf(stderr, "fuzz_bridge: module %u command %u (%s) answered with code %u\n", module, command,
                   unprivileged ? "user" : "administrator", code);
      FUZZ_REQUIRE(!"a request ends with success, failure or refusal");
    }
    if (rules.check) rules.check(command, unprivileged, code, payload);
  }
}

}  // namespace fuzz_bridge
