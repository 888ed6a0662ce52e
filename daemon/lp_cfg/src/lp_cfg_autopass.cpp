// The IKE autopass selector sets of the filter database and their peer collectors.
#include <lp_cfg/autopass.h>
#include <lp_cfg/ike_services.h>
#include <lp_cfg/installed.h>

#include <optstore/listener.h>

#include <algorithm>

namespace {

// Inserted wherever an address of zero or an empty list leaves the endpoint unrestricted.
constexpr NetRange kAnyAddress{};

// A port inside a range already held is skipped, so equal IKE and NAT-T ports give one entry
// instead of two.
void addPort(SelectorRecord& r, uint16_t port) {
  const bool held = std::any_of(r.port.begin(), r.port.end(),
                                [&](const PortRange& p) { return p.min_port <= port && port <= p.max_port; });
  if (!held) r.port.push_back(PortRange{port, port});
}

void addProtocol(SelectorRecord& r, uint8_t protocol) {
  if (std::find(r.protocol.begin(), r.protocol.end(), protocol) == r.protocol.end()) r.protocol.push_back(protocol);
}

void addAddress(SelectorRecord& r, uint32_t address) { netrange_set_insert(r.ip, NetRange{address, address, 0, 0}); }

bool anyAutopass(const std::vector<LPCFG::rule_isakmp_t*>& rules) {
  return std::any_of(rules.begin(), rules.end(), [](const LPCFG::rule_isakmp_t* r) { return r && r->autopass; });
}

// Both settings must be non-zero. The builders then emit one record for the standard ports with no
// address list, and skip per-rule peers which that record already covers.
bool redirectsOpen(const lpcfg_autopass_settings_t& s) { return s.redirectPolicy != 0 && s.redirectExtip != 0; }

// The far ends of the rule's IPsec rules, or any address when it has none.
void addRuleAddresses(const LPCFG::rule_isakmp_t& rule, SelectorRecord& shared) {
  if (rule.ipsec_rules.empty()) {
    netrange_set_insert(shared.ip, kAnyAddress);
    return;
  }
  // The walk ends once the set is full, since further peers could not widen it.
  for (const LPCFG::rule_ipsec_t* r : rule.ipsec_rules)
    if (r && netrange_set_add_rule_peers(*r, shared.ip)) break;
}

bool addFilterListPeers(const std::vector<LPCFG::cfg_filter_t*>& filters, NetRangeSet& set) {
  for (const LPCFG::cfg_filter_t* f : filters)
    if (f && netrange_set_add_filter_peers(*f, set)) return true;
  return false;
}

}  // namespace

// Copies the live settings into plain values, so that one build works from a single snapshot and
// the builders themselves do not touch the server object.
lpcfg_autopass_settings_t lpcfg_autopass_settings() {
  const auto& ike = ZOZIDUV::server.IKE;
  lpcfg_autopass_settings_t s;
  s.ikeClient = ike.IKE_CLIENT.get();
  s.iketcpEnabled = ike.IKETCP_ENABLED.get();
  s.redirectPolicy = ike.REDIRECT_POLICY.get();
  s.redirectExtip = ike.REDIRECT_EXTIP.get();
  const IkeTransportPorts ports = ike_transport_ports();
  s.ikePort = ports.ike;
  s.nattPort = ports.natt;
  s.tcpPort = ike_tcp_port();
  return s;
}

// Returns true as soon as the set is full or any address has been inserted, which tells callers to
// stop collecting. A filter without peer records, or a record without addresses, counts as
// matching any peer.
bool netrange_set_add_filter_peers(const LPCFG::cfg_filter_t& filter, NetRangeSet& set) {
  // With expansion the written filter keeps only the first combination's peers; its clones hold the others.
  for (const LPCFG::cfg_filter_t* f = &filter; f; f = f->expanded_next) {
    if (f->peer.empty()) {
      netrange_set_insert(set, kAnyAddress);
      return true;
    }
    for (const SelectorRecord& r : f->peer) {
      if (r.ip.empty()) {
        netrange_set_insert(set, kAnyAddress);
        return true;
      }
      for (const NetRange& x : r.ip) {
        netrange_set_insert(set, x);
        if (netrange_set_is_full(set)) return true;
      }
    }
  }
  return false;
}

