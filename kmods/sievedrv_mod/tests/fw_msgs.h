#pragma once
// The messages the engine sends the daemon over fwrap (procedure packet logs, load reports), as a test watches
// them: install `fw_msgs_tap` with fwrap_set_tap, then take what came.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sievedrv_mod::test {

struct FwMsg {
  uint32_t method;
  std::string body;
};

inline std::mutex g_fw_msgs_mu;
inline std::vector<FwMsg> g_fw_msgs;

inline void fw_msgs_tap(uint32_t method, const uint8_t* p, uint32_t n, void*) {
  std::lock_guard lock(g_fw_msgs_mu);
  g_fw_msgs.push_back({method, std::string(p, p + n)});
}

inline std::vector<FwMsg> take_fw_msgs() {
  std::lock_guard lock(g_fw_msgs_mu);
  std::vector<FwMsg> m;
  m.swap(g_fw_msgs);
  return m;
}

// Whether one of the messages holds the text (of `method` only when it is not 0).
inline bool fw_msgs_hold(const std::vector<FwMsg>& msgs, const std::string& text, uint32_t method = 0) {
  for (const FwMsg& m : msgs)
    if ((method == 0 || m.method == method) && m.body.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace sievedrv_mod::test
