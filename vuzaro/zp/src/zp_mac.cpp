// MACs and PRFs: HMAC over MD5, SHA-1, SHA-2 and SHA-3 through libcrypto; HMAC over Streebog and
// GOST R 34.11-94, the GOST 28147-89 IMIT and the Magma and Kuznyechik OMAC through cipherkit.
#include <cstring>

#include <cipherkit/block_modes.h>
#include <cipherkit/gost89.h>
#include <cipherkit/gost89_modes.h>
#include <cipherkit/gost94.h>
#include <cipherkit/kuznyechik.h>
#include <cipherkit/magma.h>
#include <cipherkit/streebog.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <zp/alg_vocabulary.h>

#include "zp_internal.h"

#include <wire/bytes.h>

namespace zp {

namespace {

// A null result is not an error by itself: make_mac reads it as "not a libcrypto hash" and goes on
// to the GOST types. A type added here also needs its length in prf_output_size, which keeps a
// separate list.
const char* openssl_digest(uint32_t type) {
  switch (type) {
    case IKE_TYPE_MD5:
      return "MD5";
    case IKE_TYPE_SHA1:
      return "SHA1";
    case IKE_TYPE_SHA2_256:
      return "SHA2-256";
    case IKE_TYPE_SHA2_384:
      return "SHA2-384";
    case IKE_TYPE_SHA2_512:
      return "SHA2-512";
    case IKE_TYPE_SHA3_224:
      return "SHA3-224";
    case IKE_TYPE_SHA3_256:
      return "SHA3-256";
    case IKE_TYPE_SHA3_384:
      return "SHA3-384";
    case IKE_TYPE_SHA3_512:
      return "SHA3-512";
    default:
      return nullptr;
  }
}

// Two-step construction: init must return true before update or final is called. When init fails
// halfway, make_mac drops the object and the destructor frees whatever was already created, since
// both libcrypto free functions accept null.
class OpensslHmac : public Mac {
public:
  OpensslHmac() = default;
  ~OpensslHmac() override {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  bool init(const char* digest, const uint8_t* key, size_t key_length) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac_ == nullptr) return false;
    ctx_ = EVP_MAC_CTX_new(mac_);
    if (ctx_ == nullptr) return false;
    // Length 0 makes libcrypto measure the digest name itself. The cast is there because the
    // parameter constructor takes a non-const pointer.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    // An empty key is legal for HMAC; libcrypto wants a non-null pointer for it.
    static const uint8_t empty = 0;
    if (EVP_MAC_init(ctx_, key_length != 0 ? key : &empty, key_length, params) != 1) return false;
    // The size depends on the digest, so it can be read only after the init above. Zero counts as
    // failure, because final relies on size_ as the output length.
    size_ = EVP_MAC_CTX_get_mac_size(ctx_);
    return size_ != 0;
  }
  bool update(const uint8_t* data, size_t length) override {
    // An empty update succeeds without reaching libcrypto, so data may be null when length is 0.
    return length == 0 || EVP_MAC_update(ctx_, data, length) == 1;
  }
  // The buffer must hold size() bytes. False can also mean that only the restart failed, in which
  // case the output is already written but the object must not be used further.
  bool final(uint8_t* out) override {
    size_t written = 0;
    if (EVP_MAC_final(ctx_, out, &written, size_) != 1 || written != size_) return false;
    // A null key restarts the same key.
    return EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1;
  }
  size_t size() const override { return size_; }

private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
  size_t size_ = 0;
};

// The S-box is expanded once, on the first call, and all later contexts share the table.
// Initialisation of a local static is thread-safe in C++11 and later.
const Gost89SboxTable* gost94_table() {
  static const Gost89SboxTable table = [] {
    Gost89SboxTable t;
    gost28147_expand_sbox(&t, &gost94_sbox_vuzaropro);
    return t;
  }();
  return &table;
}

// Same one-time expansion as gost94_table, but from a different S-box. The two tables are not
// interchangeable: swapping them would change the MAC values.
const Gost89SboxTable* gost89_table() {
  static const Gost89SboxTable table = [] {
    Gost89SboxTable t;
    gost28147_expand_sbox(&t, &gost89_sbox_vuzaropro_a);
    return t;
  }();
  return &table;
}

// HMAC (RFC 2104) over the GOST hashes.
class GostHmac : public Mac {
public:
  // Block and output sizes in bytes are 32/32 for GOST94, 64/32 for Streebog-256 and 64/64 for
  // Streebog-512. A type outside these three would be handled as Streebog-256, so make_mac checks
  // the type first.
  GostHmac(uint32_t type, const uint8_t* key, size_t key_length) : type_(type) {
    block_ = type == IKE_TYPE_GOST94 ? 32 : 64;
    size_ = type == IKE_TYPE_STREEBOG512 ? 64 : 32;
    uint8_t k[64] = {};
    // A key longer than the block is replaced by its hash, a shorter one is padded with zeros. A
    // 40-byte key is therefore hashed to 32 bytes for GOST94, but copied and padded to 64 for
    // Streebog.
    if (key_length > block_) {
      hash_once(key, key_length, k);
    } else if (key_length != 0) {
      std::memcpy(k, key, key_length);
    }
    // Only the two padded keys are kept, not the key itself. They are as secret as the key, since
    // XOR with the constant gives it back, hence the wipe in the destructor.
    for (size_t i = 0; i < block_; ++i) {
      ipad_[i] = static_cast<uint8_t>(k[i] ^ 0x36);
      opad_[i] = static_cast<uint8_t>(k[i] ^ 0x5C);
    }
    OPENSSL_cleanse(k, sizeof(k));
    // Needs type_, block_ and ipad_ to be set already.
    restart();
  }
  ~GostHmac() override {
    OPENSSL_cleanse(ipad_, sizeof(ipad_));
    OPENSSL_cleanse(opad_, sizeof(opad_));
    streebog_clear(&sb_);
    gost94_release(&g94_);
  }
  bool update(const uint8_t* data, size_t length) override {
    if (type_ == IKE_TYPE_GOST94) {
      gost94_update(&g94_, data, length);
    } else {
      streebog_update(&sb_, data, length);
    }
    return true;
  }
  bool final(uint8_t* out) override {
    uint8_t inner[64];
    uint8_t outer_input[128];
    if (type_ == IKE_TYPE_GOST94) {
      gost94_final(&g94_, inner);
    } else {
      streebog_final(&sb_, inner);
    }
    // The outer hash runs over opad and then the inner hash. That is 32+32 bytes for GOST94, 64+32
    // for Streebog-256 and 64+64 for Streebog-512, which fills the buffer exactly.
    std::memcpy(outer_input, opad_, block_);
    std::memcpy(outer_input + block_, inner, size_);
    hash_once(outer_input, block_ + size_, out);
    OPENSSL_cleanse(inner, sizeof(inner));
    OPENSSL_cleanse(outer_input, sizeof(outer_input));
    restart();
    return true;
  }
  size_t size() const override { return size_; }

private:
  // Plain hash without the key, on a context of its own, so the running inner hash in g94_ or sb_
  // is left alone. It writes 64 bytes for Streebog-512 and 32 otherwise.
  void hash_once(const uint8_t* data, size_t length, uint8_t* out) {
    if (type_ == IKE_TYPE_GOST94) {
      Gost94Context c;
      gost94_init(&c, gost94_table());
      gost94_update(&c, data, length);
      gost94_final(&c, out);
      gost94_release(&c);
    } else {
      streebog(type_ == IKE_TYPE_STREEBOG512 ? 512 : 256, data, length, out);
    }
  }
  // Leaves the context as if ipad had just been absorbed, so the next update starts a new message
  // under the same key.
  void restart() {
    if (type_ == IKE_TYPE_GOST94) {
      gost94_init(&g94_, gost94_table());
      gost94_update(&g94_, ipad_, block_);
    } else {
      streebog_init(&sb_, type_ == IKE_TYPE_STREEBOG512 ? 512 : 256);
      streebog_update(&sb_, ipad_, block_);
    }
  }

