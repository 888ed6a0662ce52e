#include "policy/lsp_dialog.h"

#include "catalogue.h"
#include "images.h"
#include "policy/lsp_edit_dialog.h"

#include <derkit/pki_alg.h>
#include <dirmap/dirmap.h>
#include <uilogic/lsp_controller.h>
#include <uilogic/variants.h>
#include <widgetlib/edialog.h>
#include <widgetlib/ehelp.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/emenu.h>
#include <widgetlib/emessage.h>
#include <widgetlib/esettings.h>
#include <widgetlib/etexteditor.h>

#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedWidget>

namespace {

const char kHelpTopic[] = "agent.chm::/14.htm";
constexpr int kTextEditorOptions = 14;  // save and save-as, find, go-to-line, encoding; no open command

// Source kinds as the settings name them.
enum SourceKind : uint32_t { kSourceNone = 0, kSourceFile = 1, kSourceServer = 2, kSourceGate = 5 };

QString utf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

QString logLevelName(uint32_t level) {
  return QString::fromUtf8(ZOZIDUV::LOG_LEVEL_VARIANTS[0].getName(static_cast<int>(level), ""));
}

QString idTypeName(uint32_t type) {
  return QString::fromUtf8(ZOZIDUV::PMP_ID_TYPE_VARIANTS[0].getName(static_cast<int>(type), ""));
}

QString ddpPolicyName(uint32_t mode) {
  if (mode == LSPcmd::kDdpPassAll) return tt::PassAll;
  if (mode == LSPcmd::kDdpDropAllExceptDhcp) return tt::DropAllExceptDHCP;
  return tt::DropAll;
}

// The source kind of the running policy, in the settings' terms.
uint32_t sourceOfRunningKind(uint32_t kind) {
  switch (kind) {
    case LSPcmd::kKindSystemFile:
    case LSPcmd::kKindUserFile:
      return kSourceFile;
    case LSPcmd::kKindSystemServer:
    case LSPcmd::kKindUserServer:
      return kSourceServer;
    case LSPcmd::kKindUserGate:
      return kSourceGate;
    default:
      return kSourceNone;
  }
}

bool otherUserAllows() {
  std::string other;
  bool otherActive = false;
  try {
    otherActive = LSPController().cmdIsOtherUserLoggedIn("", other);
  } catch (const char*) {
    otherActive = false;
  }
  return !otherActive || askActivateOverOtherUser(utf8(other));
}

void reportFailure(QWidget* parent, const QString& failure, const std::string& message) {
  EMessage::erro(parent, failure + "\n\n" + utf8(message));
}

}  // namespace

bool askActivateOverOtherUser(const QString& userName) {
  QMessageBox box(QMessageBox::Warning, QString::fromUtf8(productName()) + tt::SpWarning,
                  tt::UserP1AlreadyActivateHisPolicyDoYouWantT.arg(userName), QMessageBox::Cancel);
  box.setInformativeText(tt::ToDoThisMayNeedToEnterTheAdministratorPa);
  box.setDefaultButton(QMessageBox::Cancel);
  QPushButton* activate = box.addButton(tt::Activate, QMessageBox::AcceptRole);
  box.exec();
  return box.clickedButton() == activate;
}

bool activateSystemPolicy(QWidget* parent, const std::string& reason) {
  if (!otherUserAllows()) return false;
  std::string message;
  bool ok = false;
  try {
    ok = LSPController().cmdActivateSystem(message, reason);
  } catch (const char*) {
    ok = false;
  }
  if (!ok) reportFailure(parent, tt::SystemPolicyActivationWasFailed, message);
  return ok;
}

bool activateUserPolicy(QWidget* parent, const std::string& reason) {
  if (!otherUserAllows()) return false;
  std::string message;
  bool ok = false;
  try {
    ok = LSPController().cmdActivateUser("", message, reason);
  } catch (const char*) {
    ok = false;
  }
  if (!ok) reportFailure(parent, tt::UserPolicyActivationWasFailed, message);
  return ok;
}

