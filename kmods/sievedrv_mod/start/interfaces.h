#pragma once
// The channel interfaces start-up registers for the parts of the driver: each maps the daemon's method names to
// the part's handlers.
#include "core/wrap.h"

namespace sievedrv_mod {

// pcap_zoziduv.pcap_zoziduv_set_wrapper: the driver parameters, followed by the filter caches; `ctx` is the engine's
// FilterState (which points at its parameters).
int pcap_zoziduv_set_wrapper(void* ctx, WrapChannel* channel, uint8_t* buffer, uint32_t method, uint64_t total);

extern const WrapInterface if_pcap_zoziduv;
extern const WrapInterface if_ike_sock_recv;
extern const WrapInterface if_sa_stat;
extern const WrapInterface if_viz_sa;
extern const WrapInterface if_filt_stat;
extern const WrapInterface if_filt;

}  // namespace sievedrv_mod
