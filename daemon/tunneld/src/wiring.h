// How the daemon's start connects its subsystems: each function builds what one subsystem is given, called from
// the module row where that subsystem starts.
#pragma once

#include <ike/neighbours.h>

// The IKE engine's neighbours: the local policy, the policy-server and configuration clients, the SA database, the
// event manager's data blocks and the IKE transport.
IkeNeighbours wire_ike_services();