bool reloadCurrentPolicy(QWidget* parent, const std::string& reason) {
  std::string message;
  bool ok = false;
  try {
    ok = LSPController().cmdActivateCurrent(message, reason);
  } catch (const char*) {
    ok = false;
  }
  if (!ok) EMessage::erro(parent, tt::CurrentPolicyReloadingFailed);
  return ok;
}

void LSPTree::mousePressEvent(QMouseEvent* event) {
  ETree::mousePressEvent(event);
  if (event->type() == QEvent::MouseButtonPress && event->button() == Qt::RightButton)
    emit contextMenuActivated(event->globalPos());
}

LSPTreeItem::LSPTreeItem(int kind, const QString& name, const QString& purpose) : QTreeWidgetItem(kind) {
  setText(0, name);
  setText(1, purpose);
}

namespace {
const QString kNoHeader;
const QString* kNoHeaders[] = {&kNoHeader, &kNoHeader, nullptr};
}  // namespace

ParamTable::ParamTable(QWidget* parent) : ETableWidget(parent, 2, kNoHeaders) {}

LSPDialog::LSPDialog(QWidget* parent)
    : EStateWindow(parent, "LSPDialog", tt::P1PolicyManagement.arg(QString::fromUtf8(productName())), img::kTbPolicy,
                   -1, Qt::Window) {
  EBrowser::setHelp(this, agentHelpDir(), kHelpTopic);

  auto* central = new QWidget(this);
  setCentralWidget(central);
  auto* root = new EVRootBoxLayout(central);
  auto* row = new EHBoxLayout();
  root->addLayout(row);

  auto* left = new EVBoxLayout();
  row->addLayout(left);
  static const QString* treeHeaders[] = {&tt::Policy, &tt::Purpose, nullptr};
  tree = new LSPTree(treeHeaders, central);
  tree->setAutoScroll(false);
  left->addWidget(tree, 1);
  auto* buttons = new EButtonPanel(central, {});
  activateBtn = buttons->addButton(tt::Activate, false);
  viewBtn = buttons->addButton(tt::View, false);
  EButton* help = buttons->addButton(tt::Help, false);
  activateBtn->setSlotForClick(this, SLOT(onActivate()));
  viewBtn->setSlotForClick(this, SLOT(onView()));
  help->setSlotForClick(this, SLOT(onHelp()));
  left->addWidget(buttons);

  stack = new QStackedWidget(central);
  row->addWidget(stack, 1);
  auto* page0 = new QWidget(stack);
  auto* page0Box = new EVBoxLayout(page0);
  auto* caption = new QLabel(tt::SettingsForSelectedPolicy, page0);
  caption->setAlignment(Qt::AlignHCenter);
  page0Box->addWidget(caption);
  table = new ParamTable(page0);
  table->setColumnWidth(0, 200);
  page0Box->addWidget(table, 1);
  editBtn = new EButton(tt::Edit, page0);
  editBtn->setSlotForClick(this, SLOT(onEdit()));
  page0Box->addWidget(editBtn, 0, Qt::AlignHCenter);
  stack->addWidget(page0);
  failure = new QLabel(stack);
  failure->setAlignment(Qt::AlignCenter);
  failure->setTextFormat(Qt::PlainText);
  stack->addWidget(failure);

  tree->setUpdatesEnabled(false);
  tree->addTopLevelItem(new LSPTreeItem(kLspCurrent, tt::CurrentPolicy, tt::PolicyStoredInDriver));
  auto* startup = new LSPTreeItem(kLspStartup, tt::StartupPolicy, tt::LoadingOnOSStart);
  tree->addTopLevelItem(startup);
  startup->addChild(new LSPTreeItem(kLspDriverDefault, tt::DefaultDriverPolicyDDP, tt::UsedOnFailure));
  startup->addChild(new LSPTreeItem(kLspSystem, tt::SystemPolicy, tt::UsedBeforeUserLogin));
  startup->addChild(new LSPTreeItem(kLspUser, tt::UserPolicy, tt::UsedAfterUserLogin));
  startup->setExpanded(true);
  tree->setUpdatesEnabled(true);

  connect(tree, &QTreeWidget::currentItemChanged, this, [this] { onCurrentItemChanged(); });
  connect(tree, &QTreeWidget::itemDoubleClicked, this, [this] { onDblClick(); });
  connect(tree, &LSPTree::contextMenuActivated, this, &LSPDialog::onContextMenu);
  connect(table, &QAbstractItemView::activated, this, [this] { onDblClick(); });

  activateBtn->setEnabled(false);
  editBtn->setEnabled(false);
  viewBtn->setEnabled(false);
  stack->setCurrentIndex(1);
  onCurrentItemChanged();
  EState::loadState();
}

