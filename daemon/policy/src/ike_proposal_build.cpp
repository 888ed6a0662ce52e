// The SA payloads the engine offers: IKE SA proposals from an IKE rule's sections, Child SA proposals from an
// IPsec rule's PFS entries and bundles.
#include <lp_cfg/installed.h>
#include <policy/ike_proposals.h>

#include "ike_policy_log.h"

using namespace LPCFG;

namespace {

// The entries written before ACCEPT (all of them when the word is absent).
size_t offeredCount(const alg_list_t& list) {
  // The accept position is capped at the list size, so the result can serve as an index bound.
  // With five entries, accept 3 gives 3 and accept 9 gives 5.
  return list.accept == alg_list_t::kNoAccept ? list.algs.size() : std::min<size_t>(list.accept, list.algs.size());
}

void dropLastSeparator(std::string& text) {
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, ", ") == 0) text.resize(text.size() - 2);
}

// A null ref leaves the message without a reference; otherwise the reference is set before fill
// adds the arguments.
template <class Fill>
void logMessage(uint16_t id, const idref* ref, Fill fill) {
  LspLogMessage m(id);
  if (ref) lp_log_set_idref(m, *ref);
  fill(m);
}

// Codes 14 and 15; the high half only when the builder took the low one.
void addTrafficLimit(IkeSaProposal& b, uint32_t protocol, uint64_t traffic) {
  if (b.addTransform(protocol, IKE_FIELD_LIFE_TRAFFIC_LOW, static_cast<uint32_t>(traffic), 1))
    b.addTransform(protocol, IKE_FIELD_LIFE_TRAFFIC_HIGH, static_cast<uint32_t>(traffic >> 32), 1);
}

// Inactive names of every entry into the text; true when cipher, KE and PRF each have an active entry.
bool paramsIkeUsable(const params_ike_t& p, std::string& text) {
  // Null entries are skipped, and an empty list counts as having no active entry.
  auto scan = [&text](const alg_list_t& list) {
    bool active = false;
    for (const alg_t* a : list.algs) {
      if (a == nullptr) continue;
      if (a->available)
        active = true;
      else
        text += a->name + ", ";
    }
    return active;
  };
  // Each result goes into its own variable before the && below, because a short-circuit would skip
  // later lists and lose their inactive names from the text. The ake and integrity lists are
  // scanned for names alone and do not affect the result.
  const bool cipher = scan(p.cipher);
  const bool ke = scan(p.group);
  for (const alg_list_t& l : p.ake) scan(l);
  const bool prf = scan(p.prf);
  scan(p.integrity);
  // An empty PRF list already makes the section unusable through prf; this adds the reason to the
  // text for message 508.
  if (p.prf.algs.empty()) text += "prf - not specified in rule, ";
  return cipher && ke && prf;
}

// Inactive entries are passed over without a message here, since paramsIkeUsable has already
// gathered their names.
void addOffered(IkeSaProposal& b, uint32_t protocol, uint32_t field, const alg_list_t& list) {
  const size_t n = offeredCount(list);
  for (size_t i = 0; i < n; ++i) {
    const alg_t* a = list.algs[i];
    if (a != nullptr && a->available) b.addTransform(protocol, field, a->algId, 0);
  }
}

}  // namespace

// pfs[0] is the rule's group entry, so the position in r.inherited is shifted by one: inherited 1
// means pfs[2]. kNoInherited is tested before the addition, and a position past the end counts as
// no inherited entry.
uint32_t lp_pfs_inherited_index(const rule_ipsec_t& r) {
  if (r.inherited == rule_ipsec_t::kNoInherited || r.inherited + 1 >= r.pfs.size()) return rule_ipsec_t::kNoInherited;
  return r.inherited + 1;
}

// An empty group entry is no choice of its own once other entries follow it, so counting starts at
// index 1. A lone entry, or one with groups, keeps index 0.
uint32_t lp_pfs_first_choice(const rule_ipsec_t& r) { return r.pfs.size() > 1 && r.pfs[0].ke.algs.empty() ? 1 : 0; }

