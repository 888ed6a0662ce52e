// The engine's driver services in the daemon: the packet engine's channel and the filter database.
#include <proxy/engine.h>

#include <kernel_link/kcall_stubs.h>
#include <sadb/filtdb_bundle.h>
#include <sadb/filtdb_dynamic.h>

namespace {

// Connects the engine to the packet engine and the filter database by passing each call straight
// through, keeping no state of its own. A session's original destination and filter are looked up
// when it opens; a target's filter is created once its socket is bound and expired when the target
// goes.
class DaemonDriver final : public ProxyDriver {
public:
  // The key is both input and output: the engine reads the requested address and port from its
  // first six bytes afterwards.
  bool originalInfo(uint8_t key[16], uint64_t* filterHandle, uint64_t* connection) override {
    return kernel_link::kcall_fw_loopback_get_orig_info(key, filterHandle, connection);
  }
  lpsadb_filter_ref filterRef(uint64_t handle) override {
    uint32_t rule = 0;
    return filt_get_filter_ref(handle, rule);
  }
  lpsadb_filter_ref createProxyFilter(const lpsadb_filter_ref& owner, uint32_t ipsecRule, uint32_t localAddress,
                                      uint16_t localPort, uint32_t remoteAddress, uint16_t remotePort,
                                      uint8_t logLevel) override {
    return filt_create_proxy_filter(owner, ipsecRule, localAddress, localPort, remoteAddress, remotePort, logLevel);
  }
  void expireProxyFilter(const lpsadb_filter_ref& ref) override { filt_proxy_filter_set_expiry(ref); }
};

}  // namespace

ProxyDriver& proxy_daemon_driver() {
  static DaemonDriver driver;
  return driver;
}
