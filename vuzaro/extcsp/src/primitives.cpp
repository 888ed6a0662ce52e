// The layer's cryptography over cipherkit.
#include "primitives.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <cipherkit/gost89_keywrap.h>
#include <cipherkit/gost89_modes.h>
#include <cipherkit/gp.h>
#include <cipherkit/streebog.h>
#include <wire/bytes.h>

namespace extcsp {

// explicit_bzero is used because a plain memset of a buffer about to go out of scope may be
// optimised away. A null pointer or a length of 0 does nothing.
void wipe(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

bool equal_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t d = 0;
  // Differences are gathered by OR with no early exit, so the work depends on n and not on where
  // the first mismatch lies.
  for (size_t i = 0; i < n; ++i) d |= static_cast<uint8_t>(a[i] ^ b[i]);
  return d == 0;
}

namespace {

struct Tables {
  Gost89SboxTable sbox[2];
  Gost89SboxTable gost94;
};

// Expanding the tables is done once, at the first call. C++ makes the initialisation of a local
// static thread-safe, and the object is never deleted, so pointers into it stay valid until the
// process ends.
const Tables& tables() {
  static const Tables* t = [] {
    auto* made = new Tables;
    gost28147_expand_sbox(&made->sbox[0], &gost89_sbox_vuzaropro_a);
    gost28147_expand_sbox(&made->sbox[1], &gost89_sbox_tc26_z);
    gost28147_expand_sbox(&made->gost94, &gost94_sbox_vuzaropro);
    return made;
  }();
  return *t;
}

const uint32_t kZeroMask[8] = {};

}  // namespace

// A nonzero number selects entry 1, so an unexpected value cannot index past the two tables.
const Gost89SboxTable* sbox_table(uint32_t sbox) { return &tables().sbox[sbox ? 1 : 0]; }
const Gost89SboxTable* gost94_table() { return &tables().gost94; }

void key_words(const uint8_t key[32], uint32_t words[8]) {
  // Little-endian: key bytes 01 02 03 04 become the word 0x04030201.
  for (int i = 0; i < 8; ++i) words[i] = wire::load_le32(key + 4 * i);
}

void imit(uint32_t sbox, const uint8_t key[32], uint64_t start, const uint8_t* data, size_t length, uint8_t out[4],
          bool meshing) {
  // RFC 4357 section 2.3.2: the constant the meshing decrypts under the current key.
  static const uint8_t kMeshing[32] = {0x69, 0x00, 0x72, 0x22, 0x64, 0xC9, 0x04, 0x23, 0x8D, 0x3A, 0xDB,
                                       0x96, 0x46, 0xE9, 0x2A, 0xC4, 0x18, 0xFE, 0xAC, 0x94, 0x00, 0xED,
                                       0x07, 0x12, 0xC0, 0x86, 0xDC, 0xC2, 0xEF, 0x4C, 0xA9, 0x2B};
  const Gost89SboxTable* table = sbox_table(sbox);
  uint32_t words[8];
  key_words(key, words);
  Gost89ImitContext ctx;
  gost89_imit_init(&ctx, table, words, kZeroMask);
  // The start vector goes in after the init and before the first update, so the chain begins from
  // it.
  ctx.running = start;
  for (size_t done = 0; done < length;) {
    size_t portion = length - done;
    if (meshing) {
      // The key changes only when more data follows a full 1024 bytes: 1024 bytes are done under
      // the first key alone, while 1025 bytes cause one change.
      if (done != 0 && done % 1024 == 0) {
        uint8_t next[32];
        gost89_ecb_decrypt(table, words, kMeshing, next, 4);
        key_words(next, words);
        wipe(next, sizeof next);
        // Only the key inside the context is replaced; the running value is left alone. The next
        // change decrypts under these new words, so the keys form a chain.
        std::memcpy(ctx.stored, words, sizeof words);
      }
      // A portion stops at the next multiple of 1024, or the test above would miss it: 2500 bytes
      // go as 1024, 1024 and 452.
      portion = std::min<size_t>(portion, 1024 - done % 1024);
    }
    gost89_imit_update(&ctx, data + done, static_cast<uint32_t>(portion));
    done += portion;
  }
  gost89_imit_final(&ctx, out);
  gost89_imit_clear(&ctx);
  wipe(words, sizeof words);
}

void wrap_key(uint32_t sbox, const uint8_t kek[32], const uint8_t ukm[8], const uint8_t* key, uint32_t size,
              uint8_t* encrypted, uint8_t mac[4]) {
  uint32_t words[8];
  key_words(kek, words);
  // The IMIT covers the plain key, with the UKM read as a little-endian number; unwrap_key must
  // load it the same way. The cipher then takes size / 8 blocks, 4 for a 32-byte key.
  imit(sbox, kek, wire::load_le64(ukm), key, size, mac);
  gost89_ecb_encrypt(sbox_table(sbox), words, key, encrypted, size / 8);
  wipe(words, sizeof words);
}

bool unwrap_key(uint32_t sbox, const uint8_t kek[32], const uint8_t ukm[8], const uint8_t* encrypted, uint32_t size,
                const uint8_t mac[4], uint8_t* key) {
  uint32_t words[8];
  key_words(kek, words);
  gost89_ecb_decrypt(sbox_table(sbox), words, encrypted, key, size / 8);
  wipe(words, sizeof words);
  uint8_t check[4];
  imit(sbox, kek, wire::load_le64(ukm), key, size, check);
  if (!equal_bytes(check, mac, 4)) {
    // The check needs the decrypted key, so unverified bytes stand in the caller's buffer until
    // here and must not stay after a mismatch.
    wipe(key, size);
    return false;
  }
  return true;
}

void kek_diversify(uint32_t sbox, const uint8_t kek[32], const uint8_t ukm[8], uint8_t out[32]) {
  uint32_t words[8];
  key_words(kek, words);
  gost89_kek_diversify(sbox_table(sbox), words, kZeroMask, ukm, out);
  wipe(words, sizeof words);
}

void streebog(uint32_t bits, const uint8_t* data, size_t length, uint8_t* out) {
  StreebogContext ctx;
  streebog_init(&ctx, static_cast<int>(bits));
  streebog_update(&ctx, data, length);
  streebog_final(&ctx, out);
  streebog_clear(&ctx);
}

void hmac_streebog(uint32_t bits, const uint8_t* key, uint32_t key_length, const uint8_t* data, size_t length,
                   uint8_t* out) {
  // The pad is one 64-byte block. A longer key is replaced by its hash, a shorter one is filled up
  // with zeros.
  uint8_t pad[64] = {};
  if (key_length > 64)
    streebog(bits, key, key_length, pad);
  else
    std::memcpy(pad, key, key_length);
  uint8_t block[64], inner[64];
  StreebogContext ctx;
  for (int i = 0; i < 64; ++i) block[i] = pad[i] ^ 0x36;
  streebog_init(&ctx, static_cast<int>(bits));
  streebog_update(&ctx, block, 64);
  streebog_update(&ctx, data, length);
  streebog_final(&ctx, inner);
  for (int i = 0; i < 64; ++i) block[i] = pad[i] ^ 0x5C;
  // The same context is started again for the outer pass, which takes only the bits / 8 bytes that
  // the inner hash filled.
  streebog_init(&ctx, static_cast<int>(bits));
  streebog_update(&ctx, block, 64);
  streebog_update(&ctx, inner, bits / 8);
  streebog_final(&ctx, out);
  streebog_clear(&ctx);
  wipe(pad, sizeof pad);
  wipe(block, sizeof block);
  wipe(inner, sizeof inner);
}

void kdf_tree256(const uint8_t key[32], const uint8_t* label, uint32_t label_length, const uint8_t* seed,
                 uint32_t seed_length, uint8_t out[32]) {
  // Room for a label and a seed of at most 64 bytes each; callers must keep to that. A 6-byte
  // label and an 8-byte seed give 18 bytes of input.
  uint8_t input[1 + 64 + 1 + 64 + 2];
  uint32_t n = 0;
  input[n++] = 0x01;
  std::memcpy(input + n, label, label_length);
  n += label_length;
  input[n++] = 0x00;
  std::memcpy(input + n, seed, seed_length);
  n += seed_length;
  // The output length in bits, big-endian: 01 00 is 256.
  input[n++] = 0x01;
  input[n++] = 0x00;
  hmac_streebog(256, key, 32, input, n, out);
}

namespace {

struct Generator {
  std::mutex lock;
  GPProvHandle provider = nullptr;
  bool started = false;
  bool mixed = false;
  uint8_t pool[32] = {};
  uint64_t counter = 0;
};

// The engine is started at the first use. A failed start is not retried: started stays false and
// random_bytes refuses from then on.
Generator& generator() {
  static Generator* g = [] {
    auto* made = new Generator;
    uint32_t failed = 0;
    if (GPInit(1, 1, &failed) == GP_OK && GPOpenProvider(nullptr, &made->provider) == GP_OK) made->started = true;
    return made;
  }();
  return *g;
}

}  // namespace

bool engine_ready() { return generator().started; }

bool random_bytes(uint8_t* out, size_t length) {
  Generator& g = generator();
  if (!g.started) return false;
  std::lock_guard<std::mutex> hold(g.lock);
  for (size_t done = 0; done < length;) {
    // Requests are cut to 4096 bytes: 10000 become 4096, 4096 and 1808. If a later piece fails,
    // the earlier ones are already in out, so callers must heed the result.
    const uint32_t n = static_cast<uint32_t>(length - done > 4096 ? 4096 : length - done);
    if (GPGenRandom(g.provider, n, out + done) != GP_OK) return false;
    done += n;
  }
  if (!g.mixed) return true;
  // The seeds given to the layer reach the output through a keystream that XORs onto it: output that the
  // generator alone would give cannot get weaker by it.
  for (size_t off = 0; off < length; off += 32) {
    uint8_t counter[8], stream[32];
    for (int i = 0; i < 8; ++i) counter[i] = static_cast<uint8_t>(g.counter >> (8 * i));
    // The counter advances for each 32-byte block under the lock and is never reset, so calls do
    // not share a stream block. A request of 40 bytes takes two blocks and uses 8 bytes of the
    // second.
    ++g.counter;
    hmac_streebog(256, g.pool, sizeof g.pool, counter, sizeof counter, stream);
    for (size_t i = 0; i < 32 && off + i < length; ++i) out[off + i] ^= stream[i];
    wipe(stream, sizeof stream);
  }
  return true;
}

void mix_seed(const uint8_t* data, size_t length) {
  Generator& g = generator();
  std::lock_guard<std::mutex> hold(g.lock);
  StreebogContext ctx;
  streebog_init(&ctx, 256);
  // The old pool is hashed ahead of the new data, so earlier seeds keep their effect. The final
  // step overwrites the pool only after both have been absorbed.
  streebog_update(&ctx, g.pool, sizeof g.pool);
  streebog_update(&ctx, data, length);
  streebog_final(&ctx, g.pool);
  streebog_clear(&ctx);
  g.mixed = true;
}

}  // namespace extcsp
