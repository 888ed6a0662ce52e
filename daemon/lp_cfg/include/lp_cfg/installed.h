#pragma once
// The installed policy: the one policy in force, guarded by one reader/writer lock (lsp_installed_lock()), its
// installation and clearing, the queries of the IKE engine, the filter database and the listeners, the IKE
// transform log and the algorithm refresh after a crypto plug-in change.
//
// Queries without "takes the lock" in their comment expect the caller to hold the lock shared (lsp_lock_shared)
// for the call and for as long as it uses what they returned. The ones that take the lock must be called without
// holding it: the lock is not recursive and lets waiting writers in first.
#include <lp_cfg/algs.h>
#include <lp_cfg/model.h>
#include <lp_cfg/pmp.h>
#include <lpcfg/idref.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace LPCFG {

using lsp_shared_guard_t = std::shared_lock<lsp_lock_t>;
using lsp_exclusive_guard_t = std::unique_lock<lsp_lock_t>;
inline lsp_shared_guard_t lsp_lock_shared() { return lsp_shared_guard_t(lsp_installed_lock()); }
inline lsp_exclusive_guard_t lsp_lock_exclusive() { return lsp_exclusive_guard_t(lsp_installed_lock()); }

// A peer's identity as the IKE engine holds it: its bytes and its IKE identity code.
struct lsp_identity_t {
  const uint8_t* bytes = nullptr;
  uint16_t length = 0;
  uint16_t code = 0;  // 2 key id, 3 IPv4 address, 5 host name, 6 user name, 7 DER distinguished name, 10/11 PPK ids
};

struct lsp_ppk_found_t {
  uint32_t found = 0;
  std::string* secret = nullptr;  // a new copy, owned by the caller
};

// Installation and clearing (take the lock exclusive).
// Moves the fresh policy's contents into the installed policy, resolves its algorithms (message 627 with the owner
// reference for undefined ones), then releases the fresh object. Null is ignored.
void lsp_install(lsp_t* fresh, const idref* owner);
// Empties the installed policy; its algorithm table and id counters stay.
void lsp_clear();
// Resolves the installed algorithm table again (629 or 631) and then the policy-server one (630 or 632); gives the
// installed table's result.
alg_resolve_result_t lsp_algorithms_refresh();

// Queries under the caller's shared lock. The rule lookups give the policy-server rules for kPmpRuleId.
cfg_filter_t* lsp_find_filter(const uint32_t& id);
rule_ipsec_t* lsp_find_rule_ipsec(const uint32_t& id);
rule_isakmp_t* lsp_find_rule_isakmp(const uint32_t& id);
bool lsp_is_pmp_isakmp_rule(const uint32_t& id);
const std::vector<rule_isakmp_t*>& lsp_isakmp_rules();
const std::vector<rule_ipsec_t*>& lsp_ipsec_rules();
const std::vector<cfg_filter_t*>& lsp_filters();
const std::vector<transform_ref_t>& lsp_transforms();
// Never null: an address without rules gives a shared empty vector (nothing is allocated).
const std::vector<rule_isakmp_t*>& lsp_peer_rules(uint32_t address);
const std::vector<ident_ref_t>* lsp_find_rules_by_identity(const lsp_identity_t& identity);
const alg_table_t& lsp_algorithms();
// Read without the lock.
uint32_t lsp_cert_request_mode();
// "any" when the policy names no interface alias, "???" for a number past the last one.
const std::string& lsp_interface_alias_name(uint64_t number);

// Queries that take the lock shared themselves.
void lsp_get_header_string(std::string& out);
void lsp_copy_header(header_t& out);
void lsp_copy_interface_aliases(std::vector<std::string>& out);
bool lsp_has_ppk();
// Identity codes 10 (opaque) and 11 (fixed) only; any other gives false without taking the lock.
bool lsp_find_ppk(const lsp_identity_t& identity, lsp_ppk_found_t& out);
// Appends the provider name of the available entry (installed table first, then the policy-server one).
void lsp_algorithm_name(uint32_t algId, uint32_t kind, uint32_t location, std::string& out);
// 0x88000000 when the rule's first bundle with exactly that protocol mask (1 AH, 2 ESP, 4 IPcomp) runs that
// protocol on several cores, else 0x80000000.
uint32_t lsp_bundle_sa_flags(const uint32_t& filterId, const uint32_t& ruleId, uint32_t protocolMask,
                             uint32_t protocol);
// Writes message 503 with the IKE transforms in force; gives the text it wrote.
std::string lsp_log_rule_transforms(const idref* owner);

}  // namespace LPCFG
