// The policy-server rules: the IKE and IPsec rule pair of the connection to a policy server, built from the
// client's settings and "policy_server_algs.xml", kept with its own algorithm table beside the installed policy
// and under its lock.
#include <lp_cfg/pmp.h>

#include "lp_cfg_pmp_internal.h"

#include <zp/zp.h>

#include <memory>
#include <mutex>
#include <utility>

namespace {

constexpr uint16_t kMsgUndefinedAlgs = 628;
constexpr uint16_t kMsgRefreshUndefinedAlgs = 630;
constexpr uint16_t kMsgRefreshAllDefined = 632;

// The pair and its table. Entries of the table are what the IKE rule's proposals point to.
struct pmp_pair_t {
  LPCFG::rule_ipsec_t* ipsec = nullptr;
  LPCFG::rule_isakmp_t* isakmp = nullptr;
  LPCFG::alg_table_t algs;

  pmp_pair_t() = default;
  pmp_pair_t(const pmp_pair_t&) = delete;
  pmp_pair_t& operator=(const pmp_pair_t&) = delete;
  ~pmp_pair_t();
};

pmp_pair_t& pair() {
  static pmp_pair_t p;
  return p;
}

// The IKE rule owns its proposals; the IPsec rule only points to it.
void deleteRules(LPCFG::rule_ipsec_t* ipsec, LPCFG::rule_isakmp_t* isakmp) {
  if (isakmp) {
    for (LPCFG::params_ike_t* p : isakmp->keyman.transforms) delete p;
    isakmp->keyman.transforms.clear();
  }
  delete ipsec;
  delete isakmp;
}

pmp_pair_t::~pmp_pair_t() { deleteRules(ipsec, isakmp); }

// Takes the entries of one table into another, whose old entries go to `from` (deleted with it).
void swapEntries(LPCFG::alg_table_t& to, LPCFG::alg_table_t& from) {
  to.byId.clear();
  from.byId.clear();
  to.byName.swap(from.byName);
}

// ---- resolution against the crypto plug-ins ----

constexpr const char* kKindWords[] = {"cipher", "hash", "kdf", "mac", "genkey", "compression"};

void describe(const LPCFG::alg_t& a, std::string& out) {
  if (!out.empty()) out += ", ";
  out += a.name;
  out += a.location != 0 ? "(kernel," : "(user,";
  if (a.kind < std::size(kKindWords)) out += kKindWords[a.kind];
  out += ")";
}

// The ICV class of bits 29-31 for an ICV length in bytes; false for a length without one.
bool icvClass(uint32_t bytes, uint32_t& out) {
  switch (bytes) {
    case 0:
      out = 0;
      return true;
    case 8:
      out = 1;
      return true;
    case 12:
      out = 2;
      return true;
    case 16:
      out = 3;
      return true;
    case 24:
      out = 5;
      return true;
    case 32:
      out = 6;
      return true;
    default:
      return false;
  }
}

bool resolveByName(LPCFG::alg_t& a) {
  uint32_t type = 0, mode = 0, icv = 0, key = 0;
  if (zp_vpn_app_str2algorithm(a.name.c_str(), &type, &mode, &icv, &key) != 1) return false;
  key &= 0xFF;
  uint32_t id = key < 128 ? key : ((key / 32) | 0x80u);
  id |= (type & 0xFFFFu) << 8;
  id |= (mode & 0x1Fu) << 24;
  if (a.kind == 3 || (a.kind == 0 && icv != 0)) {
    uint32_t cls = 0;
    if (!icvClass(icv, cls)) return false;
    id |= cls << 29;
  }
  a.algId = id;
  a.icvLength = icv;
  return lpcfg_pmp::pluginQuery(a.algId, a.kind, a.location);
}

// The id of a "(KDF)" (kind 2) or "(MAC)" entry from the type of its hash; 0 for a hash without one.
uint32_t derivedId(uint32_t sourceId, uint32_t kind) {
  struct row_t {
    uint32_t type, kdf, mac;
  };
  static constexpr row_t kRows[] = {
      {18, 0x07001200, 0x47001200},  {20, 0x07001400, 0x47001400},  {50, 0x07003200, 0x47003200},
      {80, 0x07005000, 0x67005000},  {81, 0x07005100, 0xA7005100},  {82, 0x07005200, 0xC7005200},
      {306, 0x07013200, 0x67013200}, {307, 0x07013300, 0xC7013300},
  };
  const uint32_t type = (sourceId >> 8) & 0xFFFF;
  for (const row_t& r : kRows)
    if (r.type == type) return kind == 2 ? r.kdf : r.mac;
  return 0;
}

// Until the crypto plug-in configuration is built, the crypto-provider core stands for the user-mode plug-ins and
// nothing is offered in the kernel.
bool coreOffers(uint32_t, uint32_t, uint32_t location) { return location == 0; }

}  // namespace

namespace lpcfg_pmp {

plugin_query_t pluginQuery = coreOffers;

void resolveTable(LPCFG::alg_table_t& table, std::string& undefined, bool& someWereUndefined) {
  someWereUndefined = false;
  for (LPCFG::alg_t* a : table.byName) {
    if (a->source || (a->algId == 0 && a->available)) continue;
    someWereUndefined |= !a->available;
    a->available = 0;
    a->algId = 0;
    a->pluginValue = 0;
    a->pluginFlags = 0;
    if (resolveByName(*a)) a->available = 1;
    if (!a->available) describe(*a, undefined);
  }
  for (LPCFG::alg_t* a : table.byName) {
    if (!a->source) continue;
    someWereUndefined |= !a->available;
    a->available = 0;
    if (a->source->algId != 0) {
      a->algId = derivedId(a->source->algId, a->kind);
      if (a->algId != 0 && pluginQuery(a->algId, a->kind, a->location)) a->available = 1;
    }
    if (!a->available) describe(*a, undefined);
  }
  LPCFG::alg_table_rebuild_ids(table);
}

}  // namespace lpcfg_pmp

