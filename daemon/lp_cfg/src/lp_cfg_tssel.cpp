// Traffic selectors for IKE from the policy's selector records, identity matching and the address test of an
// IKE rule.
#include <lp_cfg/tssel.h>

#include <derkit/printable_dn.h>

#include <algorithm>
#include <cstring>

namespace {

// Serves both as the highest address of a full range and as the argument of tssel_from_filter that
// asks for that full range.
constexpr uint32_t kAnyAddress = 0xFFFFFFFFu;

bool portsApply(uint8_t protocol) { return protocol == 6 || protocol == 17; }

// Kind 0 marks an unused entry, which the list helpers below rely on.
IkeTrafficSelector emptyEntry() {
  IkeTrafficSelector t;
  std::memset(&t, 0, sizeof t);
  return t;
}

// The closed address range an entry covers; false for a kind that covers nothing.
bool entryRange(const IkeTrafficSelector& t, uint32_t& low, uint32_t& high) {
  // Kind 1 is a single address, kind 2 a range with both ends included, kind 3 a subnet with its
  // mask in second. For first 0x0A000000 and mask 0xFFFFFF00 the inverted mask is 0xFF, so the
  // range ends at 0x0A0000FF.
  switch (t.kind) {
    case 1:
      low = high = t.first;
      return true;
    case 2:
      low = t.first;
      high = t.second;
      return low <= high;
    case 3:
      low = t.first;
      high = t.first | ~t.second;
      return true;
    default:
      return false;
  }
}

// An entry describing one address element of a record.
void setElement(IkeTrafficSelector& t, const NetRange& r) {
  // Writes just the address part and leaves protocol and ports alone, which tssel_record_covers
  // needs. Subnets stay subnets here, whereas setRange turns everything into a single address or a
  // range.
  if (r.is_subnet) {
    t.kind = 3;
    t.first = r.min_addr;
    t.second = r.mask;
  } else if (r.min_addr == r.max_addr) {
    t.kind = 1;
    t.first = t.second = r.min_addr;
  } else {
    t.kind = 2;
    t.first = r.min_addr;
    t.second = r.max_addr;
  }
}

void setRange(IkeTrafficSelector& t, uint32_t low, uint32_t high) {
  t.kind = low == high ? 1 : 2;
  t.first = low;
  t.second = high;
}

void setAllIcmp(IkeTrafficSelector& t) {
  t.icmp.low_type = 0;
  t.icmp.low_code = 0;
  t.icmp.high_type = 0xFF;
  t.icmp.high_code = 0xFF;
}

// Entries of a side in order: the first entry (when the side is not empty), then the vector.
template <class F>
bool anyEntry(const ts_lists& lists, uint32_t side, F&& f) {
  const IkeTrafficSelector& first = side == 0 ? lists.local : lists.remote;
  const IkeSelectorArray& more = side == 0 ? lists.further_local : lists.further_remote;
  // The vector counts only when the first entry is in use, so an empty first entry means an empty
  // side. appendEntry keeps this true by filling the first entry before it touches the vector.
  if (first.kind == 0) return false;
  if (f(first)) return true;
  for (const IkeTrafficSelector& t : more)
    if (f(t)) return true;
  return false;
}

void appendEntry(ts_lists& lists, uint32_t side, const IkeTrafficSelector& t) {
  IkeTrafficSelector& first = side == 0 ? lists.local : lists.remote;
  if (first.kind == 0)
    first = t;
  else
    (side == 0 ? lists.further_local : lists.further_remote).push_back(t);
}

// The first covering record wins, so record order decides which widened entry is returned. An
// empty list yields false here although it means "no constraint" in a filter, so callers test for
// that beforehand.
bool anyRecordCovers(const std::vector<SelectorRecord>& records, bool icmp, const IkeTrafficSelector& entry,
                     IkeTrafficSelector* out) {
  for (const SelectorRecord& r : records) {
    IkeTrafficSelector candidate = entry;
    if (tssel_record_covers(r, icmp, entry, out ? &candidate : nullptr)) {
      if (out) *out = candidate;
      return true;
    }
  }
  return false;
}

bool recordHoldsAddress(const SelectorRecord& r, uint32_t address) {
  if (r.ip.empty()) return true;
  return std::any_of(r.ip.begin(), r.ip.end(),
                     [&](const NetRange& x) { return x.min_addr <= address && address <= x.max_addr; });
}

// Some record of the list holds the address; an empty list is no constraint.
bool listHoldsAddress(const std::vector<SelectorRecord>& list, uint32_t address) {
  if (list.empty()) return true;
  return std::any_of(list.begin(), list.end(), [&](const SelectorRecord& r) { return recordHoldsAddress(r, address); });
}

// Side s's entry at index i (0 the first entry, then the vector).
IkeTrafficSelector& entryAt(ts_lists& lists, uint32_t side, size_t i) {
  // There is no bounds check: the index must be below sideCount for the same side.
  if (i == 0) return side == 0 ? lists.local : lists.remote;
  return (side == 0 ? lists.further_local : lists.further_remote)[i - 1];
}

size_t sideCount(const ts_lists& lists, uint32_t side) {
  const IkeTrafficSelector& first = side == 0 ? lists.local : lists.remote;
  if (first.kind == 0) return 0;
  return 1 + (side == 0 ? lists.further_local : lists.further_remote).size();
}

// Entries before start are not compared, so the caller can protect those already there. The scan
// ends at the first entry that contains the new one, which is then dropped, or is contained in it,
// which is then replaced in place. With neither, the new entry goes to the end.
void insertDeduplicated(ts_lists& lists, uint32_t side, const IkeTrafficSelector& t, size_t start) {
  const size_t n = sideCount(lists, side);
  for (size_t i = start; i < n; ++i) {
    IkeTrafficSelector& existing = entryAt(lists, side, i);
    if (ike_ts_contains(existing, t)) return;
    if (ike_ts_contains(t, existing)) {
      existing = t;
      return;
    }
  }
  appendEntry(lists, side, t);
}

}  // namespace

