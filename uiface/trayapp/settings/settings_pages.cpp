#include "settings/settings_pages.h"

#include "catalogue.h"

#include <trayapp/gui_controllers.h>

#include <uilogic/client_groups.h>
#include <widgetlib/einputs.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/emessage.h>
#include <widgetlib/epair.h>

#include <QFontMetrics>
#include <QIntValidator>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTime>

#include <vector>

namespace {

QString utf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }
std::string toUtf8(const QString& text) { return text.toUtf8().toStdString(); }

bool loadGroup(ZOZIDUV::Client::ParamGroup& group) {
  try {
    return group.load();
  } catch (const char*) {
    return false;
  }
}

bool saveGroup(const ZOZIDUV::Client::ParamGroup& group) {
  try {
    return group.save();
  } catch (const char*) {
    return false;
  }
}

constexpr unsigned long kTopPort = 65535;

// QIntValidator rates a number above its top as Intermediate, which QLineEdit keeps; a port that more typing cannot
// bring back into range is refused at the keystroke.
class PortValidator final : public QIntValidator {
public:
  explicit PortValidator(QObject* parent) : QIntValidator(1, static_cast<int>(kTopPort), parent) {}
  State validate(QString& text, int& pos) const override {
    const State state = QIntValidator::validate(text, pos);
    if (state != Intermediate) return state;
    bool number = false;
    const unsigned long value = text.toULong(&number, 10);
    return number && value > kTopPort ? Invalid : state;
  }
};

}  // namespace

LogonTab::LogonTab(QWidget* parent) : QWidget(parent) {
  auto* box = new EVRootBoxLayout(this);
  enable = new ECheckBox(tt::EnableSystemLogon, this);
  connect(enable, &QCheckBox::clicked, this, &LogonTab::enableLogonCheckClicked);
  box->addWidget(enable);
  token = new EComboPair(tt::TrustedTokenColon, this);
  box->addWidget(token, 0, Qt::AlignLeft | Qt::AlignTop);
  box->addStretch(1);
  if (!load()) setEnabled(false);
}

bool LogonTab::load() {
  QStringList items{tt::AllTokens};
  {
    VpnTokensGUIController controller(this);
    std::vector<PKCS11::ProviderInfo> providers;
    bool ok = false;
    try {
      ok = controller.EnumProviders(providers);
      for (size_t i = 0; ok && i < providers.size(); ++i) {
        if (providers[i].userModule) continue;
        std::vector<PKCS11::TokenInfo> tokens;
        ok = controller.EnumProviderTokens(providers[i], tokens);
        for (const PKCS11::TokenInfo& t : tokens) items.append(utf8(t.label) + " (" + utf8(t.serial) + ")");
      }
    } catch (const char*) {
      ok = false;
    }
    if (!ok) {
      EMessage::erro(parentWidget(), tt::CannotLoadTokensInformation);
      return false;
    }
  }
  ZOZIDUV::Client::LOGON logon;
  if (!loadGroup(logon)) {
    EMessage::erro(parentWidget(), tt::CannotLoadLogonParameters);
    return false;
  }
  token->clear();
  for (const QString& item : items) token->add(item);
  token->setCurrentIndex(0);
  const QString trusted = utf8(logon.TRUSTED_TOKEN.value);
  if (!trusted.isEmpty()) {
    const int index = items.indexOf(trusted);
    if (index > 0) token->setCurrentIndex(index);
  }
  enable->setChecked(logon.LOGON_ON.value);
  enableLogonCheckClicked();
  return true;
}

void LogonTab::enableLogonCheckClicked() { token->setEnabled(enable->isChecked()); }

bool LogonTab::save() {
  const QString text = token->getCurrentIndex() <= 0 ? QString() : token->getCurrentText();
  ZOZIDUV::Client::LOGON logon;
  // Without the daemon's current values the defaults of what the page does not show would replace them.
  if (!loadGroup(logon) ||
      (logon.LOGON_ON.value = enable->isChecked(), logon.TRUSTED_TOKEN.value = toUtf8(text), !saveGroup(logon))) {
    EMessage::erro(parentWidget(), tt::CannotSaveLogonParameters);
    return false;
  }
  return true;
}

