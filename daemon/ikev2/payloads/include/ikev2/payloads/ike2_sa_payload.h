// IKEv2 SA payloads: the structural check run by the payload-chain walk, the validation of received proposals and
// transforms with their error texts, the choice among them by the policy's ratings, and the building of the
// payload from a proposal set or a choice.
#pragma once

#include <ikev2/payloads/ike2_proposals.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class IkeInMessage;

// Exchange statuses of the processing (category << 16 | notification).
inline constexpr uint32_t IKE2_SA_CHOSEN = 0;
inline constexpr uint32_t IKE2_SA_REPLY_REFUSED = 0x71000E;
inline constexpr uint32_t IKE2_SA_NO_PROPOSAL = 0x72000E;
inline constexpr uint32_t IKE2_SA_SHARED_NUMBER = 0x9B0010;
inline constexpr uint32_t IKE2_SA_AMBITIOUS_REPLY = 0x9C0010;
inline constexpr uint32_t IKE2_SA_KE_REPEATED = 0xC10010;

// Internal errors of category LP (98) set on the exchange.
inline constexpr uint32_t IKE2_LP = 98;

// Log catalogue ids.
inline constexpr uint32_t IKE2_MSG_PROPOSAL_IGNORED = 94;
inline constexpr uint32_t IKE2_MSG_PROPOSAL_DETAILS = 95;
inline constexpr uint32_t IKE2_MSG_REJECTED_BY_POLICY = 97;
inline constexpr uint32_t IKE2_MSG_NO_PROPOSAL_CHOSEN = 99;
inline constexpr uint32_t IKE2_MSG_REPLY_MISMATCH = 100;
inline constexpr uint32_t IKE2_MSG_ALG_SKIPPED = 119;
inline constexpr uint32_t IKE2_MSG_CANNOT_FORM = 120;

// Structural checks of the payload-chain walk; the payload starts at its generic header.
[[nodiscard]] bool ike2_check_sa_payload(IkeInMessage& message, const uint8_t* payload, uint32_t length);
// The structural check of an SA, KE, IDi, IDr, AUTH or EAP payload; true for other types.
[[nodiscard]] bool ike2_check_payload_body(IkeInMessage& message, uint32_t type, const uint8_t* payload,
                                           uint32_t length);

// What the processing and the building need from the exchange, its IKE SA and the policy.
struct Ike2SaContext {
  bool initiator = false;
  // Feature bit 0: the peer runs this system (private transform ids).
  uint32_t features = 0;
  // The received message (IKE_SA_INIT only): its condition word A tells whether IKE_INTERMEDIATE was offered.
  const IkeInMessage* message = nullptr;
  // An exchange with a KE payload; the KE methods a responder is offered are added to `keOffered`.
  bool hasKeState = false;
  std::vector<uint32_t>* keOffered = nullptr;
  // Initiator processing: the SA payload it sent (generic header first). A reply must carry one of its proposal
  // numbers and only transforms that proposal offered; without it only the ratings decide.
  const uint8_t* offer = nullptr;
  uint32_t offerLength = 0;
  // IKE SA rekey: the peer's SPI goes here (processing), or the SPI written (building).
  uint8_t* ikeSpi = nullptr;
  // The IKE SA's negotiated algorithms: 2 Encryption, 3 Integrity, 4 PRF, 5 KE, 6..12 AKE1..AKE7, 13 the
  // cipher parameter.
  uint32_t currentAlgs[14] = {};
  // Child SAs: the peer's SPIs (processing) or ours (building) per block.
  uint32_t childSpi[2] = {};
  // Ratings (Ratings: low byte 0 best .. 255 not acceptable, bit 8 + s refuses slot s, bit 31 failure).
  std::function<uint32_t(uint32_t protocols)> rateProtocolSet;
  std::function<uint32_t(int32_t index, uint32_t protocols, IkeSaParams& candidate, uint32_t* out)> rateTransform;
  // Event log (catalogue id, text).
  std::function<void(uint32_t, const std::string&)> log;
  // Set when processing or building meets an internal error: category 98 code and detail.
  uint32_t internalCode = 0;
  uint32_t internalDetail = 0;
  // The IKE rating's out value of the choice.
  uint32_t ratingOut = 0;
  // Set when the chosen proposal's found mask had bit 0x2000.
  bool flag26 = false;

