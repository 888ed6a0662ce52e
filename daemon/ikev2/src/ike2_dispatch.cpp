#include <wire/bytes.h>
#include <ikev2/ike2_dispatch.h>

#include <ike/exchange.h>
#include <ike/ike_engine.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/in_message.h>
#include <ikev2/ike2_exchange.h>
#include <ikev2/ike2_mid_sync_sa.h>
#include <ikev2/ike2_sa.h>
#include <logsink/network_limit.h>
#include <openssl/crypto.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

// MOBIKE: a peer that moved to an address it announced repeats its request from there (RFC 4555 3.5), and the
// reply must reach it there.
bool announced_by_peer(Ike2Sa& sa, uint32_t address) {
  if ((sa.saFlags() & IKE2_SA_MOBIKE) == 0) return false;
  for (size_t at = 0; at + 4 <= sa.peerExtraAddresses.size(); at += 4) {
    uint32_t announced = 0;
    std::memcpy(&announced, sa.peerExtraAddresses.data() + at, 4);
    if (announced == address) return true;
  }
  return false;
}

inline constexpr int32_t LEVEL_DETAILS = 2, LEVEL_VERBOSE = 3;
inline constexpr uint8_t kFlagInitiator = 0x08;
inline constexpr uint32_t LOG_RCVD_INVALID_FRAGMENT = 43;

std::atomic<Ike2PeerNotifier> g_notifier{nullptr};

IkeEndpoint endpoint_of(const IkeEndpointRecord& record) {
  return IkeEndpoint{record.address, record.port, record.protocol};
}

uint8_t phase_of(uint8_t state) { return state >= 0xF1 ? state : static_cast<uint8_t>(state & 0xF0); }
bool at_least(uint8_t state, uint8_t phase, uint8_t step) {
  return phase_of(state) >= phase && static_cast<uint8_t>(state | 0xF0) >= step;
}

void write_log(Ike2Sa& sa, uint32_t id, const std::string& text) {
  IkeEngine* engine = sa.engine();
  if (engine != nullptr && engine->log) engine->log(id, text);
}

class Dispatch {
public:
  Dispatch(Ike2Sa& sa, IkeInMessage& message) : sa_(sa), message_(message), mid_(message.messageId()) {}

  IkeExchange* run() {
    // A request is digested as it arrived, before anything (a MID sync test) decrypts it in place: a later
    // repetition is told from a forgery by it.
    if (!message_.isResponse()) message_.takeDigest();
    Ike2WindowSlot& own_sync = sa_.ownWindow.lastReplySlot();
    const bool own_sync_running = own_sync.exchange() != nullptr;
    uint32_t nonce = 0;
    if (ike2_is_mid_sync_request(sa_, message_, own_sync_running, &nonce)) return syncMessage(own_sync, nonce);
    if (own_sync_running) {
      ignored("IKE SA MIDs are being synced");
      return nullptr;
    }
    const bool response = message_.isResponse();
    Ike2MessageWindow& window = response ? sa_.ownWindow : sa_.peerWindow;
    Ike2WindowSlot* slot = window.slotForId(mid_);
    if (slot == nullptr) return response ? newResponse() : newRequest();
    return foundSlot(*slot, response);
  }

private:
  // A message-ID synchronisation message: the answer to our own request, a repetition of the last request
  // accepted (answered from its stored reply), or a new request served in the peer window's last-reply slot.
  IkeExchange* syncMessage(Ike2WindowSlot& own_sync, uint32_t nonce) {
    // Only the exchange that takes the message's values may let its sender move the SA.
    if (!sa_.stateAtLeastPhase(0, 0xF7) || (sa_.saFlags() & IKE2_SA_MID_SYNC) == 0) {
      sa_.heldSender.pending = false;
      inappropriate("IKE SA is not suited for MID sync");
      return nullptr;
    }
    if (message_.isResponse()) {
      if (IkeExchange* running = own_sync.exchange()) return running;
      sa_.heldSender.pending = false;
      inappropriate("IKE SA MID sync message is either old or erroneous");
      return nullptr;
    }
    Ike2WindowSlot& peer_sync = sa_.peerWindow.lastReplySlot();
    // A request with another nonce is a new synchronisation, whatever its message ID.
    if (mid_ == sa_.lastSyncId && peer_sync.out.length() != 0 && nonce == sa_.lastSyncNonce) {
      sa_.heldSender.pending = false;
      return foundSlot(peer_sync, false);
    }
    if (sa_.engine()->paused.load() != 0) {
      sa_.heldSender.pending = false;
      ignored("IKE is paused");
      return nullptr;
    }
    Ike2Sa::ExchangeMaker maker = Ike2Sa::exchangeMaker(IKE2_CLASS_INFO);
    Ike2Exchange* exchange = maker != nullptr ? maker(sa_, nullptr) : nullptr;
    if (exchange == nullptr) {
      sa_.heldSender.pending = false;
      invalid(IKE2_MSG_INVALID_EXCHANGE_TYPE, 0);
      return nullptr;
    }
    sa_.peerWindow.bindSyncSlot(exchange);
    sa_.lastSyncId = mid_;
    exchange->setMessageId(mid_);
    exchange->setAddresses(endpoint_of(message_.localEndpoint()), endpoint_of(message_.peerEndpoint()));
    exchange->initFromRequest(&sa_, nullptr);
    return exchange;
  }

