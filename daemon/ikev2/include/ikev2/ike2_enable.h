// Puts IKEv2 to work on the daemon's engine: received messages find (or, admitted, become) IKEv2 SAs, IKE SA
// creations make IKEv2 initiator SAs, and the exchanges and the printers of the notifications are registered.
#pragma once

#include <cstdint>
#include <vector>

// Once, before the transports deliver datagrams; later calls do nothing. The receive path and the responder's
// admission work on the daemon's engine (ike_engine); creations make their attempts on the engine they run on.
void ike2_enable();

// The digests that some token supports (IKE2_DIGEST_*), in the token manager's order: what IKE_SA_INIT announces
// in SIGNATURE_HASH_ALGORITHMS.
std::vector<uint32_t> ike2_token_digests();
