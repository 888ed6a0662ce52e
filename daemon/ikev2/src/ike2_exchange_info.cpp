#include <wire/bytes.h>
#include <wire/ikev2.h>
#include <ikev2/payloads/ike2_wire_types.h>
#include <ikev2/ike2_exchange_info.h>
#include <ikev2/ike2_setup_notify.h>

#include <ike/crypto_adapter.h>
#include <ike/exchange.h>
#include <ikev2/payloads/ike2_cp.h>
#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/payloads/ike2_notify_dispatch.h>
#include <ikev2/payloads/ike2_sk.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/ike_engine.h>
#include <ikev2/ike2_engine_slots.h>
#include <ike/ike_redirect_sa.h>
#include <ike/ike_requests.h>
#include <ike/ike_sa_requests.h>
#include <ike/in_message.h>
#include <ike/notify_names.h>
#include <ike/out_message.h>
#include <ike/payload_table.h>
#include <ike/pmp_session_request.h>
#include <ike/vendor_ids.h>
#include <ikev2/ike2_dispatch.h>
#include <ikev2/ike2_errors.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_info_pmp.h>
#include <ikev2/ike2_mid_sync_sa.h>
#include <ikev2/ike2_mobike.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/ike2_work.h>
#include <ikev2/ike2_exchange_init_decisions.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <shared_mutex>
#include <string>

