// The Kuznyechik form of the vector MGM engine. Keystream and H values are made eight blocks ahead;
// whole 128-byte stretches go to the group kernels. Only y[0] and z[0] carry state (the other table
// entries are rebuilt from them), so the routines of every level continue each other's work.
#include <cipherkit/code_level.h>
#include <cipherkit/kuznyechik.h>
#include <cipherkit/mgm_kernels.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "../engine/bytes.h"
#include "../engine/mgm_common.h"

using namespace cipherkit;

namespace {

constexpr uint32_t kBuffer = 128;

std::atomic<KuzMgmAbsorbFn> g_absorb{kuz_mgm_auth_update_scalar};

// The group kernels of counter mode and of the multiplication: the eight-block table kernels, or at
// level 3 the 64-block ones where the processor has them.
struct GroupKernels {
  void (*ctr)(const KuznMgmContext* ctx, uint8_t y[16], uint8_t* data, uint32_t groups);
  void (*mac)(KuznMgmContext* ctx, uint8_t z[16], const uint8_t* data, uint32_t groups);
};
const GroupKernels kTableGroups{kuz_ctr_x8, kuz_mgm_mac_x8};
const GroupKernels kWideGroups{kuz_ctr_x8_wide, kuz_mgm_mac_x8_wide};
std::atomic<const GroupKernels*> g_groups{&kTableGroups};

const GroupKernels& groups_installed() { return *g_groups.load(std::memory_order_acquire); }

// The counter table of one half: z (left) or y (right). Addressed from the context so that the
// compiler sees the whole table, not its first row.
uint8_t* counter_table(KuznMgmContext* ctx, bool left) {
  return reinterpret_cast<uint8_t*>(ctx) + (left ? offsetof(KuznMgmContext, z) : offsetof(KuznMgmContext, y));
}

// table[k] = table[0] + k in the given half.
void sync_counters(KuznMgmContext* ctx, bool left) {
  uint8_t* base = counter_table(ctx, left);
  for (int k = 1; k < 8; ++k) {
    std::memcpy(base + 16 * k, base, 16);
    mgm_counter_add(base + 16 * k, 16, left, static_cast<uint64_t>(k));
  }
}

void advance(KuznMgmContext* ctx, bool left, uint64_t blocks) {
  mgm_counter_add(counter_table(ctx, left), 16, left, blocks);
  sync_counters(ctx, left);
}

inline uint8_t gf_mul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kuz_tables.exp[(kuz_tables.log[a] + kuz_tables.log[b]) % 255];
}

// The matrix form of the cipher (level 1): pi bytewise, then L as the 16 x 16 matrix over GF(2^8)
// with products through the power and logarithm tables.
void encrypt_matrix(const KuznMgmContext* ctx, uint8_t block[16]) {
  uint8_t x[16];
  std::memcpy(x, block, 16);
  for (int i = 0; i < 9; ++i) {
    uint8_t s[16];
    for (int j = 0; j < 16; ++j) s[j] = kuz_tables.pi[x[j] ^ ctx->round_keys[16 * i + j] ^ ctx->masks[16 * i + j]];
    for (int j = 0; j < 16; ++j) {
      uint8_t v = 0;
      for (int k = 0; k < 16; ++k) v ^= gf_mul(s[k], kuz_tables.l_matrix[k][j]);
      x[j] = v;
    }
  }
  for (int j = 0; j < 16; ++j) block[j] = x[j] ^ ctx->round_keys[144 + j] ^ ctx->masks[144 + j];
  secure_wipe(x, sizeof(x));
}

template <bool kVector>
void refill_h(KuznMgmContext* ctx) {
  std::memcpy(ctx->h, ctx->z, sizeof(ctx->h));
  if (kVector)
    kuz_encrypt_x8(ctx->round_keys, ctx->masks, ctx->h, 1);
  else
    for (int k = 0; k < 8; ++k) encrypt_matrix(ctx, ctx->h + 16 * k);
  advance(ctx, true, 8);
  ctx->h_pos = 0;
}

template <bool kVector>
void mul_next(KuznMgmContext* ctx, const uint8_t* block) {
  if (ctx->h_pos == kBuffer) refill_h<kVector>(ctx);
  if (kVector)
    mgm_gf128_mul_acc(ctx->sum, ctx->h + ctx->h_pos, block);
  else
    mgm_gf128_mul_acc_bitwise(ctx->sum, ctx->h + ctx->h_pos, block);
  ctx->h_pos += 16;
}

