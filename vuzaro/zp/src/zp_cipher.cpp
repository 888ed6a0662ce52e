// Ciphers of the keyed contexts: AES, Camellia, DES, 3DES and ChaCha20-Poly1305 through libcrypto; GOST
// 28147-89, Magma and Kuznyechik (counter modes and MGM with the key tree) through cipherkit.
#include <cstring>
#include <mutex>

#include <cipherkit/block_modes.h>
#include <cipherkit/gost89.h>
#include <cipherkit/gost89_keywrap.h>
#include <cipherkit/gost89_modes.h>
#include <cipherkit/kuznyechik.h>
#include <cipherkit/magma.h>
#include <cipherkit/mgm.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <wire/bytes.h>

#include <zp/alg_vocabulary.h>

#include "zp_internal.h"

namespace zp {

namespace {

// DES lives in libcrypto's legacy provider; the default one stays loaded beside it. Both are loaded on
// first use and unloaded when the core ends.
std::mutex g_provider_lock;
// Null means not loaded. Both pointers are read and written only under g_provider_lock.
OSSL_PROVIDER* g_default_provider = nullptr;
OSSL_PROVIDER* g_legacy_provider = nullptr;

// The legacy provider is loaded last, so a non-null legacy handle means both are in place. When
// only the legacy load fails, the default handle is kept and the next call retries the legacy load
// alone.
bool load_legacy() {
  std::lock_guard<std::mutex> lock(g_provider_lock);
  if (g_legacy_provider != nullptr) return true;
  // libcrypto loads its default provider by itself only as long as no provider was loaded
  // explicitly. Loading the legacy one alone would leave later fetches of AES or Camellia without
  // an implementation, so the default one is loaded first and held.
  if (g_default_provider == nullptr) g_default_provider = OSSL_PROVIDER_load(nullptr, "default");
  if (g_default_provider == nullptr) return false;
  g_legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
  return g_legacy_provider != nullptr;
}

// Frees the context on each early error return of the run and block methods, together with the key
// schedule inside it.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP_CIPHER_fetch hands out a reference that has to be given back. The cipher classes take it
// over in their constructors and drop it through this deleter.
struct EvpCipherFree {
  void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};

// EVP takes lengths as int. Anything above 0x7FFFFFF0, 15 below the largest 32-bit int, is refused
// before the casts in the run methods.
bool fits_int(size_t n) { return n <= 0x7FFFFFF0u; }

// Every libcrypto mode but the combined ones.
class EvpPlain : public Cipher {
public:
  // kCbc hands the caller's IV to libcrypto as it is. The two counter kinds build a 16-byte
  // counter block in run and differ only in its first four bytes: the nonce or zeros.
  enum Kind { kCbc, kCtrNonce, kCtrZero };
  // Takes ownership of cipher. The number of key bytes read comes from the cipher and not from the
  // caller, so the key length must have been matched to the cipher name before. A non-null salt
  // must hold 4 bytes.
  EvpPlain(EVP_CIPHER* cipher, Kind kind, const uint8_t* key, const uint8_t* salt, size_t iv)
      : cipher_(cipher), kind_(kind), iv_(iv) {
    key_.append(key, EVP_CIPHER_get_key_length(cipher));
    if (salt != nullptr) std::memcpy(nonce_, salt, 4);
    // The counter modes get 1, so the length check in run accepts every length. For CBC it is the
    // real block size: 24 bytes pass with DES (8) and are refused with AES (16).
    block_ = kind == kCbc ? static_cast<size_t>(EVP_CIPHER_get_block_size(cipher)) : 1;
  }
  int32_t encrypt(const uint8_t*, size_t, uint8_t* data, size_t length, const uint8_t* iv, uint8_t*,
                  size_t icv_length) override {
    return run(true, data, length, iv, icv_length);
  }
  int32_t decrypt(const uint8_t*, size_t, uint8_t* data, size_t length, const uint8_t* iv, const uint8_t*,
                  size_t icv_length) override {
    return run(false, data, length, iv, icv_length);
  }
  // Encrypting zeros in place leaves the bare keystream in out. The IV is fixed at zero, so
  // repeated calls on one object give the same bytes from the start. CBC has no keystream and is
  // refused.
  int32_t keystream(uint8_t* out, size_t length) override {
    if (kind_ == kCbc) return ZP_ERR_NOT_SUPPORTED;
    std::memset(out, 0, length);
    static const uint8_t zero_iv[16] = {};
    return run(true, out, length, zero_iv, 0);
  }
  size_t iv_size() const override { return iv_; }
  size_t icv_size() const override { return 0; }

private:
  // Works in place for both directions. The associated data was already dropped by encrypt and
  // decrypt, and a request for a tag is an error, because these modes do not authenticate.
  int32_t run(bool enc, uint8_t* data, size_t length, const uint8_t* iv, size_t icv_length) {
    if (icv_length != 0 || iv == nullptr || !fits_int(length)) return ZP_ERR_BAD_PARAMETERS;
    // Padding is off, so a partial CBC block has to be refused here. Later, the final call would
    // fail after data had been partly overwritten.
    if (length % block_ != 0) return ZP_ERR_BAD_PARAMETERS;
    uint8_t counter[16] = {};
    const uint8_t* start = iv;
    if (kind_ != kCbc) {
      // RFC 3686: nonce || IV || 1; without a nonce the first word stays 0.
      if (kind_ == kCtrNonce) std::memcpy(counter, nonce_, 4);
      // The block is 4 bytes of nonce or zeros, 8 bytes of IV, then a 32-bit big-endian counter.
      // Setting byte 15 to 1 therefore starts the counter at 1.
      std::memcpy(counter + 4, iv, 8);
      counter[15] = 1;
      start = counter;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // CTR decryption goes through the same call with the direction flag cleared. Padding must be
    // turned off before any data, or CBC encryption would append a block beyond the caller's
    // length.
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher_.get(), key_.data(), start, enc ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
      return ZP_ERR_INTERNAL;
    if (length != 0 && EVP_CipherUpdate(ctx.get(), data, &n, data, static_cast<int>(length)) != 1)
      return ZP_ERR_INTERNAL;
    int tail = 0;
    // Without padding the final call has no bytes to write, so tail needs no handling and the
    // output is as long as the input.
    if (EVP_CipherFinal_ex(ctx.get(), data + n, &tail) != 1) return ZP_ERR_INTERNAL;
    return ZP_OK;
  }

  std::unique_ptr<EVP_CIPHER, EvpCipherFree> cipher_;
  Kind kind_;
  size_t iv_;
  size_t block_;
  SecretBytes key_;
  uint8_t nonce_[4] = {};
};

// GCM, CCM, GMAC (RFC 4106, 4309, 4543) and ChaCha20-Poly1305 (RFC 7634): nonce = salt || IV.
class EvpAead : public Cipher {
public:
  // kGmac uses the GCM cipher with an empty text. kGcm and kChaCha follow the same path through
  // run; only kCcm and kGmac have steps of their own.
  enum Kind { kGcm, kCcm, kGmac, kChaCha };
  // Takes ownership of cipher. salt_length may be at most 4, the size of salt_: 3 bytes give an
  // 11-byte nonce and 4 bytes give the 12 that the nonce buffer in run can hold.
  EvpAead(EVP_CIPHER* cipher, Kind kind, const uint8_t* key, const uint8_t* salt, size_t salt_length, size_t icv)
      : cipher_(cipher), kind_(kind), salt_length_(salt_length), icv_(icv) {
    key_.append(key, EVP_CIPHER_get_key_length(cipher));
    std::memcpy(salt_, salt, salt_length);
  }
  int32_t encrypt(const uint8_t* aad, size_t aad_length, uint8_t* data, size_t length, const uint8_t* iv, uint8_t* icv,
                  size_t icv_length) override {
    return run(true, aad, aad_length, data, length, iv, icv, icv_length);
  }
  int32_t decrypt(const uint8_t* aad, size_t aad_length, uint8_t* data, size_t length, const uint8_t* iv,
                  const uint8_t* icv, size_t icv_length) override {
    // The cast only serves the shared signature. On decryption run passes icv to libcrypto as the
    // expected tag; the one call that writes to it is made on encryption alone.
    return run(false, aad, aad_length, data, length, iv, const_cast<uint8_t*>(icv), icv_length);
  }
  size_t iv_size() const override { return 8; }
  size_t icv_size() const override { return icv_; }

private:
  int32_t run(bool enc, const uint8_t* aad, size_t aad_length, uint8_t* data, size_t length, const uint8_t* iv,
              uint8_t* icv, size_t icv_length) {
    // The tag length must be exactly the configured one, so a caller cannot have a shorter tag
    // accepted.
    if (icv_length != icv_ || icv == nullptr || iv == nullptr || !fits_int(length) || !fits_int(aad_length))
      return ZP_ERR_BAD_PARAMETERS;
    uint8_t nonce[12];
    std::memcpy(nonce, salt_, salt_length_);
    std::memcpy(nonce + salt_length_, iv, 8);
    const size_t nonce_length = salt_length_ + 8;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The first init only selects the cipher and the direction. The nonce length can be set only
    // once the cipher is known, and it must be set before the nonce itself is given, hence the
    // second init below.
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher_.get(), nullptr, nullptr, enc ? 1 : 0, nullptr) != 1)
      return ZP_ERR_INTERNAL;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce_length), nullptr) != 1)
      return ZP_ERR_INTERNAL;
    // CCM takes the tag length (and on decryption the tag) before the key.
    if (kind_ == kCcm &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(icv_), enc ? nullptr : icv) != 1)
      return ZP_ERR_INTERNAL;
    // A null cipher keeps the one chosen above, along with the nonce and tag lengths set since.
    if (EVP_CipherInit_ex2(ctx.get(), nullptr, key_.data(), nonce, enc ? 1 : 0, nullptr) != 1) return ZP_ERR_INTERNAL;
    int n = 0;
    const size_t text = kind_ == kGmac ? 0 : length;
    // The first block of the CCM MAC contains the text length, so libcrypto must be told the total
    // before it sees the associated data. A zero length is announced as well.
    if (kind_ == kCcm && EVP_CipherUpdate(ctx.get(), nullptr, &n, nullptr, static_cast<int>(text)) != 1)
      return ZP_ERR_INTERNAL;
    if (aad_length != 0 && EVP_CipherUpdate(ctx.get(), nullptr, &n, aad, static_cast<int>(aad_length)) != 1)
      return ZP_ERR_INTERNAL;
    if (kind_ == kGmac) {
      // RFC 4543: the IV and the whole payload are authenticated, nothing is encrypted.
      if (EVP_CipherUpdate(ctx.get(), nullptr, &n, iv, 8) != 1) return ZP_ERR_INTERNAL;
      // Successive calls without an output buffer extend one associated-data string, here aad ||
      // IV || payload. The tag depends on that order, which is the same in both directions. The
      // payload in data is only read.
      if (length != 0 && EVP_CipherUpdate(ctx.get(), nullptr, &n, data, static_cast<int>(length)) != 1)
        return ZP_ERR_INTERNAL;
    }
    // GCM and ChaCha20-Poly1305 compare the tag in the final call, so the expected value has to be
    // set before it. CCM was given its tag ahead of the key.
    if (!enc && kind_ != kCcm &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(icv_), icv) != 1)
      return ZP_ERR_INTERNAL;
    std::vector<uint8_t> plain;
    uint8_t* target = data;
    if (!enc && text != 0) {
      // A message that does not verify keeps its ciphertext.
      plain.resize(text);
      target = plain.data();
    }
    // CCM computes and checks its tag in this call, so it runs for an empty text too (with non-null
    // buffers: null input would read as another length or associated-data call).
    uint8_t empty[1] = {0};
    // GCM, GMAC and ChaCha20-Poly1305 skip the text call for an empty text, and their final call
    // still computes or checks the tag.
    const bool run_text = text != 0 || kind_ == kCcm;
    if (text == 0) target = empty;
    // For CCM decryption a failure here is the tag mismatch itself, which is why decryption
    // reports ZP_ERR_NOT_EQUAL and not an internal error.
    if (run_text && EVP_CipherUpdate(ctx.get(), target, &n, text != 0 ? data : empty, static_cast<int>(text)) != 1) {
      if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
      return enc ? ZP_ERR_INTERNAL : ZP_ERR_NOT_EQUAL;
    }
    int tail = 0;
    // CCM decryption has finished its check in the update call above and makes no final call. For
    // the other kinds this call decides whether the message verifies.
    if (kind_ != kCcm || enc) {
      if (EVP_CipherFinal_ex(ctx.get(), target + (text != 0 ? n : 0), &tail) != 1) {
        if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
        return enc ? ZP_ERR_INTERNAL : ZP_ERR_NOT_EQUAL;
      }
    }
    if (enc && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(icv_), icv) != 1)
      return ZP_ERR_INTERNAL;
    // Reached only after the tag was accepted. The buffer is empty on encryption, which wrote
    // straight into data, and for messages without text.
    if (!plain.empty()) {
      std::memcpy(data, plain.data(), text);
      OPENSSL_cleanse(plain.data(), plain.size());
    }
    return ZP_OK;
  }

  std::unique_ptr<EVP_CIPHER, EvpCipherFree> cipher_;
  Kind kind_;
  size_t salt_length_;
  size_t icv_;
  SecretBytes key_;
  uint8_t salt_[4] = {};
};

