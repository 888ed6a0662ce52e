#include "token_window.h"

#include "catalogue.h"
#include "src/notifications.h"
#include "rng_progress.h"
#include "token_dialogs.h"
#include "src/token_login.h"

#include <trayapp/gui_controllers.h>

#include <dirmap/dirmap.h>
#include <uilogic/tokens_controller.h>
#include <widgetlib/edialog.h>
#include <widgetlib/edirs.h>
#include <widgetlib/einputs.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/emessage.h>
#include <widgetlib/esplitter.h>
#include <widgetlib/etablewidget.h>
#include <widgetlib/resource.h>

#include <openssl/crypto.h>

#include <QHeaderView>
#include <QSettings>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kWindowIcon = 21;
constexpr int kSeedBytes = 64;
constexpr int kNameWidth = 130;
constexpr int kValueWidth = 150;
constexpr int kInitialWidth = 720;
constexpr int kInitialHeight = 420;
constexpr int kTreeMinimumWidth = 240;
constexpr int kTableMinimumWidth = kNameWidth + kValueWidth + 20;

const char* const kSplitterKey = "Splitter";
const char* const kTableKey = "Table";
const char* const kShowAllKey = "ShowAllUsers";

QString fromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

QString windowTitleText() { return tt::P1Tokens.arg(QString::fromUtf8(productName()), 0, QLatin1Char(' ')); }

// The text of a field as UTF-8 bytes that are overwritten when they go.
class Utf8Secret {
public:
  explicit Utf8Secret(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    bytes.assign(utf8.constData(), static_cast<size_t>(utf8.size()));
    OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
  }
  ~Utf8Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  Utf8Secret(const Utf8Secret&) = delete;
  Utf8Secret& operator=(const Utf8Secret&) = delete;
  const std::string& str() const { return bytes; }

private:
  std::string bytes;
};

// The controller of one operation, owned by the window that asked (none for the start-up check).
std::unique_ptr<VpnTokensGUIController> tokensController(QWidget* owner) {
  return std::make_unique<VpnTokensGUIController>(owner);
}

bool isGroupNode(const QTreeWidgetItem* item) {
  const auto* provider = dynamic_cast<const TreeProviderItem*>(item);
  return provider && provider->provider.userModule && provider->provider.user.empty();
}

bool isTokenNode(const QTreeWidgetItem* item) { return item && item->parent() && !isGroupNode(item->parent()); }

// The label of a user-session token without the " (user)" that its module appends for the owner.
QString tokenText(const PKCS11::TokenInfo& token, const PKCS11::ProviderInfo& provider) {
  std::string label = token.label;
  if ((token.flags & PKCS11::TOKEN_USER_MODULE) && provider.userModule) {
    const std::string suffix = " (" + provider.user + ")";
    if (label.size() >= suffix.size() && label.compare(label.size() - suffix.size(), suffix.size(), suffix) == 0)
      label.resize(label.size() - suffix.size());
  }
  return fromUtf8(label);
}

// A tool tip renders text that looks like markup as markup: labels, names and paths from the tokens and the
// modules are escaped then, so they show as they are.
QString plainToolTip(const QString& text) { return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text) : text; }

void addRow(ETableWidget* table, const QString& name, const QString& value) {
  const int row = table->addRow();
  table->setCell(row, 0, name, nullptr, nullptr);
  table->setCell(row, 1, value, nullptr, nullptr);
  table->getCell(row, 0).toolTip = plainToolTip(name);
  table->getCell(row, 1).toolTip = plainToolTip(value);
}

}  // namespace

TreeProviderItem::TreeProviderItem(QTreeWidget* tree, const PKCS11::ProviderInfo& record)
    : QTreeWidgetItem(tree), provider(record) {}

TreeProviderItem::TreeProviderItem(QTreeWidgetItem* parent, const PKCS11::ProviderInfo& record)
    : QTreeWidgetItem(parent), provider(record) {}

void TreeProviderItem::refreshText() {
  QString text = fromUtf8(provider.name);
  if (provider.userModule)
    text += tt::SpUserP1.arg(provider.user.empty() ? QStringLiteral("*") : fromUtf8(provider.user));
  setText(0, text);
  setExpanded(true);
  setForeground(0, provider.loaded ? Qt::black : Qt::gray);
}

TreeTokenItem::TreeTokenItem(QTreeWidgetItem* parent, const PKCS11::TokenInfo& record)
    : QTreeWidgetItem(parent), token(record) {}

