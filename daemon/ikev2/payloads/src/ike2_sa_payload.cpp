#include "ikev2/payloads/ike2_sa_payload.h"

#include "ike/alg_vocab.h"
#include "ike/helpers.h"
#include "ikev2/payloads/ike2_id_auth.h"
#include "ikev2/payloads/ike2_ke_payload.h"
#include "ikev2/payloads/ike2_ts.h"
#include "ike/in_message.h"
#include "ike/log_text.h"
#include "ike/payload_print.h"

#include <wire/bytes.h>
#include <algorithm>
#include <bitset>
#include <cstring>

namespace {

// Private transform ids, recognised only towards a peer running this system.
constexpr uint32_t kPrivateIdBase = 65000;

// The twelve validation passes in their order.
struct Pass {
  uint8_t type;
  uint32_t mask;
  uint32_t slot;
  const char* name;
};
constexpr Pass kPasses[12] = {
    {1, TMASK_ENCR, SLOT_ENCRYPTION, "Encryption"},
    {2, TMASK_PRF, SLOT_PRF, "PRF"},
    {3, TMASK_INTEG, SLOT_INTEGRITY, "Integrity"},
    {4, TMASK_KE, SLOT_KE, "KE"},
    {6, 0x10, 6, "AKE1"},
    {7, 0x20, 7, "AKE2"},
    {8, 0x40, 8, "AKE3"},
    {9, 0x80, 9, "AKE4"},
    {10, 0x100, 10, "AKE5"},
    {11, 0x200, 11, "AKE6"},
    {12, 0x400, 12, "AKE7"},
    {5, TMASK_ESN, SLOT_ESN, "ESN"},
};

const char* protocol_name(uint32_t protocol_id) {
  switch (protocol_id) {
    case 1:
      return "IKE";
    case 2:
      return "AH";
    case 3:
      return "ESP";
    default:
      return nullptr;
  }
}

void set_error(ProposalCheck& check, uint16_t code, uint32_t value, const char* id_name = nullptr) {
  if (check.error != 0) return;
  check.error = code;
  check.errorValue = value;
  check.idName = id_name;
}

// Encryption ids that IKE must not use, with the names the error shows.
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
      return "GOST28147.89DIVER-CBC";
    case 65532:
      return "GOST28147.89DIVER-CTR";
    case 65500:
      return "GOST28147.89-DUMMY-CTR";
    default:
      return nullptr;
  }
}

// Common start of a validator: the id's algorithm, or false with error 6 or 7.
bool lookup(uint32_t type, const Ike2Transform& t, uint32_t features, ProposalCheck& check, IkeAlgId& alg) {
  const bool own = (features & 1) != 0;
  if (t.id >= kPrivateIdBase && !own) {
    set_error(check, PERR_INVALID_ID, t.id);
    return false;
  }
  if (const char* name = ike_iana_unsupported_name(type, t.id)) {
    set_error(check, PERR_UNSUPPORTED_ID, t.id, name);
    return false;
  }
  alg = ike_iana_to_alg(type, t.id, true);
  if (alg == 0) {
    set_error(check, PERR_INVALID_ID, t.id);
    return false;
  }
  return true;
}

struct AttrContext {
  ProposalCheck* check;
  IkeSaParams* cand;
};

bool attr_key_length(const uint8_t* attribute, uint32_t, IkeAttrCheck* ac, void* context) {
  auto* ctx = static_cast<AttrContext*>(context);
  const uint32_t type = wire::load_be16(attribute) & 0x7FFF;
  if (type != 14) {
    if (ac->error == 0) {
      ac->error = PERR_INVALID_ATTR_TYPE;
      ac->detail = type;
    }
    return false;
  }
  ac->found |= TMASK_KEYLEN;
  ctx->check->typeName = "Key.Len";
  const uint32_t bits = (attribute[0] & 0x80) != 0 ? wire::load_be16(attribute + 2) : 0;
  // Not a length any cipher could have: the transform is dropped without a text.
  if (bits > 2040 || bits % 8 != 0) return false;
  IkeAlgId& id = ctx->cand->values[SLOT_ENCRYPTION];
  id = (id & ~0xFFu) | ike2_keylen_encode(bits);
  if (!ike_cipher_keylen_valid(id)) {
    if (ac->error == 0) {
      ac->error = PERR_INVALID_ATTR_VALUE;
      ac->detail = bits;
    }
    return false;
  }
  return true;
}