// CCM (RFC 3610) over a 16-byte block cipher in ECB, for the ciphers libcrypto offers no CCM of
// (Camellia, RFC 5529): nonce = 3-byte salt || 8-byte IV, so the length field has 4 bytes.
class CcmOverEcb : public Cipher {
public:
  // Takes ownership of ecb and reads exactly 3 salt bytes. icv must be an even length the flag
  // byte in mac can encode; make_cipher admits 8, 12 and 16.
  CcmOverEcb(EVP_CIPHER* ecb, const uint8_t* key, const uint8_t* salt, size_t icv) : ecb_(ecb), icv_(icv) {
    key_.append(key, EVP_CIPHER_get_key_length(ecb));
    std::memcpy(salt_, salt, 3);
  }
  int32_t encrypt(const uint8_t* aad, size_t aad_length, uint8_t* data, size_t length, const uint8_t* iv, uint8_t* icv,
                  size_t icv_length) override {
    // mac writes the associated-data length as a two-byte prefix, a form CCM defines only below
    // 0xFF00, and the text length into a four-byte field. Larger values would not be represented
    // in the MAC input.
    if (icv_length != icv_ || icv == nullptr || iv == nullptr || length > 0xFFFFFFFFu || aad_length >= 0xFF00)
      return ZP_ERR_BAD_PARAMETERS;
    uint8_t tag[16];
    // The MAC covers the plaintext, so it has to run before ctr overwrites data. ctr then xors the
    // block of counter 0 into tag, and the first icv_ bytes of the result are the ICV.
    if (!mac(aad, aad_length, data, length, iv, tag) || !ctr(data, length, iv, tag)) return ZP_ERR_INTERNAL;
    std::memcpy(icv, tag, icv_);
    return ZP_OK;
  }
  int32_t decrypt(const uint8_t* aad, size_t aad_length, uint8_t* data, size_t length, const uint8_t* iv,
                  const uint8_t* icv, size_t icv_length) override {
    if (icv_length != icv_ || icv == nullptr || iv == nullptr || length > 0xFFFFFFFFu || aad_length >= 0xFF00)
      return ZP_ERR_BAD_PARAMETERS;
    // Decryption works on a copy, so data keeps its ciphertext when the tag does not match.
    std::vector<uint8_t> plain(data, data + length);
    // ctr xors the block of counter 0 into its tag argument. Starting from zeros leaves that block
    // itself in s0, to be applied once the MAC over the recovered plaintext is known.
    uint8_t s0[16] = {};
    if (!ctr(plain.data(), plain.size(), iv, s0)) return ZP_ERR_INTERNAL;
    uint8_t tag[16];
    if (!mac(aad, aad_length, plain.data(), plain.size(), iv, tag)) return ZP_ERR_INTERNAL;
    for (size_t i = 0; i < 16; ++i) tag[i] ^= s0[i];
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // reveal how much of a tag was right.
    const bool ok = CRYPTO_memcmp(tag, icv, icv_) == 0;
    if (ok && length != 0) std::memcpy(data, plain.data(), length);
    OPENSSL_cleanse(plain.data(), plain.size());
    return ok ? ZP_OK : ZP_ERR_NOT_EQUAL;
  }
  size_t iv_size() const override { return 8; }
  size_t icv_size() const override { return icv_; }

private:
  // Encrypts one block under a context of its own, so the key is set up again on each call. in and
  // out may be the same buffer, as mac relies on. CCM needs only the encrypt direction of the
  // block cipher, for decryption too.
  bool block(const uint8_t in[16], uint8_t out[16]) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    return ctx && EVP_EncryptInit_ex2(ctx.get(), ecb_.get(), key_.data(), nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 && EVP_EncryptUpdate(ctx.get(), out, &n, in, 16) == 1 &&
           n == 16;
  }
  // Layout: flag byte, 3 salt bytes, 8 IV bytes, then the 32-bit big-endian counter in bytes 12 to
  // 15.
  void counter_block(const uint8_t* iv, uint32_t i, uint8_t a[16]) {
    a[0] = 3;  // L - 1
    std::memcpy(a + 1, salt_, 3);
    std::memcpy(a + 4, iv, 8);
    wire::store_be32(a + 12, i);
  }
  // CBC-MAC over B0, the associated data and the text.
  bool mac(const uint8_t* aad, size_t aad_length, const uint8_t* text, size_t length, const uint8_t* iv,
           uint8_t x[16]) {
    uint8_t b[16];
    // Bit 6 marks associated data, bits 3 to 5 hold (icv - 2) / 2, and the low bits hold L - 1 =
    // 3. A 12-byte tag with associated data gives 64 | 5 << 3 | 3 = 0x6B; an 8-byte one gives
    // 0x5B.
    b[0] = static_cast<uint8_t>((aad_length != 0 ? 64 : 0) | ((icv_ - 2) / 2) << 3 | 3);
    std::memcpy(b + 1, salt_, 3);
    std::memcpy(b + 4, iv, 8);
    wire::store_be32(b + 12, static_cast<uint32_t>(length));
    if (!block(b, x)) return false;
    // Xors input straight into the chaining value x, so a short last block is padded with zeros
    // without any copying. With n = 20 and already = 2, 14 bytes complete the first block, the
    // other 6 go into a second one, and the closing call encrypts it.
    auto absorb = [&](const uint8_t* data, size_t n, size_t already) {
      // already: bytes of the current block taken by a prefix
      size_t at = 0;
      size_t fill = already;
      while (at < n) {
        const size_t take = n - at < 16 - fill ? n - at : 16 - fill;
        for (size_t i = 0; i < take; ++i) x[fill + i] ^= data[at + i];
        fill += take;
        at += take;
        if (fill == 16) {
          if (!block(x, x)) return false;
          fill = 0;
        }
      }
      if (fill != 0 && !block(x, x)) return false;
      return true;
    };
    if (aad_length != 0) {
      // The length prefix takes the first two bytes of the first block, most significant first:
      // 300 bytes of associated data give 01 2C. absorb therefore starts at offset 2.
      x[0] ^= static_cast<uint8_t>(aad_length >> 8);
      x[1] ^= static_cast<uint8_t>(aad_length);
      if (!absorb(aad, aad_length, 2)) return false;
    }
    // The text starts on a fresh block, since absorb closed the one holding the associated data.
    // An empty text adds no block.
    return length == 0 || absorb(text, length, 0);
  }
  // Counter mode from counter 1; S0 (counter 0) is xored into tag.
  bool ctr(uint8_t* data, size_t length, const uint8_t* iv, uint8_t tag[16]) {
    uint8_t a[16], s[16];
    counter_block(iv, 0, a);
    if (!block(a, s)) return false;
    for (size_t i = 0; i < 16; ++i) tag[i] ^= s[i];
    // Each 16 bytes use one counter value and a last partial block uses only the front of its
    // keystream. 40 bytes take counters 1, 2 and 3, with 8 bytes from the last.
    for (size_t at = 0, i = 1; at < length; at += 16, ++i) {
      counter_block(iv, static_cast<uint32_t>(i), a);
      if (!block(a, s)) return false;
      const size_t n = length - at < 16 ? length - at : 16;
      for (size_t j = 0; j < n; ++j) data[at + j] ^= s[j];
    }
    return true;
  }

