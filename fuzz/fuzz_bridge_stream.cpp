// Bridge payload streams: the input's first bytes are a program of reads (integers, booleans, strings, lists,
// application identities) run over the rest. A read either throws or consumes exactly what the writer would
// have written for the value it returned.
#include "bounds.h"

#include <bridge/app_info.h>
#include <bridge/command_stream.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t programLength = std::min<size_t>(data[0] % 16 + 1, size - 1);
  const uint8_t* program = data + 1;
  const std::string payload(reinterpret_cast<const char*>(data + 1 + programLength), size - 1 - programLength);
  CommandStreamIn in(payload);
  std::string written;
  CommandStreamOut out(written);
  try {
    for (size_t i = 0; i < programLength; ++i) {
      switch (program[i] % 10) {
        case 0:
          out.writeU8(in.readU8());
          break;
        case 1:
          out.writeU16(in.readU16());
          break;
        case 2:
          out.writeU32(in.readU32());
          break;
        case 3:
          out.writeI32(in.readI32());
          break;
        case 4:
          out.writeU64(in.readU64());
          break;
        case 5:
          out.writeI64(in.readI64());
          break;
        case 6:
          out.writeString(in.readString());
          break;
        case 7: {
          std::vector<uint32_t> list;
          in.readList(list);
          out.writeList(list);
          break;
        }
        case 8: {
          std::vector<std::string> list;
          in.readList(list);
          out.writeList(list);
          break;
        }
        default: {
          bridge::AppInfo info;
          in.readAppInfo(info);
          out.writeAppInfo(info);
          break;
        }
      }
      FUZZ_REQUIRE(in.position() == written.size());
    }
  } catch (const char*) {
    return 0;
  }
  FUZZ_REQUIRE(payload.compare(0, written.size(), written) == 0);
  return 0;
}
