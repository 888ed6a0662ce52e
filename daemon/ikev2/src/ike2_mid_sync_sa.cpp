/*
 * Synchronises the message IDs of a live IKE SA with its peer. An incoming request is decrypted
 * and recognised first, with its sender only held; the notify's values are then checked, and only
 * when they are accepted do the windows restart and the sender take effect. For a request of our
 * own, an exchange is bound to the own window's last-reply slot, and building it restarts both
 * windows and keeps the values sent. The response is compared with those kept values and may move
 * the windows once more.
 */
#include <wire/bytes.h>
#include <ikev2/ike2_mid_sync_sa.h>

#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/payloads/ike2_sk.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/ike_engine.h>
#include <ike/in_message.h>
#include <ikev2/ike2_exchange.h>
#include <ikev2/ike2_sa.h>

#include <algorithm>
#include <random>

namespace {

inline constexpr uint32_t NOTIFY_HEADER = 8;

IkeEndpoint endpoint_of(const IkeEndpointRecord& record) {
  return IkeEndpoint{record.address, record.port, record.protocol};
}

// The IKEV2_MESSAGE_ID_SYNC Notify among the (one or two) inner payloads of a recognised request.
const uint8_t* mid_sync_notify(uint8_t first_type, const uint8_t* inner, uint32_t length) {
  uint8_t type = first_type;
  uint32_t at = 0;
  // The subtraction cannot wrap, because each payload was checked against the rest before at moved
  // past it.
  while (type != 0 && length - at >= NOTIFY_HEADER) {
    const uint8_t* payload = inner + at;
    const uint32_t payload_length = static_cast<uint32_t>(payload[2]) << 8 | payload[3];
    if (payload_length < NOTIFY_HEADER || payload_length > length - at) return nullptr;
    if ((static_cast<uint32_t>(payload[6]) << 8 | payload[7]) == IKE2_N_IKEV2_MESSAGE_ID_SYNC) return payload;
    type = payload[0];
    at += payload_length;
  }
  return nullptr;
}

// A refused message moves nothing.
uint32_t fail(Ike2Sa& sa, IkeInMessage& message, uint32_t error) {
  sa.heldSender.pending = false;
  // The error packs two halves: 0x00120034 is passed on as 0x12 and 0x34.
  message.setError(error >> 16, error & 0xFFFF);
  return error;
}

}  // namespace

// True only for a well-shaped request. With force, a message that merely passes the outer check is
// decrypted as well, but the result is still false, so the caller reads skDecrypted to learn
// whether it was opened.
bool ike2_is_mid_sync_request(Ike2Sa& sa, IkeInMessage& message, bool force, uint32_t* nonce) {
  if (message.skDecrypted) return false;
  Ike2SkCipher* cipher = ike2_sk_cipher(sa);
  if (cipher == nullptr || message.length() < static_cast<uint32_t>(message.headerOffset()) + IKE_HEADER_LENGTH)
    return false;
  uint8_t* header = message.mutableBytes() + message.headerOffset();
  const uint32_t received = message.length() - message.headerOffset();
  const uint32_t declared = wire::load_be32(header + 24);
  // With 120 bytes received, a declared 100 drops the tail, while 10 or 200 is disregarded and 120
  // is used.
  const uint32_t length = declared >= IKE_HEADER_LENGTH && declared < received ? declared : received;
  bool candidate = false;
  if (!ike2_mid_sync_outer_check(header, length, cipher->ivLength(), cipher->icvLength(), candidate)) return false;
  if (!candidate && !force) return false;
  const Ike2SkOpened opened = ike2_sk_open(header, length, IKE_HEADER_LENGTH, *cipher, false);
  if (opened.error != 0 || opened.status != 0) return false;
  message.skDecrypted = true;
  if (!candidate) return false;
  // The sender waits until the request's values were accepted; a malformed one moves nothing.
  message.holdSender = true;
  const uint8_t* inner = header + opened.innerOffset;
  if (ike2_mid_sync_shape(opened.firstType, inner, opened.innerLength) == Ike2MidSyncShape::Invalid) return false;
  // The endpoints are only noted here: takeHeldSender uses them once the values were accepted, and
  // fail drops them.
  sa.heldSender = Ike2HeldSender{true, endpoint_of(message.localEndpoint()), endpoint_of(message.peerEndpoint())};
  if (nonce != nullptr) {
    const uint8_t* notify = mid_sync_notify(opened.firstType, inner, opened.innerLength);
    *nonce = notify != nullptr ? wire::load_be32(notify + NOTIFY_HEADER) : 0;
  }
  return true;
}

