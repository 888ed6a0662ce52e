#pragma once
// The channel interfaces of the subsystems this driver does not carry yet: registered so that the daemon
// finds every name it looks up, with handlers that fail the call.
#include "core/wrap.h"

namespace sievedrv_mod {

extern const WrapInterface if_pcap_zoziduv;
extern const WrapInterface if_ike_sock_recv;
extern const WrapInterface if_sa_stat;
extern const WrapInterface if_viz_sa;
extern const WrapInterface if_fwrun;
extern const WrapInterface if_filt_stat;
extern const WrapInterface if_filt;
extern const WrapInterface if_niid;

extern WrapCaller caller_ike_sock_send;
extern WrapCaller caller_sa_app;
extern WrapCaller caller_fw_log;
extern WrapCaller caller_fwrap;
extern WrapCaller caller_disp_in_log;
extern WrapCaller caller_disp_out_log;
extern WrapCaller caller_disp_log;
extern WrapCaller caller_pcap_wrap;

}  // namespace sievedrv_mod
