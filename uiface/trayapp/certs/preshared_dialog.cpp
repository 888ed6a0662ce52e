/*
 * Collects a token, a key name and key bytes for a new preshared key. The constructor asks the
 * daemon which tokens qualify and fills the device list from the answer. Text, hexadecimal digits
 * and an imported file all end in the same two places: the bytes in `key` and their digits in the
 * hexadecimal field. Typing in one field rewrites or clears the other, with `updating` marking
 * changes that start from the text field. Temporary buffers that held key material are overwritten
 * before they are released.
 */
#include "certs/preshared_dialog.h"

#include "catalogue.h"
#include "images.h"

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <dirmap/dirmap.h>
#include <ipclink/client.h>
#include <tokenhub/wire.h>
#include <uilogic/sessions_pool.h>
#include <widgetlib/secret.h>
#include <widgetlib/ecombo.h>
#include <widgetlib/efiledialog.h>
#include <widgetlib/ehelp.h>
#include <widgetlib/einputs.h>
#include <widgetlib/emessage.h>
#include <widgetlib/epair.h>
#include <widgetlib/resource.h>

#include <openssl/crypto.h>

#include <QFile>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {

// The limit is in bytes and inclusive: a file of 256 bytes is accepted, one of 257 is refused.
constexpr qint64 kMaxKeyFile = 256;

// The filter last chosen for key files, as long as the process runs.
QString g_keyFileFilter;

// The size counts 16-bit units, hence the factor: a text of 10 units has 20 bytes overwritten. The
// cleansing must come before clear(), which lets go of the buffer. data() first detaches a buffer
// shared with another QString, so other copies keep their text.
void wipe(QString& text) {
  if (!text.isEmpty()) OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
  text.clear();
}

// As with QString, data() detaches a shared array first. That is why a caller can wipe its bytes
// right after setKeyValue() while `key` keeps its own.
void wipe(QByteArray& bytes) {
  if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
  bytes.clear();
}

}  // namespace

// Letters are changed to upper case in place, so "1f" becomes "1F", while "g" becomes "G" and is
// refused. The test against 0x80 shuts out digits of other scripts, which isDigit() accepts too.
// Empty text is Intermediate rather than Invalid so that the field can be emptied.
QValidator::State HexKeyValidator::validate(QString& text, int& position) const {
  (void)position;
  if (text.isEmpty()) return Intermediate;
  for (QChar& c : text) {
    if (c.isDigit() && c.unicode() < 0x80) continue;
    if (c.isLetter()) {
      c = c.toUpper();
      if (c.unicode() >= 'A' && c.unicode() <= 'F') continue;
    }
    return Invalid;
  }
  return Acceptable;
}

CertPresharedDialog::CertPresharedDialog(QWidget* parent, const std::vector<PKCS11::TokenInfo>& tokens)
    : EDialog(parent), allTokens(tokens) {
  // This has to run before updateDevsList() at the end of the constructor, which fills the device
  // list from `suitableTokens`.
  filterPresharedKeyTokens(allTokens, suitableTokens);
  EBrowser::setHelp(this, agentHelpDir(), "agent.chm::/13.htm");
  if (const QPixmap* p = Resource::getPixmap(img::kTbCertificates)) setWindowIcon(QIcon(*p));
  setWindowTitle(tt::PreSharedKey);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(8, 8, 8, 8);
  root->setSpacing(8);
  devices = new EComboPair(tt::SecurityDeviceColon, this);
  name = new EEditPair(tt::NameColon, this);
  value = new EEditPair(tt::ValueColon, this);
  hex = new EEditPair(tt::HexValueColon, this);
  auto* importButton = new EButton(tt::Import, this);
  showKey = new ECheckBox(tt::ShowKey, this);
  panel = new EButtonPanel(this, EButtonPanel::OK | EButtonPanel::Cancel);
  root->addWidget(devices);
  root->addWidget(name);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(value, 1);
  row->addWidget(importButton);
  root->addLayout(row);
  root->addWidget(hex);
  root->addWidget(showKey);
  root->addWidget(panel);
  name->bind(devices);
  value->bind(devices);
  hex->bind(devices);
  hex->getWidget()->setValidator(new HexKeyValidator(hex->getWidget()));
  // The key is masked until the user asks to see it.
  showKeyToggled(false);

  connect(importButton, &QPushButton::clicked, this, &CertPresharedDialog::importPressed);
  connect(panel, &EButtonPanel::cancel, this, &QDialog::reject);
  connect(panel, &EButtonPanel::ok, this, &CertPresharedDialog::okPressed);
  hex->setSlotForUserChangeText(this, SLOT(adjustHex()));
  value->setSlotForUserChangeText(this, SLOT(adjustValue()));
  connect(showKey, &QCheckBox::toggled, this, &CertPresharedDialog::showKeyToggled);
  updateDevsList();
}

