// The keys of an IKEv2 SA over the crypto adapter.
#include "ikev2/ike2_vuzaro.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include <openssl/crypto.h>

#include <ike/alg_vocab.h>
#include <ike/crypto_adapter.h>
#include <ikev2/payloads/ike2_ppk.h>

namespace {

constexpr char kKeyPad[] = "Key Pad for IKEv2";
constexpr uint32_t kKeyPadLength = 17;
constexpr uint16_t kMsgPskNotFound = 197;
// The longest PRF output of the vocabulary.
constexpr uint32_t kMaxPrfOutput = 64;

bool has_integrity(IkeAlgId id) { return id > 1; }

// Key bytes an algorithm takes from key material: its key length, or its key material length (PRF and integrity
// keys, ciphers with their salt), whichever is larger.
uint32_t key_length(IkeAlgId id) {
  uint32_t length = std::max(ike_alg_keylen(id), ike_alg_key_size(id));
  if (length == 0 && ike_alg_mode(id) == IKE_MODE_HMAC) length = ike_alg_output_size(id);
  return length;
}

// Data mixed into a PRF stays pending until a derivation; a failed sequence is flushed so that the next one starts
// clean.
void flush(uint64_t prf) {
  uint64_t junk = 0;
  ike_zp_prf_derive_key(prf, &junk);
  ike_zp_close(&junk);
}

// A PRF context of `prf` keyed with the bytes of `key`.
int32_t open_prf_with(uint64_t provider, IkeAlgId prf, uint64_t key, uint64_t* out) {
  uint64_t context = 0;
  int32_t status = ike_zp_open_key_bytes(provider, prf, IKE2_CTX_PRF, 0, nullptr, 0, &context);
  if (status == 0) status = ike_zp_reinit(context, key);
  if (status != 0) {
    ike_zp_close(&context);
    return status;
  }
  ike_zp_close(out);
  *out = context;
  return 0;
}

// prf+ (RFC 7296 2.13) as a stream of key material from which keys are opened in order. The seed is fed by a
// callback, so that keys (shared secrets) can be mixed in among data.
class PrfPlus {
public:
  template <typename Seed>
  PrfPlus(uint64_t prf, Seed seed) : prf_(prf), seed_(std::move(seed)) {}
  ~PrfPlus() {
    ike_zp_close(&block_);
    ike_zp_close(&keymat_);
  }
  PrfPlus(const PrfPlus&) = delete;
  PrfPlus& operator=(const PrfPlus&) = delete;

  // Opens the next key of `id` into *slot, extending the stream only while it holds too few bytes.
  int32_t take(uint64_t provider, IkeAlgId id, uint32_t usage, uint32_t flags, uint64_t* slot) {
    const uint32_t need = key_length(id);
    if (int32_t status = ike_zp_open_keymat(prf_, &keymat_); status != 0) return status;
    while (available_ < need) {
      if (int32_t status = extend(); status != 0) return status;
    }
    ike_zp_close(slot);
    if (int32_t status = ike_zp_open_handle(provider, id, usage, flags, keymat_, slot); status != 0) return status;
    available_ -= need;
    return 0;
  }

private:
  int32_t extend() {
    // The counter is one byte: prf+ ends after 255 blocks.
    if (counter_ == 0) return ZP_ERR_BAD_PARAMETERS;
    int32_t status = block_ != 0 ? ike_zp_mix_key(prf_, block_) : 0;
    if (status == 0) status = seed_(prf_);
    if (status == 0) status = ike_zp_mix_data(prf_, &counter_, 1);
    if (status != 0) {
      flush(prf_);
      return status;
    }
    if ((status = ike_zp_prf_derive_key(prf_, &block_)) != 0) return status;
    const uint32_t before = ike_zp_keymat_len(keymat_);
    if ((status = ike_zp_keymat_append_key(keymat_, block_)) != 0) return status;
    available_ += ike_zp_keymat_len(keymat_) - before;
    ++counter_;
    return 0;
  }

  uint64_t prf_;
  std::function<int32_t(uint64_t)> seed_;
  uint64_t keymat_ = 0;
  uint64_t block_ = 0;
  uint32_t available_ = 0;
  uint8_t counter_ = 1;
};

int32_t mix_secrets(uint64_t prf, const Ike2AdditionalSecrets* additional) {
  if (additional == nullptr) return 0;
  for (uint64_t secret : *additional) {
    if (secret == 0) continue;
    if (int32_t status = ike_zp_mix_key(prf, secret); status != 0) return status;
  }
  return 0;
}

}  // namespace