TokenDialog::TokenDialog(QWidget* parent)
    : EStateWindow(parent, "TokenDialog", windowTitleText(), kWindowIcon, -1, Qt::Window) {
  auto* central = new QWidget(this);
  auto* column = new EVRootBoxLayout(central, 8, 8);
  splitter = new ESplitter(Qt::Horizontal, central);
  tree = new QTreeWidget(splitter);
  tree->setColumnCount(1);
  tree->setHeaderHidden(true);
  details = new ETableWidget(splitter, 2, nullptr);
  details->setColumnWidth(0, kNameWidth);
  details->setColumnWidth(1, kValueWidth);
  tree->setMinimumWidth(kTreeMinimumWidth);
  details->setMinimumWidth(kTableMinimumWidth);
  splitter->addWidget(tree);
  splitter->addWidget(details);
  column->addWidget(splitter, 1);
  showAll = new ECheckBox(tt::ShowProvidersRegisteredToOtherUsers, central);
  column->addWidget(showAll, 0);
  auto* panel = new EButtonPanel(central, EButtonPanel::Buttons());
  const struct {
    ButtonId id;
    QString text;
    void (TokenDialog::*slot)();
  } table[] = {
      {kLoad, tt::Load, &TokenDialog::load},
      {kUnload, tt::Unload, &TokenDialog::unload},
      {kMoveUp, tt::MoveUp, &TokenDialog::moveup},
      {kMoveDown, tt::MoveDown, &TokenDialog::movedown},
      {kLogIn, tt::LogIn, &TokenDialog::login},
      {kLogOut, tt::LogOut, &TokenDialog::logout},
      {kChangePin, tt::ChangePINCode, &TokenDialog::changePassword},
      {kInitialize, tt::Initialize, &TokenDialog::onInitToken},
      {kRefresh, tt::Refresh2, &TokenDialog::refresh},
      {kInitRng, tt::InitRNG, &TokenDialog::onRngButtonPressed},
  };
  for (const auto& b : table) {
    buttons[b.id] = panel->addButton(b.text, false);
    connect(buttons[b.id], &QPushButton::clicked, this, b.slot);
  }
  column->addWidget(panel, 0);
  setCentralWidget(central);
  connect(tree, &QTreeWidget::currentItemChanged, this, &TokenDialog::treeItemChanged);
  resize(kInitialWidth, kInitialHeight);

  EState::loadState();
  if (!fillTree()) setEnabled(false);
}

void TokenDialog::saveState(QSettings& settings) {
  splitter->saveState(settings, kSplitterKey);
  details->saveState(settings, kTableKey);
  settings.setValue(kShowAllKey, showAll->isChecked());
}

void TokenDialog::loadState(QSettings& settings) {
  splitter->loadState(settings, kSplitterKey);
  details->loadState(settings, kTableKey);
  // Restoring the box must not rebuild the tree by itself: the toggle is connected only afterwards.
  showAll->setChecked(settings.value(kShowAllKey, false).toBool());
  if (!toggleConnected) {
    showAll->setSlotForToggle(this, SLOT(onShowAllUserToggle()));
    toggleConnected = true;
  }
}

void TokenDialog::cannotLoad() {
  EMessage::erro(this, QString(tt::CannotLoadTokensInformation));
  tree->clear();
  showItemDetails(nullptr);
}

bool TokenDialog::fillTree() {
  auto controller = tokensController(this);
  std::vector<PKCS11::ProviderInfo> providers;
  bool listed = false;
  try {
    listed = controller->EnumProviders(providers);
  } catch (const char*) {
    listed = false;
  }
  if (!listed) {
    cannotLoad();
    return false;
  }

  std::optional<PKCS11::ProviderInfo> rememberedProvider;
  std::optional<PKCS11::TokenInfo> rememberedToken;
  if (QTreeWidgetItem* current = tree->currentItem()) {
    if (auto* token = dynamic_cast<TreeTokenItem*>(current))
      rememberedToken = token->token;
    else if (auto* provider = dynamic_cast<TreeProviderItem*>(current))
      rememberedProvider = provider->provider;
  }

  // The rebuild selects once, at its end.
  const QSignalBlocker quiet(tree);
  tree->clear();
  const bool everyUser = showAll->isChecked();
  const std::string me = curproc_userName();
  QTreeWidgetItem* select = nullptr;
  TreeProviderItem* group = nullptr;
  for (const PKCS11::ProviderInfo& p : providers) {
    const bool forEveryUser = p.userModule && p.user.empty();
    if (!p.userModule || forEveryUser || (group && group->provider.name != p.name)) group = nullptr;
    if (!everyUser && p.userModule && !p.user.empty() && p.user != me) continue;

    TreeProviderItem* node = group ? new TreeProviderItem(group, p) : new TreeProviderItem(tree, p);
    node->refreshText();
    if (group) {
      node->setText(0, QString(tt::UserSp) + fromUtf8(p.user));
      group->setForeground(0, Qt::black);
    }
    if (rememberedProvider && rememberedProvider->SameProvider(p)) {
      select = node;
      rememberedProvider.reset();
    }
    if (!forEveryUser) {
      std::vector<PKCS11::TokenInfo> tokens;
      bool read = false;
      try {
        read = controller->EnumProviderTokens(p, tokens);
      } catch (const char*) {
        read = false;
      }
      if (!read) {
        cannotLoad();
        return false;
      }
      for (const PKCS11::TokenInfo& t : tokens) {
        auto* tokenNode = new TreeTokenItem(node, t);
        tokenNode->setText(0, tokenText(t, p));
        if (rememberedToken && rememberedToken->id == t.id) {
          select = tokenNode;
          rememberedToken.reset();
        }
      }
    } else {
      group = node;
    }
  }
  if (!select && tree->topLevelItemCount() > 0) select = tree->topLevelItem(0);
  if (select) tree->setCurrentItem(select);
  showItemDetails(tree->currentItem());
  return true;
}