  std::unique_ptr<EVP_CIPHER, EvpCipherFree> ecb_;
  size_t icv_;
  SecretBytes key_;
  uint8_t salt_[3] = {};
};

// The table is expanded once, on first use, and shared by all GOST 28147-89 objects.
// Initialisation of a local static is thread-safe in C++, so no lock is needed.
const Gost89SboxTable* gost89_table() {
  static const Gost89SboxTable table = [] {
    Gost89SboxTable t;
    gost28147_expand_sbox(&t, &gost89_sbox_vuzaropro_a);
    return t;
  }();
  return &table;
}

// GOST 28147-89 CBC and counter mode (VuzaroPro-A S-box). The diversification variants carry a 16-byte
// IV: 8 bytes of UKM from which the message key is diversified (RFC 4357 section 6.5), then the IV.
class Gost89Cipher : public Cipher {
public:
  // The key is kept as eight little-endian words, the form the cipherkit calls are given.
  Gost89Cipher(bool cbc, bool diversify, const uint8_t key[32]) : cbc_(cbc), diversify_(diversify) {
    for (int i = 0; i < 8; ++i) key_[i] = wire::load_le32(key + 4 * i);
  }
  ~Gost89Cipher() override { OPENSSL_cleanse(key_, sizeof(key_)); }
  int32_t encrypt(const uint8_t*, size_t, uint8_t* data, size_t length, const uint8_t* iv, uint8_t*,
                  size_t icv_length) override {
    return run(true, data, length, iv, icv_length);
  }
  int32_t decrypt(const uint8_t*, size_t, uint8_t* data, size_t length, const uint8_t* iv, const uint8_t*,
                  size_t icv_length) override {
    return run(false, data, length, iv, icv_length);
  }
  // The zero IV has 16 bytes because the diversifying variant reads that many: its keystream comes
  // from the key diversified with a zero UKM. As the IV is fixed, each call returns the same
  // bytes.
  int32_t keystream(uint8_t* out, size_t length) override {
    if (cbc_) return ZP_ERR_NOT_SUPPORTED;
    std::memset(out, 0, length);
    static const uint8_t zero_iv[16] = {};
    return run(true, out, length, zero_iv, 0);
  }
  size_t iv_size() const override { return diversify_ ? 16 : 8; }
  size_t icv_size() const override { return 0; }

private:
  int32_t run(bool enc, uint8_t* data, size_t length, const uint8_t* iv, size_t icv_length) {
    // The length is narrowed to 32 bits below, so larger values are refused first.
    if (icv_length != 0 || iv == nullptr || length > 0xFFFFFFF0u) return ZP_ERR_BAD_PARAMETERS;
    if (cbc_ && length % 8 != 0) return ZP_ERR_BAD_PARAMETERS;
    static const uint32_t zero[8] = {};
    uint32_t key[8];
    // The message key depends on the UKM in the first half of the IV, so it is derived anew for
    // each message. Moving iv on by 8 afterwards makes bytes 8 to 15 the synchro value in both
    // variants' shared code.
    if (diversify_) {
      uint8_t derived[32];
      gost89_kek_diversify(gost89_table(), key_, zero, iv, derived);
      for (int i = 0; i < 8; ++i) key[i] = wire::load_le32(derived + 4 * i);
      OPENSSL_cleanse(derived, sizeof(derived));
      iv += 8;
    } else {
      std::memcpy(key, key_, sizeof(key));
    }
    const uint64_t synchro = wire::load_le64(iv);
    const uint32_t n = static_cast<uint32_t>(length);
    if (cbc_) {
      if (enc) {
        gost89_cbc_encrypt_masked(gost89_table(), key, zero, synchro, data, data, n / 8);
      } else {
        gost89_cbc_decrypt_masked(gost89_table(), key, zero, synchro, data, data, n / 8);
      }
    } else {
      // The counter starts from the encrypted synchro value, not from the IV itself. Counter mode
      // is its own inverse, so enc is not looked at here.
      const uint64_t counter = gost89_encrypt_block(gost89_table(), key, synchro);
      gost89_ctr_crypt(gost89_table(), key, counter, data, data, n);
    }
    OPENSSL_cleanse(key, sizeof(key));
    return ZP_OK;
  }

