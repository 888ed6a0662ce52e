// Container files of the CSP layer: the reader refuses or takes any bytes without reading past them, and what it
// takes writes back to the same bytes; the same bytes as a file in a reader are loaded without harm.
#include "bounds.h"

#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "containers.h"
#include "private_root.h"

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  fuzz_root::enter(*argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > extcsp::kMaxContainerFile + 16) return 0;
  const std::vector<uint8_t> bytes(data, data + size);
  extcsp::ContainerFile file;
  if (extcsp::decode_container(bytes.data(), bytes.size(), file)) {
    FUZZ_REQUIRE(extcsp::encode_container(file) == bytes);
    FUZZ_REQUIRE(file.key_spec == 0 || file.key_spec == 1 || file.key_spec == 2);
    // A PIN is checked against whatever the file holds without failing hard.
    extcsp::check_pin(file, "0000");
  }
  static const extcsp::Reader reader = [] {
    extcsp::Reader r{"HDIMAGE", fuzz_root::varDir() + "hdimage", extcsp::ReaderKind::HdImage};
    mkdir(r.folder.c_str(), 0700);
    return r;
  }();
  const std::string path = reader.folder + "/fuzz";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    extcsp::ContainerFile loaded;
    const DWORD rc = extcsp::load_container(reader, "fuzz", loaded);
    FUZZ_REQUIRE((rc == 0) == (size > 0 && extcsp::decode_container(bytes.data(), bytes.size(), file)));
  }
  return 0;
}
