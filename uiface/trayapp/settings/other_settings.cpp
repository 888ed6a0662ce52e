#include "settings/other_settings.h"

#include "catalogue.h"
#include "images.h"
#include "logview/log_pro_tab.h"
#include "settings/settings_pages.h"
#include "settings/zoziduv_table.h"

#include <trayapp/application.h>
#include <trayapp/gui_options_tab.h>

#include <dirmap/dirmap.h>
#include <uilogic/client_groups.h>
#include <widgetlib/edialog.h>
#include <widgetlib/ehelp.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/emessage.h>

#include <QTabWidget>

#include <initializer_list>

namespace {
const char kHelpTopic[] = "agent.chm::/17.htm";
}  // namespace

OtherSettings::OtherSettings(QWidget* parent)
    : EStateWindow(parent, "OtherSettings", tt::P1MiscellaneousSettings.arg(QString::fromUtf8(productName())),
                   img::kTbSettings, -1) {
  setAttribute(Qt::WA_DeleteOnClose);
  EBrowser::setHelp(this, agentHelpDir(), kHelpTopic);
  auto* central = new QWidget(this);
  setCentralWidget(central);
  auto* box = new EVRootBoxLayout(central);
  tabWidget = new QTabWidget(central);

  EMessage::setCumulativeErrorMode();
  logPage = new LogProTab(tabWidget);
  tabWidget->addTab(logPage, tt::Log);
  ikePage = new ZOziduvTable(tabWidget, new ZOZIDUV::Client::IKE());
  tabWidget->addTab(ikePage, "IKE");
  guiPage = new GUIOptionsTab(tabWidget);
  tabWidget->addTab(guiPage, tt::GUI);
  logonPage = new LogonTab(tabWidget);
  tabWidget->addTab(logonPage, tt::Logon);
  notificationsPage = new CertExpiredTab(tabWidget);
  tabWidget->addTab(notificationsPage, tt::Notifications);
  keysPage = new ZOziduvTable(tabWidget, new ZOZIDUV::Client::PRIVKEY());
  tabWidget->addTab(keysPage, tt::Keys);
  const QString errors = EMessage::getCumulativeError();
  if (!errors.isEmpty()) EMessage::erro(nullptr, errors);

  box->addWidget(tabWidget, 1);
  buttons = new EButtonPanel(central, EButtonPanel::Save | EButtonPanel::Cancel | EButtonPanel::Help, agentHelpDir(),
                             kHelpTopic);
  connect(buttons, &EButtonPanel::ok, this, &OtherSettings::save);
  connect(buttons, &EButtonPanel::cancel, this, &QWidget::close);
  box->addWidget(buttons);
  EState::loadState();
}

void OtherSettings::saveState(QSettings& settings) {
  EStateWindow::saveState(settings);
  ikePage->saveState(settings, "IKEWidget");
  keysPage->saveState(settings, "KeygenTab");
  settings.setValue("CurrentTab", tabWidget->currentIndex());
}

void OtherSettings::loadState(QSettings& settings) {
  EStateWindow::loadState(settings);
  ikePage->loadState(settings, "IKEWidget");
  keysPage->loadState(settings, "KeygenTab");
  const int current = settings.value("CurrentTab", 0).toInt();
  if (current >= 0 && current < tabWidget->count()) tabWidget->setCurrentIndex(current);
}

void OtherSettings::disableDaemonTabs() {
  for (QWidget* page : std::initializer_list<QWidget*>{logPage, ikePage, logonPage, notificationsPage, keysPage})
    if (page) page->setEnabled(false);
}

void OtherSettings::save() {
  if (!ikePage->validate("IKE")) {
    tabWidget->setCurrentWidget(ikePage);
    return;
  }
  if (!keysPage->validate(tt::Keys)) {
    tabWidget->setCurrentWidget(keysPage);
    return;
  }
  ZOZIDUV::Client::TraceChanges_t trace;
  if (logPage->isEnabled()) logPage->save();
  ikePage->save();
  if (logonPage->isEnabled()) logonPage->save();
  if (notificationsPage->isEnabled()) notificationsPage->save();
  keysPage->save();
  const bool toolBarChanged = guiPage->save();
  if (trace.changed && !ZOZIDUV::Client::writeToDisk()) EMessage::erro(nullptr, tt::CannotSaveLocalSettingsToFile);
  close();
  if (toolBarChanged) {
    if (Application* app = Application::instance()) app->restartWindows();
  }
}

namespace trayapp {

void registerSettingsWindow() {
  registerWindowFactory(kWindowOtherSettings, []() -> EStateWindow* { return new OtherSettings(nullptr); });
}

}  // namespace trayapp