// The modified list replaces the written one as a whole as soon as it has a record; the two are
// never merged.
const std::vector<SelectorRecord>& tssel_local_list(const LPCFG::cfg_filter_t& f) {
  return f.local_modified.empty() ? f.local : f.local_modified;
}

const std::vector<SelectorRecord>& tssel_peer_list(const LPCFG::cfg_filter_t& f) {
  return f.peer_modified.empty() ? f.peer : f.peer_modified;
}

// Tests whether one record holds the whole entry and, if so, returns the entry widened to what the
// record allows: its address element, all ports if it lists none, all ICMP types. Protocol 0 in
// the result means that the record names no protocol. The output is written on success only.
bool tssel_record_covers(const SelectorRecord& r, bool icmp, const IkeTrafficSelector& entry, IkeTrafficSelector* out) {
  const IkeTrafficSelector t = entry;
  // An entry of no known kind (or a reversed range) names no addresses, so no record holds it.
  uint32_t low = 0, high = 0;
  if (!entryRange(t, low, high)) return false;
  IkeTrafficSelector o = t;
  uint8_t matched = 0;
  if (!r.protocol.empty()) {
    // An entry for any protocol (0) does not match a record listing particular protocols, as it
    // asks for more than the record grants.
    if (std::find(r.protocol.begin(), r.protocol.end(), t.protocol) == r.protocol.end()) return false;
    matched = t.protocol;
    if (portsApply(matched)) {
      if (!r.port.empty()) {
        // Both ends must lie in the same port range. An entry for 500..600 is not covered by
        // 500..550 and 551..600 together; the address test below works the same way.
        const bool inside = std::any_of(r.port.begin(), r.port.end(), [&](const PortRange& p) {
          return p.min_port <= t.ports.low && t.ports.low <= p.max_port && p.min_port <= t.ports.high &&
                 t.ports.high <= p.max_port;
        });
        if (!inside) return false;
      } else {
        o.ports.low = 0;
        o.ports.high = 0xFFFF;
      }
    } else if (matched == 1) {
      if (!icmp) return false;
      setAllIcmp(o);
    }
  }
  if (!r.ip.empty()) {
    auto x = std::find_if(r.ip.begin(), r.ip.end(),
                          [&](const NetRange& n) { return n.min_addr <= low && high <= n.max_addr; });
    if (x == r.ip.end()) return false;
    setElement(o, *x);
  }
  o.protocol = matched;
  if (out) *out = o;
  return true;
}

