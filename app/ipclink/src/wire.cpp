#include "wire.h"

#include "runtime_folder.h"

#include <ipclink/client.h>
#include <ipclink/tuning.h>
#include <secret/secret_string.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include <wire/bytes.h>

namespace {

// The numbers sessions are known by in logs and to clients; the process's one counter, so that no two sessions of
// its life share one.
std::atomic<uint64_t> g_next_serial{1};

}  // namespace

BridgeSession::BridgeSession(std::unique_ptr<bridge::Endpoint> endpoint, ReadWriteMode_t mode)
    : endpoint_(std::move(endpoint)), mode_(mode), serial_(g_next_serial.fetch_add(1, std::memory_order_relaxed)) {}

BridgeSession::~BridgeSession() = default;

int BridgeSession::GetSysHandle() const { return endpoint_ ? endpoint_->fd() : -1; }

bool BridgeSession::isServerEnd() const { return endpoint_ && endpoint_->serverEnd(); }

BridgeSession* BridgeSessionAccess::make(std::unique_ptr<bridge::Endpoint> endpoint, ReadWriteMode_t mode) {
  return new BridgeSession(std::move(endpoint), mode);
}

void BridgeSessionAccess::setError(BridgeSession* s, uint32_t state) {
  // The first failure is the one that tells why the session died; later ones do not overwrite it.
  uint32_t none = bridge::SessionErrorNone;
  s->errorState_.compare_exchange_strong(none, state);
}

namespace bridge::detail {

namespace {

struct Budgets {
  std::mutex lock;
  std::map<uid_t, size_t> held;
  size_t total = 0;
};

// Never destroyed: sessions still ending while statics are torn down at exit give their bytes back here.
Budgets& budgets() {
  static Budgets* b = new Budgets;
  return *b;
}

}  // namespace

bool BufferCharge::set(size_t bytes) {
  if (bytes == held_) return true;
  Budgets& b = budgets();
  std::lock_guard<std::mutex> g(b.lock);
  size_t& user = b.held[uid_];
  const size_t others = user - held_;
  if (bytes > held_ && uid_ != 0 && others + bytes > tuning::userBufferBudget()) {
    if (user == 0) b.held.erase(uid_);
    return false;
  }
  user = others + bytes;
  b.total = b.total - held_ + bytes;
  held_ = bytes;
  if (user == 0) b.held.erase(uid_);
  return true;
}

size_t bufferedBytes() {
  Budgets& b = budgets();
  std::lock_guard<std::mutex> g(b.lock);
  return b.total;
}

}  // namespace bridge::detail

