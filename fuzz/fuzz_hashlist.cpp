// Hash lists and file lists as read from a file, and the hash tags of their entries.
#include "bounds.h"

#include "checker_internal.h"

#include <cipherutil/hash_iface.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/tmp/fuzz_hashlist_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) std::abort();
  close(fd);
  g_path = name;
  std::atexit([] { unlink(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(g_path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  std::vector<HashFileChecker::FileHashPair> list;
  try {
    HashFileChecker::ReadHashList(g_path.c_str(), list);
  } catch (const HashFileChecker::FileIOException&) {}
  for (const auto& entry : list) {
    std::unique_ptr<IHashFactory> factory(createHashFactory(entry.hash));
    getHashType(entry.hash);
    getHashStringType(entry.hash.c_str());
    getHashTypeDecorStr(entry.hash);
  }
  std::vector<std::string> files;
  try {
    HashFileChecker::ReadFileList(g_path.c_str(), files);
  } catch (const HashFileChecker::FileIOException&) {}
  return 0;
}