bool attr_refuse(const uint8_t* attribute, uint32_t, IkeAttrCheck* ac, void*) {
  if (ac->error == 0) {
    ac->error = PERR_INVALID_ATTR_TYPE;
    ac->detail = wire::load_be16(attribute) & 0x7FFF;
  }
  return false;
}

// The attributes of a transform against the check's Key Length bits.
bool validate_attrs(const Ike2Transform& t, ProposalCheck& check, IkeSaParams& cand, bool key_length) {
  // Each cipher answers for its own Key Length: one given to an earlier cipher does not count against a later one
  // that takes none (strongSwan's default offer lists AES with lengths, then ChaCha20-Poly1305 and 3DES).
  IkeAttrCheck ac{key_length ? check.found & ~uint32_t{TMASK_KEYLEN} : check.found, check.allowed, check.mandatory, 0,
                  0};
  AttrContext ctx{&check, &cand};
  // Only Encryption transforms answer for the Key Length bit; the others refuse every attribute.
  const bool ok = ike_attrs_validate(t.attributes, t.attributesLength, &ac, key_length ? uint32_t{TMASK_KEYLEN} : 0u, 0,
                                     &ctx, key_length ? attr_key_length : attr_refuse);
  check.found = ac.found;
  if (!ok && ac.error != 0) {
    if (ac.error == PERR_MANDATORY_MISSING || ac.error == PERR_PROHIBITED_HERE) check.typeName = "Key.Len";
    set_error(check, static_cast<uint16_t>(ac.error), ac.detail);
  }
  return ok;
}

void begin(ProposalCheck& check, uint32_t slot, const char* name) {
  check.transformType = static_cast<uint16_t>(slot);
  check.typeName = name;
}

}  // namespace

bool ike2_check_sa_payload(IkeInMessage& message, const uint8_t* payload, uint32_t length) {
  if (payload == nullptr || length < 5) return false;
  uint32_t at = 4, previous = 0;
  bool first = true;
  for (;;) {
    const uint32_t left = length - at;
    if (left < 8) return false;
    const uint8_t* p = payload + at;
    const uint32_t size = wire::load_be16(p + 2);
    if (size < 8 || size > left) return false;
    if (p[0] != 0 && p[0] != 2) {
      message.setError(146, IKE_NOTIFY_MALFORMED, p[0]);
      return false;
    }
    const uint32_t spi_size = p[6];
    if (spi_size > 8) {
      message.setError(147, IKE_NOTIFY_MALFORMED, spi_size);
      return false;
    }
    if (size - 8 < spi_size) return false;
    const uint32_t number = p[4];
    if (first) {
      if (number == 0) {
        message.setError(149, IKE_NOTIFY_MALFORMED, 0);
        return false;
      }
      if (!message.isResponse() && number != 1) message.addFlaws(IKE_FLAW_PROPOSAL_NUMBERING);
    } else if (number != previous && number != previous + 1) {
      message.setError(149, IKE_NOTIFY_MALFORMED, previous << 8 | number);
      return false;
    }
    previous = number;
    first = false;
    const uint32_t count = p[7];
    if (count == 0) {
      message.setError(150, IKE_NOTIFY_MALFORMED, 0);
      return false;
    }
    uint32_t t_at = 8 + spi_size, used = 0;
    while (t_at < size) {
      const uint32_t t_left = size - t_at;
      if (t_left < 8) return false;
      const uint8_t* t = p + t_at;
      const uint32_t t_size = wire::load_be16(t + 2);
      if (t_size < 8 || t_size > t_left) return false;
      if (t[0] != 0 && t[0] != 3) {
        message.setError(146, IKE_NOTIFY_MALFORMED, 0x100u | t[0]);
        return false;
      }
      if (!ike_attrs_check_layout(t + 8, t_size - 8, false)) {
        message.setError(152, IKE_NOTIFY_MALFORMED, t_size);
        return false;
      }
      if (t[1] != 0 || t[5] != 0) message.addFlaws(IKE_FLAW_RESERVED_BITS);
      ++used;
      t_at += t_size;
      if (t[0] == 0) break;
      if (used == count) {
        message.setError(146, IKE_NOTIFY_MALFORMED, 0x100u | 3);
        return false;
      }
    }
    if (t_at != size || used != count) return false;
    at += size;
    if (p[0] == 0) return true;
    if (at >= length) return false;
  }
}

