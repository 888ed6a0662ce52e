#pragma once
#include <cstdint>

#include <ike/neighbours.h>
// How the daemon's subsystems find each other: each function hands a subsystem the services of its neighbours,
// called from the module row (modules.cpp) where those services become available, and undone by the row's stop.
// A subsystem's own wiring lives in wiring_<topic>.cpp and is declared here.

// "admin auth": the users' budgets reach the bridge server, which charges the commands every user may send.
void wire_caller_limits();
void unwire_caller_limits();

// Before any row: the console sessions and the policy's listeners report to the policy engine.
void wire_policy_listeners();

// "kernel modules": the engine channel's loss (before the channel opens), then the event log's levels reach the
// engine (once it is open).
void wire_kernel_link();
void wire_kernel_log();
void unwire_kernel_log();

// "filtdb": the engine's filter, SA and bundle reports reach the SA and filter databases; the interface table's
// broadcast addresses reach the autopass filters and its address changes the IKE transport.
void wire_filter_database();
void unwire_filter_database();

// "IKE": the IKE engine gets the policy's decisions, the SA database's tables, the tokens' digests and the
// certificates' names (wiring_ike_engine.cpp); the certificate manager's credential changes wake the policy
// activation.
void wire_ike_engine();
// The IKE engine's neighbours (wiring_ike_services.cpp): the local policy, the policy-server client the start chose,
// the configuration client, the SA database, the event manager's data blocks and the IKE transport.
IkeNeighbours wire_ike_services();
void unwire_ike_engine();
void wire_certificate_changes();
void unwire_certificate_changes();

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

// ---- The HTTP filtering proxy ---------------------------------------------------------------------------------
// The "proxy" row: the engine starts over the packet engine's channel and the filter database, and the policy
// reader (on-demand listener ports) and the policy activation (listeners per policy) reach it. False when the
// engine cannot start. Undone before the engine stops.
bool wire_proxy();
void unwire_proxy();
