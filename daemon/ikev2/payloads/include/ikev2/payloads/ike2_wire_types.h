// The IKEv2 payload and exchange types under the names the engine's payload tables and codecs use, as plain octets.
#pragma once

#include <wire/ikev2.h>

#include <cstdint>

inline constexpr uint8_t IKE2_PAYLOAD_NONE = wire::num(wire::ikev2::PayloadType::NONE);
inline constexpr uint8_t IKE2_PAYLOAD_SA = wire::num(wire::ikev2::PayloadType::SA);
inline constexpr uint8_t IKE2_PAYLOAD_KE = wire::num(wire::ikev2::PayloadType::KE);
inline constexpr uint8_t IKE2_PAYLOAD_IDI = wire::num(wire::ikev2::PayloadType::IDI);
inline constexpr uint8_t IKE2_PAYLOAD_IDR = wire::num(wire::ikev2::PayloadType::IDR);
inline constexpr uint8_t IKE2_PAYLOAD_CERT = wire::num(wire::ikev2::PayloadType::CERT);
inline constexpr uint8_t IKE2_PAYLOAD_CERTREQ = wire::num(wire::ikev2::PayloadType::CERTREQ);
inline constexpr uint8_t IKE2_PAYLOAD_AUTH = wire::num(wire::ikev2::PayloadType::AUTH);
inline constexpr uint8_t IKE2_PAYLOAD_NONCE = wire::num(wire::ikev2::PayloadType::NONCE);
inline constexpr uint8_t IKE2_PAYLOAD_NOTIFY = wire::num(wire::ikev2::PayloadType::NOTIFY);
inline constexpr uint8_t IKE2_PAYLOAD_DELETE = wire::num(wire::ikev2::PayloadType::DELETE);
inline constexpr uint8_t IKE2_PAYLOAD_VENDOR = wire::num(wire::ikev2::PayloadType::VENDOR);
inline constexpr uint8_t IKE2_PAYLOAD_TSI = wire::num(wire::ikev2::PayloadType::TSI);
inline constexpr uint8_t IKE2_PAYLOAD_TSR = wire::num(wire::ikev2::PayloadType::TSR);
inline constexpr uint8_t IKE2_PAYLOAD_SK = wire::num(wire::ikev2::PayloadType::SK);
inline constexpr uint8_t IKE2_PAYLOAD_CP = wire::num(wire::ikev2::PayloadType::CP);
inline constexpr uint8_t IKE2_PAYLOAD_EAP = wire::num(wire::ikev2::PayloadType::EAP);
inline constexpr uint8_t IKE2_PAYLOAD_SKF = wire::num(wire::ikev2::PayloadType::SKF);
inline constexpr uint8_t IKE2_PAYLOAD_PS = wire::num(wire::ikev2::PayloadType::PS);

inline constexpr uint8_t IKE2_TYPE_SA_INIT = wire::num(wire::ikev2::ExchangeType::IKE_SA_INIT);
inline constexpr uint8_t IKE2_TYPE_AUTH = wire::num(wire::ikev2::ExchangeType::IKE_AUTH);
inline constexpr uint8_t IKE2_TYPE_CREATE_CHILD_SA = wire::num(wire::ikev2::ExchangeType::CREATE_CHILD_SA);
inline constexpr uint8_t IKE2_TYPE_INFORMATIONAL = wire::num(wire::ikev2::ExchangeType::INFORMATIONAL);
inline constexpr uint8_t IKE2_TYPE_SESSION_RESUME = wire::num(wire::ikev2::ExchangeType::IKE_SESSION_RESUME);
inline constexpr uint8_t IKE2_TYPE_INTERMEDIATE = wire::num(wire::ikev2::ExchangeType::IKE_INTERMEDIATE);
inline constexpr uint8_t IKE2_TYPE_FOLLOWUP_KE = wire::num(wire::ikev2::ExchangeType::IKE_FOLLOWUP_KE);