// The responder only encodes what ike2_take_mid_sync_notify left in kept, so that call must come
// first. The initiator makes new values from the windows as they stand, then restarts both before
// the request leaves.
void ike2_build_mid_sync_data(Ike2Exchange& exchange, Ike2MidSyncValues& kept, uint8_t out[IKE2_MID_SYNC_DATA_LENGTH]) {
  Ike2Sa& sa = *exchange.ikeSa();
  if (!exchange.responder()) {
    uint32_t nonce = 0;
    if (sa.engine() != nullptr && sa.engine()->random) {
      sa.engine()->random(&nonce, sizeof nonce);
    } else {
      std::random_device device;
      nonce = static_cast<uint32_t>(device());
    }
    const Ike2MidSyncWindows windows{sa.ownWindow.next, sa.ownWindow.width(), sa.peerWindow.next,
                                     sa.peerWindow.width()};
    Ike2MidSyncRestart restart;
    kept = ike2_mid_sync_request_values(windows, nonce, restart);
    sa.ownWindow.restartAt(restart.ownAt);
    sa.peerWindow.restartAt(restart.peerAt);
  }
  ike2_mid_sync_encode(kept, out);
}

uint32_t ike2_take_mid_sync_notify(Ike2Exchange& exchange, IkeInMessage& message, const uint8_t* payload,
                                   uint32_t length, Ike2MidSyncValues& kept, std::string* report) {
  Ike2Sa& sa = *exchange.ikeSa();
  IkeExchangeSlot* slot = exchange.slot();
  // Only an exchange in the last-reply slot of one of the windows may synchronise.
  if (slot == nullptr || (slot != &sa.ownWindow.lastReplySlot() && slot != &sa.peerWindow.lastReplySlot()))
    return fail(sa, message, IKE2_MID_SYNC_BAD_STATE);
  if (payload == nullptr || ike2_check_notify_payload(payload, length) != 0) return 0;
  if (length != IKE2_MID_SYNC_NOTIFY_LENGTH || payload[5] != 0) return fail(sa, message, IKE2_MID_SYNC_BAD_LENGTH);
  Ike2MidSyncValues peer;
  // The checks above make the decode succeed, so its result is not needed.
  ike2_mid_sync_decode(payload + NOTIFY_HEADER, IKE2_MID_SYNC_DATA_LENGTH, peer);
  Ike2MidSyncRestart restart;
  uint32_t next_send = 0, expected_peer = 0;
  if (!exchange.responder()) {
    const uint32_t error = ike2_mid_sync_take_response(kept, peer, restart);
    if (error != 0) return fail(sa, message, error);
    // The windows have stood at the kept values since the request was built and move again only
    // where the response differs. With 1030 sent and 1100 answered, the own window restarts at
    // 1100.
    next_send = restart.own ? restart.ownAt : kept.expectedSend;
    expected_peer = restart.peer ? restart.peerAt : kept.expectedRecv;
  } else {
    const Ike2MidSyncWindows windows{sa.ownWindow.next, sa.ownWindow.width(), sa.peerWindow.next,
                                     sa.peerWindow.width()};
    Ike2MidSyncValues reply;
    const uint32_t error = ike2_mid_sync_take_request(windows, peer, reply, restart);
    if (error != 0) return fail(sa, message, error);
    kept = reply;
    sa.lastSyncNonce = peer.nonce;
    next_send = reply.expectedSend;
    expected_peer = reply.expectedRecv;
  }
  // The windows change only here, after the last check, so a refused message leaves them and the
  // sender alone.
  if (restart.own) sa.ownWindow.restartAt(restart.ownAt);
  if (restart.peer) sa.peerWindow.restartAt(restart.peerAt);
  sa.takeHeldSender();
  if (report != nullptr) *report += ike2_mid_sync_report(next_send, expected_peer);
  return 0;
}

Ike2RequestMidSync& Ike2RequestMidSync::instance() {
  static Ike2RequestMidSync request;
  return request;
}

bool ike2_start_mid_sync(Ike2Sa& sa) {
  if (sa.isDying() || !sa.stateAtLeastPhase(0, 0xF7) || (sa.saFlags() & IKE2_SA_MID_SYNC) == 0) return false;
  Ike2WindowSlot& slot = sa.ownWindow.lastReplySlot();
  // One synchronisation at a time: an occupied slot refuses the next.
  if (slot.exchange() != nullptr) return false;
  Ike2Sa::ExchangeMaker maker = Ike2Sa::exchangeMaker(IKE2_CLASS_INFO);
  IkeRequest& request = Ike2RequestMidSync::instance();
  Ike2Exchange* exchange = maker != nullptr ? maker(sa, &request) : nullptr;
  if (exchange == nullptr) return false;
  // Outside the window: building the request restarts the window, which must not end this exchange.
  sa.ownWindow.bindSyncSlot(exchange);
  // ike2_mid_sync_outer_check accepts no message ID other than 0.
  exchange->setMessageId(0);
  sa.startExchange(exchange, &request);
  return true;
}
