#include <trayapp/application.h>

#include "catalogue.h"
#include <trayapp/dialogs.h>
#include "main_panel.h"
#include "tokenview/token_window.h"
#include "policy/lsp_dialog.h"

#include <p11agent/user_manager.h>

#include <dirmap/dirmap.h>
#include <uilogic/lsp_controller.h>
#include <widgetlib/ehelp.h>
#include <widgetlib/emessage.h>
#include <widgetlib/esettings.h>
#include <widgetlib/estate.h>
#include <widgetlib/eutils.h>

#include <QAbstractEventDispatcher>
#include <QTimer>
#include <QWidget>

#include <string>

namespace {

const char* const kLayoutGroup = "Layout";
const char* const kLayoutArray = "Window";
const char* const kClosedGroup = "ClosedPanel";

QString closedGroup(EStateWindow* window) { return QString(kClosedGroup) + window->getId(); }

}  // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
  connect(this, &QCoreApplication::aboutToQuit, this, &Application::beforeQuit);
  installNativeEventFilter(&nativeFilter);
  connect(this, &Application::sigNeedActivation, this, &Application::onWindowActivate);
}

Application::~Application() { removeNativeEventFilter(&nativeFilter); }

Application* Application::instance() { return qobject_cast<Application*>(QCoreApplication::instance()); }

bool Application::NativeEventFilter::nativeEventFilter(const QByteArray& eventType, void* message, long* result) {
  return app->nativeEventHook(eventType, message, result);
}

bool Application::nativeEventHook(const QByteArray&, void*, long*) { return false; }

EStateWindow* Application::findWindowByType(int type) const {
  for (EStateWindow* w : windowList) {
    if (w->getWindowType() == type) return w;
  }
  return nullptr;
}

EStateWindow* Application::createWindow(int type) {
  EStateWindow* window = nullptr;
  if (type == trayapp::kWindowMainPanel) {
    window = new MainPanel();
  } else if (trayapp::WindowFactory factory = trayapp::windowFactory(type)) {
    window = factory();
  }
  if (!window) return nullptr;
  connect(window, &EStateWindow::stateWindowClosed, this, &Application::onWindowClosed);
  if (!window->isEnabled()) {
    window->close();
    return nullptr;
  }
  windowList.append(window);
  return window;
}

void Application::saveClosedLayout(EStateWindow* window) {
  ESettings settings(closedGroup(window));
  window->saveLayout(settings);
}

void Application::loadClosedLayout(EStateWindow* window) {
  ESettings settings(closedGroup(window));
  window->loadLayout(settings);
}

EStateWindow* Application::showWindow(int type) {
  if (EStateWindow* open = findWindowByType(type)) {
    EUtils::show(open, type == trayapp::kWindowMainPanel);
    return open;
  }
  EStateWindow* window = createWindow(type);
  if (!window) return nullptr;
  loadClosedLayout(window);
  EUtils::show(window, type == trayapp::kWindowMainPanel);
  return window;
}

void Application::onWindowClosed(EStateWindow* window) {
  if (windowList.contains(window)) {
    saveClosedLayout(window);
    windowList.removeAll(window);
  }
  if (restartPending && windowList.isEmpty()) {
    restartPending = false;
    restoreLayout();
    if (EStateWindow* panel = findWindowByType(trayapp::kWindowMainPanel)) EUtils::show(panel, false);
  }
}

void Application::saveWindowLayout() {
  ESettings settings(kLayoutGroup);
  settings.remove("");
  settings.beginWriteArray(kLayoutArray);
  int index = 0;
  for (EStateWindow* w : windowList) {
    if (!w->parentWidget()) {
      settings.setArrayIndex(index);
      settings.setValue("Type", w->getWindowType());
      w->saveLayout(settings);
    }
    ++index;
  }
  settings.endArray();
}

void Application::restoreLayout() {
  ESettings settings(kLayoutGroup);
  {
    // Its size counts only the windows stored: a damaged "size" must not keep the start busy.
    ESettingsReadArray layout(settings, QString::fromUtf8(kLayoutArray));
    for (int i = 0; i < layout.getSize(); ++i) {
      settings.setArrayIndex(i);
      bool ok = false;
      const int type = settings.value("Type", -1).toInt(&ok);
      if (!ok || type < 0) continue;
      EStateWindow* window = createWindow(type);
      if (!window) continue;
      window->loadLayout(settings);
      EUtils::show(window, false);
    }
  }
  if (auto* panel = qobject_cast<MainPanel*>(findWindowByType(trayapp::kWindowMainPanel))) panel->restoreDocked();
}

bool Application::restartWindows() {
  saveWindowLayout();
  restartPending = true;
  return closeAll();
}

void Application::reloadWindowState(int type) {
  for (EStateWindow* w : windowList) {
    if (w->getWindowType() == type) w->loadState();
  }
}

template <class F>
void Application::forEachHook(int type, F f) {
  const QList<EStateWindow*> copy = windowList;
  for (EStateWindow* w : copy) {
    if (w->getWindowType() != type) continue;
    if (auto* hooks = dynamic_cast<trayapp::AppWindowHooks*>(w)) f(*w, *hooks);
  }
}

