// Routing of block, counter and MAC operations by cipher class, with the fast GOST 28147-89 path.
#include <cipherkit/cipher_dispatch.h>

#include <cipherkit/code_level.h>
#include <cipherkit/gost89_fast.h>
#include <cipherkit/kuznyechik.h>
#include <cipherkit/magma.h>

#include <cstring>

#include "bytes.h"

namespace {

const uint32_t kZeroWords[8] = {};

struct SharedContexts {
  Gost89SboxTable table_a;
  Gost89SboxTable table_z;
  GPCipherContext contexts[4];
  SharedContexts() {
    gost28147_expand_sbox(&table_a, &gost89_sbox_vuzaropro_a);
    gost28147_expand_sbox(&table_z, &gost89_sbox_tc26_z);
    contexts[0] = {&table_a, GP_CLASS_GOST89};
    contexts[1] = {&table_z, GP_CLASS_GOST89};
    contexts[2] = {nullptr, GP_CLASS_MAGMA};
    contexts[3] = {nullptr, GP_CLASS_KUZNYECHIK};
  }
};

const SharedContexts& shared() {
  static const SharedContexts s;
  return s;
}

const uint32_t* words(const void* p) { return static_cast<const uint32_t*>(p); }
const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }

bool fast_gost89(const GPCipherContext* ctx) { return ctx == &shared().contexts[0] && gp_code_level() != 0; }

bool fast_imit(uint32_t cipher_class, uint32_t sbox_set) {
  return cipher_class == GP_CLASS_GOST89 && sbox_set == 1 && gp_code_level() != 0;
}

uint64_t load_counter(const void* counter) {
  uint64_t c;
  std::memcpy(&c, counter, 8);
  return c;
}
void store_counter(void* counter, uint64_t c) { std::memcpy(counter, &c, 8); }

}  // namespace

const GPCipherContext* gp_shared_cipher_context(int index) {
  return index >= 0 && index < 4 ? &shared().contexts[index] : nullptr;
}

void gp_block_encrypt(const GPCipherContext* ctx, const void* key, const void* mask, const uint8_t* in, uint8_t* out,
                      uint32_t count) {
  switch (ctx->cipher_class) {
    case GP_CLASS_GOST89:
      return gost89_ecb_encrypt_masked(ctx->table, words(key), words(mask), in, out, count);
    case GP_CLASS_MAGMA:
      return magma_ecb_encrypt(words(key), words(mask), in, out, count);
    case GP_CLASS_KUZNYECHIK:
      return kuz_ecb_encrypt(bytes(key), bytes(mask), in, out, count);
    default:
      return;
  }
}

void gp_block_encrypt_plain(const GPCipherContext* ctx, const void* key, const uint8_t* in, uint8_t* out,
                            uint32_t count) {
  switch (ctx->cipher_class) {
    case GP_CLASS_GOST89:
      return gost89_ecb_encrypt(ctx->table, words(key), in, out, count);
    case GP_CLASS_MAGMA:
      return magma_ecb_encrypt(words(key), kZeroWords, in, out, count);
    case GP_CLASS_KUZNYECHIK:
      return kuz_ecb_encrypt(bytes(key), kuz_zero_mask, in, out, count);
    default:
      return;
  }
}

void gp_block_decrypt(const GPCipherContext* ctx, const void* key, const void* mask, const uint8_t* in, uint8_t* out,
                      uint32_t count) {
  switch (ctx->cipher_class) {
    case GP_CLASS_GOST89:
      return gost89_ecb_decrypt_masked(ctx->table, words(key), words(mask), in, out, count);
    case GP_CLASS_MAGMA:
      return magma_ecb_decrypt(words(key), words(mask), in, out, count);
    case GP_CLASS_KUZNYECHIK:
      return kuz_ecb_decrypt(bytes(key), bytes(mask), in, out, count);
    default:
      return;
  }
}

uint64_t gp_cbc_encrypt(const GPCipherContext* ctx, const void* key, const void* mask, uint64_t iv, const uint8_t* in,
                        uint8_t* out, uint32_t count) {
  if (ctx->cipher_class != GP_CLASS_GOST89) return 0;
  gost89_cbc_encrypt_masked(ctx->table, words(key), words(mask), iv, in, out, count);
  return count == 0 ? iv : cipherkit::load_le64(out + 8 * (count - 1));
}

void gp_cbc_decrypt(const GPCipherContext* ctx, const void* key, const void* mask, uint64_t iv, const uint8_t* in,
                    uint8_t* out, uint32_t count) {
  if (ctx->cipher_class == GP_CLASS_GOST89)
    gost89_cbc_decrypt_masked(ctx->table, words(key), words(mask), iv, in, out, count);
}

