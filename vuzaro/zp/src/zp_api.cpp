// The zp_vpn_app_* operations: providers, key exchange, key objects, key material, PRF mixing and
// derivation, keyed contexts with their cipher entries, key blobs and algorithm names.
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include <zp/alg_vocabulary.h>

#include "zp_internal.h"

using namespace zp;

namespace {

// Longest key, secret or PRF input an object takes.
constexpr size_t kMaxKeyBytes = 64 * 1024;
// Bounds both the pending input of a PRF object and the stream of a key material object: 1 MiB
// each.
constexpr size_t kMaxPending = 1024 * 1024;

bool valid_usage(uint32_t usage) {
  switch (usage) {
    case ZP_USE_CIPHER:
    case ZP_USE_COMPRESSION:
    case ZP_USE_HASH:
    case ZP_USE_KEYEXCHANGE:
    case ZP_USE_PRF:
    case ZP_USE_MAC:
    case ZP_USE_AEAD:
      return true;
    default:
      return false;
  }
}

// A provider argument: 0 (none) or a live provider.
bool provider_ok(ZPHandle provider) { return provider == 0 || find_as<Provider>(provider, Kind::Provider) != nullptr; }

// Hands the object to the handle table. Handle 0 means that nothing was registered; the caller's
// output is then left untouched and the object is not kept here.
int32_t add(std::shared_ptr<Object> object, ZPHandle* out) {
  const ZPHandle handle = register_object(std::move(object));
  if (handle == 0) return ZP_ERR_NOT_INITIALIZED;
  *out = handle;
  return ZP_OK;
}

// The usage starts as the record's Type; callers producing plain derived keys reset it to 0
// afterwards. No MAC or cipher is built here.
std::shared_ptr<Key> new_key(const ZPAlgRecord& alg, const uint8_t* bytes, size_t length) {
  auto key = std::make_shared<Key>();
  key->alg = alg;
  key->usage = alg.Type;
  key->bytes = SecretBytes(bytes, length);
  return key;
}

// Builds the MAC or cipher of a key on its first use.
int32_t build_mac(Key& key) {
  // The existing MAC must be kept, not rebuilt: it holds the message bytes fed by earlier
  // ZP_Transform calls.
  if (key.mac) return ZP_OK;
  key.mac = make_mac(key.alg.Id, key.alg.Mode, key.bytes.data(), key.bytes.size());
  return key.mac ? ZP_OK : ZP_ERR_NOT_SUPPORTED;
}

// The salt is the tail of the key bytes: with 20 bytes and ExtraKeyLength 4, the first 16 are the
// cipher key and the last 4 the salt. A salt longer than the bytes is refused first, because the
// subtraction would wrap.
int32_t build_cipher(Key& key) {
  if (key.cipher) return ZP_OK;
  const size_t salt = key.alg.ExtraKeyLength;
  if (salt > key.bytes.size()) return ZP_ERR_BAD_PARAMETERS;
  int32_t status = ZP_ERR_NOT_SUPPORTED;
  key.cipher = make_cipher(key.alg.Id, key.alg.Mode, key.alg.OutputLength, key.bytes.data(), key.bytes.size() - salt,
                           salt, &status);
  return key.cipher ? ZP_OK : status;
}

// Shared body of both cipher entries. The control word packs the text start and the ICV length:
// 0x00180400 gives start 24 (0x18) and ICV 16 (0x400 >> 6). With an 8-byte IV, the associated data
// is then bytes 0 to 15, and the 8 bytes before the text belong to neither part. The mask keeps
// multiples of 4 up to 1020.
int32_t crypt(bool enc, ZPHandle context, ZPBuffer* buffers, uint32_t count, const uint8_t* iv, uint32_t* control,
              void* out) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  auto key = find_as<Key>(context, Kind::Key);
  if (!key) return ZP_ERR_INVALID_HANDLE;
  if (control == nullptr) return ZP_ERR_BAD_PARAMETERS;
  if (const int32_t s = build_cipher(*key); s != ZP_OK) return s;
  // Without buffers the whole control word is a byte count, not packed fields, so this case must
  // be handled before they are split. A count of 0 succeeds and writes nothing.
  if (count == 0) {
    // A value derived from the context: its keystream.
    if (!enc || out == nullptr) return ZP_ERR_BAD_PARAMETERS;
    if (*control == 0) return ZP_OK;
    return key->cipher->keystream(static_cast<uint8_t*>(out), *control);
  }
  if (buffers == nullptr || count > 2 || buffers[0].data == nullptr) return ZP_ERR_BAD_PARAMETERS;
  const uint32_t start = *control >> 16;
  const uint32_t icv_length = (*control >> 6) & 0x3FC;
  const size_t iv_length = key->cipher->iv_size();
  // A start below the IV length would make the associated data length wrap. A start equal to the
  // buffer length is accepted and means an empty text.
  if (start > buffers[0].length || start < iv_length) return ZP_ERR_BAD_PARAMETERS;
  if (iv == nullptr && iv_length != 0) return ZP_ERR_BAD_PARAMETERS;
  uint8_t* icv = nullptr;
  // The ICV buffer may be longer than needed. When the ICV length is 0, a second buffer is
  // ignored.
  if (icv_length != 0) {
    if (count < 2 || buffers[1].data == nullptr || buffers[1].length < icv_length) return ZP_ERR_BAD_PARAMETERS;
    icv = buffers[1].data;
  }
  // Used only by ciphers whose IV size is 0, since a null IV was refused for the others; they get
  // a valid pointer instead of null.
  static const uint8_t no_iv[16] = {};
  const uint8_t* use_iv = iv != nullptr ? iv : no_iv;
  uint8_t* text = buffers[0].data + start;
  const size_t text_length = buffers[0].length - start;
  const size_t aad_length = start - iv_length;
  if (enc) return key->cipher->encrypt(buffers[0].data, aad_length, text, text_length, use_iv, icv, icv_length);
  return key->cipher->decrypt(buffers[0].data, aad_length, text, text_length, use_iv, icv, icv_length);
}

}  // namespace

