#pragma once
// The older provider core's entries that the older plug-in generation relies on, as a small face over the kernel
// build of the provider. Names are apart from the provider's own exports; the forms are ours:
// - generator state (144 bytes): state A's key (32), its counter (16), state B's key (32), its counter (16), then 48
//   bytes that are not read;
// - wrapped algorithm key (176 bytes): u32 magic "OKB1", u32 length of the wrapped key (44), the key wrapped under the
//   exchange key by the GOST 28147-89 key wrap (UKM 8, encrypted key 32, MAC 4), zero bytes to the end.
// The face keeps the one exchange key itself: the agreement stores it, the import unwraps under it.
#include <cipherkit/gp.h>

#include <cstdint>

namespace kcrypt::older {

inline constexpr uint32_t kStateLength = 144;
inline constexpr uint32_t kBlobLength = 176;
inline constexpr uint32_t kBlobMagic = 0x31424B4F;  // "OKB1"
inline constexpr uint32_t kWrappedLength = 44;

GPStatus core_init_random(GPProvHandle provider, const uint8_t* state, uint32_t length);
// An ephemeral pair on curve context 3 whose agreement hashes with Streebog-256 (hash 5).
GPStatus core_gen_dh_key_pair(GPProvHandle provider, uint32_t curve, uint32_t hash, GPKeyHandle** pair);
// The public key as a bare point: x then y, each least significant byte first.
GPStatus core_export_dh_public(GPKeyHandle* pair, uint32_t flags, uint8_t* out, uint32_t* length);
// VKO with the peer's key; the result replaces the exchange key.
GPStatus core_derive_dh_shared_key(GPKeyHandle* pair, const uint8_t* peer, uint32_t length);
GPStatus core_import_key(const uint8_t* blob, uint32_t length, GPKeyHandle** out);
GPStatus core_mac_data(const uint8_t* data, uint32_t length, uint32_t* mac, GPKeyHandle* key);
bool core_has_exchange_key();
void core_drop_exchange_key();
// The older core's status names (11 to 16 are numbered differently from the provider's).
const char* core_status_name(int32_t status);

}  // namespace kcrypt::older