void TokenDialog::showItemDetails(QTreeWidgetItem* item) {
  details->beforeChanges();
  details->removeAll();
  const auto* tokenNode = isTokenNode(item) ? dynamic_cast<const TreeTokenItem*>(item) : nullptr;
  const auto* providerNode = tokenNode ? nullptr : dynamic_cast<const TreeProviderItem*>(item);
  const uint32_t flags = tokenNode ? tokenNode->token.flags : 0;
  if (tokenNode) {
    const PKCS11::TokenInfo& t = tokenNode->token;
    PKCS11::TokenExtendedInfo info;
    try {
      if (!requestTokenExtendedInfo(t, info)) info = PKCS11::TokenExtendedInfo();
    } catch (const char*) {
      info = PKCS11::TokenExtendedInfo();
    }
    QString status = (flags & PKCS11::TOKEN_LOGGED_IN) ? QString(tt::LoggedIn) : QString(tt::LoggedOut);
    if (flags & PKCS11::TOKEN_PIN_SAVED) status += ", " + QString(tt::PINCodeSaved);
    addRow(details, tt::Status, status);
    addRow(details, tt::Name, fromUtf8(t.label));
    addRow(details, tt::Model, fromUtf8(t.model));
    addRow(details, tt::Manufacturer, fromUtf8(t.manufacturer));
    addRow(details, tt::HardwareVersion, fromUtf8(info.hardwareVersion));
    addRow(details, tt::FirmwareVersion, fromUtf8(info.firmwareVersion));
    addRow(details, tt::SerialNumber, fromUtf8(t.serial));
    QString rng = tt::NotSupported;
    if (flags & PKCS11::TOKEN_RNG) rng = (flags & PKCS11::TOKEN_RNG_NEEDS_SEED) ? tt::NotInitialized : tt::Initialized;
    addRow(details, tt::RNG, rng);
    addRow(details, tt::SlotId, QString::number(info.slotId));
    const struct {
      const QString name;
      const std::string& value;
    } texts[] = {{tt::SlotDescription, info.slotDescription},
                 {tt::Sessions, info.sessions},
                 {tt::Memory, info.memory},
                 {tt::Flags, info.flagNames}};
    for (const auto& text : texts) {
      if (!text.value.empty()) addRow(details, text.name, fromUtf8(text.value));
    }
    if (info.minPinLen != 0) addRow(details, tt::MinimumPINLen, QString::number(info.minPinLen));
    if (info.maxPinLen != 0) addRow(details, tt::MaximumPINLen, QString::number(info.maxPinLen));
    if (info.maxLoginAttempts != 0 || info.loginAttemptsLeft != 0) {
      addRow(details, tt::MaximumLoginAttempts, QString::number(info.maxLoginAttempts));
      addRow(details, tt::RemainingLoginAttempts, QString::number(info.loginAttemptsLeft));
    }
  } else if (providerNode) {
    const PKCS11::ProviderInfo& p = providerNode->provider;
    addRow(details, tt::Path, fromUtf8(p.path));
    addRow(details, tt::Name, fromUtf8(p.name));
    addRow(details, tt::CryptokiVersion, fromUtf8(p.cryptokiVersion));
    addRow(details, tt::LibraryVersion, fromUtf8(p.libraryVersion));
    addRow(details, tt::Manufacturer, fromUtf8(p.manufacturer));
    addRow(details, tt::Description, fromUtf8(p.description));
  }
  details->afterChanges();

  const bool topLevel = item && !item->parent();
  const bool loginRequired = flags & PKCS11::TOKEN_LOGIN_REQUIRED;
  const bool loggedIn = flags & PKCS11::TOKEN_LOGGED_IN;
  buttons[kUnload]->setVisible(topLevel);
  buttons[kMoveUp]->setVisible(topLevel);
  buttons[kMoveDown]->setVisible(topLevel);
  buttons[kLogIn]->setVisible(tokenNode && !loggedIn && loginRequired);
  buttons[kLogOut]->setVisible(tokenNode && loggedIn && loginRequired);
  buttons[kChangePin]->setVisible(tokenNode && (loginRequired || (flags & PKCS11::TOKEN_TRUSTED)));
  buttons[kInitialize]->setVisible(tokenNode != nullptr);
  buttons[kInitRng]->setVisible(tokenNode && (flags & PKCS11::TOKEN_RNG));
}

