// The Vendor IDs the engine knows: recognition of received Vendor ID payloads (which sets the peer's vendor
// flags and, for the own product, its version), their log text, and the payloads this side writes for the
// flags it announces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct IkeVendorRecord;

// Vendor flags (flag n is bit n-1 of the vendor flag words).
inline constexpr uint32_t IKE_VID_OWN_PRODUCT = 1;
inline constexpr uint32_t IKE_VID_FRAGMENTATION = 9;
inline constexpr uint32_t IKE_VID_NATT_RFC3947 = 12;
inline constexpr uint32_t IKE_VID_VIZ = 15;
inline constexpr uint32_t IKE_VID_STRONGSWAN = 19;
inline constexpr uint32_t IKE_VID_DARO_RE = 27;
// The NAT-T flags (6, 12, 18, 20, 22) as a mask.
inline constexpr uint32_t IKE_VID_NATT_MASK = 1u << 5 | 1u << 11 | 1u << 17 | 1u << 19 | 1u << 21;

// What a recognised payload tells about the peer.
struct IkeVendorMatch {
  uint32_t peerVendorFlags = 0;
  uint32_t features = 0;
  // The peer's product version from the own product's payload (condition byte 0); untouched otherwise.
  uint8_t* productVersion = nullptr;
};

// The record recognising the payload (from its 4-byte header; size bytes available, never more than its length
// field says), or the unrecognised fallback.
const IkeVendorRecord* ike_vid_lookup(const uint8_t* payload, size_t size);
// Looks the payload up; with a required flag, false unless the record carries it. Runs the record's match
// handler on `match`.
[[nodiscard]] bool ike_vid_match(IkeVendorMatch& match, const uint8_t* payload, size_t size, uint32_t required_flag);
const char* ike_vid_name(const IkeVendorRecord* record);
uint32_t ike_vid_flag(const IkeVendorRecord* record);
// The printer text of a Vendor ID payload's data (without braces).
std::string ike_vid_text(const uint8_t* data, size_t length);

// Length of the payload (header included) this side writes for the flag, 0 without one; the sum over a mask.
uint32_t ike_vid_payload_length(uint32_t flag);
uint32_t ike_vid_payloads_length(uint32_t mask);
// Writes the payloads of the mask in the send order (room for ike_vid_payloads_length bytes); returns the bytes
// written. Next Payload and flags of each header are left 0 for the builder.
uint32_t ike_vid_append_payloads(uint8_t* position, uint32_t mask);
// The flags of the mask in the order they are written.
void ike_vid_send_order(uint32_t mask, uint32_t* flags, uint32_t& count);

// Installs the Vendor ID text as the payload printer of the message log.
void ike_vid_install_printer();
