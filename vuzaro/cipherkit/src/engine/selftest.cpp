// The power-up known-answer tests. Each test compares with a published example or a fixed value of the
// library; the first failure ends the run with its number. Every run keeps its scratch data on its own
// stack, so two runs (a level change beside another) cannot disturb each other.
#include <cipherkit/selftest.h>

#include <cipherkit/cipher_dispatch.h>
#include <cipherkit/code_level.h>
#include <cipherkit/ec.h>
#include <cipherkit/gost89.h>
#include <cipherkit/gost94.h>
#include <cipherkit/kuznyechik.h>
#include <cipherkit/magma.h>
#include <cipherkit/mgm.h>
#include <cipherkit/provider_helpers.h>
#include <cipherkit/streebog.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "bytes.h"
#include "selftest_faults.h"
#include "selftest_vectors.h"

namespace sv = selftest_vectors;

namespace {

std::atomic<uint32_t> g_fault{kSelftestFaultNone};
std::atomic<uint32_t> g_fault_test{0};

bool fault(uint32_t kind) { return g_fault.load(std::memory_order_relaxed) == kind; }

// Test masks: three distinct nonzero word masks and a round-key mask; no expected value depends on them.
constexpr uint32_t kMaskWord1 = 0x3C5A9617u;
constexpr uint32_t kMaskWord2 = 0x1234ABCDu;
constexpr uint32_t kRoundKeyMaskWord = 0xA5C3F00Fu;

uint32_t unhex(const char* hex, uint8_t* out) {
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  uint32_t n = 0;
  for (; hex[0] && hex[1]; hex += 2) out[n++] = static_cast<uint8_t>(nib(hex[0]) << 4 | nib(hex[1]));
  return n;
}

// Compares with the expected bytes; an injected fault for this test spoils the expected copy.
bool check(uint32_t test, const uint8_t* got, const uint8_t* expected, size_t n) {
  uint8_t want[256];
  std::memcpy(want, expected, n);
  if (fault(kSelftestFaultExpected) && g_fault_test.load(std::memory_order_relaxed) == test) want[0] ^= 1;
  return std::memcmp(got, want, n) == 0;
}

bool check_hex(uint32_t test, const uint8_t* got, const char* expected_hex) {
  uint8_t want[256];
  const uint32_t n = unhex(expected_hex, want);
  return check(test, got, want, n);
}

bool check_word(uint32_t test, uint32_t got, uint32_t expected) {
  uint8_t a[4], b[4];
  cipherkit::store_be32(a, got);
  cipherkit::store_be32(b, expected);
  return check(test, a, b, 4);
}

uint32_t t_nibbles(const uint8_t pi[8][16], uint32_t w) {
  uint32_t r = 0;
  for (int j = 0; j < 8; ++j) r |= uint32_t(pi[j][(w >> (4 * j)) & 15]) << (4 * j);
  return r;
}

uint32_t table_round(const Gost89SboxTable* t, uint32_t x) {
  return t->t[0][x >> 24] ^ t->t[1][(x >> 16) & 255] ^ t->t[2][(x >> 8) & 255] ^ t->t[3][x & 255];
}

void fill_words(uint32_t* w, uint32_t value, int count) {
  for (int i = 0; i < count; ++i) w[i] = value;
}

// The 64-bit layout of a GOST 28147-89 block in memory (little-endian value) from an example block
// (high half = its first four bytes read big-endian).
uint64_t block_value(const uint8_t b[8]) {
  return uint64_t(cipherkit::load_be32(b)) << 32 | cipherkit::load_be32(b + 4);
}

void store_block(uint8_t out[8], uint64_t v) { cipherkit::store_le64(out, v); }

// Gamma bytes of a counter step: the low half big-endian, then the high half big-endian.
void gamma_bytes(uint64_t gamma, uint8_t out[8]) {
  cipherkit::store_be32(out, static_cast<uint32_t>(gamma));
  cipherkit::store_be32(out + 4, static_cast<uint32_t>(gamma >> 32));
}

void* selftest_alloc(size_t n) { return fault(kSelftestFaultHashAlloc) ? nullptr : gp_default_alloc(n); }

struct EngineState {
  std::once_flag once;
  GPStatus status = GP_ERR_NOT_INITIALIZED;
  uint32_t failed = 0;
  std::atomic<bool> started{false};
};

EngineState& engine() {
  static EngineState s;
  return s;
}

}  // namespace