template <bool kVector>
void auth_update(KuznMgmContext* ctx, const uint8_t* data, uint32_t length, int last_piece) {
  if (length == 0) return;
  if (ctx->partial_count > 0) {
    const uint32_t take = length < 16 - ctx->partial_count ? length : 16 - ctx->partial_count;
    std::memcpy(ctx->partial + ctx->partial_count, data, take);
    ctx->partial_count += take;
    data += take;
    length -= take;
    if (ctx->partial_count < 16) return;
    mul_next<kVector>(ctx, ctx->partial);
    ctx->partial_count = 0;
  }
  for (; ctx->h_pos < kBuffer && length >= 16; data += 16, length -= 16) mul_next<kVector>(ctx, data);
  if (kVector && ctx->h_pos == kBuffer) {
    if (length >= kBuffer) {
      const uint32_t groups = length / kBuffer;
      groups_installed().mac(ctx, ctx->z[0], data, groups);
      sync_counters(ctx, true);
      data += groups * kBuffer;
      length -= groups * kBuffer;
    }
    if (last_piece && length <= 64) {
      // The tail, zero-padded to whole blocks, each with a fresh H = E(Z): the same as buffering it
      // and completing it at the finish. The H values are made together.
      const uint32_t blocks = (length + 15) / 16;
      if (blocks > 0) {
        uint8_t padded[64] = {}, h[64];
        std::memcpy(padded, data, length);
        for (uint32_t k = 0; k < blocks; ++k) {
          std::memcpy(h + 16 * k, ctx->z[0], 16);
          mgm_counter_add(ctx->z[0], 16, true, 1);
        }
        kuz_vec_encrypt_blocks(h, blocks, ctx->round_keys);
        for (uint32_t k = 0; k < blocks; ++k) mgm_gf128_mul_acc(ctx->sum, h + 16 * k, padded + 16 * k);
        secure_wipe(h, sizeof(h));
      }
      sync_counters(ctx, true);
      return;
    }
  }
  for (; length >= 16; data += 16, length -= 16) mul_next<kVector>(ctx, data);
  if (length > 0) {
    std::memcpy(ctx->partial, data, length);
    ctx->partial_count = length;
  }
}

KuzMgmAbsorbFn installed() { return g_absorb.load(std::memory_order_acquire); }

// Zero bytes up to the block end through the installed routine (not counted in the bit lengths).
void pad_partial(KuznMgmContext* ctx, KuzMgmAbsorbFn absorb) {
  static const uint8_t kZeros[16] = {};
  if (ctx->partial_count != 0) absorb(ctx, kZeros, 16 - ctx->partial_count, 0);
}

}  // namespace

void kuz_mgm_auth_update(KuznMgmContext* ctx, const uint8_t* data, uint32_t length, int last_piece) {
  auth_update<true>(ctx, data, length, last_piece);
}

void kuz_mgm_auth_update_scalar(KuznMgmContext* ctx, const uint8_t* data, uint32_t length, int last_piece) {
  auth_update<false>(ctx, data, length, last_piece);
}

bool kuz_mgm_wide_installed() { return &groups_installed() == &kWideGroups; }

int kuz_mgm_select_level(int requested) {
  const int cpu = gp_cpu_level();
  int taken = requested < cpu ? requested : cpu;
  // Level 3 has its own kernels only on processors with the wide ones; elsewhere it runs level 2's.
  if (taken > 2 && !mgm_wide_available()) taken = 2;
  if (taken > 3) taken = 3;
  if (taken >= 1) g_groups.store(taken == 3 ? &kWideGroups : &kTableGroups, std::memory_order_release);
  if (taken == 1) g_absorb.store(kuz_mgm_auth_update_scalar, std::memory_order_release);
  if (taken >= 2) g_absorb.store(kuz_mgm_auth_update, std::memory_order_release);
  return taken < 0 ? 0 : taken;
}

void kuz_mgm_encrypt_blocks(const KuznMgmContext* ctx, uint8_t* buffer, uint32_t length) {
  kuz_vec_encrypt_blocks(buffer, length / 16, ctx->round_keys);
}

