// Processing of a received SA payload: proposals grouped by number, protocols accepted, transforms validated in
// twelve passes, then the best combination searched with the policy's ratings.
#include "ikev2/payloads/ike2_sa_payload.h"
#include "ike/alg_vocab.h"
#include "ike/in_message.h"
#include "ike/log_text.h"
#include "ikev2/payloads/ike2_payload_print.h"

#include <wire/bytes.h>
#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kNoRating = 1u << 31;
constexpr uint32_t kNotAcceptable = 255;
// The message condition of INTERMEDIATE_EXCHANGE_SUPPORTED: exchange flag 0x80 (condition 8 of the layouts).
constexpr uint32_t kIntermediateOffered = 0x80;
// The KE method set's marker for NONE.
constexpr uint32_t kKeNone = 1;
// Bounds the work one SA payload may cause: past this many combinations of all its proposals the search ends
// (an unauthenticated request may hold a thousand transforms of distinct values).
constexpr uint32_t kMaxCombinations = 4096;

struct ReceivedProposal {
  uint8_t last = 0;
  uint8_t number = 0;
  uint8_t protocolId = 0;
  uint8_t spiSize = 0;
  const uint8_t* spi = nullptr;
  std::vector<Ike2Transform> transforms;
};

// The proposals of a payload; false when the layout does not hold (a payload the structural check refused).
bool read_proposals(const uint8_t* payload, uint32_t length, std::vector<ReceivedProposal>& out) {
  if (payload == nullptr || length < 4) return false;
  const uint32_t declared = wire::load_be16(payload + 2);
  if (declared < 4 || declared > length) return false;
  uint32_t at = 4;
  while (declared - at >= 8) {
    const uint8_t* p = payload + at;
    const uint32_t size = wire::load_be16(p + 2);
    if (size < 8 || size > declared - at || p[6] > size - 8u) return false;
    ReceivedProposal proposal;
    proposal.last = p[0];
    proposal.number = p[4];
    proposal.protocolId = p[5];
    proposal.spiSize = p[6];
    proposal.spi = p + 8;
    uint32_t t_at = 8u + p[6];
    // At most the proposal's number of transforms.
    while (size - t_at >= 8 && proposal.transforms.size() < p[7]) {
      const uint8_t* t = p + t_at;
      const uint32_t t_size = wire::load_be16(t + 2);
      if (t_size < 8 || t_size > size - t_at) return false;
      Ike2Transform transform;
      transform.type = t[4];
      transform.id = wire::load_be16(t + 6);
      transform.attributes = t + 8;
      transform.attributesLength = t_size - 8;
      proposal.transforms.push_back(transform);
      t_at += t_size;
      if (t[0] == 0) break;
    }
    out.push_back(std::move(proposal));
    at += size;
    if (p[0] == 0) break;
  }
  return !out.empty();
}

struct Candidate {
  uint32_t index;
  uint32_t value;
};

struct Block {
  const ReceivedProposal* proposal = nullptr;
  ProposalCheck check;
  uint32_t originalAllowed = 0;
  IkeSaParams params;
  std::vector<Candidate> candidates[12];
  std::bitset<256> excluded;
  std::vector<uint32_t> keMethods;
  uint32_t best = kNoRating;
  IkeSaParams bestParams;
  uint32_t bestOut = 0;
};

bool validate(uint32_t pass, const Ike2Transform& t, uint32_t features, ProposalCheck& check, IkeSaParams& cand) {
  switch (pass) {
    case 0:
      return ike2_check_encr_transform(t, features, check, cand);
    case 1:
      return ike2_check_prf_transform(t, features, check, cand);
    case 2:
      return ike2_check_integ_transform(t, features, check, cand);
    case 3:
      return ike2_check_ke_transform(t, features, check, cand);
    case 11:
      return ike2_check_esn_transform(t, features, check, cand);
    default:
      return ike2_check_ake_transform(pass - 3, t, features, check, cand);
  }
}