// The usable sections of the rule all go into b in round 0, one proposal per section in rule
// order. Later rounds add nothing and still return true; false means an unknown rule or no usable
// section.
bool lp_build_ike2_sa_proposals(const uint32_t& ikeRuleId, uint32_t n, IkeSaProposal& b, const idref* ref) {
  if (n != 0) return true;
  // Held until return, because the rule, its sections and the alg_t pointers used below belong to
  // the installed policy.
  auto guard = lsp_lock_shared();
  const rule_isakmp_t* rule = lsp_find_rule_isakmp(ikeRuleId);
  if (rule == nullptr) return false;
  const std::string& protoName = rule->keyman.name;
  bool added = false;
  const std::vector<params_ike_t*>& list = rule->keyman.transforms;
  for (size_t i = 0; i < list.size(); ++i) {
    const params_ike_t* p = list[i];
    if (p == nullptr) continue;
    std::string text;
    const bool usable = paramsIkeUsable(*p, text);
    // Each name was appended with a trailing separator, so the text is trimmed once before either
    // message uses it.
    dropLastSeparator(text);
    if (!usable) {
      logMessage(508, ref,
                 [&](TLogMessage& m) { m.u32(static_cast<uint32_t>(i)).text(rule->name).text(protoName).text(text); });
      continue;
    }
    if (!text.empty()) {
      logMessage(507, ref,
                 [&](TLogMessage& m) { m.text(rule->name).text(protoName).u32(static_cast<uint32_t>(i)).text(text); });
    }
    // c ends up as the offered cipher with the smallest nonzero traffic limit. The peer may choose
    // any offered cipher while the proposal carries one traffic lifetime, so the strictest limit
    // must count. Limits of 0, 500 and 200 select the third cipher, as 0 means no limit.
    const alg_t* c = nullptr;
    const size_t ciphers = offeredCount(p->cipher);
    for (size_t k = 0; k < ciphers; ++k) {
      const alg_t* a = p->cipher.algs[k];
      if (a == nullptr || !a->available) continue;
      b.addTransform(IKE_PROPOSAL_IKE, IKE_FIELD_ENCRYPTION, a->algId, 0);
      // The exchange limit is added right after its cipher, once per cipher; addEsp instead adds a
      // single one for the whole section.
      b.addTransform(IKE_PROPOSAL_IKE, IKE_FIELD_EXCHANGE_LIMIT, lp_alg_exchange_limit(*a), 1);
      const uint64_t limit = lp_alg_traffic_limit(*a);
      if (limit != 0 && (c == nullptr || limit < lp_alg_traffic_limit(*c))) c = a;
    }
    addOffered(b, IKE_PROPOSAL_IKE, IKE_FIELD_PRF, p->prf);
    addOffered(b, IKE_PROPOSAL_IKE, IKE_FIELD_INTEGRITY, p->integrity);
    addOffered(b, IKE_PROPOSAL_IKE, IKE_FIELD_KE, p->group);
    for (uint32_t k = 0; k < 7; ++k) addOffered(b, IKE_PROPOSAL_IKE, IKE_FIELD_AKE1 + k, p->ake[k]);
    b.addTransform(IKE_PROPOSAL_IKE, IKE_FIELD_LIFE_SECONDS, p->expiry_time, 1);
    uint64_t traffic = p->expiry_traffic;
    // A section lifetime above the strictest cipher limit is lowered to it: 1000 with a cipher
    // limit of 200 becomes 200, and message 413 names the cipher.
    if (c != nullptr && traffic > lp_alg_traffic_limit(*c)) {
      traffic = lp_alg_traffic_limit(*c);
      logMessage(413, ref, [&](TLogMessage& m) { m.u32(static_cast<uint32_t>(traffic)).text(c->name); });
    }
    addTrafficLimit(b, IKE_PROPOSAL_IKE, traffic);
    b.endProtocol(IKE_PROPOSAL_IKE);
    added = true;
  }
  // Reached with nothing added when the rule has no sections, or when each was null or unusable.
  if (!added) {
    logMessage(509, ref, [&](TLogMessage& m) { m.text(rule->name).text(protoName).u32(0); });
    return false;
  }
  return true;
}

