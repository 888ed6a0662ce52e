// The reference MGM engine (code level 0): one block encryption per H value and per keystream block,
// nothing kept ahead.
#include <cipherkit/mgm.h>

#include <cipherkit/kuznyechik.h>
#include <cipherkit/magma.h>

#include <cstring>

#include "bytes.h"
#include "mgm_common.h"

using namespace cipherkit;

namespace {

constexpr uint32_t kFail = 2;

inline uint32_t block_size(const MgmRefContext* ctx) { return ctx->is128 ? 16 : 8; }

void encrypt(const MgmRefContext* ctx, const uint8_t* in, uint8_t* out) {
  if (ctx->is128)
    kuz_encrypt_block(in, out, static_cast<const uint8_t*>(ctx->key), static_cast<const uint8_t*>(ctx->mask));
  else
    magma_encrypt_block(static_cast<const uint32_t*>(ctx->key), static_cast<const uint32_t*>(ctx->mask), in, out);
}

// sum ^= E(Z) (x) block, Z = incr_l(Z).
void absorb_block(MgmRefContext* ctx, const uint8_t* block) {
  uint8_t h[16];
  encrypt(ctx, ctx->z, h);
  mgm_counter_add(ctx->z, static_cast<int>(block_size(ctx)), true, 1);
  if (ctx->is128) {
    uint64_t rh, rl;
    gf128_mul_bitwise(load_be64(h), load_be64(h + 8), load_be64(block), load_be64(block + 8), rh, rl);
    store_be64(ctx->sum, load_be64(ctx->sum) ^ rh);
    store_be64(ctx->sum + 8, load_be64(ctx->sum + 8) ^ rl);
  } else {
    store_be64(ctx->sum, load_be64(ctx->sum) ^ gf64_mul_bitwise(load_be64(h), load_be64(block)));
  }
  secure_wipe(h, sizeof(h));
}

void count_bits(MgmRefContext* ctx, uint64_t bytes) {
  if (ctx->flags & 1)
    ctx->text_bits += 8 * bytes;
  else
    ctx->aad_bits += 8 * bytes;
}

// Pads a pending partial block with zeros and absorbs it, counting only its real bytes.
void flush_partial(MgmRefContext* ctx) {
  if (ctx->partial_count == 0) return;
  const uint32_t n = block_size(ctx);
  std::memset(ctx->partial + ctx->partial_count, 0, n - ctx->partial_count);
  absorb_block(ctx, ctx->partial);
  count_bits(ctx, ctx->partial_count);
  ctx->partial_count = 0;
}

}  // namespace

uint32_t mgm_ref_init(MgmRefContext* ctx, uint32_t is128, const void* key, const void* mask, const uint8_t* nonce,
                      uint32_t nonce_length) {
  if (key == nullptr || mask == nullptr) return kFail;
  secure_wipe(ctx, sizeof(*ctx));
  ctx->is128 = is128 ? 1 : 0;
  ctx->key = key;
  ctx->mask = mask;
  const uint32_t n = block_size(ctx);
  const uint32_t len = nonce_length < n ? nonce_length : n;
  std::memcpy(ctx->nonce, nonce, len);
  ctx->nonce_length = len;
  uint8_t block[16] = {};
  std::memcpy(block + (n - len), nonce, len);
  block[0] &= 0x7F;
  encrypt(ctx, block, ctx->y);
  block[0] |= 0x80;
  encrypt(ctx, block, ctx->z);
  return 0;
}

uint32_t mgm_ref_absorb(MgmRefContext* ctx, const uint8_t* data, uint32_t length) {
  if (ctx->key == nullptr) return kFail;
  if (length == 0) return 0;
  const uint32_t n = block_size(ctx);
  if (ctx->partial_count > 0) {
    const uint32_t take = length < n - ctx->partial_count ? length : n - ctx->partial_count;
    std::memcpy(ctx->partial + ctx->partial_count, data, take);
    ctx->partial_count = static_cast<uint8_t>(ctx->partial_count + take);
    data += take;
    length -= take;
    if (ctx->partial_count < n) return 0;
    absorb_block(ctx, ctx->partial);
    count_bits(ctx, n);
    ctx->partial_count = 0;
  }
  const uint32_t whole = length / n * n;
  for (uint32_t off = 0; off < whole; off += n) absorb_block(ctx, data + off);
  count_bits(ctx, whole);
  std::memcpy(ctx->partial, data + whole, length - whole);
  ctx->partial_count = static_cast<uint8_t>(length - whole);
  return 0;
}

uint32_t mgm_ref_aad_done(MgmRefContext* ctx) {
  if (ctx->key == nullptr) return kFail;
  flush_partial(ctx);
  ctx->flags |= 1;
  return 0;
}

uint32_t mgm_ref_ctr(MgmRefContext* ctx, uint8_t* data, uint32_t length) {
  if (ctx->key == nullptr) return kFail;
  const uint32_t n = block_size(ctx);
  while (length > 0) {
    if (ctx->unused == 0) {
      encrypt(ctx, ctx->y, ctx->keystream);
      mgm_counter_add(ctx->y, static_cast<int>(n), false, 1);
      ctx->unused = static_cast<uint8_t>(n);
    }
    const uint32_t take = length < ctx->unused ? length : ctx->unused;
    const uint8_t* ks = ctx->keystream + (n - ctx->unused);
    for (uint32_t i = 0; i < take; ++i) data[i] ^= ks[i];
    ctx->unused = static_cast<uint8_t>(ctx->unused - take);
    data += take;
    length -= take;
  }
  return 0;
}

uint32_t mgm_ref_final(MgmRefContext* ctx, uint8_t* tag, uint32_t tag_length) {
  if (ctx->key == nullptr) return kFail;
  const uint32_t n = block_size(ctx);
  if (tag_length > n) return kFail;
  flush_partial(ctx);
  uint8_t lengths[16];
  if (ctx->is128) {
    store_be64(lengths, ctx->aad_bits);
    store_be64(lengths + 8, ctx->text_bits);
  } else {
    store_be32(lengths, static_cast<uint32_t>(ctx->aad_bits));
    store_be32(lengths + 4, static_cast<uint32_t>(ctx->text_bits));
  }
  absorb_block(ctx, lengths);
  encrypt(ctx, ctx->sum, ctx->sum);
  std::memcpy(tag, ctx->sum, tag_length);
  secure_wipe(ctx, sizeof(*ctx));
  return 0;
}
