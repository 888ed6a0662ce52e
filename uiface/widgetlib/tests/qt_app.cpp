// One QApplication for the whole program, made before the first test and destroyed after the last.
#include "qt_app.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

// Fontconfig keeps its configuration until FcFini, which Qt never calls.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace widgetlib_test {

namespace {

class QtEnvironment : public testing::Environment {
public:
  void SetUp() override {
    // No display here: Qt draws into memory.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!app) app = new QApplication(argc, argv);
  }

private:
  int argc = 1;
  char name[16] = "widgetlib_tests";
  char* argv[2] = {name, nullptr};
  // Kept until the process ends: Qt's offscreen platform leaves its screen behind when the application object
  // is destroyed, and a program's last step needs no cleanup.
  static inline QApplication* app = nullptr;
};

const testing::Environment* const registered = testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
}  // namespace widgetlib_test
