#pragma once
// The twelve base filters (the engine default policy and the autopass filters) and the loaded policy's filters.
#include <sadb/filtdb_core.h>

#include <lp_cfg/model.h>

// Policy-server endpoint as the policy-server settings give it.
struct filt_pmp_endpoint {
  uint32_t address = 0;  // host order
  uint32_t unused = 0;
  uint16_t udp_port1 = 0, udp_port2 = 0, tcp_port = 0;
  uint16_t unused2 = 0;
};

// Base filter by id (-2 to -13).
SADB_API filt_filter& filt_base(int32_t id);
SADB_API void filt_build_base_table();

SADB_API bool filt_apply_default_policy();
SADB_API bool filt_set_broadcast_autopass(const std::vector<uint32_t>& addresses);
SADB_API bool filt_open_autopass_dns(uint8_t log_level);
SADB_API void filt_kill_autopass_dns();
SADB_API uint32_t filt_rebuild_pmp_filter(const std::vector<filt_pmp_endpoint>& endpoints, uint8_t log_level);
SADB_API void filt_kill_autopass_pmp();
// The caller holds the database lock.
SADB_API void filt_rebuild_ike_autopass();
// Rebuilds the IKE autopass filters and re-pushes the broadcast ones, then calls the wake set below (the policy
// activation worker's).
SADB_API void filt_refresh_after_ike_listener_change();
SADB_API void filt_set_listener_change_wake(void (*wake)());
// The installed policy's builders through their shared lock: the daemon's source of the IKE autopass lists, which
// the filter database takes at start (filtdb_module_init).
SADB_API FiltIkeAutopass& filt_installed_policy_autopass();

// A policy filter object for a compiled filter (null when its selectors are too large).
SADB_API filt_filter* filt_create_policy_filter(const LPCFG::cfg_filter_t& compiled, int32_t id);
// 1 when every filter was pushed as temporary, 0 after a failure (the temporary filters are then killed).
SADB_API uint32_t filt_push_policy_filters(const std::vector<LPCFG::cfg_filter_t*>& filters);
SADB_API void filt_reload_from_policy();
SADB_API void filt_activate_temporary(bool wait);
SADB_API void filt_kill_temporary();
