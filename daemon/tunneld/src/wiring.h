#pragma once
// The daemon's start builds the graph of its services here, one function per subsystem, each called from the
// module row where its neighbours become available.
#include <cstdint>

// ---- Policy activations and the policy-server client ----------------------------------------------------------
// The "LP" row, first: the IKE configuration client on the machine's registry file and interfaces (the resolver
// file comes back from any backups an abrupt end left).
void wire_ikecfg_client();
// The "LP" row: the activation controller with the certificate manager's credentials and the system's resolver,
// the policy-server client with the IKE decisions' rule lookup and the certificate manager's commands.
int32_t wire_policy_server();
// The "update service" row: the policy-server client's update requests and commands reach the update service, and
// its status reports and checks reach the server. Unwired before the service stops, so that no new command reaches
// it while the ones in progress still report.
void wire_policy_server_update();
void unwire_policy_server_update();
