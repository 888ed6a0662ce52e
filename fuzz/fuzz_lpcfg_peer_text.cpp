// libFuzzer target: a peer text (an ikepeer or netpeer section) read into a peer record.
#include <lp_cfg/lp_cfg.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string collector;
  LPCFG::ikepeer_t peer;
  if (lpcfg_parse_peer_text(reinterpret_cast<const char*>(data), size, &collector, peer) && peer.protocol != 0 &&
      peer.protocol != 6 && peer.protocol != 17)
    __builtin_trap();  // a parsed peer always ends as UDP or TCP
  return 0;
}