  IkeExchange* newRequest() {
    // The Initiator flag of a request names the side that set the SA up (RFC 7296 3.1): the peer's, when this side
    // is the SA's responder. A request that says otherwise is not the peer's, whatever its SPIs.
    const bool peer_set_up = (sa_.flags() & IKE_SA_RESPONDER) != 0;
    if (((message_.headerFlags() & kFlagInitiator) != 0) != peer_set_up) {
      invalid(IKE2_MSG_INVALID_EXCHANGE_TYPE, 0);
      return nullptr;
    }
    Ike2WindowSlot& base = sa_.peerWindow.baseSlot();
    if (auto* running = static_cast<Ike2Exchange*>(base.exchange());
        running != nullptr && base.messageId + 1 == mid_ && running->handOver(message_)) {
      // The next round (IKE_AUTH after IKE_SA_INIT, further rounds) goes on in the same slot, served by the
      // exchange or by the successor it put there.
      base.messageId = mid_;
      if (auto* serving = static_cast<Ike2Exchange*>(base.exchange())) serving->setMessageId(mid_);
      return foundSlot(base, false);
    }
    if (sa_.engine()->paused.load() != 0) {
      ignored("IKE is paused");
      return nullptr;
    }
    switch (sa_.peerWindow.acceptRequestId(nullptr, mid_)) {
      case Ike2MessageWindow::OLD:
        retransmission();
        return nullptr;
      case Ike2MessageWindow::REFUSED:
        notifyInvalidMessageId();
        invalid(IKE2_MSG_INVALID_MESSAGE_ID, IKE2_NOTIFY_INVALID_MESSAGE_ID);
        return nullptr;
      case Ike2MessageWindow::ACCEPTED:
        break;
    }
    if (forgedFragment()) return nullptr;
    uint32_t exchange_class = ike2_responder_class(message_.exchangeType(), sa_.state());
    // Only the side that set the SA up sends IKE_SA_INIT: on an SA of our own making it is nobody's to answer.
    if (exchange_class == IKE2_CLASS_INIT && !peer_set_up) exchange_class = 0;
    Ike2Sa::ExchangeMaker maker = exchange_class != 0 ? Ike2Sa::exchangeMaker(exchange_class) : nullptr;
    Ike2Exchange* exchange = maker != nullptr ? maker(sa_, nullptr) : nullptr;
    if (exchange == nullptr) {
      invalid(IKE2_MSG_INVALID_EXCHANGE_TYPE, 0);
      return nullptr;
    }
    if (sa_.peerWindow.acceptRequestId(exchange, mid_) != Ike2MessageWindow::ACCEPTED) {
      IkeExchange::destroy(exchange);
      invalid(IKE2_MSG_INVALID_MESSAGE_ID, IKE2_NOTIFY_INVALID_MESSAGE_ID);
      return nullptr;
    }
    exchange->setAddresses(endpoint_of(message_.localEndpoint()), endpoint_of(message_.peerEndpoint()));
    exchange->initFromRequest(&sa_, nullptr);
    return exchange;
  }

