// The policy-server session's configuration transactions inside the INFORMATIONAL exchange: the client's
// attributes go out in a CP payload, the peer's come back to the client through a synchronous query, and what the
// client offers then goes out in a follow-up transaction of its own.
#pragma once

#include <ikev2/payloads/ike2_cp.h>
#include <ike/ike_query.h>

#include <cstdint>
#include <vector>

class IkeExchange;
class IkeInMessage;
class IkeOutMessage;
class IkeRequest;
class Ike2ExchangeInfo;

// Query kinds of the session: the received configuration kind (0 building the first message, 2 an answer
// arrived, else the received CFG type), the attributes (local codes) and the client's request slot.
inline constexpr uint32_t IKE2_PMP_KIND_CONFIG = 21;
inline constexpr uint32_t IKE2_PMP_KIND_ATTRIBUTES = 22;
inline constexpr uint32_t IKE2_PMP_KIND_SLOT = 25;
inline constexpr uint8_t IKE2_PMP_RECEIVED_NONE = 0;
inline constexpr uint8_t IKE2_PMP_RECEIVED_ANSWER = 2;

// What one exchange holds of the session.
struct Ike2InfoPmp {
  bool session = false;  // the exchange carries policy-server attributes (sent or received)
  uint64_t context = 0;  // the session's context for the end notice (0: none)
  uint32_t ruleWord = 0;
  uint64_t slot = 0;             // the client's request pointer
  uint8_t receivedKind = 0;      // what the client reads at IKE2_PMP_KIND_CONFIG
  bool send = false;             // the client asked for its attributes to go out
  Ike2CfgState cfg;              // sent type and received attributes
  std::vector<uint8_t> payload;  // the CP payload the client fills (generic header first)
};

// An initiator's session from its request (0x8D start, 0x8E transaction); nothing for other requests.
void ike2_info_pmp_init(Ike2InfoPmp& pmp, IkeRequest& request);

// The query kinds above, as the exchange answers them (false / 0 / null for other kinds).
[[nodiscard]] bool ike2_info_pmp_count(const Ike2InfoPmp& pmp, uint32_t kind, uint32_t& count);
[[nodiscard]] bool ike2_info_pmp_value(const Ike2InfoPmp& pmp, uint32_t kind, uint32_t index, IkeQueryValue& value);
[[nodiscard]] bool ike2_info_pmp_stored(const Ike2InfoPmp& pmp, uint32_t kind, const void*& value);
[[nodiscard]] bool ike2_info_pmp_accept_value(Ike2InfoPmp& pmp, uint32_t kind, const void* value);
// An attribute the client offers (kind 22): appended to the payload, or the exchange fails with the codec's status
// (an attribute outside the table, class 3 towards a peer without the policy-server feature, a payload too long).
[[nodiscard]] bool ike2_info_pmp_accept_attribute(IkeExchange& exchange, Ike2InfoPmp& pmp, bool policy_server,
                                                  uint32_t code, const uint8_t* bytes, uint32_t length);

// Writes the CP payload of the session's message of `type` (SET from the initiator, ACK from the responder): a
// start asks the client for its first attributes; a transaction carries what its request holds. False when the
// exchange has no session (the caller writes its own payload).
[[nodiscard]] bool ike2_info_pmp_build(Ike2ExchangeInfo& exchange, IkeOutMessage& message, uint8_t type);
// Reads a received CP payload into the session's state; problems go on the message.
void ike2_info_pmp_take(Ike2ExchangeInfo& exchange, IkeInMessage& message, const uint8_t* payload);
// Responder: the received attributes go to the client, whose offer fills the answer.
void ike2_info_pmp_answer(Ike2ExchangeInfo& exchange);
// Initiator: the answer's attributes go to the client; what it offers to send is posted to the IKE SA as the next
// request (a transaction), which the SA rejects, and so reports to the client, when it is going.
void ike2_info_pmp_answered(Ike2ExchangeInfo& exchange);
