#pragma once
// What users other than root and logged-in administrators may ask of the daemon's listeners: each user (uid) has a
// budget per kind of request, a burst and then a few a second; a request over it is refused with the listener's
// busy answer and counted as a refusal. Root and administrators are never limited, so their requests keep their
// latency whatever other users send. The bridge server asks these budgets for every command of the budgets' table.
#include <ipclink/server.h>

#include <cstdint>

using bridge::RequestCost;

// The budgets the daemon's start hands to the bridge server.
CallerLimits& caller_limits();

// True when the session may run the request now (and its user's budget paid for it); false, with the refusal
// noted, when the budget is spent.
bool caller_may_run(BridgeSession* session, int32_t module, uint32_t command, RequestCost cost);
