#pragma once
// Traffic selectors of Child SAs: the initiator's selectors built from the triggering packet and its filter, the
// responder's check of a peer's proposal (filter, IPsec rule and mode that cover it) and the responder's answer cut
// down to the chosen filter.
//
// The three decisions take the installed policy's lock shared themselves and must be called without holding it;
// they run on the IKE engine's pool threads, one call at a time per IKE SA. Their messages are written under the
// IKE SA's log reference: a message of level L goes out when the reference's level is above L or VERBOSE_MODE_ON
// is set, and its text is built only then.
#include <ike/helpers.h>
#include <lp_cfg/selector.h>
#include <lpcfg/idref.h>
#include <policy_ike/export.h>
#include <sadb/sadb_tables.h>

#include <cstdint>
#include <string>
#include <vector>

// Results of lpGetIke2IPsecTrSel.
inline constexpr uint32_t LP_TRSEL_GONE = 0;      // the filter or the IPsec rule is no longer in the policy
inline constexpr uint32_t LP_TRSEL_DYN_GONE = 1;  // the dynamic filter is gone
inline constexpr uint32_t LP_TRSEL_BUILT = 2;
// Results of lp_narrow_ike2_ts and lpGetIke2FilterAndIPsecRule.
inline constexpr uint32_t LP_TS_REFUSED = 1;   // the engine answers TS_UNACCEPTABLE
inline constexpr uint32_t LP_TS_SPECIFIC = 2;  // accepted, both first selectors specific and covered
inline constexpr uint32_t LP_TS_ACCEPTED = 4;
// Results of lp_optimize_ike2_ts: LP_TS_ACCEPTED, or 0 when the filter (or the dynamic filter) is gone.

// The initiator's selectors. On entry the pair's first selectors hold the triggering packet's selectors (or are
// unset); the filter's selectors (a dynamic filter's for a reference with a dynamic key) are merged in after them
// and each side is cut to IPSEC_TRSEL_MAX_SIZE. The peer identity is only printed. Message 530 on success.
POLICY_IKE_API uint32_t lpGetIke2IPsecTrSel(const lpsadb_filter_ref& filter, uint32_t ipsecRuleId,
                                            const IkeIdentity& peer, bool transport, uint32_t cfgAddress,
                                            IkeSelectorPair& pair, const idref& ref);

// The responder's check of the peer's proposal (side 0 the local side): the filter and IPsec rule that cover it
// and the mode. On acceptance filterOut, ipsecRuleOut and the final transport flag are written; the proposal is
// left as narrowed. `unused` is not read.
POLICY_IKE_API uint32_t lp_narrow_ike2_ts(uint32_t ikeRuleId, const IkeIdentity& peer, const void* unused,
                                          uint32_t localAddress, uint32_t remoteAddress, IkeSelectorPair& proposal,
                                          bool& transport, uint32_t cfgAddress, lpsadb_filter_ref& filterOut,
                                          uint32_t& ipsecRuleOut, const idref& ref);
// The same for a proposal of any-address selectors only: the first filter of the IKE rule's (or the peer's rules')
// IPsec rules, in tunnel mode; the proposal is replaced by that filter's selectors. LP_TS_ACCEPTED or LP_TS_REFUSED.
POLICY_IKE_API uint32_t lpGetIke2FilterAndIPsecRule(uint32_t ikeRuleId, const IkeIdentity& peer, const void* unused,
                                                    uint32_t localAddress, uint32_t remoteAddress,
                                                    IkeSelectorPair& proposal, bool& transport, uint32_t cfgAddress,
                                                    lpsadb_filter_ref& filterOut, uint32_t& ipsecRuleOut,
                                                    const idref& ref);

// The responder's answer after lp_narrow_ike2_ts accepted: the proposal intersected with the filter's selectors
// into `out` (emptied first). The IPsec rule id and the peer identity are not read. Message 523.
POLICY_IKE_API uint32_t lp_optimize_ike2_ts(const lpsadb_filter_ref& filter, uint32_t ipsecRuleId,
                                            const IkeIdentity& peer, const IkeSelectorPair& proposal, bool transport,
                                            uint32_t cfgAddress, bool optimise, IkeSelectorPair& out, const idref& ref);

// Whether the filter's local side names addresses of its own: a tunnel between this host's networks, which needs no
// inner address from the gateway. False for a local side of any address (the gateway gives the inner address) and
// when the filter is gone.
POLICY_IKE_API bool lp_filter_names_local_addresses(const lpsadb_filter_ref& filter);

// ---- Pieces of the decisions, for the engine's own checks and the tests ----

// Protocol set, one address, one port (not 0 for TCP, UDP, SCTP and DCCP).
POLICY_IKE_API bool ike_ts_is_specific(const IkeTrafficSelector& selector);
// 0.0.0.0-255.255.255.255, or kind 1 or 3 with both address words 0.
POLICY_IKE_API bool lp_ts_is_any(const IkeTrafficSelector& selector);
// Every selector of both sides is an any-address one.
POLICY_IKE_API bool lp_ts_all_any(const IkeSelectorPair& pair);
// The side has further selectors, its first is specific and one of the further ones contains it: how a peer marks
// the triggering packet's selector ahead of its policy selectors.
POLICY_IKE_API bool lp_ts_first_is_specific_covered(const IkeSelectorPair& pair, uint32_t side);
// Cuts side 0 or 1 to at most max selectors, the first always kept; with a specific packet selector first, the
// kept window of further selectors is the one (of max - 1 each) holding the first that contains it.
POLICY_IKE_API void lp_trim_ike2_ts(IkeSelectorPair& pair, uint32_t side, const IkeTrafficSelector& packet,
                                    bool specific, uint32_t max);
// Appends to the side every combination of each non-empty record's address ranges, protocols, ports, ICMP types
// and codes, without merging; the whole range when nothing results.
POLICY_IKE_API void lp_ts_fill_side_from_selectors(const std::vector<SelectorRecord>& records, uint32_t side,
                                                   IkeSelectorPair& pair);
// "local, local -- remote, remote" with the engine's selector printer.
POLICY_IKE_API std::string lp_ts_pair_text(const IkeSelectorPair& pair);