void Application::onServerAttach(const char* reason) {
  // Asks first when another user's policy is active, as the on/off action does.
  if (LSPController::requestIsUser()) activateUserPolicy(nullptr, reason);
  // This user's session modules, once per attach.
  PKCS11::UserManager_startProviders();
  // Tokens whose generator waits for a seed are offered the seeding once this reaction is over.
  QTimer::singleShot(0, this, [] { trayapp::offerPendingTokenRngs(); });
  const auto attached = [](EStateWindow& w, trayapp::AppWindowHooks& h) {
    w.setEnabled(true);
    h.daemonAttached();
  };
  forEachHook(trayapp::kWindowCertificates, attached);
  forEachHook(trayapp::kWindowTokens, attached);
  forEachHook(trayapp::kWindowPlugins, attached);
  forEachHook(trayapp::kWindowPolicy, attached);
}

void Application::onServerDetach() {
  emit sigDaemonDetach();
  PKCS11::UserManager_stopProviders();
  const auto detached = [](EStateWindow&, trayapp::AppWindowHooks& h) { h.daemonDetached(); };
  const auto disabled = [](EStateWindow& w, trayapp::AppWindowHooks& h) {
    h.daemonDetached();
    w.setEnabled(false);
  };
  forEachHook(trayapp::kWindowCertificates, detached);
  forEachHook(trayapp::kWindowTokens, disabled);
  forEachHook(trayapp::kWindowPlugins, disabled);
  forEachHook(trayapp::kWindowPolicy, detached);
  forEachHook(trayapp::kWindowOtherSettings, detached);
}

void Application::onCertListChanged() {
  const auto changed = [](EStateWindow&, trayapp::AppWindowHooks& h) { h.certificateListChanged(); };
  forEachHook(trayapp::kWindowCertificates, changed);
  forEachHook(trayapp::kWindowTokens, changed);
}

void Application::onLogBackup() {
  // Only the first log window reloads; each further one notices the new log by its own periodic check.
  if (auto* hooks = dynamic_cast<trayapp::AppWindowHooks*>(findWindowByType(trayapp::kWindowLogViewer)))
    hooks->logBackedUp();
}

void Application::onTokenLoginResult() {
  forEachHook(trayapp::kWindowTokens, [](EStateWindow&, trayapp::AppWindowHooks& h) { h.tokenLoginResult(); });
}

void Application::onFilteredLogView(const QByteArray& filter) {
  EStateWindow* viewer = showWindow(trayapp::kWindowLogViewer);
  if (auto* hooks = dynamic_cast<trayapp::AppWindowHooks*>(viewer)) hooks->applyLogFilter(QString::fromUtf8(filter));
}

QWidget* Application::panelOrNull() const { return findWindowByType(trayapp::kWindowMainPanel); }

void Application::onActivateLSP() { reloadCurrentPolicy(panelOrNull(), "activate pressed"); }

void Application::onLSPSettings() { showWindow(trayapp::kWindowPolicy); }
void Application::onTokenSettings() { showWindow(trayapp::kWindowTokens); }
void Application::onPluginSettings() { showWindow(trayapp::kWindowPlugins); }
void Application::onOtherSettings() { showWindow(trayapp::kWindowOtherSettings); }
void Application::onLogViewer() { showWindow(trayapp::kWindowLogViewer); }
void Application::onMonitor() { showWindow(trayapp::kWindowMonitor); }
void Application::onCertBrowser() { showWindow(trayapp::kWindowCertificates); }

void Application::onLogOnOff() {
  QWidget* parent = panelOrNull();
  if (LSPController::requestIsUser()) {
    activateSystemPolicy(parent, "'on/off' pressed");
  } else {
    activateUserPolicy(parent, "'on/off' pressed");
  }
  if (auto* panel = qobject_cast<MainPanel*>(findWindowByType(trayapp::kWindowMainPanel))) panel->resetStatus();
}

void Application::onContents() { EBrowser::help(QString::fromUtf8(agentHelpDir()), "agent.chm"); }

void Application::onAbout() {
  AboutDialog dialog(nullptr, tt::AboutP1.arg(QString::fromUtf8(productName())));
  dialog.exec();
}

void Application::onExit() {
  if (!EMessage::warn(panelOrNull(), tt::TerminateAgentQuestion)) return;
  quitting = true;
  saveWindowLayout();
  if (closeAll()) exit(0);
}

void Application::onBar() {
  for (EStateWindow* w : windowList) EUtils::show(w, true);
  if (EStateWindow* panel = findWindowByType(trayapp::kWindowMainPanel)) {
    EUtils::show(panel, true);
    return;
  }
  showWindow(trayapp::kWindowMainPanel);
}

bool Application::closeAll() {
  if (QWidget* modal = activeModalWidget()) {
    if (!modal->close()) return false;
  }
  const QList<EStateWindow*> copy = windowList;
  for (EStateWindow* w : copy) w->close();
  return true;
}

void Application::onHelp() {
  if (auto* panel = qobject_cast<MainPanel*>(findWindowByType(trayapp::kWindowMainPanel))) panel->onHelp();
}

void Application::onWindowActivate() {
  if (windowList.isEmpty()) {
    showWindow(trayapp::kWindowMainPanel);
    return;
  }
  for (EStateWindow* w : windowList) EUtils::show(w, false);
}

void Application::beforeQuit() {
  if (!quitting) saveWindowLayout();
}
