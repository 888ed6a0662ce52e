#pragma once
// The parts the program's start chooses for the daemon: the product's main gives the daemon's own, a test program
// its own implementations of the same interfaces. They live as long as daemon_main runs.
#include <ike/neighbours.h>

struct DaemonParts {
  // The IKE engine's policy-server neighbour: the client of the policy-server sessions this host opens.
  IkePmpClient& pmpClient;
};

// The parts daemon_main was given; the process ends with a message when it was not called, since the module rows
// cannot wire the engine without them.
const DaemonParts& daemon_parts();
