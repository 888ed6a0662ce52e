#include <vt_test/staged_folder.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vt_test {

namespace fs = std::filesystem;

StagedFolder::StagedFolder() {
  char tmpl[] = "/tmp/vt_test_staged_XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a staging folder in /tmp");
  path_ = tmpl;
  // Readable and traversable by all, writable by the test alone.
  if (chmod(tmpl, 0755) != 0) {
    rmdir(tmpl);
    throw std::runtime_error("cannot open the staging folder to other users");
  }
}

StagedFolder::~StagedFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string StagedFolder::add(const std::string& source, const std::string& name) {
  const std::string base = name.empty() ? fs::path(source).filename().string() : name;
  if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos)
    throw std::runtime_error("bad staged file name: " + base);
  const std::string target = path_ + "/" + base;
  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) throw std::runtime_error("cannot stage " + source + ": " + ec.message());
  // Executable bits are kept (a staged program stays runnable); write stays with the test.
  const bool executable = access(source.c_str(), X_OK) == 0;
  if (chmod(target.c_str(), executable ? 0755 : 0644) != 0)
    throw std::runtime_error("cannot open " + target + " to other users");
  return target;
}

}  // namespace vt_test