void gp_ctr_masked(const GPCipherContext* ctx, const void* key, const void* mask, void* counter, const uint8_t* in,
                   uint8_t* out, uint32_t length) {
  switch (ctx->cipher_class) {
    case GP_CLASS_GOST89:
      return store_counter(counter, gost89_ctr_crypt_masked(ctx->table, words(key), words(mask), load_counter(counter),
                                                            in, out, length));
    case GP_CLASS_MAGMA:
      return magma_ctr(words(key), words(mask), static_cast<uint8_t*>(counter), in, out, length);
    case GP_CLASS_KUZNYECHIK:
      return kuz_ctr(bytes(key), bytes(mask), static_cast<uint8_t*>(counter), in, out, length);
    default:
      return;
  }
}

void gp_ctr_plain(const GPCipherContext* ctx, const void* key, void* counter, const uint8_t* in, uint8_t* out,
                  uint32_t length) {
  switch (ctx->cipher_class) {
    case GP_CLASS_GOST89:
      return store_counter(counter, gost89_ctr_crypt(ctx->table, words(key), load_counter(counter), in, out, length));
    case GP_CLASS_MAGMA:
      return magma_ctr(words(key), kZeroWords, static_cast<uint8_t*>(counter), in, out, length);
    case GP_CLASS_KUZNYECHIK:
      return kuz_ctr(bytes(key), kuz_zero_mask, static_cast<uint8_t*>(counter), in, out, length);
    default:
      return;
  }
}

void gp_ctr_transform_masked(const GPCipherContext* ctx, const void* key, const void* mask, void* counter,
                             uint8_t* data, uint32_t length) {
  if (fast_gost89(ctx))
    store_counter(counter, gost89_fast_ctr_masked(load_counter(counter), data, length, words(key), words(mask)));
  else
    gp_ctr_masked(ctx, key, mask, counter, data, data, length);
}

void gp_ctr_transform(const GPCipherContext* ctx, const void* key, void* counter, uint8_t* data, uint32_t length) {
  if (fast_gost89(ctx))
    store_counter(counter, gost89_fast_ctr(load_counter(counter), data, length, words(key)));
  else
    gp_ctr_plain(ctx, key, counter, data, data, length);
}

void gp_ctr_start_28147(const GPCipherContext* ctx, uint64_t* block, const uint32_t key[8], const uint32_t mask[8]) {
  if (fast_gost89(ctx)) {
    *block = gost89_fast_encrypt_block_masked(*block, key, mask);
    return;
  }
  uint8_t b[8];
  cipherkit::store_le64(b, *block);
  gp_block_encrypt(ctx, key, mask, b, b, 1);
  *block = cipherkit::load_le64(b);
}

void gp_mac_clear(GPMacContext* mac, uint32_t cipher_class) {
  if (cipher_class == GP_CLASS_GOST89)
    gost89_imit_clear(&mac->imit);
  else if (cipher_class == GP_CLASS_MAGMA || cipher_class == GP_CLASS_KUZNYECHIK)
    omac_clear(&mac->omac);
}

void gp_mac_init(GPMacContext* mac, uint32_t cipher_class, const Gost89SboxTable* table, const void* key,
                 const void* mask) {
  if (cipher_class == GP_CLASS_GOST89)
    gost89_imit_init(&mac->imit, table, words(key), words(mask));
  else if (cipher_class == GP_CLASS_MAGMA || cipher_class == GP_CLASS_KUZNYECHIK)
    omac_init(&mac->omac, key, mask, cipher_class == GP_CLASS_KUZNYECHIK ? 1 : 0);
}

void gp_mac_reset(GPMacContext* mac, uint32_t cipher_class) {
  if (cipher_class == GP_CLASS_GOST89)
    gost89_imit_reset(&mac->imit);
  else if (cipher_class == GP_CLASS_MAGMA || cipher_class == GP_CLASS_KUZNYECHIK)
    omac_reset(&mac->omac);
}

void gp_mac_update(GPMacContext* mac, uint32_t cipher_class, uint32_t sbox_set, const uint8_t* data, uint32_t length) {
  if (fast_imit(cipher_class, sbox_set))
    gost89_fast_imit_absorb(&mac->imit, data, length);
  else if (cipher_class == GP_CLASS_GOST89)
    gost89_imit_update(&mac->imit, data, length);
  else if (cipher_class == GP_CLASS_MAGMA || cipher_class == GP_CLASS_KUZNYECHIK)
    omac_update(&mac->omac, data, length);
}

void gp_mac_final(GPMacContext* mac, uint32_t cipher_class, uint32_t sbox_set, uint8_t* out) {
  if (fast_imit(cipher_class, sbox_set))
    gost89_fast_imit_finish(&mac->imit, out);
  else if (cipher_class == GP_CLASS_GOST89)
    gost89_imit_final(&mac->imit, out);
  else if (cipher_class == GP_CLASS_MAGMA || cipher_class == GP_CLASS_KUZNYECHIK)
    omac_final(&mac->omac, out);
}

int gp_load_fast_sbox(const uint8_t sbox_k1_first[8][16]) { return gost89_fast_tables_build(sbox_k1_first); }
