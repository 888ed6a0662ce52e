// The configuration store: listeners by address and port, rule sets by filter id.
#include <proxy/config_store.h>
#include <proxy/monitor.h>

#include <lp_cfg/model.h>

#include <memory>
#include <mutex>
#include <vector>

namespace {

// Keeps the proxy's listeners in two lists under one mutex: those serving the policy, and those
// bound ahead of it so that their port can be handed out. A port request binds a socket without
// listening; the next reload closes the old policy listeners, takes over the bound ones, adds the
// filters' rules and starts them listening. The deleter only frees the object, so a listener with
// an open socket must be stopped first.
struct ListenerDeleter {
  void operator()(ProxyListener* l) const { proxy_listener_destroy(l); }
};
using OwnedListener = std::unique_ptr<ProxyListener, ListenerDeleter>;

// The daemon's one store; its lock is taken for every operation, with the listeners' own operations inside.
struct ProxyConfigStore {
  std::mutex lock;
  std::vector<OwnedListener> policyListeners;
  std::vector<OwnedListener> onDemandListeners;
};

ProxyConfigStore& store() {
  static ProxyConfigStore s;
  return s;
}

void clear_list(std::vector<OwnedListener>& list) {
  while (!list.empty()) {
    OwnedListener l = std::move(list.front());
    list.erase(list.begin());
    // The stop closes the socket and detaches the accept callback from the listener, which is
    // freed at the end of this pass.
    proxy_listener_stop(l.get());
  }
}

bool g_running = false;  // service thread: between the module's init and fini

}  // namespace

bool proxy_module_init(const ProxyEngineServices& services) {
  proxy_engine_start(services);
  proxy_monitor_start();
  g_running = true;
  return true;
}

void proxy_module_fini() {
  if (!g_running) return;
  // With the sessions closed first, the lookups that the engine's stop fails only drop their
  // session references.
  proxy_clear_policy_endpoints();
  proxy_stop_dynamic_listeners();
  proxy_engine_stop();
  proxy_monitor_stop();
  g_running = false;
}

void proxy_clear_policy_endpoints() {
  ProxyConfigStore& s = store();
  std::lock_guard<std::mutex> g(s.lock);
  clear_list(s.policyListeners);
}

void proxy_stop_dynamic_listeners() {
  ProxyConfigStore& s = store();
  std::lock_guard<std::mutex> g(s.lock);
  clear_list(s.onDemandListeners);
}

void proxy_reload_from_filters(const std::vector<LPCFG::http_filter_t*>& filters) {
  ProxyConfigStore& s = store();
  std::lock_guard<std::mutex> g(s.lock);
  clear_list(s.policyListeners);
  s.policyListeners.swap(s.onDemandListeners);
  for (const LPCFG::http_filter_t* filter : filters) {
    ProxyListener* listener = nullptr;
    for (const OwnedListener& l : s.policyListeners) {
      if (proxy_listener_address(l.get()) == filter->proxy.addr && proxy_listener_port(l.get()) == filter->proxy.port) {
        listener = l.get();
        break;
      }
    }
    if (!listener) {
      s.policyListeners.emplace_back(proxy_listener_create(filter->proxy.addr, filter->proxy.port));
      listener = s.policyListeners.back().get();
    }
    // Filters with the same endpoint share a listener. Rules go in before listening starts, or
    // early connections would be refused.
    proxy_listener_add_rules(listener, *filter);
  }
  // A listener that fails to listen stays: its failure is in the log, and the next activation tries again.
  for (const OwnedListener& l : s.policyListeners) (void)proxy_listener_listen(l.get());
}

void proxy_reload_from_policy(const LPCFG::lsp_t& policy, const idref*) {
  proxy_reload_from_filters(policy.httpFilters());
}

uint16_t proxy_listener_port_for_address(uint32_t address) {
  ProxyConfigStore& s = store();
  std::lock_guard<std::mutex> g(s.lock);
  for (const OwnedListener& l : s.onDemandListeners)
    if (proxy_listener_address(l.get()) == address) return proxy_listener_port(l.get());
  // Port 0 lets the system choose, and the bind stores the choice in the listener. If it fails,
  // the listener is freed and 0 returned.
  OwnedListener l(proxy_listener_create(address, 0));
  if (!proxy_listener_bind(l.get())) return 0;
  const uint16_t port = proxy_listener_port(l.get());
  s.onDemandListeners.push_back(std::move(l));
  return port;
}

std::vector<ProxyListenerSummary> proxy_config_listeners() {
  ProxyConfigStore& s = store();
  std::lock_guard<std::mutex> g(s.lock);
  std::vector<ProxyListenerSummary> out;
  for (const OwnedListener& l : s.policyListeners)
    out.push_back(
        {proxy_listener_address(l.get()), proxy_listener_port(l.get()), proxy_listener_filter_count(l.get()), false});
  for (const OwnedListener& l : s.onDemandListeners)
    out.push_back(
        {proxy_listener_address(l.get()), proxy_listener_port(l.get()), proxy_listener_filter_count(l.get()), true});
  return out;
}
