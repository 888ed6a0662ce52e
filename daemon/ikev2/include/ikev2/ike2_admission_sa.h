// The IKEv2 SA as the admission's responder SA.
#pragma once

#include <ikev2_admission_sa/export.h>

#include <ikev2/ike2_admission.h>

// The IKEv2 SA as responder (Ike2Sa) for the message: its version byte, the creating class, the initiator SPI, the
// endpoints and the header offset. The SA keeps the word of a solved puzzle (`Ike2Sa::handedOnWord`, 0 for none):
// its IKE_SA_INIT asks for the puzzle of IKE_AUTH from it.
IKEV2_ADMISSION_SA_API IkeSa* ike2_admission_new_responder_sa(IkeEngine& engine, IkeInMessage& message,
                                                              uint32_t creating_class, uint32_t puzzle);

// Gives the engine's host that factory (at start, before the transports deliver datagrams).
IKEV2_ADMISSION_SA_API void ike2_admission_use_ike2_sa(IkeEngine& engine);
