/*
 * Answers the daemon's notifications, several of them with a dialog. The notifying thread enters
 * handleNotification, queues a record and sleeps; the dispatcher's own thread picks it up in
 * onHandleNotification, runs the handler and wakes the sleeper with the result. Handlers read
 * their fields from one stream in a fixed order and write the answer to the other. The mutex
 * guards the pending list, the running flag and the records' done marks. startNotifications sets
 * this up, stopDispatching releases the waiting threads, and finishNotifications then takes it
 * down.
 */
#include "notifications.h"

#include "admin_login.h"
#include "catalogue.h"
#include "update_command.h"

#include <trayapp/dialogs.h>

#include <trayapp/application.h>
#include <trayapp/window_registry.h>

#include <dirmap/dirmap.h>
#include <ipclink/client.h>
#include <session/session.h>
#include <tokenhub/types.h>
#include <tokenhub/wire.h>
#include <uilogic/cert_records.h>
#include <widgetlib/edirs.h>
#include <widgetlib/emessage.h>
#include <widgetlib/eutils.h>

#include <openssl/crypto.h>

#include <QMessageBox>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <memory>

namespace {

constexpr int kTokenRefreshDelayMs = 500;
// The smallest wire forms, so that a forged count is refused before anything is allocated.
constexpr uint64_t kMinCertInfo = 8;
constexpr uint64_t kMinTokenInfo = 8;

// Keeps the wait cursor away while a dialog asks the user.
class WaitCursorPause {
public:
  WaitCursorPause() { EUtils::suspendWaitCursor(true); }
  ~WaitCursorPause() { EUtils::suspendWaitCursor(false); }
  // A copy would resume the wait cursor a second time when destroyed, so copying is ruled out.
  WaitCursorPause(const WaitCursorPause&) = delete;
  WaitCursorPause& operator=(const WaitCursorPause&) = delete;
};

// Passes the length along, so a zero byte inside the text does not end it early.
QString fromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// Notifications 1 and 2: the token PIN request and the result of a token login.
class GUITokenLoginner {
public:
  class Request : public VpnNotificationHandler {
  public:
    Request() : VpnNotificationHandler(NOTIFY_TOKEN_PASSWORD) {}
    // The answer is a single 0 if the request is declined or no dialog is set. Otherwise it is 1,
    // the PIN and a byte that says whether to save it.
    bool handle(CommandStreamIn& in, CommandStreamOut& out) override {
      PKCS11::TokenInfo token;
      PKCS11::ReadWire(in, token);
      const bool securityOfficer = in.readU8() == 1;
      std::string pin;
      bool save = false;
      bool accepted = false;
      if (trayapp::PinDialog dialog = trayapp::pinDialog()) {
        WaitCursorPause pause;
        accepted = dialog(token, securityOfficer, pin, save);
      }
      out.writeU8(accepted ? 1 : 0);
      if (accepted) {
        out.writeString(pin);
        out.writeU8(save ? 1 : 0);
      }
      // Wipes the local PIN once it has been written to the answer. An ordinary fill just before
      // the variable dies could be optimised away; OPENSSL_cleanse is not.
      OPENSSL_cleanse(pin.data(), pin.size());
      return true;
    }
  };

  class Result : public VpnNotificationHandler {
  public:
    Result() : VpnNotificationHandler(NOTIFY_TOKEN_LOGIN) {}
    bool handle(CommandStreamIn& in, CommandStreamOut&) override {
      PKCS11::TokenInfo token;
      PKCS11::ReadWire(in, token);
      (void)in.readU8();
      // The byte before this one is not used but has to be read, or the success flag would be
      // taken from the wrong place.
      const bool success = in.readU8() == 1;
      if (!success) {
        std::string russian, english;
        // The two explanations are optional: when the payload ends here, both stay empty and the
        // message is the headline alone.
        if (in.remaining() > 0) {
          in.readString(russian);
          in.readString(english);
        }
        // Answered at once, the box shown afterwards: the daemon, which waits for the answer while it holds the
        // token's login, goes on with the request that asked for the PIN while the person reads the box.
        const QString text = trayapp::tokenLoginFailureText(russian, english, EDirs::getLanguage());
        QTimer::singleShot(0, [text] { EMessage::erro(nullptr, text); });
      }
      // Scheduled after a failed login as well as a successful one. The application is looked up
      // when the timer fires, since it may be gone half a second later.
      QTimer::singleShot(kTokenRefreshDelayMs, [] {
        if (Application* app = Application::instance()) app->onTokenLoginResult();
      });
      return true;
    }
  };