bool tssel_find_containing(const LPCFG::cfg_filter_t& f, const IkeTrafficSelector& local,
                           const IkeTrafficSelector& peer, IkeTrafficSelector* localOut, IkeTrafficSelector* peerOut) {
  // An empty list leaves that side unconstrained and its output untouched. The local output may
  // already be written when the peer side fails, so both are meaningful only after true.
  const std::vector<SelectorRecord>& l = tssel_local_list(f);
  if (!l.empty() && !anyRecordCovers(l, f.has_rules, local, localOut)) return false;
  const std::vector<SelectorRecord>& p = tssel_peer_list(f);
  if (p.empty()) return true;
  return anyRecordCovers(p, f.has_rules, peer, peerOut);
}

// Each side needs just one covered entry, and the sides are tested apart from each other. A side
// with records in the filter but no entries in the lists fails.
bool tssel_filter_matches_any(const LPCFG::cfg_filter_t& f, const ts_lists& lists) {
  const std::vector<SelectorRecord>& l = tssel_local_list(f);
  if (!l.empty() &&
      !anyEntry(lists, 0, [&](const IkeTrafficSelector& t) { return anyRecordCovers(l, f.has_rules, t, nullptr); }))
    return false;
  const std::vector<SelectorRecord>& p = tssel_peer_list(f);
  if (p.empty()) return true;
  return anyEntry(lists, 1, [&](const IkeTrafficSelector& t) { return anyRecordCovers(p, f.has_rules, t, nullptr); });
}

// Appends to one side the overlap of the record with the proposed selector q. The lambdas share e:
// element sets its addresses, then one of the others fills in protocol and ports and appends a
// copy, so element has to run first.
bool tssel_build(const SelectorRecord& r, const IkeTrafficSelector& q, uint32_t side, const uint32_t* address,
                 ts_lists& lists) {
  uint32_t qLow = 0, qHigh = 0;
  if (side > 1 || !entryRange(q, qLow, qHigh)) return false;
  const bool qAny = q.protocol == 0;
  IkeTrafficSelector e = emptyEntry();

  auto icmpEntry = [&](uint8_t p) {
    if (qAny) {
      setAllIcmp(e);
    } else {
      e.icmp = q.icmp;
      // A reversed type or code range covers nothing, so no entry is added.
      if (q.icmp.low_type > q.icmp.high_type || q.icmp.low_code > q.icmp.high_code) return;
    }
    e.protocol = p;
    appendEntry(lists, side, e);
  };
  auto portEntry = [&](uint8_t p, PortRange range) {
    uint16_t low = range.min_port, high = range.max_port;
    // Cuts the record's ports down to the proposed ones: 1000..2000 against 1500..3000 gives
    // 1500..2000. Against 3000..4000 the low end passes the high end and nothing is added.
    if (!qAny) {
      low = std::max(low, q.ports.low);
      high = std::min(high, q.ports.high);
    }
    if (low > high) return;
    e.protocol = p;
    e.ports.low = low;
    e.ports.high = high;
    appendEntry(lists, side, e);
  };
  auto otherEntry = [&](uint8_t p) {
    e.protocol = p;
    e.ports.low = qAny ? 0 : q.ports.low;
    e.ports.high = qAny ? 0 : q.ports.high;
    appendEntry(lists, side, e);
  };

  auto element = [&](uint32_t xLow, uint32_t xHigh) {
    // The address is compared with the record's element before it is cut to q. With element
    // 10..20, q 15..30 and address 12, the element is still used and gives 15..20.
    if (address && (*address < xLow || *address > xHigh)) return;
    const uint32_t low = std::max(xLow, qLow), high = std::min(xHigh, qHigh);
    if (low > high) return;
    e = emptyEntry();
    setRange(e, low, high);
    if (!r.protocol.empty()) {
      for (uint8_t p : r.protocol) {
        if (!qAny && q.protocol != p) continue;
        if (portsApply(p)) {
          if (r.port.empty())
            portEntry(p, PortRange{});
          else
            for (const PortRange& pr : r.port) portEntry(p, pr);
        } else if (p == 1) {
          icmpEntry(p);
        } else {
          otherEntry(p);
        }
      }
      return;
    }
    // A record without protocols takes over the protocol of q, and protocol 0 ends up in
    // otherEntry with both ports 0.
    if (portsApply(q.protocol))
      portEntry(q.protocol, PortRange{});
    else if (q.protocol == 1)
      icmpEntry(1);
    else
      otherEntry(q.protocol);
  };

  // Every element is tried: stopping at one that adds nothing would offer less than the policy allows.
  if (r.ip.empty())
    element(qLow, qHigh);
  else
    for (const NetRange& x : r.ip) element(x.min_addr, x.max_addr);
  return false;
}

