// The kernel GOST plug-in's control requests as its device receives them: GETPLUGINCONF, REMOVE, LOAD (with or
// without a key-agreement block), CREATE_EXCH_KEY and unknown codes, with length words that may lie. Any bytes give
// a status; a reply never goes past the room the request gave, and a failed request sends nothing back.
#include "bounds.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <kernel/kapi.h>

#include "plugin.h"

namespace {

// Set up on the first input: the plug-in's own statics are ready by then.
bool ready() {
  static const bool ok = [] {
    kapi::dbg_set_file("/dev/null");
    kcrypt::init_table();
    return true;
  }();
  return ok;
}

}  // namespace

// Input: selector byte (request code), u16 received input length adjustment, u16 reply room, then the buffer: u32
// input length, u32 capacity, input bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!ready() || size < 5) return 0;
  static const uint32_t kCodes[] = {kcrypt::kIoctlGetPluginConf, kcrypt::kIoctlRemovePlugin, kcrypt::kIoctlLoadPlugin,
                                    kcrypt::kIoctlCreateExchKey, 0x2236A0};
  const uint32_t code = kCodes[data[0] % 5];
  const uint32_t in_len = uint32_t(std::min<size_t>(size - 5, 0xFFFF));
  const uint32_t out_len = uint32_t(data[3] | data[4] << 8) % 4096;
  const uint32_t adjust = uint32_t(data[1] | data[2] << 8) % 16;
  data += 5;
  size -= 5;
  const uint32_t received = in_len > adjust ? in_len - adjust : in_len;
  std::vector<uint8_t> buf(std::max(received, out_len) + 1, 0xEE);
  std::memcpy(buf.data(), data, received);
  uint32_t info = 0;
  const int32_t r = kcrypt::handle_request(code, buf.data(), received, out_len, &info);
  // The byte after the request's buffer is never written.
  FUZZ_REQUIRE(buf.back() == 0xEE);
  if (r == ZP_OK) {
    FUZZ_REQUIRE(info >= 4 && info <= out_len);
    uint32_t word;
    std::memcpy(&word, buf.data(), 4);
    FUZZ_REQUIRE(word + 4 == info);
  } else {
    FUZZ_REQUIRE(info == 0);
  }
  // Nothing is held by the engine here: a REMOVE stops the plug-in again now and then.
  if (size > 0 && (data[0] & 0x3F) == 0) {
    uint8_t rm[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    kcrypt::handle_request(kcrypt::kIoctlRemovePlugin, rm, 8, 8, &info);
  }
  return 0;
}
