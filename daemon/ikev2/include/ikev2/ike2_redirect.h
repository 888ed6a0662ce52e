// Redirect notification data (RFC 5685): REDIRECT and REDIRECTED_FROM as we build, parse and print them, the
// acceptance of a REDIRECT in the response to an initial exchange, and the IPv4 address of a gateway identity.
#pragma once

#include <ike/notify_names.h>
#include <ikev2_mob/export.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

inline constexpr uint32_t IKE2_REDIRECTED_FROM_LENGTH = 14;

// Error words of the message.
inline constexpr uint32_t IKE2_REDIRECT_BAD_LENGTH = 0x900010;
inline constexpr uint32_t IKE2_REDIRECT_INVALID = 0x990010;
inline constexpr uint32_t IKE2_REDIRECT_BAD_TYPE = 0xB00010;
// The IKE SA's delete reason after a redirect ("Redirected to ").
inline constexpr uint32_t IKE2_REDIRECT_DELETE_REASON = 0x5A0000;

// Identity kinds: 3 IPv4, 4 IPv6, 5 FQDN.
inline constexpr uint8_t IKE2_GW_IPV4 = 3, IKE2_GW_IPV6 = 4, IKE2_GW_FQDN = 5;

struct Ike2GwIdentity {
  uint8_t kind = 0;
  std::vector<uint8_t> bytes;
};

// A host name to its first nonzero IPv4 address (host order), 0 when nothing resolves.
using Ike2Resolver = std::function<uint32_t(const std::string& name)>;
// getaddrinfo for IPv4, waited for at most IKE2_RESOLVE_LIMIT_MS: the SA's thread waits for it.
inline constexpr uint32_t IKE2_RESOLVE_LIMIT_MS = 3000;
// Look-ups still running past their limit; further ones give 0 at once.
inline constexpr uint32_t IKE2_RESOLVE_MAX_PENDING = 4;
IKEV2_MOB_API uint32_t ike2_resolve_ipv4(const std::string& name);
// A look-up run on a thread of its own, waited for at most `limit_ms`: 0 when it has not answered by then.
IKEV2_MOB_API uint32_t ike2_resolve_ipv4_within(const std::string& name, uint32_t limit_ms,
                                                uint32_t (*lookup)(const std::string& name));

// A 14-byte Notify payload: next payload 0, protocol 0, no SPI, the type, GW Ident Type 1, length 4, the address.
IKEV2_MOB_API void ike2_build_redirected_from(uint16_t type, uint32_t address,
                                              uint8_t out[IKE2_REDIRECTED_FROM_LENGTH]);

// Parses a Notify payload's redirect data with a trailing nonce of `nonce_length` bytes. Returns the message error
// word (0 on success); `detail` gets an unknown GW Ident Type. `ignored` is set for a Notify failing the generic check.
IKEV2_MOB_API uint32_t ike2_parse_gw_identity(const uint8_t* payload, size_t length, size_t nonce_length,
                                              Ike2GwIdentity& out, uint32_t& detail, bool& ignored);

// The gateway identity's IPv4 address (host order): kind 3 its bytes, kind 5 the resolved name (0 when nothing
// resolves); false for other kinds.
IKEV2_MOB_API bool ike2_gw_identity_address(const Ike2GwIdentity& identity, const Ike2Resolver& resolve,
                                            uint32_t& address);

struct Ike2RedirectTaken {
  bool handled = false;  // the payload was a REDIRECT (the handler's return value)
  uint32_t error = 0;    // message error word
  uint32_t detail = 0;
  uint32_t address = 0;  // the new gateway, 0 when none resulted (the SA stays as it is)
  Ike2GwIdentity identity;
  std::string report;  // "Redirected by peer to " and the identity
};
// A REDIRECT in the response to IKE_SA_INIT or IKE_SESSION_RESUME: the trailing nonce must be ours.
IKEV2_MOB_API Ike2RedirectTaken ike2_take_redirect(const uint8_t* payload, size_t length, const uint8_t* own_nonce,
                                                   size_t own_nonce_length, const Ike2Resolver& resolve);
// The delete reason after a redirect: kept when it already holds one between 1 and 0x5A0000.
inline uint32_t ike2_redirect_delete_reason(uint32_t current) {
  return current >= 1 && current <= IKE2_REDIRECT_DELETE_REASON ? current : IKE2_REDIRECT_DELETE_REASON;
}

// Printers of the notification data (without the Notify header); log_mode 3 adds the nonce's bytes.
IKEV2_MOB_API std::string ike2_print_gw_identity(uint8_t type, const uint8_t* data, size_t length);
IKEV2_MOB_API std::string ike2_print_redirected_from(const uint8_t* data, size_t length);
IKEV2_MOB_API std::string ike2_print_redirect(const uint8_t* data, size_t length, int log_mode);