bool netrange_set_add_rule_peers(const LPCFG::rule_ipsec_t& rule, NetRangeSet& set) {
  const size_t n = rule.tunnels.size();
  // One tunnel without a far end stands for whatever peer the filter matched.
  if (n == 1 && rule.tunnels[0].remote == 0) {
    addFilterListPeers(rule.filters, set);
    return netrange_set_is_full(set);
  }
  // With several tunnels, one without a far end opens the set to any address, as no single filter
  // match can be attributed to it.
  if (n >= 1) {
    for (const LPCFG::tunnel_t& t : rule.tunnels)
      netrange_set_insert(set, t.remote == 0 ? kAnyAddress : NetRange{t.remote, t.remote, 0, 0});
    // With transport at zero the tunnel ends are the only peers. Otherwise the filters' peers are
    // added to them, as they are for a rule that has no tunnels.
    if (rule.transport == 0) return netrange_set_is_full(set);
  }
  addFilterListPeers(rule.filters, set);
  return netrange_set_is_full(set);
}

// Returns false and leaves both vectors untouched when no rule has autopass. Otherwise L is
// replaced, while P is replaced only if ikeClient is zero and is appended to in the other case.
bool netset_build_ike_udp_autopass(const std::vector<LPCFG::rule_isakmp_t*>& rules, const lpcfg_autopass_settings_t& s,
                                   std::vector<SelectorRecord>& P, std::vector<SelectorRecord>& L) {
  if (!anyAutopass(rules)) return false;
  L.assign(1, SelectorRecord{});
  SelectorRecord& local = L[0];
  local.protocol.push_back(17);
  addPort(local, s.ikePort);
  addPort(local, s.nattPort);
  const bool open = redirectsOpen(s);
  // Without the client role the peer side is one UDP record with no address or port limit. The
  // loop below then gathers local addresses only.
  if (!s.ikeClient) {
    P.assign(1, SelectorRecord{});
    P[0].protocol.push_back(17);
  } else if (open) {
    SelectorRecord r;
    r.protocol.push_back(17);
    addPort(r, 500);
    addPort(r, 4500);
    P.push_back(std::move(r));
  }
  bool localsDone = false;
  for (const LPCFG::rule_isakmp_t* rule : rules) {
    if (!rule || !rule->autopass) continue;
    // The parser keeps no local endpoints, so the first rule opens every local address.
    if (!localsDone) {
      if (rule->local.empty()) {
        netrange_set_insert(local.ip, kAnyAddress);
        localsDone = true;
      } else {
        for (const LPCFG::netpeer_t& p : rule->local) {
          if (p.ip == 0) {
            netrange_set_insert(local.ip, kAnyAddress);
            localsDone = true;
          } else {
            addAddress(local, p.ip);
          }
        }
      }
    }
    if (!s.ikeClient) continue;
    SelectorRecord shared;
    bool wildcard = false;
    for (const LPCFG::ikepeer_t& p : rule->remote) {
      if (p.ike_port == 0 && p.natt_port == 0) continue;  // TCP only
      // Only the exact pair 500 and 4500 is covered by the open record. A peer with 500 and 4501
      // still needs a record of its own.
      if (open && p.ike_port == 500 && p.natt_port == 4500) continue;
      // Peers without an address pool their ports in one record per rule, because they share the
      // addresses taken from its IPsec rules. Ports 500/4500 on one and 600/0 on another give a
      // single record with 500, 4500 and 600.
      if (p.ip == 0) {
        wildcard = true;
        if (p.ike_port) addPort(shared, p.ike_port);
        if (p.natt_port) addPort(shared, p.natt_port);
        continue;
      }
      SelectorRecord own;
      addAddress(own, p.ip);
      if (p.ike_port) addPort(own, p.ike_port);
      if (p.natt_port) addPort(own, p.natt_port);
      own.protocol.push_back(17);
      P.push_back(std::move(own));
    }
    // A rule that names no peer falls back to the standard ports, which the open record already
    // covers when there is one.
    if (rule->remote.empty()) {
      if (open) continue;
      addPort(shared, 500);
      addPort(shared, 4500);
    }
    // The shared record is stored only if it received a port. A rule whose peers all have
    // addresses adds nothing here.
    if (wildcard || rule->remote.empty()) {
      shared.protocol.push_back(17);
      addRuleAddresses(*rule, shared);
      P.push_back(std::move(shared));
    }
  }
  return true;
}