constexpr uint8_t kPassType[12] = {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 5};
constexpr uint32_t kPassMask[12] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x200, 0x400, 0x800};
constexpr uint32_t kPassSlot[12] = {2, 4, 1, 5, 6, 7, 8, 9, 10, 11, 12, 4};

class Processor {
public:
  Processor(Ike2SaContext& context, IkeSaChoice& choice, std::string& text)
      : ctx_(context), choice_(choice), text_(text) {}

  uint32_t run(const uint8_t* payload, uint32_t length);

private:
  void log(uint32_t id, const std::string& text) {
    if (ctx_.log) ctx_.log(id, text);
  }
  void logError(uint32_t id, const ReceivedProposal& p, ProposalCheck& check) {
    std::string text;
    if (!ike2_proposal_error_text(ctx_.features, p.number, p.protocolId, check, text)) return;
    text_ = text;
    log(id, id == IKE2_MSG_PROPOSAL_IGNORED ? "IKE\tWhile parsing SA Payload: " + text + " ignored"
                                            : "IKE\tWhile parsing SA Payload: " + text);
  }
  void internal(uint32_t code, uint32_t detail) {
    if (ctx_.internalCode != 0) return;
    ctx_.internalCode = code;
    ctx_.internalDetail = detail;
  }
  // Protocol acceptance; false rejects the group (the error is logged).
  bool accept(const ReceivedProposal& p, uint32_t group_protocols, Block blocks[2], int& block_index);
  // The twelve passes; returns a status that ends the processing, else 0 (the block's error tells the rest).
  uint32_t passes(Block& block, const Block* first_block);
  // The IPComp choice among the exchange's candidates; true when one was chosen.
  bool choose_ipcomp();
  // The transform search; returns a status that ends the processing, else 0.
  uint32_t search(Block& block, uint32_t protocols, bool& stop_without_choice);

  // Initiator: whether the reply's proposals carry numbers and transforms the offer sent.
  bool offered(const std::vector<ReceivedProposal>& reply) const;

  Ike2SaContext& ctx_;
  IkeSaChoice& choice_;
  std::string& text_;
  int32_t ratingIndex_ = 0;
  // Combinations formed so far for this payload.
  uint32_t combinations_ = 0;
};

bool Processor::accept(const ReceivedProposal& p, uint32_t group_protocols, Block blocks[2], int& block_index) {
  ProposalCheck check;
  bool accepted = false;
  uint32_t spi_expected = 4;
  block_index = p.protocolId == 3 ? 1 : 0;
  const char* name = p.protocolId == 1 ? "IKE" : p.protocolId == 2 ? "AH" : p.protocolId == 3 ? "ESP" : nullptr;
  switch (p.protocolId) {
    case 1:
      accepted = (choice_.expected & SA_PROTO_IKE) != 0 && (group_protocols & SA_PROTO_IKE) == 0 && ctx_.hasKeState;
      spi_expected = ctx_.ikeSpi != nullptr ? 8 : 0;
      break;
    case 2:
      accepted = (choice_.expected & SA_PROTO_AH) != 0 && (group_protocols & SA_PROTO_AH) == 0;
      break;
    case 3:
      accepted = (choice_.expected & SA_PROTO_ESP) != 0 && (group_protocols & SA_PROTO_ESP) == 0;
      break;
    default:
      break;
  }
  if (!accepted) {
    check.typeName = name != nullptr ? name : "";
    check.error = name != nullptr ? PERR_INAPPROPRIATE_PROTOCOL : PERR_INVALID_PROTOCOL;
    check.errorValue = p.protocolId;
    logError(IKE2_MSG_PROPOSAL_IGNORED, p, check);
    return false;
  }
  if (p.spiSize != spi_expected) {
    check.typeName = name;
    check.error = PERR_INVALID_SPI_SIZE;
    check.errorValue = p.spiSize;
    logError(IKE2_MSG_PROPOSAL_IGNORED, p, check);
    return false;
  }
  // No AH or ESP SA has SPI 0: a proposal naming it could only be installed without that protocol, and the bundle
  // would carry what it was to protect unprotected (with IPcomp beside it, compressed but in the clear).
  if (p.protocolId != 1 && wire::load_be32(p.spi) == 0) {
    const std::string text = "Proposal " + std::to_string(p.number) + " (" + name +
                             "): Invalid SPI (0) for Protocol <" + name + ">. Proposal";
    text_ = text;
    log(IKE2_MSG_PROPOSAL_IGNORED, "IKE\tWhile parsing SA Payload: " + text + " ignored");
    return false;
  }
  Block& block = blocks[block_index];
  block = Block{};
  block.proposal = &p;
  (void)ike2_proposal_check_start(p.protocolId, true, false, block.check);  // the protocol was accepted above
  block.originalAllowed = block.check.allowed;
  if (!ctx_.hasKeState) block.check.allowed &= ~uint32_t{TMASK_KE_ALL};
  block.params.protocol = block.check.protocolBit;
  return true;
}

