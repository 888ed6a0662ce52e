// The decisions of the IKE_AUTH exchange that depend only on the rule's PPK entries, what the peer sent and the
// error notifications of a response: which AUTH a responder checks under RFC 8784, what an initiator does with
// its PPK once the response is in, and what an error notification does to the Child SA, the configuration and
// the exchange. Log texts are built here so that both roles write them alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Statuses and their detail.
inline constexpr uint32_t IKE2_AUTH_STATUS_NOT_VERIFIED = 115;
inline constexpr uint32_t IKE2_AUTH_STATUS_NOT_AUTHORISED = 116;
inline constexpr uint32_t IKE2_AUTH_DETAIL_AUTH_FAILED = 24;
inline constexpr uint32_t IKE2_AUTH_STATUS_PEER_ERROR = 105;

// Log message numbers.
inline constexpr uint32_t IKE2_LOG_PAYLOAD_MALFORMED = 105;
inline constexpr uint32_t IKE2_LOG_AUTH_FAILED = 106;
inline constexpr uint32_t IKE2_LOG_PEER_AUTH_FAILED = 108;
inline constexpr uint32_t IKE2_LOG_NOT_AUTHORISED = 110;
inline constexpr uint32_t IKE2_LOG_NO_VALID_PPK_ID = 124;
inline constexpr uint32_t IKE2_LOG_PPK_NOT_VALID = 127;
inline constexpr uint32_t IKE2_LOG_PPK_USED = 128;

// The responder's PPK step for a received IKE_AUTH request.
enum class Ike2PpkChoice : uint8_t {
  NONE,             // no PPK: the AUTH is checked as it is
  USE_PPK,          // the peer's PPK identity is the rule's: keys and AUTH with the PPK (log 128)
  USE_NO_PPK_AUTH,  // unknown PPK identity, optional PPK: NO_PPK_AUTH is checked instead (log 127)
  NO_VALID_PPK_ID,  // the peer named a PPK, the rule has none: AUTHENTICATION_FAILED (log 124)
  FAILED,           // AUTHENTICATION_FAILED (log 127 when the identity was unknown, then 106)
};
struct Ike2PpkRequest {
  bool peerSentPpkId = false;
  std::vector<uint8_t> peerPpkId;
  bool noPpkAuthReceived = false;
  // The identity kind of the peer's PPK ID type: 10 PPK_ID_OPAQUE, 11 PPK_ID_FIXED, 0 for a type unknown here.
  uint16_t peerPpkKind = 10;
};
struct Ike2PpkRule {
  std::vector<std::vector<uint8_t>> ppkIds;
  bool mandatory = false;
};
Ike2PpkChoice ike2_responder_ppk_choice(const Ike2PpkRequest& request, const Ike2PpkRule& rule);

// The initiator's PPK once the response is in: re-derive with it (the peer confirmed it, or it is mandatory),
// or let it go (an optional PPK the peer did not confirm). NONE when no PPK was offered.
enum class Ike2PpkAfterResponse : uint8_t { NONE, REDERIVE, DROP };
Ike2PpkAfterResponse ike2_initiator_ppk_after_response(bool offered, bool confirmed, bool mandatory);

// After IKE_SA_INIT: a mandatory PPK that the responder did not answer with USE_PPK ends the exchange with status
// 115 detail 24; 0 when it may go on.
uint32_t ike2_init_ppk_status(bool mandatory, bool peer_use_ppk);
inline constexpr const char* IKE2_TEXT_PPK_MANDATORY = "Using PPK is mandatory, but peer doesn't support it";

// What an error notification in an IKE_AUTH message does.
enum class Ike2AuthErrorEffect : uint8_t {
  NONE,            // not an error notification
  DROP_CHILD,      // the IKE SA stands without the Child SA
  DROP_CFG_CHILD,  // without the configuration and the Child SA
  FAIL,            // the exchange fails with status 105
  FAIL_AUTH,       // the same, after log 108
};
Ike2AuthErrorEffect ike2_auth_error_effect(uint16_t notify_type);

// The configuration mode of an IKE SA's IKE_AUTH request: 4 (CFG_REQUEST) for an IPsec IKE SA, else 0.
uint32_t ike2_auth_config_mode(uint8_t sa_kind);

// Log texts.
std::string ike2_text_ppk_used(bool optional, const std::string& ppk_id);
std::string ike2_text_ppk_not_valid(bool optional, const std::string& ppk_id, const std::string& peer);
std::string ike2_text_not_authorised(const std::string& identity, const std::string& address);