// Builds entries from the record alone, with no proposal to cut them to. The full-range value
// gives all addresses, another nonzero address gives just that one without checking it against the
// record, and 0 gives the record's own elements, or all addresses if it has none.
bool tssel_from_filter(const SelectorRecord& r, uint32_t address, uint32_t side, ts_lists& lists, uint8_t start) {
  if (side > 1) return false;
  // The entry is taken by value, so the protocol and ports set here do not leak into the caller's
  // copy.
  auto addressPart = [&](IkeTrafficSelector e) {
    if (r.protocol.empty()) {
      insertDeduplicated(lists, side, e, start);
      return;
    }
    for (uint8_t p : r.protocol) {
      e.protocol = p;
      if (portsApply(p)) {
        if (r.port.empty()) {
          e.ports.low = 0;
          e.ports.high = 0xFFFF;
          insertDeduplicated(lists, side, e, start);
        } else {
          for (const PortRange& pr : r.port) {
            e.ports.low = pr.min_port;
            e.ports.high = pr.max_port;
            insertDeduplicated(lists, side, e, start);
          }
        }
      } else if (p == 1) {
        setAllIcmp(e);
        insertDeduplicated(lists, side, e, start);
      } else {
        e.ports.low = 0;
        e.ports.high = 0;
        insertDeduplicated(lists, side, e, start);
      }
    }
  };
  IkeTrafficSelector e = emptyEntry();
  if (address == kAnyAddress || (address == 0 && r.ip.empty())) {
    setRange(e, 0, kAnyAddress);
    addressPart(e);
  } else if (address != 0) {
    setRange(e, address, address);
    addressPart(e);
  } else {
    for (const NetRange& x : r.ip) {
      e = emptyEntry();
      setRange(e, x.min_addr, x.max_addr);
      addressPart(e);
    }
  }
  return false;
}

// ---- identities ----

bool lpcfg_dn_text_from_der(const uint8_t* der, size_t length, std::string& out) {
  std::string text;
  if (!der || !asn_dn_to_printable(der, length, text, PRINTABLE_DN_ORDER_DIRECT, OID_MAP_HANDLE_DEFAULT_FILE))
    return false;
  // Through the same normalisation as the policy's texts, so that equal names give equal bytes.
  std::string normalised;
  if (!printable_dn_normalize_r(text, normalised, nullptr, OID_MAP_HANDLE_DEFAULT_FILE)) return false;
  out = std::move(normalised);
  return true;
}

