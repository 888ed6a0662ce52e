// The driver's calls to the daemon: the method tables each caller binds when the daemon attaches.
#include <iterator>

#include "core/interfaces.h"

namespace sievedrv_mod {

namespace {

// The tables in this namespace are constexpr arrays with static storage, so the pointers that the
// CallerState constructor stores outlive every CallerState, and several instances can share one
// table because nothing may write to it. The length is taken from the array itself, so an entry
// can be added without touching a separate count.
constexpr WrapCallerMethod kc_ike_sock_send[] = {
    {"ike_sock_send_wrapper", 0},
};

// Each entry pairs a name with a second field that starts at 0. A new entry in the middle moves
// the later ones: one placed before viz_sa_destroyed_wrapper would turn its index from 8 into 9,
// so code that selects an entry by position has to change together with the table.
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

// The names are plain strings that the compiler does not check, so a misspelt one still builds.
// These three entries are present in both builds, unlike the three fwproc entries of kc_fwrap.
constexpr WrapCallerMethod kc_fw_log[] = {
    {"fw_log_app_EVENT_DRV_FWPROC_LOAD_MSG", 0},
    {"fw_log_app_EVENT_DRV_FWPROC_LOAD_FAILED", 0},
    {"fw_log_app_EVENT_DRV_FWPROC_NOT_FOUND", 0},
};

// With SIEVEDRV_BUILD_21575 defined the table has 8 entries, otherwise 5. The conditional entries
// stand last, so indexes 0 to 4 mean the same in both builds. An unconditional entry added after
// them would get index 8 in one build and 5 in the other.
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

// There are 47 entries, indexes 0 to 46. Many have a counterpart in kc_disp_out_log, but the two
// tables are not parallel.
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

// The order departs from kc_disp_in_log at index 2, which is the reasm_invalid entry here and the
// wrong_fragment_path entry there, so an index for one table must not be used with the other. Some
// names come in pairs with and without _drop, such as the two ipsec_failure entries, and each of
// the pair is a method of its own.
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

// Entries are laid out two to a row, so the index has to be counted across:
// disp_log_app_EVENT_DRV_FILT_DROP is index 2, not 1.
constexpr WrapCallerMethod kc_disp_log[] = {
    {"disp_log_app_EVENT_DRV_NO_FLT", 0},           {"disp_log_app_EVENT_DRV_FILT_PASS", 0},
    {"disp_log_app_EVENT_DRV_FILT_DROP", 0},        {"disp_log_app_EVENT_DRV_FILT_DROP_AFTER_DECAP", 0},
    {"disp_log_app_EVENT_DRV_FW_DEL_DYNFILTER", 0},
};

// A single method is still kept as an array, because std::size needs one and the constructor can
// then fill this caller like the others.
constexpr WrapCallerMethod kc_pcap_wrap[] = {
    {"overflow_packet_wrapper", 0},
};

}  // namespace

// The braces fill each WrapCaller by position, so a change in the order of its fields must be
// repeated in all eight initializers. Table and size must name the same array: kc_disp_in_log with
// the size of kc_disp_out_log would cover only 42 of its 47 entries, and the reverse would run
// past the end. Every caller starts with null pointers and 0xDEADBEEF.
CallerState::CallerState()
    : ike_sock_send{nullptr,    "ike_sock_send", kc_ike_sock_send, uint32_t(std::size(kc_ike_sock_send)),
                    0xDEADBEEF, nullptr},
      sa_app{nullptr, "sa_app", kc_sa_app, uint32_t(std::size(kc_sa_app)), 0xDEADBEEF, nullptr},
      fw_log{nullptr, "fw_log", kc_fw_log, uint32_t(std::size(kc_fw_log)), 0xDEADBEEF, nullptr},
      fwrap{nullptr, "fwrap", kc_fwrap, uint32_t(std::size(kc_fwrap)), 0xDEADBEEF, nullptr},
      disp_in_log{nullptr, "disp_in_log", kc_disp_in_log, uint32_t(std::size(kc_disp_in_log)), 0xDEADBEEF, nullptr},
      disp_out_log{nullptr, "disp_out_log", kc_disp_out_log, uint32_t(std::size(kc_disp_out_log)), 0xDEADBEEF, nullptr},
      disp_log{nullptr, "disp_log", kc_disp_log, uint32_t(std::size(kc_disp_log)), 0xDEADBEEF, nullptr},
      pcap_wrap{nullptr, "pcap_wrap", kc_pcap_wrap, uint32_t(std::size(kc_pcap_wrap)), 0xDEADBEEF, nullptr} {}

}  // namespace sievedrv_mod