  bool cbc_;
  bool diversify_;
  uint32_t key_[8];
};

// Magma and Kuznyechik with the three-level key tree of RFC 9227: the 8-byte IV is i1 (1 byte), i2 (2),
// i3 (2) and the message number pnum (3); the message key is
// KDF(KDF(KDF(K, "level1", 0 || i1), "level2", i2), "level3", i3): i1 enters its KDF as a two-byte number, as the
// kernel plug-ins derive it, so both ends of an SA find the same leaf. MGM takes the nonce 0 || pnum || salt
// (its first bit clear); MGMAC authenticates associated data, IV and payload without encrypting. The
// counter-mode variants run GOST R 34.13 CTR under the message key with the counter pnum || 0.
class GostTreeCipher : public Cipher {
public:
  // kCtr makes no tag: it is created with an ICV length of 0, and its associated data is ignored.
  enum Kind { kMgm, kMgmac, kCtr };
  // key must hold 32 bytes. salt_length has to fill the MGM nonce up to one block, which is 4
  // bytes for Magma and 12 for Kuznyechik; a null salt is allowed when the length is 0.
  GostTreeCipher(bool is128, Kind kind, const uint8_t* key, const uint8_t* salt, size_t salt_length, size_t icv)
      : is128_(is128), kind_(kind), salt_length_(salt_length), icv_(icv) {
    std::memcpy(root_, key, 32);
    if (salt_length != 0) std::memcpy(salt_, salt, salt_length);
  }
  ~GostTreeCipher() override {
    OPENSSL_cleanse(root_, sizeof(root_));
    OPENSSL_cleanse(leaf_, sizeof(leaf_));
    OPENSSL_cleanse(round_keys_, sizeof(round_keys_));
    OPENSSL_cleanse(words_, sizeof(words_));
  }
  int32_t encrypt(const uint8_t* aad, size_t aad_length, uint8_t* data, size_t length, const uint8_t* iv, uint8_t* icv,
                  size_t icv_length) override {
    return run(true, aad, aad_length, data, length, iv, icv, icv_length);
  }
  int32_t decrypt(const uint8_t* aad, size_t aad_length, uint8_t* data, size_t length, const uint8_t* iv,
                  const uint8_t* icv, size_t icv_length) override {
    return run(false, aad, aad_length, data, length, iv, const_cast<uint8_t*>(icv), icv_length);
  }
  size_t iv_size() const override { return 8; }
  size_t icv_size() const override { return icv_; }

