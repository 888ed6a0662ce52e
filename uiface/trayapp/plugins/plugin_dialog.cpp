/*
 * Shows the daemon's plug-ins and their algorithms as a two-level tree and sends the user's
 * changes back. Each item holds the state the daemon reported in its enabled field and the user's
 * wish in its check mark; the difference between them lights Restore and is what Save sends.
 * refreshTree() brings the tree in line with the daemon after a connection, an install, a removal
 * or a failed save. Message boxes and the login behind a refused request run their own event
 * loops, in which the tree may be rebuilt, so code that spans them works from copies or checks its
 * item again.
 */
#include "plugins/plugin_dialog.h"

#include "catalogue.h"
#include "images.h"

#include <dirmap/dirmap.h>
#include <widgetlib/edialog.h>
#include <widgetlib/efiledialog.h>
#include <widgetlib/ehelp.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/emessage.h>

#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTextDocument>

#include <cstring>
#include <string>
#include <vector>

namespace {

const char kHelpTopic[] = "agent.chm::/16.htm";

struct Named {
  uint32_t number;
  const char* name;
};

const Named kTypes[] = {{1, "cipher"}, {2, "compression"}, {3, "hash"}, {64, "mac"}, {4, "genkey"}, {65, "cipher-mac"}};
const Named kModes[] = {{1, "native"}, {2, "cbc"}, {7, "hmac"}, {5, "ccm"}, {4, "gcm"}, {3, "ctr"}, {9, "imit"}};
// The search goes from number to name, so the order of entries is free and a name may repeat, as
// bsa4 does for 23 and 24.
const Named kAlgorithms[] = {{1, "des"},       {2, "des2"},    {3, "des3"},       {4, "idea"},       {5, "rc2"},
                             {6, "rc4"},       {7, "rc5"},     {8, "rc6"},        {9, "safer"},      {10, "blowfish"},
                             {11, "twofish"},  {12, "dsa"},    {13, "rsa"},       {16, "md2"},       {17, "md4"},
                             {18, "md5"},      {19, "sha"},    {20, "sha1"},      {80, "sha2_256"},  {81, "sha2_384"},
                             {82, "sha2_512"}, {21, "cast"},   {22, "skipjack"},  {23, "bsa4"},      {24, "bsa4"},
                             {25, "vesta"},    {26, "null"},   {27, "snerfu"},    {28, "nhash"},     {29, "haval"},
                             {30, "ripemd"},   {31, "loki89"}, {32, "loki91"},    {33, "khufu"},     {34, "mdc"},
                             {35, "seal"},     {36, "wake"},   {37, "cast256"},   {38, "crypton"},   {39, "deal"},
                             {40, "dfc"},      {41, "e2"},     {42, "frog"},      {43, "hpc"},       {44, "loki97"},
                             {45, "magenta"},  {46, "mars"},   {47, "rijndael"},  {48, "saferplus"}, {49, "serpent"},
                             {79, "camellia"}, {4096, "OUI"},  {4097, "deflate"}, {4098, "LZS"},     {4099, "LZJH"}};

template <size_t N>
QString nameOf(const Named (&table)[N], uint32_t number) {
  for (const Named& n : table)
    if (n.number == number) return QString::fromLatin1(n.name);
  // An unknown number is shown in hexadecimal: algorithm 50, which the table lacks, reads 0x32.
  return QString::asprintf("0x%X", number);
}

QString utf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// The parts of a plug-in's record that tell whether the tree's item still shows the same plug-in.
bool samePlugin(const ZPPluginInfo& a, const ZPPluginInfo& b) {
  // Bytes 256 to 531 of the two raw records, 276 in all, must be equal, so each has to hold at
  // least 532 bytes. Any difference makes refreshTree() build the item anew and drop its marks.
  return a.name() == b.name() && std::memcmp(a.raw.data() + 256, b.raw.data() + 256, 532 - 256) == 0 &&
         a.generation() == b.generation() && a.deviceName() == b.deviceName() && a.filePath() == b.filePath();
}

void setGrey(QTreeWidgetItem* item, bool grey) {
  if (grey) item->setForeground(0, QBrush(Qt::gray));
}

bool checked(const QTreeWidgetItem* item) { return item->checkState(0) == Qt::Checked; }

// A question returns Yes or No, with Escape counting as No. A plain notice returns exec()'s value
// for a custom button, which carries no meaning, so callers ignore it.
int informationBox(QWidget* parent, const QString& text, bool question) {
  QMessageBox box(QMessageBox::Information, tt::VuzaroPluginManager, text, QMessageBox::NoButton, parent);
  box.setTextFormat(Qt::PlainText);
  if (!question) {
    box.addButton(tt::OK, QMessageBox::AcceptRole);
    return box.exec();
  }
  QPushButton* yes = box.addButton(tt::Yes, QMessageBox::YesRole);
  QPushButton* no = box.addButton(tt::No2, QMessageBox::NoRole);
  box.setDefaultButton(yes);
  box.setEscapeButton(no);
  box.exec();
  return box.clickedButton() == yes ? QMessageBox::Yes : QMessageBox::No;
}

}  // namespace

