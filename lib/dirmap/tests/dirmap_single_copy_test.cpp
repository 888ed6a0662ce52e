// A process that loads both the event log and the settings store (each links the folder library, one of them
// under its other name "paths") holds one copy of the folder library, so both see one folder map and one identity.
#include <dirmap/dirmap.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

namespace {

// The files of the shared objects mapped into this process whose names start with one of the given prefixes.
std::set<std::string> mappedFiles(std::initializer_list<std::string> prefixes) {
  std::set<std::string> files;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::string::size_type slash = line.find('/');
    if (slash == std::string::npos) {
      continue;
    }
    std::string path = line.substr(slash);
    std::string name = path.substr(path.rfind('/') + 1);
    for (const std::string& prefix : prefixes) {
      if (name.compare(0, prefix.size(), prefix) == 0) {
        files.insert(path);
      }
    }
  }
  return files;
}

// The folder-library function a loaded library reaches, looked up in that library's own dependency scope.
void* productNameSeenBy(const char* library) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    ADD_FAILURE() << library << " is not loaded: " << dlerror();
    return nullptr;
  }
  void* symbol = dlsym(handle, "productName");
  dlclose(handle);
  return symbol;
}

TEST(DirmapSingleCopy, LogAndSettingsLibrariesShareOneFolderLibrary) {
  EXPECT_EQ(mappedFiles({"liblogsink.so"}).size(), 1u);
  EXPECT_EQ(mappedFiles({"liboptstore.so"}).size(), 1u);

  std::set<std::string> folderLibraries = mappedFiles({"libdirmap.so", "libpaths.so"});
  ASSERT_EQ(folderLibraries.size(), 1u) << "folder library mapped more than once";
  std::string only = *folderLibraries.begin();
  EXPECT_EQ(only.substr(only.rfind('/') + 1), "libdirmap.so");

  void* ours = reinterpret_cast<void*>(&productName);
  EXPECT_EQ(productNameSeenBy("liblogsink.so"), ours);
  EXPECT_EQ(productNameSeenBy("liboptstore.so"), ours);
}

}  // namespace
