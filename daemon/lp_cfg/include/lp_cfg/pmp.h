#pragma once
// The policy-server rules: the IKE and IPsec rule pair, answering to id 0xFFFFFFFF, that carries the connection to
// a policy server beside the installed policy, with its own algorithm table.
#include <lp_cfg/model.h>

#include <cstdint>

namespace LPCFG {

// The id both policy-server rules answer to; no table of a parsed policy hands it out.
inline constexpr uint32_t kPmpRuleId = 0xFFFFFFFFu;

}  // namespace LPCFG

// Frees the pair and empties the policy-server algorithm table.
void lsp_pmp_rules_free();

// The pair and its algorithm table; the caller holds the installed policy's lock (shared) while it uses them.
LPCFG::rule_ipsec_t* lsp_pmp_rule_ipsec();
LPCFG::rule_isakmp_t* lsp_pmp_rule_isakmp();
LPCFG::alg_table_t& lsp_pmp_algorithms();
// The policy-server rule for an id: the pair's rule for kPmpRuleId, else null. The rule lookups of the installed
// policy answer the id through these.
LPCFG::rule_ipsec_t* lsp_pmp_find_rule_ipsec(const uint32_t& id);
LPCFG::rule_isakmp_t* lsp_pmp_find_rule_isakmp(const uint32_t& id);
// Resolves the policy-server table again after a crypto plug-in change (messages 630 and 632); the caller holds
// the lock exclusive.
void lsp_pmp_algorithms_refresh();
