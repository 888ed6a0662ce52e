#pragma once
// What the IKE engine asks of the installed policy about SA payloads: whether a proposed algorithm fits a policy
// entry, how well a negotiated IKE SA or Child SA transform suits a rule (a rating: lower is better), and the
// proposals to offer when initiating or rekeying.
//
// Operations that take a rule id take the installed policy's lock shared for the whole call and must be called
// without holding it; the matching helpers (lp_alg_entry_matches, lp_alg_list_contains, lp_params_ike_matches,
// lp_check_ike_algs_present) run under the caller's shared lock.
#include <ike/sa_proposal.h>
#include <ike/sa_transform.h>
#include <lp_cfg/model.h>
#include <lpcfg/idref.h>
#include <policy/export.h>

#include <cstdint>
#include <string>
#include <vector>

// Ratings: 0 fits exactly, 1..254 a rank, 255 and above not acceptable, 0x80000000 the rule is not in the policy.
inline constexpr uint32_t LP_MAX_RATING = 0;
inline constexpr uint32_t LP_NO_RATING = 255;
inline constexpr uint32_t LP_RULE_GONE = 0x80000000u;

// Bits of the missing-algorithm code of lp_check_ike_algs_present.
inline constexpr uint32_t LP_MISSING_CIPHER = 0x4FF;
inline constexpr uint32_t LP_MISSING_INTEGRITY = 0x200;
inline constexpr uint32_t LP_MISSING_PRF = 0x1000;
inline constexpr uint32_t LP_MISSING_KE = 0x2000;
inline constexpr uint32_t LP_MISSING_AKE1 = 0x4000;  // AKEn: LP_MISSING_AKE1 << (n - 1)

// The limits an algorithm entry carries from its crypto plug-in: traffic in kilobytes and the number of IKE
// exchanges, 0 for none. The built-in provider hands its own algorithm id back where a plug-in puts the traffic
// limit; that is no limit.
POLICY_API uint64_t lp_alg_traffic_limit(const LPCFG::alg_t& entry);
POLICY_API uint32_t lp_alg_exchange_limit(const LPCFG::alg_t& entry);

// The entry is active, has the id's algorithm and mode (bits 8-28; the ICV class is not compared) and either no
// key length or the id's.
POLICY_API bool lp_alg_entry_matches(const LPCFG::alg_t& entry, IkeAlgId id);
// Some entry of the list (offered or not) matches; the first one found goes to `found`.
POLICY_API bool lp_alg_list_contains(const LPCFG::alg_list_t& list, IkeAlgId id, const LPCFG::alg_t** found = nullptr);

// The proposed ids fit the section: cipher, PRF and KE in their lists, integrity in its list (1 when the list is
// empty, 0 passes), each AKE in its list when that list is not empty. With `fill`, its lifetime seconds, traffic
// and exchange limit are set from the section, the request and the matched cipher (message 412 when the cipher's
// traffic limit cuts the traffic).
POLICY_API bool lp_params_ike_matches(const LPCFG::params_ike_t& params, IkeAlgId cipher, IkeAlgId prf,
                                      IkeAlgId integrity, IkeAlgId ke, const IkeAlgId ake[7], IkeSaTransform* fill,
                                      const idref* ref);

// The proposed ids against the policy's algorithm table: 255 when every one is there and active (the active
// entries in `found`: cipher, PRF, integrity, KE, AKE1..AKE7), else the missing-algorithm code with the names in
// `text`. Message 506 names the entries that no crypto plug-in provides.
POLICY_API uint32_t lp_check_ike_algs_present(const LPCFG::alg_t* found[11], IkeAlgId cipher, IkeAlgId prf,
                                              IkeAlgId integrity, IkeAlgId ke, const IkeAlgId ake[7], std::string& text,
                                              const idref* ref);

// Rating of a negotiated IKE SA transform against the rule's sections: 0 or 255 (408 when the rule is gone). The
// transform's lifetimes are filled from the first section that fits.
POLICY_API uint32_t lpValidateIke2SaTransform(const uint32_t& ikeRuleId, IkeSaTransform& transform, const idref* ref);
// The same with no rule chosen yet: the policy's sections in order; 0, 255 or the missing-algorithm code.
POLICY_API uint32_t lp_check_params_ike_grouping(IkeSaTransform& transform, const idref* ref);
// The protocol-mask rating of an IKE SA proposal: always 0.
POLICY_API uint32_t lp_hook_returns_zero(const uint32_t& ikeRuleId, uint32_t index, const idref* ref);

// Texts of the IKE SA rating messages.
POLICY_API void lp_print_cipher(std::string& out, IkeAlgId id);
POLICY_API void lp_print_ike2_transform(std::string& out, const IkeSaTransform& transform, bool responder);

// IKE SA proposals of the rule: all of them for n = 0, nothing (and true) for later n. False when the rule is gone
// or no section has active algorithms (message 509).
POLICY_API bool lp_build_ike2_sa_proposals(const uint32_t& ikeRuleId, uint32_t n, IkeSaProposal& builder,
                                           const idref* ref);
// Child SA proposal variant n of the IPsec rule: PFS variant n / B with bundle n mod B (B bundles). True when it
// was added or n is past the last variant; false when the rule is gone or has no bundles, or a protocol list or
// the PFS entry has no active algorithm.
POLICY_API bool lp_build_ike2_child_proposals(uint32_t version, const uint32_t& ipsecRuleId, uint32_t n,
                                              IkeSaProposal& builder, const idref* ref);

// The index in the rule's PFS entries of the entry written INHERITED, or none: the reader puts the rule's `group`
// entry first and counts the INHERITED position among the written `pfs` values.
POLICY_API uint32_t lp_pfs_inherited_index(const LPCFG::rule_ipsec_t& rule);
// The index of the rule's first PFS choice: 1 when the `group` entry is empty (not written) and `pfs` values follow,
// since that entry would let a Child SA go without the groups `pfs` asks for (NOPFS is how a rule allows none);
// else 0.
POLICY_API uint32_t lp_pfs_first_choice(const LPCFG::rule_ipsec_t& rule);

// The key exchanges of one PFS variant.
struct LpPfsLists {
  std::vector<IkeAlgId> ke;
  std::vector<IkeAlgId> ake[7];
};
// The PFS part of variant q for the SA database's rekey proposals: the number of PFS variants and the lists; no
// transform is added. False when the rule is gone or the PFS entry has no active group.
POLICY_API bool lp_build_ipsec_proposal_for_sadb(uint32_t version, const uint32_t& ipsecRuleId, uint32_t q,
                                                 uint32_t& variants, IkeSaProposal& builder, LpPfsLists& lists,
                                                 const idref* ref);

// Protocol-mask rating of a Child SA proposal: N - p + 1 for the first of N bundles (position p) with exactly that
// mask, 255 for none, 0x80000000 when the rule is gone.
POLICY_API uint32_t lpRateIPsecProtoSet(const uint32_t& ipsecRuleId, uint32_t protocolMask, const idref* ref);
// Rating of one Child SA transform: mode, PFS groups (unless noPfs or IPcomp) and the bundles' entries (only those
// with the proposal's mask when it is not 0). 0 fills the transform's lifetimes; 255; 0x80000000 when the rule is
// gone.
POLICY_API uint32_t lpRateIPsecSaTransform(uint32_t version, const uint32_t& ipsecRuleId, uint32_t protocolMask,
                                           IkeSaTransform& transform, bool noPfs, const idref* ref);
