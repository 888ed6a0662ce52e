#include "token_dialogs.h"

#include "catalogue.h"

#include <dirmap/dirmap.h>
#include <widgetlib/efiledialog.h>
#include <widgetlib/einputs.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/emessage.h>
#include <widgetlib/epair.h>
#include <widgetlib/epassword.h>
#include <widgetlib/resource.h>

#include <QIcon>
#include <QStringList>

namespace {

EButtonPanel* okCancel(QWidget* parent) { return new EButtonPanel(parent, EButtonPanel::OK | EButtonPanel::Cancel); }

ECheckBox* saveBoxFor(QWidget* parent) {
  auto* box = new ECheckBox(tt::SavePINCodeForFutureConnections, parent);
  box->setChecked(true);
  return box;
}

EPasswordPanel* pinPanel(QWidget* parent) {
  auto* panel = new EPasswordPanel(parent, nullptr, EPasswordPanel::Zero, nullptr);
  panel->setTexts(tt::NewPINCodeColon, tt::ConfirmPINCodeColon, tt::PINCodeStrengthColon, tt::ShowPINCode);
  return panel;
}

EEditPair* pinPair(const QString& label, QWidget* parent) {
  auto* pair = new EEditPair(label, parent);
  pair->setPasswordMode();
  return pair;
}

}  // namespace

TokenLoadDialog::TokenLoadDialog(QWidget* parent) : EDialog(parent) {
  setWindowModality(Qt::WindowModal);
  setWindowTitle(tt::LoadModule);
  setObjectName("tokenLoad");
  auto* column = new EVRootBoxLayout(this, 8, 8);
  namePair = new EEditPair(tt::ModuleNameColon, this);
  column->addWidget(namePair);
  auto* fileRow = new EHBoxLayout(nullptr, 8, 0);
  filePair = new EEditPair(tt::FileColon, this);
  filePair->bind(namePair);
  fileRow->addWidget(filePair, 1);
  auto* browseButton = new EButton(tt::BrowseDots, this);
  connect(browseButton, &QPushButton::clicked, this, &TokenLoadDialog::browse);
  fileRow->addWidget(browseButton);
  column->addLayout(fileRow);
  group = new ERadioGroup(tt::LoadAsUserProvider, nullptr, this);
  group->setCheckable(true);
  group->setChecked(false);
  group->addButton(tt::ForAllUsers, kAllUsers);
  group->addButton(tt::OnlyForCurrentUser, kCurrentUserOnly);
  group->setId(kAllUsers);
  column->addWidget(group);
  auto* buttons = okCancel(this);
  connect(buttons, &EButtonPanel::ok, this, &TokenLoadDialog::ok);
  connect(buttons, &EButtonPanel::cancel, this, &QDialog::reject);
  column->addWidget(buttons);
}

QString TokenLoadDialog::moduleName() const { return namePair->getEditText(); }
QString TokenLoadDialog::fileName() const { return filePair->getEditText(); }
bool TokenLoadDialog::isUserProvider() const { return group->isChecked(); }

QString TokenLoadDialog::userName() const {
  if (!group->isChecked() || group->getId() != kCurrentUserOnly) return {};
  return QString::fromUtf8(curproc_userName());
}

void TokenLoadDialog::browse() {
  // The filter last chosen is offered again for the rest of the run.
  static QString selectedFilter;
  const QString path = EFileDialog::open(this, tt::LoadModuleFromFileDots, tt::DynamicLibraryDllAllFilesAllFiles,
                                         QString::fromUtf8(agentBinDir()), &selectedFilter, nullptr, nullptr);
  if (!path.isEmpty()) filePair->setEditText(path);
}

void TokenLoadDialog::ok() {
  if (moduleName().isEmpty()) {
    EMessage::erro(this, QString(tt::EmptyModuleName));
    return;
  }
  if (fileName().isEmpty()) {
    EMessage::erro(this, QString(tt::EmptyFileName));
    return;
  }
  accept();
}

