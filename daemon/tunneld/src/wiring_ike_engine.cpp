// The IKE engine's neighbours in the daemon.
#include "wiring.h"

#include <dirmap/dirmap.h>
#include <ikev2/ike2_auth_child_policy_queries.h>
#include <ikev2/ike2_auth_policy_queries.h>
#include <ikev2/ike2_child_sa_policy_queries.h>
#include <ikev2/ike2_enable.h>
#include <ikev2/ike2_xchg_info_sadb.h>
#include <lp_cfg/tssel.h>

#include <string>

void wire_ike_engine() {
  // IKE_AUTH takes identities and credentials from the installed policy, and its first Child SA proposals,
  // selectors and installation; CREATE_CHILD_SA's Child SAs (new ones and rekeys) come from the same policy.
  const Ike2AuthPolicy auth = ike2_auth_policy_queries();
  const Ike2AuthChildPolicy auth_child = ike2_auth_child_policy_queries();
  const Ike2ChildSaPolicy child_sa = ike2_child_sa_policy_queries();
  const std::string tickets = systemVarDir();
  const Ike2Services services{
      .authPolicy = auth,
      .authChildPolicy = auth_child,
      .childSaPolicy = child_sa,
      // INFORMATIONAL deletes reach the daemon's SA tables.
      .infoSadb = ike2_info_sadb_tables,
      .tokenDigests = ike2_token_digests,
      // Names show in the log as the policy writes them.
      .dnText = lpcfg_dn_text_from_der,
      // Resumption tickets live with the daemon's state.
      .ticketFolder = tickets,
  };
  // IKEv2 takes the received messages and makes the creations' attempts before the first socket opens.
  ike2_enable(services);
}

void unwire_ike_engine() { ike2_release_services(); }
