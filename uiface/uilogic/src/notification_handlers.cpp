#include "handler_registry.h"

namespace uilogic::detail {

HandlerRegistry& handlerRegistry() {
  static HandlerRegistry registry;
  return registry;
}

namespace {
// Made when the library is loaded, before any handler's constructor can run on another thread.
[[maybe_unused]] HandlerRegistry& g_loadTimeRegistry = handlerRegistry();

class DefaultDispatcher final : public VpnNotificationsDispatcher {};
}  // namespace

VpnNotificationsDispatcher& defaultDispatcher() {
  static DefaultDispatcher dispatcher;
  return dispatcher;
}

}  // namespace uilogic::detail

using uilogic::detail::handlerRegistry;

VpnNotificationHandler::VpnNotificationHandler(NotificationIdType id) : id_(id) {
  auto& registry = handlerRegistry();
  std::lock_guard<std::recursive_mutex> g(registry.lock);
  registry.handlers[id_] = this;
}

VpnNotificationHandler::VpnNotificationHandler(const VpnNotificationHandler& other)
    : id_(other.id_), noNeedGui_(other.noNeedGui_) {}

VpnNotificationHandler::~VpnNotificationHandler() {
  auto& registry = handlerRegistry();
  std::lock_guard<std::recursive_mutex> g(registry.lock);
  // A replaced handler going away leaves the one that took over registered.
  const auto it = registry.handlers.find(id_);
  if (it != registry.handlers.end() && it->second == this) registry.handlers.erase(it);
}

bool VpnNotificationsDispatcher::handleNotification(NotificationIdType id, CommandStreamIn& in, CommandStreamOut& out) {
  auto& registry = handlerRegistry();
  std::lock_guard<std::recursive_mutex> g(registry.lock);
  const auto it = registry.handlers.find(id);
  return it != registry.handlers.end() && it->second->handle(in, out);
}

void VpnNotificationsDispatcher::handleServerAttachNotification() {}

void VpnNotificationsDispatcher::handleServerDetachNotification() {}

void VpnNotificationsDispatcher::stopHandleNotifications() {
  auto& registry = handlerRegistry();
  std::lock_guard<std::recursive_mutex> g(registry.lock);
  registry.handlers.clear();
}

void VpnNotificationsDispatcher::notificationsList(std::vector<NotificationIdType>& ids) {
  auto& registry = handlerRegistry();
  std::lock_guard<std::recursive_mutex> g(registry.lock);
  ids.clear();
  ids.reserve(registry.handlers.size());
  for (const auto& entry : registry.handlers) ids.push_back(entry.first);
}

bool VpnNotificationsDispatcher::noNeedGuiToHandle(NotificationIdType id) {
  auto& registry = handlerRegistry();
  std::lock_guard<std::recursive_mutex> g(registry.lock);
  const auto it = registry.handlers.find(id);
  return it == registry.handlers.end() || it->second->noNeedGui();
}