// Returns false with the four vectors untouched if TCP is disabled or no rule has autopass. S0 and
// S1 are filled only when ikeClient is zero, so the later uses of S1[0] must stay behind the same
// test.
bool netset_build_ike_tcp_autopass(const std::vector<LPCFG::rule_isakmp_t*>& rules, const lpcfg_autopass_settings_t& s,
                                   std::vector<SelectorRecord>& S0, std::vector<SelectorRecord>& S1,
                                   std::vector<SelectorRecord>& P, std::vector<SelectorRecord>& L) {
  if (s.iketcpEnabled == 0 || !anyAutopass(rules)) return false;
  const bool open = redirectsOpen(s);
  if (open) {
    SelectorRecord r;
    addPort(r, 4500);
    r.protocol.push_back(6);
    P.push_back(std::move(r));
  }
  // S0 restricts the protocol alone. S1 also carries the local TCP port, and the loop adds the
  // local addresses to it.
  if (!s.ikeClient) {
    S0.resize(1);
    S1.resize(1);
    addProtocol(S0[0], 6);
    addProtocol(S1[0], 6);
    addPort(S1[0], s.tcpPort);
  }
  bool anyLocalDone = false;
  for (const LPCFG::rule_isakmp_t* rule : rules) {
    if (!rule || !rule->autopass) continue;
    SelectorRecord shared;
    bool needed = false;
    if (!rule->remote.empty()) {
      for (const LPCFG::ikepeer_t& p : rule->remote) {
        // A zero port means the peer does not use TCP, and port 4500 is already covered by the
        // open record.
        if (p.tcp_port == 0 || (open && p.tcp_port == 4500)) continue;
        if (p.ip == 0) {
          addPort(shared, p.tcp_port);
          needed = true;
          continue;
        }
        SelectorRecord own;
        addAddress(own, p.ip);
        addPort(own, p.tcp_port);
        own.protocol.push_back(6);
        P.push_back(std::move(own));
      }
    } else {
      if (open) continue;
      addPort(shared, 4500);
      needed = true;
    }
    if (needed) {
      addProtocol(shared, 6);
      addRuleAddresses(*rule, shared);
      P.push_back(std::move(shared));
    }
    // P accumulates over the rules, so a peer from an earlier rule is enough to pass this test.
    // Until there is one, no local record is created.
    if (P.empty()) continue;
    if (L.empty()) {
      L.resize(1);
      L[0].protocol.push_back(6);
    }
    bool openLocal = rule->local.empty();
    // Local and remote entries are paired by index, and a local address counts only if its partner
    // uses TCP. With remote TCP ports 0 and 4500, only the second local address is added.
    for (size_t i = 0; i < rule->local.size(); ++i) {
      if (i >= rule->remote.size() || rule->remote[i].tcp_port == 0) continue;
      const uint32_t ip = rule->local[i].ip;
      if (ip == 0) {
        openLocal = true;
        continue;
      }
      addAddress(L[0], ip);
      if (!s.ikeClient) addAddress(S1[0], ip);
    }
    // The any-address range goes in once over all rules, while specific addresses are still added
    // for each.
    if (openLocal && !anyLocalDone) {
      anyLocalDone = true;
      if (!s.ikeClient) netrange_set_insert(S1[0].ip, kAnyAddress);
      netrange_set_insert(L[0].ip, kAnyAddress);
    }
  }
  return true;
}

// Runs the builder above on the rules in force and freshly read settings, so a later change shows
// up only after another call.
bool netset_build_ike_udp_autopass(std::vector<SelectorRecord>& peers, std::vector<SelectorRecord>& locals) {
  return netset_build_ike_udp_autopass(LPCFG::lsp_isakmp_rules(), lpcfg_autopass_settings(), peers, locals);
}

bool netset_build_ike_tcp_autopass(std::vector<SelectorRecord>& set0, std::vector<SelectorRecord>& set1,
                                   std::vector<SelectorRecord>& peers, std::vector<SelectorRecord>& locals) {
  return netset_build_ike_tcp_autopass(LPCFG::lsp_isakmp_rules(), lpcfg_autopass_settings(), set0, set1, peers, locals);
}
