// Traffic selectors of Child SAs: the initiator's selectors, the responder's narrowing of a proposal and its
// answer.
#include <policy/ike_trsel.h>

#include <ike/log_text.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/tssel.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <sadb/filtdb_dynamic.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ike_policy_util.h"
#include "lp_hex.h"

namespace {

using LPCFG::cfg_filter_t;
using LPCFG::rule_ipsec_t;
using LPCFG::rule_isakmp_t;

constexpr uint32_t kWholeRange = 0xFFFFFFFFu;
// The IKE rule flag: key manager of an IPsec rule that a filter or an HTTP action names.
constexpr uint32_t kKeymanOfUsedRule = 2;

IkeTrafficSelector& firstOf(IkeSelectorPair& p, uint32_t side) { return side == 0 ? p.local : p.remote; }
const IkeTrafficSelector& firstOf(const IkeSelectorPair& p, uint32_t side) { return side == 0 ? p.local : p.remote; }
IkeSelectorArray& furtherOf(IkeSelectorPair& p, uint32_t side) {
  return side == 0 ? p.further_local : p.further_remote;
}
const IkeSelectorArray& furtherOf(const IkeSelectorPair& p, uint32_t side) {
  return side == 0 ? p.further_local : p.further_remote;
}

// Selectors of a side: none when its first slot is unset.
size_t sideCount(const IkeSelectorPair& p, uint32_t side) {
  return firstOf(p, side).kind == 0 ? 0 : 1 + furtherOf(p, side).size();
}

void appendToSide(IkeSelectorPair& p, uint32_t side, const IkeTrafficSelector& s) {
  IkeTrafficSelector& first = firstOf(p, side);
  if (first.kind == 0)
    first = s;
  else
    furtherOf(p, side).push_back(s);
}

void clearSide(IkeSelectorPair& p, uint32_t side) {
  std::memset(&firstOf(p, side), 0, sizeof(IkeTrafficSelector));
  furtherOf(p, side).clear();
}

bool isOneAddress(const IkeTrafficSelector& s) { return s.kind == 1 || (s.kind == 2 && s.first == s.second); }

bool portsMatter(uint8_t protocol) { return protocol == 6 || protocol == 17 || protocol == 132 || protocol == 135; }

std::string dotted(uint32_t a) {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return b;
}

void appendSideText(std::string& out, const IkeSelectorPair& p, uint32_t side) {
  if (firstOf(p, side).kind == 0) return;
  IkeLogText t;
  t.verbosity = 3;
  ike_log_append_selector(t, firstOf(p, side));
  for (const IkeTrafficSelector& s : furtherOf(p, side)) {
    t.text += ", ";
    ike_log_append_selector(t, s);
  }
  out += t.text;
}

std::string selectorText(const IkeTrafficSelector& s) {
  IkeLogText t;
  t.verbosity = 3;
  ike_log_append_selector(t, s);
  return t.text;
}

// A message of level `level` goes out when the reference's level is above it or the verbose mode is on.
bool written(const idref& ref, int32_t level) { return idref_level(ref) > level || lp_verbose(); }

void log408(const idref& ref, const char* operation) {
  LspLogMessage m(408);
  lp_log_set_idref(m, ref);
  m.text(operation);
}

// "(#%x)" with the low 32 bits of a dynamic key.
void appendDynKey(std::string& out, uint64_t key) {
  if (key == 0) return;
  char b[24];
  std::snprintf(b, sizeof b, "(#%x)", static_cast<uint32_t>(key));
  out += b;
}

std::string peerText(const IkeIdentity& peer) {
  if (peer.hash == 0) return "yet unknown";
  uint8_t b[8];
  std::memcpy(b, &peer.hash, sizeof b);
  return lp_ike::identityText(peer) + ",\t idref: " + lp_hex(b, sizeof b);
}

// The context of the filter-search messages of one narrowing.
struct SearchLog {
  const idref& ref;
  const IkeIdentity& peer;
  uint32_t localAddress;
  uint32_t remoteAddress;
};

// Messages 521, 522, 524, 525, 527, 528 and 529. `filter` null: no filter attribute.
void logSearch(const SearchLog& c, uint16_t id, int32_t level, const cfg_filter_t* filter,
               const lpsadb_filter_ref& written_ref, const rule_ipsec_t* rule, const IkeSelectorPair& pair,
               const std::string& mode, const std::string* checked) {
  if (!written(c.ref, level)) return;
  LspLogMessage m(id);
  lp_log_set_idref(m, c.ref);
  if (filter) {
    std::string f = filter->name;
    appendDynKey(f, written_ref.second);
    if (rule) f += "->" + rule->name;
    m.text(f);
  }
  m.text(lp_ts_pair_text(pair) + mode);
  m.text(dotted(c.localAddress));
  m.text(lp_ike::identityText(c.peer) + ",\t addr: " + dotted(c.remoteAddress));
  if (checked && (id != 522 || lp_verbose()))
    m.text("\\\n\t Checked rules: " + *checked);
  else
    m.text("");
}

// The distinct IKE rules the peer's identity names, in policy order.
std::vector<rule_isakmp_t*> identityRules(const IkeIdentity& peer) {
  std::vector<rule_isakmp_t*> out;
  LPCFG::lsp_identity_t key;
  key.bytes = peer.data;
  key.length = peer.length;
  key.code = peer.kind;
  const std::vector<LPCFG::ident_ref_t>* entries = LPCFG::lsp_find_rules_by_identity(key);
  if (!entries) return out;
  for (const LPCFG::ident_ref_t& e : *entries)
    if (e.rule && std::find(out.begin(), out.end(), e.rule) == out.end()) out.push_back(e.rule);
  return out;
}

bool filterNamesRule(const cfg_filter_t& filter, const rule_ipsec_t* rule) {
  for (const LPCFG::chain_rule_ipsec_t& chain : filter.rules)
    if (std::find(chain.begin(), chain.end(), rule) != chain.end()) return true;
  return false;
}

// The first of the IKE rule's IPsec rules that the filter names; "(ok)" or "(!filter)" goes to the text.
const rule_ipsec_t* ruleOfKeyman(const rule_isakmp_t& ike, const cfg_filter_t& filter, std::string& checked) {
  for (const rule_ipsec_t* r : ike.ipsec_rules) {
    if (r && filterNamesRule(filter, r)) {
      checked += "(ok)";
      return r;
    }
  }
  checked += "(!filter)";
  return nullptr;
}

// The IPsec rule of a found filter: the SA's IKE rule first, then the other IKE rules of the peer's identity.
const rule_ipsec_t* findIpsecRuleForFilter(uint32_t ikeRuleId, const IkeIdentity& peer, const cfg_filter_t& filter,
                                           std::string& checked) {
  const rule_isakmp_t* own = ikeRuleId == lp_ike::kNoRule ? nullptr : LPCFG::lsp_find_rule_isakmp(ikeRuleId);
  if (own && (own->usage & kKeymanOfUsedRule)) {
    checked += own->name;
    if (const rule_ipsec_t* r = ruleOfKeyman(*own, filter, checked)) return r;
  }
  const std::vector<rule_isakmp_t*> rules = identityRules(peer);
  if (rules.empty()) {
    checked += "IKE peer id not found in LSP";
    return nullptr;
  }
  for (const rule_isakmp_t* ike : rules) {
    if (ike->id == ikeRuleId) continue;
    if (!checked.empty()) checked += ", ";
    checked += ike->name;
    if (ike->usage & kKeymanOfUsedRule) {
      if (const rule_ipsec_t* r = ruleOfKeyman(*ike, filter, checked)) return r;
    } else {
      checked += "(!ipsec)";
    }
  }
  return nullptr;
}

// The first IPsec rule of the IKE rule that a filter uses, and that filter; the text gets each rule's name and
// "(ok)" or "(!ifid)".
bool filterOfKeyman(const rule_isakmp_t& ike, std::string& checked, const cfg_filter_t*& filter,
                    const rule_ipsec_t*& rule) {
  for (const rule_ipsec_t* r : ike.ipsec_rules) {
    if (!r) continue;
    if (!checked.empty()) checked += ", ";
    checked += r->name;
    for (const cfg_filter_t* f : r->filters) {
      if (f) {
        checked += "(ok)";
        filter = f;
        rule = r;
        return true;
      }
    }
    checked += "(!ifid)";
  }
  return false;
}

bool findFilterForIkeRule(const rule_isakmp_t& ike, const IkeIdentity& peer, std::string& checked,
                          const cfg_filter_t*& filter, const rule_ipsec_t*& rule) {
  if ((ike.usage & kKeymanOfUsedRule) && filterOfKeyman(ike, checked, filter, rule)) return true;
  const std::vector<rule_isakmp_t*> rules = identityRules(peer);
  if (rules.empty()) {
    checked += "IKE peer id not found in LSP";
    return false;
  }
  for (const rule_isakmp_t* other : rules)
    if (other->id != ike.id && (other->usage & kKeymanOfUsedRule) && filterOfKeyman(*other, checked, filter, rule))
      return true;
  return false;
}

}  // namespace