PluginTree::PluginTree(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(1);
  setHeaderLabels({tt::Plugins});
  setHeaderHidden(true);
  header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
}

void PluginTree::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) {
    QTreeWidgetItem* item = itemAt(event->pos());
    if (item && !item->parent()) {
      QMenu menu(this);
      connect(menu.addAction(tt::EnableAlgorithms), &QAction::triggered, this, &PluginTree::enableAlgorithms);
      connect(menu.addAction(tt::DisableAlgorithms), &QAction::triggered, this, &PluginTree::disableAlgorithms);
      menu.exec(event->globalPos());
    }
  }
  QTreeWidget::mouseReleaseEvent(event);
}

// Marks the current line and its children, or the whole tree when nothing is current. An algorithm
// has no children, so it alone changes. Each real change raises itemChanged, which updates
// Restore; the daemon hears nothing until Save.
void PluginTree::setChecks(Qt::CheckState state) {
  const auto mark = [state](QTreeWidgetItem* item) {
    item->setCheckState(0, state);
    for (int i = 0; i < item->childCount(); ++i) item->child(i)->setCheckState(0, state);
  };
  if (QTreeWidgetItem* item = currentItem()) {
    mark(item);
    return;
  }
  for (int i = 0; i < topLevelItemCount(); ++i) mark(topLevelItem(i));
}

// The enabled field keeps the daemon's answer and isn't touched by clicks, while the check mark
// starts equal to it and then follows the user. updateRestore() and onSaveButtonPressed() rely on
// the two staying separate.
PluginTreePlgItem::PluginTreePlgItem(uint32_t position, const ZPPluginInfo& record)
    : index(position),
      info(record),
      enabled(record.flags() & ZPPluginInfo::kFlagEnabled),
      kernel(record.flags() & ZPPluginInfo::kFlagKernel),
      greyed(record.flags() & ZPPluginInfo::kFlagGrey) {
  QString text = utf8(info.name());
  if (kernel) text += " " + tt::SpKernel;
  setText(0, text);
  // The names come from the daemon: filled in one pass (a "%1" in them stays text) and shown as plain text.
  const QString tip = tt::VersionP1P2CompanyNameP3OpenedAlg4Device.arg(
      QString::number(info.versionMajor()), QString::number(info.versionMinor()), utf8(info.company()),
      QString::number(info.openedInstances()), kernel ? utf8(info.deviceName()) : tt::NA, utf8(info.filePath()));
  setToolTip(0, Qt::convertFromPlainText(tip, Qt::WhiteSpacePre));
  setCheckState(0, enabled ? Qt::Checked : Qt::Unchecked);
  setGrey(this, greyed);
}

PluginTreeAlgItem::PluginTreeAlgItem(PluginTreePlgItem* parent, uint32_t position, const ZPAlgRecord& alg)
    : QTreeWidgetItem(parent),
      index(position),
      record(alg),
      enabled(alg.flags() & ZPAlgRecord::kFlagEnabled),
      kernel(alg.flags() & ZPAlgRecord::kFlagKernel) {
  QString text = utf8(record.name());
  if (kernel) text += " " + tt::SpKernel;
  setText(0, text);
  // These values come from the tables above or are hex numbers, so none holds a "%" that a later
  // arg() could take for a place marker.
  setToolTip(0, tt::IdP1TypeP2ModeP3.arg(nameOf(kAlgorithms, record.algId()))
                    .arg(nameOf(kTypes, record.type()))
                    .arg(nameOf(kModes, record.mode())));
  setCheckState(0, enabled ? Qt::Checked : Qt::Unchecked);
  setGrey(this, parent->greyed || !(record.flags() & ZPAlgRecord::kFlagActive));
}