  // The message key of an IV (exposed for the key-tree known answers).
  void leaf_key(const uint8_t iv[8], uint8_t out[32]) {
    select_leaf(iv);
    std::memcpy(out, leaf_, 32);
  }

private:
  // Keeps the key of the last leaf. The first 5 IV bytes name the leaf, so messages that differ
  // only in pnum skip three KDF calls and the key expansion. Both encrypt and decrypt may rewrite
  // these members, so one object must not be used by two threads at once.
  void select_leaf(const uint8_t* iv) {
    if (have_leaf_ && std::memcmp(leaf_index_, iv, 5) == 0) return;
    static const uint8_t l1[] = {'l', 'e', 'v', 'e', 'l', '1'};
    static const uint8_t l2[] = {'l', 'e', 'v', 'e', 'l', '2'};
    static const uint8_t l3[] = {'l', 'e', 'v', 'e', 'l', '3'};
    uint8_t k1[32], k2[32];
    // For the IV 01 00 02 00 03 00 00 05, i1 enters as 00 01, i2 as 00 02 and i3 as 00 03. The
    // last three bytes, pnum = 5, stay out of the derivation.
    const uint8_t i1[2] = {0, iv[0]};
    kdf_gost_256(root_, l1, sizeof(l1), i1, 2, k1);
    kdf_gost_256(k1, l2, sizeof(l2), iv + 1, 2, k2);
    kdf_gost_256(k2, l3, sizeof(l3), iv + 3, 2, leaf_);
    OPENSSL_cleanse(k1, sizeof(k1));
    OPENSSL_cleanse(k2, sizeof(k2));
    std::memcpy(leaf_index_, iv, 5);
    have_leaf_ = true;
    // Kuznyechik takes its key words little-endian and Magma big-endian. gost_mgm loads them the
    // same way, and the two must agree. Only Kuznyechik has round keys expanded; Magma works from
    // words_ directly.
    for (int i = 0; i < 8; ++i) words_[i] = is128_ ? wire::load_le32(leaf_ + 4 * i) : wire::load_be32(leaf_ + 4 * i);
    if (is128_) kuz_expand_key(words_, round_keys_);
  }
  int32_t run(bool enc, const uint8_t* aad, size_t aad_length, uint8_t* data, size_t length, const uint8_t* iv,
              uint8_t* icv, size_t icv_length) {
    if (iv == nullptr || length > 0xFFFFFFF0u || aad_length > 0xFFFFFFF0u) return ZP_ERR_BAD_PARAMETERS;
    // The ICV length must equal the configured one, which for counter mode is 0; in that case icv
    // may be null.
    if (icv_length != icv_ || (icv_length != 0 && icv == nullptr)) return ZP_ERR_BAD_PARAMETERS;
    // Has to come before any use of words_ or round_keys_, which belong to whichever leaf was
    // selected last.
    select_leaf(iv);
    static const uint32_t zero_words[8] = {};
    const void* key = is128_ ? static_cast<const void*>(round_keys_) : static_cast<const void*>(words_);
    const void* mask = is128_ ? static_cast<const void*>(kuz_zero_mask) : static_cast<const void*>(zero_words);
    const size_t block = is128_ ? 16 : 8;
    if (kind_ == kCtr) {
      uint8_t counter[16] = {};
      // pnum fills the first three bytes and the rest starts at zero, leaving the tail for the
      // block count. Messages under one leaf are told apart by pnum alone.
      std::memcpy(counter, iv + 5, 3);
      if (is128_) {
        kuz_ctr(round_keys_, kuz_zero_mask, counter, data, data, static_cast<uint32_t>(length));
      } else {
        magma_ctr(words_, zero_words, counter, data, data, static_cast<uint32_t>(length));
      }
      return ZP_OK;
    }
    uint8_t nonce[16] = {};
    // Byte 0 stays zero, pnum takes bytes 1 to 3 and the salt the rest: 1 + 3 + 4 = 8 bytes for
    // Magma, 1 + 3 + 12 = 16 for Kuznyechik, one block each.
    std::memcpy(nonce + 1, iv + 5, 3);
    std::memcpy(nonce + 4, salt_, salt_length_);
    std::vector<uint8_t> auth;
    const uint8_t* a = aad;
    size_t a_length = aad_length;
    uint8_t* text = data;
    size_t text_length = length;
    // MGM takes its associated data as one piece, so the three parts are joined in a buffer and
    // the text is passed as empty. data itself is not changed.
    if (kind_ == kMgmac) {
      auth.reserve(aad_length + 8 + length);
      if (aad_length != 0) auth.insert(auth.end(), aad, aad + aad_length);
      auth.insert(auth.end(), iv, iv + 8);
      if (length != 0) auth.insert(auth.end(), data, data + length);
      a = auth.data();
      a_length = auth.size();
      text = nullptr;
      text_length = 0;
      // Each part can be within its limit while the sum is not, and the sum is what gets narrowed
      // to 32 bits below.
      if (a_length > 0xFFFFFFF0u) return ZP_ERR_BAD_PARAMETERS;
    }
    int ok;
    if (enc) {
      ok = mgm_encrypt_once(is128_ ? 1 : 0, key, mask, a, static_cast<uint32_t>(a_length), text,
                            static_cast<uint32_t>(text_length), nonce, static_cast<uint32_t>(block), icv,
                            static_cast<uint32_t>(icv_));
    } else {
      ok = mgm_decrypt_once(is128_ ? 1 : 0, key, mask, a, static_cast<uint32_t>(a_length), text,
                            static_cast<uint32_t>(text_length), nonce, static_cast<uint32_t>(block), icv,
                            static_cast<uint32_t>(icv_));
    }
    // The cipherkit calls report success as 0. On decryption any other result is treated as a
    // message that does not verify.
    if (ok == 0) return ZP_OK;
    return enc ? ZP_ERR_INTERNAL : ZP_ERR_NOT_EQUAL;
  }

