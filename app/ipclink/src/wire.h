// Frames of the command bridge on a session: request {u32 module, u32 command, u32 length, payload} and response
// {u32 code, u32 length, payload only for code 0}, with the raw reads and writes below them.
#pragma once

#include "endpoint.h"

#include <ipclink/bridge_session.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The library's own access to the private state of a session.
struct BridgeSessionAccess {
  static BridgeSession* make(std::unique_ptr<bridge::Endpoint> endpoint, ReadWriteMode_t mode);
  static bridge::Endpoint& endpoint(BridgeSession* s) { return *s->endpoint_; }
  static void setError(BridgeSession* s, uint32_t state);
  static void setLastResponse(BridgeSession* s, uint32_t code) { s->lastResponseCode_ = code; }
  static void setHello(BridgeSession* s, uint32_t kind, std::string name, const bridge::AppInfo& app) {
    s->sessionKind_ = kind;
    s->sessionName_ = std::move(name);
    s->appInfo_ = app;
  }
  static bridge::PeerIdentity& peer(BridgeSession* s) { return s->peer_; }
};

namespace bridge::detail {

// Bytes of incoming frames one holder (a session's current request or answer) keeps buffered, counted against the
// budget of the peer's user. Root is counted but never refused.
class BufferCharge {
public:
  explicit BufferCharge(uid_t uid) : uid_(uid) {}
  ~BufferCharge() { set(0); }
  BufferCharge(const BufferCharge&) = delete;
  BufferCharge& operator=(const BufferCharge&) = delete;

  // Makes the holder's count `bytes`; false, and nothing changed, when that would pass the user's budget.
  bool set(size_t bytes);

private:
  uid_t uid_;
  size_t held_ = 0;
};

// Bytes held by all holders together.
size_t bufferedBytes();

}  // namespace bridge::detail

namespace bridge::wire {

// How a request is read: the first byte must come by `firstByteDeadlineMs` (0 = the session's mode decides), the
// whole frame within `wholeFrameMs` of its first byte (0 = no such limit); its buffer is counted with `charge`.
struct RequestLimits {
  int64_t firstByteDeadlineMs = 0;
  uint32_t wholeFrameMs = 0;
  detail::BufferCharge* charge = nullptr;
};

// The limit of one wait for `seconds` given by a caller: positive = that long, negative = none, 0 = the session's
// mode decides (mode 1 = the timed-mode wait, otherwise none). A finite wait also bounds the whole frame: the
// deadline becomes now plus the wait, unless an earlier one is given.
WaitLimit limitFor(const BridgeSession* s, int seconds, int64_t deadlineMs = 0);
// The limit for a fixed deadline on the monotonic clock.
WaitLimit untilMs(int64_t deadlineMs);

bool rawRead(BridgeSession* s, void* buffer, size_t n, WaitLimit limit, int64_t* deadlineOut = nullptr);
bool rawWrite(BridgeSession* s, const iovec* parts, int count, WaitLimit limit);

// A failed write closes the session's socket.
bool writeRequest(BridgeSession* s, uint32_t module, uint32_t command, const void* payload, uint32_t length,
                  int seconds);
bool writeRequest(BridgeSession* s, uint32_t module, uint32_t command, const void* payload, uint32_t length,
                  WaitLimit limit);
// Reads one whole request; a payload above the request cap, or one that would pass the charge's budget, fails.
// The buffer grows as bytes arrive, never ahead of them from the announced length. Does not close the socket on
// failure.
bool readRequest(BridgeSession* s, uint32_t& module, uint32_t& command, std::string& payload,
                 const RequestLimits& limits = {});
// Header with the reply's size; the reply bytes follow only for code 0. Does not close the socket on failure.
bool writeResponse(BridgeSession* s, uint32_t code, const std::string& reply, int64_t deadlineMs = 0);
// The response code, or 3 when the response could not be read (the socket is then closed). For code 0 the
// payload replaces `reply` (dropped when null).
uint32_t readResponse(BridgeSession* s, std::string* reply, int seconds);
uint32_t readResponse(BridgeSession* s, std::string* reply, WaitLimit limit, detail::BufferCharge* charge);
// Reads only a response header; 3 on failure (the socket is then closed).
uint32_t readResponseHeader(BridgeSession* s, uint32_t& length, int seconds);

void closePipe(BridgeSession* s);
void disconnect(BridgeSession* s);
void destroy(BridgeSession* s);

// Client end: a connection to the daemon's socket, retried for the connect wait; null when it cannot be made.
BridgeSession* clientConnect(ReadWriteMode_t mode);

}  // namespace bridge::wire
