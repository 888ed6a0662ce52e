#pragma once
// Files that a test's child running as another user must read (scripts, fixtures). The source tree may sit in a
// folder that user cannot enter (a clone under /root), so the test copies them into a fresh folder in /tmp that
// every user can read, and the folder goes when the test ends.
#include <string>

namespace vt_test {

class StagedFolder {
public:
  // Throws std::runtime_error when the folder cannot be made.
  StagedFolder();
  ~StagedFolder();
  StagedFolder(const StagedFolder&) = delete;
  StagedFolder& operator=(const StagedFolder&) = delete;

  const std::string& path() const { return path_; }
  // Copies the file in under its own name (or `name`), readable by all; the copy's path. Throws
  // std::runtime_error when the file cannot be copied.
  std::string add(const std::string& source, const std::string& name = "");
  // Copies in a program (or module) runnable by all, with the shared libraries the loader resolves for it below
  // `libraryRoot` (a build tree other users may not enter); run it with LD_LIBRARY_PATH set to path(). The copy's
  // path. Throws std::runtime_error when the libraries cannot be listed or a file cannot be copied.
  std::string addProgram(const std::string& program, const std::string& libraryRoot);

private:
  std::string path_;
};

}  // namespace vt_test