namespace {

// Active offered ids of the list into `ids`, inactive names into the text.
void collectActive(const alg_list_t& list, std::vector<IkeAlgId>& ids, std::string& text) {
  const size_t n = offeredCount(list);
  for (size_t i = 0; i < n; ++i) {
    const alg_t* a = list.algs[i];
    if (a == nullptr) continue;
    if (a->available)
      ids.push_back(a->algId);
    else
      text += a->name + ", ";
  }
}

// The PFS part of variant q: K and the lists; false when an entry has no active group (517).
bool childPfsVariant(uint32_t version, const rule_ipsec_t& r, uint32_t q, IkeSaProposal& b, uint32_t& variants,
                     LpPfsLists& lists, const idref* ref) {
  // Set before the early return, because the callers use the count to know where the variants end.
  // Without PFS there is exactly one variant, and its lists stay empty.
  variants = 1;
  // The reader always puts the rule's `group` entry first: alone and empty it is no PFS at all.
  if (b.pfsNotApplicable() || r.pfs.empty() || (r.pfs.size() == 1 && r.pfs[0].ke.algs.empty())) return true;
  // Variants are counted from the first real choice. Four entries with an empty group entry in
  // front give three variants, and q 0 becomes index 1.
  const uint32_t first = lp_pfs_first_choice(r);
  variants = static_cast<uint32_t>(r.pfs.size()) - first;
  q += first;
  const uint32_t ke = b.saKe();
  const uint32_t inherited = lp_pfs_inherited_index(r);
  // When b.saKe() is 0 the inherited entry has nothing to offer, so it is stepped over. With the
  // inherited entry at index 2, index 1 stays as it is and index 2 becomes 3.
  if (ke == 0 && inherited != rule_ipsec_t::kNoInherited && q >= inherited) ++q;
  if (q >= r.pfs.size()) return true;
  // The inherited variant takes its values from b instead of the policy entry. saAke counts from 1
  // while lists.ake counts from 0, hence the n - 1.
  if (q == inherited) {
    lists.ke.push_back(ke);
    for (uint32_t n = 1; n <= 7; ++n) {
      const uint32_t v = b.saAke(n);
      if (v != 0) lists.ake[n - 1].push_back(v);
    }
    return true;
  }
  const params_pfs_t& e = r.pfs[q];
  std::string text;
  collectActive(e.ke, lists.ke, text);
  // An entry without groups (NOPFS, or `group` alone and empty) offers none.
  bool failed = !e.ke.algs.empty() && lists.ke.empty();
  // Below version 2 the ake lists are neither offered nor able to fail the entry.
  if (version >= 2) {
    for (int n = 0; n < 7; ++n) {
      collectActive(e.ake[n], lists.ake[n], text);
      // A configured list whose offered entries are all inactive fails the whole variant; dropping
      // just that list would offer less than the policy asks for. An empty list is simply not
      // used.
      if (!e.ake[n].algs.empty() && lists.ake[n].empty()) failed = true;
    }
  }
  if (failed) {
    logMessage(517, ref, [&](TLogMessage& m) { m.text(r.name).text(text); });
    return false;
  }
  if (!text.empty()) {
    dropLastSeparator(text);
    logMessage(516, ref, [&](TLogMessage& m) { m.text(r.name).text(text); });
  }
  return true;
}

// The same lists are repeated in each AH and ESP proposal. Empty lists add nothing, which is how a
// variant without PFS comes out.
void addPfs(IkeSaProposal& b, uint32_t protocol, const LpPfsLists& lists) {
  for (IkeAlgId id : lists.ke) b.addTransform(protocol, IKE_FIELD_KE, id, 0);
  for (uint32_t n = 0; n < 7; ++n)
    for (IkeAlgId id : lists.ake[n]) b.addTransform(protocol, IKE_FIELD_AKE1 + n, id, 0);
}

// IKEv2 requires an ESN transform in every AH and ESP proposal (the SA payload writer refuses one without it); the
// policy has no ESN choice, so IKEv2 proposals offer 32-bit sequence numbers. The ESN slot shares its number with PRF.
constexpr uint32_t kFieldEsn = IKE_FIELD_PRF;
constexpr uint32_t kNoEsn = 1;

// Algorithms are added while the list is scanned, and the proposal is completed only if one was
// active. A section without an active algorithm has added nothing by then, so it leaves no partial
// proposal in b. True means at least one section was offered.
bool addAh(IkeSaProposal& b, const rule_ipsec_t& r, const PROTO_IPSEC_t& bundle, uint32_t mode, const LpPfsLists& pfs,
           bool esn, const idref* ref) {
  bool served = false;
  uint32_t counter = 0;
  for (const params_ah_t& e : bundle.transforms_ah) {
    // Skipped sections are counted too, so the number in the message is the one-based position
    // within the bundle.
    ++counter;
    std::string text;
    bool active = false;
    for (const alg_t* a : e.integrity.algs) {
      if (a == nullptr) continue;
      if (a->available) {
        b.addTransform(IKE_PROPOSAL_AH, IKE_FIELD_INTEGRITY, a->algId, 0);
        active = true;
      } else {
        text += a->name + ", ";
      }
    }
    if (active) {
      b.addTransform(IKE_PROPOSAL_AH, IKE_FIELD_MODE, mode, 0);
      if (esn) b.addTransform(IKE_PROPOSAL_AH, kFieldEsn, kNoEsn, 0);
      addPfs(b, IKE_PROPOSAL_AH, pfs);
      b.addTransform(IKE_PROPOSAL_AH, IKE_FIELD_LIFE_SECONDS, e.expiry_time, 1);
      addTrafficLimit(b, IKE_PROPOSAL_AH, e.expiry_traffic);
      b.endProtocol(IKE_PROPOSAL_AH);
      served = true;
    }
    // Also logged for a section that was offered with its remaining active algorithms.
    if (!text.empty()) {
      dropLastSeparator(text);
      logMessage(507, ref, [&](TLogMessage& m) { m.text(r.name).text(bundle.name_ah).u32(counter).text(text); });
    }
  }
  return served;
}

// Both lists are checked before anything is added. Unlike an AH section, an ESP section can fail
// on either of two lists, and adding during the scan could leave transforms of a rejected section
// in b.
bool addEsp(IkeSaProposal& b, const rule_ipsec_t& r, const PROTO_IPSEC_t& bundle, uint32_t mode, const LpPfsLists& pfs,
            bool esn, const idref* ref) {
  bool served = false;
  uint32_t counter = 0;
  for (const params_esp_t& e : bundle.transforms_esp) {
    ++counter;
    std::string text;
    bool integrityActive = false;
    bool cipherActive = false;
    for (size_t i = 0, n = offeredCount(e.integrity); i < n; ++i) {
      const alg_t* a = e.integrity.algs[i];
      if (a == nullptr) continue;
      if (a->available)
        integrityActive = true;
      else
        text += a->name + ", ";
    }
    for (size_t i = 0, n = offeredCount(e.cipher); i < n; ++i) {
      const alg_t* a = e.cipher.algs[i];
      if (a == nullptr) continue;
      if (a->available)
        cipherActive = true;
      else
        text += a->name + ", ";
    }
    if (!text.empty()) {
      dropLastSeparator(text);
      logMessage(507, ref, [&](TLogMessage& m) { m.text(r.name).text(bundle.name_esp).u32(counter).text(text); });
    }
    // An active cipher is required. An empty integrity list is allowed, but a list with entries
    // needs an active one.
    if ((!e.integrity.algs.empty() && !integrityActive) || !cipherActive) continue;
    // x and y are tracked apart, because the cipher with the lowest exchange limit need not be the
    // one with the lowest traffic limit.
    const alg_t* x = nullptr;
    const alg_t* y = nullptr;
    for (const alg_t* a : e.cipher.algs) {
      if (a == nullptr || !a->available) continue;
      b.addTransform(IKE_PROPOSAL_ESP, IKE_FIELD_ENCRYPTION, a->algId, 0);
      const uint32_t exchanges = lp_alg_exchange_limit(*a);
      if (exchanges != 0 && (x == nullptr || exchanges < lp_alg_exchange_limit(*x))) x = a;
      const uint64_t limit = lp_alg_traffic_limit(*a);
      if (limit != 0 && (y == nullptr || limit < lp_alg_traffic_limit(*y))) y = a;
    }
    for (const alg_t* a : e.integrity.algs)
      if (a != nullptr && a->available) b.addTransform(IKE_PROPOSAL_ESP, IKE_FIELD_INTEGRITY, a->algId, 0);
    b.addTransform(IKE_PROPOSAL_ESP, IKE_FIELD_MODE, mode, 0);
    if (esn) b.addTransform(IKE_PROPOSAL_ESP, kFieldEsn, kNoEsn, 0);
    addPfs(b, IKE_PROPOSAL_ESP, pfs);
    // Left out altogether when no active cipher has an exchange limit.
    if (x != nullptr) {
      const uint32_t exchanges = lp_alg_exchange_limit(*x);
      logMessage(416, ref, [&](TLogMessage& m) { m.u32(exchanges).text(x->name); });
      b.addTransform(IKE_PROPOSAL_ESP, IKE_FIELD_EXCHANGE_LIMIT, exchanges, 1);
    }
    b.addTransform(IKE_PROPOSAL_ESP, IKE_FIELD_LIFE_SECONDS, e.expiry_time, 1);
    uint64_t traffic = e.expiry_traffic;
    // A section value of 0 means no limit, so the cipher limit replaces it as well. With a cipher
    // limit of 300, both 0 and 900 become 300, while 200 stays.
    if (y != nullptr && (traffic == 0 || traffic > lp_alg_traffic_limit(*y))) {
      traffic = lp_alg_traffic_limit(*y);
      logMessage(415, ref, [&](TLogMessage& m) { m.u32(static_cast<uint32_t>(traffic)).text(y->name); });
    }
    addTrafficLimit(b, IKE_PROPOSAL_ESP, traffic);
    b.endProtocol(IKE_PROPOSAL_ESP);
    served = true;
  }
  return served;
}

// Built like the AH sections, but IPComp proposals carry neither PFS groups nor an ESN transform.
bool addIpcomp(IkeSaProposal& b, const rule_ipsec_t& r, const PROTO_IPSEC_t& bundle, uint32_t mode, const idref* ref) {
  bool served = false;
  uint32_t counter = 0;
  for (const params_ipcomp_t& e : bundle.transforms_ipcomp) {
    ++counter;
    std::string text;
    bool active = false;
    for (const alg_t* a : e.compression.algs) {
      if (a == nullptr) continue;
      if (a->available) {
        b.addTransform(IKE_PROPOSAL_IPCOMP, IKE_FIELD_COMPRESSION, a->algId, 0);
        active = true;
      } else {
        text += a->name + ", ";
      }
    }
    if (active) {
      b.addTransform(IKE_PROPOSAL_IPCOMP, IKE_FIELD_MODE, mode, 0);
      b.addTransform(IKE_PROPOSAL_IPCOMP, IKE_FIELD_LIFE_SECONDS, e.expiry_time, 1);
      addTrafficLimit(b, IKE_PROPOSAL_IPCOMP, e.expiry_traffic);
      b.endProtocol(IKE_PROPOSAL_IPCOMP);
      served = true;
    }
    if (!text.empty()) {
      dropLastSeparator(text);
      logMessage(518, ref, [&](TLogMessage& m) { m.text(r.name).text(bundle.name_ipcomp).u32(counter).text(text); });
    }
  }
  return served;
}

}  // namespace

