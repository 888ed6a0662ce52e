#include "admin_login.h"

#include "catalogue.h"

#include <trayapp/application.h>

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/bridge_session.h>
#include <widgetlib/emessage.h>
#include <widgetlib/epair.h>
#include <widgetlib/eutils.h>
#include <widgetlib/secret.h>

#include <openssl/crypto.h>

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QThread>
#include <QVBoxLayout>

#include <string>

namespace {

enum LoginReply : uint32_t { kAccepted = 1, kBlocked = 3 };
constexpr uint32_t kCmdLogin = 2;
constexpr uint32_t kCmdSetGroup = 0;
constexpr uint32_t kCmdSaveToFile = 2;

// While the login dialog is open, no timer of the application runs: the tray icon and the control panel would
// otherwise poll the daemon with requests that the same refusal stops.
class TimerFilter : public QObject {
public:
  bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::Timer; }
};

// Installs the timer filter and pauses the wait cursor; both come back however the login ends.
class LoginScope {
public:
  LoginScope() {
    EUtils::suspendWaitCursor(true);
    qApp->installEventFilter(&filter);
  }
  ~LoginScope() {
    qApp->removeEventFilter(&filter);
    EUtils::suspendWaitCursor(false);
  }
  LoginScope(const LoginScope&) = delete;
  LoginScope& operator=(const LoginScope&) = delete;

private:
  TimerFilter filter;
};

// A byte array wiped when dropped.
struct Secret {
  QByteArray bytes;
  ~Secret() {
    if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
  }
};

struct SecretString {
  std::string bytes;
  ~SecretString() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Runs the login on the GUI thread (dialogs can only live there).
bool runLogin(BridgeSession* session, const QString& description) {
  LoginScope scope;
  EAdminLoginDialog dialog(description);
  for (;;) {
    if (dialog.exec() != QDialog::Accepted) return false;
    SecretString payload;
    {
      Secret login{dialog.login()}, password{dialog.password()};
      CommandStreamOut out(payload.bytes, CommandStreamOut::WipeOnGrowth{});
      out.writeString(std::string_view(login.bytes.constData(), static_cast<size_t>(login.bytes.size())));
      out.writeString(std::string_view(password.bytes.constData(), static_cast<size_t>(password.bytes.size())));
    }
    std::string reply;
    if (!session->__SendCommand(MODULE_ADMIN_AUTH, kCmdLogin, payload.bytes.data(),
                                static_cast<uint32_t>(payload.bytes.size()), &reply)) {
      EMessage::erro(nullptr, tt::LoginFailedDuringAccessToTheModuleSp + description + ". \n" +
                                  tt::CanTSendCommandToTunneldOperationWillBeA);
      return false;
    }
    CommandStreamIn in(reply);
    const uint32_t code = in.readU32();
    if (code == kAccepted) return true;
    if (code == kBlocked) {
      EMessage::erro(nullptr, tt::ExceededTheNumberOfFailedAuthenticationA);
      return false;
    }
    EMessage::erro(nullptr, tt::InvalidLoginNameOrPassword);
  }
}

}  // namespace

QString AdminAuthHandler::moduleDescription(ModuleIdType module, uint32_t command, const void* payload, uint32_t size) {
  switch (module) {
    case MODULE_IKE:
      return "IKE";
    case MODULE_IPSEC_SA:
      return "IPsec";
    case MODULE_FILTER_DB:
      return "FiltDB";
    case MODULE_POLICY:
      return tt::Policy;
    case MODULE_TOKENS:
      return tt::PKCS11Tokens;
    case MODULE_CRYPTO_PLUGINS:
      return tt::VuzaroPlugins;
    case MODULE_CERTIFICATES:
      return tt::Certificates;
    case MODULE_UPDATE:
      return tt::Update;
    case MODULE_NET_INTERFACES:
      return tt::NetworkInterfaces;
    case MODULE_LOCAL_SETTINGS: {
      QString text = tt::LocalSettings;
      if (command == kCmdSetGroup) {
        CommandStreamIn in(payload, size);
        const std::string group = in.readString();
        text += QString(" (%1)").arg(QString::fromUtf8(group.data(), static_cast<int>(group.size())));
      } else if (command == kCmdSaveToFile) {
        text += tt::SpSaveToFile;
      }
      return text;
    }
    case MODULE_EVENT_LOG:
      return tt::Log;
    default:
      return QString("#%1").arg(module);
  }
}

