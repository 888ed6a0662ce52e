#include <vt_test/staged_folder.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace vt_test {

namespace fs = std::filesystem;

namespace {

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The libraries ldd resolves for the program inside the folder `root` (its "name => path (address)" lines).
std::vector<std::string> libraries_below(const std::string& program, std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  root += '/';
  FILE* pipe = popen(("ldd " + shell_quoted(program) + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run ldd on " + program);
  std::vector<std::string> found;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
  pclose(pipe);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t arrow = line.find("=> ");
    if (arrow == std::string::npos) continue;
    const size_t from = arrow + 3;
    const std::string path = line.substr(from, line.find(' ', from) - from);
    if (path.compare(0, root.size(), root) == 0) found.push_back(path);
  }
  return found;
}

}  // namespace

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

std::string StagedFolder::addProgram(const std::string& program, const std::string& libraryRoot) {
  for (const std::string& library : libraries_below(program, libraryRoot)) add(library);
  const std::string target = add(program);
  if (chmod(target.c_str(), 0755) != 0) throw std::runtime_error("cannot open " + target + " to other users");
  return target;
}

}  // namespace vt_test