CertPresharedDialog::~CertPresharedDialog() {
  wipeKey();
  // The fields' own texts, overwritten in place once the fields let go of them (a copy taken and wiped here would be
  // a private one, and the field's buffer freed with the key in it).
  widgetlib_detail::wipeField(value->getWidget());
  widgetlib_detail::wipeField(hex->getWidget());
}

void CertPresharedDialog::wipeKey() { wipe(key); }

// Sends one command per token, with the token in wire form as payload, and keeps those whose reply
// starts with the byte 1. A failed command skips that token and the loop goes on. Without a
// session the result is empty, which later disables OK.
void CertPresharedDialog::filterPresharedKeyTokens(const std::vector<PKCS11::TokenInfo>& all,
                                                   std::vector<PKCS11::TokenInfo>& suitable) {
  suitable.clear();
  BridgeSession* session = SessionsPool::GetSession(SessionTokens);
  if (!session) return;
  for (const PKCS11::TokenInfo& token : all) {
    std::string payload, reply;
    CommandStreamOut out(payload);
    PKCS11::WriteWire(out, token);
    if (!Bridge_GetFunctions()->sendCommand(session, MODULE_TOKENS, 12, payload.data(),
                                            static_cast<uint32_t>(payload.size()), &reply)) {
      continue;
    }
    // An empty reply says nothing: the token is not offered.
    if (!reply.empty() && static_cast<uint8_t>(reply[0]) == 1) suitable.push_back(token);
  }
}

QString CertPresharedDialog::keyName() const { return name->getEditText(); }

// The row in the device list is the index into `suitableTokens`. When no token qualifies, the list
// still shows a placeholder in row 0, and the range check turns that into false.
bool CertPresharedDialog::selectedToken(PKCS11::TokenInfo& token) const {
  const int index = devices->getCurrentIndex();
  if (index < 0 || static_cast<size_t>(index) >= suitableTokens.size()) return false;
  token = suitableTokens[static_cast<size_t>(index)];
  return true;
}

QString CertPresharedDialog::valueText() const { return value->getEditText(); }
QString CertPresharedDialog::hexText() const { return hex->getEditText(); }

// Replaces the key and shows it as digits; the bytes 01 AB appear as "01ab" before any change of
// case by the field. `bytes` must not be the reference returned by keyValue(), because the old key
// is wiped before the new one is copied.
void CertPresharedDialog::setKeyValue(const QByteArray& bytes) {
  wipeKey();
  key = bytes;
  QByteArray digits = key.toHex();
  hex->setEditText(QString::fromLatin1(digits));
  wipe(digits);
}

