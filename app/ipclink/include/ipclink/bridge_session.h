// One connection of the command bridge, on either end.
#pragma once

#include <ipclink/export.h>
#include <bridge/app_info.h>
#include <bridge/ids.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// How a client session waits when the caller gives no time-out: 1 = 60 s per wait, anything else = no limit.
using ReadWriteMode_t = uint32_t;
inline constexpr ReadWriteMode_t kReadWriteModeBlocking = 0;
inline constexpr ReadWriteMode_t kReadWriteModeTimed = 1;

namespace bridge {

// Error state of a session; it only ever grows from None and is never reset.
enum SessionError : uint32_t {
  SessionErrorNone = 0,
  SessionErrorRead = 1,
  SessionErrorWrite = 2,
  SessionErrorReadTimeout = 3,
  SessionErrorWriteTimeout = 4,
};

// Session kind carried by the hello.
enum SessionKind : uint32_t {
  SessionKindCommand = 0,
  SessionKindReceiver = 1,
};

// Who is on the other end of a server session, as the kernel reports it at accept (SO_PEERCRED), never as the
// peer claims it.
struct PeerIdentity {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  pid_t pid = 0;
  std::vector<gid_t> groups;  // supplementary groups of uid, primary group included
  AppInfo app;                // the hello fields as the server derives them from the peer
};

class Endpoint;

}  // namespace bridge

class BridgeSession {
public:
  ~BridgeSession();
  BridgeSession(const BridgeSession&) = delete;
  BridgeSession& operator=(const BridgeSession&) = delete;

  // The socket of the session. The server's authoriser can ask the kernel about the peer through it.
  IPCLINK_API int GetSysHandle() const;

  // Sends one request and waits for its reply (client side). True when the reply code was 0; the reply payload
  // then replaces the contents of `reply` (dropped when null). A refusal (5 then 4) runs the process's
  // administrator-login handler and, when it logs in, sends the request again.
  IPCLINK_API bool __SendCommand(ModuleIdType module, uint32_t command, const void* payload, uint32_t length,
                                 std::string* reply);
  // The same with its own limit: each write and each read of the request may take `seconds` (above 0), whatever
  // the session's mode says. For a request the daemon is known to work on for longer than the mode's wait.
  IPCLINK_API bool __SendCommand(ModuleIdType module, uint32_t command, const void* payload, uint32_t length,
                                 std::string* reply, int seconds);

  uint32_t errorState() const { return errorState_.load(); }
  ReadWriteMode_t mode() const { return mode_; }
  uint32_t sessionKind() const { return sessionKind_; }
  const bridge::AppInfo& appInfo() const { return appInfo_; }
  const std::string& sessionName() const { return sessionName_; }
  uint32_t lastResponseCode() const { return lastResponseCode_.load(); }
  IPCLINK_API bool isServerEnd() const;
  // Server end only: the verified peer.
  const bridge::PeerIdentity& peer() const { return peer_; }
  // The session's number for logs and clients: unique for the process's life and saying nothing of its memory.
  uint64_t serial() const { return serial_; }

private:
  friend struct BridgeSessionAccess;
  BridgeSession(std::unique_ptr<bridge::Endpoint> endpoint, ReadWriteMode_t mode);

  std::unique_ptr<bridge::Endpoint> endpoint_;
  std::atomic<uint32_t> errorState_{bridge::SessionErrorNone};
  ReadWriteMode_t mode_;
  uint32_t sessionKind_ = bridge::SessionKindCommand;
  bridge::AppInfo appInfo_;
  std::string sessionName_;
  std::atomic<uint32_t> lastResponseCode_{0};
  bridge::PeerIdentity peer_;
  uint64_t serial_;
};
