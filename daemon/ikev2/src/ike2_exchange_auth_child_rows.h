// The rows of the IKE_AUTH layout that carry the first Child SA (ike2_exchange_auth_child_wire.cpp): SA, TSi, TSr
// and the Child SA's notifications in both directions, and the notification that refuses the Child SA.
#pragma once

#include <ike/payload_table.h>

#include <cstdint>

class IkeExchange;
class IkeInMessage;
class IkeOutMessage;
class IkeEvent;

namespace ike2_auth_child_rows {

bool write_sa(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t);
bool take_sa(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t);
// parameter 0: TSi, 1: TSr.
bool write_ts(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t tsr, uint32_t);
bool take_ts(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t tsr);
// parameter: the notification type (USE_TRANSPORT_MODE, ESP_TFC_PADDING_NOT_SUPPORTED).
bool write_notify(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t type, uint32_t);
// parameter: the notification type (the two above, NON_FIRST_FRAGMENTS_ALSO, IPCOMP_SUPPORTED).
bool take_notify(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type);
// Responder: NO_PROPOSAL_CHOSEN or TS_UNACCEPTABLE for a refused Child SA, ADDITIONAL_TS_POSSIBLE for one agreed
// on narrowed selectors.
bool write_refusal(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t);

}  // namespace ike2_auth_child_rows
