#include <wire/bytes.h>
#include <ike/bindings.h>
#include <ike/ike_address_pair.h>
#include <ike/exchange.h>
#include <ike/ike_creation.h>
#include <ike/ike_engine.h>
#include <ike/ike_receive.h>
#include <ike/ike_sa.h>
#include <ike/in_message.h>
#include <ike/out_message.h>
#include <ike/payload_print.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

inline constexpr int32_t LEVEL_DETAILS = 2;
inline constexpr int32_t LEVEL_VERBOSE = 3;
// saFlags: IKE fragmentation negotiated, and in use; flags bit 4: the SA runs over TCP.
inline constexpr uint32_t SA_FRAGMENTATION = 0x200;
inline constexpr uint32_t SA_FRAGMENTING = 0x200000;
inline constexpr uint16_t SA_USES_TCP = 0x0010;
inline constexpr uint32_t SA_ALT_ENDPOINTS = 0x4000;
inline constexpr uint8_t STATE_WAIT_TCP = 0x10;
// Fragmentation starts after this many unanswered sends.
inline constexpr uint8_t SENDS_BEFORE_FRAGMENTING = 3;
// A gateway whose port record names no NAT-T port is taken to listen on the standard one.
inline constexpr uint16_t DEFAULT_GATEWAY_NATT_PORT = 4500;

// Handed over once before the first send (and again by a test); read on the engine's threads afterwards.
std::optional<IkeSendHooks> g_hooks;

const IkeSendHooks& hooks() {
  if (!g_hooks) {
    std::fprintf(stderr, "IKE: the engine sent before it got its transport\n");
    std::abort();
  }
  return *g_hooks;
}

IkeEndpointRecord record_of(const IkeEndpoint& e) { return IkeEndpointRecord{e.address, e.port, e.protocol, 0}; }

bool transport_send(const IkeEndpoint& remote, const IkeEndpoint& local, const uint8_t* bytes, uint32_t length) {
  if (length > 0xFFFF) return false;
  const auto n = static_cast<uint16_t>(length);
  return hooks().send(record_of(remote), record_of(local), bytes, n);
}

void tcp_connect(uint64_t spi, const IkeEndpoint& remote, uint32_t local_address) {
  ike_send_tcp_connect(spi, record_of(remote), local_address);
}

void log_message(IkeSa* sa, uint32_t id, const std::string& text) {
  if (sa->engine()->log) sa->engine()->log(id, text);
}

// The one-line description of a message being sent: endpoints and header.
std::string summary_of(const IkeEndpoint& local, const IkeEndpoint& peer, const uint8_t* header) {
  char endpoints[96];
  ike_format_endpoints(endpoints, sizeof(endpoints), record_of(peer), record_of(local), 1);
  char tag[100];
  ike_format_message_tag(header, tag, sizeof(tag), false, 1, 0);
  return std::string(endpoints) + tag;
}

// A fragment's payloads as the message log shows them: those in front of its Encrypted Fragment payload (the
// first fragment's clear payloads), then "EF", whose content the message's own line gave already.
std::string fragment_text(const IkeOutMessage& message, const IkeOutFragment& fragment) {
  IkeLogText log;
  log.verbosity = message.text.verbosity;
  const uint32_t start = IkeOutMessage::MARKER_ROOM + IKE_HEADER_LENGTH;
  if (log.verbosity == 0 || fragment.buffer == nullptr || fragment.length < start) return "";
  uint32_t next = fragment.buffer[IkeOutMessage::MARKER_ROOM + 16], at = start;
  while (next != 0 && fragment.length - at >= 4) {
    const uint32_t length = wire::load_be16(fragment.buffer + at + 2);
    if (length < 4 || length > fragment.length - at) break;
    if (next == 53) {
      log.text += ike_payload_short_name(next, 2, "EF");
      break;
    }
    ike_log_append_payload(fragment.buffer + at, length, next, log, 2, message.features, nullptr, true);
    next = fragment.buffer[at];
    at += length;
  }
  return log.text;
}

