#pragma once
// Shared pieces of the policy decisions for IKE: log messages under a query's reference, identity and
// endpoint texts, the auth iterators and the candidate check.
#include <policy/ike_auth.h>

#include <ike/helpers.h>
#include <ike/log_text.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/model.h>

#include "ike_policy_log.h"

#include <memory>
#include <string>

namespace lp_ike {

// The no-rule value of the installed policy.
inline constexpr uint32_t kNoRule = LPCFG::kUndefinedRuleId;
inline constexpr uint32_t kPskEntryAlg = 0xFFFFFFFFu;

// The engine's identity printer (DNs as printable text).
std::string identityText(const IkeIdentity& id);
std::string endpointText(const IkeEndpointRecord& endpoint);

// A message of the policy decisions at the level of the reference, written like any other and shown to the
// policy's log observer.
class Message {
public:
  Message(uint16_t id, const idref& ref);
  Message& text(const std::string& s) {
    m_.text(s);
    return *this;
  }

private:
  LspLogMessage m_;
};

// A preshared-key entry: it names a key, or its key algorithm says none.
inline bool isPskEntry(const LPCFG::auth_ike_t& e) { return !e.secret.empty() || e.method == kPskEntryAlg; }
// The auth list of a rule for an exchange kind: Main Mode auth_mm, Aggressive Mode auth, others auth_mm unless
// it is empty.
const std::list<LPCFG::auth_ike_t>& authList(const LPCFG::rule_isakmp_t& rule, uint32_t exchangeKind);
// The purpose ("goal") check: PMP purposes need flag 1, other non-generic purposes flag 2.
bool goalMatches(const LPCFG::rule_isakmp_t& rule, uint32_t purpose);
// The peer and local endpoints lie within the rule's peer addresses and ports.
bool ipportMatches(const LPCFG::rule_isakmp_t& rule, const IkeEndpointRecord& peer, const IkeEndpointRecord& local);
// The policy identity equals the peer identity (a DN compared as printable text).
bool identityMatches(const LPCFG::ipsecid_t& id, const IkeIdentity& peer);

class AuthIterator {
public:
  virtual ~AuthIterator() = default;
  virtual LPCFG::rule_isakmp_t* rule() const = 0;
  virtual LPCFG::auth_ike_t* auth() const = 0;
  virtual void next() = 0;
  virtual bool atEnd() const = 0;
};

// Null with the reason when no auth entry can apply. Under the caller's shared lock.
std::unique_ptr<AuthIterator> makeAuthIterator(const IkeQuery& query, std::string& reason);
// Whether a peer that signed with `peer` (key and hash) passes an entry of algorithm `entry`.
bool signAlgAccepted(pki_alg_t entry, pki_alg_t peer);
// Checks one pair for the query; a failing check appends its mark to `checked`.
bool authSuitable(const LPCFG::rule_isakmp_t& rule, const LPCFG::auth_ike_t& auth, pki_alg_t peerAlg,
                  const IkeQuery& query, std::string& checked);
// The query description of the logs.
std::string queryText(const IkeQuery& query, pki_alg_t peerAlg);
// " \\\n\t\t" rule "->" entry ": ".
void appendCandidate(std::string& checked, const LPCFG::rule_isakmp_t& rule, const LPCFG::auth_ike_t& auth);

}  // namespace lp_ike
