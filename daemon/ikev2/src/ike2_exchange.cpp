#include <wire/bytes.h>
#include <ike/notify_names.h>
#include <ikev2/payloads/ike2_wire_types.h>
#include <ikev2/ike2_exchange.h>

#include <ike/bindings.h>
#include <ikev2/payloads/ike2_notify.h>
#include <ike/ike_engine.h>
#include <ike/ike_requests.h>
#include <ike/in_message.h>
#include <ike/neighbours.h>
#include <ike/payload_table.h>
#include <ike/vendor_ids.h>
#include <ikev2/ike2_errors.h>
#include <ikev2/ike2_sa.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <algorithm>

namespace {

inline constexpr uint32_t PENDING = ike_xchg_status(IKE_XCHG_NOT_STARTED);
inline constexpr uint32_t RESTARTED = ike_xchg_status(IKE_XCHG_PARKED);
inline constexpr uint8_t FLAG_INITIATOR = 0x08;
inline constexpr uint8_t FLAG_RESPONSE = 0x20;
// Error notifications that end the IKE SA when the exchange sent them.
inline constexpr uint16_t NOTIFY_UNSUPPORTED_CRITICAL = IKE2_N_UNSUPPORTED_CRITICAL_PAYLOAD;
inline constexpr uint16_t NOTIFY_AUTHENTICATION_FAILED = IKE2_N_AUTHENTICATION_FAILED;
inline constexpr uint32_t DYING_BAD_SYNTAX = 0x990010;
inline constexpr uint32_t DYING_AUTH_FAILED = 0x730018;
// The reason the SA database gets for a Child SA that its failed exchange had installed.
inline constexpr uint8_t CHILD_DELETE_REASON = 6;
inline constexpr uint8_t TRANSPORT_UDP = 17;
inline constexpr uint8_t TRANSPORT_TCP = 6;

void mark_sa_dying(IkeSa* sa, uint32_t reason) {
  if (sa->markDying(reason)) ike_engine_kill_sa(*sa->engine(), sa, reason);
}

}  // namespace

const uint8_t* ike2_find_payload(const uint8_t* message, uint32_t length, uint8_t type, uint16_t notify_type,
                                 const uint8_t* after) {
  if (message == nullptr || length < IKE_HEADER_LENGTH) return nullptr;
  // The header's length bounds the walk when it is shorter than what was received.
  const uint32_t declared = wire::load_be32(message + 24);
  const uint32_t end = declared >= IKE_HEADER_LENGTH && declared < length ? declared : length;
  uint32_t next = message[16];
  uint32_t at = IKE_HEADER_LENGTH;
  bool past_start = after == nullptr;
  while (next != 0 && end - at >= 5) {
    const uint8_t* payload = message + at;
    const uint32_t payload_length = uint32_t(payload[2]) << 8 | payload[3];
    if (payload_length < 5 || payload_length > end - at) break;
    if (past_start && next == type) {
      if (type != IKE2_PAYLOAD_NOTIFY) return payload;
      if (ike2_check_notify_payload(payload, payload_length) == 0 &&
          (uint32_t(payload[6]) << 8 | payload[7]) == notify_type)
        return payload;
    }
    if (payload == after) past_start = true;
    next = payload[0];
    at += payload_length;
  }
  return nullptr;
}

bool ike2_finalize_header(uint8_t* buffer, uint32_t length, bool sa_responder, bool response) {
  if (buffer == nullptr || length < IkeOutMessage::MARKER_ROOM + IKE_HEADER_LENGTH) return false;
  uint8_t* header = buffer + IkeOutMessage::MARKER_ROOM;
  uint8_t flags = header[19];
  if (!sa_responder) flags |= FLAG_INITIATOR;
  if (response) flags |= FLAG_RESPONSE;
  header[19] = flags;
  const uint32_t ike_length = length - IkeOutMessage::MARKER_ROOM;
  header[24] = static_cast<uint8_t>(ike_length >> 24);
  header[25] = static_cast<uint8_t>(ike_length >> 16);
  header[26] = static_cast<uint8_t>(ike_length >> 8);
  header[27] = static_cast<uint8_t>(ike_length);
  return true;
}

Ike2Exchange::Ike2Exchange(Ike2Sa* sa, IkeRequest* request) : IkeExchange(sa, 0, request) {}

