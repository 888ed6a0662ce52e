// The six one-block functions of GOST 28147-89. The halves are not exchanged between rounds; the two
// registers alternate instead, which leaves them in the standard's order at the end.
#include <cipherkit/gost89.h>

#include "gost89_round.h"

using cipherkit::gost89_f;

namespace {

// Round key i of the encryption order: K0..K7 three times, then K7..K0.
constexpr int enc_index(int round) { return round < 24 ? round % 8 : 7 - round % 8; }
// Decryption order: K0..K7, then K7..K0 three times.
constexpr int dec_index(int round) { return round < 8 ? round : 7 - round % 8; }

struct PlainKey {
  const uint32_t* k;
  uint32_t operator()(int i) const { return k[i]; }
};
struct MaskedKey {
  const uint32_t* s;
  const uint32_t* m;
  uint32_t operator()(int i) const { return s[i] - m[i]; }
};

// Runs `rounds` rounds with the key order `order`; returns (round-N output) << 32 | (round-(N-1) output),
// i.e. the block without the final exchange.
template <typename Key, typename Order>
inline uint64_t run_rounds(const Gost89SboxTable* t, Key key, Order order, int rounds, uint64_t block) {
  uint32_t n1 = static_cast<uint32_t>(block);
  uint32_t n2 = static_cast<uint32_t>(block >> 32);
  for (int r = 0; r < rounds; r += 2) {
    n2 ^= gost89_f(t, n1 + key(order(r)));
    n1 ^= gost89_f(t, n2 + key(order(r + 1)));
  }
  // After an even number of alternating rounds n1 holds the last output and n2 the one before it.
  return uint64_t(n1) << 32 | n2;
}

}  // namespace

uint64_t gost89_encrypt_block(const Gost89SboxTable* table, const uint32_t key[8], uint64_t block) {
  return run_rounds(table, PlainKey{key}, enc_index, 32, block);
}

uint64_t gost89_encrypt_block_masked(const Gost89SboxTable* table, const uint32_t stored[8], const uint32_t mask[8],
                                     uint64_t block) {
  return run_rounds(table, MaskedKey{stored, mask}, enc_index, 32, block);
}

uint64_t gost89_decrypt_block(const Gost89SboxTable* table, const uint32_t key[8], uint64_t block) {
  return run_rounds(table, PlainKey{key}, dec_index, 32, block);
}

uint64_t gost89_decrypt_block_masked(const Gost89SboxTable* table, const uint32_t stored[8], const uint32_t mask[8],
                                     uint64_t block) {
  return run_rounds(table, MaskedKey{stored, mask}, dec_index, 32, block);
}

uint64_t gost89_encrypt8_block(const Gost89SboxTable* table, const uint32_t key[8], uint64_t block) {
  return run_rounds(table, PlainKey{key}, enc_index, 8, block);
}

uint64_t gost89_imit_step(const Gost89SboxTable* table, const uint32_t stored[8], const uint32_t mask[8],
                          uint64_t running, uint64_t data) {
  // 16 rounds with the exchange after every round, the last included: undo the closing swap.
  const uint64_t r = run_rounds(table, MaskedKey{stored, mask}, enc_index, 16, running ^ data);
  return r << 32 | r >> 32;
}
