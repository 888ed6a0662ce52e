// Algorithm matching and the rating of negotiated IKE SA transforms.
#include <ike/alg_vocab.h>
#include <lp_cfg/installed.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <policy/ike_proposals.h>

#include "ike_policy_log.h"

using namespace LPCFG;

namespace {

// A key length as the matching rule compares it: bytes, or units of 32 with bit 7, cut to 8 bits.
uint8_t keyLength8(uint32_t id) {
  // With bit 7 set the low seven bits count units of 32: 0x84 gives 4 * 32 = 128, while 0x10 gives
  // 16.
  const uint32_t low = id & 0x7F;
  return static_cast<uint8_t>((id & 0x80) ? low * 32 : low);
}

}  // namespace

bool lp_verbose() { return ZOZIDUV::server.LOG.VERBOSE_MODE_ON.get(); }

uint64_t lp_alg_traffic_limit(const alg_t& entry) {
  const uint64_t v = entry.pluginValue;
  // A value that fits in 32 bits and agrees with the entry's own id in bits 8 to 28 is taken for
  // an algorithm id, not a limit, and reported as none. For algId 0x00010C80, a value of
  // 0x00010C10 gives 0, since both mask to 0x00010C00.
  if (v != 0 && v <= 0xFFFFFFFFu && entry.algId != 0 &&
      (static_cast<uint32_t>(v) & 0x1FFFFF00u) == (entry.algId & 0x1FFFFF00u))
    return 0;
  return v;
}

uint32_t lp_alg_exchange_limit(const alg_t& entry) { return entry.pluginFlags; }

// Compares the algorithm in bits 8 to 28 and then the key length from the low byte; the top three
// bits are ignored. An inactive entry matches nothing.
bool lp_alg_entry_matches(const alg_t& entry, IkeAlgId id) {
  if (!entry.available) return false;
  if ((entry.algId & 0x1FFFFF00u) != (id & 0x1FFFFF00u)) return false;
  const uint8_t own = keyLength8(entry.algId);
  // An entry with key length 0 accepts every length of its algorithm. The reverse does not hold:
  // an id without a length fails against an entry that has one.
  return own == 0 || own == keyLength8(id);
}

// The first match in list order wins, and found is left untouched when there is none. The accept
// position is not consulted, so entries after ACCEPT match as well.
bool lp_alg_list_contains(const alg_list_t& list, IkeAlgId id, const alg_t** found) {
  for (const alg_t* a : list.algs) {
    if (a != nullptr && lp_alg_entry_matches(*a, id)) {
      if (found) *found = a;
      return true;
    }
  }
  return false;
}

namespace {

// The smaller of two limits where 0 is none.
template <class T>
T smallerLimit(T a, T b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return a < b ? a : b;
}

}  // namespace

// The section must allow the negotiated algorithms together. fill is written only after all checks
// have passed, so a failed match leaves the caller's transform unchanged and the next section can
// be tried with it.
bool lp_params_ike_matches(const params_ike_t& p, IkeAlgId cipher, IkeAlgId prf, IkeAlgId integrity, IkeAlgId ke,
                           const IkeAlgId ake[7], IkeSaTransform* fill, const idref* ref) {
  const alg_t* c = nullptr;
  if (!lp_alg_list_contains(p.cipher, cipher, &c)) return false;
  if (!lp_alg_list_contains(p.prf, prf)) return false;
  // Id 0 skips this check. When the section lists no integrity algorithm, id 1 is the one other
  // value that passes.
  if (integrity != 0) {
    if (!p.integrity.algs.empty()) {
      if (!lp_alg_list_contains(p.integrity, integrity)) return false;
    } else if (integrity != 1) {
      return false;
    }
  }
  if (p.group.algs.empty() || !lp_alg_list_contains(p.group, ke)) return false;
  for (int n = 0; n < 7; ++n) {
    // A null ake array is treated as seven zeros. A slot whose list is empty sets no condition
    // here.
    const IkeAlgId v = ake != nullptr ? ake[n] : 0;
    if (!p.ake[n].algs.empty() && !lp_alg_list_contains(p.ake[n], v)) return false;
  }
  if (fill != nullptr) {
    // A side without a limit leaves the choice to the other: 3600 in the rule with nothing
    // requested gives 3600, and a request of 1800 gives 1800.
    fill->lifeSeconds = smallerLimit<uint32_t>(p.expiry_time, fill->requestedSeconds);
    uint64_t traffic = smallerLimit<uint64_t>(p.expiry_traffic, fill->requestedTraffic);
    const uint64_t limit = lp_alg_traffic_limit(*c);
    // The limit of the matched cipher entry caps the result and also replaces a missing limit.
    if (limit != 0 && (traffic == 0 || traffic > limit)) {
      traffic = limit;
      LspLogMessage m(412);
      if (ref) lp_log_set_idref(m, *ref);
      m.u32(static_cast<uint32_t>(limit)).text(c->name);
    }
    fill->lifeTraffic = traffic;
    fill->exchangeLimit = lp_alg_exchange_limit(*c);
  }
  return true;
}

