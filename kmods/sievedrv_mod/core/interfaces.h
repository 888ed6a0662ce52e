#pragma once
// The driver's callers of the daemon's interfaces: bound when the daemon attaches, used by every part that
// reports to it.
#include "core/wrap.h"

namespace sievedrv_mod {

extern WrapCaller caller_ike_sock_send;
extern WrapCaller caller_sa_app;
extern WrapCaller caller_fw_log;
extern WrapCaller caller_fwrap;
extern WrapCaller caller_disp_in_log;
extern WrapCaller caller_disp_out_log;
extern WrapCaller caller_disp_log;
extern WrapCaller caller_pcap_wrap;

}  // namespace sievedrv_mod
