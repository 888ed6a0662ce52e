#pragma once
// The daemon's one activation controller and the operations the rest of the daemon calls: the "LP" module's
// init and fini, LP start and stop, the entry operations of the LSP command listener, the wake-ups and the
// session-change handlers of the service shell.
#include <policy/export.h>
#include <policy/lp_services.h>
#include <policy/lsp_load_control.h>

#include <cstdint>
#include <string>

class IkeRequestsInterface;

// Created on first use, before the module table runs, and never destroyed before exit.
POLICY_API LspLoadControl& lsp_load_control();

// The "LP" module row; the services serve the activations and the policy-server client until the process ends.
POLICY_API int32_t lp_module_init(const LpServices& services);
POLICY_API void lp_module_fini();

// Stores the IKE engine's interface (null until the IKE module runs), starts the worker and posts the machine's
// policy with the reason "initialization". False when the worker cannot be started.
POLICY_API bool lp_start(IkeRequestsInterface* ike);
// Stops the worker; a waiting asker gets "request canceled".
POLICY_API void lp_stop();
// The daemon stops: an asker waiting for a policy activation's outcome is answered "request canceled" now, and
// later ones at once, so that nothing that waits for a policy command waits for an activation.
POLICY_API void lp_release_askers();
POLICY_API IkeRequestsInterface* lp_get_ike_requests();
// The daemon's bridge listeners that come with LP: `afterStart` runs at the end of a successful lp_start,
// `afterStop` after the worker of lp_stop has ended. Set before the module table runs.
POLICY_API void lp_set_listener_hooks(void (*afterStart)(), void (*afterStop)());

// The entry operations on the daemon's controller.
POLICY_API void lsp_loader_get_policy_info(LSPinfo_t& active, LSPrequest_t& latest);
POLICY_API bool lsp_loader_activate_current(const char* session, const char* reason);
POLICY_API bool lsp_loader_activate_ddp(const char* session, const char* reason);
POLICY_API bool lsp_loader_activate_system(const char* session, std::string& text, const char* reason);
POLICY_API bool lsp_loader_on_off_pressed(const std::string& text);
POLICY_API void lsp_loader_view_current(std::string& payload, const std::string* viewer = nullptr);
POLICY_API bool lsp_loader_activate_user(const char* session, const std::string& user,
                                         ZOZIDUV::Server::USER_t& settings, std::string& text, const char* reason);
POLICY_API bool lsp_loader_user_request(const std::string& user, ZOZIDUV::Server::USER_t& settings,
                                        const std::string& text);
POLICY_API void lsp_loader_user_logged_off(const std::string& user, bool switchedOff);
POLICY_API void lsp_loader_wake();
POLICY_API void lsp_loader_credential_appeared();
POLICY_API void lsp_loader_credential_disappeared();
POLICY_API void lsp_loader_complete_ok();
POLICY_API void lsp_loader_complete_error(const char* text);

// Command 2's reply: the latest request, then the active state, each user field that names the asking session's
// user emptied.
POLICY_API void lsp_policy_info_payload(const LSPrequest_t& latest, const LSPinfo_t& active,
                                        const std::string& askerUser, std::string& payload);

// A console session connected: notification 999 to every front end with the session id (u32, little-endian).
POLICY_API void lsp_notify_console_connect(uint32_t sessionId);

// Assigns a settings text under the parameter's own lock (nothing when it holds that text already).
POLICY_API void lp_set_string_locked(ZOZIDUV::Server::TextParam& param, const std::string& text);
