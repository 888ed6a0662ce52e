#include "ike2_exchange_auth_ppk_rows.h"

#include <wire/bytes.h>
#include <ikev2/payloads/ike2_wire_types.h>
#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/payloads/ike2_ppk.h>
#include <ike/in_message.h>
#include <ike/notify_names.h>
#include <ike/out_message.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_sa.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace ike2_auth_ppk_rows {
namespace {

inline constexpr uint32_t LOG_UNKNOWN_PPK_TYPE = 125;

Ike2ExchangeAUTH& auth(IkeExchange& x) { return static_cast<Ike2ExchangeAUTH&>(x); }

bool is_notify(const uint8_t* payload, uint16_t type) {
  return payload != nullptr && wire::load_be16(payload + 2) >= 8 && wire::load_be16(payload + 6) == type;
}

bool ppk_sent(const Ike2ExchangeAUTH& e) { return (e.flags2 & IKE2_AUTH_XF2_PPK_SENT) != 0; }

// The rule's PPKs as the policy gives them; false when it has none.
bool rule_ppks(Ike2ExchangeAUTH& e, Ike2AuthPpks& out) {
  const Ike2AuthPolicy p = ike2_auth_policy(*e.sa()->engine());
  return p.ppks && p.ppks(*e.ikeSa(), out) && !out.entries.empty();
}

bool append(IkeExchange& x, IkeOutMessage& m, const std::vector<uint8_t>& bytes) {
  const uint32_t at = m.reserve(static_cast<uint32_t>(bytes.size()));
  if (at == UINT32_MAX) {
    x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
    return true;
  }
  std::memcpy(m.data() + at, bytes.data(), bytes.size());
  m.payloadStart = at;
  return true;
}

}  // namespace

bool write_ppk_identity(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeAUTH& e = auth(x);
  if (e.refused() || x.completed() || (x.responder() ? !e.ppkUsed() : !ppk_sent(e))) return true;
  bool bad_kind = false;
  const std::vector<uint8_t> payload = ike2_build_ppk_identity(x.responder(), e.ikeSa()->ppkIdentity(), bad_kind);
  if (bad_kind) {
    x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE2_PPK_BAD_KIND), 0);
    return true;
  }
  return append(x, m, payload);
}

bool write_no_ppk_auth(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeAUTH& e = auth(x);
  if (x.responder() || x.completed() || e.noPpkAuth().empty()) return true;
  const std::vector<uint8_t>& value = e.noPpkAuth();
  uint8_t* data = ike2_build_notify(m, IKE2_N_NO_PPK_AUTH, static_cast<uint32_t>(value.size()));
  if (data == nullptr) {
    x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
    return true;
  }
  std::memcpy(data, value.data(), value.size());
  return true;
}

bool take_ppk_identity(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type) {
  if (!is_notify(payload, type)) return false;
  Ike2ExchangeAUTH& e = auth(x);
  // The responder's PPK_IDENTITY carries no data: it only confirms the PPK.
  if (!x.responder()) {
    if (payload[5] != 0) {
      m.setError(IKE2_ERR_SPI_SIZE, IKE_NOTIFY_MALFORMED, IKE2_PAYLOAD_NOTIFY);
      return true;
    }
    e.ppkConfirmed = true;
    return true;
  }
  IkeIdentity id;
  ike_id_init(id);
  int32_t unknown_type = -1;
  const uint32_t error =
      ike2_process_ppk_identity(payload, wire::load_be16(payload + 2), x.responder(), id, unknown_type);
  if (error != 0) {
    ike_id_free(id);
    m.setError(error, IKE_NOTIFY_MALFORMED, IKE2_PAYLOAD_NOTIFY);
    return true;
  }
  // An identity of an unknown type is left empty: it matches none of the rule's.
  e.ppkRequest.peerSentPpkId = true;
  e.ppkRequest.peerPpkKind = id.kind;
  if (unknown_type < 0)
    e.ppkRequest.peerPpkId.assign(id.data, id.data + id.length);
  else
    e.log(LOG_UNKNOWN_PPK_TYPE, "IKE\tUnknown PPK ID type (" + std::to_string(unknown_type) + ")");
  ike_id_free(id);
  return true;
}

