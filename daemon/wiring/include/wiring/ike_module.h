// The "IKE" row of the daemon's module table: the policy-server client, the transport, the engine with its
// settings watcher and one-second tick, and the policy side with the engine's service object.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class IkeEngine;
class IkeEngineService;
struct IkeNeighbours;
struct em_call_t;

// Where the module's start finds the local addresses (the network-interface table in the daemon).
using IkeAddressSource = std::function<void(std::vector<uint32_t>& addresses)>;

// Where the module reports what the operator must see besides the event log (the daemon's error event).
using IkeErrorReport = std::function<void(const std::string& text)>;

// 0 started; 9 failed (nothing left running), also when not one IKE socket could be opened on the local
// addresses. The engine's neighbours are given before anything starts.
int32_t ike_module_init(const IkeNeighbours& neighbours, IkeAddressSource addresses, IkeErrorReport report);
void ike_module_fini();
bool ike_module_running();

// The daemon's one engine, and its service object (whose hooks the daemon's start fills before the module starts).
IkeEngine& ike_module_engine();
IkeEngineService& ike_module_service();

// The engine tick (a one-second event-manager timer while the module runs).
void ike_tick(em_call_t* call);

// The network-interface table saw an address change: the transport rescans in a second (nothing while stopped).
void ike_schedule_reconfig_ip_change();