PluginDialog::PluginDialog(QWidget* parent)
    : EStateWindow(parent, "PluginDialog", tt::P1Plugins.arg(QString::fromUtf8(productName())), img::kTbPlugin, -1),
      client(std::make_unique<ZpmClient>()) {
  EBrowser::setHelp(this, agentHelpDir(), kHelpTopic);
  auto* central = new QWidget(this);
  setCentralWidget(central);
  auto* box = new EVRootBoxLayout(central);
  tree = new PluginTree(central);
  box->addWidget(tree, 1);
  auto* row = new EHBoxLayout();
  add = new EButton(tt::AddPlugin, central);
  remove = new EButton(tt::RemovePlugin, central);
  restore = new EButton(tt::Restore, central);
  save = new EButton(tt::Save, central);
  row->addWidget(add);
  row->addWidget(remove);
  row->addStretch(1);
  row->addWidget(restore);
  row->addWidget(save);
  box->addLayout(row);
  remove->setEnabled(false);
  restore->setEnabled(false);
  connect(tree, &QTreeWidget::currentItemChanged, this, [this] { onTreeWalk(); });
  connect(add, &QPushButton::clicked, this, &PluginDialog::onAddButtonPressed);
  connect(remove, &QPushButton::clicked, this, &PluginDialog::onRemoveButtonPressed);
  connect(restore, &QPushButton::clicked, this, &PluginDialog::onRestoreButtonPressed);
  connect(save, &QPushButton::clicked, this, &PluginDialog::onSaveButtonPressed);

  if (client->connect()) {
    // The tree is filled before itemChanged is connected. Without a connection the whole window
    // stays disabled until reconnect() succeeds.
    refreshTree();
    connectChecks();
  } else {
    EMessage::erro(this, tt::CannotLoadPluginInformation);
    setEnabled(false);
  }
  EState::loadState();
}

void PluginDialog::connectChecks() {
  // Both the constructor and reconnect() get here; a second connection would run the slot twice
  // for every change.
  if (checksConnected) return;
  checksConnected = true;
  connect(tree, &QTreeWidget::itemChanged, this, &PluginDialog::onCheckStateChanged);
}

// Merges the daemon's list into the tree, with i counting plug-ins and p tree lines. Lines that
// differ from the current plug-in are deleted until a match comes up or the tree ends. Tree A, B,
// C against daemon A, C: A stays, B goes, C moves to place 1 and is kept with its marks. Against
// A, X, C, both B and C go, and X and C are appended as new lines. The first false from
// GetPluginInfo() ends the list, and the lines beyond it are removed.
void PluginDialog::refreshTree() {
  // Signals are blocked so that building lines doesn't run onCheckStateChanged() for each mark;
  // the two calls at the end make up for what went unheard.
  const QSignalBlocker quiet(tree);
  uint32_t i = 0;
  int p = 0;
  ZPPluginInfo info;
  for (; client->GetPluginInfo(i, info); ++i, ++p) {
    bool kept = false;
    while (p < tree->topLevelItemCount()) {
      auto* item = static_cast<PluginTreePlgItem*>(tree->topLevelItem(p));
      if (samePlugin(item->info, info)) {
        // A kept line may have moved in the daemon's list, so its number is renewed; its
        // algorithms aren't asked for again.
        item->index = i;
        kept = true;
        break;
      }
      delete tree->takeTopLevelItem(p);
    }
    if (kept) continue;
    auto* item = new PluginTreePlgItem(i, info);
    tree->addTopLevelItem(item);
    ZPAlgRecord record;
    for (uint32_t j = 0; client->GetAlgInfo(i, j, record); ++j) new PluginTreeAlgItem(item, j, record);
  }
  while (tree->topLevelItemCount() > p) delete tree->takeTopLevelItem(p);
  onTreeWalk();
  // The blocked tree told nothing of the items it made: their marks decide "Restore" here.
  updateRestore();
}

// Unlike the constructor, this shows no message on failure. Lines that still match keep the user's
// unsaved marks through the break.
void PluginDialog::reconnect() {
  if (client->connect()) {
    setEnabled(true);
    refreshTree();
    connectChecks();
  } else {
    setEnabled(false);
  }
}

void PluginDialog::releaseDaemon() {
  client->disconnect();
  setEnabled(false);
}

void PluginDialog::onTreeWalk() {
  QTreeWidgetItem* item = tree->currentItem();
  remove->setEnabled(item && !item->parent());
}

void PluginDialog::onCheckStateChanged(QTreeWidgetItem* item, int) {
  if (item) updateRestore();
}

// One difference anywhere is enough, so the search stops at the first. Marks set back by hand to
// the daemon's state switch Restore off again.
void PluginDialog::updateRestore() {
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    auto* plugin = static_cast<PluginTreePlgItem*>(tree->topLevelItem(i));
    if (checked(plugin) != plugin->enabled) {
      restore->setEnabled(true);
      return;
    }
    for (int j = 0; j < plugin->childCount(); ++j) {
      auto* alg = static_cast<PluginTreeAlgItem*>(plugin->child(j));
      if (checked(alg) != alg->enabled) {
        restore->setEnabled(true);
        return;
      }
    }
  }
  restore->setEnabled(false);
}

