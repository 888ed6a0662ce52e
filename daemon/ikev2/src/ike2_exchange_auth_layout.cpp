// IKE_AUTH on the wire: the layout of the request and the response inside the SK payload, the writers and readers
// of the identities, the AUTH values and the notifications, and the steps that authenticate the peer and end the
// exchange in both roles.
#include <wire/bytes.h>
#include <ike/notify_names.h>
#include <ikev2/ike2_engine_slots.h>
#include <ikev2/payloads/ike2_wire_types.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ikev2/payloads/ike2_ts.h>
#include <ike/in_message.h>
#include <ike/ike_engine.h>
#include <ike/ike_receive.h>
#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/payloads/ike2_id_auth.h>
#include <ikev2/payloads/ike2_puzzle.h>
#include <ike/log_text.h>
#include <ike/out_message.h>
#include <ikev2/ike2_errors.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_exchange_init.h>
#include <ikev2/ike2_exchange_info.h>
#include <ikev2/ike2_mobike.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/ike2_tickets.h>
#include <ike/tickets.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include "ike2_cfg_exchange.h"
#include "ike2_exchange_auth_child_rows.h"
#include "ike2_exchange_auth_ppk_rows.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace {

inline constexpr uint16_t N_INITIAL_CONTACT = IKE2_N_INITIAL_CONTACT,
                          N_AUTHENTICATION_FAILED = IKE2_N_AUTHENTICATION_FAILED;

inline constexpr uint16_t ALL = IKE_PT_STAGE_MASK;
// Row condition: the exchange flag of REDIRECT_SUPPORTED (IKE2_SA_REDIRECT), taken over from IKE_SA_INIT.
inline constexpr uint16_t C_REDIRECT = 13;
static_assert(1u << (C_REDIRECT - 1) == IKE2_SA_REDIRECT, "the row condition names the redirect flag");
// The IKE SA's state once both sides are authenticated.
inline constexpr uint8_t SA_ESTABLISHED = 0xF9;

// An engine's policy: handed over at its start (and again by a test); copied for each use. The ticket keeper
// comes with it from the same start.
struct PolicyPart final : IkeEnginePart {
  static constexpr size_t kEngineSlot = IKE2_ENGINE_SLOT_AUTH_POLICY;
  explicit PolicyPart(IkeEngine&) {}
  std::mutex lock;
  Ike2AuthPolicy policy;
  Ike2TicketKeeper ticketKeeper;
};

Ike2AuthPolicy policy(IkeEngine& engine) {
  PolicyPart& part = engine.part<PolicyPart>();
  std::lock_guard<std::mutex> guard(part.lock);
  return part.policy;
}

Ike2ExchangeAUTH& auth(IkeExchange& x) { return static_cast<Ike2ExchangeAUTH&>(x); }

bool append_bytes(IkeOutMessage& m, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return true;
  const uint32_t at = m.reserve(static_cast<uint32_t>(bytes.size()));
  if (at == UINT32_MAX) return false;
  std::memcpy(m.data() + at, bytes.data(), bytes.size());
  m.payloadStart = at;
  return true;
}

bool is_notify(const uint8_t* payload, uint16_t type) {
  return payload != nullptr && wire::load_be16(payload + 2) >= 8 && wire::load_be16(payload + 6) == type;
}

// --- writers ---

bool write_sk(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeAUTH& e = auth(x);
  e.skPosition = ike2_start_sk_payload(x, m);
  if (e.skPosition == UINT32_MAX) x.setStatus(ike_xchg_status(IKE_XCHG_CRYPTO_FAILED, 201), 0);
  return true;
}

// A resumed SA is who its ticket says (RFC 5723 5.1): no credential is asked for, the AUTH value is keyed with
// SK_pi alone.
bool take_resumed_identity(Ike2ExchangeAUTH& e) {
  IkeIdentity own;
  ike_id_init(own);
  {
    std::shared_lock<IkeSa> guard(*e.sa());
    const IkeIdentity& kept = e.sa()->identityInPlace(IkeSa::MY_ID);
    if (kept.length != 0) ike_id_assign(own, kept.kind, kept.data, kept.length);
  }
  const bool set = e.setOwnIdentity(own, e.ownIdPayload);
  ike_id_free(own);
  if (!set) return false;
  e.ownCredential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, 0};
  e.haveOwnCredential = true;
  return true;
}

// The own identity and the credential of the rule, asked once per exchange; false with the status set.
bool take_own_credential(Ike2ExchangeAUTH& e) {
  if (e.haveOwnCredential) return true;
  if (e.resumed()) return take_resumed_identity(e);
  const Ike2AuthPolicy p = policy(*e.sa()->engine());
  IkeIdentity own;
  ike_id_init(own);
  Ike2AuthCredential credential;
  if (!p.ownCredential || !p.ownCredential(*e.ikeSa(), own, credential)) {
    ike_id_free(own);
    e.setStatus(ike_xchg_status(IKE2_AUTH_STATUS_CREDENTIAL), IKE2_AUTH_DETAIL_NO_CREDENTIAL);
    return false;
  }
  const bool set = e.setOwnIdentity(own, e.ownIdPayload);
  ike_id_free(own);
  if (!set) return false;
  e.ownCredential = credential;
  e.haveOwnCredential = true;
  return true;
}

