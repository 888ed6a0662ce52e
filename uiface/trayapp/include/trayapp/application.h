// The front end's application object: the registry of its open top-level windows, their arrangement between runs,
// the actions of the tray menu and the control panel's tool bar, and the reactions to the daemon.
#pragma once

#include <trayapp/window_registry.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QByteArray>
#include <QList>
#include <QString>

class EStateWindow;
class QSettings;

class Application : public QApplication {
  Q_OBJECT

public:
  Application(int& argc, char** argv);
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The running application object, or null outside one.
  static Application* instance();

  // The first open window of a type, or null.
  EStateWindow* findWindowByType(int type) const;
  // A new registered window of a type, or null (no factory, or the window disabled itself).
  EStateWindow* createWindow(int type);
  // Brings up the one window of a type, creating it (with the layout it had when last closed) when none is open.
  EStateWindow* showWindow(int type);
  // The open windows in the order they were registered.
  const QList<EStateWindow*>& windows() const { return windowList; }

  // The arrangement in group "Layout" of "widgetlib.ini".
  void restoreLayout();
  void saveWindowLayout();
  // Saves the arrangement and closes every window; when the last one has gone, the arrangement is reopened.
  bool restartWindows();
  // Every open window of a type reloads its state from its own settings group.
  void reloadWindowState(int type);

  // Reactions to the daemon, on the GUI thread.
  void onServerAttach(const char* reason);
  void onServerDetach();
  void onCertListChanged();
  void onLogBackup();

  // Every native event passes here before Qt; false lets Qt handle it.
  virtual bool nativeEventHook(const QByteArray& eventType, void* message, long* result);

signals:
  void sigDaemonDetach();
  void sigNeedActivation();

public slots:
  void onWindowClosed(EStateWindow* window);
  void onFilteredLogView(const QByteArray& filter);
  void onActivateLSP();
  void onLSPSettings();
  void onTokenSettings();
  void onPluginSettings();
  void onOtherSettings();
  void onLogViewer();
  void onMonitor();
  void onLogOnOff();
  void onContents();
  void onAbout();
  void onCertBrowser();
  void onExit();
  void onBar();
  bool closeAll();
  void onHelp();
  void onWindowActivate();
  void onTokenLoginResult();
  void beforeQuit();

private:
  class NativeEventFilter : public QAbstractNativeEventFilter {
  public:
    explicit NativeEventFilter(Application* owner) : app(owner) {}
    bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;

  private:
    Application* app;
  };

  QWidget* panelOrNull() const;
  template <class F>
  void forEachHook(int type, F f);
  void saveClosedLayout(EStateWindow* window);
  void loadClosedLayout(EStateWindow* window);

  QList<EStateWindow*> windowList;
  bool quitting = false;
  bool restartPending = false;
  NativeEventFilter nativeFilter{this};
};
