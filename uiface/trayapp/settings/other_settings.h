// The settings window: the daemon's event-log, key-exchange, logon, certificate-expiry and private-key settings and
// the front end's own options, one tab each; Save checks, sends what changed and has the daemon write its file.
#pragma once

#include <trayapp/window_registry.h>
#include <widgetlib/estate.h>

#include <QSize>

class EButtonPanel;
class CertExpiredTab;
class GUIOptionsTab;
class LogonTab;
class LogProTab;
class QTabWidget;
class QWidget;
class ZOziduvTable;

class OtherSettings : public EStateWindow, public trayapp::AppWindowHooks {
  Q_OBJECT

public:
  explicit OtherSettings(QWidget* parent);

  int getWindowType() override { return trayapp::kWindowOtherSettings; }
  QSize sizeHint() const override { return {512, 492}; }
  void saveState(QSettings& settings) override;
  void loadState(QSettings& settings) override;
  using EState::loadState;
  using EState::saveState;

  // The bridge went away: the pages backed by the daemon can no longer load or save.
  void disableDaemonTabs();
  void daemonDetached() override { disableDaemonTabs(); }

  QTabWidget* tabs() const { return tabWidget; }
  ZOziduvTable* ikeTable() const { return ikePage; }
  ZOziduvTable* keysTable() const { return keysPage; }
  GUIOptionsTab* guiTab() const { return guiPage; }
  LogProTab* logTab() const { return logPage; }
  LogonTab* logonTab() const { return logonPage; }
  CertExpiredTab* notificationsTab() const { return notificationsPage; }

public slots:
  void save();

private:
  QTabWidget* tabWidget = nullptr;
  EButtonPanel* buttons = nullptr;
  LogProTab* logPage = nullptr;
  ZOziduvTable* ikePage = nullptr;
  GUIOptionsTab* guiPage = nullptr;
  LogonTab* logonPage = nullptr;
  CertExpiredTab* notificationsPage = nullptr;
  ZOziduvTable* keysPage = nullptr;
};

namespace trayapp {
// Installs the settings window's factory (window type 8).
void registerSettingsWindow();
}  // namespace trayapp