Ike2ChildSaRecord::~Ike2ChildSaRecord() { closeKeys(); }

void Ike2ChildSaRecord::closeKeys(bool taken) {
  for (auto& direction : keys) {
    for (uint64_t& slot : direction) taken ? ike_zp_close_taken(&slot) : ike_zp_close(&slot);
  }
}

uint64_t ike2_soft_limit(uint64_t hard, uint64_t margin, uint16_t jitter) {
  const unsigned __int128 r = jitter;
  if (hard <= 3 * static_cast<unsigned __int128>(margin)) {
    const uint64_t third = hard / 3;
    return third * 2 - static_cast<uint64_t>(r * third / 65536) + 1;
  }
  return hard - (static_cast<uint64_t>(r * margin / 65536) + margin);
}

void ike2_child_lifetimes(Ike2ChildSaRecord& record, uint32_t timeout, uint32_t provTraffic, uint16_t jitter) {
  if (record.hardSeconds == 0 && record.hardBytes == 0) record.hardSeconds = 28800;
  record.softSeconds = 0;
  record.softBytes = 0;
  record.softThird = 0;
  if (record.hardSeconds != 0) {
    record.softSeconds = static_cast<uint32_t>(ike2_soft_limit(record.hardSeconds, timeout, jitter));
  }
  // IPSEC_PROV_TRAFFIC is in kilobytes.
  const uint64_t margin = uint64_t{provTraffic} * 1024;
  if (record.hardBytes != 0) record.softBytes = ike2_soft_limit(record.hardBytes, margin, jitter);
  if (record.hardThird != 0) record.softThird = ike2_soft_limit(record.hardThird, margin / 100, jitter);
}

Ike2Vuzaro::~Ike2Vuzaro() {
  closeKeys();
  ike_zp_close_provider(&provider_);
}

void Ike2Vuzaro::swap(Ike2Vuzaro& other) noexcept {
  using std::swap;
  swap(algs_, other.algs_);
  swap(providerAlg_, other.providerAlg_);
  swap(provider_, other.provider_);
  swap(icv_, other.icv_);
  swap(iv_, other.iv_);
  swap(block_, other.block_);
  swap(skd_, other.skd_);
  swap(integ_, other.integ_);
  swap(cipher_, other.cipher_);
  swap(ivCounter_, other.ivCounter_);
}

void Ike2Vuzaro::closeKeys() {
  for (uint64_t* slot : {&skd_, &integ_[0], &integ_[1], &cipher_[0], &cipher_[1]}) ike_zp_close(slot);
}

uint32_t Ike2Vuzaro::prfOutput() const { return ike_alg_output_size(algs_.prf); }

int32_t Ike2Vuzaro::openProviders(const Ike2VuzaroAlgs& algs, IkeAlgId providerAlg) {
  algs_ = algs;
  const IkeAlgId icvSource = has_integrity(algs.integrity) ? algs.integrity : algs.encryption;
  icv_ = static_cast<uint8_t>(ike_alg_output_size(icvSource));
  iv_ = static_cast<uint8_t>(ike_cipher_iv_size(algs.encryption));
  block_ = static_cast<uint8_t>(std::max<uint32_t>(ike_cipher_block_size(algs.encryption), 1));
  const IkeAlgId wanted = providerAlg != 0 ? providerAlg : algs.keyExchange;
  if (wanted == 0 || (provider_ != 0 && providerAlg_ == wanted)) return 0;
  ike_zp_close_provider(&provider_);
  providerAlg_ = 0;
  if (int32_t status = ike_zp_open_provider(wanted, &provider_); status != 0) return status;
  providerAlg_ = wanted;
  return 0;
}