void CertPresharedDialog::okPressed() {
  const QString text = keyName();
  // The emptiness test has to come first, since text[0] needs a character. "_key1" passes; "1key"
  // fails on its first character and "key-1" on the hyphen. Letters and digits are judged by
  // Unicode, so they are not limited to ASCII.
  bool valid = !text.isEmpty() && (text[0].isLetter() || text[0] == QLatin1Char('_'));
  for (const QChar c : text) valid = valid && (c == QLatin1Char('_') || c.isLetterOrNumber());
  if (!valid) {
    EMessage::erro(this, tt::TheKeyNameMayOnlyContainLettersNumbersAn);
    name->setFocus();
    return;
  }
  // The hexadecimal field is the one checked because typed text and imported files are written
  // there too. An empty imported file therefore ends in this message.
  if (hex->getEditText().isEmpty()) {
    EMessage::erro(this, tt::EmptyValue);
    value->setFocus();
    return;
  }
  accept();
}

void CertPresharedDialog::importPressed() {
  const QString file = EFileDialog::open(this, tt::ImportFromFileDots, tt::AllFilesAllFiles,
                                         QString::fromUtf8(agentBinDir()), &g_keyFileFilter, nullptr, nullptr);
  if (file.isEmpty()) return;
  QFile in(file);
  // Unbuffered: Qt's own read buffer would be freed with the key still in it.
  if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
    // A file that cannot be opened clears the earlier key and its digits, so the previous value is
    // not taken for the imported one.
    setKeyValue(QByteArray());
    return;
  }
  if (in.size() > kMaxKeyFile) {
    EMessage::erro(this, tt::FileIsTooBig);
    return;
  }
  // Asking for one byte more than the limit detects a file that grew after the size check or whose
  // reported size was too small: 257 bytes read means too big.
  QByteArray bytes = in.read(kMaxKeyFile + 1);
  if (bytes.size() > kMaxKeyFile) {
    wipe(bytes);
    EMessage::erro(this, tt::FileIsTooBig);
    return;
  }
  setKeyValue(bytes);
  wipe(bytes);
}

void CertPresharedDialog::adjustValue() {
  // While this is set, adjustHex() leaves the text field alone, so rewriting the digits from here
  // cannot erase what the user is typing.
  updating = true;
  QString text = value->getEditText();
  if (!text.isEmpty()) {
    // The key is the UTF-8 form of the text, so it can be longer than the number of characters:
    // "é" gives the two bytes C3 A9.
    QByteArray bytes = text.toUtf8();
    setKeyValue(bytes);
    wipe(bytes);
  } else {
    hex->clearText();
  }
  wipe(text);
  updating = false;
}

void CertPresharedDialog::adjustHex() {
  // Digits typed by hand need not correspond to any text, so the text field is emptied instead of
  // showing a value that no longer matches.
  if (!updating) value->clearText();
  QString digits = hex->getEditText();
  // With an odd count the last digit becomes a byte of its own: "ABC" turns into "AB0C", that is
  // AB 0C, and "F" into "0F". The bytes already complete stay unchanged while the user types on.
  // The padding affects the local copy, not the field.
  if (digits.size() % 2 != 0) digits.insert(digits.size() - 1, QLatin1Char('0'));
  wipeKey();
  // The validator lets only hexadecimal digits in.
  QByteArray latin = digits.toLatin1();
  key = QByteArray::fromHex(latin);
  wipe(latin);
  wipe(digits);
}

// Rows are added in the order of `suitableTokens`, which selectedToken() relies on. The
// placeholder row has no token behind it, so OK is disabled with it.
void CertPresharedDialog::updateDevsList() {
  devices->clear();
  for (const PKCS11::TokenInfo& token : suitableTokens)
    devices->getWidget()->add(QString::fromUtf8(token.label.c_str()));
  if (!suitableTokens.empty()) {
    devices->setCurrentIndex(0);
    panel->enableOK(true);
  } else {
    devices->getWidget()->add(tt::NoSuitableToken);
    devices->setCurrentIndex(0);
    panel->enableOK(false);
  }
}

void CertPresharedDialog::showKeyToggled(bool shown) {
  const QLineEdit::EchoMode mode = shown ? QLineEdit::Normal : QLineEdit::Password;
  value->getWidget()->setEchoMode(mode);
  hex->getWidget()->setEchoMode(mode);
}
