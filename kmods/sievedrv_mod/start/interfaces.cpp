// Interface tables of the driver link.
#include "core/interfaces.h"

#include <iterator>

#include "filter/filt_db.h"
#include "filter/fwproc.h"
#include "pcap/niid.h"
#include "pcap/params.h"
#include "pcap/port.h"
#include "sadb/sadb.h"

namespace sievedrv_mod {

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

constexpr WrapMethod k_fwrun[] = {
    {"list_fw_procs_wrapper", 0, list_fw_procs_wrapper},
};
const WrapInterface if_fwrun = {"fwrun", uint32_t(std::size(k_fwrun)), k_fwrun};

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

constexpr WrapMethod k_niid[] = {
    {"niid_update_wrapper", 0, niid_update_wrapper},
};
const WrapInterface if_niid = {"niid", uint32_t(std::size(k_niid)), k_niid};

constexpr WrapCallerMethod kc_ike_sock_send[] = {
    {"ike_sock_send_wrapper", 0},
};
WrapCaller caller_ike_sock_send = {nullptr, "ike_sock_send", kc_ike_sock_send, uint32_t(std::size(kc_ike_sock_send)),
                                   0xDEADBEEF};

constexpr WrapCallerMethod kc_sa_app[] = {
    {"viz_sa_start_dpd_wrapper", 0},
    {"viz_sa_stop_dpd_wrapper", 0},
    {"viz_sa_esp_udp_peer_changed_wrapper", 0},
    {"viz_ike_sa_ref_updated_wrapper", 0},
    {"viz_group_soft_trf_expired_wrapper", 0},
    {"viz_group_soft_seq_expired_wrapper", 0},
    {"viz_group_soft_lifetime_expired_wrapper", 0},
    {"viz_group_hard_expired_wrapper", 0},
    {"viz_sa_destroyed_wrapper", 0},
    {"viz_invalid_spi_wrapper", 0},
};
WrapCaller caller_sa_app = {nullptr, "sa_app", kc_sa_app, uint32_t(std::size(kc_sa_app)), 0xDEADBEEF};

constexpr WrapCallerMethod kc_fw_log[] = {
    {"fw_log_app_EVENT_DRV_FWPROC_LOAD_MSG", 0},
    {"fw_log_app_EVENT_DRV_FWPROC_LOAD_FAILED", 0},
    {"fw_log_app_EVENT_DRV_FWPROC_NOT_FOUND", 0},
};
WrapCaller caller_fw_log = {nullptr, "fw_log", kc_fw_log, uint32_t(std::size(kc_fw_log)), 0xDEADBEEF};

constexpr WrapCallerMethod kc_fwrap[] = {
    {"sfilt_bundle_request_wrapper", 0}, {"sfilt_destroyed_wrapper", 0}, {"dfilt_bundle_request_wrapper", 0},
    {"dfilt_info_wrapper", 0},           {"dfilt_expired_wrapper", 0},
#ifdef SIEVEDRV_BUILD_21575
    {"fwproc_load_message_wrapper", 0},
#endif
#ifdef SIEVEDRV_BUILD_21575
    {"fwproc_load_failed_wrapper", 0},
#endif
#ifdef SIEVEDRV_BUILD_21575
    {"fwproc_not_found_wrapper", 0},
#endif
};
WrapCaller caller_fwrap = {nullptr, "fwrap", kc_fwrap, uint32_t(std::size(kc_fwrap)), 0xDEADBEEF};

constexpr WrapCallerMethod kc_disp_in_log[] = {
    {"disp_in_log_bad_header_wrapper", 0},
    {"disp_in_log_bad_pkt_wrapper", 0},
    {"disp_in_log_wrong_fragment_path_wrapper", 0},
    {"disp_in_log_reasm_invalid_wrapper", 0},
    {"disp_in_log_reasm_dupfrag_wrapper", 0},
    {"disp_in_log_reasm_nomem_wrapper", 0},
    {"disp_in_log_no_flt_wrapper", 0},
    {"disp_in_log_alien_ipsec_wrapper", 0},
    {"disp_in_log_cant_get_spi_wrapper", 0},
    {"disp_in_log_too_many_contexts_wrapper", 0},
    {"disp_in_log_tcp_syn_wrapper", 0},
    {"disp_in_log_wrong_ipsec_wrapper", 0},
    {"disp_in_log_fw_action_wrapper", 0},
    {"disp_in_log_fw_apply_wrapper", 0},
    {"disp_in_log_fw_err_msg_wrapper", 0},
    {"disp_in_log_fw_warn_msg_wrapper", 0},
    {"disp_in_log_fw_info_msg_wrapper", 0},
    {"disp_in_log_fw_new_symm_dynfilter_wrapper", 0},
    {"disp_in_log_fw_new_asymm_dynfilter_wrapper", 0},
    {"disp_in_log_fw_dfilt_create_fail_wrapper", 0},
    {"disp_in_log_fw_del_dynfilter_wrapper", 0},
    {"disp_in_log_fw_dfilt_create_fail_deadparent_wrapper", 0},
    {"disp_in_log_fw_dfilt_create_fail_duplicated_wrapper", 0},
    {"disp_in_log_filt_action_wrapper", 0},
    {"disp_in_log_filt_apply_wrapper", 0},
    {"disp_in_log_sa_not_found_wrapper", 0},
    {"disp_in_log_ipsec_auth_failure_wrapper", 0},
    {"disp_in_log_ipsec_replay_failure_wrapper", 0},
    {"disp_in_log_ipsec_failure_wrapper", 0},
    {"disp_in_log_no_tunnel_header_wrapper", 0},
    {"disp_in_log_unexpected_tunnel_wrapper", 0},
    {"disp_in_log_middle_tunnel_wrapper", 0},
    {"disp_in_log_inv_tunnel_inner_wrapper", 0},
    {"disp_in_log_tunnel_policy_wrapper", 0},
    {"disp_in_log_inv_tunnel_outer_wrapper", 0},
    {"disp_in_log_reasm_expired_drop_wrapper", 0},
    {"disp_in_log_bad_esp_udp_wrapper", 0},
    {"disp_in_log_esp_udp_failed_wrapper", 0},
    {"disp_in_log_fake_in_sa_wrapper", 0},
    {"disp_in_log_optional_tunnel_wrapper", 0},
    {"disp_in_log_not_leader_wrapper", 0},
    {"disp_in_log_expired_in_sa_wrapper", 0},
    {"disp_in_log_traffic_exceeded_wrapper", 0},
    {"disp_in_log_soft_traffic_wrapper", 0},
    {"disp_in_log_sa_ikecfg_wrapper", 0},
    {"disp_in_log_bad_icf_addr_wrapper", 0},
    {"disp_in_log_ipsec_auth_failure_limit_wrapper", 0},
};
WrapCaller caller_disp_in_log = {nullptr, "disp_in_log", kc_disp_in_log, uint32_t(std::size(kc_disp_in_log)),
                                 0xDEADBEEF};

constexpr WrapCallerMethod kc_disp_out_log[] = {
    {"disp_out_log_bad_header_wrapper", 0},
    {"disp_out_log_bad_pkt_wrapper", 0},
    {"disp_out_log_reasm_invalid_wrapper", 0},
    {"disp_out_log_reasm_dupfrag_wrapper", 0},
    {"disp_out_log_reasm_nomem_wrapper", 0},
    {"disp_out_log_no_flt_wrapper", 0},
    {"disp_out_log_filt_action_wrapper", 0},
    {"disp_out_log_filt_apply_wrapper", 0},
    {"disp_out_log_filt_apply_queue_wrapper", 0},
    {"disp_out_log_prepend_fail_drop_wrapper", 0},
    {"disp_out_log_prepend_fail_wrapper", 0},
    {"disp_out_log_ipsec_failure_drop_wrapper", 0},
    {"disp_out_log_ipsec_failure_wrapper", 0},
    {"disp_out_log_sa_reduce_mtu_drop_wrapper", 0},
    {"disp_out_log_sa_reduce_mtu_wrapper", 0},
    {"disp_out_log_sa_cant_reduce_mtu_wrapper", 0},
    {"disp_out_log_sa_segm_fragm_failed_wrapper", 0},
    {"disp_out_log_sa_too_big_pkt_wrapper", 0},
    {"disp_out_log_reasm_expired_drop_wrapper", 0},
    {"disp_out_log_traffic_exceeded_wrapper", 0},
    {"disp_out_log_soft_traffic_wrapper", 0},
    {"disp_out_log_soft_seq_number_wrapper", 0},
    {"disp_out_log_sa_ikecfg_wrapper", 0},
    {"disp_out_log_filt_qovf_wrapper", 0},
    {"disp_out_log_filt_dup_pkt_wrapper", 0},
    {"disp_out_log_fw_action_wrapper", 0},
    {"disp_out_log_fw_err_msg_wrapper", 0},
    {"disp_out_log_fw_warn_msg_wrapper", 0},
    {"disp_out_log_fw_info_msg_wrapper", 0},
    {"disp_out_log_fw_new_symm_dynfilter_wrapper", 0},
    {"disp_out_log_fw_new_asymm_dynfilter_wrapper", 0},
    {"disp_out_log_fw_dfilt_create_fail_wrapper", 0},
    {"disp_out_log_filt_reduce_mtu_wrapper", 0},
    {"disp_out_log_filt_cant_reduce_mtu_wrapper", 0},
    {"disp_out_log_filt_fragm_failed_wrapper", 0},
    {"disp_out_log_fw_del_dynfilter_wrapper", 0},
    {"disp_out_log_reinject_failed_wrapper", 0},
    {"disp_out_log_fw_out_stat_fragm_wrapper", 0},
    {"disp_out_log_fw_dfilt_create_fail_deadparent_wrapper", 0},
    {"disp_out_log_fw_dfilt_create_fail_duplicated_wrapper", 0},
    {"disp_out_log_new_mtu_sa_wrapper", 0},
    {"disp_out_log_sa_out_stat_fragm_wrapper", 0},
};
WrapCaller caller_disp_out_log = {nullptr, "disp_out_log", kc_disp_out_log, uint32_t(std::size(kc_disp_out_log)),
                                  0xDEADBEEF};

constexpr WrapCallerMethod kc_disp_log[] = {
    {"disp_log_app_EVENT_DRV_NO_FLT", 0},           {"disp_log_app_EVENT_DRV_FILT_PASS", 0},
    {"disp_log_app_EVENT_DRV_FILT_DROP", 0},        {"disp_log_app_EVENT_DRV_FILT_DROP_AFTER_DECAP", 0},
    {"disp_log_app_EVENT_DRV_FW_DEL_DYNFILTER", 0},
};
WrapCaller caller_disp_log = {nullptr, "disp_log", kc_disp_log, uint32_t(std::size(kc_disp_log)), 0xDEADBEEF};

constexpr WrapCallerMethod kc_pcap_wrap[] = {
    {"overflow_packet_wrapper", 0},
};
WrapCaller caller_pcap_wrap = {nullptr, "pcap_wrap", kc_pcap_wrap, uint32_t(std::size(kc_pcap_wrap)), 0xDEADBEEF};

}  // namespace sievedrv_mod
