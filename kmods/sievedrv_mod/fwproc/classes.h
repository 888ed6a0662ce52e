#pragma once
// The built-in procedure classes, linked in by name: a class's own file defines its record. A class that is not
// linked into the driver reads as a null address and its place in the catalogue is passed over.
#include "fwproc/procedure.h"

namespace sievedrv_mod {

#define SIEVEDRV_FWPROC_CLASS(name) extern const fwproc_class fwc_##name __attribute__((weak))

// main
SIEVEDRV_FWPROC_CLASS(log_packet);
SIEVEDRV_FWPROC_CLASS(sel_action);
SIEVEDRV_FWPROC_CLASS(range_action);
SIEVEDRV_FWPROC_CLASS(iph_action);
SIEVEDRV_FWPROC_CLASS(tcph_action);
SIEVEDRV_FWPROC_CLASS(basic_nat);
SIEVEDRV_FWPROC_CLASS(basic_natr);
SIEVEDRV_FWPROC_CLASS(basic_napt);
SIEVEDRV_FWPROC_CLASS(tos_modify);
SIEVEDRV_FWPROC_CLASS(loopback);
SIEVEDRV_FWPROC_CLASS(loopback_in);
SIEVEDRV_FWPROC_CLASS(ipopt_sec);
// legacy
SIEVEDRV_FWPROC_CLASS(generic_ip);
SIEVEDRV_FWPROC_CLASS(ip);
SIEVEDRV_FWPROC_CLASS(generic_udp);
SIEVEDRV_FWPROC_CLASS(udp);
SIEVEDRV_FWPROC_CLASS(generic_tcp);
SIEVEDRV_FWPROC_CLASS(tcp);
SIEVEDRV_FWPROC_CLASS(generic_ftp);
SIEVEDRV_FWPROC_CLASS(ftp);
SIEVEDRV_FWPROC_CLASS(nat);
SIEVEDRV_FWPROC_CLASS(napt);
SIEVEDRV_FWPROC_CLASS(nat_redirect);
SIEVEDRV_FWPROC_CLASS(icmp);
SIEVEDRV_FWPROC_CLASS(icmp_echo);
SIEVEDRV_FWPROC_CLASS(sip);

#undef SIEVEDRV_FWPROC_CLASS

}  // namespace sievedrv_mod
