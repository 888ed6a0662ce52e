// IKE_SESSION_RESUME (RFC 5723): the SKEYSEED of a resumed IKE SA, keyed with the old SA's SK_d from our ticket
// record.
#pragma once

#include <ikev2/payloads/ike2_wire_types.h>
#include <ikev2/ike2_vuzaro.h>

#include <cstdint>

// SKEYSEED = prf(SK_d (old), "Resumption" | Ni | Nr) under the new SA's PRF, into a PRF context in *out (closed
// first). The old SK_d is opened inside the crypto provider; 0 or the provider's status.
int32_t ike2_resumption_skeyseed(const Ike2Vuzaro& sa, const uint8_t* old_skd, uint32_t old_skd_length,
                                 const Ike2Nonces& nonces, uint64_t* out);