uint32_t Processor::passes(Block& block, const Block* first_block) {
  const ReceivedProposal& p = *block.proposal;
  ProposalCheck& check = block.check;
  const uint32_t protocol_bit = check.protocolBit;
  bool saw_aead = false, saw_plain = false, first_aead = false, any_cipher = false;
  const size_t n = std::min<size_t>(p.transforms.size(), 255);
  for (uint32_t k = 0; k < 12 && check.error == 0; ++k) {
    for (size_t i = 0; i < n && check.error == 0; ++i) {
      const Ike2Transform& t = p.transforms[i];
      if (k == 0 && (t.type < 1 || t.type > 12)) {
        check.error = PERR_INVALID_TRANSFORM_TYPE;
        check.errorValue = t.type;
        break;
      }
      if (t.type != kPassType[k]) continue;
      const uint32_t mask = kPassMask[k];
      check.transformType = static_cast<uint16_t>(kPassSlot[k]);
      check.typeName = k == 0    ? "Encryption"
                       : k == 1  ? "PRF"
                       : k == 2  ? "Integrity"
                       : k == 3  ? "KE"
                       : k == 11 ? "ESN"
                                 : nullptr;
      if (check.typeName == nullptr) {
        static const char* const kAke[7] = {"AKE1", "AKE2", "AKE3", "AKE4", "AKE5", "AKE6", "AKE7"};
        check.typeName = kAke[k - 4];
      }
      if ((check.allowed & mask) == 0) {
        if ((check.mandatory & mask) != 0) {
          if (t.id != 0) {
            check.error = PERR_ONLY_NONE;
            check.errorValue = k << 16 | t.id;
            break;
          }
        } else if (!((block.originalAllowed & mask) != 0 && t.id == 0)) {
          check.error = PERR_TYPE_PROHIBITED;
          check.errorValue = t.type;
          break;
        }
      }
      if (ctx_.initiator && (check.found & mask) != 0) return IKE2_SA_AMBITIOUS_REPLY;
      if (k == 0) check.allowed |= TMASK_INTEG;
      IkeSaParams cand = block.params;
      check.protocolBit = protocol_bit;
      if (!validate(k, t, ctx_.features, check, cand)) {
        block.excluded.set(i);
        logError(IKE2_MSG_PROPOSAL_IGNORED, p, check);
        continue;
      }
      check.found |= mask;
      const uint32_t value = cand.values[kPassSlot[k]];
      if (k == 0) {
        const bool aead = (check.allowed & TMASK_INTEG) == 0;
        if (!any_cipher) first_aead = aead;
        any_cipher = true;
        (aead ? saw_aead : saw_plain) = true;
        // A proposal never mixes the two classes: those of the other class than the first are not chosen.
        if (aead != first_aead) {
          block.excluded.set(i);
          continue;
        }
      }
      if (k >= 3 && k <= 10) {
        const bool none = value == kKeNone || value == 0;
        if (!(none && k != 3)) {
          const uint32_t method = none ? kKeNone : value;
          if (std::find(block.keMethods.begin(), block.keMethods.end(), method) != block.keMethods.end()) {
            if (ctx_.initiator) return IKE2_SA_KE_REPEATED;
          } else {
            block.keMethods.push_back(method);
          }
        }
        if (k == 4) {
          if (ctx_.message != nullptr && (ctx_.message->conditionA & kIntermediateOffered) == 0) {
            check.error = PERR_AKE_NO_INTERMEDIATE;
            break;
          }
          const bool ke_none =
              block.candidates[3].empty() || std::all_of(block.candidates[3].begin(), block.candidates[3].end(),
                                                         [](const Candidate& c) { return c.value == kKeNone; });
          if (ke_none) {
            check.error = PERR_AKE_NO_KE;
            break;
          }
        }
        if (k == 3 && !ctx_.initiator && ctx_.hasKeState && ctx_.keOffered != nullptr &&
            std::find(ctx_.keOffered->begin(), ctx_.keOffered->end(), value) == ctx_.keOffered->end())
          ctx_.keOffered->push_back(value);
      }
      // A transform repeating an earlier candidate's value adds no choice, only combinations to search.
      if (std::any_of(block.candidates[k].begin(), block.candidates[k].end(),
                      [value](const Candidate& c) { return c.value == value; }))
        continue;
      block.candidates[k].push_back(Candidate{static_cast<uint32_t>(i), value});
      if (block.params.values[kPassSlot[k]] == 0) block.params.values[kPassSlot[k]] = value;
    }
    if (k == 0 && check.error == 0) {
      // A refused AEAD cipher may have been the last to clear the Integrity bit: with only plain ciphers
      // taken, the proposal needs its integrity transform.
      if (saw_plain && !saw_aead) check.allowed |= TMASK_INTEG;
      if (saw_aead && !saw_plain) {
        check.allowed &= ~uint32_t{TMASK_INTEG};
        check.mandatory &= ~uint32_t{TMASK_INTEG};
      } else if (saw_aead && saw_plain) {
        if (first_aead) {
          check.allowed &= ~uint32_t{TMASK_INTEG};
          check.mandatory &= ~uint32_t{TMASK_INTEG};
        } else {
          check.allowed |= TMASK_INTEG;
        }
        check.error = PERR_AEAD_MIXED;
        logError(IKE2_MSG_PROPOSAL_DETAILS, p, check);
      }
    }
  }
  if (check.error == 0) {
    const uint32_t missing = check.mandatory & ~check.found & 0xFFF;
    if (missing != 0) {
      check.error = PERR_MANDATORY_MISSING;
      check.errorValue = missing;
    } else {
      if (block.candidates[3].empty()) block.keMethods.push_back(kKeNone);
      std::sort(block.keMethods.begin(), block.keMethods.end());
      if (first_block != nullptr && first_block != &block && first_block->keMethods != block.keMethods)
        check.error = PERR_KE_DIFFER;
    }
  }
  return 0;
}

