#include "ikev2/payloads/ike2_proposals.h"

#include "ike/alg_vocab.h"
#include "ike/in_message.h"

#include <algorithm>

namespace {

// Records past this many bytes, or values past this many bytes (grown in steps of 128), do not fit the set.
constexpr uint32_t kMaxBufferBytes = 65535;
constexpr uint32_t kValueStep = 128;

}  // namespace

bool ike2_proposal_check_start(uint32_t protocol_id, bool has_ke_state, bool building, ProposalCheck& check) {
  check = ProposalCheck{};
  switch (protocol_id) {
    case 1:
      check.allowed = 0x7FF;
      check.mandatory = 0xF;
      check.protocolBit = SA_PROTO_IKE;
      break;
    case 2:
      check.allowed = 0xFFC;
      check.mandatory = 0x804;
      check.protocolBit = SA_PROTO_AH;
      break;
    case 3:
      check.allowed = 0xFFD;
      check.mandatory = 0x801;
      check.protocolBit = SA_PROTO_ESP;
      break;
    default:
      return false;
  }
  if (!has_ke_state) {
    check.allowed &= ~uint32_t{TMASK_KE_ALL};
    if (building) check.mandatory &= ~uint32_t{TMASK_KE_ALL};
  }
  return true;
}

uint8_t ike2_protocol_id_of_index(uint32_t index) {
  switch (index) {
    case 0:
      return 2;
    case 1:
      return 3;
    case 3:
      return 1;
    default:
      return 0;
  }
}

uint32_t ike2_protocol_index_of_id(IkeInMessage& message, uint8_t protocol_id, uint8_t spi_size) {
  uint32_t index = 4, expected = 0;
  switch (protocol_id) {
    case 0:
    case 1:
      index = 3;
      expected = 0;
      break;
    case 2:
      index = 0;
      expected = 4;
      break;
    case 3:
      index = 1;
      expected = 4;
      break;
    default:
      message.setError(154, IKE_NOTIFY_MALFORMED, protocol_id);
      return 4;
  }
  if (spi_size != expected) {
    message.setError(147, IKE_NOTIFY_MALFORMED, spi_size);
    return 4;
  }
  return index;
}

uint32_t ike2_protocol_bit_of_id(uint8_t protocol_id) {
  switch (protocol_id) {
    case 1:
      return SA_PROTO_IKE;
    case 2:
      return SA_PROTO_AH;
    case 3:
      return SA_PROTO_ESP;
    default:
      return 0;
  }
}

uint8_t ike2_protocol_id_of_bit(uint32_t bit) {
  return bit == SA_PROTO_IKE ? 1 : bit == SA_PROTO_AH ? 2 : bit == SA_PROTO_ESP ? 3 : 0;
}

uint32_t ike2_keylen_encode(uint32_t bits) { return bits < 1024 ? bits / 8 : (0x80 | (bits / 256)) & 0xFF; }

uint32_t ike2_keylen_decode(uint32_t byte) { return (byte & 0x80) != 0 ? (byte & 0x7F) * 256 : (byte & 0x7F) * 8; }

IkeSaSingleProposal::IkeSaSingleProposal(const Owner* owner, uint32_t default_close)
    : owner_(owner), defaultClose_(default_close) {}

bool IkeSaSingleProposal::addTransform(uint32_t protocol, uint32_t slot, uint32_t value, uint8_t flag) {
  return add(protocol, slot, value, flag != 0);
}

uint32_t IkeSaSingleProposal::recordIndex(uint32_t group, uint32_t k) const {
  uint32_t r = k;
  for (uint32_t g = 0; g < group; ++g) r += counts_[g];
  return r;
}