  uint32_t type_;
  size_t block_;
  size_t size_;
  uint8_t ipad_[64] = {};
  uint8_t opad_[64] = {};
  StreebogContext sb_{};
  Gost94Context g94_{};
};

// GOST 28147-89 IMIT: 4 bytes.
class Gost89Imit : public Mac {
public:
  explicit Gost89Imit(const uint8_t key[32]) {
    // Key words are little-endian: bytes 01 02 03 04 load as 0x04030201.
    for (int i = 0; i < 8; ++i) key_[i] = wire::load_le32(key + 4 * i);
    gost89_imit_init(&ctx_, gost89_table(), key_, kZeroMask);
  }
  ~Gost89Imit() override {
    gost89_imit_clear(&ctx_);
    OPENSSL_cleanse(key_, sizeof(key_));
  }
  bool update(const uint8_t* data, size_t length) override {
    while (length > 0) {
      // The length is passed on as 32 bits, so long input is split into pieces of at most 1 GiB; 3
      // GiB goes in as three calls.
      const uint32_t n = length > 0x40000000 ? 0x40000000u : static_cast<uint32_t>(length);
      gost89_imit_update(&ctx_, data, n);
      data += n;
      length -= n;
    }
    return true;
  }
  bool final(uint8_t* out) override {
    gost89_imit_final(&ctx_, out);
    gost89_imit_reset(&ctx_);
    return true;
  }
  size_t size() const override { return 4; }

private:
  static constexpr uint32_t kZeroMask[8] = {};
  uint32_t key_[8];
  Gost89ImitContext ctx_{};
};

// OMAC of GOST R 34.13-2015 over Magma (8 bytes) or Kuznyechik (16 bytes).
class GostOmac : public Mac {
public:
  GostOmac(bool is128, const uint8_t key[32]) : is128_(is128) {
    uint32_t words[8];
    for (int i = 0; i < 8; ++i) {
      const uint8_t* b = key + 4 * i;
      // The byte order differs per cipher: bytes 01 02 03 04 become 0x04030201 for Kuznyechik and
      // 0x01020304 for Magma. With the wrong order the MAC would run under another key.
      words[i] = is128 ? wire::load_le32(b) : wire::load_be32(b);
    }
    // Kuznyechik passes omac_init expanded round keys, ten of 16 bytes, while Magma passes the
    // eight key words directly. The last argument tells the two apart.
    if (is128) {
      uint8_t round_keys[160];
      kuz_expand_key(words, round_keys);
      omac_init(&ctx_, round_keys, kuz_zero_mask, 1);
      OPENSSL_cleanse(round_keys, sizeof(round_keys));
    } else {
      static const uint32_t zero[8] = {};
      omac_init(&ctx_, words, zero, 0);
    }
    OPENSSL_cleanse(words, sizeof(words));
  }
  ~GostOmac() override { omac_clear(&ctx_); }
  bool update(const uint8_t* data, size_t length) override {
    while (length > 0) {
      const uint32_t n = length > 0x40000000 ? 0x40000000u : static_cast<uint32_t>(length);
      omac_update(&ctx_, data, n);
      data += n;
      length -= n;
    }
    return true;
  }
  bool final(uint8_t* out) override {
    omac_final(&ctx_, out);
    omac_reset(&ctx_);
    return true;
  }
  size_t size() const override { return is128_ ? 16 : 8; }

private:
  bool is128_;
  OmacContext ctx_{};
};

}  // namespace

