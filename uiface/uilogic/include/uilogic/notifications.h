// The daemon's notifications to this front end (bridge module 25): handlers registered by notification id, the
// dispatcher that runs them, and the start and stop of their reception.
#pragma once

#include <uilogic/export.h>

#include <bridge/command_stream.h>
#include <bridge/ids.h>

#include <vector>

// Base of the front end's handlers, one class per notification. Constructing one registers it for its id (a later
// handler of the same id takes over); destroying it unregisters it while it is the one registered.
class UILOGIC_API VpnNotificationHandler {
public:
  explicit VpnNotificationHandler(NotificationIdType id);
  // The copy has the id and the flag and is not registered.
  VpnNotificationHandler(const VpnNotificationHandler& other);
  VpnNotificationHandler& operator=(const VpnNotificationHandler&) = delete;
  virtual ~VpnNotificationHandler();

  // Reads the payload from `in` and writes the reply to `out`; true when handled. Runs on a receiver thread.
  virtual bool handle(CommandStreamIn& in, CommandStreamOut& out) = 0;

  NotificationIdType notificationId() const { return id_; }
  // True when the notification may be handled without waiting for the graphical thread.
  bool noNeedGui() const { return noNeedGui_; }
  void SetNoNeedGui() { noNeedGui_ = true; }

private:
  NotificationIdType id_;
  bool noNeedGui_ = false;
};

// Where the receiver hands each notification. The base runs the registered handler on the receiver thread, under
// the registry's lock (so base-dispatched handlers run one at a time and must not construct or destroy handlers).
// A graphical front end derives its own to move the work to its thread.
class UILOGIC_API VpnNotificationsDispatcher {
public:
  // The handler's result; false when no handler is registered for the id.
  virtual bool handleNotification(NotificationIdType id, CommandStreamIn& in, CommandStreamOut& out);
  // The receiver has reached the daemon, or lost it.
  virtual void handleServerAttachNotification();
  virtual void handleServerDetachNotification();
  // Empties the registry (the handlers themselves stay).
  virtual void stopHandleNotifications();

  // The registered ids in ascending order.
  static void notificationsList(std::vector<NotificationIdType>& ids);
  // The registered handler's flag; true when none is registered.
  static bool noNeedGuiToHandle(NotificationIdType id);

protected:
  VpnNotificationsDispatcher() = default;
  VpnNotificationsDispatcher(const VpnNotificationsDispatcher&) = default;
  VpnNotificationsDispatcher& operator=(const VpnNotificationsDispatcher&) = default;
  // Never deleted through the base: the front end owns its dispatcher.
  ~VpnNotificationsDispatcher() = default;
};

// Reception of the notifications: at most one per process, between init and fini.
class VpnNotificationsListener {
public:
  // Starts reception for the ids registered now (handlers registered later are never dispatched) through
  // `dispatcher`, or the library's default one when null; the dispatcher must outlive fini. False when reception
  // is already started or another listener of module 25 is registered.
  UILOGIC_API static bool init(VpnNotificationsDispatcher* dispatcher);
  // Empties the registry through the dispatcher, stops the receiver and ends reception; does nothing without init.
  UILOGIC_API static void fini();

  VpnNotificationsListener() = delete;
};
