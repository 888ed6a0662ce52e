// IKEv2 protocol numbers: payload, exchange, notification and transform types, shared by every codec and
// printer so that each number is written once.
#pragma once

#include <cstdint>
#include <type_traits>

namespace wire {

// The number an enumerator stands for on the wire.
template <typename E>
requires std::is_enum_v<E>
constexpr std::underlying_type_t<E> num(E e) { return static_cast<std::underlying_type_t<E>>(e); }

namespace ikev2 {

enum class PayloadType : uint8_t {
  NONE = 0,
  SA = 33,
  KE = 34,
  IDI = 35,
  IDR = 36,
  CERT = 37,
  CERTREQ = 38,
  AUTH = 39,
  NONCE = 40,
  NOTIFY = 41,
  DELETE = 42,
  VENDOR = 43,
  TSI = 44,
  TSR = 45,
  SK = 46,
  CP = 47,
  EAP = 48,
  GSPM = 49,
  SKF = 53,  // encrypted fragment
  PS = 54,   // puzzle solution
};

enum class ExchangeType : uint8_t {
  IKE_SA_INIT = 34,
  IKE_AUTH = 35,
  CREATE_CHILD_SA = 36,
  INFORMATIONAL = 37,
  IKE_SESSION_RESUME = 38,
  IKE_INTERMEDIATE = 43,
  IKE_FOLLOWUP_KE = 44,
};

enum class NotifyType : uint16_t {
  // Errors.
  UNSUPPORTED_CRITICAL_PAYLOAD = 1,
  INVALID_IKE_SPI = 4,
  INVALID_MAJOR_VERSION = 5,
  INVALID_SYNTAX = 7,
  INVALID_SPI = 11,
  NO_PROPOSAL_CHOSEN = 14,
  INVALID_KE_PAYLOAD = 17,
  AUTHENTICATION_FAILED = 24,
  SINGLE_PAIR_REQUIRED = 34,
  NO_ADDITIONAL_SAS = 35,
  INTERNAL_ADDRESS_FAILURE = 36,
  FAILED_CP_REQUIRED = 37,
  TS_UNACCEPTABLE = 38,
  INVALID_SELECTORS = 39,
  UNEXPECTED_NAT_DETECTED = 41,
  TEMPORARY_FAILURE = 43,
  CHILD_SA_NOT_FOUND = 44,
  STATE_NOT_FOUND = 47,
  // Status types start here.
  INITIAL_CONTACT = 16384,
  SET_WINDOW_SIZE = 16385,
  ADDITIONAL_TS_POSSIBLE = 16386,
  IPCOMP_SUPPORTED = 16387,
  NAT_DETECTION_SOURCE_IP = 16388,
  NAT_DETECTION_DESTINATION_IP = 16389,
  COOKIE = 16390,
  USE_TRANSPORT_MODE = 16391,
  HTTP_CERT_LOOKUP_SUPPORTED = 16392,
  REKEY_SA = 16393,
  ESP_TFC_PADDING_NOT_SUPPORTED = 16394,
  NON_FIRST_FRAGMENTS_ALSO = 16395,
  MOBIKE_SUPPORTED = 16396,
  ADDITIONAL_IP4_ADDRESS = 16397,
  ADDITIONAL_IP6_ADDRESS = 16398,
  NO_ADDITIONAL_ADDRESSES = 16399,
  UPDATE_SA_ADDRESSES = 16400,
  COOKIE2 = 16401,
  NO_NATS_ALLOWED = 16402,
  REDIRECT_SUPPORTED = 16406,
  REDIRECT = 16407,
  REDIRECTED_FROM = 16408,
  TICKET_LT_OPAQUE = 16409,
  TICKET_REQUEST = 16410,
  TICKET_ACK = 16411,
  TICKET_NACK = 16412,
  TICKET_OPAQUE = 16413,
  CHILDLESS_IKEV2_SUPPORTED = 16418,
  QUICK_CRASH_DETECTION = 16419,
  IKEV2_MESSAGE_ID_SYNC_SUPPORTED = 16420,
  IPSEC_REPLAY_COUNTER_SYNC_SUPPORTED = 16421,
  IKEV2_MESSAGE_ID_SYNC = 16422,
  IPSEC_REPLAY_COUNTER_SYNC = 16423,
  IKEV2_FRAGMENTATION_SUPPORTED = 16430,
  SIGNATURE_HASH_ALGORITHMS = 16431,
  PUZZLE = 16434,
  USE_PPK = 16435,
  PPK_IDENTITY = 16436,
  NO_PPK_AUTH = 16437,
  INTERMEDIATE_EXCHANGE_SUPPORTED = 16438,
  ADDITIONAL_KEY_EXCHANGE = 16441,
  // This system's own types, from the private range.
  SWITCH_TO_IP_ADDRESS = 50100,
  IKE_OVER_TCP = 50206,
};

// Error types are below this number, status types from it on.
inline constexpr uint16_t kFirstStatusNotify = num(NotifyType::INITIAL_CONTACT);

enum class TransformType : uint8_t {
  ENCR = 1,
  PRF = 2,
  INTEG = 3,
  KE = 4,
  ESN = 5,
  ADDKE1 = 6,
  ADDKE7 = 12,
};

}  // namespace ikev2
}  // namespace wire
