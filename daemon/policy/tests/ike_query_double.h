/*
 * Simulates an IKE exchange so that a test can feed policy code and inspect its answers. A test
 * fills the public fields and calls receive(); the code under test reads them through the
 * overridden getters and hands results back through offerValue() and offerTyped(), which append to
 * one list in call order. Offered credentials and the auxiliary identity are also kept, so a later
 * storedValue() sees them. The free functions install a policy text and turn rule names into ids,
 * which works only once that policy is installed.
 */
#pragma once
// A recording IKE query for the policy decision tests: the exchange's context in plain fields, the values it
// received by kind, and every value, typed value and completion the policy hands back, in order.
#include <policy/ike_auth.h>

#include <ike/ike_query.h>
#include <query_stub.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace policy_test {

struct Offered {
  uint32_t kind;
  uint32_t type;
  std::string bytes;
};

class RecordingQuery : public ike_test::QueryStub {
public:
  RecordingQuery() {
    ike_id_init(aux_);
    handle = 0x1122334455667788ull;
    local = {0xC0A80001u, 500, 17, 0};
    peer = {0xCB007101u, 500, 17, 0};
    ref = {0x55, 0, 0, 1, 0};
    ruleId = LPCFG::kUndefinedRuleId;
  }
  ~RecordingQuery() override {
    lp_credential_release(my);
    lp_credential_release(peerCredential);
    ike_id_free(aux_);
  }

  uint32_t exchangeKind() const override { return kind; }
  uint32_t authMethod() const override {
    ++authMethodCalls;
    return method;
  }
  uint32_t receivedCount(uint32_t k) const override {
    // Looking up with find() adds no empty entry to the map, and a kind that was not received
    // counts as 0.
    auto it = received.find(k);
    return it == received.end() ? 0 : static_cast<uint32_t>(it->second.size());
  }
  bool receivedValue(uint32_t k, uint32_t index, IkeQueryValue& value) const override {
    auto it = received.find(k);
    if (it == received.end() || index >= it->second.size()) return false;
    const Offered& o = it->second[index];
    // The pointer borrows from the stored string. Another receive() of the same kind can move the
    // strings, so it must be used before that.
    value.data = reinterpret_cast<const uint8_t*>(o.bytes.data());
    value.length = static_cast<uint16_t>(o.bytes.size());
    value.type = static_cast<uint16_t>(o.type);
    return true;
  }
  const void* storedValue(uint32_t k) const override {
    switch (k) {
      case LPQ_MY_CREDENTIAL:
        return &my;
      case LPQ_PEER_CREDENTIAL:
        return &peerCredential;
      case LPQ_CERTREQ_FORM:
        return &certReqForm;
      case LPQ_AUX_PEER_IDENTITY:
        // Null until the identity has a kind or a length, while the credential slots above yield
        // an address even when empty.
        return aux_.kind || aux_.length ? &aux_ : nullptr;
      default:
        return nullptr;
    }
  }
  bool offerValue(uint32_t k, const void* value) override {
    // A refused value leaves no trace: it is neither recorded nor put into a credential slot.
    if (refuse && refuse(k, value)) return false;
    std::string bytes;
    if (k == LPQ_MY_CREDENTIAL || k == LPQ_PEER_CREDENTIAL) {
      LpCredential& slot = k == LPQ_MY_CREDENTIAL ? my : peerCredential;
      // Releasing first keeps a second offer from leaking the earlier credential; the destructor
      // releases the last one.
      lp_credential_release(slot);
      slot = *static_cast<const LpCredential*>(value);
    } else if (k == LPQ_AUTH_CHOICE) {
      // The value comes without a length, so the kind decides how much is read: 4, 8 or 1 bytes in
      // these branches. Other kinds are recorded with empty bytes.
      bytes.assign(static_cast<const char*>(value), 4);
    } else if (k == LPQ_EXPIRY) {
      bytes.assign(static_cast<const char*>(value), 8);
    } else if (k == LPQ_VERIFY_RESULT) {
      bytes.assign(static_cast<const char*>(value), 1);
    }
    offered.push_back({k, 0, bytes});
    return true;
  }
  bool offerTyped(uint32_t k, uint32_t type, const uint8_t* bytes, uint32_t length) override {
    offered.push_back({k, type, std::string(reinterpret_cast<const char*>(bytes), bytes ? length : 0)});
    if (k == LPQ_AUX_PEER_IDENTITY)
      ike_id_assign(aux_, static_cast<uint16_t>(type), bytes, static_cast<uint16_t>(length));
    return true;
  }

  void setPeerIdentity(uint16_t type, const std::string& bytes) {
    ike_id_assign(peerId, type, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint16_t>(bytes.size()));
  }
  void receive(uint32_t k, uint32_t type, const std::string& bytes) { received[k].push_back({k, type, bytes}); }
  std::vector<Offered> offeredOf(uint32_t k) const {
    std::vector<Offered> out;
    for (const Offered& o : offered)
      if (o.kind == k) out.push_back(o);
    return out;
  }

  uint32_t kind = 9;
  uint32_t certReqForm = 0;
  mutable int authMethodCalls = 0;
  // Left unset, it refuses nothing. offerTyped() does not consult it.
  std::function<bool(uint32_t kind, const void* value)> refuse;
  std::map<uint32_t, std::vector<Offered>> received;
  std::vector<Offered> offered;
  LpCredential my;
  LpCredential peerCredential;

private:
  IkeIdentity aux_;
};

// Parses and installs a policy text; false (with the parser's findings in `why`) when it does not parse.
inline bool installPolicy(const std::string& text, std::string* why = nullptr) {
  std::string collector;
  LPCFG::lsp_t* lsp = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector);
  if (why) *why = collector;
  if (!lsp) return false;
  LPCFG::lsp_install(lsp, nullptr);
  return true;
}

// The id of an installed IKE rule by name, or the no-rule value.
inline uint32_t ikeRuleId(const std::string& name) {
  // The shared lock covers the walk over the rules; the id is returned by value, so it outlives
  // the lock.
  auto guard = LPCFG::lsp_lock_shared();
  for (const LPCFG::rule_isakmp_t* r : LPCFG::lsp_isakmp_rules())
    if (r && r->name == name) return r->id;
  return LPCFG::kUndefinedRuleId;
}

// Gives 0 for an unknown name, where ikeRuleId() gives kUndefinedRuleId.
inline uint32_t ipsecRuleId(const std::string& name) {
  auto guard = LPCFG::lsp_lock_shared();
  for (const LPCFG::rule_ipsec_t* r : LPCFG::lsp_ipsec_rules())
    if (r && r->name == name) return r->id;
  return 0;
}

}  // namespace policy_test
