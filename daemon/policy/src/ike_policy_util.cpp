#include "ike_policy_util.h"

#include <lp_cfg/tssel.h>
#include <lpcfg/idref.h>

#include <derkit/pki_alg.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

namespace lp_ike {

std::string identityText(const IkeIdentity& id) {
  IkeLogText t;
  t.verbosity = 3;
  ike_print_id(id, t, 0);
  return t.text;
}

std::string endpointText(const IkeEndpointRecord& endpoint) {
  char buffer[64];
  ike_endpoint_to_str(endpoint, buffer, sizeof buffer, true);
  return buffer;
}

Message::Message(uint16_t id, const idref& ref) : m_(id) { lp_log_set_idref(m_, ref); }

const std::list<LPCFG::auth_ike_t>& authList(const LPCFG::rule_isakmp_t& rule, uint32_t exchangeKind) {
  if (exchangeKind == 1) return rule.keyman.auth_mm;
  if (exchangeKind == 2) return rule.keyman.auth_am;
  return rule.keyman.auth_mm.empty() ? rule.keyman.auth_am : rule.keyman.auth_mm;
}

bool goalMatches(const LPCFG::rule_isakmp_t& rule, uint32_t purpose) {
  if (purpose == 0) return true;
  if (purpose == 4 || purpose == 5) return (rule.usage & 1) != 0;
  return (rule.usage & 2) != 0;
}

namespace {

// A peer entry's ports for an endpoint: TCP its TCP port, UDP its IKE and NAT-T ports; a port the policy did not
// write, or an endpoint without a port, fits. A peer that connected to our IKE-over-TCP port comes from a port of
// its own choosing: the entry's TCP port names only where we connect.
bool peerPortFits(const LPCFG::ikepeer_t& p, const IkeEndpointRecord& e, const IkeEndpointRecord& local) {
  if (e.port == 0) return true;
  if (e.protocol == 6)
    return p.tcp_port == 0 || p.tcp_port == e.port ||
           (local.protocol == 6 && local.port == ZOZIDUV::server.IKE.IKETCP_PORT.get());
  if (p.udp_port == 0 && p.protocol_written == 0) return true;
  return e.port == p.ike_port || e.port == p.natt_port;
}

}  // namespace

bool ipportMatches(const LPCFG::rule_isakmp_t& rule, const IkeEndpointRecord& peer, const IkeEndpointRecord& local) {
  bool peerFits = rule.remote.empty();
  for (const LPCFG::ikepeer_t& p : rule.remote) {
    if ((p.ip == 0 || p.ip == peer.address) && peerPortFits(p, peer, local)) {
      peerFits = true;
      break;
    }
  }
  if (!peerFits) return false;
  if (rule.local.empty()) return true;
  for (const LPCFG::netpeer_t& l : rule.local)
    if (l.ip == 0 || local.address == 0 || l.ip == local.address) return true;
  return false;
}

bool identityMatches(const LPCFG::ipsecid_t& id, const IkeIdentity& peer) {
  lpcfg_peer_identity_t p;
  p.type = peer.kind;
  p.bytes = peer.data;
  p.length = peer.length;
  std::string dn;
  if (peer.kind == 7 && lpcfg_dn_text_from_der(peer.data, peer.length, dn)) p.dnText = dn;
  return lpcfg_ipsecid_matches(id, p);
}

namespace {

using AuthListIt = std::list<LPCFG::auth_ike_t>::iterator;

class AuthByRuleIdIterator : public AuthIterator {
public:
  AuthByRuleIdIterator(LPCFG::rule_isakmp_t* rule, std::list<LPCFG::auth_ike_t>& list)
      : rule_(rule), it_(list.begin()), end_(list.end()) {}
  LPCFG::rule_isakmp_t* rule() const override { return rule_; }
  LPCFG::auth_ike_t* auth() const override { return atEnd() ? nullptr : &*it_; }
  void next() override {
    if (!atEnd()) ++it_;
  }
  bool atEnd() const override { return it_ == end_; }

private:
  LPCFG::rule_isakmp_t* rule_;
  AuthListIt it_, end_;
};

class AuthByRemoteIdIterator : public AuthIterator {
public:
  // ruleId kNoRule: any rule. listKind: 1 only auth_mm entries, 2 only auth entries, else every entry.
  AuthByRemoteIdIterator(const std::vector<LPCFG::ident_ref_t>& entries, uint32_t ruleId, uint32_t listKind)
      : entries_(entries), ruleId_(ruleId), listKind_(listKind) {
    skip();
  }
  LPCFG::rule_isakmp_t* rule() const override { return atEnd() ? nullptr : entries_[at_].rule; }
  LPCFG::auth_ike_t* auth() const override { return atEnd() ? nullptr : entries_[at_].auth; }
  void next() override {
    if (atEnd()) return;
    ++at_;
    skip();
  }
  bool atEnd() const override { return at_ >= entries_.size(); }

private:
  bool passes(const LPCFG::ident_ref_t& e) const {
    if (!e.rule || !e.auth) return false;
    if (ruleId_ != kNoRule && e.rule->id != ruleId_) return false;
    if (listKind_ == 1 && e.mainList != 1) return false;
    if (listKind_ == 2 && e.mainList != 0) return false;
    return true;
  }
  void skip() {
    while (at_ < entries_.size() && !passes(entries_[at_])) ++at_;
  }
  const std::vector<LPCFG::ident_ref_t>& entries_;
  uint32_t ruleId_;
  uint32_t listKind_;
  size_t at_ = 0;
};

class AuthAnyIterator : public AuthIterator {
public:
  AuthAnyIterator(const std::vector<LPCFG::rule_isakmp_t*>& rules, uint32_t exchangeKind)
      : rules_(rules), kind_(exchangeKind) {
    open();
  }
  LPCFG::rule_isakmp_t* rule() const override { return atEnd() ? nullptr : rules_[rule_]; }
  LPCFG::auth_ike_t* auth() const override { return atEnd() ? nullptr : &*it_; }
  void next() override {
    if (atEnd()) return;
    ++it_;
    if (it_ == end_) {
      ++rule_;
      open();
    }
  }
  bool atEnd() const override { return rule_ >= rules_.size(); }

private:
  // Positions on the first entry of the current rule or of a later one; rules without entries give nothing.
  void open() {
    for (; rule_ < rules_.size(); ++rule_) {
      if (!rules_[rule_]) continue;
      auto& list = const_cast<std::list<LPCFG::auth_ike_t>&>(authList(*rules_[rule_], kind_));
      it_ = list.begin();
      end_ = list.end();
      if (it_ != end_) return;
    }
  }
  const std::vector<LPCFG::rule_isakmp_t*>& rules_;
  uint32_t kind_;
  size_t rule_ = 0;
  AuthListIt it_, end_;
};

}  // namespace

std::unique_ptr<AuthIterator> makeAuthIterator(const IkeQuery& query, std::string& reason) {
  const uint32_t kind = query.exchangeKind();
  const uint32_t ruleId = query.ikeRuleId();
  const IkeIdentity& peer = query.peerIdentity();
  const bool peerKnown = peer.kind != 0;
  if (ruleId != kNoRule) {
    LPCFG::rule_isakmp_t* rule = LPCFG::lsp_find_rule_isakmp(ruleId);
    if (!rule) {
      reason = "the rule was invalidated after reload LSP (#" + lp_hex4(ruleId) + ")";
      return nullptr;
    }
    auto& list = const_cast<std::list<LPCFG::auth_ike_t>&>(authList(*rule, kind));
    if (!peerKnown) return std::make_unique<AuthByRuleIdIterator>(rule, list);
    if (list.size() == 1) {
      const LPCFG::auth_ike_t& only = list.front();
      bool accepted = only.id_remote.empty();
      for (const LPCFG::ipsecid_t& id : only.id_remote) {
        if (identityMatches(id, peer)) {
          accepted = true;
          break;
        }
      }
      if (accepted) return std::make_unique<AuthByRuleIdIterator>(rule, list);
      reason = "IKE remote id not allowed by LSP rule: " + rule->name + "->" + only.name;
      return nullptr;
    }
  }
  if (!peerKnown) {
    if (LPCFG::lsp_isakmp_rules().empty()) {
      reason = "LSP does not contain any IKE rule";
      return nullptr;
    }
    return std::make_unique<AuthAnyIterator>(LPCFG::lsp_isakmp_rules(), kind);
  }
  LPCFG::lsp_identity_t key;
  key.bytes = peer.data;
  key.length = peer.length;
  key.code = peer.kind;
  const std::vector<LPCFG::ident_ref_t>* entries = LPCFG::lsp_find_rules_by_identity(key);
  if (!entries || entries->empty()) {
    reason = "IKE remote id does not correspond to any LSP rule";
    return nullptr;
  }
  auto it = std::make_unique<AuthByRemoteIdIterator>(*entries, ruleId, kind == 1 || kind == 2 ? kind : 0);
  if (ruleId != kNoRule && it->atEnd()) {
    reason = "IKE remote id not allowed by LSP rule";
    return nullptr;
  }
  return it;
}

void appendCandidate(std::string& checked, const LPCFG::rule_isakmp_t& rule, const LPCFG::auth_ike_t& auth) {
  checked += " \\\n\t\t";
  checked += rule.name;
  checked += "->";
  checked += auth.name;
  checked += ": ";
}

bool signAlgAccepted(pki_alg_t entry, pki_alg_t peer) {
  // The key algorithm's family decides (RSA also signs as RSASSA-PSS); the hash counts only where the entry names
  // one, since the peer's AlgorithmIdentifier always carries its hash.
  const pki_alg_t entryKey = entry & 0xFFFFu, peerKey = peer & 0xFFFFu;
  const uint32_t entryType = lp_sign_alg_to_credential_type(entryKey);
  const bool sameKey = entryKey == peerKey || (entryType != 0 && entryType == lp_sign_alg_to_credential_type(peerKey));
  const uint32_t entryHash = (entry >> 16) & 0xFFu;
  return sameKey && (entryHash == 0 || entryHash == ((peer >> 16) & 0xFFu));
}

bool authSuitable(const LPCFG::rule_isakmp_t& rule, const LPCFG::auth_ike_t& auth, pki_alg_t peerAlg,
                  const IkeQuery& query, std::string& checked) {
  if (!goalMatches(rule, query.purpose())) {
    checked += "(!goal)";
    return false;
  }
  switch (query.authMethod()) {
    case 0:
      break;
    case 2:
      if (auth.secret.empty()) {
        checked += "(auth type not PSK)";
        return false;
      }
      break;
    case 3: {
      if (isPskEntry(auth)) {
        checked += "(auth type not SIG)";
        return false;
      }
      if (auth.method == 0) break;
      const uint32_t crdType = query.credentialType();
      if (crdType != 0 && lp_sign_alg_to_credential_type(auth.method) != crdType) {
        checked += "(auth key alg: ";
        checked += PKI_ALG_TO_STR(auth.method, "unknown");
        checked += " not equal to peer crd_type: ";
        checked += lp_credential_type_name(crdType);
        checked += ")";
        return false;
      }
      if (peerAlg != 0 && !signAlgAccepted(auth.method, peerAlg)) {
        checked += "(!auth sig alg: ";
        checked += PKI_ALG_TO_STR(auth.method, "unknown");
        checked += " not equal to peer AlgorithmIdentifier: ";
        checked += PKI_ALG_TO_STR(peerAlg & 0xFF00FFFFu, "unknown");
        checked += ")";
        return false;
      }
      break;
    }
    default:
      checked += "(unknown auth method)";
      return false;
  }
  if (!ipportMatches(rule, query.peerEndpoint(), query.localEndpoint())) {
    checked += "(!addr)";
    return false;
  }
  return true;
}

namespace {

const char* exchangeName(uint32_t kind) {
  switch (kind) {
    case 1:
      return "Main Mode";
    case 2:
      return "Aggressive Mode";
    case 3:
      return "Quick Mode";
    case 4:
    case 11:
      return "Informational";
    case 5:
      return "Transaction";
    case 6:
      return "IKE SA Resume";
    case 8:
      return "IKE SA Init";
    case 9:
      return "IKE SA Auth";
    case 10:
      return "Create Child SA";
    default:
      return "Unknown";
  }
}

const char* purposeName(uint32_t purpose) {
  switch (purpose) {
    case 0:
      return "Generic";
    case 1:
      return "IPsec";
    case 4:
      return "PMPv1";
    case 5:
      return "PMP";
    default:
      return "Unknown";
  }
}

const char* methodName(uint32_t method) {
  switch (method) {
    case 1:
      return "EAP";
    case 2:
      return "Preshared key";
    case 3:
      return "Signature";
    case 4:
      return "Public Key Encryption";
    case 5:
      return "Revised Public Key Encryption";
    default:
      return "Unknown";
  }
}

}  // namespace

std::string queryText(const IkeQuery& query, pki_alg_t peerAlg) {
  std::string t = "\t\t";
  t += exchangeName(query.exchangeKind());
  t += query.isResponder() ? " responder" : " initiator";
  t += " (";
  t += purposeName(query.purpose());
  t += ")";
  t += ",\t auth method: ";
  t += methodName(query.authMethod());
  if (query.credentialType() > 1) {
    t += ", credential type: ";
    t += lp_credential_type_name(query.credentialType());
  }
  if (peerAlg != 0) {
    t += ", AlgorithmIdentifier: ";
    t += PKI_ALG_TO_STR(peerAlg, "unknown");
    t += "(" + lp_hex4(peerAlg) + ")";
  }
  t += " \\\n\t\tpeer: " + endpointText(query.peerEndpoint()) + ",\t local: " + endpointText(query.localEndpoint()) +
       " \\\n";
  if (query.peerIdentity().kind != 0) t += "\t\tremote id: " + identityText(query.peerIdentity());
  const uint32_t ruleId = query.ikeRuleId();
  if (ruleId != kNoRule) {
    if (query.peerIdentity().kind != 0) t += " \\\n";
    t += ruleId == LPCFG::kPmpRuleId ? "\t\trule id: #(PMP)" : "\t\trule id: #" + lp_hex4(ruleId);
  }
  if (t.size() >= 3 && t.compare(t.size() - 3, 3, " \\\n") == 0) t.resize(t.size() - 3);
  return t;
}

}  // namespace lp_ike
