#pragma once
// What the policy asks of the IKE configuration client.

// Releases every IKE configuration client record and restores the system settings they changed. There are no
// such records until the configuration client applies assigned settings, so it has nothing to do yet.
void ike_cfg_client_clearall();