void LSPDialog::saveState(QSettings& settings) {
  EStateWindow::saveState(settings);
  ESettingsWriteArray widths(settings, "Tree");
  for (int section = 0; section < 3; ++section)
    widths.write(section < tree->header()->count() ? tree->header()->sectionSize(section) : 0);
  table->saveState(settings, "ParamTable");
}

void LSPDialog::loadState(QSettings& settings) {
  EStateWindow::loadState(settings);
  QList<int> widths;
  {
    ESettingsReadArray read(settings, "Tree");
    while (!read.end()) widths.append(read.read().toInt());
  }
  if (widths.size() == 3) {
    tree->setUpdatesEnabled(false);
    for (int section = 0; section < tree->header()->count() && section < 3; ++section)
      if (widths[section] > 0) tree->header()->resizeSection(section, widths[section]);
    tree->setUpdatesEnabled(true);
  }
  table->loadState(settings, "ParamTable");
}

int LSPDialog::currentKind() const {
  QTreeWidgetItem* item = tree->currentItem();
  return item ? item->type() : -1;
}

void LSPDialog::selectEntry(int kind) {
  for (QTreeWidgetItemIterator it(tree); *it; ++it) {
    if ((*it)->type() == kind) {
      tree->setCurrentItem(*it);
      return;
    }
  }
}

void LSPDialog::addRow(const QString& name, const QString& value) {
  const int row = table->addRow();
  table->setCell(row, 0, name, nullptr, nullptr);
  table->setCell(row, 1, value, nullptr, nullptr);
}

