#pragma once
// Names of policy objects for log messages and the SA database's lookups of rules and tunnels. Each call takes the
// installed policy's lock shared for the lookup and copy only; objects the policy no longer holds give a fixed text.
#include <lp_cfg/model.h>
#include <policy/export.h>

#include <cstdint>
#include <string>

class TLogMessage;

// A filter reference: the filter id, and a key that is not 0 for a dynamic filter made from it.
struct LpFilterRef {
  uint32_t id = 0;
  uint32_t reserved = 0;
  uint64_t dynamicKey = 0;
};
static_assert(sizeof(LpFilterRef) == 16);

// The rule id of the filter's first rules entry; 0 (no rule) when the filter is gone or has no rules.
POLICY_API uint32_t lsp_filter_first_rule_id(uint32_t filterId);
// The rule's only tunnel, else its first whose remote and local are 0 or the given addresses (host order), else
// the default entry (COPY for DF and ToS).
POLICY_API LPCFG::tunnel_t lsp_rule_ipsec_find_tunnel(uint32_t ipsecRuleId, uint32_t local, uint32_t remote);

// The name, or "unknown"; a dynamic filter's name gets "(#" the key's low 32 bits in hex ")".
POLICY_API void lsp_filter_name(const LpFilterRef& filter, std::string& out);
POLICY_API void lsp_rule_ipsec_name(uint32_t ipsecRuleId, std::string& out);
POLICY_API void lsp_rule_isakmp_name(uint32_t ikeRuleId, std::string& out);
// The section name and log level of one protocol (1 AH, 2 ESP, 4 IPcomp) of the rule's first bundle with exactly
// that protocol mask; "undefined", 0xFFFFFFFF and false when there is none.
POLICY_API bool lsp_rule_ipsec_bundle_name(uint32_t ipsecRuleId, uint32_t protocolMask, uint32_t protocol,
                                           std::string& out, uint32_t& logLevel);
// The same names appended to a message as one text attribute.
POLICY_API void lsp_log_filter_name(const LpFilterRef& filter, TLogMessage& message);
POLICY_API void lsp_log_rule_ipsec_name(uint32_t ipsecRuleId, TLogMessage& message);
POLICY_API void lsp_log_rule_isakmp_name(uint32_t ikeRuleId, TLogMessage& message);
// 3 with VERBOSE_MODE_ON; LOG_LEVEL for no rule (0) or a rule that is gone; else the rule's own level.
POLICY_API int32_t lp_ike_rule_log_level(const uint32_t& ikeRuleId);