  // The first fragment to arrive of a new request is checked before an exchange is made for it: one that fails its
  // integrity check is nobody's request, and must leave no exchange behind nor count as a sign of the peer. Checked
  // on a copy, wiped after; the exchange's reassembly opens the fragment as it arrived.
  bool forgedFragment() {
    const uint8_t* header = message_.header();
    const uint32_t length =
        std::min<uint32_t>(wire::load_be32(header + 24), message_.length() - message_.headerOffset());
    // The payload walk needs a whole header within the declared length.
    if (length < IKE_HEADER_LENGTH) return false;
    uint8_t type = 0;
    const uint32_t at = ike2_find_protected_payload(message_, type);
    Ike2SkCipher* cipher = type == IKE2_PAYLOAD_SKF ? ike2_sk_cipher(sa_) : nullptr;
    if (cipher == nullptr) return false;
    // A malformed fragment is refused with its error by the exchange's reception.
    if (length < at + 8 ||
        ike2_check_skf_payload(header + at, std::min<uint32_t>(wire::load_be16(header + at + 2), length - at),
                               header[16]) != 0)
      return false;
    std::vector<uint8_t> copy(header, header + length);
    const Ike2SkOpened opened = ike2_sk_open(copy.data(), length, at, *cipher, true);
    OPENSSL_cleanse(copy.data(), copy.size());
    if (opened.error != IKE2_ERR_INTEGRITY) return false;
    if (sa_.logLevel() >= LEVEL_DETAILS && elog::network::admit(elog::network::record_kind_t::malformed_ike))
      write_log(sa_, LOG_RCVD_INVALID_FRAGMENT,
                std::string("IKE\tRcvd invalid message fragment: ") + message_.summary +
                    " \\\n\tReason: " + ike_message_error_text(IKE2_ERR_INTEGRITY));
    return true;
  }

  IkeExchange* newResponse() {
    // A response to a request this side sent and no longer waits for.
    if (mid_ < sa_.ownWindow.next) {
      retransmission();
      return nullptr;
    }
    invalid(IKE2_MSG_INVALID_MESSAGE_ID, IKE2_NOTIFY_INVALID_MESSAGE_ID);
    return nullptr;
  }

  IkeExchange* foundSlot(Ike2WindowSlot& slot, bool response) {
    IkeExchange* exchange = slot.exchange();
    uint32_t repeats = 0;
    if (exchange != nullptr && exchange->messageId() == mid_ && exchange->pendingQuery == nullptr) {
      repeats = exchange->compareWithRequest(message_);
      if (repeats == 0) return exchange;
    }
    // A repetition of a message this slot already served. Only a repeated request is answered, with the reply
    // that went out; a late response needs nothing, and a reply whose building broke off was never sent and is no
    // answer.
    if (response || slot.out.length() == 0 || (slot.out.flags & IkeOutMessage::SENT) == 0 ||
        (exchange != nullptr && (exchange->flags2 & IKE2_XCHG2_NEVER_RESENT) != 0)) {
      retransmission();
      return nullptr;
    }
    uint8_t type = 0;
    const uint32_t at = ike2_find_protected_payload(message_, type);
    const bool fragment =
        type == IKE2_PAYLOAD_SKF && (sa_.saFlags() & (IKE2_SA_FRAGMENTATION | IKE2_SA_FRAGMENTING)) != 0;
    if (fragment) {
      // The fragments of a repeated request draw the reply once, on the first (RFC 7383 2.6.1).
      switch (ike2_process_old_fragment(sa_, message_, at)) {
        case Ike2OldFragment::INVALID:
          sa_.countInvalid();
          return nullptr;
        case Ike2OldFragment::IGNORED:
          sa_.addStaleMessage();
          return nullptr;
        case Ike2OldFragment::FIRST:
          break;
      }
    } else if (!slot.repeatsAnswered(mid_, message_) && !(type == 0 && repeats != 0 && slot.answered.id != mid_)) {
      // Neither the answered request byte for byte, nor an unprotected one (IKE_SA_INIT) its exchange recognised.
      notRepeated("Not a retransmission of the answered request");
      return nullptr;
    }
    // Over UDP the reply goes back to where the request came from, to the SA's peer, or to an address the peer
    // announced for MOBIKE: never elsewhere, whatever address a copy of the request was sent from. Over TCP it goes
    // into the connection that brought the copy, which its sender opened (RFC 8229: a request is repeated over a
    // new connection).
    const IkeEndpoint from = endpoint_of(message_.peerEndpoint());
    if (from.protocol != 6 && !(from == sa_.peerEndpoint()) &&
        !(slot.answered.id == mid_ && from == slot.answered.from) && !announced_by_peer(sa_, from.address)) {
      notRepeated("Retransmission from another address than the request's");
      return nullptr;
    }
    if (fragment)
      sa_.addStaleMessage();
    else
      retransmission();
    IkeExchange sender(&sa_, IKE_XCHG_RESPONDER, nullptr);
    IkeExchange& by = exchange != nullptr ? *exchange : sender;
    (void)by.sendMessage(slot.out, slot, endpoint_of(message_.localEndpoint()), from, false);
    return nullptr;
  }

  void retransmission() {
    // Counted for the SA and, when its handler ends, for the engine.
    sa_.addStaleMessage();
    if (sa_.logLevel() >= LEVEL_DETAILS)
      write_log(sa_, IKE2_LOG_RCVD_OLD, std::string("IKE\tRcvd old message: ") + message_.summary);
  }

