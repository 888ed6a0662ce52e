// The policy-server rules: the IKE and IPsec rule pair of the connection to a policy server, built from the
// client's settings and "policy_server_algs.xml", kept with its own algorithm table beside the installed policy
// and under its lock.
#include <lp_cfg/pmp.h>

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

}  // namespace

uint32_t pmpalgs_make_pmp_rules(const std::vector<LPCFG::ikepeer_t>& peers, const LPCFG::auth_ike_t& entry,
                                bool useMainMode, uint32_t logLevel, const idref* logContext,
                                LPCFG::alg_resolve_result_t* resolved) {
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
    const LPCFG::alg_resolve_result_t r = LPCFG::alg_table_replace(p.algs, fresh, kMsgUndefinedAlgs, logContext);
    if (resolved) *resolved = r;
  }
  // A pair the caller did not free goes now, outside the lock.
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

LPCFG::alg_resolve_result_t lsp_pmp_algorithms_refresh() {
  return LPCFG::alg_table_resolve(pair().algs, kMsgRefreshUndefinedAlgs, kMsgRefreshAllDefined, nullptr);
}