// ---- pieces ----

bool ike_ts_is_specific(const IkeTrafficSelector& s) {
  if (s.protocol == 0 || !isOneAddress(s)) return false;
  if (s.ports.low != s.ports.high) return false;
  return !portsMatter(s.protocol) || s.ports.low != 0;
}

bool lp_filter_names_local_addresses(const lpsadb_filter_ref& filterRef) {
  auto guard = LPCFG::lsp_lock_shared();
  const cfg_filter_t* filter = LPCFG::lsp_find_filter(filterRef.filter_id);
  if (!filter) return false;
  for (const SelectorRecord& r : tssel_local_list(*filter))
    for (const NetRange& ip : r.ip)
      if (ip.min_addr != 0 || ip.max_addr != kWholeRange) return true;
  return false;
}

bool lp_ts_is_any(const IkeTrafficSelector& s) {
  if (s.kind == 2) return s.first == 0 && s.second == kWholeRange;
  if (s.kind == 1 || s.kind == 3) return s.first == 0 && s.second == 0;
  return false;
}

bool lp_ts_all_any(const IkeSelectorPair& p) {
  for (uint32_t side = 0; side < 2; ++side) {
    if (!lp_ts_is_any(firstOf(p, side))) return false;
    for (const IkeTrafficSelector& s : furtherOf(p, side))
      if (!lp_ts_is_any(s)) return false;
  }
  return true;
}

