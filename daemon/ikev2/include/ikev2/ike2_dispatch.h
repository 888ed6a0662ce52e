// How a received message finds its exchange on an IKEv2 SA: the message-ID windows, retransmissions answered
// from the stored reply, and which exchange kind may answer which exchange type in which state and role.
#pragma once

#include <cstdint>

class Ike2Sa;
class IkeInMessage;

// Log message numbers of the dispatch.
inline constexpr uint32_t IKE2_LOG_RCVD_OLD = 45;
inline constexpr uint32_t IKE2_LOG_RCVD_INVALID = 48;
inline constexpr uint32_t IKE2_LOG_RCVD_INAPPROPRIATE = 49;
inline constexpr uint32_t IKE2_LOG_IGNORED = 52;

// Received-message error codes the dispatch sets (with INVALID_MESSAGE_ID as the notification of 136).
inline constexpr uint32_t IKE2_MSG_INVALID_MESSAGE_ID = 136;
inline constexpr uint16_t IKE2_NOTIFY_INVALID_MESSAGE_ID = 9;
// The limiter class of INVALID_MESSAGE_ID notifications.
inline constexpr uint32_t IKE2_RATE_INVALID_MESSAGE_ID = 3;

// Second exchange flag word: the stored reply of this exchange's slot is not resent for a repeated request.
inline constexpr uint32_t IKE2_XCHG2_NEVER_RESENT = 0x100000;

// The exchange class that answers a new request of that exchange type in the SA's state, or 0 when none may.
uint32_t ike2_responder_class(uint8_t exchange_type, uint8_t sa_state);

// Sends a protected notification to the peer on the SA (the INFORMATIONAL exchange supplies it; unset: nothing is
// sent). Data is in network order.
using Ike2PeerNotifier = void (*)(Ike2Sa& sa, uint16_t notify_type, const uint8_t* data, uint32_t length);
void ike2_set_peer_notifier(Ike2PeerNotifier notifier);