int32_t zp_vpn_app_open_provider(const ZPAlgRecord* alg, uint32_t count, ZPHandle* out, uint32_t /*flags*/) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  if (alg == nullptr || out == nullptr || count != 1 || !valid_usage(alg->Type)) return ZP_ERR_BAD_PARAMETERS;
  // The method is built only to learn whether the Id is known and is dropped at once; each context
  // later makes its own in zp_vpn_app_open_dh.
  if (alg->Type == ZP_USE_KEYEXCHANGE && !make_key_exchange(alg->Id)) return ZP_ERR_ALG_NOT_FOUND;
  auto provider = std::make_shared<Provider>();
  provider->alg = *alg;
  return add(provider, out);
}

int32_t zp_vpn_app_close_provider(ZPHandle provider) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  // The kind is checked before the removal, so that a key or context handle passed here is refused
  // and stays open.
  if (!find_as<Provider>(provider, Kind::Provider)) return ZP_ERR_INVALID_HANDLE;
  return take_object(provider) ? ZP_OK : ZP_ERR_INVALID_HANDLE;
}

// The provider is only checked, not stored: the context keeps its own copy of the record and its
// own method object.
int32_t zp_vpn_app_open_dh(ZPHandle provider, const ZPAlgRecord* alg, ZPHandle* out, uint32_t flags) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  if (!provider_ok(provider)) return ZP_ERR_INVALID_HANDLE;
  if (alg == nullptr || out == nullptr || alg->Type != ZP_USE_KEYEXCHANGE) return ZP_ERR_BAD_PARAMETERS;
  auto context = std::make_shared<KeyExchangeContext>();
  context->alg = *alg;
  context->flags = flags;
  context->method = make_key_exchange(alg->Id);
  if (!context->method) return ZP_ERR_ALG_NOT_FOUND;
  return add(context, out);
}

