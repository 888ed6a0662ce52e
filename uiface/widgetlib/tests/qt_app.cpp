// One QApplication for the whole program, made before the first test and destroyed after the last.
#include "qt_app.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

// Fontconfig keeps its configuration until FcFini, which Qt never calls.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace widgetlib_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "widgetlib-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string runCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    if (status) *status = -1;
    return out;
  }
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int rc = pclose(pipe);
  if (status) *status = rc;
  return out;
}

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