bool ike2_check_payload_body(IkeInMessage& message, uint32_t type, const uint8_t* payload, uint32_t length) {
  switch (type) {
    case 33:
      return ike2_check_sa_payload(message, payload, length);
    case 34:
      return ike2_check_ke_payload(message, payload, length);
    case 35:
    case 36:
      return ike2_check_id_payload(message, payload, length);
    case 39:
      return ike2_check_auth_payload(message, payload, length);
    case 48:
      return ike2_check_eap_payload(payload, length) == 0;
    // TSi and TSr are checked where they are read: a malformed one refuses the Child SA (TS_UNACCEPTABLE), not
    // the message that carries it.
    default:
      return true;
  }
}

// --- Transform validators ---

bool ike2_check_encr_transform(const Ike2Transform& t, uint32_t features, ProposalCheck& check, IkeSaParams& cand) {
  begin(check, SLOT_ENCRYPTION, "Encryption");
  IkeAlgId alg = 0;
  if (!lookup(IKE_TRANSFORM_ENCR, t, features, check, alg)) return false;
  if (const char* name = ike_prohibited_cipher(t.id); name != nullptr && check.protocolBit >= SA_PROTO_IKE) {
    set_error(check, PERR_ID_PROHIBITED, t.id, name);
    return false;
  }
  if (t.id == 11) check.mandatory |= TMASK_INTEG;
  if (ike_cipher_is_aead(alg)) check.allowed &= ~uint32_t{TMASK_INTEG};
  check.allowed &= ~uint32_t{TMASK_KEYLEN};
  check.mandatory &= ~uint32_t{TMASK_KEYLEN};
  if (t.id >= 12 && t.id <= 21) {
    check.allowed |= TMASK_KEYLEN;
    check.mandatory |= TMASK_KEYLEN;
  } else if (t.id >= 23 && t.id <= 27) {
    check.allowed |= TMASK_KEYLEN;
  }
  cand.values[SLOT_ENCRYPTION] = alg;
  return validate_attrs(t, check, cand, true);
}

bool ike2_check_prf_transform(const Ike2Transform& t, uint32_t features, ProposalCheck& check, IkeSaParams& cand) {
  begin(check, SLOT_PRF, "PRF");
  IkeAlgId alg = 0;
  if (t.id == 0) {
    set_error(check, PERR_INVALID_ID, 0);
    return false;
  }
  if (!lookup(IKE_TRANSFORM_PRF, t, features, check, alg)) return false;
  cand.values[SLOT_PRF] = alg;
  return validate_attrs(t, check, cand, false);
}

bool ike2_check_integ_transform(const Ike2Transform& t, uint32_t features, ProposalCheck& check, IkeSaParams& cand) {
  begin(check, SLOT_INTEGRITY, "Integrity");
  IkeAlgId alg = 0;
  if (t.id == 0 && check.protocolBit >= SA_PROTO_IKE && (check.allowed & TMASK_INTEG) != 0) {
    set_error(check, PERR_ID_PROHIBITED, 0, "NONE");
    return false;
  }
  if (!lookup(IKE_TRANSFORM_INTEG, t, features, check, alg)) return false;
  cand.values[SLOT_INTEGRITY] = alg;
  return validate_attrs(t, check, cand, false);
}

namespace {

bool check_ke_like(uint32_t slot, const char* name, const Ike2Transform& t, uint32_t features, ProposalCheck& check,
                   IkeSaParams& cand) {
  begin(check, slot, name);
  IkeAlgId alg = 0;
  if (t.id == 0 && slot == SLOT_KE && check.protocolBit >= SA_PROTO_IKE) {
    set_error(check, PERR_ID_PROHIBITED, 0, "NONE");
    return false;
  }
  if (!lookup(IKE_TRANSFORM_KE, t, features, check, alg)) return false;
  cand.values[slot] = alg;
  return validate_attrs(t, check, cand, false);
}

}  // namespace

bool ike2_check_ke_transform(const Ike2Transform& t, uint32_t features, ProposalCheck& check, IkeSaParams& cand) {
  return check_ke_like(SLOT_KE, "KE", t, features, check, cand);
}

bool ike2_check_ake_transform(uint32_t n, const Ike2Transform& t, uint32_t features, ProposalCheck& check,
                              IkeSaParams& cand) {
  if (n < 1 || n > 7) return false;
  return check_ke_like(SLOT_AKE1 + n - 1, kPasses[3 + n].name, t, features, check, cand);
}

bool ike2_check_esn_transform(const Ike2Transform& t, uint32_t, ProposalCheck& check, IkeSaParams& cand) {
  begin(check, SLOT_ESN, "ESN");
  if (t.id > 1) {
    set_error(check, PERR_INVALID_ID, t.id);
    return false;
  }
  cand.values[SLOT_ESN] = t.id + 1u;
  return validate_attrs(t, check, cand, false);
}

// --- Texts ---