int32_t zp_vpn_app_generate_dh(ZPHandle handle) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  auto context = find_as<KeyExchangeContext>(handle, Kind::KeyExchange);
  if (!context) return ZP_ERR_INVALID_HANDLE;
  const int32_t status = context->method->generate();
  // Set only on success. The public value and the derivation are refused until this flag is set.
  if (status == ZP_OK) context->generated = true;
  return status;
}

int32_t zp_vpn_app_set_dh_param(ZPHandle handle, uint32_t param, const void* data, uint32_t length) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  auto context = find_as<KeyExchangeContext>(handle, Kind::KeyExchange);
  if (!context) return ZP_ERR_INVALID_HANDLE;
  if (data == nullptr) return ZP_ERR_BAD_PARAMETERS;
  const int32_t status = context->method->set_param(param, static_cast<const uint8_t*>(data), length);
  // A private value supplied by the caller counts as a key pair, just like a generated one; the
  // other parameters alone do not.
  if (status == ZP_OK && param == ZP_DH_PARAM_PRIVATE) context->generated = true;
  return status;
}

int32_t zp_vpn_app_get_public_dh(ZPHandle handle, void* buffer, uint32_t* length) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  auto context = find_as<KeyExchangeContext>(handle, Kind::KeyExchange);
  if (!context) return ZP_ERR_INVALID_HANDLE;
  if (length == nullptr) return ZP_ERR_BAD_PARAMETERS;
  if (!context->generated) return ZP_ERR_CANT_GET_VALUE;
  std::vector<uint8_t> value;
  if (const int32_t s = context->method->public_value(value); s != ZP_OK) return s;
  // Usual two-step use: a null buffer returns the length with success, a short one returns the
  // length with an error, and in both cases nothing is copied.
  if (buffer == nullptr) {
    *length = static_cast<uint32_t>(value.size());
    return ZP_OK;
  }
  if (*length < value.size()) {
    *length = static_cast<uint32_t>(value.size());
    return ZP_ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, value.data(), value.size());
  *length = static_cast<uint32_t>(value.size());
  return ZP_OK;
}

int32_t zp_vpn_app_derive_dh(ZPHandle handle, const void* peer, uint32_t length, ZPHandle* out_key) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  auto context = find_as<KeyExchangeContext>(handle, Kind::KeyExchange);
  if (!context) return ZP_ERR_INVALID_HANDLE;
  if (peer == nullptr || out_key == nullptr || length == 0) return ZP_ERR_BAD_PARAMETERS;
  if (!context->generated) return ZP_ERR_CANT_GET_KEY;
  SecretBytes secret;
  if (const int32_t s = context->method->derive(static_cast<const uint8_t*>(peer), length, secret); s != ZP_OK)
    return s;
  // The secret's key object inherits the method's record, so its Type stays key exchange; only the
  // key length is replaced by the secret's real size.
  ZPAlgRecord alg = context->alg;
  alg.KeyLength = static_cast<uint32_t>(secret.size());
  return add(new_key(alg, secret.data(), secret.size()), out_key);
}

// Null bytes with length 0 make an empty key. Apart from engine keys, nothing is built here, so a
// key that does not fit its algorithm is reported at first use, unlike in zp_vpn_app_open_hndl.
int32_t zp_vpn_app_open_str(ZPHandle provider, const ZPAlgRecord* alg, const void* bytes, uint32_t length,
                            uint32_t flags, ZPHandle* out) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  if (!provider_ok(provider)) return ZP_ERR_INVALID_HANDLE;
  if (alg == nullptr || out == nullptr || (bytes == nullptr && length != 0) || length > kMaxKeyBytes ||
      !valid_usage(alg->Type))
    return ZP_ERR_BAD_PARAMETERS;
  if (flags & kOpenForEngine) return open_kernel_key(*alg, static_cast<const uint8_t*>(bytes), length, out);
  return add(new_key(*alg, static_cast<const uint8_t*>(bytes), length), out);
}