  Request request;
  Result result;
};

class SelectUserCertNotificationHandler : public VpnNotificationHandler {
public:
  SelectUserCertNotificationHandler() : VpnNotificationHandler(NOTIFY_SELECT_USER_CERTIFICATE) {}
  // Both lists are read before the dialog opens, because the token list follows the certificates
  // in the stream. The answer is 0, or 1 followed by the chosen certificate.
  bool handle(CommandStreamIn& in, CommandStreamOut& out) override {
    std::vector<CertInfo> certificates;
    std::vector<PKCS11::TokenInfo> tokens;
    in.readList(
        certificates, [](CommandStreamIn& s, CertInfo& c) { ReadCertInfo(s, c); }, kMinCertInfo);
    in.readList(
        tokens, [](CommandStreamIn& s, PKCS11::TokenInfo& t) { PKCS11::ReadWire(s, t); }, kMinTokenInfo);
    size_t chosen = 0;
    bool accepted = false;
    if (trayapp::CertChoiceDialog dialog = trayapp::certChoiceDialog()) {
      WaitCursorPause pause;
      // The index is checked against the list before use. With no certificates even an accepted
      // dialog counts as declined, since 0 < 0 is false.
      accepted = dialog(certificates, tokens, chosen) && chosen < certificates.size();
    }
    out.writeU8(accepted ? 1 : 0);
    if (accepted) WriteCertInfo(out, certificates[chosen]);
    return true;
  }
};

QString productTitle() { return QString::fromUtf8(productName()) + tt::SpUpdate; }

class GUIUpdateHandler : public VpnNotificationHandler {
public:
  GUIUpdateHandler() : VpnNotificationHandler(NOTIFY_UPDATE_AVAILABLE) {}
  bool handle(CommandStreamIn& in, CommandStreamOut& out) override {
    trayapp::UpdateNotice notice;
    trayapp::readUpdateNotice(in, notice);
    WaitCursorPause pause;
    // The timeout is capped at 24 * 3600 = 86400 seconds. Without the cap a large unsigned value,
    // such as 4000000000, would not fit an int and could turn negative.
    TimedMessageBox box(static_cast<int>(std::min<uint32_t>(notice.timeoutSeconds, 24 * 3600)), QMessageBox::Question,
                        productTitle(), trayapp::updateQuestionText(notice), QMessageBox::NoButton, nullptr,
                        Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint);
    box.setDetailedText(trayapp::updateDetailedText(notice));
    box.setInformativeText(trayapp::updateInformativeText(notice));
    // The button changes its text only if files still have to be fetched.
    if (!notice.toDownload.empty()) box.setAcceptButtonText(tt::DownloadAndInstall);
    out.writeU8(box.exec() ? 1 : 0);
    return true;
  }
};

// Shows the failure without waiting for the person: the box is not modal, and the handler that
// called this returns at once with its answer.
void showInstallFailure(const std::string& commandLine, const std::string& text) {
  QString message = tt::InstallUpdateFailedSp;
  if (!commandLine.empty()) message += fromUtf8(commandLine) + "\n";
  message += fromUtf8(text);
  auto* box = new QMessageBox(QMessageBox::Critical, productTitle(), message, QMessageBox::Ok, nullptr,
                              Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
  box->setObjectName("installFailure");
  box->setTextFormat(Qt::PlainText);  // the command line and the error text come from the daemon
  // Nothing else holds the box, so it deletes itself when closed.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
  box->raise();
  box->activateWindow();
}

class GUIUpdateInstallHandler : public VpnNotificationHandler {
public:
  GUIUpdateInstallHandler() : VpnNotificationHandler(NOTIFY_UPDATE_INSTALL) {}
  // Serves two forms told apart by the first byte. With 1 it runs a command and answers with a
  // success byte and a result text; with another value it shows the text that follows and writes
  // no answer.
  bool handle(CommandStreamIn& in, CommandStreamOut& out) override {
    const uint8_t kind = in.readU8();
    if (kind != 1) {
      showInstallFailure("", in.readString());
      return true;
    }
    const std::string commandLine = in.readString();
    const bool wait = in.readU8() == 1;
    const bool hidden = in.readU8() == 1;
    std::string result;
    const bool started = trayapp::runUpdateCommand(commandLine, wait, hidden, result);
    out.writeU8(started ? 1 : 0);
    out.writeString(result);
    // A hidden run that fails shows no box; its failure is reported in the answer alone.
    if (!started && !hidden) showInstallFailure(commandLine, result);
    return true;
  }
};

class LogBackupNotificationHandler : public VpnNotificationHandler {
public:
  LogBackupNotificationHandler() : VpnNotificationHandler(NOTIFY_LOG_BACKUP) {}
  bool handle(CommandStreamIn&, CommandStreamOut&) override {
    if (Application* app = Application::instance()) app->onLogBackup();
    return true;
  }
};

class CertListChangedNotificationHandler : public VpnNotificationHandler {
public:
  CertListChangedNotificationHandler() : VpnNotificationHandler(NOTIFY_CERTIFICATE_LIST_CHANGED) {}
  bool handle(CommandStreamIn&, CommandStreamOut&) override {
    if (Application* app = Application::instance()) app->onCertListChanged();
    return true;
  }
};

class WindowsConsoleConnectNotificationHandler : public VpnNotificationHandler {
public:
  WindowsConsoleConnectNotificationHandler() : VpnNotificationHandler(NOTIFY_CONSOLE_CONNECT) {}
  bool handle(CommandStreamIn& in, CommandStreamOut&) override {
    const uint32_t session = in.readU32();
    // A console session other than the program's own still counts as handled; it just changes
    // nothing here.
    if (!trayapp::isOwnConsoleSession(session)) return true;
    if (Application* app = Application::instance()) app->onServerAttach("user switched on");
    return true;
  }
};

// One instance of the handlers for the whole process; their constructors give the base class the
// notification they serve.
struct Handlers {
  GUITokenLoginner tokens;
  GUIUpdateHandler update;
  GUIUpdateInstallHandler install;
  SelectUserCertNotificationHandler certificate;
  WindowsConsoleConnectNotificationHandler console;
  LogBackupNotificationHandler logBackup;
  CertListChangedNotificationHandler certList;
};

std::unique_ptr<Handlers> g_handlers;  // created once, kept to the end of the process
GUINotificationsDispatcher* g_dispatcher = nullptr;
AdminAuthHandler g_adminAuth;

}  // namespace

GUINotificationsDispatcher::GUINotificationsDispatcher() {
  // A queued signal stores its arguments until delivery, and Qt can do that only for registered
  // types. Just the pointer is stored; the record stays on the sender's stack.
  qRegisterMetaType<GUINotifSignazOziduv*>();
  // Queued even if sender and receiver share a thread: the signal is emitted with the mutex held,
  // and a direct call would lock it a second time.
  connect(this, &GUINotificationsDispatcher::handleNotificationSignal, this,
          &GUINotificationsDispatcher::onHandleNotification, Qt::QueuedConnection);
  connect(this, &GUINotificationsDispatcher::handleServerAttachSignal, this,
          &GUINotificationsDispatcher::onHandleServerAttach, Qt::QueuedConnection);
  connect(this, &GUINotificationsDispatcher::handleServerDetachSignal, this,
          &GUINotificationsDispatcher::onHandleServerDetach, Qt::QueuedConnection);
}

GUINotificationsDispatcher::~GUINotificationsDispatcher() = default;

// Hands the notification to the dispatcher's thread and blocks until it is answered. It must not
// be called on that thread for such an id, because the slot it waits for could then never run.
bool GUINotificationsDispatcher::handleNotification(NotificationIdType id, CommandStreamIn& in, CommandStreamOut& out) {
  // Notifications that need no windows are handled right here on the calling thread.
  if (noNeedGuiToHandle(id)) return VpnNotificationsDispatcher::handleNotification(id, in, out);
  GUINotifSignazOziduv record{id, in, out};
  std::unique_lock<std::mutex> g(lock);
  // Tested under the lock that stop also takes: a record is either listed in time for stop to
  // answer it or refused here.
  if (!running) return false;
  pending.push_back(&record);
  emit handleNotificationSignal(&record);
  // The wait releases the mutex, so the slot can take it. The record's mark is tested because
  // notify_all wakes the other waiting threads too.
  wake.wait(g, [&] { return record.done; });
  // The record is a local variable, so its pointer has to leave the list before this function
  // returns.
  pending.erase(std::remove(pending.begin(), pending.end(), &record), pending.end());
  return record.result;
}

void GUINotificationsDispatcher::onHandleNotification(GUINotifSignazOziduv* record) {
  std::unique_lock<std::mutex> g(lock);
  // A record that stop has already answered is gone from the list (its thread may have moved on).
  if (std::find(pending.begin(), pending.end(), record) == pending.end() || record->done) return;
  if (running) {
    // Unlocked while the handler runs, as a dialog can stay open for long and runs its own event
    // loop. Holding the mutex would block other senders, and another notification delivered
    // meanwhile would lock it twice on this thread.
    g.unlock();
    bool result = false;
    try {
      result = VpnNotificationsDispatcher::handleNotification(record->id, record->in, record->out);
    } catch (const char*) {
      // A payload shorter than its fields: answered as not handled.
      result = false;
    }
    g.lock();
    record->result = result;
  }
  // Set even when dispatching has stopped and no handler ran; the sender then wakes with the
  // record's result unchanged.
  record->done = true;
  wake.notify_all();
}

// Attach and detach carry no answer, so the calling thread only posts the signal and goes on.
void GUINotificationsDispatcher::handleServerAttachNotification() { emit handleServerAttachSignal(); }
void GUINotificationsDispatcher::handleServerDetachNotification() { emit handleServerDetachSignal(); }

void GUINotificationsDispatcher::onHandleServerAttach() {
  if (Application* app = Application::instance()) app->onServerAttach("attach to tunneld");
}

void GUINotificationsDispatcher::onHandleServerDetach() {
  if (Application* app = Application::instance()) app->onServerDetach();
}

// Ends the waiting: records not yet answered get false, and later notifications that need the GUI
// are refused at once.
void GUINotificationsDispatcher::stopHandleNotifications() {
  disconnect(this, &GUINotificationsDispatcher::handleNotificationSignal, this,
             &GUINotificationsDispatcher::onHandleNotification);
  disconnect(this, &GUINotificationsDispatcher::handleServerAttachSignal, this,
             &GUINotificationsDispatcher::onHandleServerAttach);
  disconnect(this, &GUINotificationsDispatcher::handleServerDetachSignal, this,
             &GUINotificationsDispatcher::onHandleServerDetach);
  VpnNotificationsDispatcher::stopHandleNotifications();
  std::lock_guard<std::mutex> g(lock);
  for (GUINotifSignazOziduv* record : pending) {
    if (!record->done) {
      record->result = false;
      record->done = true;
    }
  }
  running = false;
  wake.notify_all();
}

namespace trayapp {

// Can be called again: handlers and dispatcher are created only if they do not exist. Both are in
// place before the listener starts, so the first notification already finds them. The result is
// the listener's own.
bool startNotifications() {
  CommandSender::Instance().adminAuthHandler = &g_adminAuth;
  if (!g_handlers) g_handlers = std::make_unique<Handlers>();
  if (!g_dispatcher) g_dispatcher = new GUINotificationsDispatcher();
  return VpnNotificationsListener::init(g_dispatcher);
}

void stopDispatching() {
  if (g_dispatcher) g_dispatcher->stopHandleNotifications();
}

void finishNotifications() {
  // The listener was given the dispatcher, so it is shut down before the dispatcher is deleted.
  // The handlers stay and are used again by a later start.
  VpnNotificationsListener::fini();
  CommandSender::Instance().adminAuthHandler = nullptr;
  delete g_dispatcher;
  g_dispatcher = nullptr;
}

// The daemon decides with the same test whether an attachment belongs to the console session it reports.
bool isOwnConsoleSession(uint32_t sessionId) { return session::inProcessSession(::getpid(), sessionId); }

// The order of these calls is the layout of the payload: six texts, the timeout in seconds, then
// the source. Moving one line shifts the fields after it.
void readUpdateNotice(CommandStreamIn& in, UpdateNotice& notice) {
  in.readString(notice.systemCommand);
  in.readString(notice.userCommand);
  in.readString(notice.version);
  in.readString(notice.information);
  in.readString(notice.downloaded);
  in.readString(notice.toDownload);
  notice.timeoutSeconds = in.readU32();
  in.readString(notice.source);
}

QString updateQuestionText(const UpdateNotice& notice) {
  QString text = tt::UpdateIsReadyVersionSp + fromUtf8(notice.version);
  if (!notice.toDownload.empty()) text += " (" + tt::YetUploaded + ")";
  return text;
}

// Leaves out the sections that are empty: a notice with just a user command gives the heading and
// one line marked [user].
QString updateDetailedText(const UpdateNotice& notice) {
  QString text = tt::CommandToExecute;
  if (!notice.systemCommand.empty()) text += "[system]: " + fromUtf8(notice.systemCommand) + "\n";
  if (!notice.userCommand.empty()) text += "[user]: " + fromUtf8(notice.userCommand) + "\n";
  if (!notice.toDownload.empty()) text += tt::FilesToBeDownloaded + fromUtf8(notice.toDownload) + "\n";
  if (!notice.downloaded.empty()) text += tt::DownloadedFiles + fromUtf8(notice.downloaded) + "\n";
  if (!notice.source.empty()) text += "\n[uri]: " + fromUtf8(notice.source) + "\n";
  return text;
}

QString updateInformativeText(const UpdateNotice& notice) {
  if (notice.information.empty()) {
    return tt::InstallationMayTakeSeveralMinutesPleaseD.arg(QString::fromUtf8(productName()));
  }
  // The information arrives with line breaks written as a backslash and the letter n; these two
  // characters become one real line break.
  return fromUtf8(notice.information).replace("\\n", "\n");
}

QString tokenLoginFailureText(const std::string& russian, const std::string& english, const char* language) {
  return tokenLoginFailureText(tt::BadTokenPINCode, russian, english, language);
}

// Adds the daemon's explanation in red below the headline, which goes in as markup without
// escaping.
QString tokenLoginFailureText(const QString& headline, const std::string& russian, const std::string& english,
                              const char* language) {
  QString text = headline;
  // Exactly "rus" selects the Russian text; another code or a null language gives the English one.
  // If the chosen text is empty, the headline stands alone and the other language is not tried.
  // The text is escaped before its line breaks are turned into tags, since the other way round
  // those tags would be escaped too.
  const std::string& chosen = language && std::string(language) == "rus" ? russian : english;
  if (!chosen.empty()) {
    // The daemon's explanation is shown as text, never as markup.
    text += "<br/><br/><br/><b style=\"color:#ee0000;\">" + fromUtf8(chosen).toHtmlEscaped().replace("\n", "<br/>") +
            "</b>";
  }
  return text;
}

}  // namespace trayapp