namespace {

// Follows the chain of entries sharing an id, which ends either at null or back at the head. The
// head is read before any test, so it must not be null.
const alg_t* firstActive(const alg_t* head) {
  const alg_t* a = head;
  do {
    if (a->available) return a;
    a = a->sameIdNext;
  } while (a != nullptr && a != head);
  return nullptr;
}

// Visits the whole chain even after an active entry, so the text gets each inactive name.
void walkInactive(const alg_t* head, std::string& text) {
  const alg_t* a = head;
  do {
    if (!a->available) text += a->name + ", ";
    a = a->sameIdNext;
  } while (a != nullptr && a != head);
}

void dropLastSeparator(std::string& text) {
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, ", ") == 0) text.resize(text.size() - 2);
}

}  // namespace

void lp_print_cipher(std::string& out, IkeAlgId id) {
  const char* name = ike_cipher_name(id, nullptr);
  if (name != nullptr) {
    out += name;
  } else if (id == 0) {
    out += "Undefined";
  } else {
    out += "unknown(";
    lp_hex_bytes(out, id);
    out += ")";
  }
  // The length is in bytes, so 16 prints as "(128 bit)"; 0 prints nothing.
  const uint32_t bytes = ike_alg_keylen_attr(id);
  if (bytes != 0) out += "(" + std::to_string(bytes * 8) + " bit)";
}

// nameOf is called with a null default so that an unknown id can be told from a known one and
// printed in hex.
void lp_print_alg(std::string& out, const char* (*nameOf)(IkeAlgId, const char*), IkeAlgId id) {
  const char* name = nameOf(id, nullptr);
  if (name != nullptr) {
    out += name;
  } else if (id == 0) {
    out += "undefined";
  } else {
    out += "unknown(";
    lp_hex_bytes(out, id);
    out += ")";
  }
}

// All seven ake slots are printed, unused ones as "undefined", and numbered from 1.
void lp_print_ike2_transform(std::string& out, const IkeSaTransform& x, bool responder) {
  out += "IKEv2 ";
  out += responder ? "responder" : "initiator";
  out += ", encr: ";
  lp_print_cipher(out, x.cipher);
  out += ", integrity: ";
  lp_print_alg(out, ike_integrity_name, x.integrity);
  out += ", prf: ";
  lp_print_alg(out, ike_prf_name, x.prf);
  out += ", ke: ";
  lp_print_alg(out, ike_ke_name, x.ke);
  for (int n = 0; n < 7; ++n) {
    out += ", ake" + std::to_string(n + 1) + ": ";
    lp_print_alg(out, ike_ke_name, x.ake[n]);
  }
}

// Works in two passes: first each id must exist in the algorithm table, then each needs an active
// entry. On success found holds slot 0 cipher, 1 PRF, 2 integrity, 3 KE and 4 to 10 ake. These
// pointers lead into the table, so the caller keeps the shared lock while using them.
uint32_t lp_check_ike_algs_present(const alg_t* found[11], IkeAlgId cipher, IkeAlgId prf, IkeAlgId integrity,
                                   IkeAlgId ke, const IkeAlgId ake[7], std::string& text, const idref* ref) {
  const alg_table_t& table = lsp_algorithms();
  uint32_t code = LP_NO_RATING;
  text.clear();
  for (int i = 0; i < 11; ++i) found[i] = nullptr;
  struct Probe {
    IkeAlgId id;
    uint32_t kind;
    uint32_t bit;
    const char* (*nameOf)(IkeAlgId, const char*);
    int slot;
    const alg_t* head;
  };
  std::vector<Probe> probes;
  probes.push_back({cipher, 0, LP_MISSING_CIPHER, nullptr, 0, nullptr});
  probes.push_back({ke, 4, LP_MISSING_KE, ike_ke_name, 3, nullptr});
  // With a PRF id of 0 only cipher and KE are looked up; integrity and the ake values are passed
  // over too.
  if (prf != 0) {
    probes.push_back({prf, 2, LP_MISSING_PRF, ike_prf_name, 1, nullptr});
    if (integrity != 0 && integrity != 1)
      probes.push_back({integrity, 3, LP_MISSING_INTEGRITY, ike_integrity_name, 2, nullptr});
    for (uint32_t n = 0; n < 7; ++n) {
      const IkeAlgId v = ake != nullptr ? ake[n] : 0;
      // Values 0 and 1 are not looked up, as with integrity above.
      if (v != 0 && v != 1)
        probes.push_back({v, 4, LP_MISSING_AKE1 << n, ike_ke_name, static_cast<int>(4 + n), nullptr});
    }
  }
  for (Probe& p : probes) {
    p.head = lsp_algorithms_find(table, p.id, p.kind, 0);
    if (p.head != nullptr) continue;
    if (p.kind == 0) {
      lp_print_cipher(text, p.id);
      // The cipher is the first probe, so this plain assignment cannot drop a bit set for another
      // algorithm.
      code = LP_MISSING_CIPHER;
    } else {
      lp_print_alg(text, p.nameOf, p.id);
      code |= p.bit;
    }
    text += ", ";
  }
  // Returns before the second pass, which needs a head for each probe; found is still all null
  // here.
  if (code != LP_NO_RATING) {
    dropLastSeparator(text);
    text += " - not found in LSP ";
    return code;
  }
  for (Probe& p : probes) {
    // Inactive names are gathered even when another entry of the same id is active, so message 506
    // can appear on a successful check.
    walkInactive(p.head, text);
    const alg_t* active = firstActive(p.head);
    if (active != nullptr) {
      found[p.slot] = active;
    } else if (p.kind == 0) {
      code = LP_MISSING_CIPHER;
    } else {
      code |= p.bit;
    }
  }
  if (!text.empty()) {
    dropLastSeparator(text);
    LspLogMessage m(506);
    if (ref) lp_log_set_idref(m, *ref);
    m.text(text);
  }
  if (code == LP_NO_RATING) return code;
  text += " - not found in Vuzaro Plugins ";
  return code;
}