uint32_t pmpalgs_make_pmp_rules(const std::vector<LPCFG::ikepeer_t>& peers, const LPCFG::auth_ike_t& entry,
                                bool useMainMode, uint32_t logLevel, const idref* logContext) {
  auto ipsec = std::make_unique<LPCFG::rule_ipsec_t>();
  auto isakmp = std::make_unique<LPCFG::rule_isakmp_t>();
  // The proposals belong to the IKE rule from the moment they are made.
  struct proposals_guard_t {
    LPCFG::rule_isakmp_t* rule;
    ~proposals_guard_t() {
      if (rule)
        for (LPCFG::params_ike_t* p : rule->keyman.transforms) delete p;
    }
  } proposalsGuard{isakmp.get()};

  ipsec->name = "pmp_ipsec_rule";
  isakmp->name = "pmp_isakmp_rule";
  isakmp->usage |= 1;
  isakmp->keyman.name = "proto_ike_pmp";
  isakmp->keyman.log_level = logLevel;

  isakmp->remote = peers;
  ipsec->tunnels.resize(peers.size());
  for (size_t i = 0; i < peers.size(); ++i) ipsec->tunnels[i].remote = peers[i].ip;

  std::list<LPCFG::auth_ike_t>& entries = useMainMode ? isakmp->keyman.auth_mm : isakmp->keyman.auth_am;
  entries.clear();
  entries.push_back(entry);
  LPCFG::auth_ike_t& auth = entries.back();
  auth.name = std::string("pmp_") + pmpalgs_entry_kind(entry);

  ipsec->id = LPCFG::kPmpRuleId;
  isakmp->id = LPCFG::kPmpRuleId;
  isakmp->ipsec_rules.push_back(ipsec.get());
  ipsec->keyman = isakmp.get();

  LPCFG::alg_table_t fresh;
  if (!pmpalgs_load_for_rules(fresh, auth, isakmp->keyman.transforms)) return LPCFG::kUndefinedRuleId;
  auth.method = 0;

  LPCFG::rule_ipsec_t* oldIpsec;
  LPCFG::rule_isakmp_t* oldIsakmp;
  {
    std::unique_lock guard(LPCFG::lsp_installed_lock());
    pmp_pair_t& p = pair();
    oldIpsec = std::exchange(p.ipsec, ipsec.release());
    oldIsakmp = std::exchange(p.isakmp, isakmp.release());
    proposalsGuard.rule = nullptr;
    swapEntries(p.algs, fresh);
    std::string undefined;
    bool someWereUndefined = false;
    lpcfg_pmp::resolveTable(p.algs, undefined, someWereUndefined);
    if (!undefined.empty()) lpcfg_pmp::log(kMsgUndefinedAlgs, undefined, logContext);
  }
  // A pair the caller did not free goes now, outside the lock; its table went with `fresh`.
  deleteRules(oldIpsec, oldIsakmp);
  return LPCFG::kPmpRuleId;
}

void lsp_pmp_rules_set_peer(const LPCFG::ikepeer_t& peer) {
  std::unique_lock guard(LPCFG::lsp_installed_lock());
  pmp_pair_t& p = pair();
  if (!p.ipsec || !p.isakmp) return;
  p.isakmp->remote.resize(1);
  p.isakmp->remote[0] = peer;
  p.ipsec->tunnels.resize(1);
  p.ipsec->tunnels[0].remote = peer.ip;
}

void lsp_pmp_rules_free() {
  LPCFG::rule_ipsec_t* ipsec;
  LPCFG::rule_isakmp_t* isakmp;
  LPCFG::alg_table_t old;
  {
    std::unique_lock guard(LPCFG::lsp_installed_lock());
    pmp_pair_t& p = pair();
    ipsec = std::exchange(p.ipsec, nullptr);
    isakmp = std::exchange(p.isakmp, nullptr);
    swapEntries(old, p.algs);
  }
  // Nothing reachable from the globals any more: readers come in under the lock and find no pair.
  deleteRules(ipsec, isakmp);
}

LPCFG::rule_ipsec_t* lsp_pmp_rule_ipsec() { return pair().ipsec; }

LPCFG::rule_isakmp_t* lsp_pmp_rule_isakmp() { return pair().isakmp; }

LPCFG::alg_table_t& lsp_pmp_algorithms() { return pair().algs; }

LPCFG::rule_ipsec_t* lsp_pmp_find_rule_ipsec(const uint32_t& id) {
  return id == LPCFG::kPmpRuleId ? pair().ipsec : nullptr;
}

LPCFG::rule_isakmp_t* lsp_pmp_find_rule_isakmp(const uint32_t& id) {
  return id == LPCFG::kPmpRuleId ? pair().isakmp : nullptr;
}

void lsp_pmp_algorithms_refresh() {
  std::string undefined;
  bool someWereUndefined = false;
  lpcfg_pmp::resolveTable(pair().algs, undefined, someWereUndefined);
  if (!undefined.empty())
    lpcfg_pmp::log(kMsgRefreshUndefinedAlgs, undefined);
  else if (someWereUndefined)
    lpcfg_pmp::log(kMsgRefreshAllDefined, {});
}
