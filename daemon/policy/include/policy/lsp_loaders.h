#pragma once
// The activations of request kinds 0, 2, 5 and 7: loading a policy text into the running daemon, the driver's
// default policy, the active state they leave behind and the return to the machine's policy after a user policy
// failed. They run on the activation worker; each ends its activation by answering the asker exactly once.
#include <policy/export.h>
#include <policy/lp_services.h>
#include <policy/lsp_load_control.h>

#include <cstdint>
#include <string>

struct idref;
namespace LPCFG {
class lsp_t;
}

// The HTTP filtering proxy's side of an activation: its on-demand listeners go when a text fails, its listeners
// follow each loaded policy, and they go when the policy is unloaded or the loader stops. Without hooks there is
// no proxy to tell.
struct LspProxyHooks {
  void (*stopDynamicListeners)() = nullptr;
  void (*reloadFromPolicy)(const LPCFG::lsp_t& policy, const idref* log) = nullptr;
  void (*clearPolicyEndpoints)() = nullptr;
};
POLICY_API void lsp_set_proxy_hooks(const LspProxyHooks& hooks);
// The hooks' clear, for the loader's stop.
POLICY_API void lsp_proxy_clear_policy_endpoints();

// Parses the text and makes it the daemon's policy: the new filters go to the engine as temporary ones first, so a
// text that does not parse or whose filters the engine refuses leaves the old policy in force. `ikeClearMode` is
// the IKE engine's clearing mode. Parse messages and "can't load filters to driver" are appended to `result`.
POLICY_API bool lp_sadb_load_configuration(uint32_t ikeClearMode, const std::string& text, const idref* owner,
                                           std::string* result);

// The active state after a successful activation of that kind; `source` becomes the hash field and `result` the
// result. With `force` or a change of kind the activation time, title and driver mode are renewed. The caller
// holds the controller's lock (LspLoadControl::updateActive); the driver's mode is the controller's driver's.
POLICY_API void lsp_loader_set_active(LspLoadControl& control, LSPinfo_t& active, uint32_t kind,
                                      const std::string& source, bool force, const std::string& result);

// The engine's default policy in its current mode, with IKE cleared in that mode. Answers the asker: success when
// the latest request is of kind 0, "general error" otherwise (the default policy stands in for it). `result` is the
// running activation's result text, recorded in the active state.
POLICY_API void lsp_loader_activate_ddp_now(LspLoadControl& control, uint32_t ikeClearMode, const idref* owner,
                                            const std::string& result);
// Back to the controller's fallback system request after a user policy failed: its stored copy for a system file
// policy, the default policy for any other kind. The request is logged with the reason.
POLICY_API void lsp_loader_fallback_system(LspLoadControl& control, const char* reason, const idref* owner,
                                           std::string& result);

// Fills the controller's loaders of kinds 0, 2, 5 and 7, the fallback to the machine's policy and the clean-up
// after the worker has stopped; gate policies take their certificates and addresses from the services.
POLICY_API void lsp_loaders_install(LspLoadControl& control, const LspServices& services);

// The clean-up after the worker has stopped: the SA database, IKE state and policy are cleared and the engine's
// default policy applied.
POLICY_API void lsp_loader_clear_after_stop();