Ike2Exchange::~Ike2Exchange() {
  if (slot_ != nullptr && slot_->exchange() == this) settleWithSa();
  for (auto& [block, length] : buffers_) ike_neighbours().dataBlocks.EM_FreeData(block);
  buffers_.clear();
}

void Ike2Exchange::settleWithSa() {
  Ike2Sa* sa = ikeSa();
  const uint32_t code = statusCode();
  const bool not_failed = status_ == 0 || status_ == PENDING || status_ == RESTARTED;
  const bool initiator = !responder();
  if (not_failed && stage() >= 1 && sa->state() >= 0x10) {
    // Only a message that opened under the SA's keys is the peer's: anyone on the path who knows the SPIs can send
    // a request under the next ID in the clear or with a wrong ICV, and its exchange, left pending, must not keep
    // a dead peer's SA alive. The set-up exchanges carried in the clear have no such message to wait for.
    if (authenticated_ || carriedInTheClear_) {
      const uint64_t now = sa->engine()->now();
      if (sa->stateAtLeast(0xF9)) {
        // The peer answered after a quiet spell: the SA database's dead-peer detection of its IPsec SAs stops.
        const uint32_t idle = ZOZIDUV::server.IKE.DPD_IDLE_TIME.get();
        const uint32_t last = sa->lastCheckTime();
        if (idle != 0 && last != 0 && now >= static_cast<uint64_t>(last) + idle)
          ike_neighbours().sadb.sadbStopDpd(sa->localSpi(), 0,
                                            static_cast<uint32_t>(std::max<int32_t>(sa->logLevel(), 0)), 1);
      }
      // The exchange proves the peer alive: the liveness checks count from now.
      if (sa->stateAtLeast(0xF7)) sa->noteActivity(now);
    }
  } else if (notifications[0] != 0) {
    const uint16_t sent = notifications[0];
    if (sent == NOTIFY_UNSUPPORTED_CRITICAL || sent == IKE_NOTIFY_MALFORMED)
      mark_sa_dying(sa, DYING_BAD_SYNTAX);
    else if (sent == NOTIFY_AUTHENTICATION_FAILED)
      mark_sa_dying(sa, DYING_AUTH_FAILED);
  } else if (!not_failed && code < IKE_XCHG_PEER_ERROR) {
    auto* window_slot = dynamic_cast<Ike2WindowSlot*>(slot_);
    if (window_slot != nullptr && window_slot->fatal) mark_sa_dying(sa, status_);
    // A request that went out and failed otherwise than by a timeout had its answer: the peer keeps that answer
    // for the ID and would repeat it to a new request under the same ID, so the ID is spent.
    const bool answered =
        window_slot != nullptr && (window_slot->out.flags & IkeOutMessage::SENT) != 0 && code != IKE_XCHG_TIMEOUT;
    // The synchronisation exchange of the last-reply slot holds no ID of the window.
    if (initiator && !answered && window_slot != nullptr && window_slot->tag == IKE2_SLOT_OWN &&
        window_slot != &sa->ownWindow.lastReplySlot()) {
      // The newest ID goes back so that the next request reuses it; an older one leaves a gap the peer would
      // wait on for ever, so the SA ends.
      if (!sa->ownWindow.giveBackId(messageId_)) mark_sa_dying(sa, status_);
    }
  }
  if (code == IKE2_XCHG_MID_SYNC && request_ != nullptr) {
    IkeRequest* request = request_;
    request_ = nullptr;
    sa->finishHandler(request, true);
  }
}

bool Ike2Exchange::isFailed() const {
  if (status_ == 0 || status_ == PENDING) return false;
  if (table != nullptr && ike_table_at_end(*this)) return false;
  const uint32_t code = statusCode();
  if (code < IKE_XCHG_PEER_ERROR) return true;
  if (code <= IKE2_XCHG_PEER_ERROR_LAST) return false;
  return (flags & IKE_XCHG_NOTIFY_SENT) == 0;
}

bool Ike2Exchange::completed() const {
  // The refusal of a request is an answer too: the table still builds the response with the error notification.
  if (responder() && (flags & IKE2_XCHG_ERROR_NOTIFY) != 0 && notifications[0] != 0 && pendingQuery == nullptr &&
      (table == nullptr || !ike_table_at_end(*this)))
    return false;
  return IkeExchange::completed();
}

