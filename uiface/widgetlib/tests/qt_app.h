// The tests' application object on Qt's offscreen platform, and a private settings folder per test.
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

// Runs a shell command and returns its standard output; the exit status goes to *status.
std::string runCommand(const std::string& command, int* status);

}  // namespace widgetlib_test
