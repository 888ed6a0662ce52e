// The packet driver's channel requests: call buffers (with WRAP_CTL_LOOKUP and WRAP_CTL_BIND), pending size
// and the handshake, on two files of one channel. Input: records {u8 code selector, u16 out length, u16 in
// length, in bytes}.
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <sievedrv/wrap.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/drv.h"
#include "start/start.h"
#include "start/state.h"
#include "core/wrap.h"

namespace {

// The engine's state lives for the process, as the loaded driver's would.
sievedrv_mod::DriverState& engine() {
  static auto* state = new sievedrv_mod::DriverState;
  return *state;
}

bool init_once() {
  kapi::dbg_set_file("/dev/null");
  return sievedrv_mod::viz_kern_init(engine());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = init_once();
  if (!ready) return 0;
  static const uint32_t kCodes[] = {
      kdev::kIoctlCall,        kdev::kIoctlCall,           kdev::kIoctlCall,       kdev::kIoctlPendingSize,
      kdev::kIoctlBuildNumber, kdev::kIoctlRegisterWriter, kdev::kIoctlPairReader, 0x222190};
  kapi::KFile files[2];
  uint8_t id[8];
  kdev::put_u64(id, 0x1234);
  uint32_t info = 0;
  sievedrv_mod::wrap_ioctl(engine().wrap, &files[0], kdev::kIoctlRegisterWriter, id, 8, 0, &info);
  sievedrv_mod::wrap_ioctl(engine().wrap, &files[1], kdev::kIoctlPairReader, id, 8, 0, &info);
  size_t at = 0;
  while (size - at >= 5) {
    const uint8_t sel = data[at];
    const uint32_t out_len = uint32_t(data[at + 1] | data[at + 2] << 8);
    uint32_t in_len = uint32_t(data[at + 3] | data[at + 4] << 8);
    at += 5;
    if (in_len > size - at) in_len = uint32_t(size - at);
    std::vector<uint8_t> buf(std::max(in_len, out_len) + 1);
    if (in_len) std::memcpy(buf.data(), data + at, in_len);
    at += in_len;
    kapi::KFile& f = files[(sel >> 7) & 1];
    // Call buffers mostly carry consistent lengths, so that the handlers behind them are reached.
    const uint32_t code = kCodes[sel & 7];
    uint32_t out = out_len;
    if (code == kdev::kIoctlCall && (sel & 0x40)) out = in_len;
    if (code == kdev::kIoctlCall && (sel & 0x20) && in_len >= 12) kdev::put_u32(buf.data() + 8, in_len - 12);
    sievedrv_mod::wrap_ioctl(engine().wrap, &f, code, buf.data(), in_len, out, &info);
    if (info > std::max(in_len, out)) __builtin_trap();
  }
  sievedrv_mod::wrap_cleanup(&files[0]);
  sievedrv_mod::wrap_cleanup(&files[1]);
  return 0;
}
