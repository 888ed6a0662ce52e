// The daemon's notifications in the front end: the dispatcher that moves each one from the bridge's receiver thread
// to the GUI thread and waits for its answer, and the start and stop of their reception.
#pragma once

#include <uilogic/notifications.h>

#include <QObject>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// One notification waiting for the GUI thread; lives on the receiver thread's stack.
struct GUINotifSignazOziduv {
  NotificationIdType id;
  CommandStreamIn& in;
  CommandStreamOut& out;
  bool result = false;
  bool done = false;
};
Q_DECLARE_METATYPE(GUINotifSignazOziduv*)

class GUINotificationsDispatcher : public QObject, public VpnNotificationsDispatcher {
  Q_OBJECT

public:
  GUINotificationsDispatcher();
  ~GUINotificationsDispatcher() override;
  GUINotificationsDispatcher(const GUINotificationsDispatcher&) = delete;
  GUINotificationsDispatcher& operator=(const GUINotificationsDispatcher&) = delete;

  // Receiver thread: hands the notification to the GUI thread and waits until it has been answered there. A
  // notification whose handler needs no GUI (or that has none) is dispatched right here.
  bool handleNotification(NotificationIdType id, CommandStreamIn& in, CommandStreamOut& out) override;
  void handleServerAttachNotification() override;
  void handleServerDetachNotification() override;
  // Answers every waiting notification as failed; later ones are answered false at once.
  void stopHandleNotifications() override;

signals:
  void handleNotificationSignal(GUINotifSignazOziduv* record);
  void handleServerAttachSignal();
  void handleServerDetachSignal();

private slots:
  void onHandleNotification(GUINotifSignazOziduv* record);
  void onHandleServerAttach();
  void onHandleServerDetach();

private:
  std::mutex lock;
  std::condition_variable wake;
  bool running = true;
  std::vector<GUINotifSignazOziduv*> pending;
};

namespace trayapp {

// Registers the administrator login handler, creates the handlers (once) and the dispatcher, and starts reception.
// False when reception could not start (another listener of the notifications' module is registered).
bool startNotifications();
// After the event loop: answers what waits (stopDispatching), then ends reception, unregisters the login handler
// and deletes the dispatcher (finishNotifications).
void stopDispatching();
void finishNotifications();

// True when the console session number that the daemon sends belongs to this process: the session of this process
// or of one of its ancestors (its login). Never true for 0.
bool isOwnConsoleSession(uint32_t sessionId);

// The texts of the update question (notification 6) from its payload; for the box and its tests.
struct UpdateNotice {
  std::string systemCommand, userCommand, version, information, downloaded, toDownload;
  uint32_t timeoutSeconds = 0;
  std::string source;
};
void readUpdateNotice(CommandStreamIn& in, UpdateNotice& notice);
QString updateQuestionText(const UpdateNotice& notice);
QString updateDetailedText(const UpdateNotice& notice);
QString updateInformativeText(const UpdateNotice& notice);
// The error box of a failed token login: "Bad token PIN-code" and the daemon's explanation in the interface language.
QString tokenLoginFailureText(const std::string& russian, const std::string& english, const char* language);
// The same under another headline.
QString tokenLoginFailureText(const QString& headline, const std::string& russian, const std::string& english,
                              const char* language);

}  // namespace trayapp
