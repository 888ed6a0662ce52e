#pragma once
// The activations of the machine's (kind 3) and a user's (kind 6) policy from the policy server: the stored copy first,
// then a loop that keeps a policy-server session, loads each new policy, reports load errors back, polls after the
// time-out, moves on to the next server when one fails and pauses while the local credential is missing.
#include <policy/export.h>
#include <policy/lp_services.h>
#include <policy/lsp_load_control.h>

#include <lp_cfg/model.h>

#include <cstdint>
#include <string>

struct idref;
namespace PMP {
class Request_t;
}

// The stored copy of the machine's policy from the server identity: loaded and made active (575), or the default
// policy when there is none (589) or it does not load (578). True when the stored copy is in force.
POLICY_API bool lsp_pmp_system_from_db(LspLoadControl& control, const LspSourceRecord& source, const std::string& pmpId,
                                       std::string& result, const idref* owner);

// A user's stored policy-server policy filed under the PMP id: loaded and made active as kind 6 (601) with the
// selected certificate's record (certificate authentication), or the machine's policy when it is missing (615) or
// does not load (604).
POLICY_API bool lsp_pmp_user_from_db(LspLoadControl& control, const std::string& user, const LspSourceRecord& source,
                                     const std::string& pmpId, const LspCertRecord& cert, std::string& result,
                                     const idref* owner);

// Runs a request by its kind as the worker does, inside a running activation. A kind-3 request given a user's
// authentication section (a user activation's fallback while the user's credential is missing) ends when that
// credential appears, setting the controller's credential-appeared flag for the user's activation.
POLICY_API bool lsp_loader_dispatch(LspLoadControl& control, const LspServices& services, const LSPrequest_t& request,
                                    std::string& text, const LPCFG::auth_ike_t* userSelection, std::string& result);

// Fills the controller's loaders of kinds 3 and 6; the services serve them while the controller lives.
POLICY_API void lsp_pmp_loaders_install(LspLoadControl& control, const LspServices& services);
