// The Magma form of the vector MGM engine: the level table, the byte rules of mac_update and crypt
// that every level follows, and the front-end steps. The table is one pointer to a constant set of
// entries, swapped atomically, so a call sees one level's entries whatever another thread selects;
// every level keeps the same context, so an open operation may continue across a level change.
#include <cipherkit/code_level.h>
#include <cipherkit/magma.h>
#include <cipherkit/mgm_kernels.h>

#include <atomic>
#include <cstring>

#include "../engine/bytes.h"
#include "../engine/gost89_round.h"
#include "../engine/mgm_common.h"

using namespace cipherkit;

namespace {

constexpr uint32_t kBuffer = 128;

// The 16 counters c + k in one half.
void counters16(const uint8_t c[8], bool left, uint8_t out[128]) {
  for (int k = 0; k < 16; ++k) {
    std::memcpy(out + 8 * k, c, 8);
    mgm_counter_add(out + 8 * k, 8, left, static_cast<uint64_t>(k));
  }
}

template <typename Mul, typename Refill, typename Bulk>
void mac_update_rule(MagmaMgmContext* ctx, const uint8_t* data, uint32_t length, Mul mul, Refill refill, Bulk bulk) {
  while (length > 0) {
    if (ctx->h_pos == kBuffer) {
      if (ctx->partial_len == 0 && length >= kBuffer && bulk(ctx, data, length / kBuffer)) {
        const uint32_t n = length / kBuffer * kBuffer;
        data += n;
        length -= n;
        continue;
      }
      refill(ctx);
      ctx->h_pos = 0;
    }
    if (ctx->partial_len != 0 || length < 8) {
      const uint32_t take = length < 8u - ctx->partial_len ? length : 8u - ctx->partial_len;
      std::memcpy(ctx->partial_block + ctx->partial_len, data, take);
      ctx->partial_len = static_cast<uint8_t>(ctx->partial_len + take);
      data += take;
      length -= take;
      if (ctx->partial_len == 8) {
        mul(ctx->mac_acc, ctx->h_values + ctx->h_pos, ctx->partial_block);
        ctx->h_pos = static_cast<uint8_t>(ctx->h_pos + 8);
        ctx->partial_len = 0;
      }
    } else {
      mul(ctx->mac_acc, ctx->h_values + ctx->h_pos, data);
      ctx->h_pos = static_cast<uint8_t>(ctx->h_pos + 8);
      data += 8;
      length -= 8;
    }
  }
}

template <typename Refill, typename Bulk>
void crypt_rule(MagmaMgmContext* ctx, uint8_t* data, uint32_t length, Refill refill, Bulk bulk) {
  while (length > 0) {
    if (ctx->keystream_pos == kBuffer) {
      if (length >= kBuffer && bulk(ctx, data, length / kBuffer)) {
        const uint32_t n = length / kBuffer * kBuffer;
        data += n;
        length -= n;
        continue;
      }
      refill(ctx);
      ctx->keystream_pos = 0;
    }
    const uint32_t take = length < kBuffer - ctx->keystream_pos ? length : kBuffer - ctx->keystream_pos;
    const uint8_t* ks = ctx->keystream + ctx->keystream_pos;
    for (uint32_t i = 0; i < take; ++i) data[i] ^= ks[i];
    ctx->keystream_pos = static_cast<uint8_t>(ctx->keystream_pos + take);
    data += take;
    length -= take;
  }
}

constexpr auto kNoBulkMac = [](MagmaMgmContext*, const uint8_t*, uint32_t) { return false; };

void refill_h_scalar(MagmaMgmContext* ctx) {
  counters16(ctx->z_counter, true, ctx->h_values);
  mgm_counter_add(ctx->z_counter, 8, true, 16);
  for (int k = 0; k < 16; ++k) magma_sse_encrypt_block(ctx->h_values + 8 * k, ctx);
}

void refill_h_sse(MagmaMgmContext* ctx) {
  counters16(ctx->z_counter, true, ctx->h_values);
  mgm_counter_add(ctx->z_counter, 8, true, 16);
  magma_encrypt_x16(ctx->key_words, ctx->key_masks, ctx->h_values, 1);
}

void refill_keystream_sse(MagmaMgmContext* ctx) {
  counters16(ctx->y_counter, false, ctx->keystream);
  mgm_counter_add(ctx->y_counter, 8, false, 16);
  magma_encrypt_x16(ctx->key_words, ctx->key_masks, ctx->keystream, 1);
}

const MagmaMgmKernels kLevel1 = {magma_mgm_set_key, magma_mgm_encrypt_blocks, magma_mgm_auth_update_scalar,
                                 magma_mgm_crypt_sse};
const MagmaMgmKernels kLevel2 = {magma_mgm_set_key, magma_mgm_encrypt_blocks, magma_mgm_auth_update_pclmul,
                                 magma_mgm_crypt_sse};
const MagmaMgmKernels kLevel3 = {magma_set_key_avx2, magma_encrypt_x16_avx2, magma_mgm_auth_update_avx2,
                                 magma_mgm_crypt_avx2};

std::atomic<const MagmaMgmKernels*> g_kernels{&kLevel1};
// Level 3's one-shot operations run the wide kernels where the processor has them.
std::atomic<bool> g_wide{false};

// Feeds zero bytes up to the block end (not counted in the bit lengths).
void pad_partial(MagmaMgmContext* ctx, const MagmaMgmKernels* k) {
  static const uint8_t kZeros[8] = {};
  if (ctx->partial_len != 0) k->mac_update(ctx, kZeros, 8u - ctx->partial_len);
}

}  // namespace

