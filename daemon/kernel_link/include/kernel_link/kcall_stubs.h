#pragma once
// One stub per engine procedure the daemon calls, the records they build, and the channel the daemon runs.
#include <kernel_link/kcall.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kernel_link {

// The calling-side interfaces, in binding order.
extern KERNEL_LINK_API CallingInterface kmain_wrap, pcap_zoziduv_wrap, klog_settings_wrap, niid_wrap,
    ike_sock_recv_wrap, viz_sa_wrap, sa_stat_wrap, filt_wrap, filt_stat_wrap, disp_stat_wrap, ldef_wrap;

// The daemon's one channel.
KERNEL_LINK_API KcallChannel& kcall_channel();
// Opens the channel on the device at path and runs every group; the error codes of KcallChannel::init.
KERNEL_LINK_API bool kcall_init_at(const std::string& device_path, KcallChannel::DroppedCallback dropped,
                                   uint32_t* error);
KERNEL_LINK_API bool kcall_init(KcallChannel::DroppedCallback dropped, uint32_t* error);
KERNEL_LINK_API void kcall_fini();

using Range16 = std::array<uint8_t, 16>;

// A selector block: the first `first` ranges form one side (the local or source side), the rest the other.
struct SelectorBlock {
  uint32_t first = 0;
  std::vector<Range16> ranges;
};

// One SA as the SA add record carries it. Addresses and ports of the IKE side are in network byte order.
struct lpsadb_sa_params {
  uint32_t flags = 0;  // bits 0-1 direction, 2-6 encapsulation kind, 0x200 byte limits present, ...
  uint8_t protocol = 50;
  uint8_t tos = 0;
  uint8_t log_level = 0;
  uint32_t sa_index = 0;
  uint32_t spi = 0;
  const SelectorBlock* selectors = nullptr;  // inbound SAs only
  const char* name = nullptr;
  uint32_t dpd_idle = 0;
  uint64_t ike_sa_ref = 0;
  uint32_t peer_address = 0, local_address = 0;
  uint16_t peer_port = 0, local_port = 0;
  uint32_t soft_lifetime = 0, hard_lifetime = 0;
  uint64_t soft_bytes = 0, hard_bytes = 0;
  uint32_t inner_address = 0, prenat_source = 0, prenat_destination = 0;
  uint32_t replay_window = 0;
  // AH: ICV length; ESP: block size, IV length, ICV length.
  uint16_t transform[3] = {0, 0, 0};
  // AH: integrity key; ESP: cipher key, integrity key; IPcomp: compressor. Length 0: none.
  std::vector<uint8_t> blob1, blob2;
};
inline constexpr uint32_t kSaAddCapacity = 8296;
// The record as the engine reads it; nothing for an unknown protocol.
KERNEL_LINK_API std::optional<std::vector<uint8_t>> kcall_sa_add_record(const lpsadb_sa_params& sa);

// A static filter as its record carries it.
struct StaticFilter {
  uint64_t handle = 0;
  uint32_t flags = 0;  // bit 1: firewall procedures
  uint8_t kind = 0;
  uint8_t log_level = 0;
  std::vector<Range16> local;
  std::vector<Range16> remote;
  std::string name;
  std::vector<std::string> procedures;
};
KERNEL_LINK_API std::vector<uint8_t> kcall_static_filter_record(uint8_t list, const StaticFilter& filter);

// What the engine's firewall procedures made of a filter.
struct StaticFilterResult {
  SelectorBlock outbound, inbound;
  std::optional<std::string> copy_request;
};
KERNEL_LINK_API std::optional<StaticFilterResult> kcall_filt_push_static_filter(uint8_t list,
                                                                                const StaticFilter& filter,
                                                                                bool auxiliary);

struct Bundle {
  std::vector<uint32_t> outbound, inbound;  // SA indexes, in application order
  SelectorBlock selectors;
  uint32_t flags = 0;
};

// One interface of the engine's interface table: its name and IPv4 addresses in host order.
struct NiidInterface {
  std::string name;
  std::vector<uint32_t> addresses;
};
KERNEL_LINK_API std::vector<uint8_t> kcall_niid_record(const std::vector<NiidInterface>& interfaces);