// The own identity (IDi of the initiator, IDr of the responder) with the credential of the rule.
bool write_own_id(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t type, uint32_t) {
  Ike2ExchangeAUTH& e = auth(x);
  if ((type == IKE2_PAYLOAD_IDI) == x.responder() || e.refused()) return true;
  if (!take_own_credential(e)) return true;
  if (!append_bytes(m, e.ownIdPayload))
    x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
  return true;
}

// Initiator: IDr, the responder identity the rule names (RFC 7296 2.15), so that a gateway with several identities
// answers as the one we expect. A rule that names none, or one this side cannot write, sends none: IDr is a wish.
bool write_requested_id(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeAUTH& e = auth(x);
  if (x.responder() || e.refused() || x.completed() || !e.haveOwnCredential) return true;
  const IkeIdentity& requested = e.ikeSa()->requestedResponder();
  if (requested.kind == 0) return true;
  std::vector<uint8_t> payload;
  Ike2BuildStatus status;
  if (!ike2_build_id_payload(requested, payload, status)) return true;
  if (!append_bytes(m, payload)) x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
  return true;
}

// The own certificate (and chain) when the credential is a certificate.
bool write_cert(IkeExchange& x, IkeOutMessage&, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  auth(x).writeCertificates();
  return true;
}

// Initiator with a certificate: the authorities whose certificates it accepts.
bool write_certreq(IkeExchange& x, IkeOutMessage&, uint32_t, IkeEvent*, uint16_t, uint32_t resume) {
  auth(x).writeCertRequests(resume);
  return true;
}

bool write_auth(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeAUTH& e = auth(x);
  if (!e.haveOwnCredential || e.refused() || x.completed()) return true;
  if (!ike2_auth_ppk_rows::initiator_ppk(e)) return true;
  std::vector<uint8_t> payload;
  const bool built = e.ownCredential.kind >= IKE2_CRED_CERTIFICATE ? e.buildCertificateAuth(payload)
                                                                   : e.buildAuth(e.ownCredential, payload);
  if (!built) return true;
  if (!append_bytes(m, payload)) x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
  return true;
}

// Initiator of an IPsec IKE SA: CFG_REQUEST for an inner address and what else the configuration client asks for
// (the DNS servers and domain when IKECFG_DNS is on).
bool write_cfg_request(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeAUTH& e = auth(x);
  if (x.responder() || e.configMode() != IKE2_AUTH_CFG_REQUEST) return true;
  std::vector<uint8_t> payload;
  if (!ike2_cfg_build_request(x, e.cfg, payload)) return true;
  if (!append_bytes(m, payload)) x.setStatus(ike_xchg_status(IKE2_CFG_TOO_LONG, 1), 0);
  return true;
}

// Responder: the error notification that tells a refused peer why.
bool write_error_notify(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  const uint16_t type = x.notifications[0];
  if (!x.responder() || (x.flags & IKE2_XCHG_ERROR_NOTIFY) == 0 || type == 0) return true;
  if (ike2_build_notify(m, type, 0) == nullptr)
    x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
  return true;
}

// MOBIKE_SUPPORTED: the initiator offers it when MOBIKE is on; the responder answers an offer. Both sides use
// MOBIKE once the responder has answered.
bool write_mobike(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t type, uint32_t) {
  Ike2ExchangeAUTH& e = auth(x);
  if (e.refused() || x.completed() || !ZOZIDUV::server.IKE.MOBIKE_ENABLED.get()) return true;
  if (x.responder() && !e.peerMobike) return true;
  uint8_t data[1];
  const size_t length = ike2_mobike_supported_data(x.responder(), ike2_responder_mobility_setting(), data);
  uint8_t* room = ike2_build_notify(m, type, static_cast<uint32_t>(length));
  if (room == nullptr) {
    x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
    return true;
  }
  if (length != 0) std::memcpy(room, data, length);
  if (x.responder()) e.ikeSa()->setSaFlags(e.ikeSa()->saFlags() | IKE2_SA_MOBIKE);
  return true;
}

// INITIAL_CONTACT (RFC 7296 2.4): the initiator tells a peer with which it holds no other IKE SA that whatever
// the peer still holds with it is stale (after a restart, say), so that the peer drops it.
bool write_initial_contact(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t type, uint32_t) {
  Ike2ExchangeAUTH& e = auth(x);
  if (x.responder() || e.refused() || x.completed()) return true;
  Ike2Sa& sa = *e.ikeSa();
  // The peer is who we ask for when the rule names it; the SA knows no identity of it yet otherwise.
  const IkeIdentity& requested = sa.requestedResponder();
  const uint64_t peer = requested.kind != 0 ? ike_id_hash64(requested) : sa.peerIdHash();
  if (!ike_engine_no_other_sa_with_peer(*sa.engine(), &sa, peer)) return true;
  if (ike2_build_notify(m, type, 0) == nullptr)
    x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
  return true;
}

