// The daemon's neighbours of the engine, given as the test program starts (the daemon gives them in the IKE
// module's start, which these programs do not run).
#include <wiring/daemon_neighbours.h>
#include <ike/transport.h>

namespace {

[[maybe_unused]] const bool given = [] {
  ike_engine_init_neighbours(IkeNeighbours{ike_daemon_rule_policy(), ike_daemon_ppk_policy(),
                                           ike_daemon_proposal_policy(), ike_daemon_credential_policy(),
                                           ike_daemon_pmp_client(), ike_daemon_cfg_client(), ike_daemon_sadb(),
                                           ike_daemon_data_blocks(), ike_transport_ops()});
  return true;
}();

}  // namespace
