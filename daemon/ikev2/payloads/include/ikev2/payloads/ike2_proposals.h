// IKEv2 proposal sets and the records of a negotiation: the set the policy fills and SA payloads are built from,
// the negotiated values per protocol, the choice an exchange keeps, and the per-proposal check record.
#pragma once

#include <ike/sa_proposal.h>

#include <cstdint>
#include <vector>

class IkeInMessage;

// Internal SA protocol bits.
enum SaProtocolBit : uint32_t {
  SA_PROTO_AH = 1,
  SA_PROTO_ESP = 2,
  SA_PROTO_IPCOMP = 4,
  SA_PROTO_IKE = 8,
};

// Transform slots of proposal sets and of IkeSaParams.
enum TransformSlot : uint32_t {
  SLOT_COMPRESSION = 0,
  SLOT_INTEGRITY = 1,
  SLOT_ENCRYPTION = 2,
  SLOT_IPCOMP_VALUES = 3,
  SLOT_PRF = 4,  // ESN in AH and ESP proposals
  SLOT_ESN = 4,
  SLOT_KE = 5,
  SLOT_AKE1 = 6,  // .. 12 for AKE7
  SLOT_LIFE_SECONDS = 13,
  SLOT_LIFE_KB_LOW = 14,
  SLOT_LIFE_KB_HIGH = 15,
  SLOT_CIPHER_PARAM = 16,
  SLOT_CLOSE = 17,
};
inline constexpr uint32_t kIkeProposalSlots = 18;
inline constexpr uint32_t kIkeParamSlots = 17;

// Kind bits of ProposalCheck masks.
enum TransformMask : uint32_t {
  TMASK_ENCR = 0x1,
  TMASK_PRF = 0x2,
  TMASK_INTEG = 0x4,
  TMASK_KE = 0x8,
  TMASK_AKE1 = 0x10,  // .. 0x400 for AKE7
  TMASK_ESN = 0x800,
  TMASK_KEYLEN = 0x1000,
  TMASK_KE_ALL = 0x7F8,
};

// Proposal errors of validation and building.
enum ProposalError : uint16_t {
  PERR_NONE = 0,
  PERR_INVALID_PROTOCOL = 1,
  PERR_INAPPROPRIATE_PROTOCOL = 2,
  PERR_INVALID_SPI_SIZE = 3,
  PERR_INVALID_TRANSFORM_TYPE = 4,
  PERR_TYPE_PROHIBITED = 5,
  PERR_INVALID_ID = 6,
  PERR_UNSUPPORTED_ID = 7,
  PERR_ID_PROHIBITED = 8,
  PERR_KE_DIFFER = 9,
  PERR_AEAD_MIXED = 10,
  PERR_ONLY_NONE = 11,
  PERR_INVALID_ATTR_TYPE = 17,
  PERR_INVALID_ATTR_VALUE = 21,
  PERR_MANDATORY_MISSING = 22,
  PERR_PROHIBITED_HERE = 23,
  PERR_AKE_NO_INTERMEDIATE = 27,
  PERR_AKE_NO_KE = 28,
  PERR_CANNOT_WRITE_ALG = 100,
  PERR_CANNOT_WRITE_KEYLEN = 117,
};

// Negotiated values of one protocol.
struct IkeSaParams {
  uint32_t protocol = 0;
  uint32_t lifeSeconds = 0;
  uint64_t lifeKilobytes = 0;
  uint32_t policyIndex = 0;
  uint32_t values[kIkeParamSlots] = {};
};

// The outcome of a negotiation and, for building, its input.
struct IkeSaChoice {
  uint16_t expected = 0;
  uint16_t chosen = 0;
  uint8_t proposalNumber = 0;
  IkeSaParams block[2];
};

// One protocol block's check of a proposal examined or written.
struct ProposalCheck {
  uint32_t found = 0;
  uint32_t allowed = 0;
  uint32_t mandatory = 0;
  uint16_t error = 0;
  uint16_t transformType = 0;
  uint32_t errorValue = 0;
  const char* typeName = "";
  // While examining: the proposal's SaProtocolBit; once an error names a transform id, that id's name.
  uint32_t protocolBit = 0;
  const char* idName = nullptr;
};

// Starting masks of a protocol's check; false for a Protocol ID other than 1, 2, 3.
[[nodiscard]] bool ike2_proposal_check_start(uint32_t protocol_id, bool has_ke_state, bool building,
                                             ProposalCheck& check);

// Protocol IDs, SA protocol indexes (0 AH, 1 ESP, 3 IKE) and SaProtocolBits.
uint8_t ike2_protocol_id_of_index(uint32_t index);
uint32_t ike2_protocol_index_of_id(IkeInMessage& message, uint8_t protocol_id, uint8_t spi_size);
uint32_t ike2_protocol_bit_of_id(uint8_t protocol_id);
uint8_t ike2_protocol_id_of_bit(uint32_t bit);

// Key Length attribute (bits) into the key-length byte of an Encryption id and back.
uint32_t ike2_keylen_encode(uint32_t bits);
uint32_t ike2_keylen_decode(uint32_t byte);

// A proposal set: proposals in three protocol groups (AH and IKE, ESP, IPcomp), each proposal an ordered list of
// distinct values per transform slot 0 to 17.
class IkeSaSingleProposal : public IkeSaProposal {
public:
  // The owner's kind (the exchange kind: 8 IKE_SA_INIT .. 13) and its IKE SA's KE and AKE methods come from the
  // owner; without one the getters give 0.
  struct Owner {
    uint32_t kind = 0;
    uint32_t ke[8] = {};
  };
  IkeSaSingleProposal(const Owner* owner, uint32_t default_close);
  ~IkeSaSingleProposal() override = default;