TreeProviderItem* TokenDialog::selectedTopLevel() const {
  QTreeWidgetItem* item = tree->currentItem();
  return item && !item->parent() ? dynamic_cast<TreeProviderItem*>(item) : nullptr;
}

TreeTokenItem* TokenDialog::selectedToken() const {
  QTreeWidgetItem* item = tree->currentItem();
  return isTokenNode(item) ? dynamic_cast<TreeTokenItem*>(item) : nullptr;
}

void TokenDialog::failed(bool ok) {
  if (!ok) EMessage::erro(this, QString(tt::OperationFailed));
}

void TokenDialog::treeItemChanged(QTreeWidgetItem* current, QTreeWidgetItem*) { showItemDetails(current); }

void TokenDialog::load() {
  TokenLoadDialog dialog(this);
  if (dialog.exec() != QDialog::Accepted) return;
  PKCS11::ProviderInfo provider;
  provider.path = dialog.fileName().toStdString();
  provider.name = dialog.moduleName().toStdString();
  provider.userModule = dialog.isUserProvider();
  provider.user = dialog.userName().toStdString();
  auto controller = tokensController(this);
  bool ok = false;
  try {
    ok = controller->ProviderLoad(provider);
  } catch (const char*) {
    ok = false;
  }
  if (!ok && provider.duplicate)
    EMessage::erro(this, QString(tt::SamePKCS11ProviderWasAlreadyInstalled));
  else if (!ok)
    EMessage::erro(this, QString(tt::PKCS11ProviderInstallationFailed));
  else if (!provider.loaded)
    EMessage::erro(this, QString(tt::PKCS11ProviderWasInstalledButFailedToSta));
  fillTree();
}

void TokenDialog::unload() {
  const TreeProviderItem* node = selectedTopLevel();
  if (!node) return;
  // A copy taken before the question: a rebuild run by the box's event loop deletes the node.
  const PKCS11::ProviderInfo provider = node->provider;
  if (!EMessage::warn(this, tt::DoYouWantToShutdownThisTokenModule)) return;
  auto controller = tokensController(this);
  bool ok = false;
  try {
    ok = controller->ProviderUnload(provider);
  } catch (const char*) {
    ok = false;
  }
  failed(ok);
  fillTree();
}

void TokenDialog::moveup() {
  TreeProviderItem* node = selectedTopLevel();
  if (!node || tree->indexOfTopLevelItem(node) <= 0) return;
  const PKCS11::ProviderInfo provider = node->provider;
  auto controller = tokensController(this);
  bool ok = false;
  try {
    ok = controller->ProviderLevelUp(provider);
  } catch (const char*) {
    ok = false;
  }
  failed(ok);
  fillTree();
}

void TokenDialog::movedown() {
  TreeProviderItem* node = selectedTopLevel();
  if (!node) return;
  // Moving the provider below up moves the selected one down.
  auto* below = dynamic_cast<TreeProviderItem*>(tree->topLevelItem(tree->indexOfTopLevelItem(node) + 1));
  if (!below) return;
  const PKCS11::ProviderInfo provider = below->provider;
  auto controller = tokensController(this);
  bool ok = false;
  try {
    ok = controller->ProviderLevelUp(provider);
  } catch (const char*) {
    ok = false;
  }
  failed(ok);
  fillTree();
}

