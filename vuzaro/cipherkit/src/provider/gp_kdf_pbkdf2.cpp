// PBKDF2-HMAC-Streebog-512. The two pad states are computed once and copied for every HMAC, so each
// iteration costs two Streebog-512 compressions over one 64-byte block each.
#include "gp_kdf_pbkdf2.h"

#include <cipherkit/streebog.h>

#include <cstring>

#include <string.h>

#include <wire/bytes.h>

namespace {

struct HmacPads {
  StreebogContext inner;
  StreebogContext outer;
};

// out = Streebog-512(outer pad || Streebog-512(inner pad || a || b)).
void hmac_from_pads(const HmacPads& pads, const uint8_t* a, uint32_t a_length, const uint8_t* b, uint32_t b_length,
                    uint8_t out[64]) {
  StreebogContext ctx = pads.inner;
  streebog_update(&ctx, a, a_length);
  if (b_length) streebog_update(&ctx, b, b_length);
  uint8_t inner_value[64];
  streebog_final(&ctx, inner_value);
  ctx = pads.outer;
  streebog_update(&ctx, inner_value, 64);
  streebog_final(&ctx, out);
  explicit_bzero(inner_value, sizeof(inner_value));
  explicit_bzero(&ctx, sizeof(ctx));
}

}  // namespace

void gp_pbkdf2_streebog512(const uint8_t* password, uint32_t password_length, const uint8_t* salt, uint32_t salt_length,
                           uint32_t iterations, uint32_t blocks, uint8_t* out) {
  uint8_t key[64] = {};
  if (password_length > 64) {
    StreebogContext h;
    streebog_init(&h, 512);
    streebog_update(&h, password, password_length);
    streebog_final(&h, key);
    explicit_bzero(&h, sizeof(h));
  } else if (password_length) {
    std::memcpy(key, password, password_length);
  }
  uint8_t ipad[64], opad[64];
  for (int i = 0; i < 64; ++i) {
    ipad[i] = static_cast<uint8_t>(key[i] ^ 0x36);
    opad[i] = static_cast<uint8_t>(key[i] ^ 0x5c);
  }
  HmacPads pads;
  streebog_init(&pads.inner, 512);
  streebog_update(&pads.inner, ipad, 64);
  streebog_init(&pads.outer, 512);
  streebog_update(&pads.outer, opad, 64);
  explicit_bzero(key, sizeof(key));
  explicit_bzero(ipad, sizeof(ipad));
  explicit_bzero(opad, sizeof(opad));

  if (iterations == 0) iterations = 1;
  static const uint8_t kNoSalt = 0;
  for (uint32_t block = 1; block <= blocks; ++block) {
    uint8_t index[4];
    wire::store_be32(index, block);
    uint8_t u[64];
    uint8_t* t = out + 64 * (block - 1);
    // U_1 = HMAC(salt || INT(i)).
    if (salt_length)
      hmac_from_pads(pads, salt, salt_length, index, 4, u);
    else
      hmac_from_pads(pads, index, 4, &kNoSalt, 0, u);
    std::memcpy(t, u, 64);
    // 64 bits: a count of 0xFFFFFFFF must end.
    for (uint64_t j = 2; j <= iterations; ++j) {
      hmac_from_pads(pads, u, 64, &kNoSalt, 0, u);
      for (int i = 0; i < 64; ++i) t[i] ^= u[i];
    }
    explicit_bzero(u, sizeof(u));
  }
  explicit_bzero(&pads, sizeof(pads));
}