// Cuts the next key from the stream and moves its read position. With KeyLength 16 and
// ExtraKeyLength 4, one call uses 20 bytes and the following call starts right behind them, so the
// order in which contexts are opened decides which key each one gets.
int32_t zp_vpn_app_open_hndl(ZPHandle provider, const ZPAlgRecord* alg, ZPHandle keymat, uint32_t flags,
                             ZPHandle* out) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  if (!provider_ok(provider)) return ZP_ERR_INVALID_HANDLE;
  auto material = find_as<KeyMaterial>(keymat, Kind::KeyMaterial);
  if (!material) return ZP_ERR_INVALID_HANDLE;
  if (alg == nullptr || out == nullptr || !valid_usage(alg->Type)) return ZP_ERR_BAD_PARAMETERS;
  size_t need = static_cast<size_t>(alg->KeyLength) + alg->ExtraKeyLength;
  // A PRF without sizes takes its output length (the key length RFC 7296 gives it).
  if (need == 0 && alg->Mode == IKE_MODE_HMAC) need = prf_output_size(alg->Id);
  // Only the NULL cipher opens without key bytes.
  if ((need == 0 && alg->Id != IKE_TYPE_NULL) || need > kMaxKeyBytes) return ZP_ERR_BAD_PARAMETERS;
  // This cannot wrap: the position moves only by amounts that passed this check, and the stream
  // only grows.
  if (material->bytes.size() - material->taken < need) return ZP_ERR_CANT_GET_KEY;
  if (flags & kOpenForEngine) {
    const int32_t status = open_kernel_key(*alg, material->bytes.data() + material->taken, need, out);
    // The position moves only when the driver accepted the key, so a failed open leaves the same
    // bytes for the next attempt.
    if (status == ZP_OK) material->taken += need;
    return status;
  }
  auto key = new_key(*alg, material->bytes.data() + material->taken, need);
  // Combined modes and ciphers are built now, so a key that does not fit its algorithm fails here.
  int32_t status = ZP_OK;
  // GMAC is tested by mode ahead of the MAC usage, because it is built as a cipher even when
  // opened as a MAC.
  if (alg->Type == ZP_USE_CIPHER || alg->Type == ZP_USE_AEAD || alg->Mode == IKE_MODE_GMAC) {
    status = build_cipher(*key);
  } else if (alg->Type == ZP_USE_MAC || alg->Type == ZP_USE_PRF || alg->Type == ZP_USE_HASH) {
    status = build_mac(*key);
  }
  if (status != ZP_OK) return status;
  material->taken += need;
  return add(key, out);
}

// The PRF handle is only checked. The stream starts empty and is filled by
// zp_vpn_app_keymat_append_key.
int32_t zp_vpn_app_open_keymat(ZPHandle prf, ZPHandle* out) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  if (!find_as<Key>(prf, Kind::Key)) return ZP_ERR_INVALID_HANDLE;
  if (out == nullptr) return ZP_ERR_BAD_PARAMETERS;
  return add(std::make_shared<KeyMaterial>(), out);
}

// Counts all bytes ever appended, including those already taken by contexts, so it is not the
// amount left. An invalid handle gives 0, like an empty stream.
uint32_t zp_vpn_app_keymat_len(ZPHandle keymat) {
  auto material = find_as<KeyMaterial>(keymat, Kind::KeyMaterial);
  return material ? static_cast<uint32_t>(material->bytes.size()) : 0;
}

int32_t zp_vpn_app_keymat_append_key(ZPHandle keymat, ZPHandle key_handle) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  auto material = find_as<KeyMaterial>(keymat, Kind::KeyMaterial);
  auto key = find_as<Key>(key_handle, Kind::Key);
  if (!material || !key) return ZP_ERR_INVALID_HANDLE;
  // Refused as a whole when the limit would be passed; no part of the key is appended.
  if (material->bytes.size() + key->bytes.size() > kMaxPending) return ZP_ERR_BAD_PARAMETERS;
  material->bytes.append(key->bytes.data(), key->bytes.size());
  return ZP_OK;
}

