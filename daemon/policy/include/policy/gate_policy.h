#pragma once
// Gate policies: a complete policy text written from a user's gate list (gateway address, local certificate
// subject, destinations behind the gateway), activated like any other policy text.
#include <lp_cfg/model.h>
#include <policy/export.h>

#include <cstdint>
#include <string>
#include <vector>

struct idref;
namespace ZOZIDUV::Server {
class USER_t;
}

// One gate of the user's settings.
struct gate_params_t {
  std::string address;      // server-address list, peer mode
  std::string subject;      // printable subject DN of the local certificate; may be empty
  std::string destination;  // value (or inside of the value) of the filter's peer field; may be empty
};

// The certificate manager's choice of the local certificate for a gate: the key algorithm of the chosen certificate
// (its handle released), or false when none fits. `mode` is passed through unchanged.
using gate_cert_selector_t = bool (*)(const LPCFG::ipsecid_t& requested, const LPCFG::auth_ike_t& auth, uint32_t mode,
                                      const idref* context, uint32_t* keyAlg);
// Registers the selector; null (the start state) finds no certificate.
POLICY_API void gate_set_cert_selector(gate_cert_selector_t selector);

// Fills `out` with the policy text and returns true, or fills it with the error text and returns false.
POLICY_API bool gate_policy_generate(const std::vector<gate_params_t>& gates, std::string& out, const idref* context);
// The filter's peer value for a destination text: empty for a blank text; false when no reading of it passes the
// policy reader.
POLICY_API bool gate_peer_value(std::string& out, const std::string& destination);

// The gate entries of a user's settings, in their order; false when there are none.
POLICY_API bool settings_collect_user_gates(ZOZIDUV::Server::USER_t& user, std::vector<gate_params_t>& out);
