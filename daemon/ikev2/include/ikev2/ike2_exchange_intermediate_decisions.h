// The IKE_INTERMEDIATE exchange's own computations: the running IntAuth values of RFC 9242 over each message, the
// IntAuth that IKE_AUTH signs, and which additional key exchange (RFC 9370) comes next, so that both roles agree
// on how many IKE_INTERMEDIATE exchanges run before IKE_AUTH.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class Ike2Vuzaro;
struct Ike2IkeKeyInput;
struct Ike2Nonces;

// Statuses of the exchange (high half) and their detail.
inline constexpr uint32_t IKE2_INT_STATUS_FAILED = 102;
inline constexpr uint32_t IKE2_INT_DETAIL_SECRET = 207;
inline constexpr uint32_t IKE2_INT_DETAIL_KEYS = 208;
inline constexpr uint32_t IKE2_INT_DETAIL_INTAUTH = 280;
inline constexpr uint32_t IKE2_INT_STATUS_DONE = 92;
// The mode while a key exchange is carried.
inline constexpr uint8_t IKE2_INT_MODE_KE = 0x20;

// prf(key, data) of the IKE SA under the key of one direction (SK_pi or SK_pr); false on error.
using Ike2IntAuthPrf = std::function<bool(const std::vector<uint8_t>& data, std::vector<uint8_t>& out)>;
// The IKE SA's prf under the key handle skp.
Ike2IntAuthPrf ike2_intauth_prf(const Ike2Vuzaro& keys, uint64_t skp);

// One IKE_INTERMEDIATE message as IntAuth sees it: the IKE header and any unencrypted payloads in front of the SK
// (or SKF) payload, the SK payload's first inner payload type and critical byte, and the inner payloads in clear.
struct Ike2IntAuthMessage {
  const uint8_t* head = nullptr;
  uint32_t headLength = 0;
  uint8_t firstInner = 0;
  uint8_t critical = 0;
  const uint8_t* inner = nullptr;
  uint32_t innerLength = 0;
};
// The bytes prf runs over, without the previous value: the head with the IKE header's length set as if the SK
// payload held the inner payloads in clear (an SKF payload in front is named SK), the SK payload header with that
// length, then the inner payloads. Empty when the head is not a well-formed IKE header and payload chain.
std::vector<uint8_t> ike2_intauth_octets(const Ike2IntAuthMessage& message);
// running = prf(key, [running |] octets); false (running unchanged) on a malformed message or a prf error.
[[nodiscard]] bool ike2_intauth_update(std::vector<uint8_t>& running, const Ike2IntAuthMessage& message,
                                       const Ike2IntAuthPrf& prf);

// The running values of both directions: initiator's messages under SK_pi, responder's under SK_pr.
struct Ike2IntAuth {
  std::vector<uint8_t> initiator;
  std::vector<uint8_t> responder;
};
// IntAuth = IntAuth_iN | IntAuth_rN | IKE_AUTH's message ID (4 octets, network order), appended to the signed
// octets of IKE_AUTH. Empty when no IKE_INTERMEDIATE ran.
std::vector<uint8_t> ike2_intauth_for_auth(const Ike2IntAuth& values, uint32_t auth_message_id);

// The negotiated transform ids by transform type 0..12; types 6..12 are ADDKE1..ADDKE7.
struct Ike2AddKe {
  uint16_t ids[13] = {};
};
// The next additional key exchange after transform type `current` (0: none done yet): its transform type 6..12,
// or 0 when none is left.
uint8_t ike2_next_addke(const Ike2AddKe& negotiated, uint8_t current);
// The exchange type the responder accepts after the IKE_INTERMEDIATE whose key exchange had type `current`: 43
// while another additional key exchange is due, else 35 (IKE_AUTH) or 43.
[[nodiscard]] bool ike2_intermediate_accepts(const Ike2AddKe& negotiated, uint8_t current, uint8_t exchange_type);

// The keys after the additional key exchange of one IKE_INTERMEDIATE (RFC 9370): SKEYSEED = prf(SK_d, SK(n) | Ni |
// Nr) under the current SK_d, then every SK_* again from it with the SA's nonces and SPIs, as after IKE_SA_INIT.
// skp (when given) receives the new SK_pi and SK_pr, whose prf computes the next IntAuth values; the caller closes
// the old ones. 0 or the crypto provider's status (the old keys are gone after a failed derivation).
int32_t ike2_intermediate_update_keys(Ike2Vuzaro& keys, uint64_t secret, const Ike2Nonces& nonces,
                                      const Ike2IkeKeyInput& input, uint64_t (*skp)[2]);