// Arms the slot's timer for the next send of the message or, at the retransmit deadline, the exchange's time-out.
void arm_retransmit_timer(IkeExchangeSlot& slot, const IkeOutMessage& message, uint64_t deadline, uint64_t now,
                          bool to_deadline) {
  uint64_t interval;
  if (to_deadline) {
    interval = deadline > now ? deadline - now : 1;
  } else if ((message.flags & IkeOutMessage::EVERY_SECOND) != 0) {
    interval = 1;
  } else {
    const bool side = slot.exchange() == nullptr ? false : !slot.exchange()->responder();
    interval = ike_retransmit_interval(side, message.sendCount);
  }
  if (deadline < now + interval) interval = deadline > now ? deadline - now : 1;
  slot.cancelTimer();
  slot.startTimer(static_cast<uint32_t>(interval));
}

}  // namespace

void ike_send_set_hooks(const IkeSendHooks& hooks) { g_hooks.emplace(hooks); }

void ike_send_release_hooks() { g_hooks.reset(); }

bool ike_send_raw(const IkeEndpoint& remote, const IkeEndpoint& local, const uint8_t* bytes, uint16_t length) {
  return transport_send(remote, local, bytes, length);
}

void ike_send_tcp_connect(uint64_t sa_handle, const IkeEndpointRecord& remote, uint32_t local_address) {
  hooks().tcpConnect(sa_handle, remote, local_address);
}

uint32_t ike_retransmit_interval(bool initiator_side, uint32_t send_count) {
  static constexpr uint32_t kInitiator[] = {1, 1, 1, 1, 2, 2, 2, 3, 3, 5};
  static constexpr uint32_t kResponder[] = {2, 4, 16};
  if (initiator_side) return kInitiator[std::min<uint32_t>(send_count, 9)];
  return kResponder[std::min<uint32_t>(send_count, 2)];
}

// ---------------------------------------------------------------------------------------------------------------
// The message buffer

void IkeOutMessage::freeFragments() {
  for (IkeOutFragment& f : fragments_) std::free(f.buffer);
  fragments_.clear();
}

void IkeOutMessage::clear() {
  std::free(buffer_);
  buffer_ = nullptr;
  freeFragments();
  length_ = capacity_ = growthStep_ = 0;
  flags = 0;
  sendCount = 0;
  payloadStart = 0;
  lastSendTime = 0;
  text.text.clear();
  text.item_state = 0;
  innerText.text.clear();
  innerText.item_state = 0;
  plainCopy.clear();
  plainSkOffset = 0;
}

void IkeOutMessage::moveFrom(IkeOutMessage& other) {
  if (&other == this) return;
  clear();
  buffer_ = other.buffer_;
  length_ = other.length_;
  capacity_ = other.capacity_;
  growthStep_ = other.growthStep_;
  fragments_ = std::move(other.fragments_);
  other.fragments_.clear();
  flags = other.flags;
  sendCount = other.sendCount;
  payloadStart = other.payloadStart;
  features = other.features;
  lastSendTime = other.lastSendTime;
  text = other.text;
  innerText = other.innerText;
  plainCopy = std::move(other.plainCopy);
  plainSkOffset = other.plainSkOffset;
  other.buffer_ = nullptr;
  other.clear();
}

void IkeOutMessage::setFragments(std::vector<IkeOutFragment> fragments) {
  freeFragments();
  fragments_ = std::move(fragments);
}

bool IkeOutMessage::reset(IkeExchange& exchange, IkeBuildCursor& cursor) {
  clear();
  cursor = IkeBuildCursor{};
  text.verbosity = exchange.text.verbosity;
  innerText.verbosity = exchange.text.verbosity;
  buffer_ = static_cast<uint8_t*>(std::calloc(64, 1));
  if (buffer_ == nullptr) return false;
  capacity_ = 64;
  length_ = MARKER_ROOM + 28;
  features = exchange.announcedFeatures | exchange.enabledFeatures;
  IkeSa* sa = exchange.sa();
  const bool created_here = (sa->flags() & IKE_SA_RESPONDER) == 0;
  uint8_t* h = header();
  const uint64_t own = sa->localSpi(), peer = sa->peerSpi();
  for (int i = 0; i < 8; ++i) {
    const auto own_byte = static_cast<uint8_t>(own >> (56 - 8 * i));
    const auto peer_byte = static_cast<uint8_t>(peer >> (56 - 8 * i));
    h[i] = created_here ? own_byte : peer_byte;
    h[8 + i] = created_here ? peer_byte : own_byte;
  }
  h[16] = 0;
  h[17] = sa->version();
  h[18] = exchange.wireType();
  h[19] = 0;
  cursor.writePosition = length_;
  return true;
}