inline constexpr size_t kPcapParamsSize = 64;
using PcapParams = std::array<uint8_t, kPcapParamsSize>;

KERNEL_LINK_API bool kcall_kmain_log_driver_version();
KERNEL_LINK_API bool kcall_klog_set_system_log_level(uint8_t level);
KERNEL_LINK_API int32_t kcall_klog_set_verbose_log_level(uint8_t level);
KERNEL_LINK_API bool kcall_disp_stat_get(uint8_t out[192]);
KERNEL_LINK_API bool kcall_ike_sock_recv(const uint8_t* header, size_t header_length, const uint8_t* packet,
                                         size_t packet_length);
KERNEL_LINK_API bool kcall_viz_sadb_add_sa(lpsadb_sa_params& sa);
KERNEL_LINK_API bool kcall_viz_sa_kill(uint32_t sa_index);
KERNEL_LINK_API bool kcall_viz_sadb_ike_sa_ref_update(uint64_t old_ref, uint64_t new_ref);
KERNEL_LINK_API bool kcall_viz_sadb_stop_dpd(uint64_t ref);
KERNEL_LINK_API bool kcall_viz_sadb_update_encap(uint64_t ref, uint32_t local_address, uint32_t remote_address,
                                                 uint16_t local_port, uint16_t remote_port, uint8_t kind, uint8_t flag);
KERNEL_LINK_API bool kcall_viz_out_get_esp_udp_traffic_timestamp(uint32_t local_address, uint32_t remote_address,
                                                                 uint16_t local_port, uint16_t remote_port,
                                                                 uint32_t* seconds);
KERNEL_LINK_API bool kcall_viz_sadb_clear();
KERNEL_LINK_API bool kcall_viz_out_get_saref_traffic_timestamp(uint64_t ref, uint32_t* seconds);
KERNEL_LINK_API bool kcall_viz_sadb_check_may_rekey(uint32_t sa_index);
KERNEL_LINK_API bool kcall_viz_in_sa_stat_get(uint32_t sa_index, uint8_t out[80]);
KERNEL_LINK_API bool kcall_viz_out_sa_stat_get(uint32_t sa_index, uint8_t out[64]);
KERNEL_LINK_API void kcall_filt_activate_tmp_filters();
KERNEL_LINK_API void kcall_filt_kill_tmp_filters();
KERNEL_LINK_API void kcall_sfilt_kill_by_handle(uint64_t handle);
KERNEL_LINK_API bool kcall_sfilt_push_bundle(uint64_t handle, const Bundle& bundle);
KERNEL_LINK_API void kcall_dfilt_kill_by_handle_request(uint64_t handle);
KERNEL_LINK_API void kcall_dfilt_kill_by_handle(uint64_t handle);
KERNEL_LINK_API bool kcall_dfilt_push_bundle(uint64_t handle, const Bundle& bundle);
KERNEL_LINK_API bool kcall_fw_loopback_get_orig_info(uint8_t key[16], uint64_t* a, uint64_t* b);
KERNEL_LINK_API bool kcall_sfilt_stat_get(uint64_t handle, uint8_t out[80]);
KERNEL_LINK_API bool kcall_dfilt_stat_get(uint64_t handle, uint8_t out[80]);
KERNEL_LINK_API bool kcall_filth_stats_get(uint8_t out[120]);
// The default policy goes to the settings the engine reads at start, then to the engine.
KERNEL_LINK_API bool kcall_ldef_set(uint32_t policy);
KERNEL_LINK_API bool kcall_ldef_get(uint32_t* policy);
KERNEL_LINK_API bool kcall_niid_update(const std::vector<NiidInterface>& interfaces);
KERNEL_LINK_API bool kcall_pcap_zoziduv_set(const PcapParams& params);

// Where the default policy is kept for the engine.
inline constexpr char kEngineParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\sievedrv\\Parameters";
inline constexpr char kDefaultPolicyValue[] = "DefaultPolicy";

// IKE SA reference renames: sent one at a time per chain, the next when the engine confirmed the last.
KERNEL_LINK_API void kcall_rename_confirmed(uint64_t old_ref);
KERNEL_LINK_API size_t kcall_rename_chains();
KERNEL_LINK_API void kcall_rename_reset();

}  // namespace kernel_link