bool take_no_ppk_auth(IkeExchange& x, IkeInMessage&, const uint8_t* payload, uint16_t type) {
  if (!is_notify(payload, type)) return false;
  if (!x.responder() || payload[5] != 0) return true;
  Ike2ExchangeAUTH& e = auth(x);
  e.receivedNoPpkAuth.assign(payload + 8, payload + wire::load_be16(payload + 2));
  e.ppkRequest.noPpkAuthReceived = true;
  return true;
}

bool initiator_ppk(Ike2ExchangeAUTH& e) {
  if (e.responder() || (e.flags2 & IKE2_AUTH_XF2_USE_PPK) == 0 || ppk_sent(e)) return true;
  Ike2AuthPpks ppks;
  if (!rule_ppks(e, ppks)) return true;
  // The first PPK whose key the policy names: one without a key cannot be mixed in.
  const auto usable = std::find_if(ppks.entries.begin(), ppks.entries.end(),
                                   [](const Ike2AuthPpkEntry& p) { return !p.keyName.empty(); });
  if (usable == ppks.entries.end()) {
    // An optional PPK is simply not offered; a rule that insists on one gets no IKE_AUTH without it, since the SA
    // would otherwise come up without the protection the rule demands.
    if (!ppks.mandatory) return true;
    e.setStatus(ike_xchg_status(IKE2_AUTH_STATUS_INTERNAL), IKE2_AUTH_DETAIL_PPK_MISSING);
    return false;
  }
  const Ike2AuthPpkEntry& entry = *usable;
  IkeIdentity id;
  ike_id_init(id);
  ike_id_assign(id, entry.kind, entry.id.data(), static_cast<uint16_t>(entry.id.size()));
  const bool ok = e.useOwnPpk(id, entry.keyName.c_str(), ppks.mandatory, e.ownCredential);
  ike_id_free(id);
  return ok;
}

bool initiator_after_response(Ike2ExchangeAUTH& e) { return !ppk_sent(e) || e.ppkAfterResponse(e.ppkConfirmed); }

bool responder_ppk(Ike2ExchangeAUTH& e, const Ike2AuthCredential& credential, const uint8_t* auth, uint32_t length,
                   bool& handled) {
  handled = false;
  if (!e.responder()) return false;
  Ike2AuthPpks ppks;
  const bool mandatory = rule_ppks(e, ppks) && ppks.mandatory;
  if (!e.ppkRequest.peerSentPpkId && !mandatory) return false;
  handled = true;
  Ike2PpkRule rule;
  rule.mandatory = mandatory;
  std::string name;
  bool named = false;
  for (const Ike2AuthPpkEntry& entry : ppks.entries) {
    // A PPK without a key counts for nothing in an optional rule (the peer may still go on without a PPK); a rule
    // that insists keeps it, so that a peer without a PPK is still refused.
    if (entry.keyName.empty() && !mandatory) continue;
    rule.ppkIds.push_back(entry.id);
    if (!named && e.ppkRequest.peerSentPpkId && entry.id == e.ppkRequest.peerPpkId) {
      named = true;
      name = entry.keyName;
    }
  }
  if (named && name.empty()) {
    // The peer named the rule's mandatory PPK, but there is no key to mix in: refused as for a PPK missing from
    // the store.
    e.setStatus(ike_xchg_status(IKE2_AUTH_STATUS_INTERNAL), IKE2_AUTH_DETAIL_PPK_MISSING);
    return false;
  }
  return e.responderPpk(e.ppkRequest, rule, name.c_str(), credential, std::vector<uint8_t>(auth, auth + length),
                        e.receivedNoPpkAuth);
}

}  // namespace ike2_auth_ppk_rows