int32_t zp_vpn_app_mix_key(ZPHandle prf, ZPHandle key_handle) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  auto target = find_as<Key>(prf, Kind::Key);
  auto key = find_as<Key>(key_handle, Kind::Key);
  if (!target || !key) return ZP_ERR_INVALID_HANDLE;
  if (target->pending.size() + key->bytes.size() > kMaxPending) return ZP_ERR_BAD_PARAMETERS;
  // Mixing a key into itself reads a copy.
  const SecretBytes copy = key->bytes;
  target->pending.append(copy.data(), copy.size());
  return ZP_OK;
}

int32_t zp_vpn_app_mix_data(ZPHandle prf, const void* data, uint32_t length) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  auto target = find_as<Key>(prf, Kind::Key);
  if (!target) return ZP_ERR_INVALID_HANDLE;
  if (data == nullptr && length != 0) return ZP_ERR_BAD_PARAMETERS;
  if (target->pending.size() + length > kMaxPending) return ZP_ERR_BAD_PARAMETERS;
  target->pending.append(static_cast<const uint8_t*>(data), length);
  return ZP_OK;
}

// Runs the PRF over everything mixed in since the last derivation, under the object's own key,
// which stays in place for further rounds. For chained output the caller mixes the previous result
// back in before the next call.
int32_t zp_vpn_app_prf_derive_key(ZPHandle prf, ZPHandle* out) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  auto key = find_as<Key>(prf, Kind::Key);
  if (!key) return ZP_ERR_INVALID_HANDLE;
  if (out == nullptr) return ZP_ERR_BAD_PARAMETERS;
  SecretBytes output;
  if (!prf_once(key->alg.Id, key->bytes.data(), key->bytes.size(), key->pending.data(), key->pending.size(), output))
    return ZP_ERR_NOT_SUPPORTED;
  // Wiped only after success: a failed derivation keeps its input, and a successful one starts the
  // next input empty.
  key->pending.wipe();
  ZPAlgRecord alg = key->alg;
  alg.KeyLength = static_cast<uint32_t>(output.size());
  auto derived = new_key(alg, output.data(), output.size());
  // Marks a plain key: zp_vpn_app_context_usage answers 0 for it although its record keeps the
  // PRF's Type.
  derived->usage = 0;
  return add(derived, out);
}

// Input already mixed into the PRF object is not carried over; only the key and its record are.
int32_t zp_vpn_app_prf_get_key(ZPHandle prf, ZPHandle* out) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  auto key = find_as<Key>(prf, Kind::Key);
  if (!key) return ZP_ERR_INVALID_HANDLE;
  if (out == nullptr) return ZP_ERR_BAD_PARAMETERS;
  auto copy = new_key(key->alg, key->bytes.data(), key->bytes.size());
  copy->usage = 0;
  return add(copy, out);
}

int32_t zp_vpn_app_reinit(ZPHandle context, ZPHandle key_handle) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  auto target = find_as<Key>(context, Kind::Key);
  auto key = find_as<Key>(key_handle, Kind::Key);
  if (!target || !key) return ZP_ERR_INVALID_HANDLE;
  // Taken before the target changes, so the key and the context may be the same handle.
  const SecretBytes bytes = key->bytes;
  // Noted before the reset, because it decides what is rebuilt. A context already in use is
  // rebuilt at once, so an unfit key fails here; one never used stays unbuilt until its first use.
  // The target's record is kept, so the new key is split by the old salt length.
  const bool had_cipher = static_cast<bool>(target->cipher);
  const bool had_mac = static_cast<bool>(target->mac);
  target->bytes = bytes;
  target->pending.wipe();
  target->cipher.reset();
  target->mac.reset();
  if (had_cipher) return build_cipher(*target);
  if (had_mac) return build_mac(*target);
  return ZP_OK;
}

