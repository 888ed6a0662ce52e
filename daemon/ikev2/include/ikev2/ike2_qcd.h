// Quick crash detection (RFC 6290): the QCD_SECRET setting, the token over an SPI pair, the notifications of an
// unprotected INVALID_IKE_SPI reply and the check of a token the peer presents.
//
// QCD_SECRET is "no" (off) or secrets of hexadecimal digits separated by ":"; each has at least 8 and an even number
// of digits, of which the first 40 count (a secret holds at most 20 bytes).
#pragma once

#include <ike/notify_names.h>
#include <ikev2_mob/export.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint32_t IKE2_QCD_TOKEN_LENGTH = 20;
// Generic header (4), protocol, SPI size, type (4), token.
inline constexpr uint32_t IKE2_QCD_NOTIFY_LENGTH = 28;
inline constexpr uint32_t IKE2_QCD_MAX_SECRETS = 4;
inline constexpr uint32_t IKE2_QCD_SECRET_MAX_BYTES = 20;
// Tokens the peer may hand us: RFC 6290 allows 16 to 128 bytes.
inline constexpr uint32_t IKE2_QCD_PEER_TOKEN_MIN = 16;
inline constexpr uint32_t IKE2_QCD_PEER_TOKEN_MAX = 128;

struct Ike2QcdSecret {
  uint8_t bytes[IKE2_QCD_SECRET_MAX_BYTES] = {};
  uint32_t length = 0;
};

// One secret from `pos` up to ":" or the end; `pos` moves past the ":". False when a character is not a hexadecimal
// digit, or when fewer than 8 or an odd number of digits were read.
IKEV2_MOB_API bool ike2_qcd_parse_secret(std::string_view text, size_t& pos, Ike2QcdSecret& out);
// Up to four secrets in order, stopping at the first that does not parse; 0 for "no".
IKEV2_MOB_API uint32_t ike2_qcd_parse_secrets(std::string_view text, Ike2QcdSecret out[IKE2_QCD_MAX_SECRETS]);

// SHA-1 over the secret, the initiator SPI and the responder SPI.
IKEV2_MOB_API bool ike2_qcd_token(const Ike2QcdSecret& secret, const uint8_t spi_i[8], const uint8_t spi_r[8],
                                  uint8_t out[IKE2_QCD_TOKEN_LENGTH]);

// The token of the first secret of `setting` (what our own exchanges carry); false when QCD is off or it does not
// parse.
IKEV2_MOB_API bool ike2_qcd_own_token(std::string_view setting, const uint8_t spi_i[8], const uint8_t spi_r[8],
                                      uint8_t out[IKE2_QCD_TOKEN_LENGTH]);

// One 28-byte QUICK_CRASH_DETECTION notification per secret of `setting` (at most four) into `out`, whose capacity
// is `capacity`: the first byte pair of each (next payload, flags) is left to the caller. Returns the bytes written.
IKEV2_MOB_API uint32_t ike2_qcd_tokens(std::string_view setting, const uint8_t spi_i[8], const uint8_t spi_r[8],
                                       uint8_t* out, size_t capacity);
// The same with the QCD_SECRET setting.
IKEV2_MOB_API uint32_t ike2_qcd_tokens(const uint8_t spi_i[8], const uint8_t spi_r[8], uint8_t* out, size_t capacity);
// The same as whole Notify payloads chained one behind the other (the last names no next payload): what an
// unprotected INVALID_IKE_SPI answer carries behind its notification.
IKEV2_MOB_API uint32_t ike2_qcd_chained_tokens(const uint8_t spi_i[8], const uint8_t spi_r[8], uint8_t* out,
                                               size_t capacity);

// Constant-time equality of two tokens: a match decides whether an IKE SA is dropped on unauthenticated input.
IKEV2_MOB_API bool ike2_qcd_token_equal(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length);

// Whether a peer's QUICK_CRASH_DETECTION data can be stored.
[[nodiscard]] inline bool ike2_qcd_peer_token_length_ok(size_t length) {
  return length >= IKE2_QCD_PEER_TOKEN_MIN && length <= IKE2_QCD_PEER_TOKEN_MAX;
}

// A QUICK_CRASH_DETECTION notification of a received message, taken from its Notify payload.
struct Ike2QcdNotify {
  uint8_t protocol = 0;
  uint8_t spiSize = 0;
  const uint8_t* data = nullptr;
  size_t length = 0;
};

enum class Ike2QcdVerdict {
  NoStoredToken,  // the SA holds no token of the peer: nothing to verify
  Match,          // log "IKE\tQCD token verification successful"
  Mismatch,       // log "IKE\tQCD token doesn't match IKE SA"
};

// The stored token against the notifications with protocol 0 or 1 and no SPI.
IKEV2_MOB_API Ike2QcdVerdict ike2_qcd_verify(const std::vector<uint8_t>& stored, const Ike2QcdNotify* notifies,
                                             size_t count);

// The QUICK_CRASH_DETECTION notifications in a chain of payloads (`first_type` is the type of the first): for a
// decrypted SK body or an unprotected message's payloads. False when the chain is malformed.
IKEV2_MOB_API bool ike2_qcd_collect(uint8_t first_type, const uint8_t* payloads, size_t length,
                                    std::vector<Ike2QcdNotify>& out);

// The stored token against an unprotected message (from its IKE header, `length` bytes): its outer payloads'
// QUICK_CRASH_DETECTION notifications. A malformed chain presents no token.
IKEV2_MOB_API Ike2QcdVerdict ike2_qcd_verify_message(const std::vector<uint8_t>& stored, const uint8_t* header,
                                                     size_t length);

// An empty QCD_SECRET becomes "no"; true when the setting was changed (the caller saves the settings).
IKEV2_MOB_API bool ike2_qcd_disable_if_empty();
