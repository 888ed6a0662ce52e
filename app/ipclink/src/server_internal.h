// What the receiver pool needs from the session server, and the reverse.
#pragma once

#include <bridge/app_info.h>
#include <ipclink/bridge_session.h>

#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace bridge::detail {

// The client whose command session the calling thread is serving, if any.
struct CallingClient {
  AppInfo app;
  uid_t uid;
};
std::optional<CallingClient> callingClient();

// Live command sessions of the server (accepted, not yet ended or moved to the pool).
size_t liveSessionCount();

}  // namespace bridge::detail

namespace bridge::server {
class SendSession;
}

namespace bridge::detail {

// Receiver sessions: the server enters them after their hello (null: refused, the caller still owns the session)
// and makes them available once the hello is answered; the stop closes them.
server::SendSession* poolAdmit(BridgeSession* s);
void poolReady(server::SendSession* r);
void poolStop();
void poolStart();  // after a completed stop
size_t poolCount();
size_t poolCountOfUser(uid_t uid);
// Receivers whose hello is answered and that nobody has borrowed.
size_t poolIdleCount();

}  // namespace bridge::detail
