// The policy window: the policy that the daemon runs now and the three startup policies (the driver default, the
// machine's and the user's), the parameters of each, their activation and the editing of their sources. Also the
// activations that the tray and the control panel share with it.
#pragma once

#include <trayapp/window_registry.h>
#include <widgetlib/estate.h>
#include <widgetlib/etablewidget.h>
#include <widgetlib/etree.h>

#include <QPoint>
#include <QString>
#include <QTreeWidgetItem>

#include <string>

class EButton;
class QLabel;
class QStackedWidget;

// The entries of the policy tree; each entry's number is also the mode of the edit dialog.
enum LspEntryKind : int {
  kLspStartup = 0,
  kLspDriverDefault = 1,
  kLspSystem = 2,
  kLspUser = 3,
  kLspCurrent = 4,
};

// The other-user check, then the machine's policy; shows its own failure text. False on failure or refusal.
bool activateSystemPolicy(QWidget* parent, const std::string& reason);
// The other-user check, then this user's policy.
bool activateUserPolicy(QWidget* parent, const std::string& reason);
// The running policy once more.
bool reloadCurrentPolicy(QWidget* parent, const std::string& reason);
// Asks whether to replace the policy of `userName`, who activated his own; true for "Activate".
bool askActivateOverOtherUser(const QString& userName);

class LSPTree : public ETree {
  Q_OBJECT

public:
  LSPTree(const QString** headers, QWidget* parent) : ETree(headers, parent) {}

signals:
  void contextMenuActivated(const QPoint& point);

protected:
  void mousePressEvent(QMouseEvent* event) override;
};

class LSPTreeItem : public QTreeWidgetItem {
public:
  LSPTreeItem(int kind, const QString& name, const QString& purpose);
};

class ParamTable : public ETableWidget {
  Q_OBJECT

public:
  explicit ParamTable(QWidget* parent);
};

class LSPDialog : public EStateWindow, public trayapp::AppWindowHooks {
  Q_OBJECT

public:
  explicit LSPDialog(QWidget* parent);

  int getWindowType() override { return trayapp::kWindowPolicy; }
  void saveState(QSettings& settings) override;
  void loadState(QSettings& settings) override;
  using EState::loadState;
  using EState::saveState;

  void daemonAttached() override { onCurrentItemChanged(); }
  void daemonDetached() override { onCurrentItemChanged(); }

  // For the tests: the parts whose state follows the last refresh.
  LSPTree* policyTree() const { return tree; }
  ParamTable* parameters() const { return table; }
  EButton* activateButton() const { return activateBtn; }
  EButton* editButton() const { return editBtn; }
  EButton* viewButton() const { return viewBtn; }
  QStackedWidget* pane() const { return stack; }
  QLabel* failureLabel() const { return failure; }
  // Selects the entry of a kind (which refreshes the table).
  void selectEntry(int kind);

protected slots:
  void onActivate();
  void onEdit();
  void onView();
  void onDblClick();
  void onHelp();
  void onCurrentItemChanged();
  void onContextMenu(const QPoint& point);

private:
  int currentKind() const;
  void addRow(const QString& name, const QString& value);

  LSPTree* tree = nullptr;
  ParamTable* table = nullptr;
  QStackedWidget* stack = nullptr;
  QLabel* failure = nullptr;
  EButton* activateBtn = nullptr;
  EButton* editBtn = nullptr;
  EButton* viewBtn = nullptr;
};

namespace trayapp {
// Installs the policy window's factory (window type 5).
void registerPolicyWindow();
}  // namespace trayapp