bool lp_ts_first_is_specific_covered(const IkeSelectorPair& p, uint32_t side) {
  const IkeSelectorArray& more = furtherOf(p, side);
  return !more.empty() && ike_ts_is_specific(firstOf(p, side)) && ike_ts_list_contains(more, firstOf(p, side));
}

void lp_trim_ike2_ts(IkeSelectorPair& p, uint32_t side, const IkeTrafficSelector& packet, bool specific, uint32_t max) {
  IkeSelectorArray& more = furtherOf(p, side);
  const size_t n = 1 + more.size();
  if (max == 0) max = 1;
  // A side that already fits keeps all its selectors, wherever the packet's selector lies.
  if (n <= max) return;
  size_t keep = max;
  if (specific && max >= 2) {
    size_t k = 0;
    while (k < more.size() && !ike_ts_contains(more[k], packet)) ++k;
    const size_t s = k - k % (max - 1);
    if (s > 0) {
      const size_t m = std::min(n - s, static_cast<size_t>(max));
      if (m > 1)
        std::move(more.begin() + static_cast<ptrdiff_t>(s), more.begin() + static_cast<ptrdiff_t>(s + m - 1),
                  more.begin());
      keep = m;
    }
  }
  more.resize(keep - 1);
}

void lp_ts_fill_side_from_selectors(const std::vector<SelectorRecord>& records, uint32_t side, IkeSelectorPair& p) {
  static const std::vector<NetRange> kAnyIp{NetRange{}};
  static const std::vector<uint8_t> kAnyProtocol{0};
  static const std::vector<PortRange> kNoPorts{PortRange{0, 0}};
  static const std::vector<ByteRange> kNoBytes{ByteRange{0, 0}};
  bool added = false;
  for (const SelectorRecord& r : records) {
    if (r.ip.empty() && r.protocol.empty() && r.port.empty() && r.icmp_type.empty() && r.icmp_code.empty()) continue;
    for (const NetRange& ip : r.ip.empty() ? kAnyIp : r.ip)
      for (uint8_t protocol : r.protocol.empty() ? kAnyProtocol : r.protocol)
        for (const PortRange& port : r.port.empty() ? kNoPorts : r.port)
          for (const ByteRange& type : r.icmp_type.empty() ? kNoBytes : r.icmp_type)
            for (const ByteRange& code : r.icmp_code.empty() ? kNoBytes : r.icmp_code) {
              IkeTrafficSelector s;
              std::memset(&s, 0, sizeof s);
              s.kind = ip.min_addr == ip.max_addr ? 1 : 2;
              s.first = ip.min_addr;
              s.second = ip.max_addr;
              s.protocol = protocol;
              s.ports.low = port.min_port;
              s.ports.high = port.max_port;
              // The ICMP ranges share the port words: type in the low bytes of each half, code in the high ones.
              if (!r.icmp_type.empty() || !r.icmp_code.empty()) {
                s.icmp.low_type = type.min;
                s.icmp.high_type = type.max;
                s.icmp.low_code = code.min;
                s.icmp.high_code = code.max;
              }
              appendToSide(p, side, s);
              added = true;
            }
  }
  if (!added) {
    IkeTrafficSelector s;
    std::memset(&s, 0, sizeof s);
    s.kind = 2;
    s.second = kWholeRange;
    appendToSide(p, side, s);
  }
}

