// The names of the IKEv2 notification types, as the message log and the exchange reports print them.
#pragma once

#include <cstdint>

// Feature bits of the vendor flag words the printers look at: the peer runs this system (private names
// allowed), and the peer speaks the policy-server protocol.
inline constexpr uint32_t kIkeOwnProductFeature = 0x1;
inline constexpr uint32_t kIkePolicyServerFeature = 0x8000;

enum IkeNotifyType : uint16_t {
  IKE2_N_UNSUPPORTED_CRITICAL_PAYLOAD = 1,
  IKE2_N_INVALID_SYNTAX = 7,
  IKE2_N_INVALID_SPI = 11,
  IKE2_N_INVALID_KE_PAYLOAD = 17,
  IKE2_N_UNEXPECTED_NAT_DETECTED = 41,
  IKE2_N_INITIAL_CONTACT = 16384,
  IKE2_N_SET_WINDOW_SIZE = 16385,
  IKE2_N_IPCOMP_SUPPORTED = 16387,
  IKE2_N_NAT_DETECTION_SOURCE_IP = 16388,
  IKE2_N_NAT_DETECTION_DESTINATION_IP = 16389,
  IKE2_N_COOKIE = 16390,
  IKE2_N_MOBIKE_SUPPORTED = 16396,
  IKE2_N_ADDITIONAL_IP4_ADDRESS = 16397,
  IKE2_N_ADDITIONAL_IP6_ADDRESS = 16398,
  IKE2_N_NO_ADDITIONAL_ADDRESSES = 16399,
  IKE2_N_UPDATE_SA_ADDRESSES = 16400,
  IKE2_N_COOKIE2 = 16401,
  IKE2_N_NO_NATS_ALLOWED = 16402,
  IKE2_N_REDIRECT_SUPPORTED = 16406,
  IKE2_N_REDIRECT = 16407,
  IKE2_N_REDIRECTED_FROM = 16408,
  IKE2_N_TICKET_LT_OPAQUE = 16409,
  IKE2_N_TICKET_REQUEST = 16410,
  IKE2_N_TICKET_ACK = 16411,
  IKE2_N_TICKET_NACK = 16412,
  IKE2_N_TICKET_OPAQUE = 16413,
  IKE2_N_QCD_TOKEN = 16419,
  IKE2_N_IKEV2_MESSAGE_ID_SYNC = 16422,
  IKE2_N_IPSEC_REPLAY_COUNTER_SYNC = 16423,
  IKE2_N_SIGNATURE_HASH_ALGORITHMS = 16431,
  IKE2_N_PUZZLE = 16434,
  IKE2_N_PPK_IDENTITY = 16436,
  IKE2_N_NO_PPK_AUTH = 16437,
  IKE2_N_SWITCH_TO_IP_ADDRESS = 50100,
  IKE2_N_IKE_OVER_TCP = 50206,
};

// The name of a notification type; SWITCH_TO_IP_ADDRESS only when flags carry the own-product bit.
// Null for a type outside the table.
const char* ike2_notify_name(uint32_t type, uint32_t flags);