void gp_selftest_set_fault(uint32_t kind, uint32_t test_number) {
  g_fault_test.store(test_number, std::memory_order_relaxed);
  g_fault.store(kind, std::memory_order_relaxed);
}

void gost89_selftest_encrypt(const Gost89SboxTable* table, const uint32_t key[8], uint32_t pair[2]) {
  // Rounds alternate between the two words without exchanging them.
  for (int r = 0; r < 32; ++r) {
    const uint32_t k = key[r < 24 ? r % 8 : 31 - r];
    if (r % 2 == 0)
      pair[0] ^= table_round(table, k + pair[1]);
    else
      pair[1] ^= table_round(table, k + pair[0]);
  }
  // Round 32 wrote the second word, which is the high half; round 31's output is the low half.
  const uint32_t high = pair[1];
  pair[1] = pair[0];
  pair[0] = high;
}

int gp_selftest_magma() {
  const GPCipherContext desc{nullptr, GP_CLASS_MAGMA};
  uint8_t key[32], plain[32], out[32], back[32];
  unhex(sv::kMagmaKey, key);
  unhex(sv::kMagmaPlain, plain);
  uint32_t mask[8], stored[8];
  fill_words(mask, kMaskWord1, 8);
  for (int i = 0; i < 8; ++i) stored[i] = cipherkit::load_be32(key + 4 * i) + mask[i];
  if (fault(kSelftestFaultMagmaGroup)) stored[3] ^= 0x100;
  gp_block_encrypt(&desc, stored, mask, plain, out, 4);
  if (!check_hex(14, out, sv::kMagmaEcb)) return 0;
  gp_block_decrypt(&desc, stored, mask, out, back, 4);
  if (std::memcmp(back, plain, 32) != 0) return 0;
  uint8_t counter[8] = {};
  unhex(sv::kMagmaCtrIv, counter);
  gp_ctr_masked(&desc, stored, mask, counter, plain, out, 32);
  if (!check_hex(14, out, sv::kMagmaCtr)) return 0;
  std::memset(counter, 0, 8);
  unhex(sv::kMagmaCtrIv, counter);
  gp_ctr_masked(&desc, stored, mask, counter, out, back, 32);
  if (std::memcmp(back, plain, 32) != 0) return 0;
  GPMacContext mac;
  gp_mac_init(&mac, GP_CLASS_MAGMA, nullptr, stored, mask);
  gp_mac_update(&mac, GP_CLASS_MAGMA, 0, plain, 5);
  gp_mac_update(&mac, GP_CLASS_MAGMA, 0, plain + 5, 27);
  uint8_t tag[8];
  gp_mac_final(&mac, GP_CLASS_MAGMA, 0, tag);
  gp_mac_clear(&mac, GP_CLASS_MAGMA);
  return check_hex(14, tag, sv::kMagmaMac) ? 1 : 0;
}

