// The IKEv2 engine's services for tests that start it: no policy, no tables for INFORMATIONAL's deletes
// (CREATE_CHILD_SA's are the engine's SA database neighbour), no token digests, names left as hex. A test that needs
// a policy puts its own in place afterwards.
#pragma once

class IkeEngine;

namespace ike2_test {

// Starts IKEv2 on the engine with these services.
void enable(IkeEngine& engine);

}  // namespace ike2_test
