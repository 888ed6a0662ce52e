#include "handler_registry.h"

#include <secret/secret_string.h>

#include <memory>

namespace uilogic::detail {

VpnNotificationsCommandListener::VpnNotificationsCommandListener(VpnNotificationsDispatcher& dispatcher)
    : CommandListener(MODULE_NOTIFICATIONS), dispatcher_(dispatcher) {
  std::vector<NotificationIdType> ids;
  VpnNotificationsDispatcher::notificationsList(ids);
  for (NotificationIdType id : ids) entries_.emplace(id, Entry{});
}

VpnNotificationsCommandListener::~VpnNotificationsCommandListener() {
  if (registered_) bridge::client::DelCommandListener(this);
}

bool VpnNotificationsCommandListener::handleCommand(bridge::client::RecvSession* holder, uint32_t command,
                                                    const std::string& payload, std::string& reply) {
  const auto id = static_cast<NotificationIdType>(command);
  std::unique_lock<std::mutex> g(lock_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  Entry& entry = it->second;
  if (entry.active > 0) {
    // The daemon asks again while the first copy is being handled: the running handler's answer goes out on the
    // newer connection, and this call's refusal on the older one.
    if (entry.payload == payload) bridge::client::SwapSessions(holder, entry.holder);
    return false;
  }
  entry.active = 1;
  entry.payload = payload;
  entry.holder = holder;
  g.unlock();

  bool handled = false;
  try {
    CommandStreamIn in(payload);
    // The answer may carry a PIN: no copy of it stays behind in a block the reply grows out of.
    CommandStreamOut out(reply, CommandStreamOut::WipeOnGrowth{});
    handled = dispatcher_.handleNotification(id, in, out);
  } catch (...) {
    // A short payload (CommandStreamError) or any other failure of a handler ends this notification with code 4;
    // the front end lives on and the id takes the next request.
    handled = false;
  }
  if (!handled) secret::wipe(reply);

  g.lock();
  --entry.active;
  if (entry.active <= 0) {
    entry.holder = nullptr;
    entry.payload.clear();
  }
  return handled;
}

void VpnNotificationsCommandListener::onReceiverConnected() { dispatcher_.handleServerAttachNotification(); }

void VpnNotificationsCommandListener::onReceiverDisconnected() { dispatcher_.handleServerDetachNotification(); }

namespace {

std::mutex g_listenerLock;
std::unique_ptr<VpnNotificationsCommandListener> g_listener;

}  // namespace

}  // namespace uilogic::detail

using uilogic::detail::g_listener;
using uilogic::detail::g_listenerLock;

bool VpnNotificationsListener::init(VpnNotificationsDispatcher* dispatcher) {
  std::lock_guard<std::mutex> g(g_listenerLock);
  if (g_listener) return false;
  auto listener = std::make_unique<uilogic::detail::VpnNotificationsCommandListener>(
      dispatcher ? *dispatcher : uilogic::detail::defaultDispatcher());
  try {
    bridge::client::AddCommandListener(listener.get());
  } catch (const char*) {
    // Another listener of module 25 holds the id.
    return false;
  }
  listener->setRegistered();
  g_listener = std::move(listener);
  bridge::client::CommandReceiver_init();
  return true;
}

void VpnNotificationsListener::fini() {
  std::lock_guard<std::mutex> g(g_listenerLock);
  if (!g_listener) return;
  g_listener->dispatcher().stopHandleNotifications();
  bridge::client::CommandReceiver_fini();
  g_listener.reset();
}