// QUICK_CRASH_DETECTION: each side hands its token to the other once the SA is authenticated.
bool write_qcd(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeAUTH& e = auth(x);
  if (e.refused() || x.completed()) return true;
  if (!ike2_write_qcd_token(*e.ikeSa(), m))
    x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
  return true;
}

// IKEV2_MESSAGE_ID_SYNC_SUPPORTED (RFC 6311): the initiator offers it, the responder answers an offer; both sides
// then may synchronise message IDs.
inline constexpr uint16_t N_MID_SYNC_SUPPORTED = IKE2_N_IKEV2_MESSAGE_ID_SYNC_SUPPORTED;

bool write_mid_sync(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t type, uint32_t) {
  Ike2ExchangeAUTH& e = auth(x);
  if (e.refused() || x.completed()) return true;
  if (x.responder() && (e.ikeSa()->saFlags() & IKE2_SA_MID_SYNC) == 0) return true;
  if (ike2_build_notify(m, type, 0) == nullptr)
    x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
  return true;
}

// TICKET_REQUEST (RFC 5723 4.3.1): an initiator asks the gateway for a resumption ticket.
bool write_ticket_request(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeAUTH& e = auth(x);
  if (x.responder() || e.refused() || x.completed()) return true;
  return ike2_write_ticket_request(e, *e.ikeSa(), m);
}

// --- readers ---

bool take_mid_sync(IkeExchange& x, IkeInMessage&, const uint8_t* payload, uint16_t type) {
  if (!is_notify(payload, type)) return false;
  Ike2Sa& sa = *auth(x).ikeSa();
  sa.setSaFlags(sa.saFlags() | IKE2_SA_MID_SYNC);
  return true;
}

bool take_qcd(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type) {
  if (!is_notify(payload, type)) return false;
  ike2_take_qcd_token(*auth(x).ikeSa(), m, payload);
  return true;
}

bool take_any(IkeExchange&, IkeInMessage&, const uint8_t* payload, uint16_t) { return payload != nullptr; }

// We never issue tickets: a responder lets a TICKET_REQUEST pass unanswered, which RFC 5723 4.3.1 allows.
bool take_ticket_request(IkeExchange& x, IkeInMessage&, const uint8_t* payload, uint16_t type) {
  return x.responder() && is_notify(payload, type);
}

// The gateway's answer to our TICKET_REQUEST.
bool take_ticket_answer(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type) {
  if (x.responder()) return false;
  Ike2ExchangeAUTH& e = auth(x);
  return ike2_take_ticket_answer(e, *e.ikeSa(), m, payload, type);
}

// The initiator's answer to the responder's PUZZLE (RFC 8019 7.2): four keys over Nr | SPIi | SPIr, in the clear
// before the SK payload so that the responder checks them before it decrypts anything, also after IKE_INTERMEDIATE.
// On the responder the exchange before (IKE_SA_INIT or the last IKE_INTERMEDIATE) checked a received one before it
// made this one.
bool write_puzzle_solution(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ExchangeAUTH& e = auth(x);
  if (x.responder() || e.puzzlePrf == 0 || e.puzzleNonce.empty()) return true;
  const uint16_t prf = std::exchange(e.puzzlePrf, 0);
  if (!ZOZIDUV::server.IKE.SOLVE_PUZZLES.get()) return true;
  const std::vector<uint8_t> nr = std::move(e.puzzleNonce);
  const std::vector<uint8_t> data =
      ike2_puzzle_auth_data(nr.data(), static_cast<uint32_t>(nr.size()), x.sa()->localSpi(), x.sa()->peerSpi());
  const std::vector<uint8_t> ps = ike2_init_solve_puzzle(x, prf, e.puzzleDifficulty, data.data(),
                                                         static_cast<uint32_t>(data.size()), e.puzzleOwnProduct);
  if (ps.empty()) return true;
  const uint32_t at = m.reserve(static_cast<uint32_t>(ps.size()));
  if (at == UINT32_MAX) return true;  // the request goes without it; the responder refuses it then
  std::memcpy(m.data() + at, ps.data(), ps.size());
  m.payloadStart = at;
  return true;
}

bool take_peer_id(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type) {
  if (payload == nullptr) return false;
  Ike2ExchangeAUTH& e = auth(x);
  if ((type == IKE2_PAYLOAD_IDI) != x.responder()) {
    // A responder keeps the identity the initiator asks for; IDi in a response has no meaning.
    if (x.responder() && !e.takeRequestedIdentity(m, payload, wire::load_be16(payload + 2)) && !x.completed())
      m.setError(IKE_MSG_PAYLOAD_MALFORMED, IKE_NOTIFY_MALFORMED, type);
    return true;
  }
  if (!e.takePeerIdentity(m, payload, wire::load_be16(payload + 2))) {
    if (!x.completed()) m.setError(IKE_MSG_PAYLOAD_MALFORMED, IKE_NOTIFY_MALFORMED, type);
    return true;
  }
  e.peerIdentityTaken = true;
  return true;
}

