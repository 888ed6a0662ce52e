// A secret that must stay in memory between its uses (a saved PIN, the PIN of a login in force, a preshared key read
// from a token) is kept sealed: AES-256-GCM under a random key of this process, so that a stray copy of its buffer
// (a freed chunk, a core file excerpt) shows no clear bytes. Opened only for the moment of a use. Needs OpenSSL's
// libcrypto.
#pragma once

#include <secret/secret_string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace secret {

class SealedSecret {
public:
  SealedSecret() = default;
  SealedSecret(const SealedSecret& other) : sealed_(other.sealed_) {}
  SealedSecret& operator=(const SealedSecret& other) {
    if (this != &other) {
      wipe(sealed_);
      sealed_ = other.sealed_;
    }
    return *this;
  }
  SealedSecret(SealedSecret&& other) noexcept { sealed_.swap(other.sealed_); }
  SealedSecret& operator=(SealedSecret&& other) noexcept {
    if (this != &other) {
      wipe(sealed_);
      sealed_.swap(other.sealed_);
    }
    return *this;
  }
  ~SealedSecret() { wipe(sealed_); }

  // False (and nothing kept) when no key or no nonce could be had.
  bool seal(std::string_view value) {
    wipe(sealed_);
    const unsigned char* key = processKey();
    if (key == nullptr) return false;
    std::string out(kNonce + value.size() + kTag, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    if (RAND_bytes(p, kNonce) != 1 || !gcm(true, key, p, reinterpret_cast<const unsigned char*>(value.data()),
                                           value.size(), p + kNonce, p + kNonce + value.size())) {
      return false;
    }
    sealed_.swap(out);
    return true;
  }

  bool empty() const noexcept { return sealed_.empty(); }
  void clear() noexcept { wipe(sealed_); }

  // The clear value into `out` (overwritten first); false when nothing is kept.
  bool open(std::string& out) const {
    wipe(out);
    if (sealed_.size() < kNonce + kTag) return false;
    const unsigned char* key = processKey();
    if (key == nullptr) return false;
    const std::size_t size = sealed_.size() - kNonce - kTag;
    unsigned char tag[kTag];
    const auto* p = reinterpret_cast<const unsigned char*>(sealed_.data());
    std::memcpy(tag, p + kNonce + size, kTag);
    // Straight into the caller's buffer: no temporary holds the clear bytes.
    if (out.capacity() < size) out.reserve(size);
    out.resize(size);
    if (!gcm(false, key, p, p + kNonce, size, reinterpret_cast<unsigned char*>(out.data()), tag)) {
      wipe(out);
      return false;
    }
    return true;
  }

  // Whether the kept value is `candidate`, compared in constant time for equal lengths.
  bool matches(std::string_view candidate) const {
    SecretString clear;
    if (!open(clear.str())) return false;
    return clear.size() == candidate.size() &&
           (candidate.empty() || CRYPTO_memcmp(clear.data(), candidate.data(), candidate.size()) == 0);
  }

private:
  static constexpr int kNonce = 12;
  static constexpr int kTag = 16;

  // Made at the first use; null when the generator fails. One object, so that every library of the process that
  // shares it (the loader may merge such statics) sees the key and its state together.
  static const unsigned char* processKey() {
    struct Key {
      unsigned char bytes[32];
      bool ready;
      Key() { ready = RAND_bytes(bytes, sizeof bytes) == 1; }
    };
    static const Key key;
    return key.ready ? key.bytes : nullptr;
  }

  static bool gcm(bool encrypt, const unsigned char* key, const unsigned char* nonce, const unsigned char* in,
                  std::size_t size, unsigned char* out, unsigned char* tag) {
    if (size > static_cast<std::size_t>(1) << 30) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int len = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce, encrypt ? 1 : 0) == 1 &&
              (size == 0 || EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(size)) == 1);
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1;
    unsigned char rest[16];
    if (ok) ok = EVP_CipherFinal_ex(ctx, rest, &len) == 1;
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
  }

  std::string sealed_;  // nonce, ciphertext, tag; empty when nothing is kept
};

}  // namespace secret