int32_t zp_vpn_app_export_keyblob(ZPHandle key_handle, void* buffer, uint32_t* length) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  // A key for the packet engine exports its instance's 8-byte context, the SA add record's key blob.
  if (auto engine = find_as<KernelKey>(key_handle, Kind::KernelKey)) {
    if (length == nullptr) return ZP_ERR_BAD_PARAMETERS;
    // A null buffer is a size query and succeeds; a real one with less than 8 bytes of room is an
    // error. Both report 8.
    if (buffer == nullptr || *length < 8) {
      const bool ask = buffer == nullptr;
      *length = 8;
      return ask ? ZP_OK : ZP_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, &engine->context, 8);
    *length = 8;
    return ZP_OK;
  }
  auto key = find_as<Key>(key_handle, Kind::Key);
  if (!key) return ZP_ERR_INVALID_HANDLE;
  if (length == nullptr) return ZP_ERR_BAD_PARAMETERS;
  // A salt length larger than the stored bytes is exported as 0 rather than letting the key length
  // wrap. For 20 bytes with a 4-byte salt, the header says 16 and 4 and the blob takes 24 + 20 =
  // 44 bytes.
  const uint32_t salt = key->alg.ExtraKeyLength <= key->bytes.size() ? key->alg.ExtraKeyLength : 0;
  const uint32_t key_bytes = static_cast<uint32_t>(key->bytes.size()) - salt;
  const uint32_t needed = 24 + static_cast<uint32_t>(key->bytes.size());
  if (buffer == nullptr) {
    *length = needed;
    return ZP_OK;
  }
  if (*length < needed) {
    *length = needed;
    return ZP_ERR_BUFFER_TOO_SMALL;
  }
  const uint32_t header[6] = {0x4B425A50u, key->alg.Id, key->alg.Type, key->alg.Mode, key_bytes, salt};
  auto* out = static_cast<uint8_t*>(buffer);
  // Written low byte first regardless of the host's byte order, so the magic begins with 0x50.
  for (int i = 0; i < 6; ++i) {
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(header[i] >> (8 * b));
  }
  // Key and salt already lie one behind the other, so one copy moves both. An empty key skips it,
  // since memcpy must not get a null pointer even for length 0.
  if (key->bytes.size() != 0) std::memcpy(out + 24, key->bytes.data(), key->bytes.size());
  *length = needed;
  return ZP_OK;
}

int32_t zp_vpn_app_close(ZPHandle handle) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  auto object = find_object(handle);
  // Providers are refused here and have their own close call; every other kind is accepted.
  if (!object || object->kind == Kind::Provider) return ZP_ERR_INVALID_HANDLE;
  return take_object(handle) ? ZP_OK : ZP_ERR_INVALID_HANDLE;
}

int32_t zp_vpn_app_close_taken(ZPHandle handle) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  // Must come before the close, as the handle no longer leads to the object afterwards. Handles of
  // other kinds pass straight on.
  if (auto engine = find_as<KernelKey>(handle, Kind::KernelKey)) engine->context = 0;
  return zp_vpn_app_close(handle);
}

uint32_t zp_vpn_app_context_usage(ZPHandle context) {
  auto key = find_as<Key>(context, Kind::Key);
  return key ? key->usage : 0;
}

int32_t ZP_Transform(ZPHandle context, const void* data, uint32_t length, void* out, uint32_t* out_length,
                     uint32_t /*flags*/) {
  if (!started()) return ZP_ERR_NOT_INITIALIZED;
  auto key = find_as<Key>(context, Kind::Key);
  if (!key) return ZP_ERR_INVALID_HANDLE;
  if ((data == nullptr && length != 0) || (out != nullptr && out_length == nullptr)) return ZP_ERR_BAD_PARAMETERS;
  if (const int32_t s = build_mac(*key); s != ZP_OK) return s;
  // The data is fed before the room for the output is checked. After ZP_ERR_BUFFER_TOO_SMALL the
  // caller must therefore repeat the call with length 0, or the last piece would count twice.
  if (length != 0 && !key->mac->update(static_cast<const uint8_t*>(data), length)) return ZP_ERR_INTERNAL;
  if (out == nullptr) return ZP_OK;
  // An integrity algorithm gives its ICV: the MAC truncated to the descriptor's output length.
  const size_t full = key->mac->size();
  // With a 20-byte MAC, an output length of 12 gives 12 bytes; 0, or anything from 20 up, gives
  // all 20.
  const size_t size = key->alg.OutputLength != 0 && key->alg.OutputLength < full ? key->alg.OutputLength : full;
  if (*out_length < size) {
    *out_length = static_cast<uint32_t>(size);
    return ZP_ERR_BUFFER_TOO_SMALL;
  }
  // The MAC is finished into a local buffer because it is written in full, while the caller may
  // have room only for the truncated part. The untruncated value is wiped afterwards.
  uint8_t mac[64];
  if (full > sizeof(mac) || !key->mac->final(mac)) return ZP_ERR_INTERNAL;
  std::memcpy(out, mac, size);
  OPENSSL_cleanse(mac, sizeof(mac));
  *out_length = static_cast<uint32_t>(size);
  return ZP_OK;
}

