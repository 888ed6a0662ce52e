// The load reports of the firewall procedures to the daemon (fw_log; the earlier build has them on fwrap).
#include <cstring>
#include <vector>

#include "core/interfaces.h"
#include "filter/filt_db.h"
#include "fwproc/fwproc.h"

namespace sievedrv_mod {

// Each field goes out as its bytes plus one zero byte, so fields of 3 and 2 bytes make a 7-byte
// payload. `fields` and `lengths` must both hold `count` entries.
void fw_log_send(FilterState& fs, uint32_t method, const char* const* fields, const uint32_t* lengths, uint32_t count) {
  std::vector<uint8_t> payload;
  for (uint32_t i = 0; i < count; ++i) {
    payload.insert(payload.end(), fields[i], fields[i] + lengths[i]);
    payload.push_back(0);
  }
  {
    // The tap is read and called under hook_mu, before the daemon check, so it gets the report
    // even when no daemon is attached.
    std::lock_guard lock(fs.hook_mu);
    if (fs.tap) fs.tap(kTapFwLog | method, payload.data(), uint32_t(payload.size()), fs.tap_arg);
  }
#ifndef SIEVEDRV_BUILD_21575
  WrapCaller* const to = &fs.core->callers.fw_log;
  const uint32_t wire_method = method;
#else
  WrapCaller* const to = &fs.core->callers.fwrap;
  const uint32_t wire_method = 5 + method;
#endif
  if (!wrap_caller_attached(to)) return;
  WrapMessage* m = wrap_message_alloc(uint32_t(payload.size()));
  if (!m) return;
  std::memcpy(wrap_message_payload(m), payload.data(), payload.size());
  wrap_call_daemon(to, wire_method, m, false);
}

}  // namespace sievedrv_mod
