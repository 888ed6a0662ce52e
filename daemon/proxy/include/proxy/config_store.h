#pragma once
// The proxy's configuration store: the listeners of the active policy and the on-demand listeners a policy text
// asked for while it was read, rebuilt at every activation, and the entry points through which the module table,
// the policy reader and the policy activation drive the proxy.
#include <proxy/engine.h>

#include <cstdint>
#include <vector>

struct idref;
namespace LPCFG {
class lsp_t;
struct http_filter_t;
}  // namespace LPCFG

// The "proxy" row of the module table: the engine starts with its services. True on success.
bool proxy_module_init(const ProxyEngineServices& services);
// Stops and frees every listener, then the engine.
void proxy_module_fini();

// Stops and frees the listeners of the policy in force.
void proxy_clear_policy_endpoints();
// The previous policy's listeners go; the on-demand listeners and the listeners the filters name take the rule
// sets and start listening. The log is not used.
void proxy_reload_from_policy(const LPCFG::lsp_t& policy, const idref* log);
// The same with the filters alone.
void proxy_reload_from_filters(const std::vector<LPCFG::http_filter_t*>& filters);
// Stops and frees the on-demand listeners (the text that asked for them was not activated).
void proxy_stop_dynamic_listeners();
// The port of an on-demand listener bound to the address (made and bound when there is none); 0 when binding
// fails.
uint16_t proxy_listener_port_for_address(uint32_t address);

// The store's listeners, for tests: (address, port, rule sets) of the policy's, then of the on-demand ones.
struct ProxyListenerSummary {
  uint32_t address = 0;
  uint16_t port = 0;
  size_t ruleSets = 0;
  bool onDemand = false;
};
std::vector<ProxyListenerSummary> proxy_config_listeners();
