// Helpers of the widget tests: a private folder per test and shell commands with their output.
#pragma once

#include <string>

namespace widgetlib_test {

// A fresh folder that is removed with the object.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;  // without a trailing separator
};

// Loads the foundation's texts in English once, so that its messages read as the user sees them.
bool loadFoundationTexts();

// Runs a shell command and returns its standard output; the exit status goes to *status.
std::string runCommand(const std::string& command, int* status = nullptr);

}  // namespace widgetlib_test