const MagmaMgmKernels* magma_mgm_kernels() { return g_kernels.load(std::memory_order_acquire); }

bool magma_mgm_wide_installed() { return g_wide.load(std::memory_order_acquire); }

int magma_mgm_select_level(int requested) {
  const int cpu = gp_cpu_level();
  const int taken = requested < cpu ? requested : cpu;
  if (taken >= 1) g_wide.store(taken == 3 && mgm_wide_available(), std::memory_order_release);
  if (taken == 1) g_kernels.store(&kLevel1, std::memory_order_release);
  if (taken == 2) g_kernels.store(&kLevel2, std::memory_order_release);
  if (taken == 3) g_kernels.store(&kLevel3, std::memory_order_release);
  return taken < 0 ? 0 : taken;
}

void magma_mgm_set_key(MagmaMgmContext* ctx, const void* key, const void* mask, int words) {
  const auto* kb = static_cast<const uint8_t*>(key);
  const auto* mb = static_cast<const uint8_t*>(mask);
  for (int i = 0; i < 8; ++i) {
    if (words) {
      std::memcpy(&ctx->key_words[i], kb + 4 * i, 4);
      if (mb) std::memcpy(&ctx->key_masks[i], mb + 4 * i, 4);
    } else {
      ctx->key_words[i] = load_be32(kb + 4 * i);
      if (mb) ctx->key_masks[i] = load_be32(mb + 4 * i);
    }
    if (!mb) ctx->key_masks[i] = 0;
  }
}

void magma_sse_encrypt_block(uint8_t block[8], const MagmaMgmContext* ctx) {
  uint32_t a1 = load_be32(block), a0 = load_be32(block + 4);
  for (int r = 0; r < 32; r += 2) {
    const int j0 = r < 24 ? r % 8 : 7 - r % 8;
    const int j1 = r + 1 < 24 ? (r + 1) % 8 : 7 - (r + 1) % 8;
    a1 ^= gost89_f(&magma_sbox_table, a0 + (ctx->key_words[j0] - ctx->key_masks[j0]));
    a0 ^= gost89_f(&magma_sbox_table, a1 + (ctx->key_words[j1] - ctx->key_masks[j1]));
  }
  store_be32(block, a0);
  store_be32(block + 4, a1);
}

void magma_mgm_encrypt_blocks(MagmaMgmContext* ctx, uint8_t* buffer, uint32_t length) {
  const uint32_t groups = length / kBuffer;
  if (groups > 0) magma_encrypt_x16(ctx->key_words, ctx->key_masks, buffer, groups);
  for (uint32_t off = groups * kBuffer; off + 8 <= length; off += 8) magma_sse_encrypt_block(buffer + off, ctx);
}

void mgm_gf64_mul_acc_bitwise(uint8_t acc[8], const uint8_t h[8], const uint8_t x[8]) {
  store_be64(acc, load_be64(acc) ^ gf64_mul_bitwise(load_be64(h), load_be64(x)));
}

void magma_mgm_auth_update_scalar(MagmaMgmContext* ctx, const uint8_t* data, uint32_t length) {
  mac_update_rule(ctx, data, length, mgm_gf64_mul_acc_bitwise, refill_h_scalar, kNoBulkMac);
}