bool IkeOutMessage::grow(uint32_t n) {
  uint64_t capacity = capacity_ + ((static_cast<uint64_t>(n) + 63) / 64) * 64;
  if (n <= 8) {
    capacity += growthStep_;
    // Small reservations grow the buffer faster each time, up to a step of 1 KiB.
    if (growthStep_ < 1024) growthStep_ = std::min<uint32_t>(growthStep_ + (64u << (growthStep_ / 64)), 1024);
  } else {
    growthStep_ = 0;
  }
  if (capacity > UINT32_MAX / 2) return false;
  auto* bigger = static_cast<uint8_t*>(std::realloc(buffer_, capacity));
  if (bigger == nullptr) return false;
  std::memset(bigger + capacity_, 0, capacity - capacity_);
  buffer_ = bigger;
  capacity_ = static_cast<uint32_t>(capacity);
  return true;
}

uint32_t IkeOutMessage::reserve(uint32_t n) {
  if (buffer_ == nullptr) return UINT32_MAX;
  if (capacity_ - length_ < n && !grow(n)) return UINT32_MAX;
  const uint32_t at = length_;
  length_ += n;
  return at;
}

uint32_t IkeOutMessage::insertPayload(uint8_t type, uint32_t position, uint32_t size) {
  if (buffer_ == nullptr || position < MARKER_ROOM + 28 || position > length_ || size < 4 || size > 0xFFFF)
    return UINT32_MAX;
  // The Next Payload byte that names the payload at the position: the header's, or that of the payload before.
  uint32_t previous = MARKER_ROOM + 16, at = MARKER_ROOM + 28;
  while (at < position) {
    if (length_ - at < 4) return UINT32_MAX;
    const uint32_t payload_length = static_cast<uint32_t>(buffer_[at + 2]) << 8 | buffer_[at + 3];
    if (payload_length < 4 || payload_length > position - at) return UINT32_MAX;
    previous = at;
    at += payload_length;
  }
  if (reserve(size) == UINT32_MAX) return UINT32_MAX;
  std::memmove(buffer_ + position + size, buffer_ + position, length_ - size - position);
  std::memset(buffer_ + position, 0, size);
  buffer_[position] = buffer_[previous];
  buffer_[position + 2] = static_cast<uint8_t>(size >> 8);
  buffer_[position + 3] = static_cast<uint8_t>(size);
  buffer_[previous] = type;
  payloadStart = position;
  return position;
}

// ---------------------------------------------------------------------------------------------------------------
// Sending