  // A message under the ID of an answered request that does not draw the reply: counted as invalid.
  void notRepeated(const char* reason) {
    sa_.countInvalid();
    if (sa_.logLevel() >= LEVEL_VERBOSE)
      write_log(sa_, IKE2_LOG_IGNORED,
                std::string("IKE\tIgnored message: ") + message_.summary + " \\\n\tReason: " + reason);
  }

  void ignored(const char* reason) {
    if (sa_.logLevel() > 0)
      write_log(sa_, IKE2_LOG_IGNORED,
                std::string("IKE\tIgnored message: ") + message_.summary + " " + message_.text.text +
                    "\\\n\tReason: " + reason);
  }

  void inappropriate(const char* reason) {
    sa_.countInvalid();
    if (sa_.logLevel() >= LEVEL_DETAILS)
      write_log(sa_, IKE2_LOG_RCVD_INAPPROPRIATE,
                std::string("IKE\tRcvd inappropriate message: ") + message_.summary + " " + message_.text.text +
                    "\\\n\tReason: " + reason);
  }

  // The message does not fit the SA: its payload chain tells whether it is invalid or only inappropriate.
  void invalid(uint32_t code, uint32_t notification) {
    sa_.countInvalid();
    if (sa_.logLevel() < LEVEL_DETAILS) {
      message_.setError(code, notification);
      return;
    }
    const uint8_t* header = message_.header();
    const uint32_t n = message_.length() - message_.headerOffset();
    const uint32_t declared = std::max<uint32_t>(wire::load_be32(header + 24), IKE_HEADER_LENGTH);
    const uint32_t chain = std::min(n, declared) - IKE_HEADER_LENGTH;
    const bool valid = message_.hasError() ||
                       message_.parsePayloadChain(header[16], header + IKE_HEADER_LENGTH, chain, IKE_CHAIN_OUTER, &sa_);
    IkeLogText scratch;
    if (!valid) {
      write_log(sa_, IKE2_LOG_RCVD_INVALID,
                std::string("IKE\tRcvd invalid message: ") + message_.summary + " " + message_.text.text +
                    "\\\n\tReason: " + message_.errorText(scratch));
      return;
    }
    message_.setError(code, notification);
    write_log(sa_, IKE2_LOG_RCVD_INAPPROPRIATE,
              std::string("IKE\tRcvd inappropriate message: ") + message_.summary + " " + message_.text.text +
                  "\\\n\tReason: " + message_.errorText(scratch));
  }

  void notifyInvalidMessageId() {
    if (sa_.state() < 0xF7) return;
    const auto limit = static_cast<uint32_t>(ZOZIDUV::server.IKE.ERRNTF_POLICY.get());
    if (!ike_engine_rate_allow(*sa_.engine(), IKE2_RATE_INVALID_MESSAGE_ID, limit)) return;
    Ike2PeerNotifier notifier = g_notifier.load();
    if (notifier == nullptr) return;
    const uint8_t data[4] = {static_cast<uint8_t>(mid_ >> 24), static_cast<uint8_t>(mid_ >> 16),
                             static_cast<uint8_t>(mid_ >> 8), static_cast<uint8_t>(mid_)};
    notifier(sa_, IKE2_NOTIFY_INVALID_MESSAGE_ID, data, sizeof(data));
  }

  Ike2Sa& sa_;
  IkeInMessage& message_;
  uint32_t mid_;
};

}  // namespace

uint32_t ike2_responder_class(uint8_t exchange_type, uint8_t sa_state) {
  switch (exchange_type) {
    case IKE2_TYPE_SA_INIT:
      return (sa_state & 0x0F) == 0 ? IKE2_CLASS_INIT : 0;
    case IKE2_TYPE_CREATE_CHILD_SA:
      return at_least(sa_state, 0xC0, 0xF7) ? IKE2_CLASS_CHILD : 0;
    case IKE2_TYPE_INFORMATIONAL:
      return at_least(sa_state, 0x20, 0xF3) ? IKE2_CLASS_INFO : 0;
    case IKE2_TYPE_FOLLOWUP_KE:
      return at_least(sa_state, 0x20, 0xF3) ? IKE2_CLASS_FOLLOWUP_KE : 0;
    default:
      return 0;
  }
}

void ike2_set_peer_notifier(Ike2PeerNotifier notifier) { g_notifier.store(notifier); }

IkeExchange* Ike2Sa::messageInput(IkeInMessage& message) {
  if (message.length() < static_cast<uint32_t>(message.headerOffset()) + IKE_HEADER_LENGTH) {
    countInvalid();
    return nullptr;
  }
  return Dispatch(*this, message).run();
}
