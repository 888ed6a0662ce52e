// The program's start: command line, process settings, product identity, languages, single instance, pictures,
// windows, tray icon and the daemon's notifications; then the event loop and the orderly end.
#include "entry.h"

#include "catalogue.h"
#include "images.h"
#include "notifications.h"
#include "token_login.h"
#include "tray.h"

#include "../logview/log_viewer.h"
#include "certs/cert_browser.h"
#include "monitor/tree_monitor_dialog.h"
#include "tokenview/token_window.h"
#include "plugins/plugin_dialog.h"
#include "policy/lsp_dialog.h"
#include "settings/other_settings.h"

#include <trayapp/application.h>

#include <basecore/lng.h>
#include <basecore/rundetector.h>
#include <derkit/oid_map.h>
#include <dirmap/dirmap.h>
#include <ipclink/tuning.h>
#include <monitor/mon_lang.h>
#include <p11agent/user_manager.h>
#include <uilogic/texts.h>
#include <widgetlib/edirs.h>
#include <widgetlib/einputs.h>
#include <widgetlib/emessage.h>
#include <widgetlib/esettings.h>
#include <widgetlib/qtloc.h>
#include <widgetlib/resource.h>

#include <QIcon>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace trayapp {

namespace {

constexpr int kLockAttempts = 6;
constexpr auto kLockRetry = std::chrono::milliseconds(1000);
// The GUI thread asks the daemon several times a second; a daemon that is down is noticed within this time rather
// than after the bridge's long default retry, and the next poll asks again anyway.
constexpr uint32_t kConnectWaitMs = 250;

// The branding record: the marker the identity library checks, then digits it does not read.
const char kBranding[] = DIRMAP_PRODUCT_MARKER "7305918264730591826473059182647305918264730591826473059182647305918264";
static_assert(sizeof kBranding - 1 == 86, "the branding record is 86 bytes");

}  // namespace

StartMode parseCommandLine(int argc, char** argv) {
  if (argc < 2 || !argv[1]) return StartMode::Normal;
  const char* a = argv[1];
  if (!strcasecmp(a, "-tray") || !strcasecmp(a, "/tray")) return StartMode::TrayOnly;
  if (!strcasecmp(a, "-bar") || !strcasecmp(a, "/bar")) return StartMode::Bar;
  for (const char* help : {"--help", "-help", "/help", "-?", "/?"}) {
    if (!strcasecmp(a, help)) return StartMode::Help;
  }
  return StartMode::Normal;
}

const char* usageText() {
  return "Options:\n trayapp\n - start normally, restore previous GUI configuration\n trayapp -tray\n - on start show "
         "only tray\n trayapp -bar\n - on start always show menu bar\n trayapp -help\n - show this help and exit\n";
}

bool loadLanguages(Loc::Loader& loader, const char* folder, const char* language, std::string* error) {
  loader.addModule(new Loc::UIModule());
  loader.addModule(new Loc::GUIModule());
  loader.addModule(new Loc::QTLibModule());
  loader.addModule(new Loc::QTModule("trayapp", tt::localization()));
  // The monitor window's texts are English and Russian pairs of their own: they follow the same choice.
  if (!language || !*language || !mon_select_lang(language)) mon_set_lang(kMonLangEnglish);
  return loader.load(folder, language, error);
}

int run(int argc, char** argv) {
  // Character types follow the user's locale; numbers are always written the C way.
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_NUMERIC, "C");
  setProductAndVendorShortName("VELTRAN Client", "ORMEK+", kBranding);
  ESettings::setDefaultSettingsDir(userDataDir_utf8());
  set_oid_default_file_dir(systemEtcDir());

  bridge::tuning::setConnectWaitMs(kConnectWaitMs);

  const StartMode mode = parseCommandLine(argc, argv);
  if (mode == StartMode::Help) {
    std::fputs(usageText(), stdout);
    return 0;
  }

  Application app(argc, argv);
  // The toolkit sets every locale category from the environment; numbers stay in the C form.
  std::setlocale(LC_NUMERIC, "C");
  ECtrlC breakHandler;

  static Loc::Loader loader;
  std::string error;
  const std::string folder = agentEtcDir();
  if (!loadLanguages(loader, folder.c_str(), EDirs::getLanguage(), &error)) {
    EMessage::erro(nullptr, error);
  }

  static std::unique_ptr<RunDetector> detector;
  // The runtime folder is the user's own, so the name alone tells one user's instance.
  detector = std::make_unique<RunDetector>(nullptr, "\\trayapp_is_running", [] {
    if (Application* a = Application::instance()) emit a->sigNeedActivation();
  });
  if (detector->getState() == RunDetector::RUNNING) return 2;
  bool locked = detector->lock();
  for (int attempt = 1; !locked && attempt < kLockAttempts; ++attempt) {
    std::this_thread::sleep_for(kLockRetry);
    locked = detector->lock();
  }
  if (!locked) {
    EMessage::erro(nullptr, tt::ApplicationIsAlreadyStarted);
    return 2;
  }

  img::registerAll();
  trayapp::registerMonitorWindow();
  registerTokensWindow();
  trayapp::registerPolicyWindow();
  trayapp::registerSettingsWindow();
  trayapp::registerPluginWindow();
  trayapp::registerCertificatesWindow();
  QIcon icon;
  for (int image : {img::kAgent16, img::kAgent24, img::kAgent32, img::kAgent48}) {
    if (const QPixmap* p = Resource::getPixmap(image)) icon.addPixmap(*p);
  }
  app.setWindowIcon(icon);

  registerLogViewer();
  if (mode != StartMode::TrayOnly) app.restoreLayout();
  auto tray = std::make_unique<TrayWidget>();
  app.setQuitOnLastWindowClosed(false);
  const bool trayShown = tray->start();
  if (!trayShown || mode == StartMode::Bar) app.onBar();
  registerTokenLoginDialog();
  // The token agent listens before the command receiver starts, and goes before it stops.
  PKCS11::UserManager_init();
  startNotifications();

  const int result = app.exec();

  stopDispatching();
  PKCS11::UserManager_fini();
  finishNotifications();
  tray->hide();
  tray.reset();
  return result;
}

}  // namespace trayapp
