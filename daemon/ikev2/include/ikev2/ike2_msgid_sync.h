// Message-ID synchronisation (RFC 6311): the IKEV2_MESSAGE_ID_SYNC and IPSEC_REPLAY_COUNTER_SYNC data, the shape of
// a synchronisation request, the processing of the values on both sides and the log texts.
//
// A synchronisation request is an INFORMATIONAL with message ID 0 that the peer may send after it lost track of
// the IDs (a TCP reconnection). Its sender's address is taken over only after the request was accepted (nonce and
// EXPECTED_SEND checks): an old authenticated request replayed from a forged source must not move the SA.
#pragma once

#include <ike/notify_names.h>
#include <ikev2_mob/export.h>

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint32_t IKE2_MID_SYNC_NOTIFY_LENGTH = 20;
inline constexpr uint32_t IKE2_MID_SYNC_DATA_LENGTH = 12;
// Window distance by which the new IDs jump past anything the peer may still hold.
inline constexpr uint32_t IKE2_MID_SYNC_JUMP = 1024;

// Error words of the message (status in bits 16-23).
inline constexpr uint32_t IKE2_MID_SYNC_NONCE_MISMATCH = 0xB30000;  // 179
inline constexpr uint32_t IKE2_MID_SYNC_OLD_REQUEST = 0xB40000;     // 180
inline constexpr uint32_t IKE2_MID_SYNC_BAD_STATE = 0x990010;
inline constexpr uint32_t IKE2_MID_SYNC_BAD_LENGTH = 0x900010;

struct Ike2MidSyncValues {
  uint32_t nonce = 0;
  uint32_t expectedSend = 0;
  uint32_t expectedRecv = 0;
};

// Next IDs and widths of the own (requests we send) and peer (requests we receive) windows.
struct Ike2MidSyncWindows {
  uint32_t ownNext = 0;
  uint32_t ownWidth = 0;
  uint32_t peerNext = 0;
  uint32_t peerWidth = 0;
};

// Where the windows restart after a synchronisation step.
struct Ike2MidSyncRestart {
  bool own = false;
  uint32_t ownAt = 0;
  bool peer = false;
  uint32_t peerAt = 0;
};

IKEV2_MOB_API void ike2_mid_sync_encode(const Ike2MidSyncValues& values, uint8_t out[IKE2_MID_SYNC_DATA_LENGTH]);
// False unless the data is exactly 12 bytes.
IKEV2_MOB_API bool ike2_mid_sync_decode(const uint8_t* data, size_t length, Ike2MidSyncValues& values);

// The initiator's request values: both windows restart at them (ending their pending exchanges).
IKEV2_MOB_API Ike2MidSyncValues ike2_mid_sync_request_values(const Ike2MidSyncWindows& windows, uint32_t nonce,
                                                             Ike2MidSyncRestart& restart);

// The initiator takes the response against the values it sent: 0, IKE2_MID_SYNC_NONCE_MISMATCH or
// IKE2_MID_SYNC_BAD_STATE.
IKEV2_MOB_API uint32_t ike2_mid_sync_take_response(const Ike2MidSyncValues& sent, const Ike2MidSyncValues& peer,
                                                   Ike2MidSyncRestart& restart);

// The responder takes a request: 0 with the values of its reply, IKE2_MID_SYNC_OLD_REQUEST, or IKE2_MID_SYNC_BAD_STATE
// for values that leave a window no room below the last message ID.
IKEV2_MOB_API uint32_t ike2_mid_sync_take_request(const Ike2MidSyncWindows& windows, const Ike2MidSyncValues& peer,
                                                  Ike2MidSyncValues& reply, Ike2MidSyncRestart& restart);

// The inner payloads of a decrypted synchronisation request.
enum class Ike2MidSyncShape {
  Invalid,
  MidOnly,        // IKEV2_MESSAGE_ID_SYNC
  MidThenReplay,  // IKEV2_MESSAGE_ID_SYNC, IPSEC_REPLAY_COUNTER_SYNC
  ReplayThenMid,  // IPSEC_REPLAY_COUNTER_SYNC, IKEV2_MESSAGE_ID_SYNC
};
// `first_type` is the SK payload's next-payload field; the Notify payloads must have protocol 0, the message-ID one
// 20 bytes and the replay-counter one 12.
IKEV2_MOB_API Ike2MidSyncShape ike2_mid_sync_shape(uint8_t first_type, const uint8_t* inner, size_t length);

// Outer checks of a received datagram (IKE header first): first payload SK, message ID 0, exchange INFORMATIONAL,
// the SK payload long enough for the IV, the ICV and one byte. `candidate` is false for a message with ID 0 and an
// SK payload first that is not an INFORMATIONAL carrying a Notify first (such a one is taken only when forced).
// False when the message cannot be a synchronisation request at all.
IKEV2_MOB_API bool ike2_mid_sync_outer_check(const uint8_t* datagram, size_t length, uint32_t iv_length,
                                             uint32_t icv_length, bool& candidate);

// IPSEC_REPLAY_COUNTER_SYNC: 0 for a 4-byte delta, 4 for an 8-byte one; `error` gets IKE2_MID_SYNC_BAD_LENGTH for
// other data lengths (a Notify that fails the generic check gives 0 and leaves it).
IKEV2_MOB_API uint32_t ike2_take_replay_counter_sync(const uint8_t* payload, size_t length, uint32_t& error);

// Log printers of the notification data.
IKEV2_MOB_API std::string ike2_print_mid_sync_data(const uint8_t* data, size_t length);
IKEV2_MOB_API std::string ike2_print_replay_counter_data(const uint8_t* data, size_t length);
// The exchange report's text after a synchronisation.
IKEV2_MOB_API std::string ike2_mid_sync_report(uint32_t next_send, uint32_t expected_peer);
