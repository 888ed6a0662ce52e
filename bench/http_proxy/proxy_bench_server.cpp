// The daemon's proxy engine on 127.0.0.1:PORT with one PASS rule, over the event manager, until SIGINT or SIGTERM.
// No packet engine runs here, so every connection counts as a direct client and each forwarded connection's filter
// is granted at once.
//   proxy_bench_server PORT
#include <proxy/config_store.h>
#include <proxy/engine.h>

#include <lp_cfg/model.h>
#include <notifyhub/notifyhub.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

class GrantingDriver final : public ProxyDriver {
public:
  bool originalInfo(uint8_t*, uint64_t*, uint64_t*) override { return false; }
  lpsadb_filter_ref filterRef(uint64_t) override { return {}; }
  lpsadb_filter_ref createProxyFilter(const lpsadb_filter_ref& owner, uint32_t, uint32_t, uint16_t, uint32_t, uint16_t,
                                      uint8_t) override {
    lpsadb_filter_ref ref = owner;
    ref.filter_id = ref.filter_id ? ref.filter_id : 1;
    return ref;
  }
  void expireProxyFilter(const lpsadb_filter_ref&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  const long port = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (InitNotifyhub() != 0) return 1;
  GrantingDriver driver;
  ProxyEngineServices services;
  services.driver = &driver;
  proxy_module_init(services);
  LPCFG::http_filter_t filter("bench");
  filter.id = 1;
  filter.proxy.addr = 0x7F000001;
  filter.proxy.port = static_cast<uint16_t>(port);
  filter.http_rules.emplace_back();
  proxy_reload_from_filters({&filter});
  if (proxy_config_listeners().empty()) return 1;
  std::printf("listening on 127.0.0.1:%ld\n", port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  proxy_module_fini();
  FreeNotifyhub();
  return 0;
}
