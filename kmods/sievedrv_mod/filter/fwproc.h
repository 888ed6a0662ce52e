#pragma once
// The firewall procedures' services in their least form: no procedure is registered yet, so every name is
// unknown, no procedure decides about a packet and no filter comes from the loopback procedure. The NAT address
// rewrite is complete, since the dispatcher's configured inner-address paths use it.
#include <cstdint>
#include <string>

#include "core/pkt.h"
#include "core/wrap.h"
#include "core/pkt_helpers.h"

namespace sievedrv_mod {

struct filt_obj;
struct CoreState;

inline constexpr int32_t kFwVerdictError = -1;
inline constexpr int32_t kFwVerdictDrop = 0x7FFFFFFF;
inline constexpr int32_t kFwVerdictAccept = 0x5FFFFFFF;
inline constexpr int32_t kFwVerdictLoopback = 0x3FFFFFFF;
inline constexpr int32_t kFwVerdictNone = 0x1FFFFFFF;

struct FwProcInstance;

// Registers fw_log and the fwrun catalogue.
bool fwproc_module_init(WrapState& ws, CoreState& core);
void fwproc_module_fini();
// The procedure named in `entry` ("name<options>") for the filter being built; null for an unknown name, which is
// reported to the daemon when the kernel log level is above 0.
FwProcInstance* fwproc_create_instance(filt_obj* filter, const std::string& name, const std::string& entry,
                                       const std::string& options);
int32_t fwproc_run_for_filter(void* worker, filt_obj* filter, pkt_desc* packet, const pkt_selector* sel, int flag,
                              const pkt_selector* second, void* sa_stats, uint64_t* out);
int fw_loopback_orig_selector(filt_obj* filter, const pkt_selector* in, pkt_selector* out);
// The value a dynamic filter's bundle request carries: what its procedure knows of a bundle covering the
// selector. Without procedures there is none, and the value is 0.
uint32_t dfilt_find_covering_bundle(filt_obj* filter, const pkt_selector* sel);

// Replaces the destination address of an inbound packet or the source address of an outbound one (`addr` in
// network order) and fixes the checksums: the TCP or UDP one, the quoted packet of an ICMP error, and the IPv4
// header of every fragment of the chain. Non-first fragments get only the header rewrite. 0 when a header
// cannot be read.
int nat_rewrite_ipv4_addr(pkt_desc* packet, uint8_t* ip, uint32_t addr);

// fwrun.list_fw_procs_wrapper.
int list_fw_procs_wrapper(void* ctx, WrapChannel* channel, uint8_t* buffer, uint32_t method, uint64_t total);

}  // namespace sievedrv_mod