CertExpiredTab::CertExpiredTab(QWidget* parent) : QWidget(parent) {
  auto* root = new EVRootBoxLayout(this);
  notify = new EGroupBox(tt::NotifyLocalKeyCertExpired, new EVGroupBoxLayout(), this);
  notify->setCheckable(true);
  auto* row = new EHBoxLayout();
  days = new ESpinPair(tt::StartCheckingIn, 1, 366, 1, notify);
  row->addWidget(days);
  row->addWidget(new QLabel(tt::DayS, notify));
  time = new ETimePair(tt::CheckDailyAt, notify);
  time->getWidget()->setDisplayFormat("hh:mm:ss");
  row->addWidget(time);
  row->addStretch(1);
  notify->addLayout(row);

  email = new EGroupBox(tt::AlsoSendEmail, new EVGroupBoxLayout(), notify);
  email->setCheckable(true);
  auto* serverRow = new EHBoxLayout();
  server = new EEditPair(tt::SMTPServerColon, email);
  serverRow->addWidget(server, 1);
  port = new EEditPair(tt::PortColon, email);
  port->getWidget()->setValidator(new PortValidator(port));
  port->getWidget()->setFixedWidth(QFontMetrics(port->getWidget()->font()).horizontalAdvance("0000000"));
  serverRow->addWidget(port);
  ssl = new ECheckBox(tt::SSLTLS, email);
  serverRow->addWidget(ssl);
  email->addLayout(serverRow);
  auto* accountRow = new EHBoxLayout();
  user = new EEditPair(tt::UserNameColon, email);
  password = new EEditPair(tt::PasswordLowerColon, email);
  password->setPasswordMode();
  accountRow->addWidget(user);
  accountRow->addWidget(password);
  email->addLayout(accountRow);
  from = new EEditPair(tt::FromColon, email);
  to = new EEditPair(tt::ToColon, email);
  bcc = new EEditPair(tt::BCCColon, email);
  subject = new EEditPair(tt::TopicColon, email);
  to->getWidget()->setToolTip(tt::EmailAddressEsDividedBySemicolon2ndAndOt);
  bcc->getWidget()->setToolTip(tt::EmailAddressEsDividedBySemicolon);
  for (EEditPair* p : {from, to, bcc, subject}) {
    if (p != from) p->bind(from);
    email->addWidget(p);
  }
  const QString variables = tt::VariablesDNCertificateSDNSERIALCertifica;
  email->addWidget(new QLabel(tt::MessageTemplateInCaseOfCertificateSecretColon2, email));
  willExpire = new QPlainTextEdit(email);
  willExpire->setToolTip(variables);
  email->addWidget(willExpire);
  email->addWidget(new QLabel(tt::MessageTemplateInCaseOfCertificateSecretColon, email));
  expired = new QPlainTextEdit(email);
  expired->setToolTip(variables);
  email->addWidget(expired);
  notify->addWidget(email);
  root->addWidget(notify);
  if (!load()) setEnabled(false);
}

bool CertExpiredTab::load() {
  ZOZIDUV::Client::CERTMON c;
  if (!loadGroup(c)) return false;
  notify->setChecked(c.ENABLE.value);
  days->setValue(static_cast<int>(c.DAYS_TO_EXPIRE.value));
  time->setTime(static_cast<int>(c.CHECKING_TIME.value % 86400));
  email->setChecked(c.SEND_EMAIL.value);
  server->setEditText(utf8(c.SMTP_SERVER_ADDR.value));
  port->setEditText(QString::number(c.SMTP_SERVER_PORT.value));
  ssl->setChecked(c.SMTP_SSL.value);
  user->setEditText(utf8(c.SMTP_USER.value));
  password->setEditText(utf8(c.SMTP_PASSWORD.value));
  from->setEditText(utf8(c.EMAIL_FROM.value));
  to->setEditText(utf8(c.EMAIL_TO.value));
  bcc->setEditText(utf8(c.EMAIL_BCC.value));
  subject->setEditText(utf8(c.EMAIL_SUBJECT.value));
  willExpire->setPlainText(utf8(c.EMAIL_TEMPLATE_WILL_EXPIRE.value));
  expired->setPlainText(utf8(c.EMAIL_TEMPLATE_EXPIRED.value));
  return true;
}

bool CertExpiredTab::save() {
  ZOZIDUV::Client::CERTMON c;
  // An empty field is stored as port 0; any other text must be a port, never cut to 16 bits.
  const QString portText = port->getEditText();
  bool number = false;
  const unsigned long portNumber = portText.toULong(&number, 10);
  bool ok = portText.isEmpty() || (number && portNumber >= 1 && portNumber <= kTopPort);
  ok = ok && loadGroup(c);
  if (ok) {
    c.ENABLE.value = notify->isChecked();
    c.DAYS_TO_EXPIRE.value = static_cast<unsigned int>(days->getValue());
    c.CHECKING_TIME.value = static_cast<uint64_t>(time->getTime());
    c.SEND_EMAIL.value = email->isChecked();
    c.SMTP_SERVER_ADDR.value = toUtf8(server->getEditText());
    c.SMTP_SERVER_PORT.value = static_cast<unsigned short>(number ? portNumber : 0);
    c.SMTP_SSL.value = ssl->isChecked();
    c.SMTP_USER.value = toUtf8(user->getEditText());
    c.SMTP_PASSWORD.value = toUtf8(password->getEditText());
    c.EMAIL_FROM.value = toUtf8(from->getEditText());
    c.EMAIL_TO.value = toUtf8(to->getEditText());
    c.EMAIL_BCC.value = toUtf8(bcc->getEditText());
    c.EMAIL_SUBJECT.value = toUtf8(subject->getEditText());
    c.EMAIL_TEMPLATE_WILL_EXPIRE.value = toUtf8(willExpire->toPlainText());
    c.EMAIL_TEMPLATE_EXPIRED.value = toUtf8(expired->toPlainText());
    ok = saveGroup(c);
  }
  if (!ok) EMessage::erro(parentWidget(), tt::CannotSaveLocalParametersForSp + QString::fromUtf8(c.name));
  return ok;
}
