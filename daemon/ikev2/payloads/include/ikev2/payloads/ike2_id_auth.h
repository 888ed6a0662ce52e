// IKEv2 identification (IDi, IDr) and authentication (AUTH) payloads: identities to ID payloads and back, AUTH
// payloads written with the shared-key code or a signature, and received AUTH payloads checked.
#pragma once

#include <ike/helpers.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class IkeInMessage;

// AUTH method words (bits 16..31; the low 16 bits are a detail passed to the signer).
inline constexpr uint32_t IKE_AUTH_RSA_SIG = 0x03800000;
inline constexpr uint32_t IKE_AUTH_PSK = 0x02010000;
inline constexpr uint32_t IKE_AUTH_DSS_SIG = 0x03810000;
inline constexpr uint32_t IKE_AUTH_GOST94_SIG = 0x03850000;
inline constexpr uint32_t IKE_AUTH_GOST2001_SIG = 0x03860000;
inline constexpr uint32_t IKE_AUTH_GOST2012_256_SIG = 0x03870000;
inline constexpr uint32_t IKE_AUTH_GOST2012_512_SIG = 0x03880000;
// Received only: ECDSA (AUTH methods 9 to 11) and the digital signature of RFC 7427 (method 14), whose algorithm
// its AlgorithmIdentifier names.
inline constexpr uint32_t IKE_AUTH_ECDSA_SIG = 0x03820000;
inline constexpr uint32_t IKE_AUTH_DIGITAL_SIG = 0x03000000;

// Structural checks of the payload-chain walk (payload from its generic header).
[[nodiscard]] bool ike2_check_id_payload(IkeInMessage& message, const uint8_t* payload, uint32_t length);
[[nodiscard]] bool ike2_check_auth_payload(IkeInMessage& message, const uint8_t* payload, uint32_t length);

// Status of a failed building step (category 98 "LP", 102 "VUZARO" or 97) and its detail.
struct Ike2BuildStatus {
  uint32_t category = 0;
  uint32_t code = 0;
  uint32_t detail = 0;
  bool failed() const { return category != 0; }
};

// Appends an ID payload (type 35 or 36 is the caller's; next payload 0) for the identity; false with LP 601 (kind
// outside the table) or LP 602 (address of the wrong length).
[[nodiscard]] bool ike2_build_id_payload(const IkeIdentity& identity, std::vector<uint8_t>& out,
                                         Ike2BuildStatus& status);
// The identity kind of a received ID payload; 0 after setting the message error (144 or 163).
uint32_t ike2_parse_id_type(IkeInMessage& message, const uint8_t* payload, uint32_t length);
// The IKEv2 ID type of an identity kind; 0 when it has none.
uint32_t ike2_id_type_of_kind(uint32_t kind);

// The wire AUTH method of a method word; 0 for a word outside the table or a private one without `own`.
uint32_t ike2_auth_method_of_word(uint32_t word, bool own);
// The method word of a wire AUTH method this codec writes; 0 when it writes none.
uint32_t ike2_auth_word_of_method(uint32_t method, bool own);

// What the AUTH builder needs from the IKE SA and the certificate manager.
struct Ike2AuthContext {
  // Feature bit 0: the peer runs this system (private methods).
  uint32_t features = 0;
  // The IKE SA was created by resumption: it authenticates with the shared-key code.
  bool resumed = false;
  // Output length of the IKE SA's PRF.
  uint32_t prfLength = 0;
  // The shared-key code over the signed octets, the peer identity and the method word into `out` (prfLength
  // bytes); non-zero on failure.
  std::function<int32_t(const uint8_t* signed_octets, uint32_t length, const IkeIdentity* peer, uint32_t word,
                        uint8_t* out)>
      computeMic;
  // The signing query: signs and calls ike2_auth_signature_ready before it returns; false when it could not start.
  std::function<bool(const uint8_t* signed_octets, uint32_t length, uint32_t word, uint16_t cookie)> sign;
};

// Appends the AUTH payload. Failures go to `status`: LP 404 class, LP 405 method, VUZARO 213 code computation.
void ike2_build_auth_payload(Ike2AuthContext& context, std::vector<uint8_t>& out, const uint8_t* signed_octets,
                             uint32_t length, const IkeIdentity* peer, uint32_t word, uint16_t cookie,
                             Ike2BuildStatus& status);
// Completion of the signing query: appends the signature to the AUTH payload starting at `auth_at` in `out`;
// false (status 97/1) when the payload would pass 65535 bytes.
[[nodiscard]] bool ike2_auth_signature_ready(std::vector<uint8_t>& out, size_t auth_at, const uint8_t* data,
                                             uint32_t length, Ike2BuildStatus& status);

// Checks a received AUTH payload; on success the method word replaces `expected` and the data view is returned.
// False after setting message error 175 (method) or 144 (shared-key data length).
[[nodiscard]] bool ike2_parse_auth_payload(IkeInMessage& message, const uint8_t* payload, uint32_t length,
                                           uint32_t prf_length, bool resumed, uint32_t& expected, const uint8_t*& data,
                                           uint16_t& data_length);