std::string ike2_transform_mask_text(uint32_t mask) {
  if (mask == 0) return "Parameter ";
  const uint32_t bit = mask & (~mask + 1);
  if (bit == TMASK_KEYLEN) return "Attribute Type <Key.Len>";
  for (const Pass& pass : kPasses) {
    if (pass.mask == bit) return std::string("Transform Type <") + pass.name + ">";
  }
  return "Parameter ";
}

bool ike2_proposal_error_text(uint32_t features, uint8_t proposal_number, uint8_t protocol_id, ProposalCheck& check,
                              std::string& text) {
  if (check.error == 0) return false;
  const char* protocol = protocol_name(protocol_id);
  text += "Proposal " + std::to_string(proposal_number) + " (" +
          (protocol != nullptr ? std::string(protocol) : std::to_string(protocol_id)) + "): ";
  const std::string value = std::to_string(check.errorValue);
  const std::string name = check.typeName != nullptr ? check.typeName : "";
  const std::string id_name = check.idName != nullptr ? check.idName : "";
  switch (check.error) {
    case PERR_INVALID_PROTOCOL:
      text += "Invalid Protocol (" + value + "). Proposal";
      break;
    case PERR_INAPPROPRIATE_PROTOCOL:
      text += "Inappropriate or duplicated Protocol <" + name + ">. Proposal";
      break;
    case PERR_INVALID_SPI_SIZE:
      text += "Invalid SPI Size (" + value + ") for Protocol <" + name + ">. Proposal";
      break;
    case PERR_INVALID_TRANSFORM_TYPE:
      text += "Invalid Transform Type (" + value + "). Proposal";
      break;
    case PERR_TYPE_PROHIBITED:
      text += "Transform Type <" + name + "> is prohibited here. Proposal";
      break;
    case PERR_INVALID_ID:
      text += "Invalid Transform ID (" + value + ") for Transform Type <" + name + ">. Transform";
      break;
    case PERR_UNSUPPORTED_ID:
      text += "Unsupported Transform ID <" + id_name + "> for Transform Type <" + name + ">. Transform";
      break;
    case PERR_ID_PROHIBITED:
      text += "Transform ID <" + id_name + "> is prohibited for Transform Type <" + name + "> here. Transform";
      break;
    case PERR_KE_DIFFER:
      text += "Proposed Key Exchange Methods differ in bundled Proposals. Proposal";
      break;
    case PERR_AEAD_MIXED:
      text += "Both Encryption and AEAD algorithms are mixed in one Proposal.";
      break;
    case PERR_ONLY_NONE: {
      // The Integrity and KE passes name the id as the printers do.
      const uint32_t pass = check.errorValue >> 16, id = check.errorValue & 0xFFFF;
      std::string id_text;
      const bool own = (features & 1) != 0;
      if (pass == 2) {
        const IkeAlgId alg = ike_iana_to_alg(IKE_TRANSFORM_INTEG, id, own);
        id_text = alg != 0 ? ike_integrity_name(alg, "") : std::to_string(id);
      } else if (pass == 3) {
        const IkeAlgId alg = ike_iana_to_alg(IKE_TRANSFORM_KE, id, own);
        id_text = alg != 0 ? ike_ke_name(alg, "") : std::to_string(id);
      }
      text += "Unexpected Transform ID <" + id_text + "> for Transform Type <" + name +
              "> when only <NONE> Transform ID is allowed. Proposal";
      break;
    }
    case PERR_INVALID_ATTR_TYPE:
      text += "Invalid Attribute Type (" + value + ") for Transform Type <" + name + ">. Transform";
      break;
    case PERR_INVALID_ATTR_VALUE:
      text += "Invalid Value (" + value + ") for Attribute Type <" + name + ">. Transform";
      break;
    case PERR_MANDATORY_MISSING:
      text += "Mandatory " + ike2_transform_mask_text(check.errorValue) + " is not found. Proposal";
      break;
    case PERR_PROHIBITED_HERE:
      text += ike2_transform_mask_text(check.errorValue) + " is prohibited here. Transform";
      break;
    case PERR_AKE_NO_INTERMEDIATE:
      text +=
          "Transform Type <" + name + "> cannot be used, because <Intermediate> exchange is not negotiated. Proposal";
      break;
    case PERR_AKE_NO_KE:
      text += "Transform Type <" + name +
              "> cannot be used, because Transform <KE> is either not present or is <NONE>. Proposal";
      break;
    default:
      break;
  }
  check.error = 0;
  check.errorValue = 0;
  check.idName = nullptr;
  return true;
}
