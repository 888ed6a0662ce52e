// The consistency pass: the indexes of the IKE rules and the findings about rules and identities.
#include <lp_cfg/consistency.h>
#include <lp_cfg/parse.h>

#include <logsink/message.h>

#include <string>

namespace LPCFG {

namespace {

// The entries are pointers into the algorithm table, so equality means the same table entries in
// the same order. The accept position is not compared.
bool same_algs(const alg_list_t& a, const alg_list_t& b) { return a.algs == b.algs; }

// Compares algorithms only. Sets that differ just in name or expiry values count as the same.
bool same_params(const params_ike_t& a, const params_ike_t& b) {
  if (!same_algs(a.cipher, b.cipher) || !same_algs(a.prf, b.prf) || !same_algs(a.integrity, b.integrity) ||
      !same_algs(a.group, b.group))
    return false;
  for (int i = 0; i < 7; ++i)
    if (!same_algs(a.ake[i], b.ake[i])) return false;
  return true;
}

// The names of the refs' authentication entries, each followed by ", ", the last one without.
void append_auth_names(std::string& out, const std::vector<ident_ref_t>& refs) {
  for (const ident_ref_t& ref : refs) {
    out += ref.auth->name;
    out += ", ";
  }
}

void trim_separator(std::string& text) {
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, ", ") == 0) text.resize(text.size() - 2);
}

void check_overlaps(lsp_t& lsp, cfg::reader_t& r) {
  ident_map_t& identities = lsp.identities;
  if (identities.defaults.empty()) return;
  // Taken out so that the lookups below cannot fall back to it.
  std::vector<ident_ref_t> defaults;
  defaults.swap(identities.defaults);
  std::string overlapping;
  bool found = false;
  for (uint32_t type = 0; type <= 4; ++type) {
    // A key with a type but no value has the form lsp_index_auth_entry builds for user-specific
    // identities, so this finds entries that take any identity of that type.
    const ident_key_t anyValue{type, nullptr, 0};
    if (const std::vector<ident_ref_t>* refs = ident_map_find(identities, anyValue)) {
      found = true;
      append_auth_names(overlapping, *refs);
    }
  }
  if (found) {
    std::string empty;
    append_auth_names(empty, defaults);
    trim_separator(empty);
    trim_separator(overlapping);
    TLogMessage m(LPLOG_EMPTY_ID_REMOTE_OVERLAPS);
    r.prepareMessage(m);
    m.text(empty).text(overlapping);
  }
  // The defaults must go back on every path after the first swap, or later lookups would lose
  // them.
  identities.defaults.swap(defaults);
}

}  // namespace

// The flag is set even when the set turns out to be a duplicate, so a shared set is compared once.
// The first equal entry wins and keeps its rule, authentication entry and position. As the flag is
// not cleared here, a second run over the same model adds nothing.
void transform_list_add(std::vector<transform_ref_t>& list, const transform_ref_t& entry) {
  if (entry.params->listed) return;
  entry.params->listed = true;
  for (const transform_ref_t& t : list)
    if (same_params(*t.params, *entry.params)) return;
  list.push_back(entry);
}

// The address of auth is stored in the identity references and transforms, so the entry must
// outlive both and must not move.
void lsp_index_auth_entry(auth_ike_t& auth, uint8_t mainList, const transform_ref_t& entry, ident_map_t& identities,
                          std::vector<transform_ref_t>& transforms) {
  if (auth.id_remote.empty()) {
    ident_map_add(identities, nullptr, ident_ref_t{entry.rule, entry.proposal, &auth, 1, mainList});
  } else {
    for (const ipsecid_t& id : auth.id_remote) {
      ident_key_t key;
      key.type = id.type;
      if (!id.user_specific) {
        // A DN is keyed by its normalised text, every other identity by its value bytes.
        const std::string& value = id.type == 3 ? id.text : id.data;
        // The key borrows the identity's bytes, and the string must stay unchanged during the
        // call.
        key.bytes = reinterpret_cast<const uint8_t*>(value.data());
        key.length = value.size();
      }
      ident_map_add(identities, &key, ident_ref_t{entry.rule, entry.proposal, &auth, id.user_specific, mainList});
    }
  }
  const std::vector<params_ike_t*>& chain = entry.proposal->transforms;
  for (size_t p = 0; p < chain.size(); ++p) {
    transform_ref_t t = entry;
    t.params = chain[p];
    t.auth = &auth;
    // The position is the index in this proposal's own chain, not in the merged list.
    t.position = static_cast<uint32_t>(p);
    t.mainList = mainList;
    transform_list_add(transforms, t);
  }
}

bool lsp_check_and_index(lsp_t& lsp, cfg::reader_t& r) {
  for (rule_isakmp_t* rule : lsp.isakmp.items) {
    const uint32_t usage = rule->usage;
    // Bit 2 gates the identity and transform indexes. The auth_mm entries go first, so they win
    // over equal transforms reached through auth_am.
    if (usage & 2) {
      transform_ref_t entry;
      entry.rule = rule;
      entry.proposal = &rule->keyman;
      for (auth_ike_t& auth : rule->keyman.auth_mm)
        lsp_index_auth_entry(auth, 1, entry, lsp.identities, lsp.transforms);
      for (auth_ike_t& auth : rule->keyman.auth_am)
        lsp_index_auth_entry(auth, 0, entry, lsp.identities, lsp.transforms);
    }
    // Either of the two low bits brings the peers into the address index. A usage of 4 indexes
    // nothing, yet it also avoids the warning below.
    if (usage & 3) {
      for (const ikepeer_t& peer : rule->remote) peer_map_add(lsp.peers, peer.ip, rule);
    }
    if ((usage & 7) == 0) r.warning(LPLOG_RULE_ISAKMP_UNUSED, {rule->name});
  }
  // Needs the finished identity map, so it follows the loop over the rules.
  check_overlaps(lsp, r);
  return true;
}

}  // namespace LPCFG

void lpcfg_consistency_check(LPCFG::lsp_t& model, cfg::reader_t& r) { LPCFG::lsp_check_and_index(model, r); }