void LSPDialog::onCurrentItemChanged() {
  const int kind = currentKind();
  if (kind < 0) return;
  ETableModel* model = table->getModel();
  model->beforeChanges();
  table->removeAll();
  activateBtn->setEnabled(false);
  editBtn->setEnabled(false);
  viewBtn->setEnabled(false);

  LSPcmd::LSPsettings_t settings;
  LSPcmd::LSPinfo_t info;
  LSPcmd::LSPrequest_t request;
  bool ok = false;
  try {
    LSPController controller;
    if (kind == kLspDriverDefault || kind == kLspSystem) {
      ok = controller.cmdGetSettings(settings);
    } else if (kind == kLspUser) {
      ok = controller.cmdGetUserSettings("", settings);
    } else if (kind == kLspCurrent) {
      ok = controller.cmdGetPolicyInfo(info, request, nullptr, nullptr, false);
    }
  } catch (const char*) {
    ok = false;
  }
  if (!ok) {
    failure->setText(kind == kLspStartup ? QString() : tt::CouldNotGetPolicyParameters);
    stack->setCurrentIndex(1);
    model->afterChanges();
    return;
  }
  stack->setCurrentIndex(0);
  activateBtn->setEnabled(true);
  editBtn->setEnabled(kind != kLspCurrent);
  viewBtn->setEnabled(kind == kLspCurrent);

  if (kind == kLspDriverDefault) {
    addRow(tt::PolicyType, ddpPolicyName(settings.ddpMode));
    addRow(tt::LogLevel, logLevelName(settings.ddpLogLevel));
    model->afterChanges();
    return;
  }
  const bool running = kind == kLspCurrent;
  const uint32_t source = running ? sourceOfRunningKind(info.request.kind) : settings.sourceKind;
  const LSPcmd::LspSourceRecord& server = running ? info.request.source : settings.source;
  if (running) {
    const uint32_t k = info.request.kind;
    const bool user = k == LSPcmd::kKindUserFile || k == LSPcmd::kKindUserServer || k == LSPcmd::kKindUserGate;
    addRow(tt::ActivePolicy, source == kSourceNone ? tt::DefaultDriverPolicy
                             : user                ? tt::UserPolicy
                                                   : tt::SystemPolicy);
  }
  switch (source) {
    case kSourceNone:
      if (kind == kLspUser) addRow(tt::Source, tt::NoneUseSystem);
      if (kind == kLspSystem) addRow(tt::Source, tt::DefaultDriverPolicy);
      if (running) addRow(tt::PolicyType, ddpPolicyName(info.request.ddpMode));
      break;
    case kSourceFile:
      addRow(tt::Source, tt::File);
      addRow(tt::Path, utf8(running ? info.request.fileName : settings.fileName));
      break;
    case kSourceServer:
      addRow(tt::Source, server.authMethod != LSPcmd::kAuthSignature ? tt::PMPServerKey : tt::PMPServerCertificate);
      addRow(tt::PolicyServerS, utf8(server.servers));
      if (server.authMethod == LSPcmd::kAuthSignature) {
        if (server.certSubject.empty()) {
          // Another user than an administrator gets the running policy with its server list and certificate
          // cleared. No policy server is reached without a server, so an empty list says the details were withheld,
          // and the empty subject then tells nothing about which certificate is used.
          if (!(running && server.servers.empty())) addRow(tt::Certificate, tt::AnyPersonalCertificate);
        } else if (running) {
          addRow(tt::CertificateSubject, utf8(info.certText));
          addRow(tt::CertificateIssuer, utf8(info.certSecond));
          addRow(tt::CertificateSerial, utf8(info.certThird));
          const char* alg = PKI_ALG_TO_STR(static_cast<pki_alg_t>(info.certKeyAlg), nullptr);
          addRow(tt::CertificateAlgorithm, alg ? QString::fromUtf8(alg) : tt::Unknown);
        } else {
          addRow(tt::CertificateSubject, utf8(server.certSubject));
        }
        addRow(tt::IKEIdType, idTypeName(server.idType));
      } else if (server.authMethod == LSPcmd::kAuthPresharedKey) {
        addRow(tt::PreSharedKeyName, utf8(server.pskName));
        addRow(tt::IKEIdType, idTypeName(server.idType));
        addRow(tt::IKEIdData, utf8(server.idValue));
      }
      addRow(tt::LogLevel, logLevelName(server.logLevel));
      addRow(tt::Timeout, QString::number(server.timeout));
      break;
    case kSourceGate:
      addRow(tt::Source, tt::IPsecGate);
      if (!running) {
        for (const LSPcmd::LspGate& gate : settings.gates) {
          addRow(tt::GateAddress, utf8(gate.address));
          addRow(tt::CertificateSubject,
                 gate.certSubject.empty() ? tt::AnyPersonalCertificate : utf8(gate.certSubject));
          addRow(tt::Destination, utf8(gate.selector));
        }
      }
      break;
    default:
      break;
  }
  if (running && info.activatedAt != 0) {
    const QDateTime when = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(info.activatedAt)).toLocalTime();
    addRow(tt::ActivationTime, when.toString(Qt::TextDate));
  }
  model->afterChanges();
}

void LSPDialog::onActivate() {
  const int kind = currentKind();
  bool ok = false;
  switch (kind) {
    case kLspDriverDefault:
      try {
        ok = LSPController().cmdActivateDDP("activate pressed");
      } catch (const char*) {
        ok = false;
      }
      if (!ok) {
        EMessage::erro(this, tt::DefaultDriverPolicyActivationFailed);
        return;
      }
      EMessage::info(this, tt::DefaultDriverPolicyWasActivated);
      break;
    case kLspSystem:
      if (!activateSystemPolicy(this, "activate pressed")) return;
      break;
    case kLspUser:
      if (!activateUserPolicy(this, "activate pressed")) return;
      break;
    case kLspCurrent: {
      std::string message;
      try {
        ok = LSPController().cmdActivateCurrent(message, "activate current pressed");
      } catch (const char*) {
        ok = false;
      }
      if (!ok) {
        EMessage::erro(this, tt::CurrentPolicyReloadingFailed);
        return;
      }
      break;
    }
    default:
      return;
  }
  onCurrentItemChanged();
}