void magma_mgm_auth_update_pclmul(MagmaMgmContext* ctx, const uint8_t* data, uint32_t length) {
  mac_update_rule(ctx, data, length, mgm_gf64_mul_acc, refill_h_sse,
                  [](MagmaMgmContext* c, const uint8_t* d, uint32_t groups) {
                    magma_mgm_mac_x16(c, c->z_counter, d, groups);
                    return true;
                  });
}

void magma_mgm_crypt_sse(MagmaMgmContext* ctx, uint8_t* data, uint32_t length) {
  crypt_rule(ctx, data, length, refill_keystream_sse, [](MagmaMgmContext* c, uint8_t* d, uint32_t groups) {
    magma_ctr_x16(c, c->y_counter, d, groups);
    return true;
  });
}

void magma_mgm_auth_update_avx2(MagmaMgmContext* ctx, const uint8_t* data, uint32_t length) {
  mac_update_rule(ctx, data, length, mgm_gf64_mul_acc_avx2, magma_refill_h_avx2,
                  [](MagmaMgmContext* c, const uint8_t* d, uint32_t groups) {
                    magma_mgm_mac_x16_avx2(c, d, groups * kBuffer);
                    return true;
                  });
}

void magma_mgm_crypt_avx2(MagmaMgmContext* ctx, uint8_t* data, uint32_t length) {
  crypt_rule(ctx, data, length, magma_refill_keystream_avx2, [](MagmaMgmContext* c, uint8_t* d, uint32_t groups) {
    magma_ctr_x16_avx2(c, d, groups * kBuffer);
    return true;
  });
}

void magma_mgm_init(MagmaMgmContext* ctx, const uint32_t key[8], const uint32_t mask[8], const uint8_t* nonce,
                    uint32_t nonce_length) {
  const MagmaMgmKernels* k = magma_mgm_kernels();
  k->set_key(ctx, key, mask, 1);
  uint8_t blocks[16] = {};
  const uint32_t len = nonce_length < 8 ? nonce_length : 8;
  std::memcpy(blocks + (8 - len), nonce, len);
  blocks[0] &= 0x7F;
  std::memcpy(blocks + 8, blocks, 8);
  blocks[8] |= 0x80;
  k->encrypt_blocks(ctx, blocks, 16);
  std::memcpy(ctx->y_counter, blocks, 8);
  std::memcpy(ctx->z_counter, blocks + 8, 8);
  std::memset(ctx->mac_acc, 0, sizeof(ctx->mac_acc));
  std::memset(ctx->partial_block, 0, sizeof(ctx->partial_block));
  ctx->text_bits = ctx->aad_bits = 0;
  ctx->partial_len = 0;
  ctx->keystream_pos = ctx->h_pos = kBuffer;
  ctx->phase = 1;
  secure_wipe(blocks, sizeof(blocks));
}

uint32_t magma_mgm_auth_data(MagmaMgmContext* ctx, const uint8_t* data, uint32_t length) {
  if (ctx->phase == 1)
    ctx->aad_bits += 8 * length;
  else if (ctx->phase == 2)
    ctx->text_bits += 8 * length;
  else
    return kMgmWrongState;
  magma_mgm_kernels()->mac_update(ctx, data, length);
  return 0;
}

uint32_t magma_mgm_aad_done(MagmaMgmContext* ctx) {
  if (ctx->phase != 1) return kMgmWrongState;
  pad_partial(ctx, magma_mgm_kernels());
  ctx->phase = 2;
  return 0;
}

uint32_t magma_mgm_crypt_data(MagmaMgmContext* ctx, uint8_t* data, uint32_t length) {
  magma_mgm_kernels()->crypt(ctx, data, length);
  return 0;
}

uint32_t magma_mgm_final(MagmaMgmContext* ctx, uint8_t* tag, uint32_t tag_length) {
  if (ctx->phase != 1 && ctx->phase != 2) return kMgmWrongState;
  if (tag_length > 8) return kMgmTagTooLong;
  const MagmaMgmKernels* k = magma_mgm_kernels();
  pad_partial(ctx, k);
  uint8_t lengths[8];
  store_be32(lengths, ctx->aad_bits);
  store_be32(lengths + 4, ctx->text_bits);
  k->mac_update(ctx, lengths, 8);
  k->encrypt_blocks(ctx, ctx->mac_acc, 8);
  std::memcpy(tag, ctx->mac_acc, tag_length);
  ctx->phase = 3;
  return 0;
}