void kuz_mgm_init(KuznMgmContext* ctx, const uint8_t* round_keys, const uint8_t* masks, const uint8_t* nonce,
                  uint32_t nonce_length) {
  std::memcpy(ctx->round_keys, round_keys, 160);
  if (masks)
    std::memcpy(ctx->masks, masks, 160);
  else
    std::memset(ctx->masks, 0, 160);
  const uint32_t len = nonce_length < 16 ? nonce_length : 16;
  uint8_t blocks[32] = {};
  std::memcpy(blocks + (16 - len), nonce, len);
  blocks[0] &= 0x7F;
  std::memcpy(blocks + 16, blocks, 16);
  blocks[16] |= 0x80;
  kuz_mgm_encrypt_blocks(ctx, blocks, 32);
  std::memcpy(ctx->y[0], blocks, 16);
  std::memcpy(ctx->z[0], blocks + 16, 16);
  sync_counters(ctx, false);
  sync_counters(ctx, true);
  std::memset(ctx->partial, 0, sizeof(ctx->partial));
  std::memset(ctx->sum, 0, sizeof(ctx->sum));
  ctx->aad_bits = ctx->text_bits = 0;
  ctx->partial_count = 0;
  ctx->keystream_pos = ctx->h_pos = kBuffer;
  ctx->phase = 1;
  secure_wipe(blocks, sizeof(blocks));
}

void kuz_mgm_crypt(KuznMgmContext* ctx, uint8_t* data, uint32_t length, int last_piece) {
  for (; ctx->keystream_pos < kBuffer && length > 0; ++data, --length) *data ^= ctx->keystream[ctx->keystream_pos++];
  if (length >= kBuffer) {
    const uint32_t groups = length / kBuffer;
    groups_installed().ctr(ctx, ctx->y[0], data, groups);
    sync_counters(ctx, false);
    data += groups * kBuffer;
    length -= groups * kBuffer;
  }
  if (last_piece && length <= 64 && length > 0) {
    // A keystream block per block, made together; the last block's keystream stays at the end of the
    // buffer, so a further call would continue a final partial block.
    const uint32_t blocks = (length + 15) / 16;
    uint8_t ks[64];
    for (uint32_t k = 0; k < blocks; ++k) {
      std::memcpy(ks + 16 * k, ctx->y[0], 16);
      mgm_counter_add(ctx->y[0], 16, false, 1);
    }
    kuz_vec_encrypt_blocks(ks, blocks, ctx->round_keys);
    for (uint32_t i = 0; i < length; ++i) data[i] ^= ks[i];
    std::memcpy(ctx->keystream + (kBuffer - 16), ks + 16 * (blocks - 1), 16);
    ctx->keystream_pos = kBuffer - 16 + (length - 16 * (blocks - 1));
    secure_wipe(ks, sizeof(ks));
    sync_counters(ctx, false);
    return;
  }
  while (length > 0) {
    if (ctx->keystream_pos == kBuffer) {
      std::memcpy(ctx->keystream, ctx->y, sizeof(ctx->keystream));
      kuz_encrypt_x8(ctx->round_keys, ctx->masks, ctx->keystream, 1);
      advance(ctx, false, 8);
      ctx->keystream_pos = 0;
    }
    const uint32_t take = length < kBuffer - ctx->keystream_pos ? length : kBuffer - ctx->keystream_pos;
    for (uint32_t i = 0; i < take; ++i) data[i] ^= ctx->keystream[ctx->keystream_pos + i];
    ctx->keystream_pos += take;
    data += take;
    length -= take;
  }
}

uint32_t kuz_mgm_auth_data(KuznMgmContext* ctx, const uint8_t* data, uint32_t length, int last_piece) {
  if (ctx->phase == 1)
    ctx->aad_bits += 8 * uint64_t{length};
  else if (ctx->phase == 2)
    ctx->text_bits += 8 * uint64_t{length};
  else
    return kMgmWrongState;
  installed()(ctx, data, length, last_piece);
  return 0;
}

uint32_t kuz_mgm_aad_done(KuznMgmContext* ctx) {
  if (ctx->phase != 1) return kMgmWrongState;
  pad_partial(ctx, installed());
  ctx->phase = 2;
  return 0;
}

uint32_t kuz_mgm_crypt_data(KuznMgmContext* ctx, uint8_t* data, uint32_t length, int last_piece) {
  kuz_mgm_crypt(ctx, data, length, last_piece);
  return 0;
}

uint32_t kuz_mgm_final(KuznMgmContext* ctx, uint8_t* tag, uint32_t tag_length) {
  if (ctx->phase != 1 && ctx->phase != 2) return kMgmWrongState;
  if (tag_length > 16) return kMgmTagTooLong;
  const KuzMgmAbsorbFn absorb = installed();
  pad_partial(ctx, absorb);
  uint8_t lengths[16];
  store_be64(lengths, ctx->aad_bits);
  store_be64(lengths + 8, ctx->text_bits);
  absorb(ctx, lengths, 16, 1);
  kuz_mgm_encrypt_blocks(ctx, ctx->sum, 16);
  std::memcpy(tag, ctx->sum, tag_length);
  ctx->phase = 3;
  return 0;
}