void LSPDialog::onEdit() {
  const int kind = currentKind();
  if (kind != kLspDriverDefault && kind != kLspSystem && kind != kLspUser) return;
  LSPcmd::LSPsettings_t settings;
  bool ok = false;
  try {
    ok = kind == kLspUser ? LSPController().cmdGetUserSettings("", settings) : LSPController().cmdGetSettings(settings);
  } catch (const char*) {
    ok = false;
  }
  if (!ok) {
    EMessage::erro(this, tt::CouldNotGetPolicyParameters);
    return;
  }
  {
    LSPEditDialog dialog(this, kind, settings);
    if (!dialog.isBuilt()) return;
    dialog.setWindowModality(Qt::WindowModal);
    if (dialog.exec() != QDialog::Accepted) return;
  }
  bool saved = false;
  try {
    LSPController controller;
    ok = kind == kLspUser ? controller.cmdSetUserSettings("", settings, saved)
                          : controller.cmdSetSettings(settings, saved);
    // A record the daemon refused is answered as unsaved too, with nothing stored: only the settings it holds now
    // tell that from settings it applied but could not write, and a refusal must not offer to activate the old ones.
    if (ok && !saved) {
      LSPcmd::LSPsettings_t held;
      ok = (kind == kLspUser ? controller.cmdGetUserSettings("", held) : controller.cmdGetSettings(held)) &&
           LSPController::holdsSettings(held, settings, kind == kLspUser);
    }
  } catch (const char*) {
    ok = false;
  }
  if (!ok) {
    EMessage::erro(this, tt::CouldNotSetPolicyParameters);
    onCurrentItemChanged();
    return;
  }
  if (!saved) EMessage::warn(this, tt::UnableToSaveSettingsToFileSettingsAreLoa);
  const bool ddp = settings.sourceKind == kSourceNone && kind != kLspUser;
  if (EMessage::ask(this, ddp ? tt::DoYouWantToActivateDDP : tt::DoYouWantToActivateChangedPolicy)) {
    onActivate();
  } else {
    onCurrentItemChanged();
  }
}

void LSPDialog::onView() {
  std::string text;
  bool ok = false;
  if (currentKind() == kLspCurrent) {
    try {
      ok = LSPController().cmdViewCurrent(text);
    } catch (const char*) {
      ok = false;
    }
  }
  if (!ok || text.empty()) {
    EMessage::erro(this, tt::CouldNotGetPolicyText);
    return;
  }
  ETextEditor editor(this, tt::Policy, QString::fromUtf8(agentBinDir()), kTextEditorOptions);
  editor.setPlainText(text.data(), static_cast<unsigned>(text.size()));
  editor.setWindowModality(Qt::WindowModal);
  editor.exec();
}

void LSPDialog::onDblClick() {
  const int kind = currentKind();
  if (kind == kLspDriverDefault || kind == kLspSystem || kind == kLspUser) {
    onEdit();
  } else if (kind == kLspCurrent) {
    if (EMessage::ask(this, tt::DoYouWantToActivateThisPolicy)) onActivate();
  }
}

void LSPDialog::onHelp() { EBrowser::help(QString::fromUtf8(agentHelpDir()), kHelpTopic); }

void LSPDialog::onContextMenu(const QPoint& point) {
  EPopupMenu menu;
  bool any = false;
  const struct {
    EButton* button;
    int id;
    const QString& text;
  } entries[] = {{activateBtn, 1, tt::Activate}, {editBtn, 2, tt::Edit}, {viewBtn, 3, tt::View}};
  for (const auto& e : entries) {
    if (!e.button->isEnabled()) continue;
    menu.insertItem(new EMenuItem(&menu, e.id, nullptr, e.text, QString()));
    any = true;
  }
  if (!any) return;
  switch (menu.exec(point)) {
    case 1:
      onActivate();
      break;
    case 2:
      onEdit();
      break;
    case 3:
      onView();
      break;
    default:
      break;
  }
}

namespace trayapp {

void registerPolicyWindow() {
  registerWindowFactory(kWindowPolicy, []() -> EStateWindow* { return new LSPDialog(nullptr); });
}

}  // namespace trayapp