void Ike2Exchange::messageAuthenticated(IkeInMessage& message) {
  // A request or a response of the peer, either role: the exchange may count as a sign of the peer's life.
  authenticated_ = true;
  if (!responder()) return;
  // An exchange that a set-up step handed its slot to was made before any request for it had opened, and until
  // one does it answers from the SA's own endpoints: the addresses come from the first request that opened under
  // the SA's keys (a peer that floated to the NAT-T port with it is answered there), never from a forgery sent
  // under the same ID from elsewhere. Over TCP it answers on the SA's connection.
  if (!ownAddresses_ && message.localEndpoint().protocol != TRANSPORT_TCP) {
    const IkeEndpointRecord& local = message.localEndpoint();
    const IkeEndpointRecord& remote = message.peerEndpoint();
    setAddresses(IkeEndpoint{local.address, local.port, local.protocol == 0 ? TRANSPORT_UDP : local.protocol},
                 IkeEndpoint{remote.address, remote.port, remote.protocol == 0 ? TRANSPORT_UDP : remote.protocol});
  }
  // A repetition of this request is now a retransmission, and the window moves on past it.
  ikeSa()->peerWindow.completeRequestId(this);
  // What a repetition must be to be answered again.
  if (auto* slot = dynamic_cast<Ike2WindowSlot*>(slot_)) slot->recordAnswered(messageId_, message);
}

bool Ike2Exchange::versionAcceptable(IkeInMessage& message) { return checkExchangeType(message); }

bool Ike2Exchange::checkExchangeType(IkeInMessage& message) {
  if (message.length() < static_cast<uint32_t>(message.headerOffset()) + IKE_HEADER_LENGTH) {
    message.setError(IKE_MSG_SHORT_FOR_HEADER, 0);
    return false;
  }
  if (message.exchangeType() != wireType()) {
    message.setError(IKE2_MSG_INVALID_EXCHANGE_TYPE, 0, 0);
    return false;
  }
  return IkeExchange::versionAcceptable(message);
}

bool Ike2Exchange::finalizeHeader(IkeOutMessage& message) const {
  return ike2_finalize_header(message.data(), message.length(), (sa_->flags() & IKE_SA_RESPONDER) != 0, responder());
}

const uint8_t* Ike2Exchange::findPayload(const IkeInMessage& message, uint8_t type, uint16_t notify_type,
                                         const uint8_t* after) const {
  if (message.length() < message.headerOffset()) return nullptr;
  return ike2_find_payload(message.header(), message.length() - message.headerOffset(), type, notify_type, after);
}

IkeEndpoint Ike2Exchange::localEndpoint() const { return ownAddresses_ ? localAddress_ : sa_->localEndpoint(); }
IkeEndpoint Ike2Exchange::peerEndpoint() const { return ownAddresses_ ? remoteAddress_ : sa_->peerEndpoint(); }

void Ike2Exchange::setAddresses(const IkeEndpoint& local, const IkeEndpoint& remote) {
  if (!responder()) return;
  localAddress_ = local;
  remoteAddress_ = remote;
  ownAddresses_ = true;
}

void Ike2Exchange::offerFeatures() {
  announcedFeatures |= 0x1;
  if (sa_->kind() == IKE_SA_KIND_DIZO2) announcedFeatures |= 0x8001;
}

void Ike2Exchange::acceptFeatures(uint32_t request_features) {
  announcedFeatures = 0;
  uint32_t sa_flags = sa_->saFlags() | request_features;
  if ((request_features & 0x1) != 0) sa_flags &= ~0x4000u;
  sa_->setSaFlags(sa_flags);
  announcedFeatures = request_features & 0x8001;
  // A peer that speaks the policy-server protocol makes this a policy-server SA (the kind is set only once).
  if ((request_features & 0x8000) != 0) sa_->setKind(IKE_SA_KIND_DIZO2);
  enabledFeatures |= announcedFeatures;
}

