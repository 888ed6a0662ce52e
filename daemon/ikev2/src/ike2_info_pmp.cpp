/*
 * Carries a client's PMP session in the CP payloads of an exchange. The session state is filled
 * from the starting request or a received payload, and the client is then queried; the count,
 * value and accept functions expose that state and collect what is to be sent. The collected
 * payload is copied into the outgoing message. On the responder, taking the payload must come
 * before answering, which opens the session that building requires. On the initiator, the answer
 * goes back to the client, and what it offers next is queued on the SA as a new transaction.
 */
#include <wire/bytes.h>
#include <ikev2/ike2_info_pmp.h>

#include <ike/exchange.h>
#include <ike/ike_query_impl.h>
#include <ike/ike_sa.h>
#include <ike/in_message.h>
#include <ike/neighbours.h>
#include <ike/notify_names.h>
#include <ike/out_message.h>
#include <ike/pmp_session_request.h>
#include <ikev2/ike2_exchange_info_decisions.h>

#include <cstring>

namespace {

constexpr uint32_t CLASS_POLICY_SERVER = 3;
constexpr uint8_t PURPOSE_GET_LSP = 14;
// A follow-up goes before anything else queued on the SA: the session's requests wait for it.
constexpr int NEXT_EVENT = 1;

bool policy_server(const IkeExchange& x) {
  return ((x.enabledFeatures | x.announcedFeatures) & kIkePolicyServerFeature) != 0;
}

// One synchronous query of the client: it reads the session's state and offers into a fresh payload.
void ask_client(Ike2ExchangeInfo& e, uint8_t received_kind) {
  e.pmp.receivedKind = received_kind;
  // Both are reset so that nothing from an earlier query is sent again. The client's result is
  // read from send, payload and the exchange status, not from the return value.
  e.pmp.send = false;
  ike2_cp_start(e.pmp.payload);
  IkeSyncQuery query(&e, nullptr, 0, 0);
  (void)ike_neighbours().pmpClient.pmp_client_on_ike_attributes(&query);
}

}  // namespace

void ike2_info_pmp_init(Ike2InfoPmp& pmp, IkeRequest& request) {
  if (auto* start = dynamic_cast<IkeRequestInitiatePmpSession*>(&request)) {
    pmp.session = true;
    pmp.context = start->context();
    pmp.ruleWord = start->rule();
    // The client's first request is the session's context.
    pmp.slot = start->context();
  } else if (auto* next = dynamic_cast<IkeRequestTransaction*>(&request)) {
    // The follow-up brings the payload that the last answer filled, so ike2_info_pmp_build sends
    // it without asking the client again.
    pmp.session = true;
    pmp.context = next->context();
    pmp.ruleWord = next->rule();
    pmp.slot = next->slot();
    pmp.payload = next->payload();
  }
}

bool ike2_info_pmp_count(const Ike2InfoPmp& pmp, uint32_t kind, uint32_t& count) {
  if (!pmp.session) return false;
  if (kind == IKE2_PMP_KIND_CONFIG) {
    count = pmp.receivedKind;
    return true;
  }
  if (kind == IKE2_PMP_KIND_ATTRIBUTES) {
    count = static_cast<uint32_t>(pmp.cfg.received.attributes.size());
    return true;
  }
  return false;
}

bool ike2_info_pmp_value(const Ike2InfoPmp& pmp, uint32_t kind, uint32_t index, IkeQueryValue& value) {
  if (!pmp.session || kind != IKE2_PMP_KIND_ATTRIBUTES || index >= pmp.cfg.received.attributes.size()) return false;
  const IkeCfgReceivedAttr& attribute = pmp.cfg.received.attributes[index];
  // The pointer goes into the stored attribute, so it is valid only until cfg.received changes.
  // The type is just the low byte of the id: 0x30012 gives 0x12.
  value.data = attribute.value.data();
  value.length = static_cast<uint16_t>(attribute.value.size());
  value.type = static_cast<uint16_t>(attribute.id & 0xFF);
  return true;
}

bool ike2_info_pmp_stored(const Ike2InfoPmp& pmp, uint32_t kind, const void*& value) {
  if (!pmp.session || kind != IKE2_PMP_KIND_SLOT) return false;
  value = reinterpret_cast<const void*>(static_cast<uintptr_t>(pmp.slot));
  return true;
}

bool ike2_info_pmp_accept_value(Ike2InfoPmp& pmp, uint32_t kind, const void* value) {
  if (!pmp.session) return false;
  if (kind == IKE2_PMP_KIND_CONFIG) {
    // Only a first byte of 1 asks for sending; null or another byte clears an earlier wish.
    pmp.send = value != nullptr && *static_cast<const uint8_t*>(value) == 1;
    return true;
  }
  if (kind == IKE2_PMP_KIND_SLOT) {
    pmp.slot = reinterpret_cast<uintptr_t>(value);
    return true;
  }
  return false;
}

