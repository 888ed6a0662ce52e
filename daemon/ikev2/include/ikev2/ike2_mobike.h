// MOBIKE (RFC 4555) notification data and decisions: MOBIKE_SUPPORTED with the responder-mobility mark, the
// additional-address list, UPDATE_SA_ADDRESSES with its return-routability choice, NO_NATS_ALLOWED and COOKIE2.
#pragma once

#include <ike/notify_names.h>
#include <ikev2_mob/export.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t IKE2_MOBIKE_MALFORMED = 0x9000100;
inline constexpr uint8_t IKE2_RESPONDER_MOBILITY_MARK = 0x52;  // "R"
inline constexpr uint32_t IKE2_MAX_ADDITIONAL_ADDRESSES = 16383;

// MOBIKE_SUPPORTED data: the mark when this side is not the responder and the responder-mobility switch is on.
IKEV2_MOB_API size_t ike2_mobike_supported_data(bool responder, bool responder_mobility, uint8_t out[1]);
// A responder SA sets its responder mobility when the data is the mark and the switch is on.
IKEV2_MOB_API bool ike2_mobike_take_supported(bool responder, bool responder_mobility, const uint8_t* data,
                                              size_t length);

struct Ike2Ipv4Endpoint {
  uint32_t address = 0;  // host order
  uint16_t port = 0;
  bool operator==(const Ike2Ipv4Endpoint&) const = default;
};

// NO_NATS_ALLOWED data as we send it: our address, the peer's, our port, the peer's (network order).
IKEV2_MOB_API void ike2_no_nats_build(const Ike2Ipv4Endpoint& local, const Ike2Ipv4Endpoint& remote, uint8_t out[12]);
// A received NO_NATS_ALLOWED: 0 when its 12 bytes name the peer and us as we see them, else
// IKE2_N_UNEXPECTED_NAT_DETECTED (also for the 36-byte IPv6 form and any other length).
IKEV2_MOB_API uint32_t ike2_no_nats_check(const uint8_t* data, size_t length, const Ike2Ipv4Endpoint& local,
                                          const Ike2Ipv4Endpoint& remote);
// "a:p->a:p" for 12 or 36 bytes, hex otherwise.
IKEV2_MOB_API std::string ike2_print_no_nats(const uint8_t* data, size_t length);

// The peer's additional addresses and the ID guard against older exchanges.
struct Ike2AdditionalAddresses {
  uint32_t lastListId = 0;
  std::vector<uint32_t> addresses;
};
// One ADDITIONAL_IP4_ADDRESS (address given) or NO_ADDITIONAL_ADDRESSES (none) of the exchange with message ID
// `message_id`; `touched` is the exchange's flag that it already started the list. False when ignored as old.
IKEV2_MOB_API bool ike2_record_additional_address(Ike2AdditionalAddresses& list, uint32_t message_id, bool& touched,
                                                  const uint32_t* address);

// What an UPDATE_SA_ADDRESSES does.
enum class Ike2AddressUpdate { Old, Unchanged, MoveNow, CheckFirst };
struct Ike2Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
  uint8_t transport = 17;
  bool operator==(const Ike2Endpoint&) const = default;
};
// Return-routability 0 (and 1 over TCP) moves at once; 2, and 1 over UDP, check with COOKIE2 first.
IKEV2_MOB_API Ike2AddressUpdate ike2_update_sa_addresses(uint32_t& last_update_id, uint32_t message_id,
                                                         const Ike2Endpoint& sa_remote,
                                                         const Ike2Endpoint& message_remote,
                                                         uint32_t return_routability);

// COOKIE2: 32 random bytes unless return routability is off; received data must be 8 to 64 bytes.
IKEV2_MOB_API bool ike2_cookie2_make(uint32_t return_routability, std::vector<uint8_t>& out);
[[nodiscard]] inline bool ike2_cookie2_length_ok(size_t length) { return length >= 8 && length <= 64; }

// The settings: the responder-mobility switch and return routability (IKE group, file only).
IKEV2_MOB_API bool ike2_responder_mobility_setting();
IKEV2_MOB_API uint32_t ike2_return_routability_setting();
