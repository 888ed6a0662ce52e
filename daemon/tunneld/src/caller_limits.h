#pragma once
// What users other than root and logged-in administrators may ask of the daemon's listeners: each user (uid) has a
// budget per kind of request, a burst and then a few a second; a request over it is refused with the listener's
// busy answer and counted as a refusal. Root and administrators are never limited, so their requests keep their
// latency whatever other users send.
#include <ipclink/server.h>

#include <cstdint>

enum class RequestCost {
  Read,       // state, settings and texts the listener answers from memory or a small file
  Lookup,     // the smart-card logon's lookups: token waits, token and certificate reloads
  ClearsSas,  // activations that load the policy again, which clears every IKE and IPsec SA
};

// True when the session may run the request now (and its user's budget paid for it); false, with the refusal
// noted, when the budget is spent.
bool caller_may_run(BridgeSession* session, int32_t module, uint32_t command, RequestCost cost);
