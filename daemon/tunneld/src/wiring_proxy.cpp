// The HTTP filtering proxy's place among the daemon's services.
#include "wiring.h"

#include <lp_cfg/http_filter.h>
#include <policy/lsp_loaders.h>
#include <proxy/config_store.h>
#include <proxy/engine.h>

namespace {

uint16_t (*g_readerPortBefore)(uint32_t) = nullptr;

}  // namespace

bool wire_proxy() {
  ProxyEngineServices services;
  services.driver = &proxy_daemon_driver();
  if (!proxy_module_init(services)) return false;
  g_readerPortBefore = lpcfg_proxy_listener_port;
  lpcfg_proxy_listener_port = proxy_listener_port_for_address;
  LspProxyHooks hooks;
  hooks.stopDynamicListeners = proxy_stop_dynamic_listeners;
  hooks.reloadFromPolicy = proxy_reload_from_policy;
  hooks.clearPolicyEndpoints = proxy_clear_policy_endpoints;
  lsp_set_proxy_hooks(hooks);
  return true;
}

void unwire_proxy() {
  lsp_set_proxy_hooks(LspProxyHooks{});
  if (g_readerPortBefore) lpcfg_proxy_listener_port = g_readerPortBefore;
  g_readerPortBefore = nullptr;
  proxy_module_fini();
}