bool take_cert(IkeExchange& x, IkeInMessage&, const uint8_t* payload, uint16_t) {
  return auth(x).takeCertPayload(payload, false);
}

// CERTREQ in IKE_AUTH is the initiator's: a responder keeps it for the choice of its certificate.
bool take_certreq(IkeExchange& x, IkeInMessage&, const uint8_t* payload, uint16_t) {
  if (!x.responder()) return payload != nullptr;
  return auth(x).takeCertPayload(payload, true);
}

bool take_auth(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t) {
  if (payload == nullptr) return false;
  const uint32_t length = wire::load_be16(payload + 2);
  if (length < 9) {
    m.setError(IKE_MSG_PAYLOAD_MALFORMED, IKE_NOTIFY_MALFORMED, IKE2_PAYLOAD_AUTH);
    return true;
  }
  (void)auth(x).takePeerAuth(m, payload, length);  // a refused one is the message's error
  return true;
}

bool take_initial_contact(IkeExchange& x, IkeInMessage&, const uint8_t* payload, uint16_t type) {
  if (!is_notify(payload, type)) return false;
  auth(x).takeInitialContact();
  return true;
}

bool take_mobike(IkeExchange& x, IkeInMessage&, const uint8_t* payload, uint16_t type) {
  if (!is_notify(payload, type)) return false;
  Ike2ExchangeAUTH& e = auth(x);
  e.peerMobike = true;
  const uint16_t length = wire::load_be16(payload + 2);
  const uint32_t start = 8u + payload[5];
  const uint8_t* data = length > start ? payload + start : nullptr;
  const size_t data_length = length > start ? length - start : 0;
  Ike2Sa& sa = *e.ikeSa();
  if (x.responder() && ike2_mobike_take_supported(true, ike2_responder_mobility_setting(), data, data_length))
    sa.responderMobility = 1;
  if (!x.responder() && ZOZIDUV::server.IKE.MOBIKE_ENABLED.get()) sa.setSaFlags(sa.saFlags() | IKE2_SA_MOBIKE);
  return true;
}

// ADDITIONAL_IP4_ADDRESS, ADDITIONAL_IP6_ADDRESS (not kept) and NO_ADDITIONAL_ADDRESSES.
bool take_address(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type) {
  if (!is_notify(payload, type)) return false;
  const uint32_t start = 8u + payload[5];
  const uint16_t length = wire::load_be16(payload + 2);
  const uint32_t data_length = length > start ? length - start : 0;
  const uint32_t expected = type == IKE2_N_ADDITIONAL_IP4_ADDRESS ? 4 : type == IKE2_N_ADDITIONAL_IP6_ADDRESS ? 16 : 0;
  if (length < start || data_length != expected) {
    m.setError(IKE_MSG_PAYLOAD_MALFORMED, IKE_NOTIFY_MALFORMED, IKE2_PAYLOAD_NOTIFY);
    return true;
  }
  const uint8_t* data = payload + start;
  if (type == IKE2_N_ADDITIONAL_IP4_ADDRESS)
    auth(x).peerAddressList.push_back(uint32_t(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3]);
  if (type == IKE2_N_NO_ADDITIONAL_ADDRESSES) auth(x).peerNoAddresses = true;
  return true;
}

// A CP payload: a responder takes the request in (it serves no configuration), an initiator the reply.
bool take_cfg(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t) {
  if (payload == nullptr) return false;
  uint32_t flaws = 0;
  const uint32_t error = ike2_cfg_take(x, auth(x).cfg, payload, wire::load_be16(payload + 2), flaws);
  m.addFlaws(flaws);
  if (error != 0) m.setError(error, IKE_NOTIFY_MALFORMED, IKE2_PAYLOAD_CP);
  return true;
}

// Error notifications of a response: their effect on the Child SA, the configuration or the exchange.
bool take_error_notify(IkeExchange& x, IkeInMessage&, const uint8_t* payload, uint16_t) {
  if (payload == nullptr || wire::load_be16(payload + 2) < 8) return false;
  const uint16_t type = wire::load_be16(payload + 6);
  if (type == 0 || type >= 16384) return false;
  if (!x.responder()) (void)auth(x).takeErrorNotify(type);  // a failure has set the exchange's status
  return true;
}

// REDIRECT (RFC 5685 section 6): the gateway sends us on once both sides are authenticated; only a response
// reaches this row, and only when IKE_SA_INIT announced REDIRECT_SUPPORTED.
bool take_redirect(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type) {
  if (!is_notify(payload, type) || x.responder()) return false;
  return auth(x).takeRedirect(m, payload);
}

// --- steps ---

void request_control(IkeExchange& x, IkeEvent* event, uint32_t resume, uint32_t role, const IkePayloadEntry* entry);
void response_control(IkeExchange& x, IkeEvent* event, uint32_t resume, uint32_t role, const IkePayloadEntry* entry);
void end_control(IkeExchange& x, IkeEvent* event, uint32_t resume, uint32_t role, const IkePayloadEntry* entry);

namespace child_rows = ike2_auth_child_rows;
namespace ppk_rows = ike2_auth_ppk_rows;