int32_t zp_vpn_app_encrypt(ZPHandle context, ZPBuffer* buffers, uint32_t count, const uint8_t* iv, uint32_t* control,
                           void* out) {
  return crypt(true, context, buffers, count, iv, control, out);
}

int32_t zp_vpn_app_decrypt(ZPHandle context, ZPBuffer* buffers, uint32_t count, const uint8_t* iv, uint32_t* control,
                           void* out) {
  return crypt(false, context, buffers, count, iv, control, out);
}

int32_t zp_vpn_app_str2algorithm(const char* name, uint32_t* type, uint32_t* mode, uint32_t* icv_length,
                                 uint32_t* key_length) {
  if (name == nullptr || type == nullptr || mode == nullptr || icv_length == nullptr || key_length == nullptr)
    return ZP_ERR_NOT_FOUND;
  // The bounded length keeps an unterminated or overlong name from being read past 64 characters,
  // and guarantees that the shortened name fits its 64-byte buffer.
  const size_t n = strnlen(name, 64);
  if (n == 0 || n >= 64) return ZP_ERR_NOT_FOUND;
  const IkeAlgRow* row = ike_alg_find_name(name);
  uint32_t bits = 0;
  // The full name is tried first. Only if it is unknown are the last four characters taken as a
  // key length, and more than four are required so that some name remains.
  if (row == nullptr && n > 4) {
    // A cipher of several key lengths may name one: "-128", "-192" or "-256".
    static const char* const suffixes[] = {"-128", "-192", "-256"};
    for (const char* suffix : suffixes) {
      if (std::strcmp(name + n - 4, suffix) != 0) continue;
      char base[64];
      std::memcpy(base, name, n - 4);
      base[n - 4] = '\0';
      const IkeAlgRow* candidate = ike_alg_find_name(base);
      // A suffix counts only for ciphers with a choice of key lengths; on a fixed-length cipher or
      // any other family the name stays unknown.
      if (candidate != nullptr && candidate->family == IKE_FAMILY_CIPHER && !candidate->fixed) {
        row = candidate;
        bits = static_cast<uint32_t>(std::atoi(suffix + 1));
      }
    }
  }
  // "NONE" names no algorithm: the policy never resolves it.
  if (row == nullptr || row->id == 1) return ZP_ERR_NOT_FOUND;
  *type = ike_alg_type(row->id);
  *mode = ike_alg_mode(row->id);
  *icv_length = ike_alg_class_bytes(ike_alg_class(row->id));
  // A suffix of "-256" gives 256 / 8 = 32 bytes. A cipher of variable length named without one
  // gives 0, leaving the choice to the caller. For integrity rows the low byte of the id is the
  // length.
  switch (row->family) {
    case IKE_FAMILY_CIPHER:
      *key_length = row->fixed ? row->key_lengths[0] : bits / 8;
      break;
    case IKE_FAMILY_INTEGRITY:
      *key_length = row->id & 0xFF;
      break;
    default:
      *key_length = 0;
      break;
  }
  return ZP_OK;
}
