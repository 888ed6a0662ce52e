// Post-quantum preshared keys (RFC 8784): the PPK_IDENTITY notification and the mixing of a PPK into SK_d,
// SK_pi and SK_pr.
#pragma once

#include <ike/alg_vocab.h>
#include <ike/helpers.h>

#include <cstdint>
#include <vector>

// Identity kinds of a PPK identity.
inline constexpr uint16_t IKE2_PPK_ID_OPAQUE_KIND = 10;
inline constexpr uint16_t IKE2_PPK_ID_FIXED_KIND = 11;
// Exchange statuses.
inline constexpr uint32_t IKE2_PPK_BAD_KIND = 1101;  // status 97 with this sub-code
inline constexpr uint32_t IKE2_PPK_MIX_FAILED = 1102;

// The PPK_IDENTITY notification (generic header first, next payload 0): empty from a responder; from an initiator
// the PPK ID type and the identity. Empty result with `bad_kind` set for an identity of another kind.
std::vector<uint8_t> ike2_build_ppk_identity(bool responder, const IkeIdentity& identity, bool& bad_kind);

// A received PPK_IDENTITY (structurally checked): 0, 147 (an SPI) or 144 (no data). A responder takes the identity
// (kind 0 for an unknown PPK ID type, reported in `unknown_type`, else -1); an initiator ignores it.
uint32_t ike2_process_ppk_identity(const uint8_t* payload, uint32_t length, bool responder, IkeIdentity& identity,
                                   int32_t& unknown_type);

// Replaces the key in the slot by prf+(PPK, key) cut to `key_size` (0: the PRF's key size), the PPK being the
// certificate manager's preshared key of that name. 0 or the provider's code (55: no such key); on error the old
// key stays.
int32_t ike2_ppk_mix_key(IkeAlgId prf, uint64_t* slot, const char* ppk_name, uint32_t key_size = 0);