// Works on the tree alone and sends nothing. Each changed mark raises itemChanged, so
// updateRestore() switches the button off once the last one is back.
void PluginDialog::onRestoreButtonPressed() {
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    auto* plugin = static_cast<PluginTreePlgItem*>(tree->topLevelItem(i));
    for (int j = 0; j < plugin->childCount(); ++j) {
      auto* alg = static_cast<PluginTreeAlgItem*>(plugin->child(j));
      alg->setCheckState(0, alg->enabled ? Qt::Checked : Qt::Unchecked);
    }
    plugin->setCheckState(0, plugin->enabled ? Qt::Checked : Qt::Unchecked);
  }
}

// Reads the client's last status, so it must run right after the failed request. A failed call
// that leaves kSuccess is reported as a sending failure. A status of 18 with the text T gives
// "name->alg: enable alg error: T(18)".
QString PluginDialog::failureLine(const QString& subject, const char* what) const {
  QString line = subject;
  line += QString(": ") + what + " error: ";
  if (client->lastStatus() != ZpmClient::kSuccess) {
    line += QString("%1(%2)").arg(QString::fromUtf8(client->lastErrorText().c_str()),
                                  QString::number(client->lastStatus()));
  } else {
    line += tt::SendCommandToTunneldFailed;
  }
  return line + "\n";
}

void PluginDialog::onSaveButtonPressed() {
  // The switches are taken from the tree before the first request: a refused one runs the administrator login,
  // whose event loop may see the daemon go and come back and the tree rebuilt.
  enum Kind { kDisableAlg, kDisablePlugin, kEnablePlugin, kEnableAlg };
  // Holds copies instead of item pointers, since the items may be gone by the time a later change
  // is sent.
  struct Change {
    Kind kind;
    std::string plugin;
    QString subject;
    ZPAlgRecord record;
  };
  std::vector<Change> changes;
  const auto note = [&changes](Kind kind, const PluginTreePlgItem* plugin, const PluginTreeAlgItem* alg) {
    QString subject = utf8(plugin->info.name());
    if (alg) subject += "->" + utf8(alg->record.name());
    changes.push_back({kind, plugin->info.name(), subject, alg ? alg->record : ZPAlgRecord{}});
  };
  // All switches to off are noted before those to on. An algorithm goes off before its plug-in
  // does and comes on after it. With plug-in A and its x turned on, and B and its y turned off,
  // the order is B->y, B, A, A->x.
  const int count = tree->topLevelItemCount();
  for (int i = 0; i < count; ++i) {
    auto* plugin = static_cast<PluginTreePlgItem*>(tree->topLevelItem(i));
    for (int j = 0; j < plugin->childCount(); ++j) {
      auto* alg = static_cast<PluginTreeAlgItem*>(plugin->child(j));
      if (alg->enabled && !checked(alg)) note(kDisableAlg, plugin, alg);
    }
    if (plugin->enabled && !checked(plugin)) note(kDisablePlugin, plugin, nullptr);
  }
  for (int i = 0; i < count; ++i) {
    auto* plugin = static_cast<PluginTreePlgItem*>(tree->topLevelItem(i));
    if (!plugin->enabled && checked(plugin)) note(kEnablePlugin, plugin, nullptr);
    for (int j = 0; j < plugin->childCount(); ++j) {
      auto* alg = static_cast<PluginTreeAlgItem*>(plugin->child(j));
      if (!alg->enabled && checked(alg)) note(kEnableAlg, plugin, alg);
    }
  }
  QString report;
  // A refused change doesn't stop the rest; each failure adds its own line to the report.
  for (Change& c : changes) {
    switch (c.kind) {
      case kDisableAlg:
        if (!client->DisableAlg(c.plugin, c.record)) report += failureLine(c.subject, "disable alg");
        break;
      case kDisablePlugin:
        if (!client->DisablePlugin(c.plugin)) report += failureLine(c.subject, "disable plg");
        break;
      case kEnablePlugin:
        if (!client->EnablePlugin(c.plugin)) report += failureLine(c.subject, "enable plg");
        break;
      case kEnableAlg:
        if (!client->EnableAlg(c.plugin, c.record)) report += failureLine(c.subject, "enable alg");
        break;
    }
  }
  if (report.isEmpty()) {
    close();
    return;
  }
  informationBox(this, report, false);
  // The daemon's state decides the check marks again.
  tree->clear();
  // refreshTree() would keep matching lines with the user's marks, so it takes an empty tree to
  // make it read every state afresh.
  refreshTree();
}