uint32_t Processor::search(Block& block, uint32_t protocols, bool& stop_without_choice) {
  const bool child = (choice_.expected & (SA_PROTO_AH | SA_PROTO_ESP)) != 0;
  size_t position[12] = {};
  auto excluded = [&](uint32_t k, size_t at) { return block.excluded.test(block.candidates[k][at].index); };
  // Each kind with candidates starts at its first one that is not excluded.
  auto first_usable = [&](uint32_t k, size_t& at) {
    for (at = 0; at < block.candidates[k].size(); ++at)
      if (!excluded(k, at)) return true;
    return false;
  };
  for (uint32_t k = 0; k < 12; ++k) {
    if (block.candidates[k].empty()) continue;
    if (!first_usable(k, position[k])) return 0;
  }
  while (combinations_ < kMaxCombinations) {
    ++combinations_;
    IkeSaParams cand = block.params;
    for (uint32_t k = 0; k < 12; ++k)
      if (!block.candidates[k].empty()) cand.values[kPassSlot[k]] = block.candidates[k][position[k]].value;
    uint32_t rating = 0, out = 0;
    bool rated = false;
    // AKE NONE is kept as 0; a method used twice is never acceptable.
    for (uint32_t s = SLOT_AKE1; s <= SLOT_AKE1 + 6; ++s)
      if (cand.values[s] == 1) cand.values[s] = 0;
    for (uint32_t s = SLOT_AKE1; s <= SLOT_AKE1 + 6 && !rated; ++s) {
      if (cand.values[s] == 0) continue;
      for (uint32_t e = SLOT_KE; e < s; ++e) {
        if (cand.values[e] == cand.values[s]) {
          rating = kNotAcceptable;
          rated = true;
          break;
        }
      }
    }
    if (!rated && ctx_.initiator && ctx_.ikeSpi != nullptr && block.check.protocolBit == SA_PROTO_IKE) {
      const uint32_t* cur = ctx_.currentAlgs;
      // 0 and 1 both say "none": INTEG NONE beside an AEAD cipher names what the IKE SA has.
      const auto none_alike = [](uint32_t v) { return v > 1 ? v : 0; };
      bool differs = none_alike(cand.values[SLOT_INTEGRITY]) != none_alike(cur[3]);
      for (uint32_t s = SLOT_ENCRYPTION; s <= SLOT_AKE1 + 6; ++s)
        differs = differs || (s != SLOT_IPCOMP_VALUES && none_alike(cand.values[s]) != none_alike(cur[s]));
      if (differs) {
        rating = kNotAcceptable;
        rated = true;
      }
    }
    if (!rated) {
      rating = ctx_.rateTransform ? ctx_.rateTransform(ctx_.initiator ? -1 : ratingIndex_, protocols, cand, &out)
                                  : kNotAcceptable;
    }
    if ((rating & 0x80000000u) != 0) {
      if (!ctx_.initiator) {
        internal(199, rating);
        return 1;
      }
    }
    if (ctx_.initiator && (rating & 0xFF) >= kNotAcceptable) {
      block.best = kNotAcceptable;
      return 0;
    }
    const uint32_t low = (rating & 0x80000000u) != 0 ? kNotAcceptable : rating & 0xFF;
    if ((rating & 0x80000000u) == 0) {
      if ((rating & 0x100) != 0 && child) {
        stop_without_choice = true;
        return 0;
      }
      for (uint32_t s = 1; s < 23; ++s) {
        if ((rating & (1u << (8 + s))) == 0) continue;
        for (uint32_t k = 0; k < 12; ++k)
          if (kPassSlot[k] == s && !block.candidates[k].empty())
            block.excluded.set(block.candidates[k][position[k]].index);
      }
    }
    if (low < block.best) {
      block.best = low;
      if (low < kNotAcceptable) {
        block.bestParams = cand;
        block.bestOut = out;
        ++ratingIndex_;
      }
    }
    if (low == 0) return 0;
    // The next combination, like an odometer: the Encryption candidate advances first, then PRF, Integrity, KE,
    // AKE1..7 and ESN; a kind that has no further candidate returns to its first. Combinations holding an
    // excluded candidate are passed over at once: the last kind whose current candidate is excluded advances
    // (with those before it back at their first), so that no combination is formed only to be skipped.
    uint32_t from = 0;
    for (uint32_t k = 0; k < 12; ++k)
      if (!block.candidates[k].empty() && excluded(k, position[k])) from = k;
    bool advanced = false;
    for (uint32_t k = from; k < 12 && !advanced; ++k) {
      if (block.candidates[k].empty()) continue;
      size_t at = position[k] + 1;
      while (at < block.candidates[k].size() && excluded(k, at)) ++at;
      if (at < block.candidates[k].size()) {
        position[k] = at;
        advanced = true;
        for (uint32_t j = 0; j < k; ++j) {
          if (block.candidates[j].empty()) continue;
          if (!first_usable(j, position[j])) return 0;
        }
      }
    }
    if (!advanced) return 0;
  }
  return 0;
}

