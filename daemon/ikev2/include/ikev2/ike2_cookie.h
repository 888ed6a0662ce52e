// The stateless COOKIE of a responder (RFC 7296 section 2.6): its 28-byte format, the two rotating secrets it is
// keyed with, and the check of a COOKIE returned in an IKE_SA_INIT request.
//
// COOKIE data: version id of the secret (4 bytes), puzzle state (4 bytes: bits 0-7 puzzles given, 8-23 PRF id,
// 24-31 difficulty; 0 for a plain cookie), then SHA-1 over the folded Ni, the peer's address and port (UDP only),
// the initiator SPI, the first 8 bytes of the cookie and the secret.
#pragma once

#include <ikev2/payloads/ike2_wire_types.h>
#include <ike/notify_names.h>
#include <ikev2_admission/export.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

class IkeInMessage;

inline constexpr uint32_t IKE2_COOKIE_LENGTH = 28;
inline constexpr uint32_t IKE2_COOKIE_SECRET_LENGTH = 20;

// Results of ike2_check_cookie; any other value is the puzzle state of a valid cookie.
enum Ike2CookieCheck : uint32_t {
  IKE2_COOKIE_VALID = 0,
  IKE2_COOKIE_ABSENT = 1,
  IKE2_COOKIE_STALE = 2,
  IKE2_COOKIE_BAD_LENGTH = 3,
  IKE2_COOKIE_MALFORMED = 4,
  IKE2_COOKIE_INTERNAL = 5,
};

class IKEV2_ADMISSION_API Ike2CookieSecrets {
public:
  // Seconds of a steady clock, fresh random bytes (false when none could be drawn), and the secret lifetime.
  using Clock = std::function<uint64_t()>;
  using Random = std::function<bool(uint8_t* out, size_t length)>;
  using Lifetime = std::function<uint32_t()>;

  // Unset parts: the boot-time clock, OpenSSL's random source and the COOKIE_SECRET_LIFETIME setting.
  Ike2CookieSecrets(Clock clock = nullptr, Random random = nullptr, Lifetime lifetime = nullptr);

  // The secret to make a cookie with, rotated first when none exists or the lifetime (when not 0) has passed.
  // False when no nonzero version id could be drawn.
  [[nodiscard]] bool current(uint32_t& version, uint8_t secret[IKE2_COOKIE_SECRET_LENGTH]);
  // The held secret (current or previous) of a version id.
  bool lookup(uint32_t version, uint8_t secret[IKE2_COOKIE_SECRET_LENGTH]) const;

private:
  [[nodiscard]] bool rotate(uint64_t now);

  Clock clock_;
  Random random_;
  Lifetime lifetime_;
  mutable std::mutex lock_;
  bool any_ = false;
  uint64_t lastRotation_ = 0;
  uint32_t index_ = 0;
  uint32_t versions_[2] = {};
  uint8_t secrets_[2][IKE2_COOKIE_SECRET_LENGTH] = {};
};

// A payload of the message's unprotected chain: the first of the type (0 for the first payload of any type), from
// its generic header. False when absent or when the chain breaks before it.
IKEV2_ADMISSION_API bool ike2_outer_payload(const IkeInMessage& message, uint8_t type, const uint8_t*& payload,
                                            uint32_t& length, uint8_t* found_type = nullptr);

// The digest of the cookie: `head` is its first 8 bytes. False, with message status 0x9F00100 when the request has
// no Nonce payload, or on a digest failure.
IKEV2_ADMISSION_API bool ike2_cookie_digest(IkeInMessage& message, const uint8_t head[8],
                                            const uint8_t secret[IKE2_COOKIE_SECRET_LENGTH], uint8_t out[20]);

// Writes the 28-byte COOKIE data for the request. False with status 0x9F00100 when it has no Nonce payload, or
// when no secret could be drawn.
IKEV2_ADMISSION_API bool ike2_make_cookie(Ike2CookieSecrets& secrets, IkeInMessage& message,
                                          uint8_t out[IKE2_COOKIE_LENGTH], uint32_t puzzle_state);

// Where the returned COOKIE data is.
struct Ike2CookieInfo {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};
// Checks the COOKIE that must open the request's payloads. The digests are compared in constant time.
IKEV2_ADMISSION_API uint32_t ike2_check_cookie(Ike2CookieSecrets& secrets, IkeInMessage& message, Ike2CookieInfo& info);
