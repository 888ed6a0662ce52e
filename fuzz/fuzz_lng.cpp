// ".lng" localization files. The first eight input bytes are the text count and the stamp the program
// expects; the rest is the file. Every text of a file that loads must be readable up to its NUL.
#include <basecore/lngloader.h>

#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  int32_t count = 0;
  uint32_t stamp = 0;
  std::memcpy(&count, data, 4);
  std::memcpy(&stamp, data + 4, 4);
  count = static_cast<int32_t>(static_cast<uint32_t>(count) % 4096);  // programs have fixed, modest counts
  std::vector<char> file(data + 8, data + size);
  FILE* f = file.empty() ? std::fopen("/dev/null", "rb") : fmemopen(file.data(), file.size(), "rb");
  if (f == nullptr) return 0;
  lng_detail::ParsedFile parsed;
  if (lng_detail::readLngFile(f, count, stamp, parsed) == IDLocLoader::LOADED) {
    size_t total = 0;
    for (int32_t i = 0; i < parsed.count; ++i) total += std::strlen(parsed.block.get() + parsed.offsets[i]);
    (void)total;
  }
  std::fclose(f);
  return 0;
}