bool ike2_info_pmp_accept_attribute(IkeExchange& exchange, Ike2InfoPmp& pmp, bool policy_server, uint32_t code,
                                    const uint8_t* bytes, uint32_t length) {
  if (!pmp.session || (bytes == nullptr && length != 0)) return false;
  if (pmp.payload.size() < 8) ike2_cp_start(pmp.payload);
  Ike2CfgStatus status;
  if (ike2_cp_add_attribute(pmp.payload, code, CLASS_POLICY_SERVER, bytes, length, policy_server, status)) return true;
  // A too-long failure carries its detail inside the status word, the others beside it. A code of
  // 0 refuses the attribute but sets no status on the exchange.
  if (status.code == IKE2_CFG_TOO_LONG)
    exchange.setStatus(ike_xchg_status(IKE2_CFG_TOO_LONG, status.detail), 0);
  else if (status.code != 0)
    exchange.setStatus(ike_xchg_status(status.code), status.detail);
  return false;
}

// False means there is no session and nothing was written. True covers errors too, so the caller
// has to look at the exchange status.
bool ike2_info_pmp_build(Ike2ExchangeInfo& e, IkeOutMessage& m, uint8_t type) {
  Ike2InfoPmp& pmp = e.pmp;
  if (!pmp.session) return false;
  if (!e.responder()) {
    // A start asks the client for its first message; a transaction's attributes came with its request.
    IkeRequest* request = e.request();
    if (request != nullptr && request->kind() == IKE_REQ_INITIATE_PMP_SESSION) ask_client(e, IKE2_PMP_RECEIVED_NONE);
    if (e.status() != 0) return true;
    pmp.cfg.sentType = type;
  }
  if (pmp.payload.size() < 8) ike2_cp_start(pmp.payload);
  pmp.payload[4] = type;
  const uint32_t at = m.reserve(static_cast<uint32_t>(pmp.payload.size()));
  if (at == UINT32_MAX) {
    e.setStatus(ike_xchg_status(IKE2_CFG_TOO_LONG, 1), 0);
    return true;
  }
  std::memcpy(m.data() + at, pmp.payload.data(), pmp.payload.size());
  return true;
}

void ike2_info_pmp_take(Ike2ExchangeInfo& e, IkeInMessage& m, const uint8_t* payload) {
  // The length is the payload's own, so the caller must already know that the payload lies within
  // the message.
  const uint32_t length = wire::load_be16(payload + 2);
  const bool server = policy_server(e);
  uint32_t flaws = 0;
  uint32_t error = ike2_check_cp_payload(payload, length, server, flaws);
  m.addFlaws(flaws);
  uint32_t purpose = 0;
  if (error == 0)
    error = ike2_process_cp_payload(e.pmp.cfg, payload, length, e.responder(), server, true, purpose,
                                    ike2_cp_skipped_log(*e.sa()));
  if (error != 0) {
    m.setError(error, IKE_NOTIFY_MALFORMED, IKE2_PAYLOAD_CP);
    return;
  }
  if (e.responder() && e.pmp.cfg.cls == CLASS_POLICY_SERVER) e.setup().purposeOverride = PURPOSE_GET_LSP;
}

void ike2_info_pmp_answer(Ike2ExchangeInfo& e) {
  Ike2InfoPmp& pmp = e.pmp;
  const uint8_t type = pmp.cfg.receivedType;
  // Only policy-server payloads, and sets from a peer with that feature, go to the client.
  // Otherwise the session is not opened here, and without one nothing is built.
  if (pmp.cfg.cls != CLASS_POLICY_SERVER && !(type == IKE2_CFG_SET && policy_server(e))) return;
  pmp.session = true;
  ask_client(e, type);
}

void ike2_info_pmp_answered(Ike2ExchangeInfo& e) {
  Ike2InfoPmp& pmp = e.pmp;
  if (!pmp.session) return;
  // An answer without a CP payload reaches the client too, with no attributes: its request must end either way.
  ask_client(e, IKE2_PMP_RECEIVED_ANSWER);
  // Eight bytes are a bare header: with no attributes offered there is no follow-up. The request
  // below lives on the stack, so the queue gets a clone.
  if (e.status() != 0 || !pmp.send || pmp.payload.size() <= 8) return;
  IkeRequestTransaction next(IKE2_CFG_SET, pmp.payload, pmp.context, pmp.ruleWord, pmp.slot);
  // A dying SA rejects the copy at once, which tells the client the session ended.
  if (IkeEvent* copy = next.clone()) e.sa()->postEvent(copy, NEXT_EVENT);
}