  bool is128_;
  Kind kind_;
  size_t salt_length_;
  size_t icv_;
  uint8_t root_[32];
  uint8_t salt_[12] = {};
  // Needed because an all-zero index is a valid leaf: without the flag, a first IV starting with
  // five zero bytes would match the initial leaf_index_ and no key would be derived.
  bool have_leaf_ = false;
  uint8_t leaf_index_[5] = {};
  uint8_t leaf_[32] = {};
  uint32_t words_[8] = {};
  uint8_t round_keys_[160] = {};
};

// Leaves data as it is and accepts only a zero ICV length, so a caller that expects a tag gets an
// error and not an unauthenticated success.
class NullCipher : public Cipher {
public:
  int32_t encrypt(const uint8_t*, size_t, uint8_t*, size_t, const uint8_t*, uint8_t*, size_t icv_length) override {
    return icv_length == 0 ? ZP_OK : ZP_ERR_BAD_PARAMETERS;
  }
  int32_t decrypt(const uint8_t*, size_t, uint8_t*, size_t, const uint8_t*, const uint8_t*,
                  size_t icv_length) override {
    return icv_length == 0 ? ZP_OK : ZP_ERR_BAD_PARAMETERS;
  }
  size_t iv_size() const override { return 0; }
  size_t icv_size() const override { return 0; }
};

// The caller owns the returned reference. Null means that no loaded provider offers the algorithm,
// which make_cipher turns into ZP_ERR_NOT_SUPPORTED.
EVP_CIPHER* fetch(const char* name) { return EVP_CIPHER_fetch(nullptr, name, nullptr); }

// Rows follow the key length in bytes and columns the mode. Any length other than 16, 24 or 32
// gives null, which make_cipher reports as bad parameters.
const char* aes_name(size_t key_length, const char* mode) {
  static const char* const names[3][5] = {{"AES-128-CBC", "AES-128-CTR", "AES-128-GCM", "AES-128-CCM", "AES-128-ECB"},
                                          {"AES-192-CBC", "AES-192-CTR", "AES-192-GCM", "AES-192-CCM", "AES-192-ECB"},
                                          {"AES-256-CBC", "AES-256-CTR", "AES-256-GCM", "AES-256-CCM", "AES-256-ECB"}};
  const int row = key_length == 16 ? 0 : key_length == 24 ? 1 : key_length == 32 ? 2 : -1;
  if (row < 0) return nullptr;
  const int col = std::strcmp(mode, "CBC") == 0   ? 0
                  : std::strcmp(mode, "CTR") == 0 ? 1
                  : std::strcmp(mode, "GCM") == 0 ? 2
                  : std::strcmp(mode, "CCM") == 0 ? 3
                                                  : 4;
  return names[row][col];
}