// The request and the response: the SK payload first, its inner payloads after it. Payloads the rows do not claim
// (CERT, CERTREQ) are passed over as flaws.
constexpr IkePayloadEntry kLayout[] = {
    {0, 0, ALL | IKE_PT_CRITICAL, 0, 0, nullptr, nullptr, request_control, request_control},
    {IKE2_PAYLOAD_PS, 0, ALL | IKE_PT_OPTIONAL | IKE_PT_ORDER_CHECK, 0, 0, write_puzzle_solution, take_any, nullptr,
     nullptr},
    {IKE2_PAYLOAD_SK, 0, ALL | IKE_PT_ORDER_CHECK | 7, 0, 0, write_sk, take_any, nullptr, nullptr},
    {IKE2_PAYLOAD_IDI, 0, ALL | 3, 0, IKE2_PAYLOAD_IDI, write_own_id, take_peer_id, nullptr, nullptr},
    {IKE2_PAYLOAD_CERT, 0, ALL | IKE_PT_OPTIONAL | IKE_PT_REPEATED, 0, 0, write_cert, take_cert, nullptr, nullptr},
    {IKE2_PAYLOAD_CERTREQ, 0, ALL | IKE_PT_OPTIONAL | IKE_PT_REPEATED, 0, 0, write_certreq, take_certreq, nullptr,
     nullptr},
    {IKE2_PAYLOAD_IDR, 0, ALL | IKE_PT_OPTIONAL | 4, 0, IKE2_PAYLOAD_IDR, write_requested_id, take_peer_id, nullptr,
     nullptr},
    {IKE2_PAYLOAD_AUTH, 0, ALL | 5, 0, 0, write_auth, take_auth, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, N_INITIAL_CONTACT, write_initial_contact, take_initial_contact,
     nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_MOBIKE_SUPPORTED, write_mobike, take_mobike, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL | IKE_PT_REPEATED, 0, IKE2_N_ADDITIONAL_IP4_ADDRESS, nullptr,
     take_address, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL | IKE_PT_REPEATED, 0, IKE2_N_ADDITIONAL_IP6_ADDRESS, nullptr,
     take_address, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_NO_ADDITIONAL_ADDRESSES, nullptr, take_address, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_QCD_TOKEN, write_qcd, take_qcd, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, N_MID_SYNC_SUPPORTED, write_mid_sync, take_mid_sync, nullptr,
     nullptr},
    {IKE2_PAYLOAD_CP, 0, ALL | IKE_PT_OPTIONAL | 2, 0, 0, write_cfg_request, take_cfg, nullptr, nullptr},
    // The first Child SA: its notifications, SA, TSi and TSr.
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_USE_TRANSPORT_MODE, child_rows::write_notify,
     child_rows::take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_ESP_TFC_PADDING_NOT_SUPPORTED, child_rows::write_notify,
     child_rows::take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_NON_FIRST_FRAGMENTS_ALSO, nullptr,
     child_rows::take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL | IKE_PT_REPEATED, 0, IKE2_N_IPCOMP_SUPPORTED,
     child_rows::write_notify, child_rows::take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_SA, 0, ALL | IKE_PT_OPTIONAL, 0, 0, child_rows::write_sa, child_rows::take_sa, nullptr, nullptr},
    {IKE2_PAYLOAD_TSI, 0, ALL | IKE_PT_OPTIONAL, 0, 0, child_rows::write_ts, child_rows::take_ts, nullptr, nullptr},
    {IKE2_PAYLOAD_TSR, 0, ALL | IKE_PT_OPTIONAL, 0, 1, child_rows::write_ts, child_rows::take_ts, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_TICKET_REQUEST, write_ticket_request, take_ticket_request,
     nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_PPK_IDENTITY, ppk_rows::write_ppk_identity,
     ppk_rows::take_ppk_identity, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_NO_PPK_AUTH, ppk_rows::write_no_ppk_auth,
     ppk_rows::take_no_ppk_auth, nullptr, nullptr},
    {IKE2_PAYLOAD_VENDOR, 0, ALL | IKE_PT_OPTIONAL | IKE_PT_REPEATED, 0, 0, nullptr, take_any, nullptr, nullptr},

    {0, 0, ALL | IKE_PT_CRITICAL, 0, 0, nullptr, nullptr, response_control, response_control},
    {IKE2_PAYLOAD_SK, 0, ALL | IKE_PT_ORDER_CHECK | 7, 0, 0, write_sk, take_any, nullptr, nullptr},
    {IKE2_PAYLOAD_IDR, 0, ALL | IKE_PT_OPTIONAL | 3, 0, IKE2_PAYLOAD_IDR, write_own_id, take_peer_id, nullptr, nullptr},
    {IKE2_PAYLOAD_CERT, 0, ALL | IKE_PT_OPTIONAL | IKE_PT_REPEATED, 0, 0, write_cert, take_cert, nullptr, nullptr},
    {IKE2_PAYLOAD_AUTH, 0, ALL | IKE_PT_OPTIONAL | 5, 0, 0, write_auth, take_auth, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL | IKE_PT_REPEATED | 6, 0, 0, write_error_notify, take_error_notify,
     nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, C_REDIRECT, IKE2_N_REDIRECT, nullptr, take_redirect, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, N_INITIAL_CONTACT, nullptr, take_initial_contact, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_MOBIKE_SUPPORTED, write_mobike, take_mobike, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL | IKE_PT_REPEATED, 0, IKE2_N_ADDITIONAL_IP4_ADDRESS, nullptr,
     take_address, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL | IKE_PT_REPEATED, 0, IKE2_N_ADDITIONAL_IP6_ADDRESS, nullptr,
     take_address, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_NO_ADDITIONAL_ADDRESSES, nullptr, take_address, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_QCD_TOKEN, write_qcd, take_qcd, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, N_MID_SYNC_SUPPORTED, write_mid_sync, take_mid_sync, nullptr,
     nullptr},
    {IKE2_PAYLOAD_CP, 0, ALL | IKE_PT_OPTIONAL | 2, 0, 0, nullptr, take_cfg, nullptr, nullptr},
    // The first Child SA: its notifications, SA, TSi and TSr.
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_USE_TRANSPORT_MODE, child_rows::write_notify,
     child_rows::take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_ESP_TFC_PADDING_NOT_SUPPORTED, child_rows::write_notify,
     child_rows::take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_NON_FIRST_FRAGMENTS_ALSO, nullptr,
     child_rows::take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL | IKE_PT_REPEATED, 0, IKE2_N_IPCOMP_SUPPORTED,
     child_rows::write_notify, child_rows::take_notify, nullptr, nullptr},
    {IKE2_PAYLOAD_SA, 0, ALL | IKE_PT_OPTIONAL, 0, 0, child_rows::write_sa, child_rows::take_sa, nullptr, nullptr},
    {IKE2_PAYLOAD_TSI, 0, ALL | IKE_PT_OPTIONAL, 0, 0, child_rows::write_ts, child_rows::take_ts, nullptr, nullptr},
    {IKE2_PAYLOAD_TSR, 0, ALL | IKE_PT_OPTIONAL, 0, 1, child_rows::write_ts, child_rows::take_ts, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, 0, child_rows::write_refusal, nullptr, nullptr, nullptr},
    // The gateway's answer to TICKET_REQUEST; we never issue tickets.
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_TICKET_LT_OPAQUE, nullptr, take_ticket_answer, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_TICKET_ACK, nullptr, take_ticket_answer, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_TICKET_NACK, nullptr, take_ticket_answer, nullptr,
     nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ALL | IKE_PT_OPTIONAL, 0, IKE2_N_PPK_IDENTITY, ppk_rows::write_ppk_identity,
     ppk_rows::take_ppk_identity, nullptr, nullptr},
    {IKE2_PAYLOAD_VENDOR, 0, ALL | IKE_PT_OPTIONAL | IKE_PT_REPEATED, 0, 0, nullptr, take_any, nullptr, nullptr},
    {0, 0, ALL, 0, 0, nullptr, nullptr, end_control, end_control},
    {0, IKE_PT_END, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};
