// GOST 28147-89 ECB, CBC, CFB and counter mode over byte buffers.
#include <cipherkit/gost89_modes.h>

#include "bytes.h"

using cipherkit::load_le64;
using cipherkit::store_le64;

uint64_t gost89_ctr_step(uint64_t counter) {
  const uint32_t n3 = static_cast<uint32_t>(counter) + kGost89CtrC2;
  const uint64_t sum = (counter >> 32) + kGost89CtrC1;
  // Addition modulo 2^32 - 1: a carry out of 32 bits comes back in at the bottom.
  const uint32_t n4 = static_cast<uint32_t>(sum) + static_cast<uint32_t>(sum >> 32);
  return uint64_t(n4) << 32 | n3;
}

void gost89_ecb_encrypt(const Gost89SboxTable* table, const uint32_t key[8], const uint8_t* in, uint8_t* out,
                        uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, in += 8, out += 8) store_le64(out, gost89_encrypt_block(table, key, load_le64(in)));
}

void gost89_ecb_encrypt_masked(const Gost89SboxTable* table, const uint32_t stored[8], const uint32_t mask[8],
                               const uint8_t* in, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, in += 8, out += 8)
    store_le64(out, gost89_encrypt_block_masked(table, stored, mask, load_le64(in)));
}

void gost89_ecb_decrypt(const Gost89SboxTable* table, const uint32_t key[8], const uint8_t* in, uint8_t* out,
                        uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, in += 8, out += 8) store_le64(out, gost89_decrypt_block(table, key, load_le64(in)));
}

void gost89_ecb_decrypt_masked(const Gost89SboxTable* table, const uint32_t stored[8], const uint32_t mask[8],
                               const uint8_t* in, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, in += 8, out += 8)
    store_le64(out, gost89_decrypt_block_masked(table, stored, mask, load_le64(in)));
}

void gost89_cbc_encrypt_masked(const Gost89SboxTable* table, const uint32_t stored[8], const uint32_t mask[8],
                               uint64_t iv, const uint8_t* in, uint8_t* out, uint32_t n) {
  uint64_t v = iv;
  for (uint32_t i = 0; i < n; ++i, in += 8, out += 8) {
    v = gost89_encrypt_block_masked(table, stored, mask, v ^ load_le64(in));
    store_le64(out, v);
  }
}

void gost89_cbc_decrypt_masked(const Gost89SboxTable* table, const uint32_t stored[8], const uint32_t mask[8],
                               uint64_t iv, const uint8_t* in, uint8_t* out, uint32_t n) {
  uint64_t v = iv;
  for (uint32_t i = 0; i < n; ++i, in += 8, out += 8) {
    const uint64_t c = load_le64(in);  // read before writing: in and out may be one buffer
    store_le64(out, gost89_decrypt_block_masked(table, stored, mask, c) ^ v);
    v = c;
  }
}

void gost89_cfb_encrypt(const Gost89SboxTable* table, const uint32_t key[8], uint64_t iv, const uint8_t* in,
                        uint8_t* out, uint32_t n) {
  uint64_t v = iv;
  for (uint32_t i = 0; i < n; ++i, in += 8, out += 8) {
    v = gost89_encrypt_block(table, key, v) ^ load_le64(in);
    store_le64(out, v);
  }
}

void gost89_cfb8_encrypt(const Gost89SboxTable* table, const uint32_t key[8], uint64_t iv, const uint8_t* in,
                         uint8_t* out, uint32_t n) {
  uint64_t v = iv;
  for (uint32_t i = 0; i < n; ++i, in += 8, out += 8) {
    v = gost89_encrypt8_block(table, key, v) ^ load_le64(in);
    store_le64(out, v);
  }
}

namespace {

template <typename Encrypt>
uint64_t ctr_crypt(Encrypt encrypt, uint64_t counter, const uint8_t* in, uint8_t* out, uint32_t length) {
  while (length >= 8) {
    counter = gost89_ctr_step(counter);
    store_le64(out, load_le64(in) ^ encrypt(counter));
    in += 8;
    out += 8;
    length -= 8;
  }
  if (length > 0) {
    counter = gost89_ctr_step(counter);
    const uint64_t gamma = encrypt(counter);
    for (uint32_t i = 0; i < length; ++i) out[i] = in[i] ^ static_cast<uint8_t>(gamma >> (8 * i));
  }
  return counter;
}

}  // namespace

uint64_t gost89_ctr_crypt(const Gost89SboxTable* table, const uint32_t key[8], uint64_t counter, const uint8_t* in,
                          uint8_t* out, uint32_t length) {
  return ctr_crypt([&](uint64_t c) { return gost89_encrypt_block(table, key, c); }, counter, in, out, length);
}

uint64_t gost89_ctr_crypt_masked(const Gost89SboxTable* table, const uint32_t stored[8], const uint32_t mask[8],
                                 uint64_t counter, const uint8_t* in, uint8_t* out, uint32_t length) {
  return ctr_crypt([&](uint64_t c) { return gost89_encrypt_block_masked(table, stored, mask, c); }, counter, in, out,
                   length);
}
