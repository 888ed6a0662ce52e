// The policy activations' and the policy-server client's neighbours: the certificate manager, the IKE decisions and
// the update service.
#include "shell.h"
#include "wiring.h"

#include <lp_cfg/ikecfg_client.h>
#include <policy/lp_module.h>
#include <policy/lsp_pmp_cm.h>
#include <policy/pmp_client.h>
#include <policy/pmp_cm_commands.h>
#include <policy/server_address.h>
#include <update/update.h>

namespace {

// A machine policy that did not load reaches the operator as an error event.
class ErrorEvents final : public LspErrorReport {
public:
  void report(const std::string& text) override { event_report_error(text.c_str()); }
};

// Event-manager timers and bridge threads may still call in while the process exits: never destroyed.
struct PolicyServerServices {
  LspCmCredentials credentials;
  SystemHostResolver resolver;
  PmpClientExecutor executor;
  LpIkeRuleLookup rules;
  PmpPkistoreCertCommands certificates;
  PmpSystemUpdateService update;
  MachineIkeCfgSystem ikecfg;
  ErrorEvents errors;
};

PolicyServerServices& services() {
  static PolicyServerServices* const s = new PolicyServerServices;
  return *s;
}

}  // namespace

void wire_ikecfg_client() { ikecfg_register_settings_callback(services().ikecfg); }

int32_t wire_policy_server() {
  PolicyServerServices& s = services();
  return lp_module_init(LpServices{LspServices{s.credentials, s.resolver, s.executor, &s.errors},
                                   PmpClientServices{s.rules, s.certificates}});
}

void wire_policy_server_update() {
  update::callbacks().status = pmp_update_status_cb;
  update::callbacks().check = pmp_update_check_cb;
  pmp_set_update_service(&services().update);
}

void unwire_policy_server_update() { pmp_set_update_service(nullptr); }