// Writes bits / 8 bytes to out. GostHmac also uses it for long keys and for its outer hash.
void streebog(int bits, const uint8_t* data, size_t length, uint8_t* out) {
  StreebogContext c;
  streebog_init(&c, bits);
  streebog_update(&c, data, length);
  streebog_final(&c, out);
  streebog_clear(&c);
}

void kdf_gost_256(const uint8_t key[32], const uint8_t* label, size_t label_length, const uint8_t* seed,
                  size_t seed_length, uint8_t out[32]) {
  GostHmac mac(IKE_TYPE_STREEBOG256, key, 32);
  // The tail is 0x0100 = 256, the output length in bits, big-endian.
  static const uint8_t one = 1, zero = 0, tail[2] = {1, 0};
  // The results are not checked because update and final of GostHmac return true in every case.
  mac.update(&one, 1);
  mac.update(label, label_length);
  mac.update(&zero, 1);
  mac.update(seed, seed_length);
  mac.update(tail, 2);
  mac.final(out);
}

// These lengths must match size() of the MAC that make_mac builds for the same type in HMAC mode.
size_t prf_output_size(uint32_t type) {
  switch (type) {
    case IKE_TYPE_MD5:
      return 16;
    case IKE_TYPE_SHA1:
      return 20;
    case IKE_TYPE_SHA3_224:
      return 28;
    case IKE_TYPE_SHA2_256:
    case IKE_TYPE_SHA3_256:
    case IKE_TYPE_GOST94:
    case IKE_TYPE_STREEBOG256:
      return 32;
    case IKE_TYPE_SHA2_384:
    case IKE_TYPE_SHA3_384:
      return 48;
    case IKE_TYPE_SHA2_512:
    case IKE_TYPE_SHA3_512:
    case IKE_TYPE_STREEBOG512:
      return 64;
    default:
      return 0;
  }
}

std::unique_ptr<Mac> make_mac(uint32_t type, uint32_t mode, const uint8_t* key, size_t key_length) {
  if (key == nullptr && key_length != 0) return nullptr;
  if (mode == IKE_MODE_HMAC) {
    if (const char* digest = openssl_digest(type)) {
      auto mac = std::make_unique<OpensslHmac>();
      if (!mac->init(digest, key, key_length)) return nullptr;
      return mac;
    }
    if (type == IKE_TYPE_GOST94 || type == IKE_TYPE_STREEBOG256 || type == IKE_TYPE_STREEBOG512)
      return std::make_unique<GostHmac>(type, key, key_length);
    return nullptr;
  }
  if (mode == IKE_MODE_IMIT) {
    // The constructors below take a bare pointer and read 32 bytes from it, so this is the only
    // check of the key length.
    if (key_length != 32) return nullptr;
    // The test variant runs the same MAC.
    if (type == IKE_TYPE_GOST89 || type == IKE_TYPE_GOST89_DUMMY) return std::make_unique<Gost89Imit>(key);
    if (type == IKE_TYPE_MAGMA_MAC) return std::make_unique<GostOmac>(false, key);
    if (type == IKE_TYPE_KUZNYECHIK_MAC) return std::make_unique<GostOmac>(true, key);
  }
  return nullptr;
}

bool prf_once(uint32_t type, const uint8_t* key, size_t key_length, const uint8_t* data, size_t length,
              SecretBytes& out) {
  std::unique_ptr<Mac> mac = make_mac(type, IKE_MODE_HMAC, key, key_length);
  if (!mac) return false;
  // The buffer must have its full size before final writes into it. When update or final fails,
  // out stays resized and its content must not be used.
  out.resize(mac->size());
  return mac->update(data, length) && mac->final(out.data());
}

}  // namespace zp
