#pragma once
// The driver's callers of the daemon's interfaces: one set per engine, registered in its channel state and bound
// when the daemon attaches, used by every part of the engine that reports to it.
#include "core/drv.h"
#include "core/wrap.h"

namespace sievedrv_mod {

struct CallerState {
  CallerState();
  CallerState(const CallerState&) = delete;
  CallerState& operator=(const CallerState&) = delete;

  WrapCaller ike_sock_send;
  WrapCaller sa_app;
  WrapCaller fw_log;
  WrapCaller fwrap;
  WrapCaller disp_in_log;
  WrapCaller disp_out_log;
  WrapCaller disp_log;
  WrapCaller pcap_wrap;
};

// What every part of an engine shares: its debug log and its callers of the daemon. Each part's state points to
// it.
struct CoreState {
  DrvLog log;
  CallerState callers;
};

}  // namespace sievedrv_mod
