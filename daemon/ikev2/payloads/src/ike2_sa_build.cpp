// Building SA payloads: an initiator's proposals from a proposal set, a responder's chosen proposal, and the
// transform builders that map algorithm ids to transform ids.
#include "ike/alg_vocab.h"
#include "ikev2/payloads/ike2_sa_payload.h"

#include <wire/bytes.h>
#include <algorithm>

namespace {

constexpr uint32_t kPrivateIdBase = 65000;

struct Kind {
  uint8_t type;
  uint32_t mask;
  uint32_t slot;
  const char* name;
};
constexpr Kind kKinds[12] = {
    {1, 0x1, 2, "Encryption"}, {2, 0x2, 4, "PRF"},      {3, 0x4, 1, "Integrity"}, {4, 0x8, 5, "KE"},
    {6, 0x10, 6, "AKE1"},      {7, 0x20, 7, "AKE2"},    {8, 0x40, 8, "AKE3"},     {9, 0x80, 9, "AKE4"},
    {10, 0x100, 10, "AKE5"},   {11, 0x200, 11, "AKE6"}, {12, 0x400, 12, "AKE7"},  {5, 0x800, 4, "ESN"},
};

const char* ike_prohibited_cipher(uint32_t id) {
  switch (id) {
    case 11:
      return "NULL";
    case 21:
      return "NULL/AES-GMAC";
    case 34:
      return "NULL/KUZNECHIK-MGMAC";
    case 35:
      return "NULL/MAGMA-MGMAC";
    case 65530:
    case 65532:
    case 65500:
      return "GOST";
    default:
      return nullptr;
  }
}

// The name the skip message shows for a value; null when it has none.
const char* value_name(uint32_t kind, uint32_t value, bool ike) {
  switch (kind) {
    case 0:
      return ike_cipher_name(value, nullptr);
    case 1:
      return ike ? ike_prf_name(value, nullptr) : nullptr;
    case 2:
      return ike_integrity_name(value, nullptr);
    case 11:
      return nullptr;
    default:
      return ike_ke_name(value, nullptr);
  }
}

struct Writer {
  Ike2SaContext& ctx;
  std::vector<uint8_t>& out;
  bool own() const { return (ctx.features & 1) != 0; }
  void log(uint32_t id, const std::string& text) {
    if (ctx.log) ctx.log(id, text);
  }
  void status(uint32_t code, uint32_t detail) {
    if (ctx.internalCode != 0) return;
    ctx.internalCode = code;
    ctx.internalDetail = detail;
  }