std::string lp_ts_pair_text(const IkeSelectorPair& p) {
  std::string out;
  appendSideText(out, p, 0);
  out += " -- ";
  appendSideText(out, p, 1);
  return out;
}

// ---- the initiator ----

uint32_t lpGetIke2IPsecTrSel(const lpsadb_filter_ref& filterRef, uint32_t ipsecRuleId, const IkeIdentity& peer,
                             bool transport, uint32_t cfgAddress, IkeSelectorPair& pair, const idref& ref) {
  const bool dynamic = filterRef.second != 0;
  SelectorRecord dynPeer, dynLocal;
  if (dynamic && !filt_get_dynamic_filter_selectors(filterRef, dynPeer, dynLocal, 1)) {
    log408(ref, "lpGetIke2IPsecTrSel(dyn filter)");
    return LP_TRSEL_DYN_GONE;
  }
  auto guard = LPCFG::lsp_lock_shared();
  const cfg_filter_t* filter = LPCFG::lsp_find_filter(filterRef.filter_id);
  if (!filter) {
    log408(ref, "lpGetIke2IPsecTrSel(filter)");
    return LP_TRSEL_GONE;
  }
  const rule_ipsec_t* rule = LPCFG::lsp_find_rule_ipsec(ipsecRuleId);
  if (!rule) {
    log408(ref, "lpGetIke2IPsecTrSel(rule)");
    return LP_TRSEL_GONE;
  }

  const IkePacketSelectors packet{pair.local, pair.remote};
  const bool specific[2] = {ike_ts_is_specific(packet.local), ike_ts_is_specific(packet.remote)};

  uint32_t localAddress = kWholeRange;
  if (transport) {
    localAddress = packet.local.first;
  } else if (cfgAddress != 0) {
    ike_selector_set_single_addr(pair, 0, cfgAddress);
    localAddress = cfgAddress;
  }
  const uint32_t remoteAddress = transport ? packet.remote.first : 0;

  static const std::vector<SelectorRecord> kOneEmpty(1);
  const std::vector<SelectorRecord> dynLocalList{dynLocal}, dynPeerList{dynPeer};
  const std::vector<SelectorRecord>& localRecords = dynamic ? dynLocalList : tssel_local_list(*filter);
  const std::vector<SelectorRecord>& peerRecords = dynamic ? dynPeerList : tssel_peer_list(*filter);
  for (const SelectorRecord& r : localRecords.empty() ? kOneEmpty : localRecords)
    tssel_from_filter(r, localAddress, 0, pair, specific[0] ? 1 : 0);
  for (const SelectorRecord& r : peerRecords.empty() ? kOneEmpty : peerRecords)
    tssel_from_filter(r, remoteAddress, 1, pair, specific[1] ? 1 : 0);

  const size_t before = sideCount(pair, 0) + sideCount(pair, 1);
  const uint32_t max = static_cast<uint32_t>(ZOZIDUV::server.IKE.IPSEC_TRSEL_MAX_SIZE.get());
  lp_trim_ike2_ts(pair, 0, packet.local, specific[0], max);
  lp_trim_ike2_ts(pair, 1, packet.remote, specific[1], max);
  const size_t after = sideCount(pair, 0) + sideCount(pair, 1);

  if (written(ref, 1)) {
    std::string formed = lp_ts_pair_text(pair);
    if (after != before) formed += " (trimmed)";
    const bool covL = lp_ts_first_is_specific_covered(pair, 0), covR = lp_ts_first_is_specific_covered(pair, 1);
    if (covL || covR) formed += covL && covR ? " (specific)" : covL ? " (specific local)" : " (specific remote)";
    std::string where = filter->name;
    appendDynKey(where, filterRef.second);
    where += "->" + rule->name;
    if (cfgAddress == kWholeRange)
      where += ", IKE-CFG address: requested";
    else if (cfgAddress != 0)
      where += ", IKE-CFG address: " + dotted(cfgAddress);
    where += transport ? ", transport" : ", tunnel";
    LspLogMessage m(530);
    lp_log_set_idref(m, ref);
    m.text(formed)
        .text(where)
        .text(selectorText(packet.local) + " -> " + selectorText(packet.remote))
        .text(peerText(peer));
  }
  return LP_TRSEL_BUILT;
}