bool AdminAuthHandler::handleAccessDenied(BridgeSession* session, ModuleIdType module, uint32_t command,
                                          const void* payload, uint32_t size) {
  if (!session || !qApp) return false;
  bool result = false;
  const auto login = [&] {
    try {
      result = runLogin(session, moduleDescription(module, command, payload, size));
    } catch (const char*) {
      // A short payload or reply: the login failed.
      result = false;
    }
  };
  if (QThread::currentThread() == qApp->thread()) {
    login();
  } else {
    QMetaObject::invokeMethod(qApp, login, Qt::BlockingQueuedConnection);
  }
  return result;
}

EAdminLoginDialog::EAdminLoginDialog(const QString& description) : EDialog(nullptr, Qt::WindowStaysOnTopHint) {
  setWindowTitle(tt::AdminLogin);
  setObjectName("adminLogin");
  auto* column = new QVBoxLayout(this);
  label = new QLabel(tt::AuthorizationForAccessToTheModuleSp + description, this);
  column->addWidget(label);
  loginPair = new EEditPair(tt::LoginColon, this);
  passwordPair = new EEditPair(tt::PasswordLowerColon, this);
  passwordPair->setPasswordMode();
  loginPair->bind(passwordPair);
  column->addWidget(loginPair);
  column->addWidget(passwordPair);
  auto* buttons = new EButtonPanel(this, EButtonPanel::OK | EButtonPanel::Cancel);
  connect(buttons, &EButtonPanel::ok, this, &QDialog::accept);
  connect(buttons, &EButtonPanel::cancel, this, &QDialog::reject);
  column->addWidget(buttons);
  setModal(true);
}

EAdminLoginDialog::~EAdminLoginDialog() { widgetlib_detail::wipeField(passwordPair->getWidget()); }

QByteArray EAdminLoginDialog::login() const { return loginPair->getEditText().toUtf8(); }
QByteArray EAdminLoginDialog::password() const { return passwordPair->getEditText().toUtf8(); }

EUserAuthDialog::EUserAuthDialog(QWidget* parent, const QString& prompt, bool modal)
    : EDialog(modal ? parent : nullptr, Qt::WindowStaysOnTopHint), modalMode(modal) {
  setWindowTitle(tt::UserAuthenticationRequest);
  auto* column = new QVBoxLayout(this);
  auto* promptLabel = new QLabel(prompt, this);
  promptLabel->setTextFormat(Qt::PlainText);  // the daemon's text
  column->addWidget(promptLabel);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  column->addWidget(line);
  userPair = new EEditPair(tt::UserNameColon, this);
  passwordPair = new EEditPair(tt::PasswordColon, this);
  passwordPair->setPasswordMode();
  userPair->bind(passwordPair);
  column->addWidget(userPair);
  column->addWidget(passwordPair);
  auto* buttons = new EButtonPanel(this, EButtonPanel::OK | EButtonPanel::Cancel);
  connect(buttons, &EButtonPanel::ok, this, &EUserAuthDialog::ok);
  connect(buttons, &EButtonPanel::cancel, this, &EUserAuthDialog::cancel);
  column->addWidget(buttons);
  // The dialog answers for the daemon, so it ends when the daemon goes away.
  if (Application* app = Application::instance())
    connect(app, &Application::sigDaemonDetach, this, &EUserAuthDialog::cancel);
}

EUserAuthDialog::~EUserAuthDialog() { widgetlib_detail::wipeField(passwordPair->getWidget()); }

QString EUserAuthDialog::userName() const { return userPair->getEditText(); }
QString EUserAuthDialog::password() const { return passwordPair->getEditText(); }

void EUserAuthDialog::ok() {
  if (modalMode) {
    accept();
    return;
  }
  reported = true;
  emit dialogExecuted(true, userName(), password());
}

void EUserAuthDialog::cancel() {
  if (modalMode) {
    QDialog::reject();
    return;
  }
  if (reported) return;
  reported = true;
  emit dialogExecuted(false, userName(), password());
}

void EUserAuthDialog::reject() { cancel(); }

void EUserAuthDialog::closeEvent(QCloseEvent* event) {
  cancel();
  EDialog::closeEvent(event);
}