namespace bridge::wire {

namespace {

// A buffer for announced bytes starts this small and then at most doubles, so memory follows what has arrived.
constexpr size_t kGrowStep = 64 * 1024;

enum class Failure { Error, Timeout };

void reportClientFailure(BridgeSession* s, bool reading, Failure kind) {
  if (s->isServerEnd()) return;
  CommandSender& sender = CommandSender::Instance();
  if (!sender.onReadError.load()) return;
  BridgeFailureCallback cb = reading
                                 ? (kind == Failure::Error ? sender.onReadError.load() : sender.onReadTimeout.load())
                                 : (kind == Failure::Error ? sender.onWriteError.load() : sender.onWriteTimeout.load());
  if (cb) cb();
}

}  // namespace

WaitLimit limitFor(const BridgeSession* s, int seconds, int64_t deadlineMs) {
  WaitLimit limit;
  limit.deadlineMs = deadlineMs;
  if (seconds > 0)
    limit.perWaitMs = seconds > INT32_MAX / 1000 ? INT32_MAX : seconds * 1000;
  else if (seconds == 0 && s->mode() == kReadWriteModeTimed)
    limit.perWaitMs = static_cast<int>(std::min<uint32_t>(tuning::timedModeWaitMs(), INT32_MAX));
  else
    limit.perWaitMs = -1;
  if (limit.perWaitMs >= 0) {
    const int64_t whole = monotonicMs() + limit.perWaitMs;
    if (!limit.deadlineMs || whole < limit.deadlineMs) limit.deadlineMs = whole;
  }
  return limit;
}

WaitLimit untilMs(int64_t deadlineMs) {
  WaitLimit limit;
  limit.deadlineMs = deadlineMs;
  return limit;
}

bool rawRead(BridgeSession* s, void* buffer, size_t n, WaitLimit limit, int64_t* deadlineOut) {
  const Endpoint::Io r = BridgeSessionAccess::endpoint(s).read(buffer, n, limit, deadlineOut);
  if (r == Endpoint::Io::Ok) return true;
  const bool timeout = r == Endpoint::Io::Timeout;
  BridgeSessionAccess::setError(s, timeout ? SessionErrorReadTimeout : SessionErrorRead);
  reportClientFailure(s, true, timeout ? Failure::Timeout : Failure::Error);
  return false;
}

bool rawWrite(BridgeSession* s, const iovec* parts, int count, WaitLimit limit) {
  const Endpoint::Io r = BridgeSessionAccess::endpoint(s).write(parts, count, limit);
  if (r == Endpoint::Io::Ok) return true;
  const bool timeout = r == Endpoint::Io::Timeout;
  BridgeSessionAccess::setError(s, timeout ? SessionErrorWriteTimeout : SessionErrorWrite);
  reportClientFailure(s, false, timeout ? Failure::Timeout : Failure::Error);
  return false;
}

bool writeRequest(BridgeSession* s, uint32_t module, uint32_t command, const void* payload, uint32_t length,
                  int seconds) {
  return writeRequest(s, module, command, payload, length, limitFor(s, seconds));
}

bool writeRequest(BridgeSession* s, uint32_t module, uint32_t command, const void* payload, uint32_t length,
                  WaitLimit limit) {
  unsigned char header[12];
  ::wire::store_le32(header, module);
  ::wire::store_le32(header + 4, command);
  ::wire::store_le32(header + 8, length);
  iovec parts[2] = {{header, sizeof header}, {const_cast<void*>(payload), payload ? length : 0}};
  if (length && !payload) {
    closePipe(s);
    return false;
  }
  if (!rawWrite(s, parts, length ? 2 : 1, limit)) {
    closePipe(s);
    return false;
  }
  return true;
}

namespace {

enum class Payload { Ok, IoFailed, NoRoom };

// Reads `length` announced bytes into `into`. With a charge (a peer that may be hostile) the buffer grows only as
// bytes arrive and is counted against the peer user's budget; without one (the daemon's answers to a client) it is
// sized from the header at once and keeps its capacity across frames. NoRoom (error state set, nothing reported
// yet) when memory or the charge's budget runs out.
Payload readPayload(BridgeSession* s, std::string& into, uint32_t length, WaitLimit limit,
                    detail::BufferCharge* charge) {
  if (!charge) {
    try {
      // A frame may carry a secret: nothing of an earlier one stays, neither in a buffer given back on growth nor
      // past the end of a shorter one.
      secret::wipe(into);
      into.resize(length);
    } catch (const std::bad_alloc&) {
      BridgeSessionAccess::setError(s, SessionErrorRead);
      return Payload::NoRoom;
    }
    return length == 0 || rawRead(s, into.data(), length, limit) ? Payload::Ok : Payload::IoFailed;
  }
  secret::wipe(into);
  if (into.capacity() > kGrowStep)
    std::string().swap(into);  // a big buffer of an earlier frame is not kept while the session waits
  charge->set(0);
  size_t got = 0;
  while (got < length) {
    const size_t want = got + std::min<size_t>(length - got, std::max(kGrowStep, got));
    if (into.capacity() < want) {
      // The string may round its new capacity up to twice the old one; count the larger before allocating.
      if (!charge->set(std::max(want, 2 * into.capacity()))) {
        BridgeSessionAccess::setError(s, SessionErrorRead);
        return Payload::NoRoom;
      }
      try {
        // The bytes so far move to the bigger buffer; the old one is overwritten before it is freed.
        std::string bigger;
        bigger.reserve(want);
        bigger.append(into);
        secret::wipe(into);
        into.swap(bigger);
      } catch (const std::bad_alloc&) {
        BridgeSessionAccess::setError(s, SessionErrorRead);
        return Payload::NoRoom;
      }
      charge->set(into.capacity());
    }
    into.resize(want);
    if (!rawRead(s, into.data() + got, want - got, limit)) return Payload::IoFailed;
    got = want;
  }
  return Payload::Ok;
}

}  // namespace

bool readRequest(BridgeSession* s, uint32_t& module, uint32_t& command, std::string& payload,
                 const RequestLimits& limits) {
  unsigned char header[12];
  WaitLimit limit = limitFor(s, 0, limits.firstByteDeadlineMs);
  limit.restWithinMs = limits.wholeFrameMs;
  // The payload gets what is left of the frame's time after the header.
  if (!rawRead(s, header, sizeof header, limit, &limit.deadlineMs)) return false;
  limit.restWithinMs = 0;
  module = ::wire::load_le32(header);
  command = ::wire::load_le32(header + 4);
  const uint32_t length = ::wire::load_le32(header + 8);
  if (length > tuning::kMaxRequestPayload) {
    BridgeSessionAccess::setError(s, SessionErrorRead);
    return false;
  }
  return readPayload(s, payload, length, limit, limits.charge) == Payload::Ok;
}

bool writeResponse(BridgeSession* s, uint32_t code, const std::string& reply, int64_t deadlineMs) {
  if (reply.size() > UINT32_MAX) {
    BridgeSessionAccess::setError(s, SessionErrorWrite);
    return false;
  }
  unsigned char header[8];
  ::wire::store_le32(header, code);
  ::wire::store_le32(header + 4, static_cast<uint32_t>(reply.size()));
  const bool withPayload = code == 0 && !reply.empty();
  iovec parts[2] = {{header, sizeof header}, {const_cast<char*>(reply.data()), reply.size()}};
  return rawWrite(s, parts, withPayload ? 2 : 1, limitFor(s, 0, deadlineMs));
}

namespace {

uint32_t readHeader(BridgeSession* s, uint32_t& length, WaitLimit limit) {
  unsigned char header[8];
  if (!rawRead(s, header, sizeof header, limit)) {
    closePipe(s);
    return CommandResponse::IoFailure;
  }
  length = ::wire::load_le32(header + 4);
  return ::wire::load_le32(header);
}

}  // namespace

uint32_t readResponseHeader(BridgeSession* s, uint32_t& length, int seconds) {
  return readHeader(s, length, limitFor(s, seconds));
}

uint32_t readResponse(BridgeSession* s, std::string* reply, int seconds) {
  return readResponse(s, reply, limitFor(s, seconds), nullptr);
}

uint32_t readResponse(BridgeSession* s, std::string* reply, WaitLimit limit, detail::BufferCharge* charge) {
  uint32_t length = 0;
  const uint32_t code = readHeader(s, length, limit);
  if (code != CommandResponse::Success) return code;
  std::string scratch;
  std::string& into = reply ? *reply : scratch;
  if (length > tuning::kMaxFramePayload) {
    BridgeSessionAccess::setError(s, SessionErrorRead);
    reportClientFailure(s, true, Failure::Error);
    closePipe(s);
    return CommandResponse::IoFailure;
  }
  const Payload got = readPayload(s, into, length, limit, charge);
  if (got != Payload::Ok) {
    if (got == Payload::NoRoom) reportClientFailure(s, true, Failure::Error);  // a failed raw read has reported itself
    closePipe(s);
    return CommandResponse::IoFailure;
  }
  return CommandResponse::Success;
}

void closePipe(BridgeSession* s) { BridgeSessionAccess::endpoint(s).close(); }

void disconnect(BridgeSession* s) {
  Endpoint& e = BridgeSessionAccess::endpoint(s);
  if (e.serverEnd()) e.disconnect();
}

void destroy(BridgeSession* s) {
  if (!s) return;
  closePipe(s);
  delete s;
}

namespace {

// The listening end's user as the kernel recorded it at listen(), never as the server claims it.
bool serverIsTrusted(int fd) {
  uid_t expected = 0;
  if (!detail::expectedServerUid(expected)) return false;
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == expected;
}

}  // namespace

BridgeSession* clientConnect(ReadWriteMode_t mode) {
  const std::string path = detail::bridgeSocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    CommandSender& sender = CommandSender::Instance();
    if (sender.onReadError.load() && sender.onReadTimeout.load()) sender.onReadTimeout.load()();
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  const int64_t deadline = monotonicMs() + tuning::connectWaitMs();
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      // PINs, passwords and policies go over the session: only the daemon's own user may be on the other end.
      if (serverIsTrusted(fd)) return BridgeSessionAccess::make(std::make_unique<Endpoint>(fd, false), mode);
      ::close(fd);
      break;
    }
    const int err = errno;
    ::close(fd);
    // Not there yet, or its backlog is full while the daemon has no room: wait as for a busy pipe.
    const bool retry = err == ENOENT || err == ECONNREFUSED || err == EAGAIN || err == EINTR;
    if (!retry || monotonicMs() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  CommandSender& sender = CommandSender::Instance();
  if (sender.onReadError.load() && sender.onReadTimeout.load()) sender.onReadTimeout.load()();
  return nullptr;
}

}  // namespace bridge::wire