const char* camellia_name(size_t key_length, bool cbc) {
  switch (key_length) {
    case 16:
      return cbc ? "CAMELLIA-128-CBC" : "CAMELLIA-128-CTR";
    case 24:
      return cbc ? "CAMELLIA-192-CBC" : "CAMELLIA-192-CTR";
    case 32:
      return cbc ? "CAMELLIA-256-CBC" : "CAMELLIA-256-CTR";
    default:
      return nullptr;
  }
}

}  // namespace

// One MGM pass directly under key, without the key tree. nonce must hold a full block, 16 bytes
// for Kuznyechik or 8 for Magma, and the tag cannot be longer than a block. False covers both
// refused lengths and a tag that does not verify.
bool gost_mgm(bool encrypt, bool is128, const uint8_t key[32], const uint8_t* nonce, const uint8_t* aad,
              size_t aad_length, uint8_t* data, size_t length, uint8_t* tag, size_t tag_length) {
  if (aad_length > 0xFFFFFFF0u || length > 0xFFFFFFF0u || tag_length > (is128 ? 16u : 8u)) return false;
  uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = is128 ? wire::load_le32(key + 4 * i) : wire::load_be32(key + 4 * i);
  uint8_t round_keys[160];
  static const uint32_t zero_words[8] = {};
  if (is128) kuz_expand_key(words, round_keys);
  const void* k = is128 ? static_cast<const void*>(round_keys) : static_cast<const void*>(words);
  const void* m = is128 ? static_cast<const void*>(kuz_zero_mask) : static_cast<const void*>(zero_words);
  const uint32_t block = is128 ? 16 : 8;
  const int ok =
      encrypt ? mgm_encrypt_once(is128 ? 1 : 0, k, m, aad, static_cast<uint32_t>(aad_length), data,
                                 static_cast<uint32_t>(length), nonce, block, tag, static_cast<uint32_t>(tag_length))
              : mgm_decrypt_once(is128 ? 1 : 0, k, m, aad, static_cast<uint32_t>(aad_length), data,
                                 static_cast<uint32_t>(length), nonce, block, tag, static_cast<uint32_t>(tag_length));
  OPENSSL_cleanse(words, sizeof(words));
  OPENSSL_cleanse(round_keys, sizeof(round_keys));
  return ok == 0;
}

// Clearing the pointers makes a second call harmless and lets load_legacy load both providers
// again.
void release_providers() {
  std::lock_guard<std::mutex> lock(g_provider_lock);
  if (g_legacy_provider != nullptr) OSSL_PROVIDER_unload(g_legacy_provider);
  if (g_default_provider != nullptr) OSSL_PROVIDER_unload(g_default_provider);
  g_legacy_provider = nullptr;
  g_default_provider = nullptr;
}

std::unique_ptr<Cipher> make_ccm_over_ecb_for_tests(const char* ecb_name, const uint8_t* key, const uint8_t* salt,
                                                    size_t icv) {
  EVP_CIPHER* c = fetch(ecb_name);
  if (c == nullptr) return nullptr;
  return std::make_unique<CcmOverEcb>(c, key, salt, icv);
}

// A leaf key of the tree, for the known-answer tests of the key tree.
void gost_tree_leaf(const uint8_t root[32], const uint8_t iv[8], uint8_t out[32]) {
  // The leaf depends only on the root and the IV, so the cipher, kind and ICV length given here do
  // not affect the result. No salt is needed because no nonce is built.
  GostTreeCipher tree(true, GostTreeCipher::kMgm, root, nullptr, 0, 12);
  tree.leaf_key(iv, out);
}