void TokenDialog::login() {
  TreeTokenItem* node = selectedToken();
  if (!node) return;
  const PKCS11::TokenInfo token = node->token;
  ETokenLoginDialog dialog(this, token, true, false);
  if (dialog.exec() != QDialog::Accepted) return;
  const Utf8Secret pin(dialog.pin());
  PinStateMessage state;
  auto controller = tokensController(this);
  bool ok = false;
  try {
    ok = controller->TokenLogin(token, pin.str(), dialog.savePin(), &state);
  } catch (const char*) {
    ok = false;
  }
  if (!ok)
    EMessage::erro(this, trayapp::tokenLoginFailureText(tt::FailedToLoginOnTokenWrongUserPINCodeOrOp, state.russian,
                                                        state.english, EDirs::getLanguage()));
  fillTree();
}

void TokenDialog::logout() {
  TreeTokenItem* node = selectedToken();
  if (!node) return;
  const PKCS11::TokenInfo token = node->token;
  auto controller = tokensController(this);
  bool ok = false;
  try {
    ok = controller->TokenLogout(token);
  } catch (const char*) {
    ok = false;
  }
  failed(ok);
  fillTree();
}

void TokenDialog::changePassword() {
  TreeTokenItem* node = selectedToken();
  if (!node) return;
  const PKCS11::TokenInfo token = node->token;
  TokenPasswordDialog dialog(this, token.flags & PKCS11::TOKEN_TRUSTED, token.flags & PKCS11::TOKEN_LOGIN_REQUIRED);
  if (dialog.exec() != QDialog::Accepted) return;
  const Utf8Secret oldPin(dialog.currentPin());
  const Utf8Secret newPin(dialog.newPin());
  auto controller = tokensController(this);
  bool ok = false;
  try {
    ok = controller->TokenChangePassword(token, oldPin.str(), newPin.str(), dialog.savePin(), dialog.isSoPin());
  } catch (const char*) {
    ok = false;
  }
  failed(ok);
  fillTree();
}

void TokenDialog::onInitToken() {
  TreeTokenItem* node = selectedToken();
  if (!node) return;
  const PKCS11::TokenInfo token = node->token;
  ResetTokenDialog dialog(this, token.label);
  if (dialog.exec() != QDialog::Accepted) return;
  const std::string label = dialog.label().toStdString();
  const Utf8Secret soPin(dialog.soPin());
  const Utf8Secret userPin(dialog.userPin());
  auto controller = tokensController(this);
  bool ok = false;
  try {
    ok = controller->TokenInitialize(token, label, soPin.str(), userPin.str(), dialog.savePin());
  } catch (const char*) {
    ok = false;
  }
  failed(ok);
  fillTree();
}

void TokenDialog::refresh() {
  auto controller = tokensController(this);
  try {
    (void)controller->ReloadAll();  // the rebuild shows what the daemon has either way
  } catch (const char*) {}
  fillTree();
}

void TokenDialog::onShowAllUserToggle() { fillTree(); }

void TokenDialog::onRngButtonPressed() {
  TreeTokenItem* node = selectedToken();
  if (!node) return;
  const PKCS11::TokenInfo token = node->token;
  auto controller = tokensController(this);
  initTokenRng(*controller, token, this);
  fillTree();
}

void TokenDialog::initTokenRng(VpnTokensController& controller, const PKCS11::TokenInfo& token, QWidget* parent) {
  RngProgressDialog dialog(windowTitleText(), kSeedBytes);
  dialog.exec();
  if (dialog.wasCanceled() || !dialog.complete()) return;
  std::string seed(dialog.samples().constData(), static_cast<size_t>(dialog.samples().size()));
  bool ok = false;
  try {
    ok = controller.InitTokenRNG(token, seed);
  } catch (const char*) {
    ok = false;
  }
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!ok) EMessage::erro(parent, QString(tt::OperationFailed));
}

void TokenDialog::initPendingTokenRngs() {
  auto controller = tokensController(nullptr);
  std::vector<PKCS11::TokenInfo> tokens;
  try {
    (void)controller->EnumProviderTokens(nullptr, tokens);  // a failed read leaves nothing to offer
  } catch (const char*) {
    tokens.clear();
  }
  for (const PKCS11::TokenInfo& token : tokens) {
    if (token.flags & PKCS11::TOKEN_RNG_NEEDS_SEED) initTokenRng(*controller, token, nullptr);
  }
}

namespace trayapp {

void registerTokensWindow() {
  registerWindowFactory(kWindowTokens, []() -> EStateWindow* { return new TokenDialog; });
}

void offerPendingTokenRngs() {
  // One round at a time: an attach while the seeding dialogs are up finds the same tokens again afterwards.
  static bool running = false;
  if (running) return;
  running = true;
  TokenDialog::initPendingTokenRngs();
  running = false;
}

}  // namespace trayapp
