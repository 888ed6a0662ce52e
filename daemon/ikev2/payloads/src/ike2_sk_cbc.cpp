/*
 * Protects IKEv2 messages with a CBC cipher and a separate HMAC, encrypting first and then
 * authenticating the result. A successful open yields one object with two sides, out_ for sending
 * and in_ for receiving, each with its own cipher and MAC contexts. Both directions work in place
 * on a whole message laid out as clear headers, IV, data and ICV, where iv_offset locates the IV
 * and length includes the ICV. Receiving runs the same steps backwards: the MAC is checked before
 * the data is decrypted.
 */
#include <ikev2/payloads/ike2_sk.h>

#include <ike/crypto_adapter.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace {

// The key-bytes type the adapter opens raw key material with (the context takes its key from it).
constexpr IkeAlgId kRawKeyType = 0x07005000;
constexpr uint32_t kCipherUsage = 65;
constexpr uint32_t kMacUsage = 64;

bool is_hmac_integrity(IkeAlgId id) {
  const IkeAlgRow* row = ike_alg_find(IKE_FAMILY_INTEGRITY, id);
  return row != nullptr && ike_alg_mode(row->id) == IKE_MODE_HMAC;
}

// Opens a context of the given id over key bytes: raw key, key material, context.
bool open_context(IkeAlgId id, uint32_t usage, const uint8_t* key, uint32_t length, uint64_t* raw, uint64_t* keymat,
                  uint64_t* context) {
  // The chain stops at the first step that fails, and handles opened until then stay in the
  // caller's variables. They belong to the cipher object, so its destructor closes them when open
  // gives up.
  return ike_zp_open_key_bytes(0, kRawKeyType, 5, 0, key, length, raw) == 0 && ike_zp_open_keymat(*raw, keymat) == 0 &&
         ike_zp_keymat_append_key(*keymat, *raw) == 0 && ike_zp_open_handle(0, id, usage, 0, *keymat, context) == 0;
}

}  // namespace

std::unique_ptr<Ike2ZpCbcHmacCipher> Ike2ZpCbcHmacCipher::open(IkeAlgId cipher_id, IkeAlgId integrity_id,
                                                               const uint8_t* out_key, const uint8_t* in_key,
                                                               uint32_t key_length, const uint8_t* out_auth_key,
                                                               const uint8_t* in_auth_key, uint32_t auth_key_length) {
  // Key lengths must match the algorithm exactly; the tests against zero also refuse an algorithm
  // for which no key size is known.
  if (ike_cipher_is_aead(cipher_id) || ike_cipher_name(cipher_id, nullptr) == nullptr ||
      key_length != ike_alg_key_size(cipher_id) || key_length == 0 || !is_hmac_integrity(integrity_id) ||
      auth_key_length != ike_alg_key_size(integrity_id) || auth_key_length == 0)
    return nullptr;
  std::unique_ptr<Ike2ZpCbcHmacCipher> cipher(new Ike2ZpCbcHmacCipher());
  // At least 1, because encrypt and decrypt divide by block_.
  cipher->block_ = std::max<uint32_t>(ike_cipher_block_size(cipher_id), 1);
  cipher->iv_ = ike_cipher_iv_size(cipher_id);
  cipher->icv_ = ike_alg_output_size(integrity_id);
  // CBC needs a whole block of IV; the ICV must fit the adapter's MAC output.
  if (cipher->iv_ != cipher->block_ || cipher->icv_ == 0 || cipher->icv_ > 64) return nullptr;
  // Each side's material holds the cipher's raw key and key material in 0 and 1, and the MAC's in
  // 2 and 3.
  const struct {
    Side* side;
    const uint8_t* key;
    const uint8_t* auth;
  } sides[2] = {{&cipher->out_, out_key, out_auth_key}, {&cipher->in_, in_key, in_auth_key}};
  for (const auto& s : sides) {
    uint64_t* m = s.side->material;
    if (!open_context(cipher_id, kCipherUsage, s.key, key_length, &m[0], &m[1], &s.side->cipher) ||
        !open_context(integrity_id, kMacUsage, s.auth, auth_key_length, &m[2], &m[3], &s.side->mac))
      return nullptr;
  }
  return cipher;
}

Ike2ZpCbcHmacCipher::~Ike2ZpCbcHmacCipher() {
  for (Side* side : {&out_, &in_}) {
    // Contexts go before the key material they were opened over, and the material goes in reverse
    // order of opening.
    ike_zp_close(&side->cipher);
    ike_zp_close(&side->mac);
    for (int i = 3; i >= 0; --i) ike_zp_close(&side->material[i]);
  }
}

int32_t Ike2ZpCbcHmacCipher::encrypt(uint8_t* message, uint32_t iv_offset, uint32_t length) {
  // The data must already be padded to whole blocks. With iv_offset 32, a 16-octet IV, a 16-octet
  // ICV and length 112, the data is 48 octets, three blocks of 16.
  if (iv_offset + iv_ + icv_ > length || (length - icv_ - iv_offset - iv_) % block_ != 0) return 1;
  uint8_t* iv = message + iv_offset;
  ike_random(iv, iv_);
  ZPBuffer buffer = {message, length - icv_};
  if (const int32_t code = ike_zp_encrypt(out_.cipher, iv, &buffer, 1, iv_offset, iv_, 0); code != 0) return code;
  // The MAC covers everything from the start of the message through the ciphertext, so it has to
  // run after the encryption.
  if (const int32_t code = ike_zp_transform(out_.mac, message, length - icv_); code != 0) return code;
  uint32_t produced = icv_;
  if (const int32_t code = ike_zp_prf(out_.mac, message + length - icv_, &produced); code != 0) return code;
  return produced == icv_ ? 0 : 1;
}

int32_t Ike2ZpCbcHmacCipher::decrypt(uint8_t* message, uint32_t iv_offset, uint32_t length) {
  if (iv_offset + iv_ + icv_ > length) return -1;
  // Large enough because open refuses an ICV above 64 octets.
  uint8_t icv[64];
  uint32_t produced = sizeof(icv);
  if (const int32_t code = ike_zp_transform(in_.mac, message, length - icv_); code != 0) return code;
  if (const int32_t code = ike_zp_prf(in_.mac, icv, &produced); code != 0) return code;
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
  // how much of a forged ICV was right.
  if (produced != icv_ || CRYPTO_memcmp(icv, message + length - icv_, icv_) != 0) return -1;
  // A verified message whose data is no whole number of blocks was framed wrongly by the peer: as tampered.
  if ((length - icv_ - iv_offset - iv_) % block_ != 0) return -1;
  ZPBuffer buffer = {message, length - icv_};
  return ike_zp_decrypt(in_.cipher, message + iv_offset, &buffer, 1, iv_offset, iv_, 0);
}
