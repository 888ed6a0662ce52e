// The process's handlers by notification id, and the listener of module 25 that hands requests to a dispatcher.
#pragma once

#include <uilogic/notifications.h>

#include <ipclink/receiver.h>

#include <map>
#include <mutex>
#include <string>

namespace uilogic::detail {

// Made when the library is loaded, kept until it is unloaded; does not own the handlers. The lock is taken again
// by its own thread: a handler that shows a dialog runs the next notification in the dialog's event loop.
struct HandlerRegistry {
  std::recursive_mutex lock;
  std::map<NotificationIdType, VpnNotificationHandler*> handlers;
};
HandlerRegistry& handlerRegistry();

// The library's dispatcher with the base behaviour.
VpnNotificationsDispatcher& defaultDispatcher();

class VpnNotificationsCommandListener : public bridge::client::CommandListener {
public:
  // One idle entry per id registered now.
  explicit VpnNotificationsCommandListener(VpnNotificationsDispatcher& dispatcher);
  // Removes itself from the receiver (waiting for calls that run) before its entries go.
  ~VpnNotificationsCommandListener() override;

  bool handleCommand(bridge::client::RecvSession* holder, uint32_t command, const std::string& payload,
                     std::string& reply) override;
  void onReceiverConnected() override;
  void onReceiverDisconnected() override;

  VpnNotificationsDispatcher& dispatcher() { return dispatcher_; }
  void setRegistered() { registered_ = true; }

private:
  // The notification of an id in progress.
  struct Entry {
    bridge::client::RecvSession* holder = nullptr;  // the receiver of the request being handled
    int active = 0;                                 // 0 idle, 1 busy
    std::string payload;
  };

  VpnNotificationsDispatcher& dispatcher_;
  std::mutex lock_;
  std::map<NotificationIdType, Entry> entries_;
  bool registered_ = false;
};

}  // namespace uilogic::detail
