// The IKE crypto adapter: thin functions from the engine's algorithm ids to the crypto-provider core.
// Every function answers 0 for success and the core's status code otherwise (ike_zp_decrypt: -1 when the
// ICV does not verify). Handles live in 64-bit slots of their owners; 0 is an empty slot, and the close
// helpers empty the slot, so closing twice is harmless.
#pragma once

#include <cstdint>

#include <zp/alg_vocabulary.h>
#include <zp/zp.h>

// Flags word bit 31: a key for the packet driver (descriptor flags 1, else 2).
inline constexpr uint32_t kIkeZpDriverKey = 0x80000000u;

// Fills a descriptor from an algorithm id, a usage class (5 is written as 64) and a flags word.
void ike_zp_make_descriptor(ZPAlgRecord& out, uint32_t id, uint32_t usage, uint32_t flags);

int32_t ike_zp_open_provider(IkeAlgId id, uint64_t* slot);
int32_t ike_zp_close_provider(uint64_t* slot);
// Creates the local key pair; flags 0x2000000 responder (peer value known), 0x1000000 initiator.
int32_t ike_zp_new_dh(uint64_t provider, IkeAlgId id, uint32_t flags, uint64_t* slot);
int32_t ike_zp_open_dh_context(uint64_t provider, IkeAlgId id, uint64_t* slot);
int32_t ike_zp_get_public_dh(uint64_t context, void* buffer, uint32_t* length);
int32_t ike_zp_derive_dh(uint64_t context, const void* peer, uint32_t length, uint64_t* slot);
int32_t ike_zp_open_key_bytes(uint64_t provider, IkeAlgId id, uint32_t usage, uint32_t flags, const void* bytes,
                              uint32_t length, uint64_t* slot);
// 55 ("Key not found") when the certificate manager has no preshared key of that name.
int32_t ike_zp_open_named_psk(uint64_t provider, IkeAlgId id, uint32_t usage, uint32_t flags, const char* name,
                              uint64_t* slot);
int32_t ike_zp_open_handle(uint64_t provider, IkeAlgId id, uint32_t usage, uint32_t flags, uint64_t keymat,
                           uint64_t* slot);
// 0 at once when the slot already holds an object.
int32_t ike_zp_open_keymat(uint64_t prf, uint64_t* slot);
uint32_t ike_zp_keymat_len(uint64_t keymat);
int32_t ike_zp_keymat_append_key(uint64_t keymat, uint64_t key);
int32_t ike_zp_mix_key(uint64_t prf, uint64_t key);
int32_t ike_zp_mix_data(uint64_t prf, const void* bytes, uint32_t length);
// Closes the key already in the slot first.
int32_t ike_zp_prf_derive_key(uint64_t prf, uint64_t* slot);
int32_t ike_zp_prf_get_key(uint64_t prf, uint64_t* out);
int32_t ike_zp_reinit(uint64_t context, uint64_t key);
int32_t ike_zp_export_keyblob(uint64_t key, void* buffer, uint32_t* length);
int32_t ike_zp_transform(uint64_t context, const void* bytes, uint32_t length);
// 1 without calling the core for an empty handle or a context that is no PRF or MAC.
int32_t ike_zp_prf(uint64_t context, void* out, uint32_t* out_length);
// Buffers: the message (IV at offset, text after it) and the ICV space.
int32_t ike_zp_encrypt(uint64_t context, const uint8_t* iv, ZPBuffer* buffers, uint32_t count, uint32_t offset,
                       uint32_t iv_length, uint32_t icv_length);
int32_t ike_zp_decrypt(uint64_t context, const uint8_t* iv, ZPBuffer* buffers, uint32_t count, uint32_t offset,
                       uint32_t iv_length, uint32_t icv_length);
int32_t ike_zp_generate_value(uint64_t context, void* buffer, uint32_t length);
int32_t ike_zp_close(uint64_t* slot);
// Closes a key whose packet-engine instance an added SA took over, without asking the engine to close it.
int32_t ike_zp_close_taken(uint64_t* slot);
void ike_random(void* buffer, uint32_t length);
// 20 bytes into out; non-zero when the digest fails.
int32_t ike_sha1_digest(const void* bytes, uint32_t length, uint8_t out[20]);
