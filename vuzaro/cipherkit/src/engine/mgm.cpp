// The MGM entries of the provider: engine choice at mgm_init, the RFC 9058 length limit, and the
// one-shot operations.
#include <cipherkit/mgm.h>

#include <cipherkit/code_level.h>
#include <cipherkit/mgm_kernels.h>

#include <cstring>

#include "bytes.h"

namespace {

uint32_t block_size(uint32_t is128) { return is128 ? 16 : 8; }

bool within_limit(uint64_t done, uint32_t length, uint32_t is128) {
  const uint64_t max = mgm_max_bytes(is128);
  return done <= max && length <= max - done;
}

// The one-shot forms of the wide kernels run while level 3 has them installed. They would take
// arguments that the step-by-step calls refuse, so those are refused here first.
bool one_shot_wide(bool encrypt, uint32_t is128, const void* key, const uint8_t* aad, uint32_t aad_length,
                   const uint8_t* data, uint32_t data_length, const uint8_t* nonce, uint32_t nonce_length,
                   const uint8_t* tag, uint32_t tag_length, bool* refused) {
  if (gp_code_level() == 0 || !(is128 ? kuz_mgm_wide_installed() : magma_mgm_wide_installed())) return false;
  // Encrypting a Kuznyechik message of fewer than ten block encryptions (keystream and multipliers)
  // costs less block by block than one 64-block batch. (Step by step, decryption runs twice over the
  // keystream's start, so the batch pays for it at every length.)
  const uint64_t text_blocks = (uint64_t{data_length} + 15) / 16;
  if (encrypt && is128 && 2 * text_blocks + (uint64_t{aad_length} + 15) / 16 + 1 < 10) return false;
  const uint32_t n = block_size(is128);
  *refused = key == nullptr || nonce == nullptr || nonce_length == 0 || nonce_length > n ||
             (aad == nullptr && aad_length > 0) || (data == nullptr && data_length > 0) ||
             (tag == nullptr && tag_length > 0) || tag_length > n || !within_limit(aad_length, data_length, is128);
  return true;
}

int once_wide(uint32_t is128, const void* key, const void* mask, const uint8_t* aad, uint32_t aad_length, uint8_t* data,
              uint32_t data_length, const uint8_t* nonce, uint32_t nonce_length, uint8_t* tag_out,
              const uint8_t* expected, uint32_t tag_length) {
  if (is128)
    return kuz_mgm_once_wide(static_cast<const uint8_t*>(key), static_cast<const uint8_t*>(mask), nonce, nonce_length,
                             aad, aad_length, data, data_length, tag_out, expected, tag_length);
  return magma_mgm_once_wide(static_cast<const uint32_t*>(key), static_cast<const uint32_t*>(mask), nonce, nonce_length,
                             aad, aad_length, data, data_length, tag_out, expected, tag_length);
}

}  // namespace

uint64_t mgm_max_bytes(uint32_t is128) {
  // (2^(n/2) - 1) bits, in whole bytes.
  return is128 ? (~uint64_t{0}) / 8 : ((uint64_t{1} << 32) - 1) / 8;
}

int mgm_init(MgmContext* ctx, uint32_t is128, const void* key, const void* mask, const uint8_t* nonce,
             uint32_t nonce_length) {
  is128 = is128 ? 1 : 0;
  if (key == nullptr || nonce == nullptr || nonce_length == 0 || nonce_length > block_size(is128)) return 0;
  const uint32_t engine = gp_code_level() != 0 ? MGM_ENGINE_VECTOR : MGM_ENGINE_REFERENCE;
  if (engine == MGM_ENGINE_REFERENCE && mask == nullptr) return 0;
  cipherkit::secure_wipe(ctx, sizeof(*ctx));
  ctx->is128 = is128;
  if (engine == MGM_ENGINE_REFERENCE) {
    mgm_ref_init(&ctx->u.ref, is128, key, mask, nonce, nonce_length);
  } else if (is128) {
    kuz_mgm_init(&ctx->u.kuz, static_cast<const uint8_t*>(key), static_cast<const uint8_t*>(mask), nonce, nonce_length);
  } else {
    magma_mgm_init(&ctx->u.magma, static_cast<const uint32_t*>(key), static_cast<const uint32_t*>(mask), nonce,
                   nonce_length);
  }
  ctx->engine = engine;
  return 1;
}

int mgm_process(MgmContext* ctx, const uint8_t* data, uint32_t length, int last_piece) {
  if (length > 0 && data == nullptr) return 0;
  if (!within_limit(ctx->absorbed_bytes, length, ctx->is128)) return 0;
  uint32_t r;
  switch (ctx->engine) {
    case MGM_ENGINE_REFERENCE:
      r = mgm_ref_absorb(&ctx->u.ref, data, length);
      break;
    case MGM_ENGINE_VECTOR:
      r = ctx->is128 ? kuz_mgm_auth_data(&ctx->u.kuz, data, length, last_piece)
                     : magma_mgm_auth_data(&ctx->u.magma, data, length);
      break;
    default:
      return 0;
  }
  if (r != 0) return 0;
  ctx->absorbed_bytes += length;
  return 1;
}

