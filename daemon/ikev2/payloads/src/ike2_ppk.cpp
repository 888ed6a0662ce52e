#include <ikev2/payloads/ike2_ppk.h>

#include <ike/crypto_adapter.h>

#include <openssl/crypto.h>

#include <cstring>

std::vector<uint8_t> ike2_build_ppk_identity(bool responder, const IkeIdentity& identity, bool& bad_kind) {
  bad_kind = false;
  std::vector<uint8_t> out = {0, 0, 0, 8, 0, 0, 0x40, 0x34};
  if (responder) return out;
  if (identity.kind != IKE2_PPK_ID_OPAQUE_KIND && identity.kind != IKE2_PPK_ID_FIXED_KIND) {
    bad_kind = true;
    return {};
  }
  out.push_back(identity.kind == IKE2_PPK_ID_OPAQUE_KIND ? 1 : 2);
  if (identity.length != 0) out.insert(out.end(), identity.data, identity.data + identity.length);
  out[2] = static_cast<uint8_t>(out.size() >> 8);
  out[3] = static_cast<uint8_t>(out.size());
  return out;
}

uint32_t ike2_process_ppk_identity(const uint8_t* payload, uint32_t length, bool responder, IkeIdentity& identity,
                                   int32_t& unknown_type) {
  unknown_type = -1;
  if (payload[5] != 0) return 147;
  if (length <= 8) return 144;
  if (!responder) return 0;
  uint16_t kind = 0;
  if (payload[8] == 1) {
    kind = IKE2_PPK_ID_OPAQUE_KIND;
  } else if (payload[8] == 2) {
    kind = IKE2_PPK_ID_FIXED_KIND;
  } else {
    unknown_type = payload[8];
  }
  ike_id_assign(identity, kind, payload + 9, static_cast<uint16_t>(length - 9));
  identity.hash = ike_id_hash64(identity);
  return 0;
}

namespace {

// Key bytes are overwritten, all of the buffer, before it is freed or reused.
void wipe(std::vector<uint8_t>& v) {
  v.resize(v.capacity());
  OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

// The octets of a key object: its blob without the 24-octet header.
int32_t key_octets(uint64_t key, std::vector<uint8_t>& out) {
  uint32_t length = 0;
  int32_t status = ike_zp_export_keyblob(key, nullptr, &length);
  if (status != 0) return status;
  std::vector<uint8_t> blob(length);
  status = ike_zp_export_keyblob(key, blob.data(), &length);
  if (status == 0 && length <= 24) status = 1;
  if (status == 0) {
    // A smaller buffer than needed is wiped before it is given up, not left to the reallocation.
    if (out.capacity() < length - 24) wipe(out);
    out.assign(blob.begin() + 24, blob.begin() + length);
  }
  wipe(blob);
  return status;
}

}  // namespace

int32_t ike2_ppk_mix_key(IkeAlgId prf, uint64_t* slot, const char* ppk_name, uint32_t key_size) {
  if (key_size == 0) key_size = ike_alg_key_size(prf);
  if (key_size == 0) return 1;
  std::vector<uint8_t> old_key, material, t;
  // Room for the last block too: the material never moves to a bigger buffer.
  material.reserve(key_size + 512);
  int32_t status = key_octets(*slot, old_key);
  uint64_t ppk = 0, block = 0;
  if (status == 0) status = ike_zp_open_named_psk(0, prf, 5, 0, ppk_name, &ppk);
  // prf+ (PPK, K): T1 = prf(PPK, K | 1), Ti = prf(PPK, Ti-1 | K | i).
  for (uint32_t counter = 1; status == 0 && material.size() < key_size; ++counter) {
    if (counter > 255) {
      status = 1;
      break;
    }
    const uint8_t c = static_cast<uint8_t>(counter);
    if (block != 0) status = ike_zp_mix_key(ppk, block);
    if (status == 0) status = ike_zp_mix_data(ppk, old_key.data(), static_cast<uint32_t>(old_key.size()));
    if (status == 0) status = ike_zp_mix_data(ppk, &c, 1);
    if (status == 0) status = ike_zp_prf_derive_key(ppk, &block);
    if (status == 0) status = key_octets(block, t);
    if (status == 0) material.insert(material.end(), t.begin(), t.end());
  }
  uint64_t fresh = 0;
  if (status == 0) status = ike_zp_open_key_bytes(0, prf, 5, 0, material.data(), key_size, &fresh);
  if (status == 0) {
    ike_zp_close(slot);
    *slot = fresh;
  }
  ike_zp_close(&block);
  ike_zp_close(&ppk);
  for (std::vector<uint8_t>* v : {&old_key, &material, &t}) wipe(*v);
  return status;
}
