// Rule choice for an IKE responder and the small rule queries of the IKE engine.
#include <policy/ike_rules.h>

#include <policy/ike_proposals.h>

#include <optstore/groups.h>
#include <optstore/listener.h>

#include <cstring>

#include "ike_policy_util.h"

using namespace lp_ike;

namespace {

enum RuleChooser { BY_ID_RESPONDER, CLARIFY, REBIND };

struct Candidate {
  uint32_t purpose;
  const IkeEndpointRecord& remote;
  const IkeEndpointRecord& local;
  uint8_t authMethod;
  uint8_t credentialType;
};

bool authFits(const LPCFG::auth_ike_t& e, const Candidate& c) {
  if (isPskEntry(e)) return c.authMethod == 2 && c.credentialType == 1;
  if (c.authMethod != 3) return false;
  return e.method == 0 || lp_sign_alg_to_credential_type(e.method & 0xFFFFFFu) == c.credentialType;
}

// The transform rating's matcher, without filling lifetimes.
bool paramsMatch(const LPCFG::params_ike_t& p, const IkeNegotiatedTransform& t) {
  return lp_params_ike_matches(p, t.cipher, t.prf, t.integrity, t.ke, t.ake, nullptr, nullptr);
}

bool transformFits(const LPCFG::rule_isakmp_t& rule, const IkeNegotiatedTransform& t) {
  for (const LPCFG::params_ike_t* p : rule.keyman.transforms)
    if (p && paramsMatch(*p, t)) return true;
  return false;
}

void appendName(std::string& text, const LPCFG::ident_ref_t& ref) {
  text += ref.rule->name;
  text += ref.mainList ? "=>" : "->";
  text += ref.auth ? ref.auth->name : std::string();
}

// The candidates of a peer identity in the index; null when it has none.
const std::vector<LPCFG::ident_ref_t>* candidatesOf(const IkeIdentity& peer) {
  LPCFG::lsp_identity_t key;
  key.bytes = peer.data;
  key.length = peer.length;
  key.code = peer.kind;
  const std::vector<LPCFG::ident_ref_t>* list = LPCFG::lsp_find_rules_by_identity(key);
  return list && !list->empty() ? list : nullptr;
}

void log407(const idref& ref, const std::string& a, const std::string& b) { Message(407, ref).text(a).text(b); }

LPCFG::rule_isakmp_t* findIke(const uint32_t& id) { return id == kNoRule ? nullptr : LPCFG::lsp_find_rule_isakmp(id); }
LPCFG::rule_ipsec_t* findIpsec(const uint32_t& id) { return LPCFG::lsp_find_rule_ipsec(id); }

// The endpoints and ports of a peer of the rule, by the IKE-over-TCP mode.
void peerPorts(const LPCFG::rule_isakmp_t& rule, IkeEndpointRecord& remote, IkeEndpointRecord& local,
               IkePortTriple* ports) {
  const int32_t mode = ZOZIDUV::server.IKE.IKETCP_ENABLED.get();
  auto forceTcp = [&](uint16_t tcpPort) {
    remote.protocol = 6;
    local.protocol = 6;
    remote.port = 0;
    if (ports) *ports = IkePortTriple{0, 0, tcpPort};
  };
  if (mode == 2 && rule.remote.empty()) {
    forceTcp(4500);
    return;
  }
  for (const LPCFG::ikepeer_t& p : rule.remote) {
    if (p.ip != 0 && p.ip != remote.address) continue;
    if (mode != 2 || p.protocol_written != 0) {
      if (p.protocol) {
        remote.protocol = p.protocol;
        local.protocol = p.protocol;
      }
      remote.port = p.udp_port;
      if (ports) *ports = IkePortTriple{p.ike_port, p.natt_port, p.tcp_port};
    } else {
      forceTcp(p.tcp_port ? p.tcp_port : 4500);
    }
    return;
  }
}

}  // namespace

