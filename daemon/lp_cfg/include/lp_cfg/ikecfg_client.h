#pragma once
// The IKE configuration client: asks the gateway for an internal address, DNS servers and domains, keeps one
// record per IKE SA with what was assigned and the references its IKE SA and SA bundles hold, and merges the
// assigned DNS settings into the resolver file while any record needs them.
//
// The resolver file is the IKE setting IKECFG_RESOLVER_FILE: its `nameserver` lines are the servers, its
// `search` line the domain list. It is rewritten atomically and never through a symbolic link. The original
// lines are backed up in the registry (values "NameServerVpnOrig" and "SearchListVpnOrig") before the first
// change, so that the next start restores them after an abrupt end. Beside them ("NameServerVpnWritten",
// "SearchListVpnWritten") is what was last written: a file rewritten by someone else since keeps its new lines and
// loses only the assigned items.
#include <lpcfg/idref.h>

#include <cstdint>
#include <string>
#include <vector>

class IkeQuery;

// IKECFG_DNS modes.
inline constexpr uint32_t IKECFG_DNS_DISABLE = 0, IKECFG_DNS_ENABLE = 1, IKECFG_DNS_ENABLE_BEFORE = 2,
                          IKECFG_DNS_ENABLE_AFTER = 3;

// The query's kinds and codes the client uses.
inline constexpr uint32_t IKECFG_QUERY_ATTRIBUTE = 22;  // received attributes; offered attributes by local code
inline constexpr uint32_t IKECFG_QUERY_ACCEPT = 23;     // marks a received attribute accepted
inline constexpr uint32_t IKECFG_QUERY_CHILD_ADDRESS = 24;
inline constexpr uint16_t IKECFG_CODE_IP4_ADDRESS = 1, IKECFG_CODE_IP4_DNS = 3, IKECFG_CODE_DNS_DOMAIN = 15;

// True: the exchange runs the configuration step.
bool lp_ikecfg_client_check(const void* rule, const void* exchange);
// Adds the requested attributes to the exchange's Configuration request.
void lpIkeCfgClientFillRequest(IkeQuery& query);
// Takes the assignment of the Configuration reply: the record of the IKE SA, and its DNS settings.
void querySetIkeCfgParams(IkeQuery& query);
// A reference on the record of `key` (an IKE SA's owner id); orig, when given, receives the host's original
// address.
void lpIkeCfgClientAddRef(uint64_t key, uint32_t address, uint32_t* orig, const idref* identity);
// Drops a reference; the last one removes the record and undoes its DNS settings.
void lpIkeCfgClientReleaseParams(uint64_t key, uint32_t address, const char* reason, const idref* identity);
// ike_cfg_client_clearall (lp_cfg/ike_services.h) removes every record.

// One record as the tests see it.
struct IkeCfgRecordView {
  uint64_t key = 0;
  uint32_t icfg_addr = 0;
  uint32_t orig_addr = 0;
  std::string dns;
  std::string ifname;
  std::string domains;
  uint32_t refcount = 0;
};
std::vector<IkeCfgRecordView> lp_ikecfg_records();

// The machine as the client's DNS step sees it.
class IkeCfgSystem {
public:
  virtual ~IkeCfgSystem() = default;
  // The registry file of the backups.
  virtual std::string registry_path() = 0;
  // The local interface holding a host-order address, empty for none.
  virtual std::string interface_of(uint32_t address) = 0;
};

// The machine's registry file and interfaces.
class MachineIkeCfgSystem final : public IkeCfgSystem {
public:
  std::string registry_path() override;
  std::string interface_of(uint32_t address) override;
};

// Restores the resolver file from any backups and follows the IKECFG_DNS setting (LP module start and end); the
// client works on `system` from then on (on the machine before its first start).
void ikecfg_register_settings_callback(IkeCfgSystem& system);
void ikecfg_unregister_settings_callback();
// The IKE group's change callback: false after a change.
void ikecfg_settings_changed(bool before);
