// Interface tables of the driver link that start-up registers.
#include "start/interfaces.h"

#include <iterator>

#include "filter/fcache.h"
#include "filter/filt_db.h"
#include "fwproc/fwproc.h"
#include "pcap/params.h"
#include "pcap/port.h"
#include "sadb/sadb.h"

namespace sievedrv_mod {

namespace {

void follow_params(void* arg, const PcapParams& now) { fcache_configure(*static_cast<FcacheState*>(arg), now); }

}  // namespace

int pcap_zoziduv_set_wrapper(void* ctx, WrapChannel*, uint8_t* buffer, uint32_t, uint64_t total) {
  // The engine's filter caches are sized by its parameters.
  FilterState& fs = *static_cast<FilterState*>(ctx);
  return pcap_params_set(*fs.params, buffer, total, follow_params, &fs.fcache);
}

constexpr WrapMethod k_pcap_zoziduv[] = {
    {"pcap_zoziduv_set_wrapper", 0, pcap_zoziduv_set_wrapper},
};
const WrapInterface if_pcap_zoziduv = {"pcap_zoziduv", uint32_t(std::size(k_pcap_zoziduv)), k_pcap_zoziduv};

constexpr WrapMethod k_ike_sock_recv[] = {
    {"ike_sock_recv_wrapper", 0, ike_sock_recv_wrapper},
};
const WrapInterface if_ike_sock_recv = {"ike_sock_recv", uint32_t(std::size(k_ike_sock_recv)), k_ike_sock_recv};

constexpr WrapMethod k_sa_stat[] = {
    {"viz_in_sa_stat_get_wrapper", 0, sa_stat_method},
    {"viz_out_sa_stat_get_wrapper", 0, sa_stat_method},
};
const WrapInterface if_sa_stat = {"sa_stat", uint32_t(std::size(k_sa_stat)), k_sa_stat};

constexpr WrapMethod k_viz_sa[] = {
    {"viz_sadb_add_sa_wrapper", 0, viz_sa_method},
    {"viz_sa_kill_wrapper", 0, viz_sa_method},
    {"viz_in_sa_kill_wrapper", 0, viz_sa_method},
    {"viz_out_sa_kill_wrapper", 0, viz_sa_method},
    {"viz_sadb_ike_sa_ref_update_wrapper", 0, viz_sa_method},
    {"viz_sadb_ike_sa_delete_wrapper", 0, viz_sa_method},
    {"viz_sadb_ike_sa_ref_has_any_wrapper", 0, viz_sa_method},
    {"viz_sadb_stop_dpd_wrapper", 0, viz_sa_method},
    {"viz_sadb_update_encap_wrapper", 0, viz_sa_method},
    {"viz_out_sadb_get_esp_udp_traffic_timestamp_wrapper", 0, viz_sa_method},
    {"viz_sadb_clear_wrapper", 0, viz_sa_method},
    {"viz_out_sa_exists_any_wrapper", 0, viz_sa_method},
    {"viz_sadb_set_esp_udp_local_port_wrapper", 0, viz_sa_method},
    {"viz_out_sadb_get_saref_traffic_timestamp_wrapper", 0, viz_sa_method},
#ifndef SIEVEDRV_BUILD_21575
    {"viz_sadb_check_may_rekey_wrapper", 0, viz_sa_method},
#endif
};
const WrapInterface if_viz_sa = {"viz_sa", uint32_t(std::size(k_viz_sa)), k_viz_sa};

constexpr WrapMethod k_filt_stat[] = {
    {"sfilt_stat_get_wrapper", 0, sfilt_stat_get_wrapper},
    {"dfilt_stat_get_wrapper", 0, dfilt_stat_get_wrapper},
    {"filth_stats_get_wrapper", 0, filth_stats_get_wrapper},
};
const WrapInterface if_filt_stat = {"filt_stat", uint32_t(std::size(k_filt_stat)), k_filt_stat};

constexpr WrapMethod k_filt[] = {
    {"filt_activate_tmp_filters_wrapper", 0, filt_activate_tmp_filters_wrapper},
    {"filt_kill_tmp_filters_wrapper", 0, filt_kill_tmp_filters_wrapper},
    {"filt_push_static_filter_wrapper", 0, filt_push_static_filter_wrapper},
    {"sfilt_kill_by_handle_wrapper", 0, sfilt_kill_by_handle_wrapper},
    {"sfilt_push_bundle_wrapper", 0, sfilt_push_bundle_wrapper},
    {"sfilt_push_tmp_bundle_wrapper", 0, sfilt_push_tmp_bundle_wrapper},
    {"dfilt_kill_by_handle_request_wrapper", 0, dfilt_kill_by_handle_request_wrapper},
    {"dfilt_kill_by_handle_wrapper", 0, dfilt_kill_by_handle_wrapper},
    {"dfilt_push_bundle_wrapper", 0, dfilt_push_bundle_wrapper},
    {"fw_loopback_get_orig_info", 0, fw_loopback_get_orig_info},
};
const WrapInterface if_filt = {"filt", uint32_t(std::size(k_filt)), k_filt};

}  // namespace sievedrv_mod
