// The names of the IKEv2 notification types, as the message log and the exchange reports print them.
#pragma once

#include <wire/ikev2.h>

#include <cstdint>

// Feature bits of the vendor flag words the printers look at: the peer runs this system (private names
// allowed), and the peer speaks the policy-server protocol.
inline constexpr uint32_t kIkeOwnProductFeature = 0x1;
inline constexpr uint32_t kIkePolicyServerFeature = 0x8000;

// The notification types under the names the engine uses; the numbers come from the shared vocabulary.
enum IkeNotifyType : uint16_t {
  IKE2_N_UNSUPPORTED_CRITICAL_PAYLOAD = wire::num(wire::ikev2::NotifyType::UNSUPPORTED_CRITICAL_PAYLOAD),
  IKE2_N_INVALID_SYNTAX = wire::num(wire::ikev2::NotifyType::INVALID_SYNTAX),
  IKE2_N_INVALID_SPI = wire::num(wire::ikev2::NotifyType::INVALID_SPI),
  IKE2_N_INVALID_KE_PAYLOAD = wire::num(wire::ikev2::NotifyType::INVALID_KE_PAYLOAD),
  IKE2_N_UNEXPECTED_NAT_DETECTED = wire::num(wire::ikev2::NotifyType::UNEXPECTED_NAT_DETECTED),
  IKE2_N_INITIAL_CONTACT = wire::num(wire::ikev2::NotifyType::INITIAL_CONTACT),
  IKE2_N_SET_WINDOW_SIZE = wire::num(wire::ikev2::NotifyType::SET_WINDOW_SIZE),
  IKE2_N_IPCOMP_SUPPORTED = wire::num(wire::ikev2::NotifyType::IPCOMP_SUPPORTED),
  IKE2_N_NAT_DETECTION_SOURCE_IP = wire::num(wire::ikev2::NotifyType::NAT_DETECTION_SOURCE_IP),
  IKE2_N_NAT_DETECTION_DESTINATION_IP = wire::num(wire::ikev2::NotifyType::NAT_DETECTION_DESTINATION_IP),
  IKE2_N_COOKIE = wire::num(wire::ikev2::NotifyType::COOKIE),
  IKE2_N_MOBIKE_SUPPORTED = wire::num(wire::ikev2::NotifyType::MOBIKE_SUPPORTED),
  IKE2_N_ADDITIONAL_IP4_ADDRESS = wire::num(wire::ikev2::NotifyType::ADDITIONAL_IP4_ADDRESS),
  IKE2_N_ADDITIONAL_IP6_ADDRESS = wire::num(wire::ikev2::NotifyType::ADDITIONAL_IP6_ADDRESS),
  IKE2_N_NO_ADDITIONAL_ADDRESSES = wire::num(wire::ikev2::NotifyType::NO_ADDITIONAL_ADDRESSES),
  IKE2_N_UPDATE_SA_ADDRESSES = wire::num(wire::ikev2::NotifyType::UPDATE_SA_ADDRESSES),
  IKE2_N_COOKIE2 = wire::num(wire::ikev2::NotifyType::COOKIE2),
  IKE2_N_NO_NATS_ALLOWED = wire::num(wire::ikev2::NotifyType::NO_NATS_ALLOWED),
  IKE2_N_REDIRECT_SUPPORTED = wire::num(wire::ikev2::NotifyType::REDIRECT_SUPPORTED),
  IKE2_N_REDIRECT = wire::num(wire::ikev2::NotifyType::REDIRECT),
  IKE2_N_REDIRECTED_FROM = wire::num(wire::ikev2::NotifyType::REDIRECTED_FROM),
  IKE2_N_TICKET_LT_OPAQUE = wire::num(wire::ikev2::NotifyType::TICKET_LT_OPAQUE),
  IKE2_N_TICKET_REQUEST = wire::num(wire::ikev2::NotifyType::TICKET_REQUEST),
  IKE2_N_TICKET_ACK = wire::num(wire::ikev2::NotifyType::TICKET_ACK),
  IKE2_N_TICKET_NACK = wire::num(wire::ikev2::NotifyType::TICKET_NACK),
  IKE2_N_TICKET_OPAQUE = wire::num(wire::ikev2::NotifyType::TICKET_OPAQUE),
  IKE2_N_QCD_TOKEN = wire::num(wire::ikev2::NotifyType::QUICK_CRASH_DETECTION),
  IKE2_N_IKEV2_MESSAGE_ID_SYNC = wire::num(wire::ikev2::NotifyType::IKEV2_MESSAGE_ID_SYNC),
  IKE2_N_IPSEC_REPLAY_COUNTER_SYNC = wire::num(wire::ikev2::NotifyType::IPSEC_REPLAY_COUNTER_SYNC),
  IKE2_N_SIGNATURE_HASH_ALGORITHMS = wire::num(wire::ikev2::NotifyType::SIGNATURE_HASH_ALGORITHMS),
  IKE2_N_PUZZLE = wire::num(wire::ikev2::NotifyType::PUZZLE),
  IKE2_N_PPK_IDENTITY = wire::num(wire::ikev2::NotifyType::PPK_IDENTITY),
  IKE2_N_NO_PPK_AUTH = wire::num(wire::ikev2::NotifyType::NO_PPK_AUTH),
  IKE2_N_SWITCH_TO_IP_ADDRESS = wire::num(wire::ikev2::NotifyType::SWITCH_TO_IP_ADDRESS),
  IKE2_N_IKE_OVER_TCP = wire::num(wire::ikev2::NotifyType::IKE_OVER_TCP),
  IKE2_N_NO_PROPOSAL_CHOSEN = wire::num(wire::ikev2::NotifyType::NO_PROPOSAL_CHOSEN),
  IKE2_N_TS_UNACCEPTABLE = wire::num(wire::ikev2::NotifyType::TS_UNACCEPTABLE),
  IKE2_N_USE_TRANSPORT_MODE = wire::num(wire::ikev2::NotifyType::USE_TRANSPORT_MODE),
  IKE2_N_ESP_TFC_PADDING_NOT_SUPPORTED = wire::num(wire::ikev2::NotifyType::ESP_TFC_PADDING_NOT_SUPPORTED),
  IKE2_N_NON_FIRST_FRAGMENTS_ALSO = wire::num(wire::ikev2::NotifyType::NON_FIRST_FRAGMENTS_ALSO),
  IKE2_N_AUTHENTICATION_FAILED = wire::num(wire::ikev2::NotifyType::AUTHENTICATION_FAILED),
  IKE2_N_SINGLE_PAIR_REQUIRED = wire::num(wire::ikev2::NotifyType::SINGLE_PAIR_REQUIRED),
  IKE2_N_NO_ADDITIONAL_SAS = wire::num(wire::ikev2::NotifyType::NO_ADDITIONAL_SAS),
  IKE2_N_INTERNAL_ADDRESS_FAILURE = wire::num(wire::ikev2::NotifyType::INTERNAL_ADDRESS_FAILURE),
  IKE2_N_FAILED_CP_REQUIRED = wire::num(wire::ikev2::NotifyType::FAILED_CP_REQUIRED),
  IKE2_N_INVALID_SELECTORS = wire::num(wire::ikev2::NotifyType::INVALID_SELECTORS),
  IKE2_N_TEMPORARY_FAILURE = wire::num(wire::ikev2::NotifyType::TEMPORARY_FAILURE),
  IKE2_N_CHILD_SA_NOT_FOUND = wire::num(wire::ikev2::NotifyType::CHILD_SA_NOT_FOUND),
  IKE2_N_STATE_NOT_FOUND = wire::num(wire::ikev2::NotifyType::STATE_NOT_FOUND),
  IKE2_N_HTTP_CERT_LOOKUP_SUPPORTED = wire::num(wire::ikev2::NotifyType::HTTP_CERT_LOOKUP_SUPPORTED),
  IKE2_N_REKEY_SA = wire::num(wire::ikev2::NotifyType::REKEY_SA),
  IKE2_N_CHILDLESS_IKEV2_SUPPORTED = wire::num(wire::ikev2::NotifyType::CHILDLESS_IKEV2_SUPPORTED),
  IKE2_N_IKEV2_MESSAGE_ID_SYNC_SUPPORTED = wire::num(wire::ikev2::NotifyType::IKEV2_MESSAGE_ID_SYNC_SUPPORTED),
  IKE2_N_IKEV2_FRAGMENTATION_SUPPORTED = wire::num(wire::ikev2::NotifyType::IKEV2_FRAGMENTATION_SUPPORTED),
  IKE2_N_USE_PPK = wire::num(wire::ikev2::NotifyType::USE_PPK),
  IKE2_N_INTERMEDIATE_EXCHANGE_SUPPORTED = wire::num(wire::ikev2::NotifyType::INTERMEDIATE_EXCHANGE_SUPPORTED),
  IKE2_N_ADDITIONAL_KEY_EXCHANGE = wire::num(wire::ikev2::NotifyType::ADDITIONAL_KEY_EXCHANGE),
  IKE2_N_INVALID_IKE_SPI = wire::num(wire::ikev2::NotifyType::INVALID_IKE_SPI),
  IKE2_N_INVALID_MAJOR_VERSION = wire::num(wire::ikev2::NotifyType::INVALID_MAJOR_VERSION),
};

// The name of a notification type; SWITCH_TO_IP_ADDRESS only when flags carry the own-product bit.
// Null for a type outside the table.
const char* ike2_notify_name(uint32_t type, uint32_t flags);