// The row of the layout's n-th control entry.
constexpr uint32_t index_of_control(uint32_t n) {
  uint32_t seen = 0;
  for (uint32_t i = 0;; ++i)
    if (kLayout[i].type == 0 && kLayout[i].feature != IKE_PT_END && seen++ == n) return i;
}
inline constexpr uint32_t RESPONSE_SECTION = index_of_control(1), END_SECTION = index_of_control(2);
static_assert(kLayout[RESPONSE_SECTION].responderControl == response_control, "the response's control entry");
static_assert(kLayout[END_SECTION].responderControl == end_control, "the last control entry");

IkeInMessage* in_message(IkeEvent* event) {
  return event != nullptr && event->isInMessage() != 0 ? static_cast<IkeInMessage*>(event) : nullptr;
}

// The built message: its header final (the AEAD covers it), then the SK payload encrypted or fragmented.
void seal(Ike2ExchangeAUTH& e, IkeOutMessage& m) {
  e.finalizeHeader(m);
  (void)ike2_close_sk_payload(e, m, e.skPosition);  // a failure has set the exchange's status
}

// Checks the peer's AUTH with the credential the policy gives for its identity; false with the status set.
bool authenticate_peer(Ike2ExchangeAUTH& e) {
  const auto refuse = [&e](uint32_t status) {
    e.setStatus(ike_xchg_status(status, IKE2_AUTH_DETAIL_AUTH_FAILED), 0);
    return false;
  };
  if (e.completed()) return false;
  if (!e.peerIdentityTaken || e.peerAuth.size() < 9) return refuse(IKE2_AUTH_STATUS_NOT_AUTHORISED);
  const uint8_t* value = e.peerAuth.data() + 8;
  const auto length = static_cast<uint32_t>(e.peerAuth.size() - 8);
  // The resumed gateway proves itself with SK_pr alone, under the identity its ticket was made with (checked as
  // the identity was taken).
  if (e.resumed()) return e.verifyPeerAuth(Ike2AuthCredential{}, value, length);
  bool handled = false;
  if (e.isSignatureMethod(e.peerAuth[4])) {
    // As with a preshared key, the peer's identity chooses the rule (and here the certificate) before the PPK
    // step: the PPKs that apply, and whether one is mandatory, are those of that rule. The PPK step then decides
    // the keys the signed octets are made with.
    if (!e.takePeerCertificate()) return false;
    const bool verified = ike2_auth_ppk_rows::responder_ppk(e, Ike2AuthCredential{}, value, length, handled);
    return handled ? verified : e.verifyPeerCertificateAuth();
  }
  const Ike2AuthPolicy p = policy(*e.sa()->engine());
  Ike2Sa& sa = *e.ikeSa();
  Ike2AuthCredential credential;
  if (!p.peerCredential || !p.peerCredential(sa, sa.identityInPlace(IkeSa::PEER_ID), credential)) {
    e.log(IKE2_LOG_NOT_AUTHORISED, ike2_text_not_authorised(e.peerIdText(), ike_ipv4_text(sa.peerEndpoint().address)));
    return refuse(IKE2_AUTH_STATUS_NOT_AUTHORISED);
  }
  const bool verified = ike2_auth_ppk_rows::responder_ppk(e, credential, value, length, handled);
  return handled ? verified : e.verifyPeerAuth(credential, value, length);
}

