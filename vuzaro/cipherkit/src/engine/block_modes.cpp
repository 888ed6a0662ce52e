// Counter mode, OMAC and the ACPKM key step on the reference Magma and Kuznyechik block functions.
#include <cipherkit/block_modes.h>

#include <cipherkit/kuznyechik.h>
#include <cipherkit/magma.h>

#include <cstring>

#include "bytes.h"

namespace {

// Big-endian increment over n bytes, wrapping modulo 2^(8n).
inline void counter_increment(uint8_t* c, int n) {
  for (int i = n - 1; i >= 0; --i)
    if (++c[i] != 0) break;
}

template <int N, typename Encrypt>
void ctr_crypt(Encrypt encrypt, uint8_t* counter, const uint8_t* in, uint8_t* out, uint32_t length) {
  uint8_t ks[N];
  while (length > 0) {
    encrypt(counter, ks);
    counter_increment(counter, N);
    const uint32_t n = length < N ? length : N;
    for (uint32_t i = 0; i < n; ++i) out[i] = in[i] ^ ks[i];
    in += n;
    out += n;
    length -= n;
  }
  cipherkit::secure_wipe(ks, sizeof(ks));
}

void omac_encrypt(const OmacContext* ctx, const uint8_t* in, uint8_t* out) {
  if (ctx->is128) {
    kuz_encrypt_block(in, out, ctx->key, ctx->mask);
  } else {
    uint32_t key[8], mask[8];
    std::memcpy(key, ctx->key, 32);
    std::memcpy(mask, ctx->mask, 32);
    magma_encrypt_block(key, mask, in, out);
    cipherkit::secure_wipe(key, sizeof(key));
  }
}

// Doubling in GF(2^n) of the subkey derivation: shift left one bit, add B when the top bit fell out.
void omac_double(const uint8_t* in, uint8_t* out, int n) {
  const uint8_t top = in[0] >> 7;
  for (int i = 0; i < n - 1; ++i) out[i] = static_cast<uint8_t>(in[i] << 1 | in[i + 1] >> 7);
  out[n - 1] = static_cast<uint8_t>(in[n - 1] << 1);
  out[n - 1] ^= static_cast<uint8_t>((0 - top) & (n == 16 ? 0x87 : 0x1B));
}

}  // namespace

void kuz_ctr(const uint8_t round_keys[160], const uint8_t round_key_mask[160], uint8_t counter[16], const uint8_t* in,
             uint8_t* out, uint32_t length) {
  ctr_crypt<16>([&](const uint8_t* c, uint8_t* ks) { kuz_encrypt_block(c, ks, round_keys, round_key_mask); }, counter,
                in, out, length);
}

void magma_ctr(const uint32_t key[8], const uint32_t mask[8], uint8_t counter[8], const uint8_t* in, uint8_t* out,
               uint32_t length) {
  ctr_crypt<8>([&](const uint8_t* c, uint8_t* ks) { magma_encrypt_block(key, mask, c, ks); }, counter, in, out, length);
}

void omac_clear(OmacContext* ctx) { cipherkit::secure_wipe(ctx, sizeof(*ctx)); }

void omac_init(OmacContext* ctx, const void* key, const void* mask, uint32_t is128) {
  omac_clear(ctx);
  const size_t size = is128 ? 160 : 32;
  std::memcpy(ctx->key, key, size);
  std::memcpy(ctx->mask, mask, size);
  ctx->is128 = is128 ? 1 : 0;
}

void omac_reset(OmacContext* ctx) {
  cipherkit::secure_wipe(ctx->running, sizeof(ctx->running));
  cipherkit::secure_wipe(ctx->buffer, sizeof(ctx->buffer));
  ctx->count = 0;
}

void omac_step(OmacContext* ctx, const uint8_t* block) {
  const uint32_t n = ctx->is128 ? 16 : 8;
  uint8_t x[16];
  for (uint32_t i = 0; i < n; ++i) x[i] = ctx->running[i] ^ block[i];
  omac_encrypt(ctx, x, ctx->running);
  cipherkit::secure_wipe(x, sizeof(x));
}

void omac_update(OmacContext* ctx, const uint8_t* data, uint32_t length) {
  const uint32_t n = ctx->is128 ? 16 : 8;
  if (length == 0) return;
  // A full buffer is chained only once more data follows: the last block needs the subkey.
  const uint32_t take = length < n - ctx->count ? length : n - ctx->count;
  std::memcpy(ctx->buffer + ctx->count, data, take);
  ctx->count += take;
  data += take;
  length -= take;
  if (length == 0) return;
  omac_step(ctx, ctx->buffer);
  ctx->count = 0;
  for (; length > n; data += n, length -= n) omac_step(ctx, data);
  std::memcpy(ctx->buffer, data, length);
  ctx->count = length;
}

void omac_final(OmacContext* ctx, uint8_t* out) {
  const int n = ctx->is128 ? 16 : 8;
  uint8_t r[16] = {}, k[16], last[16];
  omac_encrypt(ctx, r, r);
  omac_double(r, k, n);
  if (ctx->count == static_cast<uint32_t>(n)) {
    for (int i = 0; i < n; ++i) last[i] = ctx->buffer[i] ^ k[i];
  } else {
    omac_double(k, k, n);
    std::memcpy(last, ctx->buffer, ctx->count);
    last[ctx->count] = 0x80;
    std::memset(last + ctx->count + 1, 0, n - ctx->count - 1);
    for (int i = 0; i < n; ++i) last[i] ^= k[i];
  }
  omac_step(ctx, last);
  std::memcpy(out, ctx->running, n);
  cipherkit::secure_wipe(r, sizeof(r));
  cipherkit::secure_wipe(k, sizeof(k));
  cipherkit::secure_wipe(last, sizeof(last));
}

void acpkm_next_key(const GPCipherContext* ctx, const void* key, const void* mask, uint8_t out[32]) {
  uint8_t d[32];
  for (int i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(0x80 + i);
  if (ctx->cipher_class == GP_CLASS_MAGMA)
    magma_ecb_encrypt(static_cast<const uint32_t*>(key), static_cast<const uint32_t*>(mask), d, out, 4);
  else if (ctx->cipher_class == GP_CLASS_KUZNYECHIK)
    kuz_ecb_encrypt(static_cast<const uint8_t*>(key), static_cast<const uint8_t*>(mask), d, out, 2);
}