int gp_selftest_kuz() {
  const GPCipherContext desc{nullptr, GP_CLASS_KUZNYECHIK};
  uint8_t key[32], plain[64], out[64], back[64], expected_rk[160];
  unhex(sv::kKuzKey, key);
  unhex(sv::kKuzPlain, plain);
  unhex(sv::kKuzRoundKeys, expected_rk);
  uint32_t mask[8], words[8], stored[8];
  fill_words(mask, kMaskWord1, 8);
  for (int i = 0; i < 8; ++i) words[i] = cipherkit::load_le32(key + 4 * i);
  gp_words_add(stored, words, mask, 32);
  if (fault(kSelftestFaultKuzGroup)) stored[5] ^= 1;
  uint32_t rk_mask_words[40];
  fill_words(rk_mask_words, kRoundKeyMaskWord, 40);
  uint8_t rk_mask[160], rk[160], plain_rk[160];
  std::memcpy(rk_mask, rk_mask_words, 160);
  kuz_key_schedule(stored, mask, rk, rk_mask);
  for (int i = 0; i < 160; ++i) plain_rk[i] = rk[i] ^ rk_mask[i];
  bool ok = check(14, plain_rk, expected_rk, 160);
  cipherkit::secure_wipe(plain_rk, sizeof(plain_rk));
  if (!ok) return 0;
  gp_block_encrypt(&desc, rk, rk_mask, plain, out, 4);
  if (!check_hex(14, out, sv::kKuzEcb)) return 0;
  gp_block_decrypt(&desc, rk, rk_mask, out, back, 4);
  if (std::memcmp(back, plain, 64) != 0) return 0;
  uint8_t counter[16] = {};
  unhex(sv::kKuzCtrIv, counter);
  gp_ctr_masked(&desc, rk, rk_mask, counter, plain, out, 64);
  if (!check_hex(14, out, sv::kKuzCtr)) return 0;
  std::memset(counter, 0, 16);
  unhex(sv::kKuzCtrIv, counter);
  gp_ctr_masked(&desc, rk, rk_mask, counter, out, back, 64);
  if (std::memcmp(back, plain, 64) != 0) return 0;
  GPMacContext mac;
  gp_mac_init(&mac, GP_CLASS_KUZNYECHIK, nullptr, rk, rk_mask);
  gp_mac_update(&mac, GP_CLASS_KUZNYECHIK, 0, plain, 5);
  gp_mac_update(&mac, GP_CLASS_KUZNYECHIK, 0, plain + 5, 59);
  uint8_t tag[16];
  gp_mac_final(&mac, GP_CLASS_KUZNYECHIK, 0, tag);
  gp_mac_clear(&mac, GP_CLASS_KUZNYECHIK);
  return check_hex(14, tag, sv::kKuzMac) ? 1 : 0;
}

int gp_selftest_hashes() {
  auto* table = static_cast<Gost89SboxTable*>(selftest_alloc(sizeof(Gost89SboxTable)));
  auto* ctx = static_cast<Gost94Context*>(selftest_alloc(sizeof(Gost94Context)));
  bool ok = table != nullptr && ctx != nullptr;
  uint8_t digest[64];
  if (ok) {
    gost28147_expand_sbox(table, &gost94_sbox_test);
    const char* msgs[2] = {sv::kGost94Msg1, sv::kGost94Msg2};
    const char* want[2] = {sv::kGost94Digest1, sv::kGost94Digest2};
    for (int i = 0; i < 2 && ok; ++i) {
      gost94_init(ctx, table);
      gost94_reset(ctx);
      gost94_update(ctx, msgs[i], std::strlen(msgs[i]));
      gost94_final(ctx, digest);
      gost94_release(ctx);
      ok = check_hex(15, digest, want[i]);
    }
  }
  if (table) gp_default_free(table);
  if (ctx) gp_default_free(ctx);
  if (!ok) return 0;
  auto* sb = static_cast<StreebogContext*>(selftest_alloc(sizeof(StreebogContext)));
  if (sb == nullptr) return 0;
  uint8_t m2[72];
  unhex(sv::kStreebogM2, m2);
  const struct {
    int bits;
    const void* msg;
    size_t len;
    const char* want;
  } cases[4] = {{256, sv::kStreebogM1, 63, sv::kStreebog256M1},
                {256, m2, 72, sv::kStreebog256M2},
                {512, sv::kStreebogM1, 63, sv::kStreebog512M1},
                {512, m2, 72, sv::kStreebog512M2}};
  for (const auto& c : cases) {
    streebog_init(sb, c.bits);
    streebog_update(sb, c.msg, c.len);
    streebog_final(sb, digest);
    streebog_clear(sb);
    if (!check_hex(15, digest, c.want)) {
      ok = false;
      break;
    }
  }
  gp_default_free(sb);
  return ok ? 1 : 0;
}

