// The post-quantum preshared key (RFC 8784) on the wire of IKE_AUTH (ike2_exchange_auth_ppk_wire.cpp): the rows of
// PPK_IDENTITY and NO_PPK_AUTH, and the PPK steps the layout runs around the AUTH values.
#pragma once

#include <ike/payload_table.h>

#include <cstdint>

class IkeExchange;
class IkeInMessage;
class IkeOutMessage;
class IkeEvent;
class Ike2ExchangeAUTH;
struct Ike2AuthCredential;

namespace ike2_auth_ppk_rows {

// Initiator: PPK_IDENTITY once its PPK is mixed in; responder: the empty one that confirms the PPK.
bool write_ppk_identity(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t);
// Initiator with an optional PPK: the AUTH without it.
bool write_no_ppk_auth(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t);
bool take_ppk_identity(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type);
bool take_no_ppk_auth(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type);

// Initiator, before its AUTH: with USE_PPK agreed and a PPK in the rule, mixes it in. False with the status set.
bool initiator_ppk(Ike2ExchangeAUTH& e);
// Initiator, before checking the responder's AUTH: the keys as the response settles them. False with the status set.
bool initiator_after_response(Ike2ExchangeAUTH& e);
// Responder: when the peer named a PPK or the rule insists on one, the peer's AUTH (or NO_PPK_AUTH) is checked by
// the PPK step and `handled` is set; its result is returned.
bool responder_ppk(Ike2ExchangeAUTH& e, const Ike2AuthCredential& credential, const uint8_t* auth, uint32_t length,
                   bool& handled);

}  // namespace ike2_auth_ppk_rows
