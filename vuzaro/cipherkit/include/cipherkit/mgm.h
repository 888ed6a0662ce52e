// MGM (RFC 9058) for Magma (8-byte block) and Kuznyechik (16-byte block): the operation context and the
// entries of the provider. Two engines give the same bytes: the compact reference engine (code level 0)
// and the vector engine with its level kernels (levels 1 to 3). The engine is recorded in the context at
// mgm_init, so a level change while an operation is open cannot hand one engine the other's state; the
// vector engine itself reads its level kernels at each call, and every level keeps the same state.
// Keys: Magma eight masked words and eight mask words; Kuznyechik 160 bytes of masked round keys and
// the 160-byte round-key mask.
#pragma once
#include <cipherkit/export.h>

#include <cstdint>

// Reference engine state (152 bytes).
struct MgmRefContext {
  uint8_t sum[16];
  uint8_t y[16];
  uint8_t z[16];
  uint64_t text_bits;
  uint64_t aad_bits;
  uint32_t flags;  // bit 0: associated data closed
  uint8_t keystream[16];
  uint8_t unused;  // bytes at the end of keystream not yet used
  uint8_t partial[16];
  uint8_t partial_count;
  uint32_t is128;
  const void* key;  // the caller's key material, not copied
  const void* mask;
  uint8_t nonce[16];
  uint32_t nonce_length;
};

// Vector engine, Kuznyechik form. The kernels rely on this field order.
struct KuznMgmContext {
  uint8_t round_keys[160];  // Si = Ki ^ Mi
  uint8_t masks[160];       // Mi, right after the keys
  uint8_t y[8][16];         // y[0] is the next keystream counter
  uint8_t z[8][16];         // z[0] is the next multiplier counter
  uint8_t keystream[128];
  uint8_t h[128];
  uint8_t partial[16];
  uint8_t sum[16];
  uint64_t aad_bits;
  uint64_t text_bits;
  uint32_t partial_count;
  uint32_t keystream_pos;  // 128 = empty
  uint32_t h_pos;          // 128 = empty
  uint32_t phase;          // 1 associated data, 2 text, 3 finished
};

// Vector engine, Magma form. Fields 1 to 8 are the contract with the kernels of every level.
struct MagmaMgmContext {
  uint32_t key_words[8];  // Si = Ki + Mi, host order
  uint32_t key_masks[8];
  uint8_t y_counter[8];    // next keystream counter, big-endian
  uint8_t z_counter[8];    // next multiplier counter
  uint8_t keystream[128];  // E of the 16 counters before y_counter
  uint8_t h_values[128];   // E of the 16 counters before z_counter
  uint8_t partial_block[8];
  uint8_t mac_acc[8];
  uint32_t text_bits;
  uint32_t aad_bits;
  uint8_t partial_len;
  uint8_t keystream_pos;  // 128 = empty
  uint8_t h_pos;          // 128 = empty
  uint32_t phase;
};

enum MgmEngine : uint32_t { MGM_ENGINE_NONE = 0, MGM_ENGINE_REFERENCE = 1, MGM_ENGINE_VECTOR = 2 };

// The MGM area of a key object (zeroed when the object is made).
struct MgmContext {
  uint32_t is128;
  uint32_t engine;
  uint64_t absorbed_bytes;  // associated data and text fed to the tag, for the RFC 9058 length limit
  uint64_t crypted_bytes;   // bytes through counter mode, same limit
  union {
    MgmRefContext ref;
    KuznMgmContext kuz;
    MagmaMgmContext magma;
  } u;
};

// Results of the vector engine's steps.
inline constexpr uint32_t kMgmWrongState = 3333;
inline constexpr uint32_t kMgmTagTooLong = 3334;

// RFC 9058 limits the associated data plus text to 2^(n/2) - 1 bits (n the block size in bits).
CIPHERKIT_API uint64_t mgm_max_bytes(uint32_t is128);

// 1 success, 0 failure. The engine is the reference one at code level 0, the vector one otherwise.
CIPHERKIT_API int mgm_init(MgmContext* ctx, uint32_t is128, const void* key, const void* mask, const uint8_t* nonce,
                           uint32_t nonce_length);
// Absorbs associated data (before mgm_aad_done) or text (after). Refused past the length limit.
CIPHERKIT_API int mgm_process(MgmContext* ctx, const uint8_t* data, uint32_t length, int last_piece);
CIPHERKIT_API int mgm_aad_done(MgmContext* ctx);
CIPHERKIT_API int mgm_ctr_encrypt(MgmContext* ctx, uint8_t* data, uint32_t length, int last_piece);
CIPHERKIT_API int mgm_ctr_decrypt(MgmContext* ctx, uint8_t* data, uint32_t length, int last_piece);
// tag_length above the block size fails and changes nothing.
CIPHERKIT_API int mgm_final(MgmContext* ctx, uint8_t* tag, uint32_t tag_length);
// Wipes the whole context (keys, buffers, counters).
CIPHERKIT_API void mgm_clear(MgmContext* ctx);

// One-shot operations on a context of their own, wiped before return: 0 success, 2 failure; the
// decryption returns 1 on a tag mismatch and leaves the data encrypted (the tag is compared in constant
// time before any plaintext is made). Where level 3 has the wide kernels, keystream and multipliers of
// the whole message share 64-block batches, and a refused argument is refused before any data is
// touched.
CIPHERKIT_API int mgm_encrypt_once(uint32_t is128, const void* key, const void* mask, const uint8_t* aad,
                                   uint32_t aad_length, uint8_t* data, uint32_t data_length, const uint8_t* nonce,
                                   uint32_t nonce_length, uint8_t* tag, uint32_t tag_length);
CIPHERKIT_API int mgm_decrypt_once(uint32_t is128, const void* key, const void* mask, const uint8_t* aad,
                                   uint32_t aad_length, uint8_t* data, uint32_t data_length, const uint8_t* nonce,
                                   uint32_t nonce_length, const uint8_t* tag, uint32_t tag_length);

// The reference engine on its own: 0 success, 2 failure (missing key or mask, a context the finish has
// wiped, a tag longer than the block).
CIPHERKIT_API uint32_t mgm_ref_init(MgmRefContext* ctx, uint32_t is128, const void* key, const void* mask,
                                    const uint8_t* nonce, uint32_t nonce_length);
CIPHERKIT_API uint32_t mgm_ref_absorb(MgmRefContext* ctx, const uint8_t* data, uint32_t length);
CIPHERKIT_API uint32_t mgm_ref_aad_done(MgmRefContext* ctx);
CIPHERKIT_API uint32_t mgm_ref_ctr(MgmRefContext* ctx, uint8_t* data, uint32_t length);
CIPHERKIT_API uint32_t mgm_ref_final(MgmRefContext* ctx, uint8_t* tag, uint32_t tag_length);