bool lpGetIkeRuleAsResponder(uint32_t purpose, const IkeEndpointRecord& remote, const IkeEndpointRecord& local,
                             const IkeIdentity& peer, uint32_t& ruleId, const idref& ref) {
  ruleId = kNoRule;
  auto guard = LPCFG::lsp_lock_shared();
  if (peer.kind != 0) {
    const std::vector<LPCFG::ident_ref_t>* list = candidatesOf(peer);
    if (!list) {
      log407(ref, "lpGetIkeRuleAsResponder remote id not found in LSP: ", identityText(peer));
      return true;
    }
    std::string text;
    bool first = true;
    for (const LPCFG::ident_ref_t& c : *list) {
      if (!c.rule) continue;
      if (!first) text += ",";
      first = false;
      appendName(text, c);
      if (!goalMatches(*c.rule, purpose)) {
        text += "(!goal)";
      } else if (!ipportMatches(*c.rule, remote, local)) {
        text += "(!ipport)";
      } else {
        text += "(ok)";
        ruleId = c.rule->id;
        break;
      }
    }
    log407(ref,
           ruleId != kNoRule ? "lpGetIkeRuleAsResponder ok, rule: "
                             : "lpGetIkeRuleAsResponder remote or local ip/port not found: ",
           text);
    return true;
  }
  for (const LPCFG::rule_isakmp_t* r : LPCFG::lsp_peer_rules(remote.address)) {
    if (r && (purpose == 0 || goalMatches(*r, purpose))) {
      ruleId = r->id;
      log407(ref, "lpGetIkeRuleAsResponder ok(by ip), rule: ", r->name);
      return true;
    }
  }
  if (lp_verbose()) Message(406, ref).text("lpGetIkeRuleAsResponder remote id not specified");
  return true;
}

bool lpClarifyIke2RuleAsResponder(uint32_t purpose, const IkeEndpointRecord& remote, const IkeEndpointRecord& local,
                                  const IkeIdentity& peer, const void*, const IkeNegotiatedTransform& transform,
                                  uint8_t credentialType, uint8_t authMethod, const void*, uint32_t& ruleId,
                                  const idref& ref) {
  ruleId = kNoRule;
  auto guard = LPCFG::lsp_lock_shared();
  const std::vector<LPCFG::ident_ref_t>* list = candidatesOf(peer);
  if (!list) {
    log407(ref, "lpClarifyIke2RuleAsResponder remote id not found in LSP: ", identityText(peer));
    return true;
  }
  const Candidate cand{purpose, remote, local, authMethod, credentialType};
  std::string text;
  for (const LPCFG::ident_ref_t& c : *list) {
    if (!c.rule || !c.auth) continue;
    if (!text.empty()) text += ", ";
    const size_t start = text.size();
    appendName(text, c);
    if (!goalMatches(*c.rule, purpose)) {
      text += "(!goal)";
    } else if (!authFits(*c.auth, cand)) {
      text += "(!auth)";
    } else if (!ipportMatches(*c.rule, remote, local)) {
      text += "(!ipport)";
    } else {
      if (!transformFits(*c.rule, transform) && lp_verbose())
        log407(ref, "lpClarifyIke2RuleAsResponder transforms not match to rule: ", c.rule->name);
      ruleId = c.rule->id;
      text += ", peer id: " + identityText(peer);
      log407(ref, "lpClarifyIke2RuleAsResponder ok, rule: ", text.substr(start));
      return true;
    }
  }
  text += ", peer id: " + identityText(peer);
  log407(ref, "lpClarifyIke2RuleAsResponder rule not found, tested rules: ", text);
  return true;
}