  // IPComp of a child SA exchange, negotiated by notification and not in the SA payload. Without a candidate list
  // the exchange carries no IPComp. Each entry holds the compression algorithm and the peer's CPI; `cpi` is this
  // side's CPI for it once a responder built its reply.
  struct IpcompEntry {
    uint32_t values[2] = {};
    uint32_t cpi = 0;
  };
  std::vector<IpcompEntry>* ipcompCandidates = nullptr;
  // The chosen entry's index (0xFFFF for none): the initiator's from its request, the responder's after processing.
  uint16_t ipcompChosen = 0xFFFF;
  // The IPComp transform byte and, once chosen, the entry's values.
  uint8_t ipcompTransform = 0;
  uint32_t ipcompValues[2] = {};
  // This side's CPI of the chosen entry (responder building).
  uint32_t ipcompCpi = 0;
  // Responder building: the inbound CPI of an existing IPComp SA for the entry (0 for none), and a fresh CPI
  // (0 when none could be drawn).
  std::function<uint32_t(const IpcompEntry& entry)> findInboundCpi;
  std::function<uint32_t()> drawCpi;
};

// The IPComp candidates as the offer's log text shows them: "IPCOMP{" then, per candidate, its compression value in
// hex, ":Compression=", the compression name ("UNKNOWN" without one) and "}".
std::string ike2_ipcomp_offer_text(const std::vector<Ike2SaContext::IpcompEntry>& candidates);
// The text of message 99 for a received SA payload (generic header first) a responder chose nothing from: the IPComp
// candidates first, when there are any, then the payload as the message log prints it.
std::string ike2_no_proposal_text(const uint8_t* payload, uint32_t length, uint32_t features,
                                  const std::vector<Ike2SaContext::IpcompEntry>& candidates);

// Validates the proposals of a received SA payload and chooses one (responder) or checks the reply (initiator);
// the payload starts at its generic header and passed ike2_check_sa_payload. `error_text` collects texts.
uint32_t ike2_process_sa_payload(Ike2SaContext& context, const uint8_t* payload, uint32_t length, IkeSaChoice& choice,
                                 std::string& error_text);

// One transform of a proposal as the validators see it.
struct Ike2Transform {
  uint8_t type = 0;
  uint16_t id = 0;
  const uint8_t* attributes = nullptr;
  uint32_t attributesLength = 0;
};

// Transform validators: (transform, features, check, candidate) -> true when the transform is usable.
[[nodiscard]] bool ike2_check_encr_transform(const Ike2Transform& t, uint32_t features, ProposalCheck& check,
                                             IkeSaParams& cand);
[[nodiscard]] bool ike2_check_prf_transform(const Ike2Transform& t, uint32_t features, ProposalCheck& check,
                                            IkeSaParams& cand);
[[nodiscard]] bool ike2_check_integ_transform(const Ike2Transform& t, uint32_t features, ProposalCheck& check,
                                              IkeSaParams& cand);
[[nodiscard]] bool ike2_check_ke_transform(const Ike2Transform& t, uint32_t features, ProposalCheck& check,
                                           IkeSaParams& cand);
[[nodiscard]] bool ike2_check_esn_transform(const Ike2Transform& t, uint32_t features, ProposalCheck& check,
                                            IkeSaParams& cand);
// AKE member n (1..7).
[[nodiscard]] bool ike2_check_ake_transform(uint32_t n, const Ike2Transform& t, uint32_t features, ProposalCheck& check,
                                            IkeSaParams& cand);

// "Proposal <n> (<protocol>): <text>" of the check's error, appended; the error is cleared. False without one.
[[nodiscard]] bool ike2_proposal_error_text(uint32_t features, uint8_t proposal_number, uint8_t protocol_id,
                                            ProposalCheck& check, std::string& text);
std::string ike2_transform_mask_text(uint32_t mask);

// Writes an SA payload (generic header included, next payload 0) at the end of `out`: as initiator every proposal
// of `set` (AEAD and plain ciphers in separate proposals), as responder the choice. Statuses go to the context's
// internal code; false when nothing usable was written.
[[nodiscard]] bool ike2_build_sa_payload(Ike2SaContext& context, const IkeSaSingleProposal* set, IkeSaChoice& choice,
                                         std::vector<uint8_t>& out);
