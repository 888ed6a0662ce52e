// Errors in received messages: whether an exchange answers them with an error notification, fails silently or
// (as initiator) ends the IKE SA, and the INVALID_IKE_SPI answer that tells a QCD-holding side its peer lost the SA.
#pragma once

#include <cstdint>

class IkeExchange;
class IkeInMessage;
class IkeOutMessage;
class Ike2Sa;

// Log message numbers.
inline constexpr uint32_t IKE2_LOG_RCVD_UNPROTECTED_INFO = 58;
inline constexpr uint32_t IKE2_LOG_QCD_MATCH = 78;
inline constexpr uint32_t IKE2_LOG_QCD_MISMATCH = 79;
// The limiter class of error notifications of responders.
inline constexpr uint32_t IKE2_RATE_ERROR_NOTIFY = 5;
// The delete reason when the peer showed a valid QCD token.
inline constexpr uint32_t IKE2_REASON_PEER_LOST_SA = 82;
// The exchange has an error notification to send.
inline constexpr uint32_t IKE2_XCHG_ERROR_NOTIFY = 0x20000;

// Records the status and puts its notification (low 16 bits) at the front of the exchange's list, once; nothing
// for status 0.
void ike2_set_error_notify(IkeExchange& exchange, uint32_t status, uint32_t detail);

// Whether the message's QCD token shows that the peer lost the IKE SA: false when the SA holds no token of the
// peer or none of the message's tokens matches it (compared in constant time).
[[nodiscard]] bool ike2_check_qcd_token(Ike2Sa& sa, const IkeInMessage& message);

// The token of QCD_SECRET's first secret over the SA's SPI pair (its creator's SPI first); false when QCD is off or
// the secret does not parse.
[[nodiscard]] bool ike2_qcd_sa_token(Ike2Sa& sa, uint8_t (&token)[20]);
// Our QUICK_CRASH_DETECTION notification in an exchange of `sa`: the token of QCD_SECRET's first secret over the
// SA's SPI pair, nothing when QCD is off or the secret does not parse. False when the message has no room.
[[nodiscard]] bool ike2_write_qcd_token(Ike2Sa& sa, IkeOutMessage& message);
// The peer's QUICK_CRASH_DETECTION notification (Notify payload of `payload`) kept as its token, replacing the one
// before; data outside 16..128 bytes marks the message malformed and keeps nothing.
void ike2_take_qcd_token(Ike2Sa& sa, IkeInMessage& message, const uint8_t* payload);