bool lpRebindIkeSaRule(const IkeResumedSa& sa, const IkeIdentity& peer, std::vector<uint32_t>& rules,
                       const idref& ref) {
  auto guard = LPCFG::lsp_lock_shared();
  const std::vector<LPCFG::ident_ref_t>* list = candidatesOf(peer);
  if (!list) {
    log407(ref, "lpRebindIkeSaRule remote id not found in LSP: ", identityText(peer));
    return false;
  }
  const Candidate cand{sa.purpose, sa.remote, sa.local, sa.authMethod, sa.credentialType};
  std::string text;
  bool any = false;
  for (const LPCFG::ident_ref_t& c : *list) {
    if (!c.rule || !c.auth) continue;
    if (!text.empty()) text += ", ";
    appendName(text, c);
    if (!goalMatches(*c.rule, sa.purpose)) {
      text += "(!goal)";
    } else if (!authFits(*c.auth, cand)) {
      text += "(!auth)";
    } else if (!ipportMatches(*c.rule, sa.remote, sa.local)) {
      text += "(!ipport)";
    } else if (sa.majorVersion != 2 || !transformFits(*c.rule, sa.transform)) {
      text += "(!trans)";
      if (lp_verbose()) log407(ref, "lpRebindIkeSaRule transforms not match rule: ", c.rule->name);
    } else {
      text += "(ok)";
      rules.push_back(c.rule->id);
      any = true;
    }
  }
  log407(ref, any ? "lpRebindIkeSaRule ok, tested rules: " : "lpRebindIkeSaRule rule not found, tested rules: ", text);
  return true;
}

bool lp_ike_rule_find_ppk(uint32_t, const uint32_t& rule, const IkeIdentity& ppk) {
  auto guard = LPCFG::lsp_lock_shared();
  const LPCFG::rule_isakmp_t* r = findIke(rule);
  if (!r) return false;
  for (const LPCFG::ppk_t& p : r->keyman.ppk) {
    if (p.ppk_id.type != 1 && p.ppk_id.type != 2) return false;
    const uint16_t type = p.ppk_id.type == 1 ? 11 : 10;
    if (type == ppk.kind && p.ppk_id.id.size() == ppk.length &&
        (ppk.length == 0 || std::memcmp(p.ppk_id.id.data(), ppk.data, ppk.length) == 0))
      return true;
  }
  return false;
}

bool lp_ike_rule_get_ppk_id(uint32_t, const uint32_t& rule, IkeIdentity& out, uint32_t index) {
  auto guard = LPCFG::lsp_lock_shared();
  const LPCFG::rule_isakmp_t* r = findIke(rule);
  if (!r || index >= r->keyman.ppk.size()) return false;
  auto it = r->keyman.ppk.begin();
  std::advance(it, index);
  if (it->ppk_id.type != 1 && it->ppk_id.type != 2) return false;
  return ike_id_assign(out, it->ppk_id.type == 1 ? 11 : 10, reinterpret_cast<const uint8_t*>(it->ppk_id.id.data()),
                       static_cast<uint16_t>(std::min<size_t>(it->ppk_id.id.size(), 0xFFFF)));
}

uint32_t lp_ike_rule_ppk_count(uint32_t, const uint32_t& rule) {
  auto guard = LPCFG::lsp_lock_shared();
  const LPCFG::rule_isakmp_t* r = findIke(rule);
  return r ? static_cast<uint32_t>(r->keyman.ppk.size()) : 0;
}

bool lp_ike_rule_has_ppk(uint32_t purpose, const uint32_t& rule) {
  if (rule == kNoRule) return LPCFG::lsp_has_ppk();
  return lp_ike_rule_ppk_count(purpose, rule) != 0;
}

bool lp_ike_rule_ppk_mandatory(uint32_t, const uint32_t& rule) {
  auto guard = LPCFG::lsp_lock_shared();
  const LPCFG::rule_isakmp_t* r = findIke(rule);
  return r && !r->keyman.ppk.empty() && r->keyman.ppk_mandatory;
}

bool lp_ike_rule_allows_addresses(const uint32_t& rule, uint32_t local, uint32_t remote) {
  auto guard = LPCFG::lsp_lock_shared();
  const LPCFG::rule_isakmp_t* r = findIke(rule);
  if (!r) return false;
  for (const LPCFG::rule_ipsec_t* ipsec : r->ipsec_rules) {
    if (!ipsec) continue;
    if (ipsec->tunnels.empty()) return true;
    for (const LPCFG::tunnel_t& t : ipsec->tunnels)
      if ((t.remote == 0 || t.remote == remote) && (t.local == 0 || t.local == local)) return true;
  }
  return false;
}

