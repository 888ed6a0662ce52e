// The key exchanges a CREATE_CHILD_SA exchange runs: the KE of its proposal and the additional ones that follow it
// in IKE_FOLLOWUP_KE.
#pragma once

#include <ikev2/payloads/ike2_proposals.h>
#include <ikev2/ike2_exchange_followup_decisions.h>

#include <cstdint>

// The key exchange methods (IANA ids) of a proposal's KE and ADDKE slots; 0 where a slot holds none.
Ike2KeMethods ike2_ke_methods_of(const IkeSaParams& params);

// The initiator's plan for a Child SA before the answer: the KE and ADDKE methods of the first ESP proposal (AH
// without ESP) of `own` that has a KE. `asked` (an IANA id, the method of the peer's INVALID_KE_PAYLOAD) replaces the
// KE. All 0 when the proposal asks for no key exchange and nothing was asked.
Ike2KeMethods ike2_child_ke_plan(const IkeSaSingleProposal& own, uint16_t asked);
