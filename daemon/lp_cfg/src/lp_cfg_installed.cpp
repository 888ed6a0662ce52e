// The installed policy: installation, clearing, the queries and the transform log.
#include <lp_cfg/ike_services.h>
#include <lp_cfg/installed.h>

#include <derkit/oid_map.h>
#include <derkit/printable_dn.h>
#include <logsink/message.h>

#include <atomic>
#include <utility>

namespace LPCFG {

namespace {

// lsp_cert_request_mode reads it without the lock while an installation writes it.
std::atomic<uint32_t> g_certRequestDefault{0};

// One static empty vector, so lsp_peer_rules can return a reference even for an address that has
// no rules.
const std::vector<rule_isakmp_t*>& empty_rules() {
  static const std::vector<rule_isakmp_t*> empty;
  return empty;
}

// Exchanges the records of two tables: the installed one takes the fresh ids, the fresh one is left to be freed.
template <class T>
void take_table(id_table_t<T>& installed, id_table_t<T>& fresh) {
  // Only pointers change hands, so no record is copied or freed while the caller holds the lock.
  installed.items.swap(fresh.items);
  // The id bounds must travel with the records they number. If the installed table has firstId 1
  // and nextId 4, and the fresh one 4 and 9, the installed table ends with 4 and 9 and the fresh
  // one with 1 and 4.
  const uint32_t firstId = fresh.firstId, nextId = fresh.nextId;
  fresh.firstId = installed.firstId;
  fresh.nextId = installed.nextId;
  installed.firstId = firstId;
  installed.nextId = nextId;
}

// Appends the label and the comma-separated names, or nothing at all, label included, for an empty
// list. Algorithms A and B with B unavailable and the label "cipher = " give "cipher = A, B(not
// found)".
void append_alg_group(std::string& text, const char* label, const alg_list_t& list) {
  if (list.algs.empty()) return;
  text += label;
  bool first = true;
  for (const alg_t* a : list.algs) {
    if (!first) text += ", ";
    first = false;
    text += a->name;
    if (!a->available) text += "(not found)";
  }
}

}  // namespace

// ---- installation ----

void lsp_install(lsp_t* fresh, const idref* owner) {
  // The call consumes the caller's reference: fresh is released at the end and must not be used
  // afterwards. A null argument leaves the installed policy as it is.
  if (!fresh) return;
  {
    // One exclusive hold covers every exchange below, so a reader under the shared lock sees
    // either the old policy or the new one, never a mix of both.
    lsp_exclusive_guard_t guard = lsp_lock_exclusive();
    lsp_t& cur = lsp_installed();
    // The fresh object takes the old records and frees them after the lock is released: no reader can hold a
    // pointer into them, since readers hold the lock shared while they use one.
    take_table(cur.isakmp, fresh->isakmp);
    // Rules point at each other across tables, keyman and ipsec_rules for instance, so all the
    // tables have to move within the same hold.
    take_table(cur.ipsec, fresh->ipsec);
    take_table(cur.filters_, fresh->filters_);
    // byId is emptied on both sides rather than swapped, so nothing indexed for the old policy
    // stays beside the names taken over on the next lines.
    cur.algs.byId.clear();
    fresh->algs.byId.clear();
    cur.algs.byName.swap(fresh->algs.byName);
    // Has to follow the byName swap, because it must work on the new policy's algorithms; owner is
    // handed on to it for the messages.
    alg_table_resolve(cur.algs, LPLOG_ALGS_UNDEFINED, kNoAlgMessage, owner);
    cur.interfaceAliases_.swap(fresh->interfaceAliases_);
    cur.header_ = fresh->header_;
    // peers, identities and transforms refer to rules, so they change together with the rule
    // tables; leaving one behind would keep pointers to records that are about to be freed.
    cur.peers.swap(fresh->peers);
    cur.identities.map.swap(fresh->identities.map);
    cur.identities.defaults.swap(fresh->identities.defaults);
    cur.transforms.swap(fresh->transforms);
    cur.httpFilters_.swap(fresh->httpFilters_);
    cur.ppks.swap(fresh->ppks);
    cur.certRequestDefault = fresh->certRequestDefault;
    // The copy outside the object must follow every change of the installed value, since
    // lsp_cert_request_mode reads only this one.
    g_certRequestDefault.store(fresh->certRequestDefault, std::memory_order_relaxed);
    // The count moves with its generics, so each object still describes its own when it is
    // released.
    std::swap(cur.generics, fresh->generics);
    std::swap(cur.genericsCount, fresh->genericsCount);
  }
  fresh->release();
}

// Empties the installed object in place instead of replacing it, so lsp_installed() keeps
// referring to the same object.
void lsp_clear() {
  // Before the lock: the configuration client takes a lock of its own.
  ike_cfg_client_clearall();
  lsp_exclusive_guard_t guard = lsp_lock_exclusive();
  lsp_reset(lsp_installed());
  // The atomic lives outside the installed object, so it is set back separately.
  g_certRequestDefault.store(0, std::memory_order_relaxed);
}

// Resolves the installed algorithms again and then has the PMP ones refreshed under the same
// exclusive hold. The result covers the installed policy only.
alg_resolve_result_t lsp_algorithms_refresh() {
  lsp_exclusive_guard_t guard = lsp_lock_exclusive();
  alg_resolve_result_t result =
      alg_table_resolve(lsp_installed().algs, LPLOG_ALGS_CHANGED_UNDEFINED, LPLOG_ALGS_CHANGED_DEFINED, nullptr);
  lsp_pmp_algorithms_refresh();
  return result;
}

// ---- queries under the caller's lock ----

cfg_filter_t* lsp_find_filter(const uint32_t& id) { return lsp_installed().filters_.find(id); }

// kPmpRuleId is reserved: that id goes to the PMP lookup and is never searched for in the
// installed table. lsp_find_rule_isakmp follows the same rule.
rule_ipsec_t* lsp_find_rule_ipsec(const uint32_t& id) {
  if (id == kPmpRuleId) return lsp_pmp_find_rule_ipsec(id);
  return lsp_installed().ipsec.find(id);
}

rule_isakmp_t* lsp_find_rule_isakmp(const uint32_t& id) {
  if (id == kPmpRuleId) return lsp_pmp_find_rule_isakmp(id);
  return lsp_installed().isakmp.find(id);
}

bool lsp_is_pmp_isakmp_rule(const uint32_t& id) { return id == kPmpRuleId; }
// These accessors return references into the installed object, so they may be used only while the
// caller still holds the lock; an installation swaps the contents underneath them.
const std::vector<rule_isakmp_t*>& lsp_isakmp_rules() { return lsp_installed().isakmp.items; }
const std::vector<rule_ipsec_t*>& lsp_ipsec_rules() { return lsp_installed().ipsec.items; }
const std::vector<cfg_filter_t*>& lsp_filters() { return lsp_installed().filters_.items; }
const std::vector<transform_ref_t>& lsp_transforms() { return lsp_installed().transforms; }

const std::vector<rule_isakmp_t*>& lsp_peer_rules(uint32_t address) {
  const peer_map_t& peers = lsp_installed().peers;
  auto it = peers.find(address);
  return it == peers.end() ? empty_rules() : it->second;
}

// Translates the identity's code into the policy's own key type: 2 becomes 4, 3 becomes 0, 5
// becomes 1, 6 becomes 2, and the rest become 3, the text key. Code 7 is the only one of the rest
// whose bytes are converted; the others look up the empty text.
const std::vector<ident_ref_t>* lsp_find_rules_by_identity(const lsp_identity_t& identity) {
  ident_key_t key;
  std::string text;
  switch (identity.code) {
    case 2:
      key.type = 4;
      break;
    case 3:
      key.type = 0;
      break;
    case 5:
      key.type = 1;
      break;
    case 6:
      key.type = 2;
      break;
    default:
      key.type = 3;
      break;
  }
  if (key.type != 3) {
    // The key borrows the caller's bytes without copying them. Null bytes force the length to 0,
    // whatever length the identity states.
    key.bytes = identity.bytes;
    key.length = identity.bytes ? identity.length : 0;
  } else {
    // The policy keys a DN by its printable text; a DN that does not convert keys by the empty text.
    if (identity.code == 7 && identity.bytes && identity.length) {
      if (!asn_dn_to_printable(identity.bytes, identity.length, text, PRINTABLE_DN_ORDER_DIRECT,
                               OID_MAP_HANDLE_DEFAULT_FILE))
        text.clear();
    }
    // The key points into the local text, which therefore has to live until the lookup below has
    // finished.
    key.bytes = reinterpret_cast<const uint8_t*>(text.data());
    key.length = text.size();
  }
  return ident_map_find(lsp_installed().identities, key);
}

const alg_table_t& lsp_algorithms() { return lsp_installed().algs; }

// Needs no lock. Relaxed order is enough because the value stands alone and no other data is read
// on the strength of it.
uint32_t lsp_cert_request_mode() { return g_certRequestDefault.load(std::memory_order_relaxed); }

const std::string& lsp_interface_alias_name(uint64_t number) {
  static const std::string kAny = "any", kUnknown = "???";
  const std::vector<std::string>& aliases = lsp_installed().interfaceAliases_;
  if (aliases.empty()) return kAny;
  if (number >= aliases.size()) return kUnknown;
  return aliases[static_cast<size_t>(number)];
}

// ---- queries that take the lock ----

void lsp_get_header_string(std::string& out) {
  // This and the next two queries copy under the lock, so the caller's result outlives a later
  // installation.
  lsp_shared_guard_t guard = lsp_lock_shared();
  out = lsp_installed().header_.title;
}

void lsp_copy_header(header_t& out) {
  lsp_shared_guard_t guard = lsp_lock_shared();
  out = lsp_installed().header_;
}

void lsp_copy_interface_aliases(std::vector<std::string>& out) {
  lsp_shared_guard_t guard = lsp_lock_shared();
  out = lsp_installed().interfaceAliases_;
}

bool lsp_has_ppk() {
  lsp_shared_guard_t guard = lsp_lock_shared();
  return !lsp_installed().ppks.empty();
}

// Only codes 10 and 11 can name a PPK, and they search under types 2 and 1. When the function
// returns false, out is left untouched.
bool lsp_find_ppk(const lsp_identity_t& identity, lsp_ppk_found_t& out) {
  uint32_t type;
  if (identity.code == 10)
    type = 2;
  else if (identity.code == 11)
    type = 1;
  else
    return false;
  // The key is built before the lock is taken, which keeps the hold short.
  std::pair<uint32_t, std::string> key{type, std::string()};
  if (identity.bytes) key.second.assign(reinterpret_cast<const char*>(identity.bytes), identity.length);
  lsp_shared_guard_t guard = lsp_lock_shared();
  const auto& ppks = lsp_installed().ppks;
  auto it = ppks.find(key);
  if (it == ppks.end()) return false;
  // A heap copy, so the secret stays valid after the lock is released and the policy replaced. The
  // pointer is handed to the caller through out.
  auto* secret = new std::string(it->second);
  out.found = 1;
  out.secret = secret;
  return true;
}

void lsp_algorithm_name(uint32_t algId, uint32_t kind, uint32_t location, std::string& out) {
  lsp_shared_guard_t guard = lsp_lock_shared();
  // The installed policy takes precedence over the PMP algorithms. The name is appended to out,
  // which stays unchanged if neither has an available match.
  const alg_t* a = alg_table_find_available(lsp_installed().algs, algId, kind, location);
  if (!a) a = alg_table_find_available(lsp_pmp_algorithms(), algId, kind, location);
  if (a) out += a->providerName;
}

// Returns the flags for one protocol of a bundle. kMulticore is kSingle with 0x08000000 added, and
// an unknown filter, rule or bundle falls back to kSingle.
uint32_t lsp_bundle_sa_flags(const uint32_t& filterId, const uint32_t& ruleId, uint32_t protocolMask,
                             uint32_t protocol) {
  constexpr uint32_t kSingle = 0x80000000u, kMulticore = 0x88000000u;
  lsp_shared_guard_t guard = lsp_lock_shared();
  if (!lsp_find_filter(filterId)) return kSingle;
  const rule_ipsec_t* rule = lsp_find_rule_ipsec(ruleId);
  if (!rule) return kSingle;
  for (const PROTO_IPSEC_t* b : rule->bundles) {
    // Builds the set of protocols the bundle has transforms for: AH is 1, ESP 2, IPcomp 4. The
    // match must be exact: a bundle with AH and ESP gives 3 and is passed over when protocolMask
    // is 2.
    const uint32_t mask = (b->transforms_ah.empty() ? 0u : 1u) | (b->transforms_esp.empty() ? 0u : 2u) |
                          (b->transforms_ipcomp.empty() ? 0u : 4u);
    if (mask != protocolMask) continue;
    bool multicore = false;
    if (protocol == 1)
      multicore = b->multicore_ah;
    else if (protocol == 2)
      multicore = b->multicore_esp;
    else if (protocol == 4)
      multicore = b->multicore_ipcomp;
    // The first bundle with the right protocols decides; later ones with the same set are not
    // consulted.
    return multicore ? kMulticore : kSingle;
  }
  return kSingle;
}

// Logs the installed transforms as one message and returns the same text. An entry starts like
// "rule: R->P->transform[0]->T", followed by its algorithm groups in parentheses.
std::string lsp_log_rule_transforms(const idref* owner) {
  std::string text;
  {
    lsp_shared_guard_t guard = lsp_lock_shared();
    for (const transform_ref_t& t : lsp_installed().transforms) {
      text += " \\\n\t rule: ";
      text += t.rule->name;
      text += "->";
      text += t.proposal->name;
      text += "->transform[";
      text += std::to_string(t.position);
      text += "]->";
      text += t.params->name;
      text += " \\\n\t\t (";
      const params_ike_t& p = *t.params;
      append_alg_group(text, "cipher = ", p.cipher);
      append_alg_group(text, "  integrity = ", p.integrity);
      append_alg_group(text, "  prf = ", p.prf);
      append_alg_group(text, "  ke = ", p.group);
      // Labels count from 1 while the array counts from 0, so p.ake[0] is printed as "ake1" and
      // p.ake[6] as "ake7".
      for (int i = 0; i < 7; ++i) {
        const std::string label = "  ake" + std::to_string(i + 1) + " = ";
        append_alg_group(text, label.c_str(), p.ake[i]);
      }
      text += ")";
    }
  }
  // The text is an independent copy by now, so the message is written after the shared lock is
  // released and logging does not hold up an installation.
  TLogMessage m(503);
  if (owner) lp_log_set_idref(m, *owner);
  m.text("IKEv2").text(text);
  return text;
}

}  // namespace LPCFG