uint16_t lpcfg_ipsecid_engine_type(uint32_t type) {
  static constexpr uint16_t kTypes[] = {3, 5, 6, 7, 2};
  // A type beyond the table gives 0, which lpcfg_ipsecid_matches treats as "matches nobody"; type
  // 4 gives 2, type 5 gives 0.
  return type < std::size(kTypes) ? kTypes[type] : 0;
}

bool lpcfg_ipsecid_matches(const LPCFG::ipsecid_t& id, const lpcfg_peer_identity_t& peer) {
  const uint16_t type = lpcfg_ipsecid_engine_type(id.type);
  if (type == 0 || type != peer.type) return false;
  // A user-specific identity is settled by its type alone, so its data is not compared here.
  if (id.user_specific) return true;
  // Names are compared as text, which works because lpcfg_dn_text_from_der produces the same
  // normalised form as the policy reader.
  if (id.type == 3) return id.text == peer.dnText;
  if (id.data.size() != peer.length) return false;
  // Lengths are equal by now. Two empty identities match, and the length test keeps memcmp away
  // from a null pointer in that case.
  return peer.length == 0 || (peer.bytes && std::memcmp(id.data.data(), peer.bytes, peer.length) == 0);
}

// ---- IKE rule addresses ----

namespace {

// The IPsec rule admits traffic between the two addresses (0 = any).
bool ipsecRuleAdmits(const LPCFG::rule_ipsec_t& rule, uint32_t a, uint32_t b) {
  for (const LPCFG::tunnel_t& t : rule.tunnels)
    if ((a == 0 || t.remote == 0 || t.remote == a) && (b == 0 || t.local == 0 || t.local == b)) return true;
  if (!rule.tunnels.empty()) {
    const LPCFG::tunnel_t& t0 = rule.tunnels.front();
    if (!((t0.remote == 0 || a == 0) && (t0.local == 0 || b == 0) && rule.transport != 0)) return false;
  }
  // Each filter is tried together with the chain expanded from it. This test looks at the lists as
  // written, not the modified ones, and at addresses only, so protocols and ports play no part.
  for (const LPCFG::cfg_filter_t* written : rule.filters)
    for (const LPCFG::cfg_filter_t* f = written; f; f = f->expanded_next)
      if ((a == 0 || listHoldsAddress(f->peer, a)) && (b == 0 || listHoldsAddress(f->local, b))) return true;
  return false;
}

}  // namespace

// Explicit address lists come first: a list that is present must hold its address, or the rule is
// out. Sides without a list are left to the IPsec rules, and a rule with neither a failed list nor
// any IPsec rules matches.
bool lp_rule_addr_pair_matches(const LPCFG::rule_isakmp_t& rule, uint32_t peer, uint32_t local) {
  bool peerFound = false, localFound = false;
  if (!rule.remote.empty()) {
    peerFound = std::any_of(rule.remote.begin(), rule.remote.end(),
                            [&](const LPCFG::ikepeer_t& p) { return p.ip == 0 || p.ip == peer; });
    if (!peerFound) return false;
  }
  if (!rule.local.empty()) {
    localFound = std::any_of(rule.local.begin(), rule.local.end(),
                             [&](const LPCFG::netpeer_t& p) { return p.ip == 0 || p.ip == local; });
    if (!localFound) return false;
  }
  if (peerFound && localFound) return true;
  if (rule.ipsec_rules.empty()) return true;
  // A side already settled by its list is passed on as 0, meaning any, so the IPsec rules decide
  // just the open side. If the peer was found in the remote list, a is 0 and only the local
  // address is tested.
  const uint32_t a = peerFound ? 0 : peer, b = localFound ? 0 : local;
  return std::any_of(rule.ipsec_rules.begin(), rule.ipsec_rules.end(),
                     [&](const LPCFG::rule_ipsec_t* r) { return r && ipsecRuleAdmits(*r, a, b); });
}