namespace {

// Cipher, PRF and KE are printed even when empty; integrity and ake appear only if they were
// found.
void printTransformNames(std::string& out, const alg_t* const found[11]) {
  auto name = [](const alg_t* a) { return a != nullptr ? a->name : std::string(); };
  out += "cipher=" + name(found[0]);
  if (found[2] != nullptr) out += ", integrity=" + found[2]->name;
  out += ", prf=" + name(found[1]);
  out += ", ke=" + name(found[3]);
  for (int n = 0; n < 7; ++n)
    if (found[4 + n] != nullptr) out += ", ake" + std::to_string(n + 1) + "=" + found[4 + n]->name;
}

}  // namespace

// Checks that the algorithms exist one by one, then that a single params_ike section of the
// installed policy holds them together. A match also writes that section's limits into x. A result
// other than the two ratings is the set of missing algorithms.
uint32_t lp_check_params_ike_grouping(IkeSaTransform& x, const idref* ref) {
  std::string a;
  lp_print_ike2_transform(a, x, true);
  auto guard = lsp_lock_shared();
  const alg_t* found[11];
  std::string text;
  const uint32_t r = lp_check_ike_algs_present(found, x.cipher, x.prf, x.integrity, x.ke, x.ake, text, ref);
  if (r != LP_NO_RATING) {
    LspLogMessage m(505);
    if (ref) lp_log_set_idref(m, *ref);
    m.text(a).text(text);
    return r;
  }
  // Goes through the sections of the whole policy, not of one rule, and the first match decides
  // both the limits and the logged path.
  for (const transform_ref_t& use : lsp_transforms()) {
    if (use.params == nullptr) continue;
    if (!lp_params_ike_matches(*use.params, x.cipher, x.prf, x.integrity, x.ke, x.ake, &x, ref)) continue;
    std::string b;
    b += use.rule != nullptr ? use.rule->name : std::string();
    b += "->";
    b += use.proposal != nullptr ? use.proposal->name : std::string();
    b += "->transform[" + std::to_string(use.position) + "]->" + use.params->name + " (";
    printTransformNames(b, found);
    b += ")";
    LspLogMessage m(504);
    if (ref) lp_log_set_idref(m, *ref);
    m.text(a).text(b);
    return LP_MAX_RATING;
  }
  // Each algorithm is active on its own, but no one section allows the combination.
  std::string b = "(";
  printTransformNames(b, found);
  b += ") - not grouped in one 'params_ike'";
  LspLogMessage m(505);
  if (ref) lp_log_set_idref(m, *ref);
  m.text(a).text(b);
  return LP_NO_RATING;
}

// Like the grouping check but limited to the sections of one rule, and without looking up the
// algorithms first. An unknown rule logs message 408 and gives no rating.
uint32_t lpValidateIke2SaTransform(const uint32_t& ikeRuleId, IkeSaTransform& x, const idref* ref) {
  auto guard = lsp_lock_shared();
  const rule_isakmp_t* rule = lsp_find_rule_isakmp(ikeRuleId);
  if (rule == nullptr) {
    LspLogMessage m(408);
    if (ref) lp_log_set_idref(m, *ref);
    m.text("lpValidateIke2SaTransform");
    return LP_NO_RATING;
  }
  uint32_t result = LP_NO_RATING;
  for (const params_ike_t* p : rule->keyman.transforms) {
    // Stops at the first match, since a later one would overwrite the lifetimes and limits already
    // written into x.
    if (p != nullptr && lp_params_ike_matches(*p, x.cipher, x.prf, x.integrity, x.ke, x.ake, &x, ref)) {
      result = LP_MAX_RATING;
      break;
    }
  }
  if (lp_verbose()) {
    LspLogMessage m(407);
    if (ref) lp_log_set_idref(m, *ref);
    m.text(result == LP_MAX_RATING ? "lpValidateIke2SaTransform MAX_RATING for rule: "
                                   : "lpValidateIke2SaTransform NO_RATING for rule: ")
        .text(rule->name);
  }
  return result;
}

// Ignores its arguments and returns LP_MAX_RATING, the value the checks above give for a match.
uint32_t lp_hook_returns_zero(const uint32_t&, uint32_t, const idref*) { return LP_MAX_RATING; }
