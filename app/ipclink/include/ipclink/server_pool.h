// Daemon side of the command receivers: the pool of receiver sessions, server commands and notifications.
#pragma once

#include <ipclink/export.h>
#include <ipclink/bridge_session.h>

#include <cstdint>
#include <functional>
#include <string>

#include <sys/types.h>

namespace bridge::server {

// One pooled receiver session of a client process.
class IPCLINK_API SendSession {
public:
  // A borrowed receiver of any client, or null.
  static SendSession* Begin();
  // A borrowed receiver of the given client (same process id, user name and executable), or null.
  static SendSession* BeginWithApp(const bridge::AppInfo& app);
  // Gives a borrowed receiver back.
  static void End(SendSession* receiver);

  // One request and its reply on this borrowed receiver; 3 when the request could not be written or the reply
  // not read. Time-out in seconds for the whole exchange: positive = that long, 0 or negative = the receiver wait
  // of bridge::tuning. A receiver that runs out of time is dropped when given back.
  CommandResponse::RespCode SendServerCommand(ModuleIdType module, uint32_t command, const std::string& payload,
                                              std::string* reply, int timeoutSeconds);

  BridgeSession* session() const { return session_; }

private:
  friend class ReceiverPool;
  explicit SendSession(BridgeSession* s) : session_(s) {}
  ~SendSession();

  BridgeSession* session_;
  uint32_t refs_ = 1;
  uint32_t busy_ = 0;
  bool closed_ = false;
  uint64_t serial_ = 0;  // new at admission and at each loan: tells the watcher its poll result is stale
};

// Sends notification `id` with `text` as payload to the client whose request the calling thread is serving, then
// to the other clients (of the same user when called for a user's session) until one answers code 0; its reply
// then replaces `text`. False when nobody answered, or at once when the asked client timed out. The time-out in
// seconds bounds the whole call; 0 or negative = the receiver wait of bridge::tuning.
IPCLINK_API bool NotifyClientAndWaitResponse(NotificationIdType id, std::string& text, int timeoutSeconds);
// Notification `id` to the front ends of one user only, one client after another until one answers code 0; its
// reply then replaces `text`. False when none answered, or at once when the asked client timed out. The time-out in
// seconds bounds the whole call. For questions whose answer must not come from another user's front end.
IPCLINK_API bool NotifyUserClientAndWaitResponse(NotificationIdType id, std::string& text, int timeoutSeconds,
                                                 uid_t uid);
// Notification `id` to every client process, once each, within the time-out of the whole call (as above).
IPCLINK_API void NotifyClients(NotificationIdType id, const std::string& payload, int timeoutSeconds);
// Notification `id` to every client process that has a receiver session `accept` takes, once each, within the time-out
// of the whole call (a report that only some users may see).
IPCLINK_API void NotifyClientsWhere(NotificationIdType id, const std::string& payload, int timeoutSeconds,
                                    const std::function<bool(const BridgeSession&)>& accept);
// A request to every client process, once each, within the time-out of the whole call; answers are not looked at.
IPCLINK_API void SendCommandToAllClients(ModuleIdType module, uint32_t command, const std::string& payload,
                                         int timeoutSeconds);

}  // namespace bridge::server