// Adds the proposals of combination n of PFS variant and bundle. True with nothing added marks the
// end of the combinations; after false, b may still hold what an earlier protocol of the bundle
// added.
bool lp_build_ike2_child_proposals(uint32_t version, const uint32_t& ipsecRuleId, uint32_t n, IkeSaProposal& b,
                                   const idref* ref) {
  auto guard = lsp_lock_shared();
  const rule_ipsec_t* r = lsp_find_rule_ipsec(ipsecRuleId);
  if (r == nullptr || r->bundles.empty()) return false;
  const uint32_t bundles = static_cast<uint32_t>(r->bundles.size());
  // Bundles change fastest: with three bundles, n 4 is variant 1 with bundle 1. The division
  // relies on the check for empty bundles above.
  const uint32_t q = n / bundles;
  const uint32_t bi = n % bundles;
  uint32_t variants = 0;
  LpPfsLists pfs;
  // Must come before the end check below, which needs the variant count it sets.
  if (!childPfsVariant(version, *r, q, b, variants, pfs, ref)) return false;
  // The product is taken in 64 bits so that it cannot wrap. Two variants and three bundles end at
  // n 6.
  if (static_cast<uint64_t>(n) >= static_cast<uint64_t>(variants) * bundles) return true;
  uint32_t mode = 2;
  // Mode 1 needs both tunnels in the rule and a transport value other than 1; everything else
  // stays at 2.
  if (!r->tunnels.empty()) mode = r->transport == 1 ? 2 : 1;
  const PROTO_IPSEC_t* bundle = r->bundles[bi];
  if (bundle == nullptr) return false;
  // Names the section list that could not be served, with the combination counted from one.
  auto refuse = [&](const std::string& section) {
    logMessage(519, ref, [&](TLogMessage& m) { m.text(r->name).text(section).u32(n + 1); });
    return false;
  };
  // An empty list means the bundle does not use that protocol and is no failure. A list with
  // entries must yield at least one proposal, or the whole combination is refused.
  if (!bundle->transforms_ah.empty() && !addAh(b, *r, *bundle, mode, pfs, version >= 2, ref))
    return refuse(bundle->name_ah);
  if (!bundle->transforms_esp.empty() && !addEsp(b, *r, *bundle, mode, pfs, version >= 2, ref))
    return refuse(bundle->name_esp);
  if (!bundle->transforms_ipcomp.empty() && !addIpcomp(b, *r, *bundle, mode, ref)) return refuse(bundle->name_ipcomp);
  return true;
}

// Gives the PFS choice alone, so q selects the variant directly without the bundle arithmetic. The
// lists are appended to, so they should be empty on entry.
bool lp_build_ipsec_proposal_for_sadb(uint32_t version, const uint32_t& ipsecRuleId, uint32_t q, uint32_t& variants,
                                      IkeSaProposal& b, LpPfsLists& lists, const idref* ref) {
  auto guard = lsp_lock_shared();
  const rule_ipsec_t* r = lsp_find_rule_ipsec(ipsecRuleId);
  if (r == nullptr) return false;
  return childPfsVariant(version, *r, q, b, variants, lists, ref);
}
