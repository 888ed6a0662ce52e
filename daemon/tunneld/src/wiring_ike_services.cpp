// The IKE engine's neighbours as the daemon provides them, with the parts the start chose.
#include "shell.h"
#include "wiring.h"

#include <wiring/daemon_neighbours.h>
#include <ike/transport.h>

IkeNeighbours wire_ike_services() {
  return IkeNeighbours{
      .rules = ike_daemon_rule_policy(),
      .ppks = ike_daemon_ppk_policy(),
      .proposals = ike_daemon_proposal_policy(),
      .credentials = ike_daemon_credential_policy(),
      .pmpClient = daemon_parts().pmpClient,
      .cfgClient = ike_daemon_cfg_client(),
      .sadb = ike_daemon_sadb(),
      .dataBlocks = ike_daemon_data_blocks(),
      .transport = ike_transport_ops(),
  };
}
