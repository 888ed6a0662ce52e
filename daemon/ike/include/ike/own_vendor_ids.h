// Identifier bytes of this system's own Vendor ID payloads. They are fixed for good: two installations of the
// system recognise each other only while both send and expect the same bytes.
#pragma once

#include <cstdint>

namespace ike_own_vid {

// The own product ("Veltran", 20 bytes; the payload adds a version byte and a zero byte): the first 20 bytes of
// SHA-1 over the ASCII text "vt-ike own product vendor id".
inline constexpr uint8_t kProduct[20] = {0x90, 0x04, 0x9f, 0x9c, 0xb6, 0x52, 0x3e, 0xe2, 0xc5, 0x64,
                                         0x64, 0xc3, 0xca, 0xd7, 0xfe, 0x72, 0xb2, 0x1a, 0xb2, 0xaa};

// Family A: the first 15 bytes of MD5 over "vt-ike client family", then one byte per member: 0x01 for "VIZ" and
// "Daro RE" (the same bytes), 0x02 for "Torvexa PMP", 0x03 for "DIZo2".
#define IKE_OWN_VID_FAMILY_A 0xd1, 0xa4, 0xd0, 0x62, 0x81, 0x2d, 0xcf, 0xcb, 0x36, 0x76, 0x93, 0x47, 0x1b, 0xce, 0xfa
inline constexpr uint8_t kViz[16] = {IKE_OWN_VID_FAMILY_A, 0x01};
inline constexpr uint8_t kTorvexaPmp[16] = {IKE_OWN_VID_FAMILY_A, 0x02};
inline constexpr uint8_t kDizo2[16] = {IKE_OWN_VID_FAMILY_A, 0x03};
inline constexpr uint8_t kDaroRe[16] = {IKE_OWN_VID_FAMILY_A, 0x01};
#undef IKE_OWN_VID_FAMILY_A

// The scrambling mask: the first 8 bytes of MD5 over "vt-ike vendor id mask". Byte i (from 1) of a scrambled
// identifier is stored XORed with mask byte (i - 1) mod 8; byte 0 is stored as it is.
inline constexpr uint8_t kScrambleMask[8] = {0x1b, 0x3d, 0x3d, 0x8c, 0xa4, 0x31, 0x4f, 0xc3};

// The remote-access client's identifier (55 bytes, the first 55 bytes of SHA-512 over "vt-ike remote access client
// vendor id"), stored scrambled with the mask above.
inline constexpr uint8_t kRemoteAccessScrambled[55] = {
    0x85, 0x40, 0xf9, 0xeb, 0xdf, 0x64, 0x11, 0xd4, 0x0c, 0x8b, 0x58, 0x1c, 0x97, 0x30, 0x9c, 0x0f, 0x66, 0xce, 0x17,
    0xe7, 0x9d, 0x98, 0xce, 0x4f, 0xaf, 0x36, 0xa7, 0x04, 0xed, 0x56, 0x14, 0xc9, 0xb5, 0x6a, 0xd8, 0xe1, 0x53, 0x9f,
    0xc6, 0x6a, 0x3e, 0x31, 0xab, 0xf5, 0xcc, 0xb6, 0x10, 0x42, 0x05, 0x17, 0xc1, 0x12, 0x02, 0xe7, 0xa6};

}  // namespace ike_own_vid