uint32_t lp_ike_rule_peer_check(const uint32_t& rule, const IkeEndpointRecord& endpoint) {
  if (endpoint.protocol == 17) return 0;
  auto guard = LPCFG::lsp_lock_shared();
  const LPCFG::rule_isakmp_t* r = findIke(rule);
  if (!r) return 0;
  for (const LPCFG::ikepeer_t& p : r->remote)
    if ((p.ip == 0 || p.ip == endpoint.address) && p.tcp_port == endpoint.port && p.ike_port == 0 && p.natt_port == 0)
      return 6;
  return 0;
}

bool lp_ike_rule_has_auth_entry(const uint32_t& rule) {
  auto guard = LPCFG::lsp_lock_shared();
  const LPCFG::rule_isakmp_t* r = findIke(rule);
  if (!r) return false;
  for (const auto* list : {&r->keyman.auth_am, &r->keyman.auth_mm})
    for (const LPCFG::auth_ike_t& e : *list)
      if (!isPskEntry(e)) return true;
  return false;
}

bool lp_rule_ipsec_select_tunnel(const uint32_t& ipsecRule, const uint32_t& ikeRule, IkeEndpointRecord& local,
                                 IkeEndpointRecord& remote, IkePortTriple* ports) {
  auto guard = LPCFG::lsp_lock_shared();
  const LPCFG::rule_ipsec_t* ipsec = findIpsec(ipsecRule);
  const LPCFG::rule_isakmp_t* ike = findIke(ikeRule);
  if (!ipsec || !ike || ipsec->tunnels.empty()) return false;
  const LPCFG::tunnel_t* found = nullptr;
  for (const LPCFG::tunnel_t& t : ipsec->tunnels) {
    if (t.remote == remote.address) {
      found = &t;
      break;
    }
  }
  if (!found) return false;
  local.address = found->local;
  local.port = 0;
  remote.port = 0;
  for (const LPCFG::ikepeer_t& p : ike->remote) {
    if (p.ip != 0 && p.ip != remote.address) continue;
    if (p.protocol) {
      local.protocol = p.protocol;
      remote.protocol = p.protocol;
    }
    remote.port = p.udp_port;
    if (ports) *ports = IkePortTriple{p.ike_port, p.natt_port, p.tcp_port};
    break;
  }
  return true;
}

bool lp_rule_ipsec_get_tunnel(const uint32_t& ipsecRule, const uint32_t& ikeRule, uint32_t index,
                              IkeEndpointRecord& local, IkeEndpointRecord& remote, IkePortTriple* ports) {
  auto guard = LPCFG::lsp_lock_shared();
  const LPCFG::rule_ipsec_t* ipsec = findIpsec(ipsecRule);
  const LPCFG::rule_isakmp_t* ike = findIke(ikeRule);
  if (!ipsec || !ike) return false;
  if (ports) *ports = IkePortTriple{};
  if (!ipsec->tunnels.empty()) {
    if (index >= ipsec->tunnels.size()) return false;
    remote.address = ipsec->tunnels[index].remote;
    local.address = ipsec->tunnels[index].local;
  } else {
    if (index != 0) return false;
    remote.address = 0;
    local.address = 0;
  }
  remote.port = 0;
  local.port = 0;
  peerPorts(*ike, remote, local, ports);
  return true;
}

bool lp_rule_ipsec_keyman_id(uint32_t, const uint32_t& ipsecRule, uint32_t& keyman) {
  auto guard = LPCFG::lsp_lock_shared();
  const LPCFG::rule_ipsec_t* ipsec = findIpsec(ipsecRule);
  if (!ipsec) return false;
  keyman = ipsec->keyman ? ipsec->keyman->id : kNoRule;
  return true;
}
