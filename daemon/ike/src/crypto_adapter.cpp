// The IKE crypto adapter over the crypto-provider core.
#include "ike/crypto_adapter.h"

#include <climits>
#include <cstdlib>
#include <string>

#include <openssl/rand.h>
#include <secret/secret_string.h>

#include "ike/alg_vocab.h"
#include "ike/cm_services.h"

namespace {

int32_t result(int32_t status) { return status == ZP_OK ? 0 : status; }

ZPAlgRecord descriptor(uint32_t id, uint32_t usage, uint32_t flags) {
  ZPAlgRecord record;
  ike_zp_make_descriptor(record, id, usage, flags);
  return record;
}

uint32_t control_word(uint32_t offset, uint32_t iv_length, uint32_t icv_length) {
  return (offset + iv_length) << 16 | (icv_length & ~3u) << 6;
}

}  // namespace

void ike_zp_make_descriptor(ZPAlgRecord& out, uint32_t id, uint32_t usage, uint32_t flags) {
  out = ZPAlgRecord{};
  out.Id = ike_alg_type(id);
  out.Type = usage == 5 ? 64 : usage;
  out.Mode = ike_alg_mode(id);
  out.KeyLength = ike_alg_keylen(id);
  out.OutputLength = ike_alg_output_size(id) & 0xFF;
  const uint32_t material = ike_alg_key_size(id) & 0xFF;
  out.ExtraKeyLength = material > out.KeyLength ? material - out.KeyLength : 0;
  out.Flags = (flags & 0x80000000u) != 0 ? 1 : 2;
}

int32_t ike_zp_open_provider(IkeAlgId id, uint64_t* slot) {
  const ZPAlgRecord record = descriptor(id, ZP_USE_KEYEXCHANGE, 0);
  return result(zp_vpn_app_open_provider(&record, 1, slot, 0));
}

int32_t ike_zp_close_provider(uint64_t* slot) {
  if (*slot == 0) return 0;
  const int32_t status = zp_vpn_app_close_provider(*slot);
  *slot = 0;
  return result(status);
}

int32_t ike_zp_new_dh(uint64_t provider, IkeAlgId id, uint32_t flags, uint64_t* slot) {
  const ZPAlgRecord record = descriptor(id, ZP_USE_KEYEXCHANGE, flags);
  const int32_t status = zp_vpn_app_open_dh(provider, &record, slot, flags & 0x3000000u);
  if (status != ZP_OK) return status;
  return result(zp_vpn_app_generate_dh(*slot));
}

int32_t ike_zp_open_dh_context(uint64_t provider, IkeAlgId id, uint64_t* slot) {
  const ZPAlgRecord record = descriptor(id, ZP_USE_KEYEXCHANGE, 0);
  return result(zp_vpn_app_open_dh(provider, &record, slot, 0));
}

int32_t ike_zp_get_public_dh(uint64_t context, void* buffer, uint32_t* length) {
  return result(zp_vpn_app_get_public_dh(context, buffer, length));
}

int32_t ike_zp_derive_dh(uint64_t context, const void* peer, uint32_t length, uint64_t* slot) {
  return result(zp_vpn_app_derive_dh(context, peer, length, slot));
}

int32_t ike_zp_open_key_bytes(uint64_t provider, IkeAlgId id, uint32_t usage, uint32_t flags, const void* bytes,
                              uint32_t length, uint64_t* slot) {
  const ZPAlgRecord record = descriptor(id, usage, flags);
  return result(zp_vpn_app_open_str(provider, &record, bytes, length, flags, slot));
}

int32_t ike_zp_open_named_psk(uint64_t provider, IkeAlgId id, uint32_t usage, uint32_t flags, const char* name,
                              uint64_t* slot) {
  secret::SecretString key;  // overwritten on every way out
  if (name == nullptr || !CM::GetPresharedKeyByName(name, key.str())) return ZP_ERR_KEY_NOT_FOUND;
  return ike_zp_open_key_bytes(provider, id, usage, flags, key.data(), static_cast<uint32_t>(key.size()), slot);
}

int32_t ike_zp_open_handle(uint64_t provider, IkeAlgId id, uint32_t usage, uint32_t flags, uint64_t keymat,
                           uint64_t* slot) {
  const ZPAlgRecord record = descriptor(id, usage, flags);
  return result(zp_vpn_app_open_hndl(provider, &record, keymat, flags, slot));
}