void established(Ike2ExchangeAUTH& e) {
  e.recordNegotiated();
  e.ikeSa()->setState(SA_ESTABLISHED);
  if (!e.peerAddressList.empty() || e.peerNoAddresses)
    ike2_take_additional_addresses(*e.ikeSa(), e.messageId(), e.peerAddressList, e.peerNoAddresses);
  e.afterAuthentication();
}

// The responder's own credential and, for a certificate, the certificate and signer; false with the status set.
bool own_credential_ready(Ike2ExchangeAUTH& e) {
  if (!take_own_credential(e)) return false;
  if (e.ownCredential.kind < IKE2_CRED_CERTIFICATE || (e.sa()->flags() & IKE_SA_RESUMED) != 0) return true;
  return e.prepareOwnCertificate();
}

void request_control(IkeExchange& x, IkeEvent* event, uint32_t, uint32_t, const IkePayloadEntry* entry) {
  Ike2ExchangeAUTH& e = auth(x);
  if (!x.responder()) {
    if (entry != nullptr) {
      seal(e, e.slot()->out);
    } else if (e.configMode() == IKE2_AUTH_CFG_INITIAL) {
      uint8_t mode = static_cast<uint8_t>(ike2_auth_config_mode(e.sa()->kind()));
      // A gateway without an address pool refuses the Child SA of a CFG_REQUEST: only when the rule needs one.
      if (mode == IKE2_AUTH_CFG_REQUEST && !ike2_auth_child_wants_inner_address(e)) mode = 0;
      e.setConfigMode(mode);
    }
    return;
  }
  IkeInMessage* message = in_message(event);
  if (message == nullptr || e.inProcessing() || x.completed()) return;
  // A peer that moved to the NAT-T port (RFC 7296 2.23) takes the IKE SA with it: the response and the Child SAs'
  // UDP encapsulation leave from there.
  const IkeEndpointRecord& to = message->localEndpoint();
  x.selectPorts(message, to.protocol != 6 && to.port == ike_receive_natt_port());
  // A refused peer still gets a response: AUTHENTICATION_FAILED alone. So does a peer we cannot answer for want
  // of our own credential or certificate, which is asked for before the response is built.
  if (!authenticate_peer(e) || !own_credential_ready(e))
    e.holdRefusal();
  else
    ike2_auth_child_choose(e);
  e.toSection(RESPONSE_SECTION);
}

void response_control(IkeExchange& x, IkeEvent* event, uint32_t, uint32_t, const IkePayloadEntry* entry) {
  Ike2ExchangeAUTH& e = auth(x);
  if (x.responder()) {
    if (entry != nullptr) seal(e, e.slot()->out);
    return;
  }
  IkeInMessage* message = in_message(event);
  if (message == nullptr || e.inProcessing() || x.completed()) return;
  e.toSection(END_SECTION);
  if (!ike2_auth_ppk_rows::initiator_after_response(e) || !authenticate_peer(e)) return;
  if (e.followRedirect()) {
    // The inbound SPI we offered for the Child SA goes back; the creation goes on at the new gateway.
    ike2_auth_child_accept(e);
    return;
  }
  established(e);
  // The gateway answered our TICKET_REQUEST (or kept silent): its ticket is kept, or the SA asks no more.
  if ((x.flags & IKE2_XCHG_TICKET_REQUESTED) != 0) {
    e.ikeSa()->setSaFlags(e.ikeSa()->saFlags() | IKE2_SA_RESUMPTION);
    ike2_keep_ticket(e, *e.ikeSa());
  }
  ike2_auth_child_accept(e);
  // The gateway's configuration goes to the policy once the gateway is authenticated, before the Child SA, whose
  // bundle carries the internal address it assigned.
  const Ike2AuthPolicy p = policy(*e.sa()->engine());
  if (e.configMode() == IKE2_AUTH_CFG_REQUEST && e.cfg.receivedType == IKE2_CFG_REPLY && p.configReceived)
    p.configReceived(*e.ikeSa(), e.cfg.received);
  ike2_auth_child_install(e);
}