int gp_selftest_mgm() {
  uint8_t key[32], aad[41], data[67], plain[67], nonce[16], tag[16], want_tag[16];
  uint32_t mask[8], stored[8];
  fill_words(mask, kMaskWord1, 8);
  // Magma
  unhex(sv::kMagmaKey, key);
  for (int i = 0; i < 8; ++i) stored[i] = cipherkit::load_be32(key + 4 * i) + mask[i];
  unhex(sv::kMgmAadMagma, aad);
  unhex(sv::kMgmPlainMagma, plain);
  unhex(sv::kMgmNonceMagma, nonce);
  std::memcpy(data, plain, 67);
  if (mgm_encrypt_once(0, stored, mask, aad, 41, data, 67, nonce, 8, tag, 8) != 0) return 0;
  if (!check_hex(17, tag, sv::kMgmTagMagma) || !check_hex(17, data, sv::kMgmCipherMagma)) return 0;
  unhex(sv::kMgmTagMagma, want_tag);
  if (mgm_decrypt_once(0, stored, mask, aad, 41, data, 67, nonce, 8, want_tag, 8) != 0) return 0;
  if (std::memcmp(data, plain, 67) != 0) return 0;
  // Kuznyechik
  unhex(sv::kKuzKey, key);
  uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = cipherkit::load_le32(key + 4 * i);
  gp_words_add(stored, words, mask, 32);
  uint32_t rk_mask_words[40];
  fill_words(rk_mask_words, kRoundKeyMaskWord, 40);
  uint8_t rk_mask[160], rk[160];
  std::memcpy(rk_mask, rk_mask_words, 160);
  kuz_key_schedule(stored, mask, rk, rk_mask);
  unhex(sv::kMgmAadKuz, aad);
  unhex(sv::kMgmPlainKuz, plain);
  unhex(sv::kMgmNonceKuz, nonce);
  std::memcpy(data, plain, 67);
  if (mgm_encrypt_once(1, rk, rk_mask, aad, 41, data, 67, nonce, 16, tag, 16) != 0) return 0;
  if (!check_hex(17, tag, sv::kMgmTagKuz) || !check_hex(17, data, sv::kMgmCipherKuz)) return 0;
  unhex(sv::kMgmTagKuz, want_tag);
  if (mgm_decrypt_once(1, rk, rk_mask, aad, 41, data, 67, nonce, 16, want_tag, 16) != 0) return 0;
  return std::memcmp(data, plain, 67) == 0 ? 1 : 0;
}

namespace {

bool make_key_matches(uint32_t test, int context, const sv::SignExample& ex, uint8_t* q) {
  const ec_context_t* X = gp_curve_context(context);
  if (X == nullptr) return false;
  uint8_t d[64];
  unhex(ex.d, d);
  const bool ok = ec_make_key(X, nullptr, d, q) == 0 && check_hex(test, q, ex.q);
  cipherkit::secure_wipe(d, sizeof(d));
  return ok;
}

bool verify_example(int context, const sv::SignExample& ex, const uint8_t* q) {
  const ec_context_t* X = gp_curve_context(context);
  uint8_t e[64], sig[128];
  unhex(ex.e, e);
  unhex(ex.sig, sig);
  return X != nullptr && ec_verify(X, q, e, sig) == 0;
}

}  // namespace

int gp_selftest_ec512() {
  uint8_t q[128];
  return make_key_matches(19, 10, sv::kSign512, q) && verify_example(10, sv::kSign512, q) ? 1 : 0;
}