int32_t ike_zp_open_keymat(uint64_t prf, uint64_t* slot) {
  if (*slot != 0) return 0;
  return result(zp_vpn_app_open_keymat(prf, slot));
}

uint32_t ike_zp_keymat_len(uint64_t keymat) { return keymat == 0 ? 0 : zp_vpn_app_keymat_len(keymat); }

int32_t ike_zp_keymat_append_key(uint64_t keymat, uint64_t key) {
  return result(zp_vpn_app_keymat_append_key(keymat, key));
}

int32_t ike_zp_mix_key(uint64_t prf, uint64_t key) { return result(zp_vpn_app_mix_key(prf, key)); }

int32_t ike_zp_mix_data(uint64_t prf, const void* bytes, uint32_t length) {
  return result(zp_vpn_app_mix_data(prf, bytes, length));
}

int32_t ike_zp_prf_derive_key(uint64_t prf, uint64_t* slot) {
  ike_zp_close(slot);
  return result(zp_vpn_app_prf_derive_key(prf, slot));
}

int32_t ike_zp_prf_get_key(uint64_t prf, uint64_t* out) { return result(zp_vpn_app_prf_get_key(prf, out)); }

int32_t ike_zp_reinit(uint64_t context, uint64_t key) { return result(zp_vpn_app_reinit(context, key)); }

int32_t ike_zp_export_keyblob(uint64_t key, void* buffer, uint32_t* length) {
  return result(zp_vpn_app_export_keyblob(key, buffer, length));
}

int32_t ike_zp_transform(uint64_t context, const void* bytes, uint32_t length) {
  return result(ZP_Transform(context, bytes, length, nullptr, nullptr, 0));
}

int32_t ike_zp_prf(uint64_t context, void* out, uint32_t* out_length) {
  if (context == 0) return 1;
  const uint32_t usage = zp_vpn_app_context_usage(context);
  if (usage != ZP_USE_HASH && (usage & ZP_USE_MAC) == 0) return 1;
  return result(ZP_Transform(context, nullptr, 0, out, out_length, 0));
}

int32_t ike_zp_encrypt(uint64_t context, const uint8_t* iv, ZPBuffer* buffers, uint32_t count, uint32_t offset,
                       uint32_t iv_length, uint32_t icv_length) {
  uint32_t control = control_word(offset, iv_length, icv_length);
  return result(zp_vpn_app_encrypt(context, buffers, count, iv, &control, nullptr));
}

int32_t ike_zp_decrypt(uint64_t context, const uint8_t* iv, ZPBuffer* buffers, uint32_t count, uint32_t offset,
                       uint32_t iv_length, uint32_t icv_length) {
  uint32_t control = control_word(offset, iv_length, icv_length);
  const int32_t status = zp_vpn_app_decrypt(context, buffers, count, iv, &control, nullptr);
  return status == ZP_ERR_NOT_EQUAL ? -1 : result(status);
}

int32_t ike_zp_generate_value(uint64_t context, void* buffer, uint32_t length) {
  uint32_t control = length;
  return result(zp_vpn_app_encrypt(context, nullptr, 0, nullptr, &control, buffer));
}

int32_t ike_zp_close(uint64_t* slot) {
  if (*slot == 0) return 0;
  const int32_t status = zp_vpn_app_close(*slot);
  *slot = 0;
  return result(status);
}

int32_t ike_zp_close_taken(uint64_t* slot) {
  if (*slot == 0) return 0;
  const int32_t status = zp_vpn_app_close_taken(*slot);
  *slot = 0;
  return result(status);
}

// Nonces, IVs, cookies and SPIs: bytes nobody can predict, or none. The core gives none before it starts or when
// its generator fails; OpenSSL's generator stands in, and without either the daemon stops rather than send
// predictable values.
void ike_random(void* buffer, uint32_t length) {
  if (ZP_getRandomValue(buffer, length) == ZP_OK) return;
  if (length <= static_cast<uint32_t>(INT_MAX) &&
      RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(length)) == 1)
    return;
  std::abort();
}

int32_t ike_sha1_digest(const void* bytes, uint32_t length, uint8_t out[20]) {
  return CM::IkeCalculateSHA1(bytes, length, out) ? 0 : 1;
}