bool Processor::offered(const std::vector<ReceivedProposal>& reply) const {
  std::vector<ReceivedProposal> offer;
  if (!read_proposals(ctx_.offer, ctx_.offerLength, offer)) return false;
  for (const ReceivedProposal& p : reply) {
    const auto sent = std::find_if(offer.begin(), offer.end(), [&p](const ReceivedProposal& o) {
      return o.number == p.number && o.protocolId == p.protocolId;
    });
    if (sent == offer.end()) return false;
    for (const Ike2Transform& t : p.transforms) {
      const auto same_type = [&t](const Ike2Transform& u) { return u.type == t.type; };
      const bool listed = std::any_of(sent->transforms.begin(), sent->transforms.end(), [&t](const Ike2Transform& u) {
        return u.type == t.type && u.id == t.id && u.attributesLength == t.attributesLength &&
               (t.attributesLength == 0 || std::memcmp(u.attributes, t.attributes, t.attributesLength) == 0);
      });
      // NONE (Integrity beside an AEAD cipher, KE or AKE) names what an offer without that kind leaves out.
      const bool none_for_absent = t.id == 0 && t.type != IKE_TRANSFORM_ENCR && t.type != IKE_TRANSFORM_PRF &&
                                   t.type != IKE_TRANSFORM_ESN &&
                                   std::none_of(sent->transforms.begin(), sent->transforms.end(), same_type);
      if (!listed && !none_for_absent) return false;
    }
  }
  return true;
}

