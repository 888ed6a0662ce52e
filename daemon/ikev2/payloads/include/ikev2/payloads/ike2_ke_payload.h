// IKEv2 KE payloads: the key-exchange state of an exchange, its payloads built through the crypto adapter (split
// into parts above 61440 bytes) and the peer's value read and gathered from consecutive KE payloads.
#pragma once

#include <zp/alg_vocabulary.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class IkeInMessage;

// The most key-exchange data one KE payload carries.
inline constexpr uint32_t kIke2KeMaxPart = 61440;

// Structural check of the payload-chain walk: the payload starts at its generic header.
[[nodiscard]] bool ike2_check_ke_payload(IkeInMessage& message, const uint8_t* payload, uint32_t length);

// One offered method: its algorithm id and its transform id.
struct Ike2KeOffer {
  IkeAlgId method;
  uint32_t transformId;
};

struct Ike2KeState {
  Ike2KeState() = default;
  Ike2KeState(const Ike2KeState&) = delete;
  Ike2KeState& operator=(const Ike2KeState&) = delete;
  ~Ike2KeState();

  IkeAlgId method = 0;
  uint32_t peerTransformId = 0;
  // Adapter handles: the provider, the local key pair and the shared secret.
  uint64_t provider = 0;
  uint64_t context = 0;
  uint64_t secret = 0;
  // The peer's value: into the message when it came in one payload, else gathered into `owned`.
  const uint8_t* peerValue = nullptr;
  uint32_t peerTotal = 0;
  uint32_t gathered = 0;
  std::vector<uint8_t> owned;
  bool ownsBuffer = false;
  std::vector<Ike2KeOffer> offered;
  // Where the next gathered part must start, and in which message.
  const uint8_t* expectNext = nullptr;
  const void* gatherMessage = nullptr;
};

// Adds a method to the list offered (skipped when its transform id is listed).
void ike2_ke_list_add(Ike2KeState& state, IkeAlgId method, uint32_t transform_id);

// Results of building: 0, or the failing step's code with the adapter's status in `detail`:
// 200 provider, 205 public value, 206 key pair, 207 shared secret, 406 no transform id.
struct Ike2KeBuildResult {
  uint32_t code = 0;
  int32_t detail = 0;
};

// Creates the key pair of the state's method (responder: with the peer's value, deriving the secret) and appends
// its KE payloads (generic headers with next payload 0 except between the parts) to `out`.
Ike2KeBuildResult ike2_build_ke_payload(Ike2KeState& state, bool initiator, uint32_t features,
                                        std::vector<uint8_t>& out);

// Splits a public value into KE payloads of at most kIke2KeMaxPart data bytes.
void ike2_write_ke_payloads(uint32_t transform_id, const uint8_t* value, uint32_t length, std::vector<uint8_t>& out);

// Reads a received KE payload (from its generic header; `available` bytes from there to the end of the chain):
// transform id 0 is error 174; as initiator a method other than the state's gives status 113
// (NO_PROPOSAL_CHOSEN) in the message and changes nothing else. The peer's value points into the message when it
// came in one payload; otherwise it is gathered from the KE payloads that directly follow, each appended when it
// is processed. A KE payload that would write past the counted total is error 174. False after setting the
// message's status. `log` gets message 100 or 112.
[[nodiscard]] bool ike2_process_ke_payload(IkeInMessage& message, Ike2KeState& state, bool initiator, uint32_t features,
                                           const uint8_t* payload, uint32_t available,
                                           const std::function<void(uint32_t id, const std::string& text)>& log = {});

// The shared secret of a state through the adapter (after ike2_build_ke_payload as responder, or after
// ike2_ke_derive as initiator).
int32_t ike2_ke_derive(Ike2KeState& state);