int mgm_aad_done(MgmContext* ctx) {
  switch (ctx->engine) {
    case MGM_ENGINE_REFERENCE:
      return mgm_ref_aad_done(&ctx->u.ref) == 0;
    case MGM_ENGINE_VECTOR:
      return (ctx->is128 ? kuz_mgm_aad_done(&ctx->u.kuz) : magma_mgm_aad_done(&ctx->u.magma)) == 0;
    default:
      return 0;
  }
}

int mgm_ctr_encrypt(MgmContext* ctx, uint8_t* data, uint32_t length, int last_piece) {
  if (length > 0 && data == nullptr) return 0;
  if (!within_limit(ctx->crypted_bytes, length, ctx->is128)) return 0;
  uint32_t r;
  switch (ctx->engine) {
    case MGM_ENGINE_REFERENCE:
      r = mgm_ref_ctr(&ctx->u.ref, data, length);
      break;
    case MGM_ENGINE_VECTOR:
      r = ctx->is128 ? kuz_mgm_crypt_data(&ctx->u.kuz, data, length, last_piece)
                     : magma_mgm_crypt_data(&ctx->u.magma, data, length);
      break;
    default:
      return 0;
  }
  if (r != 0) return 0;
  ctx->crypted_bytes += length;
  return 1;
}

int mgm_ctr_decrypt(MgmContext* ctx, uint8_t* data, uint32_t length, int last_piece) {
  return mgm_ctr_encrypt(ctx, data, length, last_piece);
}

int mgm_final(MgmContext* ctx, uint8_t* tag, uint32_t tag_length) {
  if (tag == nullptr && tag_length > 0) return 0;
  switch (ctx->engine) {
    case MGM_ENGINE_REFERENCE:
      return mgm_ref_final(&ctx->u.ref, tag, tag_length) == 0;
    case MGM_ENGINE_VECTOR:
      return (ctx->is128 ? kuz_mgm_final(&ctx->u.kuz, tag, tag_length)
                         : magma_mgm_final(&ctx->u.magma, tag, tag_length)) == 0;
    default:
      return 0;
  }
}

void mgm_clear(MgmContext* ctx) { cipherkit::secure_wipe(ctx, sizeof(*ctx)); }

int mgm_encrypt_once(uint32_t is128, const void* key, const void* mask, const uint8_t* aad, uint32_t aad_length,
                     uint8_t* data, uint32_t data_length, const uint8_t* nonce, uint32_t nonce_length, uint8_t* tag,
                     uint32_t tag_length) {
  bool refused = false;
  if (one_shot_wide(true, is128, key, aad, aad_length, data, data_length, nonce, nonce_length, tag, tag_length,
                    &refused)) {
    if (refused) return 2;
    return once_wide(is128, key, mask, aad, aad_length, data, data_length, nonce, nonce_length, tag, nullptr,
                     tag_length);
  }
  MgmContext ctx;
  const bool ok = mgm_init(&ctx, is128, key, mask, nonce, nonce_length) &&
                  mgm_ctr_encrypt(&ctx, data, data_length, 1) && mgm_process(&ctx, aad, aad_length, 0) &&
                  mgm_aad_done(&ctx) && mgm_process(&ctx, data, data_length, 1) && mgm_final(&ctx, tag, tag_length);
  mgm_clear(&ctx);
  return ok ? 0 : 2;
}

int mgm_decrypt_once(uint32_t is128, const void* key, const void* mask, const uint8_t* aad, uint32_t aad_length,
                     uint8_t* data, uint32_t data_length, const uint8_t* nonce, uint32_t nonce_length,
                     const uint8_t* tag, uint32_t tag_length) {
  if (tag == nullptr || tag_length > block_size(is128 ? 1 : 0)) return 2;
  bool refused = false;
  if (one_shot_wide(false, is128, key, aad, aad_length, data, data_length, nonce, nonce_length, tag, tag_length,
                    &refused)) {
    if (refused) return 2;
    return once_wide(is128, key, mask, aad, aad_length, data, data_length, nonce, nonce_length, nullptr, tag,
                     tag_length);
  }
  MgmContext ctx;
  uint8_t expect[16];
  bool ok = mgm_init(&ctx, is128, key, mask, nonce, nonce_length) && mgm_process(&ctx, aad, aad_length, 0) &&
            mgm_aad_done(&ctx) && mgm_process(&ctx, data, data_length, 1) && mgm_final(&ctx, expect, tag_length);
  int result = ok ? 0 : 2;
  if (ok && !cipherkit::equal_ct(expect, tag, tag_length)) result = 1;
  // Only a verified message is decrypted, on a fresh start of the keystream.
  if (result == 0 &&
      !(mgm_init(&ctx, is128, key, mask, nonce, nonce_length) && mgm_ctr_decrypt(&ctx, data, data_length, 1)))
    result = 2;
  mgm_clear(&ctx);
  cipherkit::secure_wipe(expect, sizeof(expect));
  return result;
}
