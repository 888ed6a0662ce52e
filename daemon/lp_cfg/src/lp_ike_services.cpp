// The IKE configuration client as the policy sees it, in its least form until it runs in the daemon: nothing
// assigned to release.
#include <lp_cfg/ike_services.h>

void ike_cfg_client_clearall() {}