bool Processor::choose_ipcomp() {
  std::vector<Ike2SaContext::IpcompEntry>* list = ctx_.ipcompCandidates;
  if (list == nullptr) return false;
  auto rate = [&](int32_t index, uint32_t value) {
    IkeSaParams params;
    params.protocol = SA_PROTO_IPCOMP;
    params.values[0] = ctx_.ipcompTransform;
    params.values[SLOT_IPCOMP_VALUES] = value;
    uint32_t out = 0;
    return ctx_.rateTransform ? ctx_.rateTransform(index, SA_PROTO_IPCOMP, params, &out) : kNotAcceptable;
  };
  uint32_t chosen = 0xFFFF;
  if (ctx_.initiator) {
    // The entry of the request; its rating changes nothing.
    if (ctx_.ipcompChosen < list->size()) {
      chosen = ctx_.ipcompChosen;
      rate(-1, (*list)[chosen].values[0]);
    }
  } else {
    if (ctx_.ipcompTransform == 0) ctx_.ipcompTransform = 1;
    uint32_t best = kNoRating;
    for (size_t k = 0; k < list->size(); ++k) {
      const uint32_t rating = rate(static_cast<int32_t>(k), (*list)[k].values[0]);
      if (rating < best) {
        best = rating;
        chosen = static_cast<uint32_t>(k);
      }
      if (rating == 0) break;
    }
    if (best >= kNotAcceptable) chosen = 0xFFFF;
  }
  ctx_.ipcompChosen = static_cast<uint16_t>(chosen);
  if (chosen == 0xFFFF) return false;
  ctx_.ipcompValues[0] = (*list)[chosen].values[0];
  ctx_.ipcompValues[1] = (*list)[chosen].values[1];
  return true;
}

