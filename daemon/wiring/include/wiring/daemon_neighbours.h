// The daemon's implementations of the IKE engine's neighbours over the owners it links: the local policy, the
// policy-server and configuration clients and the SA database (ike_daemon_owners), and the event manager's data
// blocks (ike_daemon_services). One instance of each for the process.
#pragma once

#include "ike/neighbours.h"

IkeRulePolicy& ike_daemon_rule_policy();
IkePpkPolicy& ike_daemon_ppk_policy();
IkeProposalPolicy& ike_daemon_proposal_policy();
IkeCredentialPolicy& ike_daemon_credential_policy();
IkePmpClient& ike_daemon_pmp_client();
IkeCfgClient& ike_daemon_cfg_client();
IkeSadb& ike_daemon_sadb();
IkeDataBlocks& ike_daemon_data_blocks();