void PluginDialog::onAddButtonPressed() {
  // Static, so the filter chosen last is offered again the next time, even by a new dialog.
  static QString selectedFilter;
  QString preselected;
  const QString path = EFileDialog::open(this, tt::AddPluginFromFileDots, tt::PluginConfigurationFileCfgDynamicLibrary,
                                         QString::fromUtf8(agentBinDir()), &selectedFilter, &preselected, nullptr);
  if (path.isEmpty()) return;
  const bool ok = client->InstallPlugin(path.toUtf8().toStdString());
  const uint32_t status = client->lastStatus();
  QString text;
  // A false result with kSuccess has no daemon code to explain it and is told as a sending
  // failure. Otherwise the status picks the text, also for the good outcome, 1.
  if (!ok && status == ZpmClient::kSuccess) {
    text = tt::AddingPluginFailedErrorWhileSendCommandT;
  } else {
    switch (status) {
      case 1:
        text = tt::TheVuzaroPluginWasRegisteredSuccessfully;
        break;
      case 18:
        text = tt::PluginWithTheSameNameAlreadyExists;
        break;
      case 37:
      case 41:
      case 42:
        text = tt::AddingPluginFailedCanTGetConfigurationFr;
        break;
      case 38:
        text = tt::AddingPluginFailedCanTLoadPlugin;
        break;
      case 40:
        text = tt::AddingPluginFailedCanTInstallDriver;
        break;
      case 43:
        text = tt::AddingPluginFailedCanTStartDriver;
        break;
      case 46:
        text = tt::DriverAlreadyExist;
        break;
      case 47:
      case 48:
        text = tt::AddingPluginFailedCanTInstallFiles;
        break;
      default:
        text = tt::AddingPluginFailedP1ErrorCodeP2.arg(QString::fromUtf8(client->lastErrorText().c_str()),
                                                       QString::number(status));
    }
  }
  informationBox(this, text, false);
  // Refreshed after failures too. Lines that still match in order keep their unsaved marks, while
  // a plug-in inserted among them makes the lines after it be rebuilt.
  refreshTree();
}

void PluginDialog::onRemoveButtonPressed() {
  auto* item = tree->currentItem();
  if (!item || item->parent()) return;
  auto* plugin = static_cast<PluginTreePlgItem*>(item);
  const QString name = utf8(plugin->info.name());
  if (informationBox(this, tt::AreYouSureTheP1VuzaroPluginAlongWithItsA.arg(name), true) != QMessageBox::Yes) return;
  // The question ran its own event loop, in which a refresh may have deleted the item. Comparing
  // pointers reads nothing from it; if it's no longer current, the removal is dropped.
  if (tree->currentItem() != item) return;
  uint32_t count = 0;
  // From here on the texts use the copied name, not the item, since the tree may be rebuilt during
  // the request's login.
  const bool ok = client->UninstallPlugin(plugin->info.name(), count);
  const uint32_t status = client->lastStatus();
  QString text;
  if (!ok && status == ZpmClient::kSuccess) {
    text = tt::RemovingPluginP1FailedErrorWhileSendComm.arg(name);
  } else {
    switch (status) {
      // Success leaves the text empty, so no box opens and the refreshed tree is the only sign of
      // it.
      case 1:
        break;
      case 29:
        text = tt::RemovingPluginP1FailedSomeAlgorithmsWere.arg(name, QString::number(count));
        break;
      case 44:
        text = tt::RemovingPluginP1FailedCanTStopDriver.arg(name);
        break;
      case 45:
        text = tt::RemovingPluginP1FailedCanTDeleteDriver.arg(name);
        break;
      case 49:
        text = tt::PluginP1HasBeenUnregisteredButTheCorresp.arg(name);
        break;
      case 51:
        text = tt::PluginP1WasNotFound.arg(name);
        break;
      default:
        text = tt::RemovingPluginP1FailedP2ErrorCodeP3.arg(name, QString::fromUtf8(client->lastErrorText().c_str()),
                                                           QString::number(status));
    }
  }
  if (!text.isEmpty()) informationBox(this, text, false);
  refreshTree();
}

namespace trayapp {

void registerPluginWindow() {
  // Each call of the factory makes a new dialog without a parent, whose constructor connects to
  // the daemon at once.
  registerWindowFactory(kWindowPlugins, []() -> EStateWindow* { return new PluginDialog(nullptr); });
}

}  // namespace trayapp
