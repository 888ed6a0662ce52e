#pragma once
// Gate policies: a complete policy text written from a user's gate list (gateway address, local certificate
// subject, destinations behind the gateway), activated like any other policy text.
#include <lp_cfg/model.h>
#include <policy/export.h>
#include <policy/lp_services.h>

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

// Fills `out` with the policy text and returns true, or fills it with the error text and returns false. Each gate's
// local certificate comes from `credentials`, its addresses through `resolver`.
POLICY_API bool gate_policy_generate(const std::vector<gate_params_t>& gates, LspCredentials& credentials,
                                     LspHostResolver& resolver, std::string& out, const idref* context);
// The filter's peer value for a destination text: empty for a blank text; false when no reading of it passes the
// policy reader.
POLICY_API bool gate_peer_value(std::string& out, const std::string& destination);

// The gate entries of a user's settings, in their order; false when there are none.
POLICY_API bool settings_collect_user_gates(ZOZIDUV::Server::USER_t& user, std::vector<gate_params_t>& out);