// ---- the responder ----

uint32_t lpGetIke2FilterAndIPsecRule(uint32_t ikeRuleId, const IkeIdentity& peer, const void*, uint32_t localAddress,
                                     uint32_t remoteAddress, IkeSelectorPair& proposal, bool& transport, uint32_t,
                                     lpsadb_filter_ref& filterOut, uint32_t& ipsecRuleOut, const idref& ref) {
  transport = false;
  const std::string mode = ", MS any selector";
  const SearchLog log{ref, peer, localAddress, remoteAddress};
  auto guard = LPCFG::lsp_lock_shared();
  const rule_isakmp_t* ike = ikeRuleId == lp_ike::kNoRule ? nullptr : LPCFG::lsp_find_rule_isakmp(ikeRuleId);
  if (!ike) {
    log408(ref, "lpGetIke2FilterAndIPsecRule");
    return LP_TS_REFUSED;
  }
  std::string checked;
  const cfg_filter_t* filter = nullptr;
  const rule_ipsec_t* rule = nullptr;
  if (!findFilterForIkeRule(*ike, peer, checked, filter, rule)) {
    logSearch(log, 524, 0, nullptr, filterOut, nullptr, proposal, mode, &checked);
    return LP_TS_REFUSED;
  }
  filterOut = lpsadb_filter_ref{};
  filterOut.filter_id = filter->id;
  clearSide(proposal, 1);
  lp_ts_fill_side_from_selectors(tssel_peer_list(*filter), 1, proposal);
  clearSide(proposal, 0);
  lp_ts_fill_side_from_selectors(tssel_local_list(*filter), 0, proposal);
  logSearch(log, 522, 1, filter, filterOut, rule, proposal, mode, &checked);
  ipsecRuleOut = rule->id;
  return LP_TS_ACCEPTED;
}