uint32_t Processor::run(const uint8_t* payload, uint32_t length) {
  const bool child = (choice_.expected & (SA_PROTO_AH | SA_PROTO_ESP)) != 0;
  const bool ipcomp = child && choose_ipcomp();
  std::vector<ReceivedProposal> proposals;
  if (!read_proposals(payload, length, proposals)) {
    if (ctx_.initiator) {
      log(IKE2_MSG_REPLY_MISMATCH, "IKE\tReturned parameters don't match sent parameters");
      text_.clear();
      return IKE2_SA_REPLY_REFUSED;
    }
    return IKE2_SA_NO_PROPOSAL;
  }
  // A reply holds one proposal number.
  if (ctx_.initiator) {
    for (const ReceivedProposal& p : proposals)
      if (p.number != proposals[0].number) return IKE2_SA_AMBITIOUS_REPLY;
  }
  if (ctx_.initiator && ctx_.offer != nullptr && !offered(proposals)) {
    log(IKE2_MSG_REPLY_MISMATCH, "IKE\tReturned parameters don't match sent parameters");
    text_.clear();
    return IKE2_SA_REPLY_REFUSED;
  }
  uint32_t best_total = kNoRating;
  size_t i = 0;
  while (i < proposals.size() && combinations_ < kMaxCombinations) {
    // One group: consecutive proposals sharing a number.
    const uint8_t number = proposals[i].number;
    size_t end = i + 1;
    while (end < proposals.size() && proposals[end].number == number) ++end;
    if (end - i > 1 && (ctx_.features & 1) == 0) return IKE2_SA_SHARED_NUMBER;
    Block blocks[2];
    bool used[2] = {false, false};
    uint32_t protocols = 0;
    bool group_ok = true;
    for (size_t j = i; j < end && group_ok; ++j) {
      int b = 0;
      if (!accept(proposals[j], protocols, blocks, b)) {
        group_ok = false;
        break;
      }
      if (used[b]) {
        group_ok = false;
        break;
      }
      used[b] = true;
      protocols |= blocks[b].check.protocolBit;
    }
    if (ipcomp) protocols |= SA_PROTO_IPCOMP;
    const size_t next = end;
    if (!group_ok) {
      i = next;
      continue;
    }
    // The policy's rating of the protocol set.
    uint32_t set_rating = 0;
    if (child && ctx_.rateProtocolSet) set_rating = ctx_.rateProtocolSet(protocols);
    if ((set_rating & 0x80000000u) != 0) {
      internal(199, set_rating);
      return IKE2_SA_CHOSEN;
    }
    if ((set_rating & 0xFF) > best_total || (set_rating & 0xFF) >= kNotAcceptable) {
      i = next;
      continue;
    }
    const Block* first = nullptr;
    for (int b = 0; b < 2 && group_ok; ++b) {
      if (!used[b]) continue;
      if (const uint32_t status = passes(blocks[b], first); status != 0) return status;
      if (blocks[b].check.error != 0) {
        logError(IKE2_MSG_PROPOSAL_IGNORED, *blocks[b].proposal, blocks[b].check);
        group_ok = false;
      }
      if (first == nullptr) first = &blocks[b];
    }
    uint32_t last_rating = 0;
    bool stop = false;
    for (int b = 0; b < 2 && group_ok; ++b) {
      if (!used[b]) continue;
      if (search(blocks[b], protocols, stop) != 0) return IKE2_SA_CHOSEN;
      if (stop) return ctx_.initiator ? IKE2_SA_REPLY_REFUSED : IKE2_SA_NO_PROPOSAL;
      if (blocks[b].best >= kNotAcceptable) {
        const char* name = blocks[b].proposal->protocolId == 1   ? "IKE"
                           : blocks[b].proposal->protocolId == 2 ? "AH"
                                                                 : "ESP";
        log(IKE2_MSG_REJECTED_BY_POLICY, "IKE\tWhile parsing SA Payload: Proposal " + std::to_string(number) + " (" +
                                             name + ") rejected by Local Policy");
        group_ok = false;
      }
      last_rating = blocks[b].best;
    }
    if (!group_ok) {
      i = next;
      continue;
    }
    const uint32_t total = (set_rating & 0xFF) + last_rating;
    if (total < best_total) {
      best_total = total;
      if (used[0] && used[1]) {
        // One KE payload serves both blocks: their methods must agree.
        const IkeSaParams& a = blocks[0].bestParams;
        const IkeSaParams& c = blocks[1].bestParams;
        for (uint32_t s = SLOT_KE; s <= SLOT_AKE1 + 6; ++s) {
          if (a.values[s] != c.values[s]) {
            internal(402, s);
            return IKE2_SA_CHOSEN;
          }
        }
      }
      choice_.proposalNumber = number;
      choice_.chosen = static_cast<uint16_t>(protocols);
      for (int b = 0; b < 2; ++b) {
        choice_.block[b] = used[b] ? blocks[b].bestParams : IkeSaParams{};
        if (!used[b]) continue;
        ctx_.flag26 = (blocks[b].check.found & 0x2000) != 0;
        const ReceivedProposal& p = *blocks[b].proposal;
        if (child) {
          uint32_t spi = 0;
          const uint32_t bytes = p.spiSize == 4 ? 4 : std::min<uint32_t>(p.spiSize, 2);
          for (uint32_t k = 0; k < bytes; ++k) spi = spi << 8 | p.spi[k];
          ctx_.childSpi[b] = spi;
          if (!ctx_.hasKeState) {
            for (uint32_t s = SLOT_KE; s <= SLOT_AKE1 + 6; ++s) choice_.block[b].values[s] = 1;
          }
        } else if (ctx_.ikeSpi != nullptr && p.spiSize == 8) {
          std::memcpy(ctx_.ikeSpi, p.spi, 8);
        }
      }
      ctx_.ratingOut = blocks[used[0] ? 0 : 1].bestOut;
      if (total == 0) break;
    }
    i = next;
  }
  if (best_total < kNotAcceptable) return IKE2_SA_CHOSEN;
  if (ctx_.initiator) {
    log(IKE2_MSG_REPLY_MISMATCH, "IKE\tReturned parameters don't match sent parameters");
    text_.clear();
    return IKE2_SA_REPLY_REFUSED;
  }
  const std::vector<Ike2SaContext::IpcompEntry> none;
  log(IKE2_MSG_NO_PROPOSAL_CHOSEN,
      ike2_no_proposal_text(payload, length, ctx_.features,
                            child && ctx_.ipcompCandidates != nullptr ? *ctx_.ipcompCandidates : none));
  text_.clear();
  return IKE2_SA_NO_PROPOSAL;
}

}  // namespace