bool IkeExchange::sendMessage(IkeOutMessage& message, IkeExchangeSlot& slot, const IkeEndpoint& local,
                              const IkeEndpoint& peer, bool start_timer) {
  IkeSa* sa = sa_;
  IkeEngine& engine = *sa->engine();
  const uint64_t now = engine.now();
  const bool initiator_side = (flags & IKE_XCHG_RESPONDER) == 0;
  if (message.data() == nullptr) return true;
  if (message.lastSendTime == now) {
    // At most one send per slot and second.
    if (peer.protocol == 6 && slot.exchange() != nullptr && !slot.exchange()->responder()) {
      slot.cancelTimer();
      slot.startTimer(1);
    }
    return false;
  }
  const bool tcp = peer.protocol == 6;
  const uint32_t offset = tcp || local.port == ike_receive_natt_port() ? 0 : IkeOutMessage::MARKER_ROOM;
  message.flags |= IkeOutMessage::SENT;
  const bool first_send = message.sendCount == 0;
  const int32_t level = sa->logLevel();

  // Fragmentation: after three unanswered sends of a request, or for every message once it is in use.
  const uint32_t sa_flags = sa->saFlags();
  if (!tcp && sa->majorVersion() == 2 && (sa_flags & SA_FRAGMENTATION) != 0 && message.fragments().empty()) {
    const bool active = (sa_flags & SA_FRAGMENTING) != 0;
    if ((active || (initiator_side && message.sendCount >= SENDS_BEFORE_FRAGMENTING)) &&
        hooks().fragment(*this, message) && !message.fragments().empty()) {
      if (!active) {
        if (level > 0) log_message(sa, 68, "IKE\tNo reply from peer, activating IKE Fragmentation");
        sa->setSaFlags(sa->saFlags() | SA_FRAGMENTING);
      }
      message.sendCount = 1;
    }
  }

  const std::string summary = level > 0 ? summary_of(local, peer, message.data() + IkeOutMessage::MARKER_ROOM) : "";
  const bool fragmented = !message.fragments().empty();
  const bool resend = message.sendCount != 0 && !first_send;
  if (fragmented && level >= (resend ? LEVEL_VERBOSE : LEVEL_DETAILS)) {
    const std::string count = std::to_string(message.fragments().size());
    if (resend)
      log_message(sa, 67, "IKE\tRe-sending fragmented message (" + count + " fragments): " + summary);
    else
      log_message(sa, 66,
                  "IKE\tSending fragmented message (" + count + " fragments): " + summary + " " + message.text.text);
  }
  bool failed = false;
  const size_t pieces = fragmented ? message.fragments().size() : 1;
  for (size_t i = 0; i < pieces && !failed; ++i) {
    const uint8_t* bytes = fragmented ? message.fragments()[i].buffer : message.data();
    const uint32_t length = fragmented ? message.fragments()[i].length : message.length();
    if (bytes == nullptr || length < offset) {
      failed = true;
      break;
    }
    const bool sent = (!tcp || local.port != 0) && transport_send(peer, local, bytes + offset, length - offset);
    if (!sent) {
      failed = true;
      if (tcp) {
        if ((sa->flags() & SA_USES_TCP) != 0 && sa->state() != STATE_WAIT_TCP) {
          sa->setState(STATE_WAIT_TCP);
          tcp_connect(sa->localSpi(), peer, local.address);
          return true;
        }
        // The SA's handling of a lost connection takes it back to UDP; inside a handler it queues behind it.
        sa->runEvents(IkeBitRequest::forBit(IKE_BIT_NO_TCP_CONNECTION), 0);
        if (level >= LEVEL_DETAILS)
          log_message(sa, 62,
                      "IKE\tFailed to send message (no TCP connection with host " + ike_ipv4_text(peer.address) +
                          "): " + summary);
      } else if (level >= LEVEL_DETAILS) {
        log_message(
            sa, 62,
            "IKE\tFailed to send message (no valid socket for host " + ike_ipv4_text(peer.address) + "): " + summary);
      }
      break;
    }
    if (level >= (resend ? LEVEL_VERBOSE : LEVEL_DETAILS)) {
      if (!fragmented && resend)
        log_message(sa, 64, "IKE\tRe-sent message: " + summary);
      else if (!fragmented)
        log_message(sa, 61, "IKE\tSent message: " + summary + " " + message.text.text);
      else if (resend)
        log_message(sa, 65, "IKE\tRe-sent message fragment #" + std::to_string(i + 1) + ": " + summary);
      else
        log_message(sa, 63,
                    "IKE\tSent message fragment #" + std::to_string(i + 1) + ": " + summary + " " +
                        fragment_text(message, message.fragments()[i]));
    }
    sa->countSent(length - offset, fragmented, false);
    sa->engine()->stats.count(IkeStat::MessagesSent);
  }
  if (failed) {
    // The timer that fired for this send is spent and a first send never had one: without a new one the exchange
    // would neither be tried again nor time out. A connection this SA asked for sends again with its outcome; an SA
    // that never connects itself (a gateway's, whose client went) tries again each interval, so that its request
    // goes out once the peer has connected anew, and times out at the deadline when it never does.
    if (start_timer) arm_retransmit_timer(slot, message, retransmitDeadline(), now, false);
    return true;
  }
  // The shared pair's keep-alive holds back while IKE traffic flows on it (not for alternate endpoints).
  if (IkeAddressPair* pair = sa->addressPair(); pair != nullptr && (sa->saFlags() & SA_ALT_ENDPOINTS) == 0)
    pair->createdAt.store(static_cast<uint32_t>(now));
  if (message.sendCount != 0) {
    sa->countSent(0, false, true);
    sa->engine()->stats.count(IkeStat::MessagesResent);
  }
  message.lastSendTime = now;
  if (message.sendCount < 255) ++message.sendCount;

  if (start_timer) {
    // TCP is never retransmitted: its timer is only the exchange's time-out.
    const bool to_deadline = tcp && (local.port != 0 || (sa->flags() & SA_USES_TCP) == 0);
    arm_retransmit_timer(slot, message, retransmitDeadline(), now, to_deadline);
  }
  if (local.port == 0) {
    message.sendCount = 1;
  } else {
    // The texts served the first send's log line only; a stored reply keeps no memory for them.
    std::string().swap(message.text.text);
    std::string().swap(message.innerText.text);
  }
  return false;
}