uint32_t lp_narrow_ike2_ts(uint32_t ikeRuleId, const IkeIdentity& peer, const void* unused, uint32_t localAddress,
                           uint32_t remoteAddress, IkeSelectorPair& p, bool& transport, uint32_t cfgAddress,
                           lpsadb_filter_ref& filterOut, uint32_t& ipsecRuleOut, const idref& ref) {
  if (lp_ts_all_any(p))
    return lpGetIke2FilterAndIPsecRule(ikeRuleId, peer, unused, localAddress, remoteAddress, p, transport, cfgAddress,
                                       filterOut, ipsecRuleOut, ref);
  // One address followed by "any address": the peer means that one address.
  if (p.further_remote.size() == 1 && isOneAddress(p.remote) && lp_ts_is_any(p.further_remote[0]) &&
      p.further_remote[0].ports.low == 0 && p.further_remote[0].ports.high == 0)
    ike_selector_set_single_addr(p, 1, p.remote.first);

  uint32_t a0 = 0, a1 = 0;
  if (transport) {
    a0 = ike_selector_get_single_addr(p, 0);
    a1 = ike_selector_get_single_addr(p, 1);
    if (a0 == 0 || a1 == 0) {
      transport = false;
    } else {
      if (a0 != localAddress) ike_selector_set_single_addr(p, 0, localAddress);
      if (a1 != remoteAddress) ike_selector_set_single_addr(p, 1, remoteAddress);
    }
  }

  const SearchLog log{ref, peer, localAddress, remoteAddress};
  const int attempts = transport ? 2 : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      ike_selector_set_single_addr(p, 0, a0);
      ike_selector_set_single_addr(p, 1, a1);
      transport = false;
    }
    std::string mode;
    mode.reserve(80);
    if (!transport && cfgAddress != 0) {
      mode += ", IKE-CFG client: " + dotted(cfgAddress);
      if (!ike_ts_side_contains_addr(p, 0, cfgAddress)) {
        mode += "(not encompass)";
        logSearch(log, 521, 0, nullptr, filterOut, nullptr, p, mode, nullptr);
        continue;
      }
      ike_selector_set_single_addr(p, 0, localAddress);
    }
    mode += transport ? ", transport" : ", tunnel";
    const bool specific = lp_ts_first_is_specific_covered(p, 0) && lp_ts_first_is_specific_covered(p, 1);
    if (specific) mode += " (specific)";

    auto guard = LPCFG::lsp_lock_shared();
    const cfg_filter_t* filter = nullptr;
    bool searched = false;
    if (specific) {
      const lpsadb_filter_ref enclosing = filt_find_filter_enclosing(p.local, p.remote);
      if (enclosing.filter_id != lpsadb_filter_ref{}.filter_id) {
        searched = true;
        filter = LPCFG::lsp_find_filter(enclosing.filter_id);
        filterOut = enclosing;
      }
    }
    if (!searched) {
      for (const cfg_filter_t* f : LPCFG::lsp_filters()) {
        if (!f) continue;
        const bool match =
            specific ? tssel_find_containing(*f, p.local, p.remote, nullptr, nullptr) : tssel_filter_matches_any(*f, p);
        if (match) {
          filter = f;
          filterOut = lpsadb_filter_ref{};
          filterOut.filter_id = f->id;
          break;
        }
      }
    }
    if (!filter) {
      logSearch(log, 524, 0, nullptr, filterOut, nullptr, p, mode, nullptr);
      continue;
    }
    if (!filter->has_rules) {
      logSearch(log, 525, 0, filter, filterOut, nullptr, p, mode, nullptr);
      continue;
    }
    std::string checked;
    const rule_ipsec_t* rule = findIpsecRuleForFilter(ikeRuleId, peer, *filter, checked);
    if (!rule) {
      logSearch(log, 527, 0, filter, filterOut, nullptr, p, mode, &checked);
      continue;
    }
    const bool allowed = transport ? rule->transport != 0 || rule->tunnels.empty() : !rule->tunnels.empty();
    if (!allowed) {
      logSearch(log, transport ? 529 : 528, 0, filter, filterOut, rule, p, mode, &checked);
      continue;
    }
    logSearch(log, 522, 1, filter, filterOut, rule, p, mode, &checked);
    ipsecRuleOut = rule->id;
    return specific ? LP_TS_SPECIFIC : LP_TS_ACCEPTED;
  }
  return LP_TS_REFUSED;
}