std::string ike2_ipcomp_offer_text(const std::vector<Ike2SaContext::IpcompEntry>& candidates) {
  std::string text = "IPCOMP{";
  char hex[16];
  for (const Ike2SaContext::IpcompEntry& e : candidates) {
    std::snprintf(hex, sizeof hex, "%X", e.values[0]);
    text += hex;
    text += ":Compression=";
    text += ike_compression_name(e.values[0], "UNKNOWN");
    text += "}";
  }
  return text;
}

std::string ike2_no_proposal_text(const uint8_t* payload, uint32_t length, uint32_t features,
                                  const std::vector<Ike2SaContext::IpcompEntry>& candidates) {
  IkeLogText offer;
  offer.verbosity = 2;
  ike2_print_sa_payload(payload, length, offer, features, nullptr);
  std::string ipcomp_text;
  if (!candidates.empty()) ipcomp_text = "\\\n\t" + ike2_ipcomp_offer_text(candidates);
  return "IKE\tNo Proposal chosen from the following:" + ipcomp_text + offer.text;
}

uint32_t ike2_process_sa_payload(Ike2SaContext& context, const uint8_t* payload, uint32_t length, IkeSaChoice& choice,
                                 std::string& error_text) {
  Processor processor(context, choice, error_text);
  return processor.run(payload, length);
}