bool IkeSaSingleProposal::add(uint32_t protocol, uint32_t slot, uint32_t value, bool unique) {
  if (slot >= kIkeProposalSlots) return false;
  mask_ = static_cast<uint16_t>(mask_ | protocol);
  const uint32_t g = groupOf(protocol);
  uint32_t r;
  if (counts_[g] != 0 && lastClosed_ != protocol) {
    r = recordIndex(g, counts_[g] - 1u);
  } else {
    if ((entries_.size() + kIkeProposalSlots) * 2 > kMaxBufferBytes) return false;
    r = recordIndex(g, counts_[g]);
    const uint16_t first = entries_[r * kIkeProposalSlots];
    entries_.insert(entries_.begin() + r * kIkeProposalSlots, kIkeProposalSlots, first);
    ++counts_[g];
  }
  lastClosed_ = 0;
  const uint32_t begin = slotBegin(r, slot), end = slotEnd(r, slot);
  if (unique) {
    if (begin != end) return false;
  } else if (std::find(values_.begin() + begin, values_.begin() + end, value) != values_.begin() + end) {
    return true;
  }
  // The value storage grows in steps and may not pass the limit.
  const size_t capacity_bytes = (values_.size() * 4 + kValueStep - 1) / kValueStep * kValueStep;
  if (values_.size() * 4 + 4 > capacity_bytes && capacity_bytes + kValueStep > kMaxBufferBytes) return false;
  values_.insert(values_.begin() + end, value);
  for (size_t i = r * kIkeProposalSlots + slot + 1; i < entries_.size(); ++i) ++entries_[i];
  return true;
}

bool IkeSaSingleProposal::closeProposal(uint32_t protocol, uint32_t value) {
  const bool ok = add(protocol, SLOT_CLOSE, value != 0 ? value : defaultClose_, true);
  lastClosed_ = static_cast<uint16_t>(protocol);
  return ok;
}

uint16_t IkeSaSingleProposal::proposalCount(uint32_t protocol) const { return counts_[groupOf(protocol)]; }

uint32_t IkeSaSingleProposal::count(uint32_t protocol, uint32_t slot, uint32_t k) const {
  const uint32_t g = groupOf(protocol);
  if (slot >= kIkeProposalSlots || k >= counts_[g]) return 0;
  const uint32_t r = recordIndex(g, k);
  return slotEnd(r, slot) - slotBegin(r, slot);
}

uint32_t IkeSaSingleProposal::get(uint32_t protocol, uint32_t slot, uint32_t k, uint32_t n, bool* more) const {
  if (more != nullptr) *more = false;
  const uint32_t g = groupOf(protocol);
  if (slot >= kIkeProposalSlots || k >= counts_[g]) return 0;
  const uint32_t r = recordIndex(g, k);
  const uint32_t begin = slotBegin(r, slot), end = slotEnd(r, slot);
  if (n >= end - begin) return 0;
  if (more != nullptr) *more = begin + n + 1 < end;
  return values_[begin + n];
}

void IkeSaSingleProposal::clear() {
  mask_ = 0;
  counts_[0] = counts_[1] = counts_[2] = 0;
  lastClosed_ = 0;
  entries_.assign(1, 0);
  values_.clear();
  values_.shrink_to_fit();
}

void IkeSaSingleProposal::moveTo(IkeSaSingleProposal& target) {
  if (&target == this) return;
  target.mask_ = mask_;
  std::copy(counts_, counts_ + 3, target.counts_);
  target.lastClosed_ = lastClosed_;
  target.entries_ = std::move(entries_);
  target.values_ = std::move(values_);
  clear();
}

bool IkeSaSingleProposal::moveIfChanged(IkeSaSingleProposal& target, uint32_t mask) {
  const uint32_t protocols = mask & mask_;
  bool equal = (mask_ & mask) == (target.mask_ & mask);
  for (uint32_t bit : {1u, 2u, 4u, 8u}) {
    if (!equal) break;
    if ((protocols & bit) == 0) continue;
    const uint32_t g = groupOf(bit);
    if (counts_[g] != target.counts_[g]) {
      equal = false;
      break;
    }
    for (uint32_t k = 0; k < counts_[g] && equal; ++k) {
      for (uint32_t s = 0; s < kIkeProposalSlots && equal; ++s) {
        const uint32_t n = count(bit, s, k);
        if (n != target.count(bit, s, k)) {
          equal = false;
          break;
        }
        for (uint32_t i = 0; i < n; ++i) {
          if (get(bit, s, k, i) != target.get(bit, s, k, i)) {
            equal = false;
            break;
          }
        }
      }
    }
  }
  if (equal) {
    clear();
    return false;
  }
  moveTo(target);
  return true;
}

uint32_t ike_proposal_get_transform(const IkeSaSingleProposal& set, uint32_t protocol, uint32_t slot, uint32_t k,
                                    uint32_t n, bool* more) {
  return set.get(protocol, slot, k, n, more);
}

bool ike_proposal_set_move_if_changed(IkeSaSingleProposal& source, IkeSaSingleProposal& target, uint32_t mask) {
  return source.moveIfChanged(target, mask);
}

