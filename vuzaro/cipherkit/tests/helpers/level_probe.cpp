// Prints what the code-level machinery decides on this processor and checks that the fast kernels give
// the reference bytes. The tests run it under emulated processors. Output, one "name=value" per line:
// features, level, init_level, kernels (ok, FAIL or skipped), mgm (the same for MGM of both ciphers),
// then the PP_FastVuzaro write/read table.
#include <cipherkit/code_level.h>
#include <cipherkit/gost89.h>
#include <cipherkit/gost89_fast.h>
#include <cipherkit/gost89_modes.h>
#include <cipherkit/kuznyechik.h>
#include <cipherkit/mgm.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int g_selftest_runs = 0;
int counting_selftest() {
  ++g_selftest_runs;
  return 0;
}

bool kernels_match() {
  Gost89SboxTable table;
  gost28147_expand_sbox(&table, &gost89_sbox_vuzaropro_a);
  uint32_t stored[8], mask[8];
  uint64_t seed = 0x0123456789abcdefull;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(seed >> 32);
  };
  for (int i = 0; i < 8; ++i) {
    mask[i] = next();
    stored[i] = next();
  }
  for (uint32_t len : {0u, 1u, 7u, 8u, 63u, 64u, 65u, 72u, 127u, 128u, 517u}) {
    for (uint64_t counter : {0x0123456789abcdefull, 0xFFFFFFFFFFFFFFFFull, 0xF7F7F7DF00000000ull}) {
      std::vector<uint8_t> a(len + 1), b(len + 1);
      for (auto& x : a) x = static_cast<uint8_t>(next());
      b = a;
      const uint64_t ra = gost89_ctr_crypt_masked(&table, stored, mask, counter, a.data(), a.data(), len);
      const uint64_t rb = gost89_fast_ctr_masked(counter, b.data(), len, stored, mask);
      if (ra != rb || a != b) return false;
    }
    std::vector<uint8_t> msg(len);
    for (auto& x : msg) x = static_cast<uint8_t>(next());
    Gost89ImitContext ref, fast;
    gost89_imit_init(&ref, &table, stored, mask);
    gost89_imit_init(&fast, &table, stored, mask);
    gost89_imit_update(&ref, msg.data(), len);
    gost89_fast_imit_absorb(&fast, msg.data(), len);
    uint8_t m1[4], m2[4];
    gost89_imit_final(&ref, m1);
    gost89_fast_imit_finish(&fast, m2);
    if (std::memcmp(m1, m2, 4) != 0) return false;
  }
  return true;
}

// MGM one-shot at the processor's level against the reference engine (level 0), both ciphers, lengths
// around the vector kernels' batches; the processor's level is in force again afterwards.
bool mgm_matches() {
  uint64_t seed = 0xfedcba9876543210ull;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint8_t>(seed >> 56);
  };
  uint32_t words[8], masks[8], zero[8] = {};
  uint8_t rk[160], rk_mask[160];
  for (int i = 0; i < 8; ++i) {
    words[i] = uint32_t{next()} << 24 | uint32_t{next()} << 16 | uint32_t{next()} << 8 | next();
    masks[i] = uint32_t{next()} << 24 | next();
  }
  for (auto& m : rk_mask) m = next();
  kuz_key_schedule(words, zero, rk, rk_mask);
  bool ok = true;
  for (uint32_t is128 : {0u, 1u}) {
    const void* key = is128 ? static_cast<const void*>(rk) : words;
    const void* mask = is128 ? static_cast<const void*>(rk_mask) : masks;
    const uint32_t n = is128 ? 16 : 8;
    for (uint32_t len : {0u, 1u, 17u, 128u, 500u, 1420u, 2100u}) {
      std::vector<uint8_t> aad(len % 37), plain(len), nonce(n);
      for (auto& x : aad) x = next();
      for (auto& x : plain) x = next();
      for (auto& x : nonce) x = next();
      std::vector<uint8_t> want = plain, got = plain;
      uint8_t want_tag[16], got_tag[16];
      gp_code_level_init(0);
      mgm_encrypt_once(is128, key, mask, aad.data(), uint32_t(aad.size()), want.data(), len, nonce.data(), n, want_tag,
                       n);
      gp_code_level_init(1);
      mgm_encrypt_once(is128, key, mask, aad.data(), uint32_t(aad.size()), got.data(), len, nonce.data(), n, got_tag,
                       n);
      ok = ok && want == got && std::memcmp(want_tag, got_tag, n) == 0 &&
           mgm_decrypt_once(is128, key, mask, aad.data(), uint32_t(aad.size()), got.data(), len, nonce.data(), n,
                            got_tag, n) == 0 &&
           got == plain;
    }
  }
  gp_code_level_init(1);
  return ok;
}

void write_and_read(uint32_t value) {
  g_selftest_runs = 0;
  const GPStatus status = gp_fast_code_write(&value, 4, counting_selftest);
  uint32_t read = 0, len = 4;
  gp_fast_code_read(&read, &len);
  std::printf("write%u=%u read=%u stored=%u selftests=%d\n", value, status, read, gp_stored_code_level(),
              g_selftest_runs);
}

}  // namespace

int main() {
  std::printf("features=0x%x\n", gp_cpu_features());
  std::printf("level=%d\n", gp_cpu_level());
  const uint32_t init_level = gp_code_level_init(1);
  std::printf("init_level=%u\n", init_level);
  std::printf("kernels=%s\n", init_level == 0 ? "skipped" : kernels_match() ? "ok" : "FAIL");
  std::printf("mgm=%s\n", init_level == 0 ? "skipped" : mgm_matches() ? "ok" : "FAIL");
  for (uint32_t value : {3u, 2u, 2u, 1u, 0u, 4u, 3u}) write_and_read(value);
  return 0;
}