TokenPasswordDialog::TokenPasswordDialog(QWidget*, bool soPinAllowed, bool userPinAllowed) : EDialog(nullptr) {
  setWindowTitle(tt::ChangePINCode);
  setObjectName("tokenPassword");
  auto* column = new EVRootBoxLayout(this, 8, 8);
  group = new ERadioGroup(tt::Type, nullptr, this);
  group->addButton(tt::UserPINCode, kUserPin)->setEnabled(userPinAllowed);
  group->addButton(tt::SecurityOfficerPINCode, kSoPin)->setEnabled(soPinAllowed);
  group->setId(userPinAllowed ? kUserPin : kSoPin);
  column->addWidget(group);
  currentPair = pinPair(tt::CurrentPINCodeColon, this);
  column->addWidget(currentPair);
  panel = pinPanel(this);
  panel->getPasswordPair()->bind(currentPair);
  column->addWidget(panel);
  saveBox = saveBoxFor(this);
  column->addWidget(saveBox);
  auto* buttons = okCancel(this);
  connect(buttons, &EButtonPanel::ok, this, &TokenPasswordDialog::ok);
  connect(buttons, &EButtonPanel::cancel, this, &QDialog::reject);
  column->addWidget(buttons);
}

QString TokenPasswordDialog::currentPin() const { return currentPair->getEditText(); }
QString TokenPasswordDialog::newPin() const { return panel->getPassword(); }
bool TokenPasswordDialog::savePin() const { return saveBox->isChecked(); }
bool TokenPasswordDialog::isSoPin() const { return group->getId() == kSoPin; }

void TokenPasswordDialog::ok() {
  if (panel->accept()) accept();
}

ResetTokenDialog::ResetTokenDialog(QWidget*, const std::string& tokenLabel) : EDialog(nullptr) {
  setWindowTitle(tt::TokenInitialization);
  setObjectName("resetToken");
  auto* column = new EVRootBoxLayout(this, 8, 8);
  labelPair = new EEditPair(tt::TokenColon, this);
  labelPair->setEditText(QString::fromUtf8(tokenLabel.data(), static_cast<int>(tokenLabel.size())));
  column->addWidget(labelPair);
  soPair = pinPair(tt::AdminPINCodeColon, this);
  soPair->bind(labelPair);
  column->addWidget(soPair);
  auto* userBox = new EGroupBox(tt::AlsoSetUserPINCode, nullptr, this);
  panel = pinPanel(userBox);
  userBox->addWidget(panel);
  saveBox = saveBoxFor(userBox);
  userBox->addWidget(saveBox);
  column->addWidget(userBox);
  auto* buttons = okCancel(this);
  connect(buttons, &EButtonPanel::ok, this, &ResetTokenDialog::ok);
  connect(buttons, &EButtonPanel::cancel, this, &QDialog::reject);
  column->addWidget(buttons);
}

QString ResetTokenDialog::label() const { return labelPair->getEditText(); }
QString ResetTokenDialog::soPin() const { return soPair->getEditText(); }
QString ResetTokenDialog::userPin() const { return panel->getPassword(); }
bool ResetTokenDialog::savePin() const { return saveBox->isChecked(); }

void ResetTokenDialog::ok() {
  if (panel->accept()) accept();
}

SelectTokenDialog::SelectTokenDialog(QWidget* parent, const std::vector<PKCS11::TokenInfo>& tokens, int initial)
    : EDialog(parent) {
  if (const QPixmap* icon = Resource::getPixmap(6)) setWindowIcon(QIcon(*icon));
  setWindowTitle(tt::SelectToken);
  setObjectName("selectToken");
  auto* column = new EVRootBoxLayout(this, 8, 8);
  tokenPair = new EComboPair(tt::SelectTokenFromListColon, this);
  QStringList labels;
  for (const PKCS11::TokenInfo& token : tokens)
    labels << QString::fromUtf8(token.label.data(), static_cast<int>(token.label.size()));
  tokenPair->add(labels);
  if (initial >= 0 && static_cast<size_t>(initial) < tokens.size()) tokenPair->setCurrentIndex(initial);
  column->addWidget(tokenPair);
  auto* buttons = okCancel(this);
  connect(buttons, &EButtonPanel::ok, this, &SelectTokenDialog::accept);
  connect(buttons, &EButtonPanel::cancel, this, &QDialog::reject);
  column->addWidget(buttons);
}

void SelectTokenDialog::accept() {
  index = tokenPair->getCurrentIndex();
  EDialog::accept();
}

int SelectTokenDialog::select(QWidget* parent, const std::vector<PKCS11::TokenInfo>& tokens, int initial) {
  SelectTokenDialog dialog(parent, tokens, initial);
  return dialog.exec() == QDialog::Accepted ? dialog.chosen() : -1;
}
