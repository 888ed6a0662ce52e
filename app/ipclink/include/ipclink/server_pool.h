// Daemon side of the command receivers: the pool of receiver sessions, server commands and notifications.
#pragma once

#include <ipclink/export.h>
#include <ipclink/bridge_session.h>

#include <cstdint>
#include <string>

namespace bridge::server {

// One pooled receiver session of a client process.
class SendSession {
public:
  // A borrowed receiver of any client, or null.
  static SendSession* Begin();
  // A borrowed receiver of the given client (same process id, user name and executable), or null.
  static SendSession* BeginWithApp(const bridge::AppInfo& app);
  // Gives a borrowed receiver back.
  static void End(SendSession* receiver);

  // One request and its reply on this borrowed receiver; 3 when the request could not be written or the reply
  // not read. Time-out in seconds per wait: positive = that long, 0 or negative = no limit.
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
};

// Sends notification `id` with `text` as payload to the client whose request the calling thread is serving, then
// to the other clients (of the same user when called for a user's session) until one answers code 0; its reply
// then replaces `text`. False when nobody answered, or at once when the asked client timed out.
bool NotifyClientAndWaitResponse(NotificationIdType id, std::string& text, int timeoutSeconds);
// Notification `id` to every client process, once each.
IPCLINK_API void NotifyClients(NotificationIdType id, const std::string& payload, int timeoutSeconds);
// A request to every client process, once each; answers are not looked at.
void SendCommandToAllClients(ModuleIdType module, uint32_t command, const std::string& payload, int timeoutSeconds);

}  // namespace bridge::server