  // IkeSaProposal: flag 1 asks for a unique value.
  bool addTransform(uint32_t protocol, uint32_t slot, uint32_t value, uint8_t flag) override;
  void endProtocol(uint32_t protocol) override { closeProposal(protocol, 0); }
  bool pfsNotApplicable() const override { return ownerNotChildExchange(); }
  uint32_t saKe() const override { return keMethod(); }
  uint32_t saAke(uint32_t number) const override { return akeMethod(number); }

  bool add(uint32_t protocol, uint32_t slot, uint32_t value, bool unique);
  bool closeProposal(uint32_t protocol, uint32_t value);
  uint16_t proposalCount(uint32_t protocol) const;
  uint16_t protocols() const { return mask_; }
  bool ownerNotChildExchange() const { return owner_ != nullptr && owner_->kind != 10; }
  uint32_t keMethod() const { return owner_ != nullptr ? owner_->ke[0] : 0; }
  uint32_t akeMethod(uint32_t n) const { return owner_ != nullptr && n >= 1 && n <= 7 ? owner_->ke[n] : 0; }

  // The n-th value of a slot of proposal k of the protocol's group; 0 when out of range. `more` tells whether
  // another value follows.
  uint32_t get(uint32_t protocol, uint32_t slot, uint32_t k, uint32_t n, bool* more = nullptr) const;
  // The number of values in a slot of proposal k.
  uint32_t count(uint32_t protocol, uint32_t slot, uint32_t k) const;

  void clear();
  // Moves everything into the target; this set is left empty.
  void moveTo(IkeSaSingleProposal& target);
  // Equal for the protocols of mask: this set is cleared, false. Different: moved into target, true.
  [[nodiscard]] bool moveIfChanged(IkeSaSingleProposal& target, uint32_t mask);

private:
  static uint32_t groupOf(uint32_t protocol) { return protocol == 2 ? 1 : protocol == 4 ? 2 : 0; }
  uint32_t recordIndex(uint32_t group, uint32_t k) const;
  // Bounds of slot s of record r in values_.
  uint32_t slotBegin(uint32_t r, uint32_t s) const { return entries_[r * kIkeProposalSlots + s]; }
  uint32_t slotEnd(uint32_t r, uint32_t s) const { return entries_[r * kIkeProposalSlots + s + 1]; }

  const Owner* owner_;
  uint32_t defaultClose_;
  uint16_t mask_ = 0;
  uint16_t counts_[3] = {};
  uint16_t lastClosed_ = 0;
  // 18 entries per record, then the total count of values.
  std::vector<uint16_t> entries_ = {0};
  std::vector<uint32_t> values_;
};

uint32_t ike_proposal_get_transform(const IkeSaSingleProposal& set, uint32_t protocol, uint32_t slot, uint32_t k,
                                    uint32_t n, bool* more);
[[nodiscard]] bool ike_proposal_set_move_if_changed(IkeSaSingleProposal& source, IkeSaSingleProposal& target,
                                                    uint32_t mask);
void ike_proposal_set_clear(IkeSaSingleProposal& set);
void ike_proposal_set_copy(IkeSaSingleProposal& source, IkeSaSingleProposal& target);

// Whether proposal k of the set holds the value in a plain slot; an empty slot holds only "none" (0 or 1).
bool ike_proposal_slot_holds(const IkeSaSingleProposal& set, uint32_t protocol, uint32_t slot, uint32_t k,
                             uint32_t value);

// Whether proposal k of the set takes a received integrity value beside the received cipher: an AEAD cipher
// authenticates by itself, so "none" (0 or 1) goes with it whatever the proposal lists; a plain cipher needs an
// integrity algorithm the proposal lists (or none when it lists none).
bool ike_proposal_integrity_holds(const IkeSaSingleProposal& set, uint32_t protocol, uint32_t k, uint32_t cipher,
                                  uint32_t integrity);

// The first of our proposals of the protocol (IKE or ESP) that holds a received candidate, or -1: Encryption, PRF
// (IKE) or ESN (an ESP proposal without ESN takes either), Integrity as above, KE and AKE1..AKE7 as
// ike_proposal_ke_slot_holds with peer_adds_ke for the empty AKE slots (and the empty KE slot of an ESP
// proposal: PFS is decided by the exchange).
int32_t ike_proposal_index_of(const IkeSaSingleProposal& own, uint32_t protocol, const IkeSaParams& candidate,
                              bool peer_adds_ke);
// The rating of a candidate by ike_proposal_index_of: the index (at most 254), or 255 with bit 8 + s for every slot
// s whose value none of our proposals holds, so that the search passes over those transforms.
uint32_t ike_proposal_rate(const IkeSaSingleProposal& own, uint32_t protocol, const IkeSaParams& candidate,
                           bool peer_adds_ke);

// Whether a key exchange slot (KE or AKE1..AKE7) of proposal k holds a received method: a slot that lists methods
// takes only those ("none", 0 or 1, only when listed); an empty slot takes "none", or anything when
// empty_takes_any (a peer may add key exchanges the rule does not ask for).
bool ike_proposal_ke_slot_holds(const IkeSaSingleProposal& set, uint32_t protocol, uint32_t slot, uint32_t k,
                                uint32_t value, bool empty_takes_any);
