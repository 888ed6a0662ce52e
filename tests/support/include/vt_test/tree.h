#pragma once
// The source and build folders, found when the program runs.
//
// The build hands test programs their folders and helper programs as calls of these functions, not as
// absolute string literals, so an object compiles to the same text in every checkout and the compiler cache
// is shared between clones. The build folder is VT_BINARY_DIR (environment, set by ctest), else the folder
// above the program's own (test programs live in <build>/tests, fuzz replays in <build>/fuzz, benchmarks in
// <build>/bench). The source folder is VT_SOURCE_DIR, else CMAKE_HOME_DIRECTORY in the build's CMakeCache.txt.
// Returned strings live until the program ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace vt_test::tree_detail {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::_Exit(2);
}

inline std::string fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return "";
  std::string dir = value;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

inline bool isFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

inline std::string findBinaryDir() {
  std::string dir = fromEnvironment("VT_BINARY_DIR");
  if (!dir.empty()) return dir;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n > 0) {
    std::string path(exe, static_cast<std::size_t>(n));
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
    std::size_t up = folder.rfind('/');
    if (up != std::string::npos && up > 0) {
      const std::string leaf = folder.substr(up + 1);
      const std::string build = folder.substr(0, up);
      if ((leaf == "tests" || leaf == "fuzz" || leaf == "bench") && isFile(build + "/CMakeCache.txt")) return build;
    }
  }
  fail("cannot find the build folder: set VT_BINARY_DIR, or run the program from <build>/tests");
}

inline std::string findSourceDir(const std::string& build) {
  std::string dir = fromEnvironment("VT_SOURCE_DIR");
  if (!dir.empty()) return dir;
  const std::string cache = build + "/CMakeCache.txt";
  if (FILE* f = std::fopen(cache.c_str(), "r")) {
    static constexpr char kKey[] = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    char line[8192];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
      if (std::strncmp(line, kKey, sizeof(kKey) - 1) != 0) continue;
      dir = line + sizeof(kKey) - 1;
      while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
      break;
    }
    std::fclose(f);
  }
  if (dir.empty() || dir.front() != '/') fail("cannot find the source folder: set VT_SOURCE_DIR");
  return dir;
}

// Paths joined once are kept, so callers may hold the pointer like a string literal's.
inline const char* keep(std::string path) {
  static std::mutex mutex;
  // Never freed: threads still running at exit may hold the paths.
  static auto* kept = new std::set<std::string>;
  std::lock_guard<std::mutex> lock(mutex);
  return kept->insert(std::move(path)).first->c_str();
}

}  // namespace vt_test::tree_detail

// The build folder, without a trailing slash.
inline const char* vt_binary_dir() {
  static const std::string dir = vt_test::tree_detail::findBinaryDir();
  return dir.c_str();
}

// The source folder, without a trailing slash.
inline const char* vt_source_dir() {
  static const std::string dir = vt_test::tree_detail::findSourceDir(vt_binary_dir());
  return dir.c_str();
}

// A file or folder of the build, from its path relative to the build folder.
inline const char* vt_build_path(const char* relative) {
  return vt_test::tree_detail::keep(std::string(vt_binary_dir()) + "/" + relative);
}

// A file or folder of the source tree, from its path relative to the source folder.
inline const char* vt_source_path(const char* relative) {
  return vt_test::tree_detail::keep(std::string(vt_source_dir()) + "/" + relative);
}