void ike_proposal_set_clear(IkeSaSingleProposal& set) { set.clear(); }

void ike_proposal_set_copy(IkeSaSingleProposal& source, IkeSaSingleProposal& target) { source.moveTo(target); }

bool ike_proposal_slot_holds(const IkeSaSingleProposal& set, uint32_t protocol, uint32_t slot, uint32_t k,
                             uint32_t value) {
  const uint32_t n = set.count(protocol, slot, k);
  if (n == 0) return value <= 1;
  for (uint32_t i = 0; i < n; ++i)
    if (set.get(protocol, slot, k, i) == value) return true;
  return false;
}

bool ike_proposal_ke_slot_holds(const IkeSaSingleProposal& set, uint32_t protocol, uint32_t slot, uint32_t k,
                                uint32_t value, bool empty_takes_any) {
  const uint32_t n = set.count(protocol, slot, k);
  const uint32_t wanted = value > 1 ? value : 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t listed = set.get(protocol, slot, k, i);
    if ((listed > 1 ? listed : 0) == wanted) return true;
  }
  return n == 0 && (empty_takes_any || wanted == 0);
}

bool ike_proposal_integrity_holds(const IkeSaSingleProposal& set, uint32_t protocol, uint32_t k, uint32_t cipher,
                                  uint32_t integrity) {
  if (integrity <= 1 && ike_cipher_is_aead(cipher)) return true;
  return ike_proposal_slot_holds(set, protocol, SLOT_INTEGRITY, k, integrity);
}

namespace {

constexpr uint32_t kRatedSlots[] = {SLOT_ENCRYPTION, SLOT_INTEGRITY, SLOT_PRF,      SLOT_KE,
                                    SLOT_AKE1,       SLOT_AKE1 + 1,  SLOT_AKE1 + 2, SLOT_AKE1 + 3,
                                    SLOT_AKE1 + 4,   SLOT_AKE1 + 5,  SLOT_AKE1 + 6};

bool slot_fits(const IkeSaSingleProposal& own, uint32_t protocol, uint32_t slot, uint32_t k,
               const IkeSaParams& candidate, bool peer_adds_ke) {
  const uint32_t value = candidate.values[slot];
  switch (slot) {
    case SLOT_ENCRYPTION:
      return ike_proposal_slot_holds(own, protocol, slot, k, value);
    case SLOT_INTEGRITY:
      return ike_proposal_integrity_holds(own, protocol, k, candidate.values[SLOT_ENCRYPTION], value);
    case SLOT_PRF:
      if (protocol != SA_PROTO_IKE && own.count(protocol, slot, k) == 0) return true;
      return ike_proposal_slot_holds(own, protocol, slot, k, value);
    default:
      return ike_proposal_ke_slot_holds(own, protocol, slot, k, value,
                                        peer_adds_ke && (protocol != SA_PROTO_IKE || slot != SLOT_KE));
  }
}

}  // namespace

int32_t ike_proposal_index_of(const IkeSaSingleProposal& own, uint32_t protocol, const IkeSaParams& candidate,
                              bool peer_adds_ke) {
  for (uint32_t k = 0; k < own.proposalCount(protocol); ++k) {
    bool fits = true;
    for (uint32_t slot : kRatedSlots) fits = fits && slot_fits(own, protocol, slot, k, candidate, peer_adds_ke);
    if (fits) return static_cast<int32_t>(k);
  }
  return -1;
}

uint32_t ike_proposal_rate(const IkeSaSingleProposal& own, uint32_t protocol, const IkeSaParams& candidate,
                           bool peer_adds_ke) {
  const int32_t index = ike_proposal_index_of(own, protocol, candidate, peer_adds_ke);
  if (index >= 0) return std::min<uint32_t>(static_cast<uint32_t>(index), 254);
  // A value that no proposal holds is refused with every combination it is in: the search is told to pass over
  // its transform. "None" beside an AEAD cipher depends on the cipher and is left to the combinations.
  uint32_t rating = 255;
  for (uint32_t slot : kRatedSlots) {
    if (slot == SLOT_INTEGRITY && candidate.values[slot] <= 1) continue;
    bool held = false;
    for (uint32_t k = 0; k < own.proposalCount(protocol) && !held; ++k)
      held = slot_fits(own, protocol, slot, k, candidate, peer_adds_ke);
    if (!held) rating |= 1u << (8 + slot);
  }
  return rating;
}