uint16_t IkeExchange::requestPeerPort() const {
  // The gateway listens where its tunnel's port record says, whatever port this host took for NAT-T (another
  // setting, or one the system chose in client-only mode).
  if (const auto* creating = dynamic_cast<const IkeRequestCreateIkeSa*>(request_)) {
    if (const uint16_t port = creating->gatewayNattPort(sa_); port != 0) return port;
  }
  return DEFAULT_GATEWAY_NATT_PORT;
}

bool IkeExchange::selectPorts(IkeInMessage* message, bool force) {
  IkeEndpoint local = sa_->localEndpoint(), peer = sa_->peerEndpoint();
  const uint16_t natt = ike_receive_natt_port();
  if (peer.protocol == 6 || local.port == natt) return false;
  if (!force) {
    if (message == nullptr) return false;
    const uint8_t nat = message->conditions[3];
    if ((nat & 0xC0) == 0 || (nat & 0x3F) < 2) return false;
  }
  local.port = natt;
  if ((sa_->flags() & IKE_SA_RESPONDER) == 0) {
    peer.port = requestPeerPort();
  } else if (message != nullptr) {
    const IkeEndpointRecord& from = message->peerEndpoint();
    peer = IkeEndpoint{from.address, from.port, from.protocol == 0 ? uint8_t{17} : from.protocol};
  }
  sa_->updateAddresses(local, peer, this);
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// The slot's timer

void IkeExchangeSlot::moveFrom(IkeExchangeSlot& other) {
  if (&other == this) return;
  cancelTimer();
  exchangeNumber = other.exchangeNumber;
  messageId = other.messageId;
  kindRole = other.kindRole;
  purpose = other.purpose;
  exchange_ = other.exchange_;
  other.exchange_ = nullptr;
  if (exchange_ != nullptr) exchange_->slot_ = this;
  out.moveFrom(other.out);
  if (other.timerKey != 0) {
    const uint16_t queue = ike_timer_exchange_queue(sa_->localSpi());
    auto* from = static_cast<IkeTimerHolder*>(&other);
    if (sa_->engine()->timers.move(other.timerKey, queue, from, static_cast<IkeTimerHolder*>(this))) {
      timerKey = other.timerKey;
    } else {
      // It fired already: its event names the other slot, so it is dropped and this slot's timer fires at once.
      sa_->purgeTimerEvent(reinterpret_cast<uintptr_t>(from));
      startTimer(0);
    }
    other.timerKey = 0;
  }
}

void IkeExchangeSlot::startTimer(uint32_t seconds) {
  if (timerKey != 0) cancelTimer();
  timerKey =
      sa_->engine()->timers.add(seconds, ike_timer_exchange_queue(sa_->localSpi()), static_cast<IkeTimerHolder*>(this));
}

void IkeExchangeSlot::cancelTimer() {
  if (timerKey == 0) return;
  auto* owner = static_cast<IkeTimerHolder*>(this);
  if (!sa_->engine()->timers.cancel(&timerKey, ike_timer_exchange_queue(sa_->localSpi()), owner))
    sa_->purgeTimerEvent(reinterpret_cast<uintptr_t>(owner));
}

uint64_t IkeExchangeSlot::timerDue() const {
  return timerKey == 0 ? 0 : sa_->engine()->timers.base() + (timerKey >> 4);
}

void IkeExchangeSlot::onTimer() {
  const uint64_t due = timerDue();
  timerKey = 0;
  IkeExchange* exchange = exchange_;
  if (exchange == nullptr) {
    sa_->exchangeFinished(this);
    return;
  }
  if (kindRole == 255) {
    exchange->timeOut();
    sa_->exchangeFinished(this);
    return;
  }
  if (due >= exchange->retransmitDeadline()) {
    exchange->timeOut();
    sa_->onHandlerDone(exchange);
    return;
  }
  // A failed send is logged there and tried again by the retransmission timer.
  if ((out.flags & IkeOutMessage::SENT) != 0)
    (void)exchange->sendMessage(out, *this, exchange->localEndpoint(), exchange->peerEndpoint(), true);
}
