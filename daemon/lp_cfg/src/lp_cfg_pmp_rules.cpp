// The policy-server rule pair beside the installed policy: where it is kept, its lookups and the refresh of its
// algorithm table. The pair is built from the client's settings and "policy_server_algs.xml" by the policy-server
// rules builder, which owns this file; until then there is never a pair.
#include <lp_cfg/algs.h>
#include <lp_cfg/pmp.h>

#include <mutex>
#include <utility>

namespace {

struct pmp_pair_t {
  LPCFG::rule_ipsec_t* ipsec = nullptr;
  LPCFG::rule_isakmp_t* isakmp = nullptr;
  LPCFG::alg_table_t algs;
};

pmp_pair_t& pair() {
  static pmp_pair_t p;
  return p;
}

}  // namespace

void lsp_pmp_rules_free() {
  LPCFG::alg_table_t old;
  {
    std::unique_lock guard(LPCFG::lsp_installed_lock());
    pmp_pair_t& p = pair();
    p.algs.byId.clear();
    old.byName.swap(p.algs.byName);
  }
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

void lsp_pmp_algorithms_refresh() { LPCFG::alg_table_resolve(pair().algs, 630, 632, nullptr); }