int32_t Ike2Vuzaro::protectOutbound(uint8_t* message, uint32_t ivOffset, uint32_t length) {
  if (message == nullptr || cipher_[0] == 0 || ivOffset > length || length - ivOffset < iv_) {
    return ZP_ERR_BAD_PARAMETERS;
  }
  uint8_t* iv = message + ivOffset;
  if (block_ > 1) {
    // A chained block cipher needs an unpredictable IV.
    ike_random(iv, iv_);
  } else {
    // Counter and combined modes need an IV that never repeats under a key: a counter from a random start.
    if (ivCounter_ == 0) {
      ike_random(&ivCounter_, sizeof(ivCounter_));
      ivCounter_ = (ivCounter_ & 0x7FFFFFFFFFFFFFFFull) | 1;
    }
    const uint64_t value = ivCounter_++;
    std::memset(iv, 0, iv_);
    for (uint32_t i = 0; i < iv_ && i < 8; ++i) iv[iv_ - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
  }
  if (!has_integrity(algs_.integrity)) {
    ZPBuffer buffers[2] = {{message, length}, {message + length, icv_}};
    return ike_zp_encrypt(cipher_[0], iv, buffers, icv_ != 0 ? 2 : 1, ivOffset, iv_, icv_);
  }
  // Encrypt, then MAC everything from the IKE header to the end of the ciphertext.
  ZPBuffer text{message, length};
  if (int32_t status = ike_zp_encrypt(cipher_[0], iv, &text, 1, ivOffset, iv_, 0); status != 0) return status;
  uint8_t icv[kMaxPrfOutput];
  uint32_t icvLength = sizeof(icv);
  if (int32_t status = ike_zp_transform(integ_[0], message, length); status != 0) return status;
  if (int32_t status = ike_zp_prf(integ_[0], icv, &icvLength); status != 0) return status;
  if (icvLength < icv_) return ZP_ERR_BAD_PARAMETERS;
  std::memcpy(message + length, icv, icv_);
  return 0;
}

int32_t Ike2Vuzaro::unprotectInbound(uint8_t* message, uint32_t ivOffset, uint32_t length) {
  if (message == nullptr || cipher_[1] == 0 || ivOffset > length || length - ivOffset < iv_) {
    return ZP_ERR_BAD_PARAMETERS;
  }
  if (!has_integrity(algs_.integrity)) {
    ZPBuffer buffers[2] = {{message, length}, {message + length, icv_}};
    return ike_zp_decrypt(cipher_[1], message + ivOffset, buffers, icv_ != 0 ? 2 : 1, ivOffset, iv_, icv_);
  }
  uint8_t icv[kMaxPrfOutput];
  uint32_t icvLength = sizeof(icv);
  if (int32_t status = ike_zp_transform(integ_[1], message, length); status != 0) return status;
  if (int32_t status = ike_zp_prf(integ_[1], icv, &icvLength); status != 0) return status;
  if (icvLength < icv_ || CRYPTO_memcmp(icv, message + length, icv_) != 0) return -1;
  ZPBuffer text{message, length};
  return ike_zp_decrypt(cipher_[1], message + ivOffset, &text, 1, ivOffset, iv_, 0);
}

int32_t Ike2Vuzaro::computeSkeyseed(uint64_t sharedSecret, const Ike2Nonces& nonces, uint64_t* out) const {
  if (out == nullptr || nonces.data == nullptr || nonces.initiatorLength > nonces.length) return ZP_ERR_BAD_PARAMETERS;
  const uint32_t fixed = ike_alg_keylen(algs_.prf);
  const uint8_t* key = nonces.data;
  uint32_t keyLength = nonces.length;
  std::vector<uint8_t> halves;
  if (fixed != 0) {
    // A PRF with a fixed key length takes half of it from each nonce. Each nonce must still carry its full
    // strength: at least 128 bits and half the PRF's key (RFC 7296 2.10).
    const uint32_t half = fixed / 2;
    const uint32_t ni = nonces.initiatorLength, nr = nonces.length - nonces.initiatorLength;
    const uint32_t least = std::max<uint32_t>(half, 16);
    if (ni < least || nr < least) return IKE2_KEYS_NONCE_TOO_SHORT;
    halves.assign(nonces.data, nonces.data + half);
    halves.insert(halves.end(), nonces.data + ni, nonces.data + ni + half);
    key = halves.data();
    keyLength = static_cast<uint32_t>(halves.size());
  }
  uint64_t context = 0, derived = 0;
  int32_t status = ike_zp_open_key_bytes(provider_, algs_.prf, IKE2_CTX_PRF, 0, key, keyLength, &context);
  if (status == 0) status = ike_zp_mix_key(context, sharedSecret);
  if (status == 0) status = ike_zp_prf_derive_key(context, &derived);
  if (status == 0) status = ike_zp_reinit(context, derived);
  ike_zp_close(&derived);
  if (status != 0) {
    ike_zp_close(&context);
    return status;
  }
  ike_zp_close(out);
  *out = context;
  return 0;
}

int32_t Ike2Vuzaro::computeRekeySkeyseed(const Ike2Vuzaro& old, uint64_t sharedSecret, const Ike2Nonces& nonces,
                                         const Ike2AdditionalSecrets& additional, uint64_t* out) const {
  if (out == nullptr || nonces.data == nullptr) return ZP_ERR_BAD_PARAMETERS;
  const uint64_t skd = old.skd_;
  if (skd == 0) return ZP_ERR_INVALID_HANDLE;
  int32_t status = ike_zp_mix_key(skd, sharedSecret);
  if (status == 0) status = ike_zp_mix_data(skd, nonces.data, nonces.length);
  if (status == 0) status = mix_secrets(skd, &additional);
  if (status != 0) {
    flush(skd);
    return status;
  }
  uint64_t derived = 0;
  status = ike_zp_prf_derive_key(skd, &derived);
  // SKEYSEED keys this SA's PRF, whose key length may differ from the old one's output.
  if (status == 0) status = open_prf_with(provider_, algs_.prf, derived, out);
  ike_zp_close(&derived);
  return status;
}

int32_t Ike2Vuzaro::deriveIkeKeys(uint64_t skeyseed, const Ike2IkeKeyInput& input, const Ike2Nonces& nonces,
                                  uint64_t (*skp)[2]) {
  if (skeyseed == 0 || nonces.data == nullptr) return ZP_ERR_BAD_PARAMETERS;
  const uint32_t role = input.responder ? 1 : 0;
  uint8_t spis[16];
  std::memcpy(spis, input.responder ? &input.remoteSpi : &input.localSpi, 8);
  std::memcpy(spis + 8, input.responder ? &input.localSpi : &input.remoteSpi, 8);
  closeKeys();
  PrfPlus stream(skeyseed, [&](uint64_t prf) {
    int32_t status = ike_zp_mix_data(prf, nonces.data, nonces.length);
    return status != 0 ? status : ike_zp_mix_data(prf, spis, sizeof(spis));
  });
  int32_t status = 0;
  if (algs_.prf != 0) status = stream.take(provider_, algs_.prf, IKE2_CTX_PRF, 0, &skd_);
  // Key k (0 for the initiator's) of a pair goes to index k XOR role: index 0 is the direction this side sends.
  for (uint32_t k = 0; k < 2 && status == 0 && has_integrity(algs_.integrity); ++k) {
    status = stream.take(provider_, algs_.integrity, IKE2_CTX_INTEGRITY, 0, &integ_[k ^ role]);
  }
  const uint32_t cipherType = ike_cipher_is_aead(algs_.encryption) ? IKE2_CTX_AEAD : IKE2_CTX_CIPHER;
  for (uint32_t k = 0; k < 2 && status == 0 && algs_.encryption != 0; ++k) {
    status = stream.take(provider_, algs_.encryption, cipherType, 0, &cipher_[k ^ role]);
  }
  if (skp != nullptr) {
    for (uint32_t k = 0; k < 2 && status == 0 && algs_.prf != 0; ++k) {
      status = stream.take(provider_, algs_.prf, IKE2_CTX_PRF, 0, &(*skp)[k]);
    }
  }
  if (status != 0) {
    closeKeys();
    if (skp != nullptr) {
      ike_zp_close(&(*skp)[0]);
      ike_zp_close(&(*skp)[1]);
    }
  }
  return status;
}

int32_t Ike2Vuzaro::deriveDirectionKeys(uint64_t key, const uint8_t* seed, uint32_t seedLength, uint32_t direction) {
  if (key == 0 || (seed == nullptr && seedLength != 0) || direction > 1) return ZP_ERR_BAD_PARAMETERS;
  const uint32_t d = direction;
  ike_zp_close(&integ_[d]);
  ike_zp_close(&cipher_[d]);
  PrfPlus stream(key, [&](uint64_t prf) { return seedLength != 0 ? ike_zp_mix_data(prf, seed, seedLength) : 0; });
  int32_t status = 0;
  if (has_integrity(algs_.integrity))
    status = stream.take(provider_, algs_.integrity, IKE2_CTX_INTEGRITY, 0, &integ_[d]);
  const uint32_t cipherType = ike_cipher_is_aead(algs_.encryption) ? IKE2_CTX_AEAD : IKE2_CTX_CIPHER;
  if (status == 0) status = stream.take(provider_, algs_.encryption, cipherType, 0, &cipher_[d]);
  if (status != 0) {
    ike_zp_close(&integ_[d]);
    ike_zp_close(&cipher_[d]);
  }
  return status;
}

int32_t Ike2Vuzaro::exportSkd(std::vector<uint8_t>& out) const {
  // The blob carries a 24-octet header in front of the key octets.
  constexpr uint32_t kBlobHeader = 24;
  uint32_t length = 0;
  int32_t status = ike_zp_export_keyblob(skd_, nullptr, &length);
  if (status != 0) return status;
  std::vector<uint8_t> blob(length);
  status = ike_zp_export_keyblob(skd_, blob.data(), &length);
  if (status == 0 && (length <= kBlobHeader || length > blob.size())) status = ZP_ERR_BAD_PARAMETERS;
  if (status == 0) out.assign(blob.begin() + kBlobHeader, blob.begin() + length);
  if (!blob.empty()) OPENSSL_cleanse(blob.data(), blob.size());
  return status;
}

namespace {

// prf(key, octets) into out, which holds the PRF's output size.
int32_t prf_octets(uint64_t key, const std::vector<Ike2Chunk>& octets, uint8_t* out, uint32_t* length) {
  for (const Ike2Chunk& chunk : octets) {
    if (chunk.data == nullptr && chunk.length != 0) return ZP_ERR_BAD_PARAMETERS;
    if (chunk.length == 0) continue;
    if (int32_t status = ike_zp_transform(key, chunk.data, chunk.length); status != 0) return status;
  }
  return ike_zp_prf(key, out, length);
}

}  // namespace

int32_t Ike2Vuzaro::computeAuth(const Ike2AuthCredential& credential, const Ike2AuthInput& input, uint64_t skp,
                                uint8_t* out, uint32_t length) const {
  if (out == nullptr && length != 0) return ZP_ERR_BAD_PARAMETERS;
  uint8_t value[kMaxPrfOutput];
  uint32_t valueLength = sizeof(value);
  int32_t status = 0;
  if (input.resumed) {
    status = prf_octets(skp, input.octets, value, &valueLength);
  } else {
    // K = prf(secret, "Key Pad for IKEv2"); AUTH = prf(K, octets).
    uint64_t own = 0, secret = 0;
    if (credential.kind == IKE2_CRED_NAMED_PSK) {
      status = ike_zp_open_named_psk(provider_, algs_.prf, IKE2_CTX_PRF, 0, credential.pskName, &own);
      if (status == ZP_ERR_KEY_NOT_FOUND && input.logLevel >= 1) {
        IkeSaRef ref = input.logRef;
        ref.log_level = static_cast<uint16_t>(input.logLevel);
        ike_log_event(ref, IKE_ATTR_TEXT, kMsgPskNotFound, credential.pskName != nullptr ? credential.pskName : "");
      }
      if (status != 0) return status;
      secret = own;
    } else if (credential.kind == IKE2_CRED_OWN_KEY && credential.keyContext != 0) {
      secret = credential.keyContext;
    } else {
      // A kind-1 credential without a key of its own would be keyed with SK_p, which anyone who ran IKE_SA_INIT
      // knows.
      return IKE2_KEYS_UNKNOWN_CREDENTIAL;
    }
    uint64_t pad = 0, k = 0;
    status = ike_zp_mix_data(secret, kKeyPad, kKeyPadLength);
    if (status == 0)
      status = ike_zp_prf_derive_key(secret, &pad);
    else
      flush(secret);
    if (status == 0) status = open_prf_with(provider_, algs_.prf, pad, &k);
    ike_zp_close(&pad);
    ike_zp_close(&own);
    if (status == 0) status = prf_octets(k, input.octets, value, &valueLength);
    ike_zp_close(&k);
  }
  if (status == 0 && length != 0) {
    std::memcpy(out, value, std::min(length, valueLength));
    if (length > valueLength) std::memset(out + valueLength, 0, length - valueLength);
  }
  OPENSSL_cleanse(value, sizeof(value));
  return status;
}

int32_t Ike2Vuzaro::verifyAuth(const Ike2AuthCredential& credential, const Ike2AuthInput& input, uint64_t skp,
                               const uint8_t* received, uint32_t length, bool* matches) const {
  if (matches == nullptr || (received == nullptr && length != 0)) return ZP_ERR_BAD_PARAMETERS;
  *matches = false;
  std::vector<uint8_t> expected(length);
  const int32_t status = computeAuth(credential, input, skp, expected.data(), length);
  if (status == 0) {
    // A received value of another length than the PRF's output never matches.
    *matches = length == prfOutput() && length != 0 && CRYPTO_memcmp(expected.data(), received, length) == 0;
  }
  OPENSSL_cleanse(expected.data(), expected.size());
  return status;
}

int32_t Ike2Vuzaro::deriveChildKeys(Ike2ChildSaRecords& records, uint64_t sharedSecret, const Ike2Nonces& nonces,
                                    const Ike2AdditionalSecrets* additional, bool responder,
                                    const Ike2ChildKeyFlags& flags) const {
  if (skd_ == 0) return ZP_ERR_INVALID_HANDLE;
  if (nonces.data == nullptr) return ZP_ERR_BAD_PARAMETERS;
  PrfPlus stream(skd_, [&](uint64_t prf) {
    int32_t status = sharedSecret != 0 ? ike_zp_mix_key(prf, sharedSecret) : 0;
    if (status == 0) status = ike_zp_mix_data(prf, nonces.data, nonces.length);
    if (status == 0) status = mix_secrets(prf, additional);
    return status;
  });
  for (auto& record : records) record.closeKeys();
  const uint32_t role = responder ? 1 : 0;
  int32_t status = 0;
  // Initiator-to-responder keys first; direction index 0 is outbound.
  for (uint32_t pass = 0; pass < 2 && status == 0; ++pass) {
    const uint32_t index = role ^ pass;
    Ike2ChildSaRecord& ah = records[IKE2_CHILD_AH];
    if (ah.first != 0) {
      status = stream.take(provider_, ah.first, IKE2_CTX_INTEGRITY, flags[IKE2_CHILD_AH], &ah.keys[index][0]);
    }
    Ike2ChildSaRecord& esp = records[IKE2_CHILD_ESP];
    if (status == 0 && esp.first != 0) {
      const uint32_t type = ike_cipher_is_aead(esp.first) ? IKE2_CTX_AEAD : IKE2_CTX_CIPHER;
      status = stream.take(provider_, esp.first, type, flags[IKE2_CHILD_ESP], &esp.keys[index][0]);
      if (status == 0 && has_integrity(esp.second)) {
        status = stream.take(provider_, esp.second, IKE2_CTX_INTEGRITY, flags[IKE2_CHILD_ESP], &esp.keys[index][1]);
      }
    }
    Ike2ChildSaRecord& ipcomp = records[IKE2_CHILD_IPCOMP];
    if (status == 0 && ipcomp.first != 0) {
      status = ike_zp_open_key_bytes(provider_, ipcomp.first, IKE2_CTX_COMPRESSION, flags[IKE2_CHILD_IPCOMP], nullptr,
                                     0, &ipcomp.keys[index][0]);
    }
  }
  if (status != 0) {
    for (auto& record : records) record.closeKeys();
  }
  return status;
}

int32_t Ike2Vuzaro::computeMacedId(uint64_t skp, const uint8_t head[4], const uint8_t* id, uint32_t idLength,
                                   std::vector<uint8_t>& out) const {
  if (head == nullptr || (id == nullptr && idLength != 0)) return ZP_ERR_BAD_PARAMETERS;
  uint8_t value[kMaxPrfOutput];
  uint32_t valueLength = sizeof(value);
  int32_t status = ike_zp_transform(skp, head, 4);
  if (status == 0 && idLength != 0) status = ike_zp_transform(skp, id, idLength);
  if (status == 0) status = ike_zp_prf(skp, value, &valueLength);
  if (status == 0) out.assign(value, value + valueLength);
  return status;
}

int32_t Ike2Vuzaro::mixPpkIntoSkd(const char* ppkName) { return ike2_ppk_mix_key(algs_.prf, &skd_, ppkName); }
