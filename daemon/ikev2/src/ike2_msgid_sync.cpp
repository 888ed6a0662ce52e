// Message-ID synchronisation values, request shape and log texts.
#include <wire/bytes.h>
#include <wire/hex.h>
#include <ikev2/payloads/ike2_wire_types.h>
#include <ikev2/ike2_msgid_sync.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

constexpr size_t kHeader = 28;
// The highest ID a synchronisation may restart a window at: above it a later jump (1024 and the widest window,
// 256) would run past the last message ID, so the window could not carry its requests.
constexpr uint32_t kHighestSyncedId = UINT32_MAX - IKE2_MID_SYNC_JUMP - 256;

// The jump of a window's next ID. One that lands above the highest synchronised ID (or would wrap to IDs used
// before) leaves no room: the window goes to the top of the range, where it is used up and the SA ends.
uint32_t jumped(uint32_t next, uint32_t width) {
  // Added in 64 bits so that an overflow stays visible to the test below. Next ID 10 with width 32
  // gives 10 + 1024 + 32 = 1066.
  const uint64_t to = uint64_t{next} + IKE2_MID_SYNC_JUMP + width;
  return to > kHighestSyncedId ? UINT32_MAX : static_cast<uint32_t>(to);
}

std::string hex(const uint8_t* data, size_t length) {
  return wire::to_hex(std::span<const uint8_t>(data, length), wire::HexCase::Upper);
}

}  // namespace

// Send and receive are meant from the side that encodes, so the receiver has to compare them
// crosswise with its own.
void ike2_mid_sync_encode(const Ike2MidSyncValues& values, uint8_t out[IKE2_MID_SYNC_DATA_LENGTH]) {
  wire::store_be32(out, values.nonce);
  wire::store_be32(out + 4, values.expectedSend);
  wire::store_be32(out + 8, values.expectedRecv);
}

bool ike2_mid_sync_decode(const uint8_t* data, size_t length, Ike2MidSyncValues& values) {
  if (data == nullptr || length != IKE2_MID_SYNC_DATA_LENGTH) return false;
  values.nonce = wire::load_be32(data);
  values.expectedSend = wire::load_be32(data + 4);
  values.expectedRecv = wire::load_be32(data + 8);
  return true;
}

Ike2MidSyncValues ike2_mid_sync_request_values(const Ike2MidSyncWindows& windows, uint32_t nonce,
                                               Ike2MidSyncRestart& restart) {
  Ike2MidSyncValues v;
  v.nonce = nonce;
  // Both windows restart in any case. With next IDs 5 and 9 and widths of 1, the request carries
  // 1030 and 1034.
  v.expectedSend = jumped(windows.ownNext, windows.ownWidth);
  v.expectedRecv = jumped(windows.peerNext, windows.peerWidth);
  restart = Ike2MidSyncRestart{true, v.expectedSend, true, v.expectedRecv};
  return v;
}

// The response may confirm our values or raise them, but not lower them; a window restarts only
// where the two differ.
uint32_t ike2_mid_sync_take_response(const Ike2MidSyncValues& sent, const Ike2MidSyncValues& peer,
                                     Ike2MidSyncRestart& restart) {
  // Cleared first, so an error return asks for no restart.
  restart = Ike2MidSyncRestart{};
  if (peer.nonce != sent.nonce) return IKE2_MID_SYNC_NONCE_MISMATCH;
  if (peer.expectedRecv < sent.expectedSend || peer.expectedSend < sent.expectedRecv ||
      peer.expectedRecv > kHighestSyncedId || peer.expectedSend > kHighestSyncedId)
    return IKE2_MID_SYNC_BAD_STATE;
  // After we sent 1030 and 1034, an answer that expects 1030 and sends from 1100 leaves our window
  // alone and moves the peer's to 1100.
  if (peer.expectedRecv != sent.expectedSend) {
    restart.own = true;
    restart.ownAt = peer.expectedRecv;
  }
  if (peer.expectedSend != sent.expectedRecv) {
    restart.peer = true;
    restart.peerAt = peer.expectedSend;
  }
  return 0;
}

uint32_t ike2_mid_sync_take_request(const Ike2MidSyncWindows& windows, const Ike2MidSyncValues& peer,
                                    Ike2MidSyncValues& reply, Ike2MidSyncRestart& restart) {
  restart = Ike2MidSyncRestart{};
  // An accepted request restarts the peer window at expectedSend, so the same request arriving
  // again is no longer above it and is refused as old.
  if (peer.expectedSend <= windows.peerNext) return IKE2_MID_SYNC_OLD_REQUEST;
  // In 64 bits: one above our next ID must not wrap to 0.
  const uint64_t next = std::max<uint64_t>(peer.expectedRecv, uint64_t{windows.ownNext} + 1);
  if (peer.expectedSend > kHighestSyncedId || next > kHighestSyncedId) return IKE2_MID_SYNC_BAD_STATE;
  // With our next ID at 7, a peer expecting 3 gets 8 and one expecting 1030 gets 1030, so our IDs
  // only move forward.
  const auto next_send = static_cast<uint32_t>(next);
  reply.nonce = peer.nonce;
  reply.expectedRecv = peer.expectedSend;
  reply.expectedSend = next_send;
  restart = Ike2MidSyncRestart{true, next_send, true, peer.expectedSend};
  return 0;
}

