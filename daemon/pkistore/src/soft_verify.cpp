/*
 * Checks signatures and computes digests in software with OpenSSL, without a token. An algorithm
 * number is split into a key part and a hash part; the hash part picks the digest, and the key
 * part must match the type of the decoded public key. Decoded keys are kept in a cache shared by
 * all calls.
 */
#include <pkistore/soft_verify.h>

#include "decoded_cache.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace CM {

namespace {

constexpr pki_alg_t kKeyRsa = 1;
constexpr pki_alg_t kKeyEc = 17;

const EVP_MD* digestOf(pki_alg_t hash) {
  switch (hash) {
    case 0x20000:
      return EVP_sha1();
    case 0x30000:
      return EVP_sha224();
    case 0x40000:
      return EVP_sha256();
    case 0x50000:
      return EVP_sha384();
    case 0x60000:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// Public keys by their SubjectPublicKeyInfo; the whole input must be one key.
std::shared_ptr<EVP_PKEY> publicKey(const std::string& spki) {
  static auto* keys = new DecodedCache<EVP_PKEY, EVP_PKEY_free>;  // used until the process ends, by any thread
  return keys->find(spki, [](const std::string& der) -> EVP_PKEY* {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    // d2i_PUBKEY moves p past what it parsed, so p short of the end means trailing bytes, and the
    // key is freed and refused.
    if (key != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      EVP_PKEY_free(key);
      return nullptr;
    }
    return key;
  });
}

}  // namespace

SoftVerifyResult SoftwareVerify(pki_alg_t alg, const std::string& spki, const std::string& data,
                                const std::string& signature) {
  // Vendor variants keep to their tokens.
  if ((alg & 0xFF000000u) != 0) return SoftVerifyResult::Unsupported;
  // The low 16 bits name the key type, the next 8 the hash: 0x40011 splits into 0x11 (17, EC) and
  // 0x40000 (SHA-256).
  const pki_alg_t key = alg & 0xFFFF;
  const EVP_MD* md = digestOf(alg & 0xFF0000);
  if (md == nullptr || (key != kKeyRsa && key != kKeyEc)) return SoftVerifyResult::Unsupported;
  const std::shared_ptr<EVP_PKEY> pkey = publicKey(spki);
  if (!pkey || !EVP_PKEY_is_a(pkey.get(), key == kKeyRsa ? "RSA" : "EC")) {
    return SoftVerifyResult::Unsupported;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Up to here a failure means that no check took place, so it is reported as Unsupported and not
  // as a bad signature.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey.get()) != 1) {
    return SoftVerifyResult::Unsupported;
  }
  const int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors; both count
  // as BadSignature.
  return rc == 1 ? SoftVerifyResult::Ok : SoftVerifyResult::BadSignature;
}

bool SoftwareDigest(pki_alg_t alg, const std::string& data, std::string& digest) {
  if ((alg & 0xFF000000u) != 0) return false;
  // The key bits are ignored, so 0x40000 and 0x40001 both select SHA-256. On failure digest keeps
  // its old content.
  const EVP_MD* md = digestOf(alg & 0xFF0000);
  if (md == nullptr) return false;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return false;
  digest.assign(reinterpret_cast<const char*>(out), len);
  return true;
}

}  // namespace CM