uint32_t lp_optimize_ike2_ts(const lpsadb_filter_ref& filterRef, uint32_t, const IkeIdentity&,
                             const IkeSelectorPair& proposal, bool, uint32_t cfgAddress, bool optimise,
                             IkeSelectorPair& out, const idref& ref) {
  auto guard = LPCFG::lsp_lock_shared();
  const cfg_filter_t* filter = LPCFG::lsp_find_filter(filterRef.filter_id);
  if (!filter) return 0;
  const bool dynamic = filterRef.second != 0;
  SelectorRecord dynPeer, dynLocal;
  if (dynamic && !filt_get_dynamic_filter_selectors(filterRef, dynPeer, dynLocal, 0)) return 0;
  const std::vector<SelectorRecord> dynLocalList{dynLocal}, dynPeerList{dynPeer};
  const std::vector<SelectorRecord>& localRecords = dynamic ? dynLocalList : tssel_local_list(*filter);
  const std::vector<SelectorRecord>& peerRecords = dynamic ? dynPeerList : tssel_peer_list(*filter);

  clearSide(out, 0);
  clearSide(out, 1);
  const bool covered[2] = {lp_ts_first_is_specific_covered(proposal, 0), lp_ts_first_is_specific_covered(proposal, 1)};
  for (uint32_t side = 0; side < 2; ++side) {
    const std::vector<SelectorRecord>& records = side == 0 ? localRecords : peerRecords;
    const IkeTrafficSelector& first = firstOf(proposal, side);
    const IkeSelectorArray& more = furtherOf(proposal, side);
    const size_t count = first.kind == 0 ? 0 : 1 + more.size();
    for (size_t i = optimise && covered[side] ? 1 : 0; i < count; ++i) {
      IkeTrafficSelector s = i == 0 ? first : more[i - 1];
      if (side == 1 && covered[1] && lp_ts_is_any(s)) {
        // The peer's "any" beside its specific selector stands for that selector's address. That address need not
        // be one the filter allows (the filter may have been found through another selector, or allow it for one
        // protocol and port only), so it is cut to the filter like every other selector.
        s.kind = first.kind;
        s.first = first.first;
        s.second = first.second;
      }
      if (records.empty()) {
        appendToSide(out, side, s);
      } else {
        for (const SelectorRecord& r : records) tssel_build(r, s, side, nullptr, out);
      }
    }
  }
  if (cfgAddress != 0) ike_selector_set_single_addr(out, 0, cfgAddress);

  if (written(ref, 1)) {
    std::string name = filter->name;
    appendDynKey(name, filterRef.second);
    std::string selectors = lp_ts_pair_text(out);
    if (optimise) selectors += " (optimize)";
    if (covered[0] && covered[1])
      selectors += ", specific";
    else if (covered[0])
      selectors += ", specific(Me)";
    else if (covered[1])
      selectors += ", specific(Peer)";
    LspLogMessage m(523);
    lp_log_set_idref(m, ref);
    m.text(name).text(selectors);
  }
  return LP_TS_ACCEPTED;
}
