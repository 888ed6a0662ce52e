#include <wire/bytes.h>
#include <wire/ikev2.h>
#include <ikev2/ike2_exchange_intermediate.h>

#include <ike/crypto_adapter.h>
#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/ike_engine.h>
#include <ike/in_message.h>
#include <ike/out_message.h>
#include <ike/payload_table.h>
#include <ikev2/ike2_exchange_child.h>
#include <ikev2/ike2_exchange_init.h>
#include <ikev2/ike2_exchanges.h>
#include <ikev2/ike2_sa.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <algorithm>
#include <cstring>

namespace {

inline constexpr uint16_t ALL = IKE_PT_STAGE_MASK;
// The rows take what comes and the exchange checks it.
inline constexpr uint16_t ANY_COUNT = ALL | IKE_PT_OPTIONAL | IKE_PT_REPEATED;
inline constexpr uint32_t STATUS_PARKED = ike_xchg_status(IKE_XCHG_PARKED);
inline constexpr uint32_t STEP_NORMAL = 1;
// Message errors of the intake.
inline constexpr uint32_t INVALID_LENGTH = 144;
inline constexpr uint32_t INVALID_KE = 174;
// Notify types below this one report errors.
inline constexpr uint16_t FIRST_STATUS_TYPE = wire::ikev2::kFirstStatusNotify;
inline constexpr uint32_t SK_HEADER = 4;
inline constexpr uint32_t IKE_HEADER = 28;
// Exchange times the set-up before IKE_AUTH may take beyond IKE_SA_INIT's and the additional key exchanges'.
inline constexpr uint64_t SETUP_ALLOWANCE = 2;

Ike2ExchangeIntermediate& xi(IkeExchange& x) { return static_cast<Ike2ExchangeIntermediate&>(x); }

uint64_t wire_spi(uint64_t spi) {
  uint64_t out = 0;
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(spi >> (56 - 8 * i));
  std::memcpy(&out, bytes, 8);
  return out;
}

IkeInMessage* in_message(IkeEvent* event) {
  return event != nullptr && event->isInMessage() != 0 ? static_cast<IkeInMessage*>(event) : nullptr;
}

bool append_whole(IkeOutMessage& m, std::span<const uint8_t> whole) {
  const uint32_t at = m.reserve(static_cast<uint32_t>(whole.size()));
  if (at == UINT32_MAX) return false;
  std::memcpy(m.data() + at, whole.data(), whole.size());
  m.payloadStart = at;
  return true;
}

bool write_sk(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  Ike2ChildWire& w = xi(x).wire();
  w.skPosition = ike2_start_sk_payload(x, m);
  if (w.skPosition == UINT32_MAX) x.setStatus(ike_xchg_status(IKE_XCHG_CRYPTO_FAILED, IKE2_STATUS_ENCRYPT), 0);
  return true;
}

// The built message's payloads of one type, in order.
template <uint8_t Type>
bool write_payloads(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t, uint32_t) {
  std::vector<Ike2ChildMessage::Payload> list;
  if (!xi(x).wire().outgoing.payloads(list)) {
    x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
    return true;
  }
  for (const auto& p : list) {
    if (p.type != Type) continue;
    if (!append_whole(m, p.whole)) {
      x.setStatus(ike_xchg_status(IKE_XCHG_INTERNAL_ERROR, IKE_XCHG_INTERNAL_BUILD), 0);
      return true;
    }
  }
  return true;
}

// The responder's error notifications: the exchange's list when the request was refused.
bool write_errors(IkeExchange& x, IkeOutMessage& m, uint32_t at, IkeEvent* event, uint16_t parameter, uint32_t code) {
  if (!x.responder() || !xi(x).wire().outgoing.bytes.empty())
    return write_payloads<IKE2_PAYLOAD_NOTIFY>(x, m, at, event, parameter, code);
  for (uint16_t type : x.notifications) {
    if (type == 0) break;
    uint8_t* room = ike2_build_notify(m, type, 0);
    if (room == nullptr) return true;
  }
  return true;
}

bool take_sk(IkeExchange&, IkeInMessage&, const uint8_t* payload, uint16_t) { return payload != nullptr; }

template <uint8_t Type>
bool take_payload(IkeExchange& x, IkeInMessage&, const uint8_t* payload, uint16_t) {
  if (payload == nullptr) return false;
  const uint16_t length = wire::load_be16(payload + 2);
  if (length < 4) return false;
  xi(x).wire().incoming.append(Type, std::span<const uint8_t>(payload + 4, length - 4u));
  return true;
}

// Once the rows wrote the message: the header, IntAuth over the clear message, then the encryption.
void close_sk(Ike2ExchangeIntermediate& e) {
  if (e.slot() == nullptr || e.completed()) return;
  IkeOutMessage& m = e.slot()->out;
  const uint32_t at = e.wire().skPosition;
  e.wire().skPosition = UINT32_MAX;
  e.finalizeHeader(m);
  if (at == UINT32_MAX || !e.intAuthOutgoing(m, at)) return;
  (void)ike2_close_sk_payload(e, m, at);  // a failure has set the exchange's status
}

void take_error(IkeInMessage& message, uint32_t error) {
  if (error != 0) message.setError(error, IKE_NOTIFY_MALFORMED);
}

// The peer's message after its walk: IntAuth over it, then its payloads.
bool take_walked(Ike2ExchangeIntermediate& e, IkeInMessage& message) {
  if (!e.intAuthIncoming(message)) {
    e.wire().incoming = {};
    return false;
  }
  const uint32_t error = e.takeMessage(e.wire().incoming);
  e.wire().incoming = {};
  take_error(message, error);
  return error == 0 && !e.completed();
}

void request_control(IkeExchange& x, IkeEvent* event, uint32_t, uint32_t, const IkePayloadEntry* entry) {
  Ike2ExchangeIntermediate& e = xi(x);
  if (entry != nullptr) {
    close_sk(e);
    return;
  }
  if (!x.responder()) {
    if (!x.completed()) e.wire().outgoing = e.buildMessage();
    return;
  }
  IkeInMessage* message = in_message(event);
  if (message == nullptr || e.wire().inProcessing || x.completed()) return;
  if (!take_walked(e, *message)) return;
  e.toResponseSection();
  e.wire().outgoing = e.buildMessage();
}

void response_control(IkeExchange& x, IkeEvent* event, uint32_t, uint32_t, const IkePayloadEntry* entry) {
  Ike2ExchangeIntermediate& e = xi(x);
  if (entry != nullptr) {
    close_sk(e);
    return;
  }
  if (x.responder()) return;
  IkeInMessage* message = in_message(event);
  if (message == nullptr || e.wire().inProcessing || x.completed()) return;
  e.toEndSection();
  take_walked(e, *message);
}

// The responder's wait for the peer's next request. The set-up before IKE_AUTH has an end of its own, counted from
// the SA's creation by IKE_SA_INIT: an exchange time for IKE_SA_INIT, one for each additional key exchange and a
// small allowance. IKE_INTERMEDIATE exchanges beyond the key exchanges, which a peer may send with other data,
// never move that end: a peer cannot keep a half-open SA alive with them. Past the end the SA goes as a half-open
// SA whose wait ran out.
uint32_t next_request_wait(Ike2Sa& sa) {
  const uint64_t timeout = ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.get();
  uint64_t exchanges = 1 + SETUP_ALLOWANCE;
  for (const IkeAlgId id : sa.vuzaro().algs().additional)
    if (id != 0) ++exchanges;
  const uint64_t deadline = static_cast<uint64_t>(sa.createdAt()) + exchanges * timeout;
  const uint64_t now = sa.engine()->now();
  if (now >= deadline) return 1;
  return static_cast<uint32_t>(std::min(timeout, deadline - now));
}

void end_control(IkeExchange& x, IkeEvent*, uint32_t, uint32_t, const IkePayloadEntry*) {
  if (!x.responder() || x.completed() || x.stage() != STEP_NORMAL) return;
  // Done until the next request comes: the exchange stays in its slot, the SA's general timer bounds the wait.
  x.setStatus(STATUS_PARKED, 0);
  if (x.slot() != nullptr) x.slot()->cancelTimer();
  x.sa()->restartTimer(next_request_wait(*xi(x).ikeSa()));
}

// Request: KE inside SK. Response: error notifications and KE inside SK.
constexpr IkePayloadEntry kLayout[] = {
    {0, 0, ALL | IKE_PT_CRITICAL, 0, 0, nullptr, nullptr, request_control, request_control},
    {IKE2_PAYLOAD_SK, 0, ALL, 0, 0, write_sk, take_sk, nullptr, nullptr},
    {IKE2_PAYLOAD_KE, 0, ANY_COUNT, 0, 0, write_payloads<IKE2_PAYLOAD_KE>, take_payload<IKE2_PAYLOAD_KE>, nullptr,
     nullptr},

    {0, 0, ALL | IKE_PT_CRITICAL, 0, 0, nullptr, nullptr, response_control, response_control},
    {IKE2_PAYLOAD_SK, 0, ALL, 0, 0, write_sk, take_sk, nullptr, nullptr},
    {IKE2_PAYLOAD_NOTIFY, 0, ANY_COUNT, 0, 0, write_errors, take_payload<IKE2_PAYLOAD_NOTIFY>, nullptr, nullptr},
    {IKE2_PAYLOAD_KE, 0, ANY_COUNT, 0, 0, write_payloads<IKE2_PAYLOAD_KE>, take_payload<IKE2_PAYLOAD_KE>, nullptr,
     nullptr},
    {0, 0, ALL, 0, 0, nullptr, nullptr, end_control, end_control},
    {0, IKE_PT_END, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

constexpr uint32_t index_of_control(uint32_t n) {
  uint32_t seen = 0;
  for (uint32_t i = 0;; ++i) {
    if (kLayout[i].type == 0 && kLayout[i].feature != IKE_PT_END && seen++ == n) return i;
  }
}
constexpr uint32_t RESPONSE_SECTION = index_of_control(1);
constexpr uint32_t END_SECTION = index_of_control(2);
static_assert(RESPONSE_SECTION == 3 && END_SECTION == 7, "the layout has 9 rows");

// Moves what the record holds into `to` (its SK_pi and SK_pr with it).
void move_record(Ike2InitHandOver& to, Ike2InitHandOver& from) {
  to.init = from.init;
  to.responder = from.responder;
  to.nonces = std::move(from.nonces);
  to.initiatorNonceLength = from.initiatorNonceLength;
  to.request = std::move(from.request);
  to.response = std::move(from.response);
  for (int i = 0; i < 2; ++i) {
    ike_zp_close(&to.skp[i]);
    std::swap(to.skp[i], from.skp[i]);
  }
  to.proposal = from.proposal;
  to.peerFeatures = from.peerFeatures;
  to.peerSignatureHashes = std::move(from.peerSignatureHashes);
  to.peerCertRequests = std::move(from.peerCertRequests);
  to.ppkMandatory = from.ppkMandatory;
  to.ppkAgreed = from.ppkAgreed;
  to.puzzlePrf = from.puzzlePrf;
  to.puzzleDifficulty = from.puzzleDifficulty;
  to.hasAddresses = from.hasAddresses;
  to.local = from.local;
  to.remote = from.remote;
  to.intAuthInitiator = std::move(from.intAuthInitiator);
  to.intAuthResponder = std::move(from.intAuthResponder);
  to.lastAddKe = from.lastAddKe;
  to.intAuth = std::move(from.intAuth);
}

// The bounds of a received message's decrypted SK payload: the SK payload's offset from the IKE header, where
// the inner payloads start and how long their chain is. False when the message has no such payload.
bool locate_inner(const uint8_t* h, uint32_t length, uint32_t iv, uint32_t& sk, uint32_t& inner,
                  uint32_t& inner_length) {
  if (length < IKE_HEADER) return false;
  uint32_t next = h[16], at = IKE_HEADER;
  while (next != IKE2_PAYLOAD_SK) {
    if (next == 0 || length - at < 4) return false;
    const uint32_t l = wire::load_be16(h + at + 2);
    if (l < 4 || l > length - at) return false;
    next = h[at];
    at += l;
  }
  if (length - at < SK_HEADER + iv) return false;
  sk = at;
  inner = at + SK_HEADER + iv;
  uint32_t p = inner;
  for (next = h[sk]; next != 0;) {
    if (length - p < 4) return false;
    const uint32_t l = wire::load_be16(h + p + 2);
    if (l < 4 || l > length - p) return false;
    next = h[p];
    p += l;
  }
  inner_length = p - inner;
  return true;
}

}  // namespace

Ike2ExchangeIntermediate::Ike2ExchangeIntermediate(Ike2Sa* sa, IkeRequest* request)
    : Ike2ExchangeCreateIkeSa(sa, request),
      wire_(std::make_unique<Ike2ChildWire>()),
      record_(std::make_unique<Ike2InitHandOver>()) {
  table = kLayout;
  Ike2InitHandOver* from = ike2_init_hand_over(*sa);
  if (from == nullptr) return;
  move_record(*record_, *from);
  // What IKE_SA_INIT negotiated goes on to IKE_AUTH through each IKE_INTERMEDIATE.
  if (const Ike2ExchangeCreateIkeSa* init = record_->init) {
    flags = (flags & ~0xFFFFu) | (init->flags & 0xFFFF);
    flags2 |= init->flags2 & 0xFFFF;
    std::copy(init->conditions, init->conditions + 6, conditions);
    enabledFeatures |= init->enabledFeatures;
    announcedFeatures |= init->announcedFeatures;
  }
  record_->init = nullptr;
  initFlags_ = flags & 0xFFFF;
  initFlags2_ = flags2 & 0xFFFF;
  std::copy(conditions, conditions + 6, initConditions_);
  const IkeSaParams& p = record_->proposal.block[0];
  for (uint8_t type = 6; type <= 12; ++type) negotiated_.ids[type] = p.values[SLOT_AKE1 + type - 6] != 0 ? 1 : 0;
  addKe_ = ike2_next_addke(negotiated_, record_->lastAddKe);
  if (addKe_ != 0) ke_.method = p.values[SLOT_AKE1 + addKe_ - 6];
  intAuth_.initiator = record_->intAuthInitiator;
  intAuth_.responder = record_->intAuthResponder;
}

Ike2ExchangeIntermediate::~Ike2ExchangeIntermediate() {
  Ike2Sa* sa = ikeSa();
  const bool never_started = status_ == ike_xchg_status(IKE_XCHG_NOT_STARTED);
  const bool failed = never_started || (status_ != 0 && status_ != STATUS_PARKED);
  if (failed) {
    writeReport();
    sa->noteFailure(status_ != 0 && !never_started ? status_ : ike_xchg_status(IKE_XCHG_PEER_ERROR));
  } else if (!responder() && answered_) {
    const bool keyed = updateKeys();
    writeReport();
    if (keyed) {
      handOverAsInitiator();
    } else {
      sa->noteFailure(status_);
    }
  }
}

const IkePayloadEntry* Ike2ExchangeIntermediate::initialTable() const { return kLayout; }

void Ike2ExchangeIntermediate::initFromRequest(Ike2Sa*, IkeRequest*) {
  table = kLayout;
  tablePosition = 0;
}

void Ike2ExchangeIntermediate::processPayloads(IkeInMessage& message) {
  wire().inProcessing = true;
  wire().incoming = {};
  Ike2ExchangeCreateIkeSa::processPayloads(message);
  wire().inProcessing = false;
}

bool Ike2ExchangeIntermediate::invalidMessage(IkeInMessage& message) {
  // Only an error of a message that opened under the SA's keys is the peer's: anyone on the path who saw the SPIs
  // can send the rest, and it must neither end the set-up nor cost the genuine message its slot.
  if (message.hasError() && status_ == 0 && (message.status() & 15) >= IKE_MSG_STATE_PROTECTED)
    setStatus(ike_xchg_status(message.errorCode(), message.notification()), 0);
  // A responder's exchange made for a message that fails stays for the genuine one (destroyed unstarted, it would
  // count as failed and end the SA).
  if (responder() && !started()) markStarted();
  return Ike2ExchangeCreateIkeSa::invalidMessage(message);
}

uint32_t Ike2ExchangeIntermediate::compareWithRequest(IkeInMessage&) {
  return responder() && status_ == STATUS_PARKED ? 2 : 0;
}

bool Ike2ExchangeIntermediate::hasWork() const {
  if (responder() && status_ == STATUS_PARKED) return true;
  return Ike2ExchangeCreateIkeSa::hasWork();
}

void Ike2ExchangeIntermediate::toResponseSection() { tablePosition = RESPONSE_SECTION; }
void Ike2ExchangeIntermediate::toEndSection() { tablePosition = END_SECTION; }

Ike2ChildMessage Ike2ExchangeIntermediate::buildMessage() {
  Ike2ChildMessage m;
  if (addKe_ == 0) return m;
  // The responder derives the shared secret as it builds its value.
  const Ike2KeBuildResult built = ike2_append_ke(ke_, responder(), m);
  if (built.code != 0)
    setStatus(ike_xchg_status(IKE_XCHG_CRYPTO_FAILED, IKE2_INT_DETAIL_SECRET), static_cast<uint32_t>(built.detail));
  return m;
}

uint32_t Ike2ExchangeIntermediate::takeMessage(const Ike2ChildMessage& message) {
  std::vector<Ike2ChildMessage::Payload> list;
  if (!message.payloads(list)) return INVALID_LENGTH;
  const IkeAlgId wanted = ke_.method;
  bool ke_seen = false;
  for (const auto& p : list) {
    if (p.type == IKE2_PAYLOAD_NOTIFY) {
      Ike2NotifyView n;
      if (!ike2_read_notify(p.whole, n)) return INVALID_LENGTH;
      if (responder() || n.type >= FIRST_STATUS_TYPE) continue;
      notifications[0] = n.type;
      setStatus(ike_xchg_status(IKE_XCHG_PEER_ERROR, n.type), 0);
      return 0;
    }
    if (p.type != IKE2_PAYLOAD_KE) continue;
    if (addKe_ == 0 || ke_seen) return INVALID_KE;
    ke_seen = true;
    bool taken = false;
    if (const uint32_t error = ike2_take_ke_value(ke_, p.whole, responder(), taken)) return error;
    if (ke_.method != wanted) return INVALID_KE;
  }
  if (addKe_ != 0 && ke_.peerValue == nullptr) return INVALID_KE;
  if (responder()) return 0;
  // The peer's value lives in the message: the initiator's secret is computed now.
  if (addKe_ != 0 && ke_.secret == 0) {
    if (const int32_t rc = ike2_ke_derive(ke_); rc != 0) {
      setStatus(ike_xchg_status(IKE_XCHG_CRYPTO_FAILED, IKE2_INT_DETAIL_SECRET), static_cast<uint32_t>(rc));
      return 0;
    }
  }
  answered_ = true;
  return 0;
}

bool Ike2ExchangeIntermediate::intAuthOutgoing(IkeOutMessage& m, uint32_t sk_position) {
  Ike2SkCipher* cipher = ike2_sk_cipher(*sa());
  const auto header_at = static_cast<uint32_t>(m.header() - m.data());
  const uint32_t iv = cipher != nullptr ? cipher->ivLength() : 0;
  const uint32_t inner = sk_position + SK_HEADER + iv;
  Ike2IntAuthMessage message;
  if (cipher != nullptr && sk_position >= header_at + IKE_HEADER && inner <= m.length()) {
    message.head = m.header();
    message.headLength = sk_position - header_at;
    message.firstInner = m.data()[sk_position];
    message.critical = m.data()[sk_position + 1];
    message.inner = m.data() + inner;
    message.innerLength = m.length() - inner;
  }
  const bool from_initiator = !responder();
  std::vector<uint8_t>& running = from_initiator ? intAuth_.initiator : intAuth_.responder;
  if (ike2_intauth_update(running, message, ike2_intauth_prf(ikeSa()->vuzaro(), record_->skp[from_initiator ? 0 : 1])))
    return true;
  setStatus(ike_xchg_status(IKE2_INT_STATUS_FAILED, IKE2_INT_DETAIL_INTAUTH), 0);
  return false;
}

bool Ike2ExchangeIntermediate::intAuthIncoming(const IkeInMessage& m) {
  Ike2SkCipher* cipher = ike2_sk_cipher(*sa());
  const uint8_t* h = m.header();
  const uint32_t length = m.length() - m.headerOffset();
  uint32_t sk = 0, inner = 0, inner_length = 0;
  Ike2IntAuthMessage message;
  if (cipher != nullptr && m.state() == IKE_MSG_STATE_PROTECTED &&
      locate_inner(h, length, cipher->ivLength(), sk, inner, inner_length)) {
    message.head = h;
    message.headLength = sk;
    message.firstInner = h[sk];
    message.critical = h[sk + 1];
    message.inner = h + inner;
    message.innerLength = inner_length;
  }
  const bool from_initiator = responder();
  std::vector<uint8_t>& running = from_initiator ? intAuth_.initiator : intAuth_.responder;
  if (ike2_intauth_update(running, message, ike2_intauth_prf(ikeSa()->vuzaro(), record_->skp[from_initiator ? 0 : 1])))
    return true;
  setStatus(ike_xchg_status(IKE2_INT_STATUS_FAILED, IKE2_INT_DETAIL_INTAUTH), 0);
  return false;
}

bool Ike2ExchangeIntermediate::updateKeys() {
  if (keysUpdated_ || addKe_ == 0) return true;
  if (ke_.secret == 0) {
    setStatus(ike_xchg_status(IKE2_INT_STATUS_FAILED, IKE2_INT_DETAIL_SECRET), 0);
    return false;
  }
  Ike2Sa* sa = ikeSa();
  const Ike2Nonces nonces{record_->nonces.data(), static_cast<uint32_t>(record_->nonces.size()),
                          record_->initiatorNonceLength};
  Ike2IkeKeyInput input;
  input.responder = responder();
  input.localSpi = wire_spi(sa->localSpi());
  input.remoteSpi = wire_spi(sa->peerSpi());
  uint64_t skp[2] = {};
  const int32_t rc = ike2_intermediate_update_keys(sa->vuzaro(), ke_.secret, nonces, input, &skp);
  if (rc != 0) {
    ike_zp_close(&skp[0]);
    ike_zp_close(&skp[1]);
    setStatus(ike_xchg_status(IKE2_INT_STATUS_FAILED, IKE2_INT_DETAIL_KEYS), static_cast<uint32_t>(rc));
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    ike_zp_close(&record_->skp[i]);
    record_->skp[i] = skp[i];
  }
  record_->lastAddKe = addKe_;
  keysUpdated_ = true;
  return true;
}

void Ike2ExchangeIntermediate::fillRecord(Ike2InitHandOver& record, uint32_t next_message_id) {
  // The flag words as IKE_SA_INIT left them (received messages rewrite their low halves).
  flags = (flags & ~0xFFFFu) | initFlags_;
  flags2 = (flags2 & ~0xFFFFu) | initFlags2_;
  std::copy(initConditions_, initConditions_ + 6, conditions);
  record_->intAuthInitiator = intAuth_.initiator;
  record_->intAuthResponder = intAuth_.responder;
  record_->intAuth = ike2_intauth_for_auth(intAuth_, next_message_id);
  move_record(record, *record_);
  record.init = this;
  record.responder = responder();
}

bool Ike2ExchangeIntermediate::handOver(IkeInMessage& message) {
  if (!responder() || slot_ == nullptr || status_ != STATUS_PARKED) return false;
  const uint8_t type = message.exchangeType();
  if (!ike2_intermediate_accepts(negotiated_, addKe_, type)) return false;
  Ike2Sa::ExchangeMaker maker =
      Ike2Sa::exchangeMaker(type == IKE2_TYPE_INTERMEDIATE ? IKE2_CLASS_INTERMEDIATE : IKE2_CLASS_AUTH);
  if (maker == nullptr) return false;
  Ike2Sa* sa = ikeSa();
  // The puzzle IKE_SA_INIT gave for IKE_AUTH (RFC 8019 7.2) is checked here, before the keys, as IKE_SA_INIT
  // checks it for an IKE_AUTH straight after it: running IKE_INTERMEDIATE first spares no initiator its solution.
  if (type == IKE2_TYPE_AUTH) {
    const Ike2InitHandOver& r = *record_;
    const uint32_t nr = std::min<uint32_t>(r.initiatorNonceLength, static_cast<uint32_t>(r.nonces.size()));
    if (!ike2_init_auth_puzzle_solved(*sa, message, r.puzzlePrf, r.puzzleDifficulty, r.nonces.data() + nr,
                                      static_cast<uint32_t>(r.nonces.size()) - nr, (r.peerFeatures & 1) != 0))
      return false;
  }
  // The next request is protected with the keys of this key exchange. Until one opens under them the message may
  // be anyone's, and its exchange type must not choose the successor: a forgery of the other type would leave the
  // genuine request a slot that refuses it. The keys are updated once; a forgery leaves this exchange waiting.
  status_ = 0;
  if (!updateKeys()) return false;
  if (!ike2_request_opens_under_keys(*sa, message)) {
    status_ = STATUS_PARKED;
    return false;
  }
  Ike2InitHandOver record;
  fillRecord(record, messageId() + 1);
  // Checked on a copy only: the successor takes its addresses from the first request that opens under the SA's keys
  // as it receives it.
  Ike2Exchange* next = ike2_init_make_next(*sa, maker, nullptr, record);
  if (next == nullptr) {
    move_record(*record_, record);
    status_ = STATUS_PARKED;
    return false;
  }
  passSlotTo(next);
  IkeExchange::destroy(this);
  return true;
}

void Ike2ExchangeIntermediate::handOverAsInitiator() {
  Ike2Sa* sa = ikeSa();
  const bool more = ike2_next_addke(negotiated_, addKe_) != 0;
  Ike2Sa::ExchangeMaker maker = Ike2Sa::exchangeMaker(more ? IKE2_CLASS_INTERMEDIATE : IKE2_CLASS_AUTH);
  if (maker == nullptr || slot_ == nullptr) {
    sa->noteFailure(ike_reason(IKE2_REASON_BAD_CLASS));
    return;
  }
  Ike2InitHandOver record;
  fillRecord(record, messageId() + 1);
  Ike2Exchange* next = ike2_init_make_next(*sa, maker, request_, record);
  if (next == nullptr) {
    sa->noteFailure(ike_reason(IKE2_REASON_BAD_CLASS));
    return;
  }
  // The request goes on with the successor, which takes the next message ID in this exchange's slot.
  if (!passRequestTo(next)) return;
  if (!sa->isDying()) sa->runEvents(IkeBitRequest::forBit(IKE_BIT_START_NEXT_EXCHANGE), 0);
}

Ike2Exchange* ike2_make_intermediate_exchange(Ike2Sa& sa, IkeRequest* request) {
  return new Ike2ExchangeIntermediate(&sa, request);
}

void ike2_register_intermediate_exchange() {
  Ike2Sa::registerExchange(IKE2_CLASS_INTERMEDIATE, &ike2_make_intermediate_exchange);
}