void Ike2Exchange::takeFeatures(IkeInMessage& message) {
  const uint32_t vendor = message.peerVendorFlags;
  if (vendor == 0) return;
  (void)addFeatures(vendor);
  // The version travels in the own product's ID only; a message without it leaves the one known.
  if ((vendor & 1u << (IKE_VID_OWN_PRODUCT - 1)) != 0 && message.conditions[0] != 0) {
    conditions[0] = message.conditions[0];
    sa_->setPeerVersion(message.conditions[0]);
  }
}

uint8_t Ike2Exchange::saCondition(uint32_t kind) const {
  switch (kind) {
    case 8:
      return 4;
    case 9:
      return 0;
    case 10:
      return 3;
    case 19:
      return 2;
    default:
      return IkeExchange::saCondition(kind);
  }
}

void Ike2Exchange::writeReport() {
  if (stage() >= 1) applyWindowSizes();
  IkeExchange::writeReport();
}

void Ike2Exchange::initFromRequest(Ike2Sa*, IkeRequest*) {}

void Ike2Exchange::applyWindowSizes() {
  Ike2Sa* sa = ikeSa();
  sa->ownWindow.resizeWindow(initiatorWindowSize, true);
  sa->peerWindow.resizeWindow(responderWindowSize, true);
}

Ike2Sa* Ike2Exchange::ikeSa() const { return static_cast<Ike2Sa*>(sa_); }

void Ike2Exchange::keepBuffer(uint8_t* block, uint32_t length) {
  if (block != nullptr) buffers_.emplace_back(block, length);
}

Ike2ExchangeCreateIkeSa::~Ike2ExchangeCreateIkeSa() = default;

bool Ike2ExchangeCreateIkeSa::passRequestTo(Ike2Exchange* next) {
  Ike2Sa* sa = ikeSa();
  request_ = nullptr;
  IkeExchangeSlot* slot = slot_;
  slot->unbind();
  sa->exchangeFinished(slot);
  sa->ownWindow.completeRequestId(this);
  if (!sa->ownWindow.allocateRequestId(next)) {
    IkeExchange::destroy(next);
    sa->noteFailure(ike_reason(IKE2_REASON_NO_EXCHANGE));
    return false;
  }
  next->initFromRequest(sa, next->request());
  return true;
}

void Ike2ExchangeCreateIkeSa::passSlotTo(Ike2Exchange* next) {
  Ike2Sa* sa = ikeSa();
  sa->peerWindow.completeRequestId(this);
  IkeExchangeSlot* slot = slot_;
  slot->unbind();
  slot->bind(next);
  next->initFromRequest(sa, nullptr);
}

void Ike2ExchangeCreateIkeSa::writeReport() {
  if (reportWritten_) return;
  reportWritten_ = true;
  Ike2Exchange::writeReport();
}

Ike2ExchangeCreateSa::~Ike2ExchangeCreateSa() {
  const bool never_ran = status_ == PENDING || status_ == RESTARTED;
  if (!isFailed() && !never_ran) return;
  // Nothing of a failed exchange stays: installed Child SAs are deleted, reserved SPIs go back.
  const bool installed = (flags & IKE2_XF_CHILD_INSTALLED) != 0;
  for (uint32_t i = 0; i < 3; ++i) {
    Ike2ChildSaRecord& record = children()[i];
    if (record.inSpi == 0) continue;
    if (installed)
      ike_neighbours().sadb.sadbDeleteInSa(i, record.inSpi, CHILD_DELETE_REASON);
    else
      ike_fwd_release_spi(i, record.inSpi);
    record.inSpi = 0;
  }
}

void Ike2ExchangeCreateSa::addIpcompOffer(uint32_t algorithm, uint32_t cpi) {
  const std::pair<uint32_t, uint32_t> offer{algorithm, cpi};
  if (std::find(ipcompOffers_.begin(), ipcompOffers_.end(), offer) != ipcompOffers_.end()) return;
  ipcompOffers_.push_back(offer);
}

void Ike2ExchangeCreateSa::deleteChildSpis(uint32_t reason) {
  IkeSpiLists spis;
  for (uint32_t i = 0; i < 3; ++i) {
    if (children()[i].inSpi != 0) spis.spis[i].push_back(children()[i].inSpi);
  }
  IkeRequestDeleteIPsecSa request(reason, std::move(spis));
  // A heap copy, which a dying SA rejects (and so frees) at once.
  if (IkeEvent* copy = request.clone()) sa_->postEvent(copy, 0);
}
