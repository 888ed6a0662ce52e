// The daemon's graph of services, in the order of the module table.
#include "wiring.h"

#include "caller_limits.h"
#include "console_watch.h"
#include "lsp_cmd_listener.h"
#include "sa_info_listener.h"
#include "shell.h"

#include <wiring/ike_module.h>
#include <kernel_link/kcall.h>
#include <kernel_link/kcall_callbacks.h>
#include <kernel_link/kcall_stubs.h>
#include <kernel_link/netif.h>
#include <logsink/elog.h>
#include <logsink/message.h>
#include <pkistore/cert_manager.h>
#include <policy/lp_module.h>
#include <sadb/filtdb_dynamic.h>
#include <sadb/filtdb_policy.h>
#include <sadb/sadb_bundle_request.h>
#include <sadb/sadb_events.h>

namespace {

// The listeners that come with LP: modules 5, 3 and 18; module 5 stays until the daemon's stop begins.
void lpListenersStart() {
  lsp_cmd_listener_create();
  sa_info_listeners_create();
}
void lpListenersStop() { sa_info_listeners_destroy(); }

const _elog_kernel_callbacks kElogKernelCallbacks = {kernel_link::kcall_klog_set_system_log_level,
                                                     kernel_link::kcall_klog_set_verbose_log_level};

// The certificate manager's change slots while the activation worker runs: a personal certificate or preshared
// key that comes or goes may complete or spoil a waiting policy, so each only wakes the worker.
void cmCredentialAppeared(CM::X509Cert*, const std::string&) { lsp_loader_credential_appeared(); }
void cmCredentialDisappeared(CM::X509Cert*, const std::string&) { lsp_loader_credential_disappeared(); }
void cmKeyAppeared(const std::string&) { lsp_loader_credential_appeared(); }
void cmKeyDisappeared(const std::string&) { lsp_loader_credential_disappeared(); }

}  // namespace

void wire_caller_limits() { BridgeServerSide_SetCallerLimits(&caller_limits()); }
void unwire_caller_limits() { BridgeServerSide_SetCallerLimits(nullptr); }

void wire_policy_listeners() {
  lp_set_listener_hooks(lpListenersStart, lpListenersStop);
  console_set_hooks(lsp_notify_console_connect, lsp_on_console_disconnect);
}

void wire_kernel_link() {
  // The engine held the filters and SAs: without it the daemon cannot protect anything, and a new engine starts
  // empty. The daemon stops and, once the engine serves again, runs its whole start again (see the shell);
  // meanwhile the engine's queue rules keep what the policy protects from leaving in clear.
  kernel_link::kcall_channel().set_lost_hook([](const std::string& why) {
    const std::string text = "The packet engine (khost) is gone: " + why + ". The service starts again once it is back";
    add_log_message(nullptr, 4, text.c_str());
    event_report_error(text.c_str());
    // Withdrawals waiting for the engine's reports would wait forever.
    filt_on_channel_lost();
    service_request_stop_failed(kExitEngineLost);
  });
}

void wire_kernel_log() { elog::init_kernel(&kElogKernelCallbacks); }
void unwire_kernel_log() { elog::fini_kernel(); }

void wire_filter_database() {
  kernel_link::KcallBindings bindings;
  bindings.sfilt_destroyed = filt_on_static_destroyed;
  // The SA events and removal reports go to the SA database.
  lpsadb_fill_sa_bindings(bindings);
  // Bundle requests go to the IKE engine or end in drop bundles; dynamic filters are mirrored.
  lpsadb_fill_bundle_request_bindings(bindings);
  filt_fill_dynamic_bindings(bindings);
  kernel_link::kcall_set_bindings(std::move(bindings));
  kernel_link::NetifBindings netif;
  netif.broadcasts_changed = [](const std::vector<uint32_t>& broadcasts) { filt_set_broadcast_autopass(broadcasts); };
  // The IKE transport rescans the addresses (nothing while it is not running).
  netif.ip_changed = ike_schedule_reconfig_ip_change;
  kernel_link::RNetworkInterfacesManager::instance().set_bindings(std::move(netif));
}

void unwire_filter_database() { kernel_link::RNetworkInterfacesManager::instance().set_bindings({}); }

void wire_certificate_changes() {
  CM::Callbacks.personalCertAppeared = cmCredentialAppeared;
  CM::Callbacks.personalCertDisappeared = cmCredentialDisappeared;
  CM::Callbacks.presharedKeyAppeared = cmKeyAppeared;
  CM::Callbacks.presharedKeyDisappeared = cmKeyDisappeared;
}

void unwire_certificate_changes() {
  CM::Callbacks.personalCertAppeared = nullptr;
  CM::Callbacks.personalCertDisappeared = nullptr;
  CM::Callbacks.presharedKeyAppeared = nullptr;
  CM::Callbacks.presharedKeyDisappeared = nullptr;
}