// Failures come in two kinds. A direct return of null keeps ZP_ERR_BAD_PARAMETERS: the combination
// is known, but a key, salt or ICV length is wrong. A break leads to ZP_ERR_NOT_SUPPORTED at the
// end: an unknown type or mode, or a cipher libcrypto does not offer.
std::unique_ptr<Cipher> make_cipher(uint32_t type, uint32_t mode, uint32_t icv_length, const uint8_t* key,
                                    size_t key_length, size_t salt_length, int32_t* status) {
  *status = ZP_ERR_BAD_PARAMETERS;
  // The salt lies directly behind the key in one buffer, and key_length does not count it.
  const uint8_t* salt = key + key_length;
  auto need_salt = [&](size_t n) { return salt_length == n; };
  switch (type) {
    case IKE_TYPE_AES: {
      if (mode == IKE_MODE_CBC || mode == IKE_MODE_CTR) {
        // AES counter mode needs its 4-byte nonce as salt and CBC must come without one. A
        // leftover salt is an error, as it would mean the key material was split differently.
        if (!need_salt(mode == IKE_MODE_CTR ? 4 : 0)) return nullptr;
        const char* name = aes_name(key_length, mode == IKE_MODE_CBC ? "CBC" : "CTR");
        if (name == nullptr) return nullptr;
        EVP_CIPHER* c = fetch(name);
        if (c == nullptr) break;
        *status = ZP_OK;
        return std::make_unique<EvpPlain>(c, mode == IKE_MODE_CBC ? EvpPlain::kCbc : EvpPlain::kCtrNonce, key,
                                          mode == IKE_MODE_CTR ? salt : nullptr, mode == IKE_MODE_CBC ? 16 : 8);
      }
      if (mode == IKE_MODE_GCM || mode == IKE_MODE_CCM || mode == IKE_MODE_GMAC) {
        const bool ccm = mode == IKE_MODE_CCM;
        if (!need_salt(ccm ? 3 : 4)) return nullptr;
        // GMAC has a full 16-byte tag only, while GCM and CCM may also use 8 or 12 bytes.
        if (mode == IKE_MODE_GMAC ? icv_length != 16 : (icv_length != 8 && icv_length != 12 && icv_length != 16))
          return nullptr;
        const char* name = aes_name(key_length, ccm ? "CCM" : "GCM");
        if (name == nullptr) return nullptr;
        EVP_CIPHER* c = fetch(name);
        if (c == nullptr) break;
        *status = ZP_OK;
        return std::make_unique<EvpAead>(c,
                                         ccm                     ? EvpAead::kCcm
                                         : mode == IKE_MODE_GMAC ? EvpAead::kGmac
                                                                 : EvpAead::kGcm,
                                         key, salt, salt_length, icv_length);
      }
      break;
    }
    case IKE_TYPE_CAMELLIA: {
      if (mode == IKE_MODE_CCM) {
        if (!need_salt(3) || (icv_length != 8 && icv_length != 12 && icv_length != 16)) return nullptr;
        const char* name = key_length == 16   ? "CAMELLIA-128-ECB"
                           : key_length == 24 ? "CAMELLIA-192-ECB"
                           : key_length == 32 ? "CAMELLIA-256-ECB"
                                              : nullptr;
        if (name == nullptr) return nullptr;
        EVP_CIPHER* c = fetch(name);
        if (c == nullptr) break;
        *status = ZP_OK;
        return std::make_unique<CcmOverEcb>(c, key, salt, icv_length);
      }
      if (mode != IKE_MODE_CBC && mode != IKE_MODE_CTR) break;
      // Unlike AES, Camellia counter mode takes no salt, so it gets kCtrZero and the first word of
      // its counter block stays 0.
      if (!need_salt(0)) return nullptr;
      const char* name = camellia_name(key_length, mode == IKE_MODE_CBC);
      if (name == nullptr) return nullptr;
      EVP_CIPHER* c = fetch(name);
      if (c == nullptr) break;
      *status = ZP_OK;
      return std::make_unique<EvpPlain>(c, mode == IKE_MODE_CBC ? EvpPlain::kCbc : EvpPlain::kCtrZero, key, nullptr,
                                        mode == IKE_MODE_CBC ? 16 : 8);
    }
    case IKE_TYPE_DES:
    case IKE_TYPE_3DES: {
      if (mode != IKE_MODE_CBC) break;
      if (!need_salt(0) || key_length != (type == IKE_TYPE_DES ? 8u : 24u)) return nullptr;
      // Must come before the fetch, which finds DES-CBC only once the legacy provider is loaded.
      if (!load_legacy()) {
        *status = ZP_ERR_NOT_SUPPORTED;
        return nullptr;
      }
      EVP_CIPHER* c = fetch(type == IKE_TYPE_DES ? "DES-CBC" : "DES-EDE3-CBC");
      if (c == nullptr) break;
      *status = ZP_OK;
      return std::make_unique<EvpPlain>(c, EvpPlain::kCbc, key, nullptr, 8);
    }
    case IKE_TYPE_CHACHA20: {
      if (mode != IKE_MODE_CHACHA20_POLY1305) break;
      if (!need_salt(4) || key_length != 32 || icv_length != 16) return nullptr;
      EVP_CIPHER* c = fetch("ChaCha20-Poly1305");
      if (c == nullptr) break;
      *status = ZP_OK;
      return std::make_unique<EvpAead>(c, EvpAead::kChaCha, key, salt, 4, 16);
    }
    case IKE_TYPE_GOST89:
    case IKE_TYPE_GOST89_DIVER:
    case IKE_TYPE_GOST89_DUMMY: {
      if (mode != IKE_MODE_CBC && mode != IKE_MODE_CTR) break;
      // This type exists in counter mode only and then yields the same cipher as IKE_TYPE_GOST89.
      if (type == IKE_TYPE_GOST89_DUMMY && mode != IKE_MODE_CTR) break;
      if (!need_salt(0) || key_length != 32) return nullptr;
      *status = ZP_OK;
      return std::make_unique<Gost89Cipher>(mode == IKE_MODE_CBC, type == IKE_TYPE_GOST89_DIVER, key);
    }
    case IKE_TYPE_MAGMA:
    case IKE_TYPE_KUZNYECHIK: {
      const bool is128 = type == IKE_TYPE_KUZNYECHIK;
      if (key_length != 32) return nullptr;
      if (mode == IKE_MODE_CTR) {
        if (!need_salt(0)) return nullptr;
        *status = ZP_OK;
        return std::make_unique<GostTreeCipher>(is128, GostTreeCipher::kCtr, key, nullptr, 0, 0);
      }
      if (mode == IKE_MODE_MGM || mode == IKE_MODE_MGMAC) {
        // The salt completes the nonce to one block, so its length follows from the cipher. The
        // ICV length is fixed per cipher too: 12 bytes for Kuznyechik and 8 for Magma.
        if (!need_salt(is128 ? 12 : 4) || icv_length != (is128 ? 12u : 8u)) return nullptr;
        *status = ZP_OK;
        return std::make_unique<GostTreeCipher>(is128,
                                                mode == IKE_MODE_MGM ? GostTreeCipher::kMgm : GostTreeCipher::kMgmac,
                                                key, salt, salt_length, icv_length);
      }
      break;
    }
    case IKE_TYPE_NULL: {
      // A key or salt given with the null cipher ends in ZP_ERR_NOT_SUPPORTED, where the other
      // types report wrong lengths as bad parameters.
      if (mode != IKE_MODE_PLAIN || key_length != 0 || salt_length != 0) break;
      *status = ZP_OK;
      return std::make_unique<NullCipher>();
    }
    default:
      break;
  }
  *status = ZP_ERR_NOT_SUPPORTED;
  return nullptr;
}

}  // namespace zp