// Accepts one message-ID notify, alone or paired with one replay-counter notify in either order.
// An empty chain or two notifies of the same type fall through to invalid.
Ike2MidSyncShape ike2_mid_sync_shape(uint8_t first_type, const uint8_t* inner, size_t length) {
  uint16_t seen[3] = {};
  size_t count = 0;
  uint8_t type = first_type;
  size_t pos = 0;
  while (type != 0) {
    // The count test also keeps seen within its bounds, and eight bytes must remain before the
    // header is read.
    if (type != IKE2_PAYLOAD_NOTIFY || count == 2 || length - pos < 8) return Ike2MidSyncShape::Invalid;
    const uint8_t* p = inner + pos;
    size_t plen = wire::load_be16(p + 2);
    // The lower limit keeps the walk advancing and the upper one keeps length - pos from wrapping.
    // Protocol and SPI size must both be 0.
    if (plen < 8 || plen > length - pos || p[4] != 0 || p[5] != 0) return Ike2MidSyncShape::Invalid;
    uint16_t ntype = static_cast<uint16_t>(wire::load_be16(p + 6));
    if ((ntype == IKE2_N_IKEV2_MESSAGE_ID_SYNC && plen != IKE2_MID_SYNC_NOTIFY_LENGTH) ||
        (ntype == IKE2_N_IPSEC_REPLAY_COUNTER_SYNC && plen != 12) ||
        (ntype != IKE2_N_IKEV2_MESSAGE_ID_SYNC && ntype != IKE2_N_IPSEC_REPLAY_COUNTER_SYNC))
      return Ike2MidSyncShape::Invalid;
    seen[count++] = ntype;
    type = p[0];
    pos += plen;
  }
  if (count == 1 && seen[0] == IKE2_N_IKEV2_MESSAGE_ID_SYNC) return Ike2MidSyncShape::MidOnly;
  if (count == 2 && seen[0] == IKE2_N_IKEV2_MESSAGE_ID_SYNC && seen[1] == IKE2_N_IPSEC_REPLAY_COUNTER_SYNC)
    return Ike2MidSyncShape::MidThenReplay;
  if (count == 2 && seen[0] == IKE2_N_IPSEC_REPLAY_COUNTER_SYNC && seen[1] == IKE2_N_IKEV2_MESSAGE_ID_SYNC)
    return Ike2MidSyncShape::ReplayThenMid;
  return Ike2MidSyncShape::Invalid;
}

// True means an SK message with ID 0 and room for its parts. The candidate flag is narrower: it
// needs an INFORMATIONAL exchange whose first inner payload is a Notify, which the SK header tells
// without decryption.
bool ike2_mid_sync_outer_check(const uint8_t* datagram, size_t length, uint32_t iv_length, uint32_t icv_length,
                               bool& candidate) {
  candidate = false;
  if (datagram == nullptr || length < kHeader + 4) return false;
  if (datagram[16] != IKE2_PAYLOAD_SK || wire::load_be32(datagram + 20) != 0) return false;
  const uint8_t* sk = datagram + kHeader;
  size_t sk_length = wire::load_be16(sk + 2);
  // The minimum is the header, IV, ICV and one pad length byte: an IV of 8 and an ICV of 16 need
  // 29.
  if (sk_length > length - kHeader || sk_length < 4u + iv_length + icv_length + 1u) return false;
  candidate = datagram[18] == IKE2_TYPE_INFORMATIONAL && sk[0] == IKE2_PAYLOAD_NOTIFY;
  return true;
}

// Returns 4 for eight bytes of data and 0 for four. A header that does not fit also gives 0
// without touching error, so the caller must initialise error beforehand.
uint32_t ike2_take_replay_counter_sync(const uint8_t* payload, size_t length, uint32_t& error) {
  if (payload == nullptr || length < 8 || payload[5] > 4 || length < 8u + payload[5]) return 0;
  size_t data = length - 8 - payload[5];
  if (data == 4) return 0;
  if (data == 8) return 4;
  error = IKE2_MID_SYNC_BAD_LENGTH;
  return 0;
}

std::string ike2_print_mid_sync_data(const uint8_t* data, size_t length) {
  Ike2MidSyncValues v;
  if (!ike2_mid_sync_decode(data, length, v)) return hex(data, data ? length : 0);
  char text[96];
  std::snprintf(text, sizeof text, "Nonce=%08X, Expected.Snd.MID=%08X, Expected.Rcv.MID=%08X", v.nonce, v.expectedSend,
                v.expectedRecv);
  return text;
}

std::string ike2_print_replay_counter_data(const uint8_t* data, size_t length) {
  char text[48];
  if (data != nullptr && length == 4) {
    std::snprintf(text, sizeof text, "SN.Delta=%u", wire::load_be32(data));
    return text;
  }
  if (data != nullptr && length == 8) {
    // Two big-endian words, the high one first: 1 and 2 make 4294967298.
    unsigned long long delta = static_cast<unsigned long long>(wire::load_be32(data)) << 32 | wire::load_be32(data + 4);
    std::snprintf(text, sizeof text, "ESN.Delta=%llu", delta);
    return text;
  }
  return hex(data, data ? length : 0);
}

std::string ike2_mid_sync_report(uint32_t next_send, uint32_t expected_peer) {
  char text[160];
  // The backslash before each line break is part of the logged text.
  std::snprintf(text, sizeof text,
                "Message IDs synchronized \\\n\tNext value to be used as Initiator:\t%08X \\\n\tNext value expected as "
                "Responder:\t%08X",
                next_send, expected_peer);
  return text;
}