  // One transform; false with the check's error when the value cannot be written. `aead_class`: the class of the
  // proposal's first cipher (0 none yet, 1 plain, 2 AEAD); a cipher of the other class is not written (true,
  // with `other` set).
  bool transform(uint32_t kind, uint32_t value, ProposalCheck& check, uint32_t& aead_class, bool& other) {
    const Kind& k = kKinds[kind];
    if (value != 1 && (check.allowed & k.mask) == 0) return true;
    check.typeName = k.name;
    uint32_t id = 0xFFFFFFFFu;
    bool key_length = false;
    if (kind == 0) {
      id = ike_alg_to_iana(IKE_TRANSFORM_ENCR, value, true);
      if (id != 0xFFFFFFFFu && ike_prohibited_cipher(id) != nullptr && check.protocolBit >= SA_PROTO_IKE) {
        if (check.error == 0) {
          check.error = PERR_ID_PROHIBITED;
          check.errorValue = value;
        }
        return false;
      }
      if (id != 0xFFFFFFFFu) {
        const bool aead = ike_cipher_is_aead(value);
        const uint32_t cls = aead ? 2 : 1;
        if (aead_class != 0 && aead_class != cls) {
          other = true;
          return true;
        }
        if (id == 11) check.mandatory |= TMASK_INTEG;
        if ((id >= 12 && id <= 21) || ((id >= 23 && id <= 27) && (value & 0xFF) != 16)) key_length = true;
        if (key_length && !ike_cipher_keylen_valid(value)) {
          if (check.error == 0) {
            check.error = PERR_CANNOT_WRITE_KEYLEN;
            check.errorValue = value;
          }
          return false;
        }
        aead_class = cls;
        if (aead) {
          check.allowed &= ~uint32_t{TMASK_INTEG};
          check.mandatory &= ~uint32_t{TMASK_INTEG};
        }
      }
    } else if (kind == 1) {
      id = ike_alg_to_iana(IKE_TRANSFORM_PRF, value, true);
      if (id == 65345) id = 9;
    } else if (kind == 2) {
      id = value == 1 ? 0 : ike_alg_to_iana(IKE_TRANSFORM_INTEG, value, true);
      if (id == 0 && check.protocolBit >= SA_PROTO_IKE && (check.allowed & TMASK_INTEG) != 0) {
        if (check.error == 0) {
          check.error = PERR_ID_PROHIBITED;
          check.errorValue = value;
        }
        return false;
      }
    } else if (kind == 11) {
      id = value == 1 ? 0 : value == 2 ? 1 : 0xFFFFFFFFu;
    } else {
      id = value == 1 ? 0 : ike_alg_to_iana(IKE_TRANSFORM_KE, value, true);
      if (id == 0 && kind == 3 && check.protocolBit >= SA_PROTO_IKE) {
        if (check.error == 0) {
          check.error = PERR_ID_PROHIBITED;
          check.errorValue = value;
        }
        return false;
      }
    }
    if (value == 0 || id == 0xFFFFFFFFu || (id >= kPrivateIdBase && !own())) {
      if (check.error == 0) {
        check.error = PERR_CANNOT_WRITE_ALG;
        check.errorValue = value;
      }
      return false;
    }
    const size_t at = out.size();
    out.insert(out.end(), {3, 0, 0, 8, k.type, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
    if (key_length) {
      const uint32_t byte = value & 0xFF;
      const uint32_t bits = (byte & 0x80) != 0 ? (byte & 0x7F) * 256 : byte * 8;
      out.insert(out.end(), {0x80, 0x0E, static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)});
      wire::store_be16(out.data() + at + 2, 12);
    }
    check.found |= k.mask;
    return true;
  }

  // One proposal of one protocol; values(slot) gives the values of a slot. Returns false when building must end
  // (a status is set); `written` tells whether the proposal stayed in the payload.
  template <class Values>
  bool proposal(uint8_t number, uint32_t protocol_bit, const uint8_t* spi, uint8_t spi_size, Values values,
                uint32_t& aead_class, bool& other, bool& written, size_t& header_at) {
    written = false;
    const uint8_t protocol_id = ike2_protocol_id_of_bit(protocol_bit);
    ProposalCheck check;
    if (!ike2_proposal_check_start(protocol_id, ctx.hasKeState, true, check)) {
      status(403, protocol_bit);
      return false;
    }
    header_at = out.size();
    out.insert(out.end(), {2, 0, 0, 0, number, protocol_id, spi_size, 0});
    if (spi_size != 0) out.insert(out.end(), spi, spi + spi_size);
    uint32_t transforms = 0;
    size_t last_transform = 0;
    for (uint32_t kind = 0; kind < 12; ++kind) {
      const Kind& k = kKinds[kind];
      if ((check.allowed & k.mask) == 0 && kind != 2) continue;
      std::vector<uint32_t> list = values(k.slot);
      if (list.empty() && (check.mandatory & k.mask) != 0 && (check.found & k.mask) == 0 &&
          (check.allowed & k.mask) != 0)
        list.push_back(0);
      for (uint32_t value : list) {
        if (kind == 2 && (check.allowed & TMASK_INTEG) == 0) {
          const char* name = value_name(kind, value, protocol_bit == SA_PROTO_IKE);
          log(IKE2_MSG_ALG_SKIPPED, std::string("IKE\tAlgorithm ") + (name != nullptr ? name : "?") +
                                        " cannot be used for transform Integrity in current context");
          continue;
        }
        check.mandatory &= ~uint32_t{TMASK_KEYLEN};
        const size_t before = out.size();
        if (!transform(kind, value, check, aead_class, other)) {
          const char* name = value_name(kind, value, protocol_bit == SA_PROTO_IKE);
          const uint16_t error = check.error;
          check.error = 0;
          if (error == PERR_ID_PROHIBITED || name != nullptr) {
            log(IKE2_MSG_ALG_SKIPPED, std::string("IKE\tAlgorithm ") + (name != nullptr ? name : "NONE") +
                                          " cannot be used for transform " + k.name + " in current context");
            continue;
          }
          status(error == PERR_CANNOT_WRITE_KEYLEN ? 117 : 100 + k.slot, value);
          out.resize(header_at);
          return false;
        }
        if (out.size() == before) continue;
        if (out.size() - before > 65535) {
          status(3, 0);
          return false;
        }
        last_transform = before;
        if (++transforms > 255) {
          status(5, transforms);
          return false;
        }
      }
    }
    const uint32_t missing = check.mandatory & ~check.found & 0xFFF;
    if (missing != 0 || transforms == 0) {
      std::string names;
      for (const Kind& k : kKinds) {
        if ((missing & k.mask) == 0) continue;
        if (names.find(k.name) != std::string::npos) continue;
        if (!names.empty()) names += ", ";
        names += k.name;
      }
      const char* pname = protocol_bit == SA_PROTO_IKE ? "IKE" : protocol_bit == SA_PROTO_AH ? "AH" : "ESP";
      log(IKE2_MSG_CANNOT_FORM, "IKE\tCannot form Proposal #" + std::to_string(number) + " (" + pname +
                                    ") - no mandatory Transform(s): " + names);
      out.resize(header_at);
      return true;
    }
    out[last_transform] = 0;
    const size_t size = out.size() - header_at;
    if (size > 65535) {
      status(2, static_cast<uint32_t>(size));
      return false;
    }
    wire::store_be16(out.data() + header_at + 2, static_cast<uint16_t>(size));
    out[header_at + 7] = static_cast<uint8_t>(transforms);
    written = true;
    return true;
  }
};

std::vector<uint32_t> set_values(const IkeSaSingleProposal& set, uint32_t protocol, uint32_t k, uint32_t slot) {
  std::vector<uint32_t> values;
  const uint32_t n = set.count(protocol, slot, k);
  for (uint32_t i = 0; i < n; ++i) values.push_back(set.get(protocol, slot, k, i));
  return values;
}

}  // namespace

bool ike2_build_sa_payload(Ike2SaContext& context, const IkeSaSingleProposal* set, IkeSaChoice& choice,
                           std::vector<uint8_t>& out) {
  const size_t start = out.size();
  out.insert(out.end(), {0, 0, 0, 0});
  Writer w{context, out};
  size_t last_header = 0;
  bool any = false;
  auto spi_of = [&](uint32_t bit, uint8_t(&bytes)[8], uint8_t& size) {
    size = 0;
    if (bit == SA_PROTO_IKE) {
      if (context.ikeSpi != nullptr) {
        std::copy(context.ikeSpi, context.ikeSpi + 8, bytes);
        size = 8;
      }
    } else {
      const uint32_t spi = context.childSpi[bit == SA_PROTO_ESP ? 1 : 0];
      for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(spi >> (24 - 8 * i));
      size = 4;
    }
  };
  // One proposal number: its protocols in the order IKE, AH, ESP; a second pass with the other cipher class when
  // the first skipped ciphers of it.
  auto write_number = [&](uint8_t& number, const std::vector<std::pair<uint32_t, uint32_t>>& parts) -> bool {
    uint32_t aead_class = 0;
    for (int pass = 0; pass < 2; ++pass) {
      bool other = false, wrote = false;
      const size_t rollback = out.size();
      for (const auto& part : parts) {
        // Plain names: the lambda below uses them, and clang before 16 cannot capture structured bindings.
        const uint32_t bit = part.first, k = part.second;
        uint8_t spi[8];
        uint8_t spi_size;
        spi_of(bit, spi, spi_size);
        auto values = [&](uint32_t slot) -> std::vector<uint32_t> {
          if (set != nullptr) return set_values(*set, bit, k, slot);
          const IkeSaParams& params = choice.block[bit == SA_PROTO_ESP ? 1 : 0];
          if (params.values[slot] == 0) return {};
          return {params.values[slot]};
        };
        bool written = false;
        size_t header = 0;
        if (!w.proposal(number, bit, spi, spi_size, values, aead_class, other, written, header)) return false;
        if (!written) {
          // A bundle without one of its protocols is not offered.
          out.resize(rollback);
          wrote = false;
          break;
        }
        wrote = true;
        last_header = header;
      }
      if (wrote) {
        any = true;
        if (set != nullptr) ++number;
      }
      if (!other || set == nullptr) break;
      // The ciphers skipped were of the other class.
      aead_class = aead_class == 2 ? 1 : 2;
    }
    return true;
  };
  // IPComp travels by notification; the SA payload only settles its transform byte (initiator) or this side's CPI
  // of the chosen entry (responder).
  if (context.ipcompCandidates != nullptr) {
    if (set != nullptr) {
      bool first = true;
      for (uint32_t k = 0; k < set->proposalCount(SA_PROTO_IPCOMP); ++k) {
        for (uint32_t n = 0; n < set->count(SA_PROTO_IPCOMP, 0, k); ++n) {
          const uint32_t value = set->get(SA_PROTO_IPCOMP, 0, k, n);
          if (value == 0) {
            context.internalCode = 100;
            context.internalDetail = 0;
            out.resize(start);
            return false;
          }
          if (first) {
            context.ipcompTransform = static_cast<uint8_t>(value);
            first = false;
          } else if (value != context.ipcompTransform) {
            context.internalCode = 407;
            context.internalDetail = value;
            out.resize(start);
            return false;
          }
        }
      }
    } else if (context.ipcompChosen < context.ipcompCandidates->size()) {
      Ike2SaContext::IpcompEntry& entry = (*context.ipcompCandidates)[context.ipcompChosen];
      uint32_t cpi = context.findInboundCpi ? context.findInboundCpi(entry) : 0;
      if (cpi == 0 && context.drawCpi) cpi = context.drawCpi();
      entry.cpi = cpi;
      context.ipcompCpi = cpi;
    }
  }
  if (set != nullptr) {
    const uint32_t protocols = set->protocols();
    if ((protocols & SA_PROTO_IKE) != 0 && (protocols & (SA_PROTO_AH | SA_PROTO_ESP)) != 0) {
      context.internalCode = 401;
      context.internalDetail = protocols;
      return false;
    }
    choice.chosen = static_cast<uint16_t>(protocols);
    uint8_t number = 1;
    if ((protocols & SA_PROTO_IKE) != 0) {
      for (uint32_t k = 0; k < set->proposalCount(SA_PROTO_IKE); ++k)
        if (!write_number(number, {{SA_PROTO_IKE, k}})) return false;
    } else {
      const uint32_t ah = (protocols & SA_PROTO_AH) != 0 ? set->proposalCount(SA_PROTO_AH) : 0;
      const uint32_t esp = (protocols & SA_PROTO_ESP) != 0 ? set->proposalCount(SA_PROTO_ESP) : 0;
      if (ah == 0 && esp == 0) {
        context.internalCode = 403;
        context.internalDetail = protocols;
        return false;
      }
      // AH advances fastest, then ESP.
      for (uint32_t e = 0; e < std::max(esp, 1u); ++e) {
        for (uint32_t a = 0; a < std::max(ah, 1u); ++a) {
          std::vector<std::pair<uint32_t, uint32_t>> parts;
          if (ah != 0) parts.emplace_back(SA_PROTO_AH, a);
          if (esp != 0) parts.emplace_back(SA_PROTO_ESP, e);
          if (!write_number(number, parts)) return false;
        }
      }
    }
  } else {
    if (choice.proposalNumber == 0) {
      context.internalCode = 4;
      return false;
    }
    std::vector<std::pair<uint32_t, uint32_t>> parts;
    for (uint32_t bit : {uint32_t{SA_PROTO_IKE}, uint32_t{SA_PROTO_AH}, uint32_t{SA_PROTO_ESP}})
      if ((choice.chosen & bit) != 0) parts.emplace_back(bit, 0);
    uint8_t number = choice.proposalNumber;
    if (!write_number(number, parts)) return false;
  }
  if (!any) {
    context.internalCode = 401;
    context.internalDetail = choice.chosen;
    out.resize(start);
    return false;
  }
  out[last_header] = 0;
  const size_t size = out.size() - start;
  if (size > 65535) {
    context.internalCode = 1;
    context.internalDetail = static_cast<uint32_t>(size);
    return false;
  }
  wire::store_be16(out.data() + start + 2, static_cast<uint16_t>(size));
  return true;
}