namespace {

// Condition byte 4 of the exchange and its messages holds the mode, byte 3 the NAT state.
inline constexpr uint32_t MODE_BYTE = 4;
inline constexpr uint32_t NAT_BYTE = 3;
// The exchange's notification list: 16 stands for INVALID_SYNTAX.
inline constexpr uint16_t LIST_INVALID_SYNTAX = 16;
inline constexpr uint16_t WIRE_INVALID_SYNTAX = IKE2_N_INVALID_SYNTAX;
inline constexpr uint32_t DELETE_REASON_PEER = 8;  // DeletePayload
inline constexpr uint32_t LOG_COLLISION_LEVEL = 4;
inline constexpr int32_t LOG_REPORT_LEVEL = 1;
// The first 16 bits of the notify type range are error types.
inline constexpr uint16_t FIRST_STATUS_TYPE = wire::ikev2::kFirstStatusNotify;
inline constexpr uint16_t COOKIE2_LENGTH = 16;
// The SA's state phase while it waits for its IKE-over-TCP connection.
inline constexpr uint8_t STATE_WAIT_TCP = 0x10;
inline constexpr uint8_t TRANSPORT_TCP = 6;

// Where the deletes of an engine's SAs find their tables.
struct InfoSadb final : IkeEnginePart {
  static constexpr size_t kEngineSlot = IKE2_ENGINE_SLOT_INFO_SADB;
  explicit InfoSadb(IkeEngine&) {}
  std::atomic<Ike2InfoSadbSource> source{nullptr};
};

Ike2ExchangeInfo& info(IkeExchange& x) { return static_cast<Ike2ExchangeInfo&>(x); }
Ike2Sa& sa_of(IkeExchange& x) { return *static_cast<Ike2Sa*>(x.sa()); }

// A return-routability check goes to the endpoint under test, from the local one the peer used.
const Ike2RequestRrCheck* rr_check_of(const Ike2ExchangeInfo& e) {
  IkeRequest* request = e.request();
  if (e.responder() || request == nullptr || request->kind() != IKE_REQ_RR_CHECK) return nullptr;
  return dynamic_cast<const Ike2RequestRrCheck*>(request);
}

void write_log(IkeExchange& x, int32_t level, uint32_t id, const std::string& text) {
  IkeSa* sa = x.sa();
  if (sa->logLevel() < level || !sa->engine()->log) return;
  sa->engine()->log(id, text);
}

// The SA database for the SA's deletes; one that deletes nothing without a source.
class NoSadb final : public Ike2InfoSadb {
public:
  uint32_t deleteOutSa(uint32_t, uint32_t, bool) override { return 0; }
  uint32_t deleteInSa(uint32_t, uint32_t) override { return 0; }
};
std::unique_ptr<Ike2InfoSadb> sadb_for(IkeSa& sa, uint32_t reason) {
  Ike2InfoSadbSource source = sa.engine()->part<InfoSadb>().source.load();
  std::unique_ptr<Ike2InfoSadb> made = source != nullptr ? source(sa, reason) : nullptr;
  if (!made) made = std::make_unique<NoSadb>();
  return made;
}

// --- builders ---

bool sk_build(IkeExchange& x, IkeOutMessage& m, uint32_t insertion, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeInfo& e = info(x);
  if (insertion == UINT32_MAX) {
    const uint32_t at = ike2_start_sk_payload(x, m);
    if (at == UINT32_MAX) {
      x.setStatus(ike_xchg_status(IKE_XCHG_CRYPTO_FAILED, IKE2_STATUS_ENCRYPT), 0);
      return true;
    }
    e.skPosition = at;
    // Closed once every inner payload is written.
    return false;
  }
  // The header is part of what the ICV covers: flags and message ID first.
  if (!e.finalizeHeader(m)) {
    x.setStatus(ike_xchg_status(IKE_XCHG_CRYPTO_FAILED, IKE2_STATUS_ENCRYPT), 0);
    return true;
  }
  (void)ike2_close_sk_payload(x, m, e.skPosition);  // a failure has set the exchange's status
  return true;
}

bool notify_build(IkeOutMessage& m, uint16_t type, const uint8_t* data, uint32_t length) {
  uint8_t* room = ike2_build_notify(m, type, length);
  if (room == nullptr) return false;
  if (length != 0) std::memcpy(room, data, length);
  return true;
}

// The exchange's list of error notifications (INVALID_SYNTAX kept as 16).
bool errors_build(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  if ((x.flags & IKE2_INFO_F_ERROR) == 0) return true;
  for (uint16_t type : x.notifications) {
    if (type == 0) break;
    if (!notify_build(m, type == LIST_INVALID_SYNTAX ? WIRE_INVALID_SYNTAX : type, nullptr, 0)) return true;
  }
  return true;
}

bool delete_build(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeInfo& e = info(x);
  // Without memory for the Delete payloads the message must not go out as if it held them.
  const auto build = [&x, &m](bool responder, const Ike2DeleteLists* lists) {
    if (!ike2_build_delete_payloads(m, responder, lists))
      x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
  };
  if (e.setup().deletesIkeSa) {
    build(x.responder(), nullptr);
    return true;
  }
  if (x.responder()) {
    build(true, &e.responseLists());
    return true;
  }
  IkeRequest* request = x.request();
  if (request == nullptr || request->kind() != IKE_REQ_DELETE_IPSEC_SA) return true;
  const IkeSpiLists& spis = static_cast<IkeRequestDeleteIPsecSa*>(request)->spis();
  Ike2DeleteLists lists;
  lists.ah = spis.spis[0];
  lists.esp = spis.spis[1];
  build(false, &lists);
  return true;
}

// The configuration payload: the request's type, answered by REPLY or ACK. A policy-server session's payload
// carries the client's attributes; any other carries none.
bool cp_build(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeInfo& e = info(x);
  uint8_t type = e.setup().cfgType;
  if (x.responder()) {
    if (type == IKE2_CFG_REQUEST)
      type = IKE2_CFG_REPLY;
    else if (type == IKE2_CFG_SET)
      type = IKE2_CFG_ACK;
    else
      return true;
  }
  if (type == 0) return true;
  if (ike2_info_pmp_build(e, m, type)) return true;
  std::vector<uint8_t> payload;
  ike2_cp_start(payload);
  payload[4] = type;
  const uint32_t at = m.reserve(static_cast<uint32_t>(payload.size()));
  if (at == UINT32_MAX) return true;
  std::memcpy(m.data() + at, payload.data(), payload.size());
  return true;
}

bool window_build(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  const uint32_t size = info(x).windowSize;
  if (size == 0) return true;
  const uint8_t data[4] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                           static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  notify_build(m, IKE2_N_SET_WINDOW_SIZE, data, sizeof(data));
  return true;
}

bool cookie2_build(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeInfo& e = info(x);
  if (!x.responder()) {
    e.cookie2.assign(COOKIE2_LENGTH, 0);
    ike_random(e.cookie2.data(), COOKIE2_LENGTH);
  }
  if (e.cookie2.empty()) return true;
  notify_build(m, IKE2_N_COOKIE2, e.cookie2.data(), static_cast<uint32_t>(e.cookie2.size()));
  return true;
}

// QUICK_CRASH_DETECTION: the new token of a rekeyed IKE SA.
bool qcd_build(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  if (x.responder()) return true;
  if (!ike2_write_qcd_token(*info(x).ikeSa(), m))
    x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
  return true;
}

// TICKET_REQUEST: the SA asks the gateway for a (further) resumption ticket (RFC 5723 4.3.1).
bool ticket_request_build(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  if (x.responder()) return true;
  Ike2ExchangeInfo& e = info(x);
  return ike2_write_ticket_request(e, *e.ikeSa(), m);
}

// The gateway's answer to it, kept at once while its bytes are at hand: this exchange does nothing else. The last
// row also sees a response without any answer, after which the SA asks that gateway no more.
bool ticket_answer_take(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type) {
  Ike2ExchangeInfo& e = info(x);
  if (x.responder()) return false;
  if (payload == nullptr) {
    if (e.ticketState != IKE2_N_TICKET_REQUEST || m.hasError()) return false;
    ike2_keep_ticket(e, *e.ikeSa());
    return true;
  }
  if (!ike2_take_ticket_answer(e, *e.ikeSa(), m, payload, type)) return false;
  if (!m.hasError()) ike2_keep_ticket(e, *e.ikeSa());
  return true;
}

// UPDATE_SA_ADDRESSES: the initiator's address update (an additional-address announcement shares the mode).
bool update_build(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t type, uint32_t) {
  IkeRequest* request = x.request();
  if (x.responder() || request == nullptr || request->kind() != IKE_REQ_UPDATE_SA_ADDRESSES) return true;
  notify_build(m, type, nullptr, 0);
  return true;
}

// NAT detection over the addresses this message goes between (RFC 4555 3.5).
bool natd_build(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t type, uint32_t) {
  const auto hash = ike2_nat_hash_of(x, type, true);
  notify_build(m, type, hash.data(), static_cast<uint32_t>(hash.size()));
  return true;
}

bool switch_build(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  const std::vector<uint8_t> data = ike2_info_switch_data(x.sa()->localEndpoint());
  notify_build(m, IKE2_N_SWITCH_TO_IP_ADDRESS, data.data(), static_cast<uint32_t>(data.size()));
  return true;
}

// The notification a request of the engine asks to send. INVALID_SELECTORS names the Child SA in the payload's
// protocol and SPI fields; every other type has them empty.
bool request_notify_build(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  IkeRequest* request = x.request();
  if (request == nullptr || request->kind() != IKE_REQ_NOTIFY_PEER) return true;
  auto* notify = dynamic_cast<Ike2RequestNotifyPeer*>(request);
  if (notify == nullptr) return true;
  const uint16_t type = notify->type() == LIST_INVALID_SYNTAX ? WIRE_INVALID_SYNTAX : notify->type();
  const std::vector<uint8_t>& data = notify->data();
  const uint32_t index = notify->protocolIndex();
  if (type != IKE2_N_INVALID_SELECTORS || (index != IKE2_KIND_AH && index != IKE2_KIND_ESP)) {
    notify_build(m, type, data.data(), static_cast<uint32_t>(data.size()));
    return true;
  }
  uint8_t* room = ike2_build_notify(m, type, 4 + static_cast<uint32_t>(data.size()));
  if (room == nullptr) return true;
  room[-4] = index == IKE2_KIND_AH ? 2 : 3;  // protocol id: AH or ESP, with a 4-octet SPI
  room[-3] = 4;
  const uint32_t spi = notify->spi();
  std::memcpy(room, &spi, 4);  // the tables hold an SPI as the ESP header carries it
  if (!data.empty()) std::memcpy(room + 4, data.data(), data.size());
  return true;
}

// IKEV2_MESSAGE_ID_SYNC: the initiator's values restart both windows; the responder answers with what its take
// of the request computed.
Ike2MidSyncValues mid_sync_values(const Ike2ExchangeInfo& e) {
  return Ike2MidSyncValues{e.midSyncNonce, e.midSyncExpectedSend, e.midSyncExpectedRecv};
}
void keep_mid_sync_values(Ike2ExchangeInfo& e, const Ike2MidSyncValues& values) {
  e.midSyncNonce = values.nonce;
  e.midSyncExpectedSend = values.expectedSend;
  e.midSyncExpectedRecv = values.expectedRecv;
}

bool mid_sync_build(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeInfo& e = info(x);
  Ike2MidSyncValues kept = mid_sync_values(e);
  uint8_t data[IKE2_MID_SYNC_DATA_LENGTH];
  ike2_build_mid_sync_data(e, kept, data);
  keep_mid_sync_values(e, kept);
  notify_build(m, IKE2_N_IKEV2_MESSAGE_ID_SYNC, data, sizeof data);
  return true;
}

// --- readers ---

uint16_t notify_type(const uint8_t* payload) {
  const uint16_t length = wire::load_be16(payload + 2);
  return length >= 8 ? wire::load_be16(payload + 6) : 0;
}

bool take_any(IkeExchange&, IkeInMessage&, const uint8_t* payload, uint16_t) { return payload != nullptr; }

bool take_notify(IkeExchange&, IkeInMessage&, const uint8_t* payload, uint16_t parameter) {
  return payload != nullptr && notify_type(payload) == parameter;
}

// NAT detection over the addresses this message came between (RFC 4555 3.5): the engine's notification handler
// compares the hash and keeps the outcome in the message's NAT state, which the exchange hands to the SA. After the
// fall back to TCP the message came over the connection, not over the path the peer hashed: the notification is
// only checked for its form.
bool take_nat_detection(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t parameter) {
  if (!take_notify(x, m, payload, parameter)) return false;
  if (info(x).tcpFallback != 0) {
    if (ike2_check_notify_payload(payload, wire::load_be16(payload + 2)) != 0)
      m.setError(IKE_MSG_BAD_PAYLOAD_LENGTH, IKE_NOTIFY_MALFORMED, IKE2_PAYLOAD_NOTIFY);
    return true;
  }
  Ike2NotifyContext context;
  context.informational = true;
  context.keepNatdHash = [](IkeSa& sa, const uint8_t* hash, uint32_t length) {
    return ike2_remember_natd_hash(static_cast<Ike2Sa&>(sa), hash, length);
  };
  (void)ike2_process_notify(x, m, payload, parameter, context);  // a refused payload has set the message's error
  return true;
}

// The NAT state this exchange's NAT detection found (the message's, copied to the exchange): the SA needs it before
// it tells the SA database how its ESP goes, in UDP or plain.
void take_nat_state(IkeExchange& x, Ike2Sa& sa) { sa.setNatState(x.conditions[NAT_BYTE]); }

bool take_qcd(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t parameter) {
  if (!take_notify(x, m, payload, parameter)) return false;
  ike2_take_qcd_token(*info(x).ikeSa(), m, payload);
  return true;
}

// A CP payload: a responder reads every request's, an initiator the answer of its policy-server session.
bool cp_take(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t) {
  if (payload == nullptr) return false;
  Ike2ExchangeInfo& e = info(x);
  if (x.responder() || e.pmp.session) ike2_info_pmp_take(e, m, payload);
  return true;
}

bool take_error(IkeExchange&, IkeInMessage&, const uint8_t* payload, uint16_t) {
  if (payload == nullptr) return false;
  const uint16_t type = notify_type(payload);
  return type != 0 && type < FIRST_STATUS_TYPE;
}

// The inner payloads of the SK payload, read whole: the decisions of the exchange come from them.
bool sk_take(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t) {
  if (payload == nullptr) return false;
  Ike2ExchangeInfo& e = info(x);
  const uint16_t sk_length = wire::load_be16(payload + 2);
  const uint8_t* end = m.header() + (m.length() - m.headerOffset());
  const uint8_t* inner = payload + sk_length;
  if (sk_length < 4 || inner > end) {
    m.setError(IKE_MSG_BAD_PAYLOAD_LENGTH, IKE_NOTIFY_MALFORMED, IKE2_PAYLOAD_SK);
    return true;
  }
  Ike2InfoContext context;
  // Only the SA's initiator, the client, follows its gateway elsewhere (RFC 5685): a client's REDIRECT to the
  // gateway is invalid, whatever REDIRECT_SUPPORTED it announced.
  context.redirectNegotiated = (x.sa()->saFlags() & IKE2_SA_REDIRECT) != 0 && (x.sa()->flags() & IKE_SA_RESPONDER) == 0;
  context.messageId = x.messageId();
  const uint32_t error =
      ike2_info_read_request(payload[0], inner, static_cast<uint32_t>(end - inner), context, e.received);
  if (error != 0) {
    m.setError(IKE_MSG_PAYLOAD_MALFORMED, IKE_NOTIFY_MALFORMED, error);
    return true;
  }
  // A status type that nothing here reads is the engine's dispatcher's to check and log as unknown; the types the
  // dispatcher knows are read above or by the table.
  const bool own_product = (m.peerVendorFlags & IKE_VID_OWN_PRODUCT) != 0;
  for (uint32_t at : e.received.otherNotifies) {
    const uint8_t* notify = inner + at;
    const uint16_t type = notify_type(notify);
    if (ike2_notify_route(type, own_product) != IKE2_ROUTE_UNLISTED) continue;
    Ike2NotifyContext other;
    other.informational = true;
    (void)ike2_process_notify(x, m, notify, type, other);  // a refused payload has set the message's error
  }
  if (!x.responder()) return true;
  // The list of a responder names what the peer reported; an initiator's list is what it sent, which the end of
  // the exchange reads as its own error notifications.
  for (uint16_t type : e.received.errors) {
    uint16_t* list = x.notifications;
    if (std::find(list, list + 4, type) == list + 4) {
      std::copy_backward(list, list + 3, list + 4);
      list[0] = type;
    }
  }
  e.takeReceived(e.received);
  e.cookie2 = e.received.cookie2;
  m.conditions[MODE_BYTE] = e.setup().mode;
  m.conditionB |= e.received.flags2;
  return true;
}

bool mid_sync_take(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t parameter) {
  if (payload == nullptr || notify_type(payload) != parameter) return false;
  Ike2ExchangeInfo& e = info(x);
  Ike2MidSyncValues kept = mid_sync_values(e);
  std::string report;
  const uint32_t error = ike2_take_mid_sync_notify(e, m, payload, wire::load_be16(payload + 2), kept, &report);
  if (error != 0) return true;
  keep_mid_sync_values(e, kept);
  if (!report.empty()) x.text.text = x.text.text.empty() ? report : x.text.text + " \\\n\t" + report;
  return true;
}

// IPSEC_REPLAY_COUNTER_SYNC: the delta is checked; the Child SAs' counters are the packet engine's.
bool replay_sync_take(IkeExchange&, IkeInMessage& m, const uint8_t* payload, uint16_t parameter) {
  if (payload == nullptr || notify_type(payload) != parameter) return false;
  uint32_t error = 0;
  ike2_take_replay_counter_sync(payload, wire::load_be16(payload + 2), error);
  if (error != 0) m.setError(error >> 16, error & 0xFFFF);
  return true;
}

// The response must echo the COOKIE2 the request carried.
bool cookie2_check(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t) {
  if (payload != nullptr && notify_type(payload) != IKE2_N_COOKIE2) return false;
  Ike2ExchangeInfo& e = info(x);
  if (!ike2_info_cookie2_echoed(e.cookie2, payload != nullptr, e.received.cookie2))
    m.setError(IKE_MSG_PAYLOAD_MALFORMED, IKE_NOTIFY_MALFORMED, IKE2_INFO_BAD_NOTIFY);
  return true;
}

// --- hooks ---

void request_start(IkeExchange& x, IkeEvent*, uint32_t, uint32_t, const IkePayloadEntry*) {
  Ike2ExchangeInfo& e = info(x);
  if (x.statusCode() > IKE_XCHG_NOT_STARTED) return;
  if (x.text.text.empty()) x.text.text = e.setup().reportStart;
}

void log_collision(IkeExchange& x, const std::string& text) {
  write_log(x, LOG_COLLISION_LEVEL, IKE2_INFO_LOG_COLLISION, text);
}

// Ends the own exchange that a peer's IKE SA delete cancelled (its status is 108 by now).
void drop_cancelled(Ike2Sa& sa, Ike2InfoIkeDelete what) {
  const uint32_t bit =
      1u << ((what == Ike2InfoIkeDelete::CANCEL_DELETE ? IKE_REQ_DELETE_IKE_SA : IKE_REQ_REKEY_IKE_SA) - 0x81);
  uint32_t index = 0;
  while (Ike2Exchange* own = sa.nextExchangeWith(bit, index)) {
    if (own->statusCode() != IKE2_INFO_STATUS_CANCELLED || own->slot() == nullptr) continue;
    own->slot()->cancel(true);
    index = 0;
  }
}

IkeEndpoint endpoint_of(const IkeEndpointRecord& r) {
  return IkeEndpoint{r.address, r.port, r.protocol == 0 ? uint8_t{17} : r.protocol};
}

// The peer's UPDATE_SA_ADDRESSES (and NO_NATS_ALLOWED) as the responder sees the request: the SA moves to the
// request's endpoints at once, or after a return-routability check, as the setting says.
void take_address_update(IkeExchange& x, Ike2ExchangeInfo& e, Ike2Sa& sa) {
  const IkeEndpoint local = x.localEndpoint(), remote = x.peerEndpoint();
  if (e.received.noNatsSeen && ike2_no_nats_check(e.received.noNats.data(), e.received.noNats.size(),
                                                  Ike2Ipv4Endpoint{local.address, local.port},
                                                  Ike2Ipv4Endpoint{remote.address, remote.port}) != 0) {
    x.flags |= IKE2_INFO_F_ERROR;
    std::fill(std::begin(x.notifications), std::end(x.notifications), 0);
    x.notifications[0] = IKE2_N_UNEXPECTED_NAT_DETECTED;
    x.text.text = "Unexpected NAT detected";
    return;
  }
  if (!e.received.addressList.empty() || e.received.noAdditionalAddresses)
    ike2_take_additional_addresses(sa, x.messageId(), e.received.addressList, e.received.noAdditionalAddresses);
  if (!e.received.updateAddresses || (sa.saFlags() & IKE2_SA_MOBIKE) == 0) return;
  const IkeEndpoint current = sa.peerEndpoint();
  const Ike2AddressUpdate what = ike2_update_sa_addresses(
      sa.lastAddressUpdateId, x.messageId(), Ike2Endpoint{current.address, current.port, current.protocol},
      Ike2Endpoint{remote.address, remote.port, remote.protocol}, ike2_return_routability_setting());
  if (what == Ike2AddressUpdate::MoveNow) {
    sa.updateAddresses(local, remote, &x);
    take_nat_state(x, sa);
    sa.pushEncap();
    x.text.text = "Peer address updated";
  } else if (what == Ike2AddressUpdate::CheckFirst) {
    // The new address must answer a COOKIE2 of ours before anything moves (RFC 4555 3.5).
    Ike2RequestRrCheck check(local, remote);
    if (IkeEvent* copy = check.clone()) sa.postEvent(copy, 0);
  }
}

// The peer holds no SA for these SPIs of ours (a protected INVALID_SPI): the outbound SA of each and its inbound
// partner go, AH looked for before ESP. An SPI no outbound SA has deletes nothing and writes nothing.
void delete_invalid_spis(IkeExchange& x, Ike2ExchangeInfo& e, Ike2Sa& sa) {
  std::unique_ptr<Ike2InfoSadb> sadb = sadb_for(sa, DELETE_REASON_PEER);
  for (const uint32_t spi : e.received.invalidSpis) {
    for (const uint32_t index : {uint32_t{IKE2_KIND_AH}, uint32_t{IKE2_KIND_ESP}}) {
      const uint32_t in = sadb->deleteOutSa(index, spi, false);
      if (in == 0) continue;
      const char* protocol = index == IKE2_KIND_AH ? "AH" : "ESP";
      if (!x.text.text.empty()) x.text.text += " \\\n\t";
      x.text.text += std::string("Received protected Notification INVALID_SPI for ") + protocol + " with SPI " +
                     ike2_info_spi_text(spi) + " \\\n\tSA(s) deleted:\t" + protocol +
                     " with SPI (in/out): " + ike2_info_spi_text(in) + "/" + ike2_info_spi_text(spi);
      break;
    }
  }
}

// The responder's work on the request, before the response is built.
void request_processing(IkeExchange& x, IkeEvent*, uint32_t, uint32_t, const IkePayloadEntry* entry) {
  if (entry != nullptr || x.status() != 0) return;
  Ike2ExchangeInfo& e = info(x);
  Ike2Sa& sa = sa_of(x);
  Ike2InfoSetup& setup = e.setup();
  x.conditions[MODE_BYTE] = setup.mode;
  switch (setup.mode) {
    case IKE2_INFO_ERROR: {
      std::vector<std::string> logs;
      if (ike2_info_peer_errors(setup.errors, logs)) {
        for (const std::string& line : logs) write_log(x, LOG_REPORT_LEVEL, IKE2_INFO_LOG_PEER_AUTH_FAILED, line);
        sa.setState(IKE2_PHASE_DELETING);
        setup.deletesIkeSa = true;
      } else {
        setup.deletesIkeSa = false;
        if (!e.received.invalidSpis.empty()) delete_invalid_spis(x, e, sa);
      }
      break;
    }
    case IKE2_INFO_DELETE:
      if (setup.deletesIkeSa) {
        std::string log;
        const Ike2InfoIkeDelete what = ike2_info_peer_deletes_ike_sa(sa, sa.state() & 0xF0, log);
        if (what != Ike2InfoIkeDelete::PLAIN) {
          log_collision(x, log);
          drop_cancelled(sa, what);
        }
        sa.setState(IKE2_PHASE_DELETING);
      } else {
        std::unique_ptr<Ike2InfoSadb> sadb = sadb_for(sa, DELETE_REASON_PEER);
        Ike2InfoDeleteOutcome outcome = ike2_info_respond_delete(e.received.deletes, *sadb, Ike2InfoSaOwnDeletes(sa));
        for (const std::string& line : outcome.logs) log_collision(x, line);
        x.text.text = outcome.report;
        e.setResponseLists(outcome.response);
      }
      break;
    case IKE2_INFO_WINDOW:
      // The peer takes that many of our requests at once; it learns how many of its own we take.
      if (e.received.windowSize > sa.ownWindow.size()) sa.ownWindow.resizeWindow(e.received.windowSize, true);
      e.windowSize = sa.peerWindow.size();
      break;
    case IKE2_INFO_REDIRECT:
      // A name that resolves to nothing leaves the SA where it is, and the report without a target.
      e.redirectGateway =
          ike2_info_redirect_gateway(e.received.redirectKind, e.received.redirectIdentity, nullptr, e.redirectTarget);
      if (e.redirectGateway != 0) sa.setRedirectAddress(e.redirectGateway);
      break;
    case IKE2_INFO_ADDRESS:
      take_address_update(x, e, sa);
      break;
    case IKE2_INFO_CONFIG:
      ike2_info_pmp_answer(e);
      break;
    default:
      break;
  }
  // The address switch is a notification of our own kind: only a peer of our own product sends it.
  if ((setup.flags2 & IKE2_INFO_F2_SWITCH) != 0 && (x.enabledFeatures & IKE_VID_OWN_PRODUCT) != 0 &&
      !e.received.switchNotify.empty())
    ike2_info_apply_switch(sa, x.localEndpoint(), e.received.switchNotify.data(),
                           static_cast<uint32_t>(e.received.switchNotify.size()), x.messageId());
}

// A return-routability check answered. Only an answer from the address the check went to (over its transport; the
// port may come back remapped) shows the peer is there: the outer addresses of a protected message are not
// protected, and one who rewrites them would otherwise point the SA and all its ESP at any third party. A check
// retried at the current peer proves no new address, and an answer from the current peer moves nothing.
void finish_rr_check(IkeExchange& x, Ike2Sa& sa, IkeEvent* event) {
  if (event == nullptr || event->isInMessage() == 0) return;
  const auto& m = *static_cast<IkeInMessage*>(event);
  const IkeEndpoint from = endpoint_of(m.peerEndpoint());
  const IkeEndpoint current = sa.peerEndpoint();
  const Ike2RequestRrCheck* check = rr_check_of(info(x));
  const bool verified = check != nullptr && from.address == check->remote().address &&
                        from.protocol == check->remote().protocol && check->remote() != current && from != current;
  if (!verified) {
    x.text.text = "New peer address not verified, revert to old peer sddress";
    return;
  }
  sa.updateAddresses(endpoint_of(m.localEndpoint()), from, &x);
  sa.pushEncap();
  x.text.text = "New peer address verified";
}

// The initiator's work on the response.
void response_processing(IkeExchange& x, IkeEvent* event, uint32_t, uint32_t, const IkePayloadEntry* entry) {
  if (entry != nullptr || x.status() != 0) return;
  Ike2ExchangeInfo& e = info(x);
  Ike2Sa& sa = sa_of(x);
  const Ike2InfoSetup& setup = e.setup();
  if (!e.received.errors.empty() && setup.mode != IKE2_INFO_ERROR) {
    // An error notification in the answer: no completion work runs.
    x.text.text.clear();
    x.setStatus(ike_xchg_status(IKE2_INFO_STATUS_PEER_ERROR), e.received.errors.front());
    return;
  }
  switch (setup.mode) {
    case IKE2_INFO_DELETE: {
      if (setup.deletesIkeSa) break;
      auto* request = dynamic_cast<IkeRequestDeleteIPsecSa*>(x.request());
      if (request == nullptr) break;
      Ike2DeleteLists own;
      own.ah = request->spis().spis[0];
      own.esp = request->spis().spis[1];
      std::unique_ptr<Ike2InfoSadb> sadb = sadb_for(sa, request->reason());
      x.text.text = ike2_info_finish_delete(own, e.received.deletes, request->reason(), *sadb);
      break;
    }
    case IKE2_INFO_CONFIG: {
      uint32_t detail = 0;
      if (const uint32_t status = ike2_info_response_cfg_status(setup.cfgType, detail); status != 0) {
        x.setStatus(ike_xchg_status(status, IKE2_INFO_DETAIL_CFG_TYPE), detail);
        break;
      }
      ike2_info_pmp_answered(e);
      break;
    }
    case IKE2_INFO_WINDOW:
      if (e.received.windowSize > sa.ownWindow.size()) sa.ownWindow.resizeWindow(e.received.windowSize, true);
      break;
    default:
      if (e.purpose() == 10) x.text.text = "Peer alive";
      if (e.purpose() == 21) {
        take_nat_state(x, sa);
        sa.pushEncap();
      }
      if (e.purpose() == 23) finish_rr_check(x, sa, event);
      break;
  }
}

void final_hook(IkeExchange&, IkeEvent*, uint32_t, uint32_t, const IkePayloadEntry*) {}

constexpr uint16_t NOTIFY_MODE(uint8_t mode) { return static_cast<uint16_t>(0x8000 | mode << 7 | MODE_BYTE); }

const IkePayloadEntry kTable[] = {
    // Request.
    {0, 0, 0xF000, 0, 0, nullptr, nullptr, request_start, nullptr},
    {IKE2_PAYLOAD_SK, 0, 0xF107, 0, 0, sk_build, sk_take, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0xF210, NOTIFY_MODE(IKE2_INFO_ERROR), 0, errors_build, take_error, nullptr, nullptr},
    {IKE2_PAYLOAD_DELETE, 0, 0xF210, NOTIFY_MODE(IKE2_INFO_DELETE), 0, delete_build, take_any, nullptr, nullptr},
    {IKE2_PAYLOAD_CP, 0, 0xF210, NOTIFY_MODE(IKE2_INFO_CONFIG), 0, cp_build, cp_take, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0xF010, NOTIFY_MODE(IKE2_INFO_WINDOW), IKE2_N_SET_WINDOW_SIZE, window_build, take_notify,
     nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0xF011, NOTIFY_MODE(IKE2_INFO_ADDRESS), IKE2_N_UPDATE_SA_ADDRESSES, update_build,
     take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0xF010, 0x0104, IKE2_N_NAT_DETECTION_SOURCE_IP, natd_build, take_nat_detection, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0xF010, 0x0104, IKE2_N_NAT_DETECTION_DESTINATION_IP, natd_build, take_nat_detection,
     nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0xF211, NOTIFY_MODE(IKE2_INFO_ADDRESS), IKE2_N_ADDITIONAL_IP4_ADDRESS, nullptr,
     take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0xF211, NOTIFY_MODE(IKE2_INFO_ADDRESS), IKE2_N_ADDITIONAL_IP6_ADDRESS, nullptr,
     take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0xF011, NOTIFY_MODE(IKE2_INFO_ADDRESS), IKE2_N_NO_ADDITIONAL_ADDRESSES, nullptr,
     take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0xF031, NOTIFY_MODE(IKE2_INFO_ADDRESS), IKE2_N_NO_NATS_ALLOWED, nullptr, take_notify,
     nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0xF011, 0x0106, IKE2_N_COOKIE2, cookie2_build, take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, IKE_VID_OWN_PRODUCT, 0xF011, 0x0107, IKE2_N_SWITCH_TO_IP_ADDRESS, switch_build, take_notify,
     nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0xF010, NOTIFY_MODE(IKE2_INFO_REDIRECT), IKE2_N_REDIRECT, nullptr, take_notify, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0xF010, NOTIFY_MODE(IKE2_INFO_TICKET), IKE2_N_TICKET_REQUEST, ticket_request_build,
     take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0xF010, 0x0105, IKE2_N_QCD_TOKEN, qcd_build, take_qcd, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0xF010, NOTIFY_MODE(IKE2_INFO_SYNC), IKE2_N_IKEV2_MESSAGE_ID_SYNC, mid_sync_build,
     mid_sync_take, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0xF010, NOTIFY_MODE(IKE2_INFO_SYNC), IKE2_N_IPSEC_REPLAY_COUNTER_SYNC, nullptr,
     replay_sync_take, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0xF210, NOTIFY_MODE(IKE2_INFO_NOTIFY), 0, request_notify_build, take_any, nullptr,
     nullptr},
    // Response.
    {0, 0, 0xF000, 0, 0, nullptr, nullptr, nullptr, request_processing},
    {IKE2_PAYLOAD_SK, 0, 0xF107, 0, 0, sk_build, sk_take, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0xF036, 0, 0, errors_build, take_error, nullptr, nullptr},
    {IKE2_PAYLOAD_DELETE, 0, 0x1230, NOTIFY_MODE(IKE2_INFO_DELETE), 0, delete_build, take_any, nullptr, nullptr},
    {IKE2_PAYLOAD_CP, 0, 0x1230, NOTIFY_MODE(IKE2_INFO_CONFIG), 0, cp_build, cp_take, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0x1030, NOTIFY_MODE(IKE2_INFO_WINDOW), IKE2_N_SET_WINDOW_SIZE, window_build, take_notify,
     nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0x1030, 0x0104, IKE2_N_NAT_DETECTION_SOURCE_IP, natd_build, take_nat_detection, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0x1030, 0x0104, IKE2_N_NAT_DETECTION_DESTINATION_IP, natd_build, take_nat_detection,
     nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0x1040, 0x0106, IKE2_N_COOKIE2, cookie2_build, cookie2_check, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0x1030, 0, IKE2_N_QCD_TOKEN, nullptr, take_qcd, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0x1030, NOTIFY_MODE(IKE2_INFO_TICKET), IKE2_N_TICKET_LT_OPAQUE, nullptr,
     ticket_answer_take, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0x1030, NOTIFY_MODE(IKE2_INFO_TICKET), IKE2_N_TICKET_ACK, nullptr, ticket_answer_take,
     nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0x1030 | IKE_PT_CALL_WHEN_ABSENT, NOTIFY_MODE(IKE2_INFO_TICKET), IKE2_N_TICKET_NACK,
     nullptr, ticket_answer_take, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, 0x1030, NOTIFY_MODE(IKE2_INFO_SYNC), IKE2_N_IKEV2_MESSAGE_ID_SYNC, mid_sync_build,
     mid_sync_take, nullptr, nullptr},
    {0, 0, 0xF000, 0, 0, nullptr, nullptr, response_processing, final_hook},
    {0, IKE_PT_END, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

uint32_t section_after(uint32_t from) {
  uint32_t i = from + 1;
  while (kTable[i].type != 0) ++i;
  return i;
}

void notify_peer(Ike2Sa& sa, uint16_t type, const uint8_t* data, uint32_t length) {
  Ike2RequestNotifyPeer request(type, std::vector<uint8_t>(data, data + length));
  // A heap copy, which a dying SA rejects (and so frees) at once.
  if (IkeEvent* copy = request.clone()) sa.postEvent(copy, 0);
}

}  // namespace

const uint32_t IKE2_INFO_RESPONSE_SECTION = section_after(0);
const uint32_t IKE2_INFO_FINAL_SECTION = section_after(section_after(0));

const IkePayloadEntry* ike2_info_table() { return kTable; }

void ike2_take_additional_addresses(Ike2Sa& sa, uint32_t message_id, const std::vector<uint32_t>& received,
                                    bool no_additional_addresses) {
  Ike2AdditionalAddresses list;
  list.lastListId = sa.lastAddressListId;
  for (size_t at = 0; at + 4 <= sa.peerExtraAddresses.size(); at += 4) {
    uint32_t address = 0;
    std::memcpy(&address, sa.peerExtraAddresses.data() + at, 4);
    list.addresses.push_back(address);
  }
  bool touched = false;
  if (no_additional_addresses && !ike2_record_additional_address(list, message_id, touched, nullptr)) return;
  for (uint32_t address : received) {
    // An address no peer is reached at is not kept (the reply to a request repeated "from" it would go there); the
    // list it came in still replaces the older one.
    const bool usable = address != 0 && (address & 0xF0000000u) != 0xE0000000u && address != 0xFFFFFFFFu;
    if (!usable && touched) continue;
    if (!ike2_record_additional_address(list, message_id, touched, usable ? &address : nullptr)) return;
  }
  sa.lastAddressListId = list.lastListId;
  sa.peerExtraAddresses.resize(list.addresses.size() * 4);
  if (!list.addresses.empty())
    std::memcpy(sa.peerExtraAddresses.data(), list.addresses.data(), list.addresses.size() * 4);
}

IkeEvent* Ike2RequestNotifyPeer::clone() {
  if (isHeapOwned()) return this;
  auto* copy = new Ike2RequestNotifyPeer(*this);
  copy->markHeapCopy();
  return copy;
}

Ike2SkCipher* ike2_sa_sk_cipher(IkeSa& sa) {
  auto* v2 = dynamic_cast<Ike2Sa*>(&sa);
  return v2 != nullptr ? v2->skCipher() : nullptr;
}

void ike2_info_set_sadb_source(IkeEngine& engine, Ike2InfoSadbSource source) {
  engine.part<InfoSadb>().source.store(source);
}

void Ike2RequestNotifyPeer::execute(IkeSa* sa) {
  // The SPI the engine did not find may have been installed since: the peer is told only of one still unknown.
  if (type_ == IKE2_N_INVALID_SPI && protocolIndex_ != kNoChildSa) {
    auto& sadb = sa->engine()->sadb;
    if (sadb.inSaStatus && sadb.inSaStatus(protocolIndex_, spi_) != 0) return;
  }
  IkeRequest::execute(sa);
}

bool ike2_post_child_notify(IkeSa& sa, uint16_t type, uint32_t protocol_index, uint32_t spi, uint32_t limit) {
  if (dynamic_cast<Ike2Sa*>(&sa) == nullptr || (type != IKE2_N_INVALID_SPI && type != IKE2_N_INVALID_SELECTORS))
    return false;
  if (protocol_index != IKE2_KIND_AH && protocol_index != IKE2_KIND_ESP) return false;
  // Anyone who can send a packet from the peer's address causes these.
  if (!ike_engine_rate_allow(*sa.engine(), IKE2_RATE_INVALID_SPI, limit)) return false;
  std::vector<uint8_t> data;
  if (type == IKE2_N_INVALID_SPI) {
    data.resize(4);
    std::memcpy(data.data(), &spi, 4);  // as the ESP header carried it
  }
  // Run on the SA now, or queued as a copy while another thread runs its events (as the engine's other requests).
  Ike2RequestNotifyPeer request(type, std::move(data), protocol_index, spi);
  sa.runEvents(&request, 0);
  return true;
}

void ike2_register_info_exchange() {
  Ike2Sa::registerExchange(IKE2_CLASS_INFO, ike2_make_info_exchange);
  ike2_set_peer_notifier(&notify_peer);
}

void ike2_unregister_info_exchange() {
  Ike2Sa::registerExchange(IKE2_CLASS_INFO, nullptr);
  ike2_set_peer_notifier(nullptr);
}

Ike2ExchangeInfo::Ike2ExchangeInfo(Ike2Sa* sa, IkeRequest* request) : Ike2Exchange(sa, request) {
  // Notifications of our own kind go only to a peer that is our own product; policy-server attributes only where
  // both ends announced the protocol in IKE_SA_INIT (a peer that did not would take them for malformed payloads).
  enabledFeatures |= sa->saFlags() & (IKE_VID_OWN_PRODUCT | kIkePolicyServerFeature);
  if (request != nullptr) initFromRequest(sa, request);
}

Ike2ExchangeInfo::~Ike2ExchangeInfo() {
  Ike2Sa* sa = ikeSa();
  // The update went over the TCP connection it fell back to: the SA's addresses are now that connection's, which
  // the next update tells the peer (a dying SA rejects it).
  if (status() == 0 && tcpFallback != 0) (void)sa->postEvent(&IkeRequestUpdateSaAddresses::instance(2), 0);
  if (status() == 0) {
    const std::string result = ike2_info_result_text(setup_.mode, setup_.deletesIkeSa, responder(), redirectTarget);
    if (!result.empty()) text.text = text.text.empty() ? result : text.text + " \\\n\t" + result;
  }
  writeReport();
  // The gateway sent us elsewhere: our work moves to an SA with the new gateway, and this one goes after it. Only
  // a client follows; a gateway never goes where its client points.
  if (responder() && (sa->flags() & IKE_SA_RESPONDER) == 0 && status() == 0 && setup_.mode == IKE2_INFO_REDIRECT &&
      redirectGateway != 0 && sa->redirectAddress() == redirectGateway && !sa->isDying())
    (void)ike_redirect_to_gateway(*sa->engine(), *sa);
  if (!setup_.deletesIkeSa) return;
  uint32_t reason = 0;
  if (responder()) {
    reason =
        ike_xchg_status(setup_.mode == IKE2_INFO_ERROR ? IKE2_INFO_REASON_PEER_FATAL : IKE2_INFO_REASON_PEER_DELETE);
  } else if (statusCode() != IKE2_INFO_STATUS_CANCELLED && request_ != nullptr &&
             request_->kind() == IKE_REQ_DELETE_IKE_SA) {
    // Our own delete: the SA goes whether or not the peer answered.
    reason = static_cast<IkeRequestDeleteIkeSa*>(request_)->reason();
    if (reason == 0) reason = ike_xchg_status(IKE2_INFO_REASON_PEER_DELETE);
  }
  if (reason != 0 && sa->markDying(reason)) ike_engine_kill_sa(*sa->engine(), sa, reason);
}

const IkePayloadEntry* Ike2ExchangeInfo::initialTable() const { return kTable; }

IkeEndpoint Ike2ExchangeInfo::localEndpoint() const {
  const Ike2RequestRrCheck* check = rr_check_of(*this);
  return check != nullptr ? check->local() : Ike2Exchange::localEndpoint();
}

IkeEndpoint Ike2ExchangeInfo::peerEndpoint() const {
  const Ike2RequestRrCheck* check = rr_check_of(*this);
  return check != nullptr ? check->remote() : Ike2Exchange::peerEndpoint();
}

void Ike2ExchangeInfo::timeOut() {
  IkeRequest* request = request_;
  Ike2Sa* sa = ikeSa();
  if (!responder() && request != nullptr && !retried_ && slot_ != nullptr && sa != nullptr) {
    if (request->kind() == IKE_REQ_RR_CHECK && retryAtCurrentAddress(*sa)) return;
    if (request->kind() == IKE_REQ_UPDATE_SA_ADDRESSES && fallBackToTcp(*sa)) return;
  }
  Ike2Exchange::timeOut();
}

bool Ike2ExchangeInfo::retryAtCurrentAddress(Ike2Sa& sa) {
  auto* check = dynamic_cast<Ike2RequestRrCheck*>(request_);
  if (check == nullptr) return false;
  IkeEndpoint local, peer;
  {
    std::shared_lock<IkeSa> guard(sa);
    local = sa.localEndpoint();
    peer = sa.peerEndpoint();
  }
  if (check->remote() == peer) return false;
  check->retarget(local, peer);
  retried_ = true;
  deadline_ = sa.engine()->now() + static_cast<uint64_t>(ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.get());
  (void)sendMessage(slot_->out, *slot_, local, peer, true);  // a failed send is retried by the retransmission timer
  return true;
}

// A new network may let no UDP through: the update goes on over a TCP connection to the peer, and the
// retransmission sends it there once the connection is up (until then it keeps going over UDP).
bool Ike2ExchangeInfo::fallBackToTcp(Ike2Sa& sa) {
  if (ZOZIDUV::server.IKE.IKETCP_ENABLED.get() == 0 || (sa.state() & 0xF0) == STATE_WAIT_TCP) return false;
  IkeEndpoint local, peer;
  {
    std::shared_lock<IkeSa> guard(sa);
    local = sa.localEndpoint();
    peer = sa.peerEndpoint();
  }
  if (local.protocol == TRANSPORT_TCP) return false;
  write_log(*this, LOG_REPORT_LEVEL, IKE2_INFO_LOG_TCP_FALLBACK, "IKE\tNo reply from peer, attempting to use TCP");
  sa.setState(STATE_WAIT_TCP);
  const IkeEndpointRecord remote{peer.address, static_cast<uint16_t>(ZOZIDUV::server.IKE.IKETCP_PORT.get()),
                                 TRANSPORT_TCP, 0};
  ike_send_tcp_connect(sa.localSpi(), remote, local.address);
  tcpFallback = 1;
  retried_ = true;
  deadline_ = sa.engine()->now() + static_cast<uint64_t>(ZOZIDUV::server.IKE.SHORT_EXCHANGE_TIMEOUT.get());
  slot_->cancelTimer();
  slot_->startTimer(1);
  return true;
}

void Ike2ExchangeInfo::initFromRequest(Ike2Sa* sa, IkeRequest* request) {
  Ike2Exchange::initFromRequest(sa, request);
  if (request == nullptr) {
    table = kTable;
    tablePosition = 1;
    return;
  }
  uint32_t error = 0;
  if (request->kind() == IKE_REQ_DELETE_IKE_SA)
    error = static_cast<IkeRequestDeleteIkeSa*>(request)->reason() & 0xFFFF;  // the notification type, if any
  // From state 247 on an error notification no longer goes out on its own: the IKE SA is deleted.
  const bool closing = sa != nullptr && sa->state() >= 0xF7;
  const bool nat = sa != nullptr && sa->natState() != 0;
  const bool tcp = sa != nullptr && sa->localEndpoint().protocol == 6;
  auto* transaction = request->kind() == IKE_REQ_TRANSACTION ? dynamic_cast<IkeRequestTransaction*>(request) : nullptr;
  const uint8_t cfg_type = transaction != nullptr ? transaction->cfgType() : 0;
  const bool tcp_switch_on = ZOZIDUV::server.IKE.IKETCP_ENABLED.get() != 0;
  ike2_info_setup(request->kind(), error, cfg_type, closing, nat, tcp_switch_on, tcp, setup_);
  ike2_info_pmp_init(pmp, *request);
  conditions[MODE_BYTE] = setup_.mode;
  flags |= setup_.flags;
  flags2 |= setup_.flags2;
  std::fill(std::begin(notifications), std::end(notifications), 0);
  std::copy(setup_.errors.begin(), setup_.errors.end(), notifications);
  if (setup_.shortDeadline && sa != nullptr)
    shortenDeadline(sa->engine()->now() + ZOZIDUV::server.IKE.SHORT_EXCHANGE_TIMEOUT.get());
}

void Ike2ExchangeInfo::step(IkeEvent* event, uint32_t resume) {
  // A request already out waits for its answer: the SA's start of its next exchange (after the connection an address
  // update fell back to came up) must not walk it on as if the answer had come.
  if (!responder() && resume == IKE_RESUME_START && tablePosition == IKE2_INFO_RESPONSE_SECTION) return;
  if (!responder() && resume == IKE_RESUME_MESSAGE && event != nullptr && event->isInMessage() != 0 &&
      tablePosition == IKE2_INFO_RESPONSE_SECTION)
    tablePosition = IKE2_INFO_FINAL_SECTION;
  Ike2Exchange::step(event, resume);
}

void Ike2ExchangeInfo::beforeBuild() {
  if (conditions[MODE_BYTE] != IKE2_INFO_WINDOW || responder()) return;
  Ike2Sa* sa = ikeSa();
  const auto setting = static_cast<uint32_t>(ZOZIDUV::server.IKE.WNDSIZE_RESPONDER.get());
  if (const uint32_t grow = ike2_info_window_to_announce(setting, sa->peerWindow.size()); grow != 0)
    sa->peerWindow.resizeWindow(grow, true);
  windowSize = sa->peerWindow.size();
}