uint32_t gp_selftest() {
  // Setup: the Magma substitution (row j for nibble j) as a parameter set, K8 first, and its table.
  uint8_t pi[8][16];
  std::memcpy(pi, magma_pi_table, sizeof(pi));
  if (fault(kSelftestFaultSbox)) pi[0][1] ^= 1;  // a node the t examples use
  Gost89Sbox sbox;
  for (int j = 0; j < 8; ++j) std::memcpy(sbox.rows[j], pi[7 - j], 16);
  Gost89SboxTable table;
  gost28147_expand_sbox(&table, &sbox);
  if (fault(kSelftestFaultExpandedTable))
    for (auto& e : table.t[0]) e ^= 0x800;
  const GPCipherContext desc{&table, GP_CLASS_GOST89};

  // 1: transformation t
  for (int i = 0; i < 4; ++i)
    if (!check_word(1, t_nibbles(pi, sv::kMagmaT[i]), sv::kMagmaT[i + 1])) return 1;
  // 2: round function g
  for (const auto& g : sv::kMagmaG)
    if (!check_word(2, cipherkit::rotl32(t_nibbles(pi, g[0] + g[1]), 11), g[2])) return 2;
  // 3: the expanded table
  for (const auto& g : sv::kMagmaG)
    if (!check_word(3, table_round(&table, g[0] + g[1]), g[2])) return 3;
  // 4: the reference block
  uint8_t key_bytes[32], plain[8], cipher[8], out[8];
  unhex(sv::kMagmaKey, key_bytes);
  unhex(sv::kMagmaBlockPlain, plain);
  unhex(sv::kMagmaBlockCipher, cipher);
  magma_block_ref(plain, out, key_bytes, magma_encrypt_key_order);
  if (!check(4, out, cipher, 8)) return 4;
  // 5: the test's own block function
  uint32_t key[8];
  for (int i = 0; i < 8; ++i) key[i] = cipherkit::load_be32(key_bytes + 4 * i);
  const uint64_t plain_v = block_value(plain), cipher_v = block_value(cipher);
  uint32_t pair[2] = {static_cast<uint32_t>(plain_v >> 32), static_cast<uint32_t>(plain_v)};
  gost89_selftest_encrypt(&table, key, pair);
  if (!check_word(5, pair[0], static_cast<uint32_t>(cipher_v >> 32)) ||
      !check_word(5, pair[1], static_cast<uint32_t>(cipher_v)))
    return 5;
  // 6: dispatch with a plain key
  uint8_t block[8], result[8], want[8];
  store_block(block, plain_v);
  store_block(want, cipher_v);
  gp_block_encrypt_plain(&desc, key, block, result, 1);
  if (!check(6, result, want, 8)) return 6;
  // 7: masked key
  uint32_t mask1[8], stored[8];
  fill_words(mask1, kMaskWord1, 8);
  gp_words_add(stored, key, mask1, 32);
  uint32_t used_mask[8];
  std::memcpy(used_mask, mask1, sizeof(used_mask));
  if (fault(kSelftestFaultMaskedPath)) used_mask[2] += 1;
  gp_block_encrypt(&desc, stored, used_mask, block, result, 1);
  if (!check(7, result, want, 8)) return 7;
  // 8: second mask, stored words and mask reduced by the same word
  uint32_t mask2[8], stored2[8];
  for (int i = 0; i < 8; ++i) {
    mask2[i] = mask1[i] - kMaskWord2;
    stored2[i] = stored[i] - kMaskWord2;
  }
  gp_block_encrypt(&desc, stored2, mask2, block, result, 1);
  if (!check(8, result, want, 8)) return 8;
  // 9: a counter step with a plain key from an all-zero synchro
  const uint64_t n0 = uint64_t(0x01010104u) << 32 | 0x01010101u;
  uint8_t n0_block[8], gamma_raw[8], gamma[8], ct[8], pt[8];
  store_block(n0_block, n0);
  gp_block_encrypt_plain(&desc, key, n0_block, gamma_raw, 1);
  gamma_bytes(cipherkit::load_le64(gamma_raw), gamma);
  for (int i = 0; i < 8; ++i) ct[i] = plain[i] ^ gamma[i];
  if (!check_hex(9, ct, sv::kCtrCipher) || !check_hex(9, gamma, sv::kCtrGamma)) return 9;
  // 10: the same gamma takes the ciphertext back
  gp_block_encrypt_plain(&desc, key, n0_block, gamma_raw, 1);
  gamma_bytes(cipherkit::load_le64(gamma_raw), gamma);
  for (int i = 0; i < 8; ++i) pt[i] = ct[i] ^ gamma[i];
  if (!check(10, pt, plain, 8) || !check_hex(10, gamma, sv::kCtrGamma)) return 10;
  // 11: the counter step with a masked key under the third mask
  uint32_t mask3[8], stored3[8];
  for (int i = 0; i < 8; ++i) mask3[i] = mask2[i] ^ 0x55555555u;
  gp_words_add(stored3, key, mask3, 32);
  gp_block_encrypt(&desc, stored3, mask3, n0_block, gamma_raw, 1);
  gamma_bytes(cipherkit::load_le64(gamma_raw), gamma);
  uint8_t ct2[8];
  for (int i = 0; i < 8; ++i) ct2[i] = pt[i] ^ gamma[i];
  if (!check(11, ct2, ct, 8) || !check_hex(11, gamma, sv::kCtrGamma)) return 11;
  // 12, 13: one MAC step over the ciphertext, masked and plain; the high half is the check word
  uint8_t check_bytes[4];
  const uint64_t step_masked = gost89_imit_step(&table, stored3, mask3, 0, block_value(ct));
  cipherkit::store_be32(check_bytes, static_cast<uint32_t>(step_masked >> 32));
  if (!check_hex(12, check_bytes, sv::kImitCheck)) return 12;
  const uint32_t zero[8] = {};
  const uint64_t step_plain = gost89_imit_step(&table, key, zero, 0, block_value(ct));
  cipherkit::store_be32(check_bytes, static_cast<uint32_t>(step_plain >> 32));
  if (!check_hex(13, check_bytes, sv::kImitCheck)) return 13;
  cipherkit::secure_wipe(key, sizeof(key));
  // 14 .. 19
  if (!gp_selftest_magma() || !gp_selftest_kuz()) return 14;
  if (!gp_selftest_hashes()) return 15;
  for (const auto& run : sv::kVko) {
    const ec_context_t* X = gp_curve_context(run.context);
    if (X == nullptr) return 16;
    uint8_t d[64], peer[128], ukm[64], point[128];
    unhex(run.d, d);
    unhex(run.peer, peer);
    const uint32_t ukm_len = unhex(run.ukm, ukm);
    const bool ok = ec_vko(X, d, peer, ukm, ukm_len, point) == 0 && check_hex(16, point, run.expected);
    cipherkit::secure_wipe(d, sizeof(d));
    if (!ok) return 16;
  }
  if (!gp_selftest_mgm()) return 17;
  for (const auto* ex : {&sv::kSign256, &sv::kSign512}) {
    const ec_context_t* X = gp_curve_context(ex == &sv::kSign256 ? 9 : 10);
    if (X == nullptr) return 18;
    uint8_t d[64], k[64], e[64], sig[128];
    unhex(ex->d, d);
    unhex(ex->k, k);
    unhex(ex->e, e);
    const bool ok = ec_sign(X, d, k, e, sig) == 0 && check_hex(18, sig, ex->sig);
    cipherkit::secure_wipe(d, sizeof(d));
    cipherkit::secure_wipe(k, sizeof(k));
    if (!ok) return 18;
  }
  uint8_t q[64];
  if (!make_key_matches(19, 9, sv::kSign256, q) || !verify_example(9, sv::kSign256, q) || !gp_selftest_ec512())
    return 19;
  return 0;
}

int gp_selftest_hook() { return static_cast<int>(gp_selftest()); }

GPStatus gp_engine_start(int fast_code, uint32_t* failed_test) {
  EngineState& s = engine();
  std::call_once(s.once, [&s, fast_code] {
    gp_code_level_init(fast_code);
    if (ec_contexts_init(fast_code) != 0) {
      // A curve context without its table would be refused by every operation; the library is unusable.
      s.status = GP_ERR_FAILED;
      return;
    }
    s.failed = gp_selftest();
    s.status = s.failed == 0 ? GP_OK : GP_ERR_SELFTEST;
    s.started.store(s.status == GP_OK, std::memory_order_release);
  });
  if (failed_test) *failed_test = s.failed;
  return s.status;
}

bool gp_engine_started() { return engine().started.load(std::memory_order_acquire); }
