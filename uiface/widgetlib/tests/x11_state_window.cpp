// A state-keeping main window in a process of its own, for the window tests on a real X server: it opens at the
// layout saved in the settings folder named by its argument, and saves it when it is closed (Escape does that).
#include <widgetlib/esettings.h>
#include <widgetlib/estate.h>

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <cstdio>

// Fontconfig and the X client libraries keep their process-wide caches until exit.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libX11.so\nleak:libxcb\nleak:libQt5XcbQpa.so\nleak:libdbus-1.so\n";
}

namespace {

constexpr int kLifetimeMs = 60000;  // a window nobody closes ends the program with status 3

class ProbeWindow : public EStateWindow {
public:
  ProbeWindow() : EStateWindow(nullptr, "ProbeWindow", QStringLiteral("widgetlib state window"), -1, -1) {
    setCentralWidget(new QLabel(QStringLiteral("state")));
  }
  int getWindowType() override { return 1; }
  void saveState(QSettings& settings) override { saveLayout(settings); }
  void loadState(QSettings& settings) override { loadLayout(settings); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SETTINGS-FOLDER\n", argv[0]);
    return 2;
  }
  ESettings::setDefaultSettingsDir(argv[1]);
  QApplication app(argc, argv);
  auto* window = new ProbeWindow;  // deletes itself when closed
  static_cast<EState*>(window)->loadState();
  window->show();
  QTimer::singleShot(kLifetimeMs, &app, [&app] { app.exit(3); });
  return app.exec();
}
