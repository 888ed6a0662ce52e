// The message layouts of CREATE_CHILD_SA and IKE_FOLLOWUP_KE: both messages travel inside SK. The control entries
// build the message (the exchange's buildRequest or buildResponse) before the rows write it, and hand the inner
// payloads the rows collected to takeRequest or takeResponse once the message was walked.
#include <wire/bytes.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_exchange_child.h>
#include <ikev2/ike2_exchange_followup.h>

#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ikev2/payloads/ike2_ts.h>
#include <ike/ike_sa.h>
#include <ike/in_message.h>
#include <ike/out_message.h>
#include <ike/payload_table.h>

#include <cstring>

namespace {

inline constexpr uint16_t ALL = IKE_PT_STAGE_MASK;
// Rows that take no part in a message are left to the exchange's own checks: optional and repeatable.
inline constexpr uint16_t ANY_COUNT = ALL | IKE_PT_OPTIONAL | IKE_PT_REPEATED;
// Which notifications a Notify row writes.
inline constexpr uint16_t NOTIFY_OTHERS = 0, NOTIFY_AKE = 1, NOTIFY_ALL = 2;
// The ticket rows take their notifications in an earlier pass than the row that collects all others.
inline constexpr uint16_t TICKET_PASS = 1;

Ike2ExchangeCHILD& child(IkeExchange& x) { return static_cast<Ike2ExchangeCHILD&>(x); }
Ike2ExchangeFollowupKe& followup(IkeExchange& x) { return static_cast<Ike2ExchangeFollowupKe&>(x); }
Ike2ChildWire& wire_of(IkeExchange& x) { return x.kind() == IKE2_CLASS_FOLLOWUP_KE ? followup(x).wire : child(x).wire; }

bool append_whole(IkeOutMessage& m, std::span<const uint8_t> whole) {
  const uint32_t at = m.reserve(static_cast<uint32_t>(whole.size()));
  if (at == UINT32_MAX) return false;
  std::memcpy(m.data() + at, whole.data(), whole.size());
  m.payloadStart = at;
  return true;
}

// Writes the built message's payloads of one type, in their order; the table links them.
bool write_type(IkeExchange& x, IkeOutMessage& m, uint8_t type, uint16_t notify_rows) {
  std::vector<Ike2ChildMessage::Payload> list;
  if (!wire_of(x).outgoing.payloads(list)) {
    x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
    return true;
  }
  for (const auto& p : list) {
    if (p.type != type) continue;
    if (type == IKE2_PAYLOAD_NOTIFY) {
      const bool ake = p.whole.size() >= 8 && wire::load_be16(p.whole.data() + 6) == IKE2_N_ADDITIONAL_KEY_EXCHANGE;
      if (notify_rows != NOTIFY_ALL && ake != (notify_rows == NOTIFY_AKE)) continue;
    }
    if (!append_whole(m, p.whole)) {
      x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
      return true;
    }
  }
  return true;
}

template <uint8_t Type>
bool write_payloads(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t parameter, uint32_t) {
  return write_type(x, m, Type, parameter);
}

bool write_sk(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ChildWire& w = wire_of(x);
  w.skPosition = ike2_start_sk_payload(x, m);
  if (w.skPosition == UINT32_MAX) x.setStatus(ike_xchg_status(IKE_XCHG_CRYPTO_FAILED, IKE2_STATUS_ENCRYPT), 0);
  return true;
}

// The SK payload itself was opened by the reception.
bool take_sk(IkeExchange&, IkeInMessage&, const uint8_t* payload, uint16_t) { return payload != nullptr; }

// Collects an inner payload for the exchange's intake.
template <uint8_t Type>
bool take_payload(IkeExchange& x, IkeInMessage&, const uint8_t* payload, uint16_t) {
  if (payload == nullptr) return false;
  const uint16_t length = wire::load_be16(payload + 2);
  if (length < 4) return false;
  wire_of(x).incoming.append(Type, std::span<const uint8_t>(payload + 4, length - 4u));
  return true;
}

// TICKET_REQUEST for the successor of an IKE SA rekey (RFC 5723 4.3): our request asks the gateway for its
// ticket; an answer to the gateway's rekey says that the successor wants one.
bool write_ticket_request(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeCHILD& e = child(x);
  if (!e.mayAskForTicket()) return true;
  return ike2_write_ticket_request(e, *e.newIkeSa(), m);
}

// The gateway's answer to our TICKET_REQUEST in an IKE SA rekey: the successor's ticket, kept as the exchange ends.
bool take_ticket_answer(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type) {
  Ike2ExchangeCHILD& e = child(x);
  if (x.responder() || e.purpose() != IKE2_PURPOSE_REKEY_IKE_SA || e.newIkeSa() == nullptr) return false;
  if (!ike2_take_ticket_answer(e, *e.newIkeSa(), m, payload, type)) return false;
  e.holdTicket();
  return true;
}

// Closes the SK payload once the rows wrote the message: the header (flags, length) first, as the ICV covers it.
void close_sk(Ike2Exchange& e, Ike2ChildWire& w) {
  if (e.slot() == nullptr || e.completed()) return;
  const uint32_t at = w.skPosition;
  w.skPosition = UINT32_MAX;
  e.finalizeHeader(e.slot()->out);
  if (at != UINT32_MAX) (void)ike2_close_sk_payload(e, e.slot()->out, at);  // a failure has set the status
}

IkeInMessage* in_message(IkeEvent* event) {
  return event != nullptr && event->isInMessage() != 0 ? static_cast<IkeInMessage*>(event) : nullptr;
}

void take_error(IkeInMessage& message, uint32_t error) {
  if (error != 0) message.setError(error, IKE_NOTIFY_MALFORMED);
}

void request_control(IkeExchange& x, IkeEvent* event, uint32_t, uint32_t, const IkePayloadEntry* entry) {
  Ike2ExchangeCHILD& e = child(x);
  if (entry != nullptr) {
    close_sk(e, e.wire);
    return;
  }
  if (!x.responder()) {
    if (x.completed()) return;
    if (!e.prepare()) return;
    e.wire.outgoing = e.buildRequest();
    return;
  }
  IkeInMessage* message = in_message(event);
  if (message == nullptr || e.wire.inProcessing || x.completed()) return;
  // After the walk: the request's intake, then the response (refusals, negotiation, collision check).
  const uint32_t error = e.takeRequest(e.wire.incoming);
  e.wire.incoming = {};
  if (error != 0) {
    take_error(*message, error);
    return;
  }
  e.toResponseSection();
  e.deferFollowUps = true;
  e.wire.outgoing = e.buildResponse();
  // Whether the response leads to follow-ups; they start once it went out (end entry).
  e.deferFollowUps = !e.deferFollowUps;
}

void response_control(IkeExchange& x, IkeEvent* event, uint32_t, uint32_t, const IkePayloadEntry* entry) {
  Ike2ExchangeCHILD& e = child(x);
  if (entry != nullptr) {
    close_sk(e, e.wire);
    return;
  }
  if (x.responder()) return;
  IkeInMessage* message = in_message(event);
  if (message == nullptr || e.wire.inProcessing || x.completed()) return;
  const uint32_t error = e.takeResponse(e.wire.incoming);
  e.wire.incoming = {};
  e.toEndSection();
  take_error(*message, error);
  if (error == 0 && e.waitingFollowUps()) {
    // The first IKE_FOLLOWUP_KE runs for a request that carries this exchange from now on.
    IkeRequestAKE next(&e, e.lastLinkData(), e.purpose());
    if (IkeEvent* copy = next.clone()) e.sa()->postEvent(copy, 0);
  }
}

void followup_request_control(IkeExchange& x, IkeEvent* event, uint32_t, uint32_t, const IkePayloadEntry* entry) {
  Ike2ExchangeFollowupKe& e = followup(x);
  if (entry != nullptr) {
    close_sk(e, e.wire);
    return;
  }
  if (!x.responder()) {
    if (!x.completed()) e.wire.outgoing = e.buildRequest();
    return;
  }
  IkeInMessage* message = in_message(event);
  if (message == nullptr || e.wire.inProcessing || x.completed()) return;
  bool ignored = false;
  const uint32_t error = e.takeRequest(e.wire.incoming, ignored);
  e.wire.incoming = {};
  if (error != 0) {
    take_error(*message, error);
    return;
  }
  if (ignored) {
    // The waiting exchange still depends on a collision: no answer until the peer sends again.
    e.toEndSection();
    return;
  }
  e.toResponseSection();
  e.wire.outgoing = e.buildResponse();
}

void followup_response_control(IkeExchange& x, IkeEvent* event, uint32_t, uint32_t, const IkePayloadEntry* entry) {
  Ike2ExchangeFollowupKe& e = followup(x);
  if (entry != nullptr) {
    close_sk(e, e.wire);
    return;
  }
  if (x.responder()) return;
  IkeInMessage* message = in_message(event);
  if (message == nullptr || e.wire.inProcessing || x.completed()) return;
  const uint32_t error = e.takeResponse(e.wire.incoming);
  e.wire.incoming = {};
  e.toEndSection();
  take_error(*message, error);
  if (error == 0) e.continueFollowUps();
}

void end_control(IkeExchange& x, IkeEvent*, uint32_t, uint32_t, const IkePayloadEntry*) {
  if (x.kind() != IKE2_CLASS_CHILD || !x.responder()) return;
  Ike2ExchangeCHILD& e = child(x);
  if (!e.deferFollowUps) return;
  e.deferFollowUps = false;
  e.startFollowUps();
}

// Request: N(REKEY_SA), CP, SA, Nonce, KE, TSi, TSr, N(TICKET_REQUEST) inside SK. Response: the error or status
// notifications, CP, SA, Nonce, KE, TSi, TSr, the ticket notifications, then N(ADDITIONAL_KEY_EXCHANGE).
constexpr IkePayloadEntry kLayout[] = {
    {0, 0, ALL | IKE_PT_CRITICAL, 0, 0, nullptr, nullptr, request_control, request_control},
    {IKE2_PAYLOAD_SK, 0, ALL, 0, 0, write_sk, take_sk, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ANY_COUNT, 0, NOTIFY_OTHERS, write_payloads<IKE2_PAYLOAD_NOTIFY>,
     take_payload<IKE2_PAYLOAD_NOTIFY>, nullptr, nullptr},
    // CFG_REQUEST of a new Child SA that asks for configuration (the exchange builds it, and takes a peer's in).
    {IKE2_PAYLOAD_CP, 0, ALL | IKE_PT_OPTIONAL, 0, 0, write_payloads<IKE2_PAYLOAD_CP>, take_payload<IKE2_PAYLOAD_CP>,
     nullptr, nullptr},
    {IKE2_PAYLOAD_SA, 0, ANY_COUNT, 0, 0, write_payloads<IKE2_PAYLOAD_SA>, take_payload<IKE2_PAYLOAD_SA>, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NONCE, 0, ALL, 0, 0, write_payloads<IKE2_PAYLOAD_NONCE>, take_payload<IKE2_PAYLOAD_NONCE>, nullptr,
     nullptr},
    {IKE2_PAYLOAD_KE, 0, ANY_COUNT, 0, 0, write_payloads<IKE2_PAYLOAD_KE>, take_payload<IKE2_PAYLOAD_KE>, nullptr,
     nullptr},
    {IKE2_PAYLOAD_TSI, 0, ANY_COUNT, 0, 0, write_payloads<IKE2_PAYLOAD_TSI>, take_payload<IKE2_PAYLOAD_TSI>, nullptr,
     nullptr},
    {IKE2_PAYLOAD_TSR, 0, ANY_COUNT, 0, 0, write_payloads<IKE2_PAYLOAD_TSR>, take_payload<IKE2_PAYLOAD_TSR>, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_TICKET_REQUEST, write_ticket_request, nullptr, nullptr,
     nullptr},

    {0, 0, ALL | IKE_PT_CRITICAL, 0, 0, nullptr, nullptr, response_control, response_control},
    {IKE2_PAYLOAD_SK, 0, ALL, 0, 0, write_sk, take_sk, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ANY_COUNT, 0, NOTIFY_OTHERS, write_payloads<IKE2_PAYLOAD_NOTIFY>,
     take_payload<IKE2_PAYLOAD_NOTIFY>, nullptr, nullptr},
    // The gateway's CFG_REPLY; the exchange takes it only as the answer to its own CFG_REQUEST.
    {IKE2_PAYLOAD_CP, 0, ALL | IKE_PT_OPTIONAL, 0, 0, write_payloads<IKE2_PAYLOAD_CP>, take_payload<IKE2_PAYLOAD_CP>,
     nullptr, nullptr},
    {IKE2_PAYLOAD_SA, 0, ANY_COUNT, 0, 0, write_payloads<IKE2_PAYLOAD_SA>, take_payload<IKE2_PAYLOAD_SA>, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NONCE, 0, ANY_COUNT, 0, 0, write_payloads<IKE2_PAYLOAD_NONCE>, take_payload<IKE2_PAYLOAD_NONCE>,
     nullptr, nullptr},
    {IKE2_PAYLOAD_KE, 0, ANY_COUNT, 0, 0, write_payloads<IKE2_PAYLOAD_KE>, take_payload<IKE2_PAYLOAD_KE>, nullptr,
     nullptr},
    {IKE2_PAYLOAD_TSI, 0, ANY_COUNT, 0, 0, write_payloads<IKE2_PAYLOAD_TSI>, take_payload<IKE2_PAYLOAD_TSI>, nullptr,
     nullptr},
    {IKE2_PAYLOAD_TSR, 0, ANY_COUNT, 0, 0, write_payloads<IKE2_PAYLOAD_TSR>, take_payload<IKE2_PAYLOAD_TSR>, nullptr,
     nullptr},
    // We issue no tickets: a responder's answer carries at most our own TICKET_REQUEST.
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL | TICKET_PASS, 0, IKE2_N_TICKET_LT_OPAQUE, write_ticket_request,
     take_ticket_answer, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL | TICKET_PASS, 0, IKE2_N_TICKET_ACK, nullptr, take_ticket_answer,
     nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL | TICKET_PASS, 0, IKE2_N_TICKET_NACK, nullptr, take_ticket_answer,
     nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, NOTIFY_AKE, write_payloads<IKE2_PAYLOAD_NOTIFY>, nullptr,
     nullptr, nullptr},
    {0, 0, ALL, 0, 0, nullptr, nullptr, end_control, end_control},
    {0, IKE_PT_END, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

// IKE_FOLLOWUP_KE. Request: N(ADDITIONAL_KEY_EXCHANGE), KE inside SK. Response: the error notifications, KE, then
// N(ADDITIONAL_KEY_EXCHANGE) while another key exchange is pending.
constexpr IkePayloadEntry kFollowupLayout[] = {
    {0, 0, ALL | IKE_PT_CRITICAL, 0, 0, nullptr, nullptr, followup_request_control, followup_request_control},
    {IKE2_PAYLOAD_SK, 0, ALL, 0, 0, write_sk, take_sk, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ANY_COUNT, 0, NOTIFY_ALL, write_payloads<IKE2_PAYLOAD_NOTIFY>,
     take_payload<IKE2_PAYLOAD_NOTIFY>, nullptr, nullptr},
    {IKE2_PAYLOAD_KE, 0, ANY_COUNT, 0, 0, write_payloads<IKE2_PAYLOAD_KE>, take_payload<IKE2_PAYLOAD_KE>, nullptr,
     nullptr},

    {0, 0, ALL | IKE_PT_CRITICAL, 0, 0, nullptr, nullptr, followup_response_control, followup_response_control},
    {IKE2_PAYLOAD_SK, 0, ALL, 0, 0, write_sk, take_sk, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ANY_COUNT, 0, NOTIFY_OTHERS, write_payloads<IKE2_PAYLOAD_NOTIFY>,
     take_payload<IKE2_PAYLOAD_NOTIFY>, nullptr, nullptr},
    {IKE2_PAYLOAD_KE, 0, ANY_COUNT, 0, 0, write_payloads<IKE2_PAYLOAD_KE>, take_payload<IKE2_PAYLOAD_KE>, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, NOTIFY_AKE, write_payloads<IKE2_PAYLOAD_NOTIFY>, nullptr,
     nullptr, nullptr},
    {0, 0, ALL, 0, 0, nullptr, nullptr, end_control, end_control},
    {0, IKE_PT_END, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

// The row of a layout's n-th control entry.
constexpr uint32_t index_of_control(const IkePayloadEntry* layout, uint32_t n) {
  uint32_t seen = 0;
  for (uint32_t i = 0;; ++i) {
    if (layout[i].type == 0 && layout[i].feature != IKE_PT_END && seen++ == n) return i;
  }
}
constexpr uint32_t RESPONSE_SECTION = index_of_control(kLayout, 1);
constexpr uint32_t END_SECTION = index_of_control(kLayout, 2);
static_assert(RESPONSE_SECTION == 10 && END_SECTION == 23, "the layout has 25 rows");
constexpr uint32_t FOLLOWUP_RESPONSE_SECTION = index_of_control(kFollowupLayout, 1);
constexpr uint32_t FOLLOWUP_END_SECTION = index_of_control(kFollowupLayout, 2);
static_assert(FOLLOWUP_RESPONSE_SECTION == 4 && FOLLOWUP_END_SECTION == 9, "the follow-up layout has 11 rows");

// Collects the inner payloads of one walk.
template <typename Exchange, typename Base>
void walk(Exchange& e, IkeInMessage& message) {
  e.wire.inProcessing = true;
  e.wire.incoming = {};
  e.Base::processPayloads(message);
  e.wire.inProcessing = false;
}

}  // namespace

const IkePayloadEntry* Ike2ExchangeCHILD::initialTable() const { return kLayout; }
void Ike2ExchangeCHILD::processPayloads(IkeInMessage& message) {
  walk<Ike2ExchangeCHILD, Ike2ExchangeCreateSa>(*this, message);
}
void Ike2ExchangeCHILD::toResponseSection() { tablePosition = RESPONSE_SECTION; }
void Ike2ExchangeCHILD::toEndSection() { tablePosition = END_SECTION; }

const IkePayloadEntry* Ike2ExchangeFollowupKe::initialTable() const { return kFollowupLayout; }
void Ike2ExchangeFollowupKe::processPayloads(IkeInMessage& message) {
  walk<Ike2ExchangeFollowupKe, Ike2Exchange>(*this, message);
}
void Ike2ExchangeFollowupKe::toResponseSection() { tablePosition = FOLLOWUP_RESPONSE_SECTION; }
void Ike2ExchangeFollowupKe::toEndSection() { tablePosition = FOLLOWUP_END_SECTION; }
