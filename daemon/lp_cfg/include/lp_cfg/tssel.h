#pragma once
// Traffic selectors for IKE from the policy: selector records turned into IKE selector entries, a peer's or our
// own entries narrowed to what a filter allows, identity matching and the address test of an IKE rule. Pure
// functions over the policy model; the callers hold the installed policy's lock.
#include <lp_cfg/model.h>

#include <ike/helpers.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Both sides of a Child SA's selectors: side 0 the local end (local, further_local), side 1 the peer end
// (remote, further_remote). A side whose first entry has kind 0 is empty.
using ts_lists = IkeSelectorPair;

// The filter's selector records the IKE side works from: the modified lists when they are not empty.
const std::vector<SelectorRecord>& tssel_local_list(const LPCFG::cfg_filter_t& filter);
const std::vector<SelectorRecord>& tssel_peer_list(const LPCFG::cfg_filter_t& filter);

// Whether the record admits the entry; out (when given, may be the entry itself) receives the entry widened to
// the record's element, protocol and ports.
bool tssel_record_covers(const SelectorRecord& record, bool icmp, const IkeTrafficSelector& entry,
                         IkeTrafficSelector* out);
// Whether the filter admits the pair (side 0 entry, side 1 entry); the outputs receive the covering forms.
bool tssel_find_containing(const LPCFG::cfg_filter_t& filter, const IkeTrafficSelector& local,
                           const IkeTrafficSelector& peer, IkeTrafficSelector* localOut, IkeTrafficSelector* peerOut);
// Whether some entry of each side of the lists lies inside the filter's records of that side.
bool tssel_filter_matches_any(const LPCFG::cfg_filter_t& filter, const ts_lists& lists);
// Appends to side (0 or 1) the parts of the request that the record allows, one entry per address element,
// protocol and port range; with an address, only elements holding it. Always false.
bool tssel_build(const SelectorRecord& record, const IkeTrafficSelector& request, uint32_t side,
                 const uint32_t* address, ts_lists& lists);
// Appends to side the entries of the record (address 0), of any address (0xFFFFFFFF) or of one address, each
// protocol and port range; entries from index start on that contain a new one absorb it, and a new one replaces
// the first entry it contains. Always false.
bool tssel_from_filter(const SelectorRecord& record, uint32_t address, uint32_t side, ts_lists& lists, uint8_t start);

// A peer's identity as the IKE engine has it: engine type (3 IPv4, 5 host, 6 user, 7 DN, 2 key id), value
// bytes and, for a DN, its normalised text.
struct lpcfg_peer_identity_t {
  uint16_t type = 0;
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  std::string_view dnText;
};

// The normalised text of a DER distinguished name, as the policy's name_dn texts are kept; false when the bytes
// are no DN.
bool lpcfg_dn_text_from_der(const uint8_t* der, size_t length, std::string& out);
// The engine's identity type of a policy identity type (0 for an unknown one).
uint16_t lpcfg_ipsecid_engine_type(uint32_t type);
bool lpcfg_ipsecid_matches(const LPCFG::ipsecid_t& identity, const lpcfg_peer_identity_t& peer);

// Whether the IKE rule may run between these addresses (host order; 0 = not known).
bool lp_rule_addr_pair_matches(const LPCFG::rule_isakmp_t& rule, uint32_t peer, uint32_t local);
