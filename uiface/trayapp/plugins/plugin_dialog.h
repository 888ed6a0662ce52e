// The crypto plug-in window: the daemon's plug-ins, each with its algorithms, switched on and off by check marks
// that Save sends; plug-ins added from a file and removed.
#pragma once

#include "plugins/zpm_client.h"

#include <trayapp/window_registry.h>
#include <widgetlib/estate.h>

#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <memory>

class EButton;

class PluginTree : public QTreeWidget {
  Q_OBJECT

public:
  explicit PluginTree(QWidget* parent);

public slots:
  void enableAlgorithms() { setChecks(Qt::Checked); }
  void disableAlgorithms() { setChecks(Qt::Unchecked); }

protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  void setChecks(Qt::CheckState state);
};

class PluginTreePlgItem : public QTreeWidgetItem {
public:
  PluginTreePlgItem(uint32_t index, const ZPPluginInfo& info);
  uint32_t index;
  ZPPluginInfo info;
  bool enabled, kernel, greyed;
};

class PluginTreeAlgItem : public QTreeWidgetItem {
public:
  PluginTreeAlgItem(PluginTreePlgItem* parent, uint32_t index, const ZPAlgRecord& record);
  uint32_t index;
  ZPAlgRecord record;
  bool enabled, kernel;
};

class PluginDialog : public EStateWindow, public trayapp::AppWindowHooks {
  Q_OBJECT

public:
  explicit PluginDialog(QWidget* parent);

  void refreshTree();
  void reconnect();
  void releaseDaemon();
  void daemonAttached() override { reconnect(); }
  void daemonDetached() override { releaseDaemon(); }

  PluginTree* pluginTree() const { return tree; }
  EButton* removeButton() const { return remove; }
  EButton* restoreButton() const { return restore; }

public slots:
  void onAddButtonPressed();
  void onRemoveButtonPressed();
  void onRestoreButtonPressed();
  void onSaveButtonPressed();
  void onCheckStateChanged(QTreeWidgetItem* item, int column);
  void onTreeWalk();
  int getWindowType() override { return trayapp::kWindowPlugins; }

private:
  QString failureLine(const QString& subject, const char* what) const;
  void connectChecks();
  // "Restore" is enabled while a mark differs from what the daemon has.
  void updateRestore();

  PluginTree* tree = nullptr;
  std::unique_ptr<ZpmClient> client;
  EButton* add = nullptr;
  EButton* remove = nullptr;
  EButton* restore = nullptr;
  EButton* save = nullptr;
  bool checksConnected = false;
};

namespace trayapp {
// Installs the plug-in window's factory (window type 7).
void registerPluginWindow();
}  // namespace trayapp
