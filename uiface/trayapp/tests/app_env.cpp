#include "app_env.h"

#include "images.h"

#include <trayapp/application.h>

#include <ipclink/tuning.h>
#include <widgetlib/esettings.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

// Fontconfig keeps its configuration until FcFini, which Qt never calls.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace trayapp_test {

namespace {

std::string g_folder;

class AppEnvironment : public testing::Environment {
public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char t[] = "/tmp/trayapp_test_XXXXXX";
    g_folder = mkdtemp(t);
    g_folder += "/";
    ESettings::setDefaultSettingsDir(g_folder.c_str());
    // No daemon here: the control panel's queries fail at once instead of retrying.
    bridge::tuning::setConnectWaitMs(50);
    if (!app) app = new Application(argc, argv);
    img::registerAll();
  }
  void TearDown() override { std::filesystem::remove_all(g_folder); }

private:
  int argc = 1;
  char name[16] = "trayapp_tests";
  char* argv[2] = {name, nullptr};
  // Kept to the end of the process: the offscreen platform leaves its screen behind when the object goes.
  static inline Application* app = nullptr;
};

const testing::Environment* const registered = testing::AddGlobalTestEnvironment(new AppEnvironment);

}  // namespace

const std::string& settingsFolder() { return g_folder; }

}  // namespace trayapp_test