void end_control(IkeExchange& x, IkeEvent*, uint32_t, uint32_t, const IkePayloadEntry*) {
  Ike2ExchangeAUTH& e = auth(x);
  if (!x.responder() || x.completed()) return;
  if (e.refused()) {
    e.endRefused();
    return;
  }
  established(e);
  // The Child SA once the response that agreed on it went out.
  ike2_auth_child_install(e);
}

}  // namespace

void ike2_auth_set_policy(IkeEngine& engine, const Ike2AuthPolicy& p) {
  PolicyPart& part = engine.part<PolicyPart>();
  std::lock_guard<std::mutex> guard(part.lock);
  part.policy = p;
}

Ike2AuthPolicy ike2_auth_policy(IkeEngine& engine) { return policy(engine); }

void ike2_auth_set_ticket_keeper(IkeEngine& engine, Ike2TicketKeeper keeper) {
  PolicyPart& part = engine.part<PolicyPart>();
  std::lock_guard<std::mutex> guard(part.lock);
  part.ticketKeeper = std::move(keeper);
}

void ike2_keep_ticket(Ike2Exchange& exchange, Ike2Sa& sa) {
  Ike2TicketKeeper keeper;
  if (sa.engine() != nullptr) {
    PolicyPart& part = sa.engine()->part<PolicyPart>();
    std::lock_guard<std::mutex> guard(part.lock);
    keeper = part.ticketKeeper;
  }
  if (keeper) {
    keeper(exchange, sa);
  } else {
    exchange.ticketState = 0;
  }
  // The ticket's bytes lie in the message being processed.
  exchange.ticketData = nullptr;
  exchange.ticketLength = 0;
}

bool ike2_write_ticket_request(Ike2Exchange& exchange, Ike2Sa& sa, IkeOutMessage& message) {
  const bool feature = (exchange.flags & IKE2_FEATURE_RESUMPTION) != 0 || (sa.saFlags() & IKE2_SA_RESUMPTION) != 0;
  // Without the resumption key we could not protect the ticket's record.
  if (!feature || !ike_resumption_key_present()) return true;
  if (ike2_build_notify(message, IKE2_N_TICKET_REQUEST, 0) == nullptr) {
    exchange.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
    return true;
  }
  exchange.flags |= IKE2_XCHG_TICKET_REQUESTED;
  exchange.ticketState = IKE2_N_TICKET_REQUEST;
  return true;
}

bool ike2_take_ticket_answer(Ike2Exchange& exchange, Ike2Sa& sa, IkeInMessage& message, const uint8_t* payload,
                             uint16_t type) {
  if (payload == nullptr) return false;
  Ike2TicketExchangeState state;
  state.asked = (exchange.flags & IKE2_XCHG_TICKET_REQUESTED) != 0;
  state.state = exchange.ticketState;
  uint32_t error = 0;
  const bool feature = (exchange.flags & IKE2_FEATURE_RESUMPTION) != 0 || (sa.saFlags() & IKE2_SA_RESUMPTION) != 0;
  const bool taken = ike2_take_ticket_notify(type, feature, payload, wire::load_be16(payload + 2), state, error);
  if (error != 0) message.setError(error >> 20, error >> 4 & 0xFFFF);
  if (!taken) return false;
  exchange.ticketState = state.state;
  if (state.state == IKE2_N_TICKET_LT_OPAQUE && state.ticket != nullptr) {
    exchange.ticketData = state.ticket;
    exchange.ticketLength = static_cast<uint16_t>(std::min<size_t>(state.ticketLength, UINT16_MAX));
    sa.ticketReceived = true;
  }
  return true;
}

const IkePayloadEntry* Ike2ExchangeAUTH::initialTable() const { return kLayout; }

void Ike2ExchangeAUTH::initFromRequest(Ike2Sa*, IkeRequest*) {
  table = kLayout;
  tablePosition = 0;
}

void Ike2ExchangeAUTH::processPayloads(IkeInMessage& message) {
  inProcessing_ = true;
  Ike2ExchangeCreateSa::processPayloads(message);
  inProcessing_ = false;
}

bool Ike2ExchangeAUTH::acceptMessage(IkeInMessage& message) {
  if (!started()) markStarted();
  return Ike2ExchangeCreateSa::acceptMessage(message);
}

void Ike2ExchangeAUTH::toSection(uint32_t position) { tablePosition = position; }

void Ike2ExchangeAUTH::holdRefusal() {
  if (!responder() || refusal_ != 0 || status_ == 0) return;
  refusal_ = status_;
  refusalDetail_ = statusDetail();
  status_ = 0;
  flags |= IKE2_XCHG_ERROR_NOTIFY;
  notifications[0] = N_AUTHENTICATION_FAILED;
}

void Ike2ExchangeAUTH::endRefused() {
  const uint32_t status = std::exchange(refusal_, 0);
  if (status != 0) setStatus(status, refusalDetail_);
}
