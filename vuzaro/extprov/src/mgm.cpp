// MGM and MGMAC with the three-level key tree, at user level: the opens of the rows and the export of their key, and
// the tree (shared with the kernel twin) over the Crypt* layer.
#include <mgmtree/mgm_tree.h>

#include <cstring>
#include <new>

#include "internal.h"

namespace extprov {

namespace {

struct MgmState {
  Entry* entry = nullptr;
  mgmtree::Tree tree;
};

// The tree's face of the Crypt* layer, on the provider context of the instance's entry.
class UserCsp final : public mgmtree::Csp {
public:
  explicit UserCsp(HCRYPTPROV prov) : prov_(prov) {}
  bool import_key(const void* blob, DWORD length, HCRYPTKEY parent, HCRYPTKEY* out) override {
    return CryptImportKey(prov_, static_cast<const BYTE*>(blob), length, parent, 0, out);
  }
  bool duplicate_key(HCRYPTKEY key, HCRYPTKEY* copy) override { return CryptDuplicateKey(key, nullptr, 0, copy); }
  bool destroy_key(HCRYPTKEY key) override { return CryptDestroyKey(key); }
  bool set_key_param(HCRYPTKEY key, DWORD param, const void* data) override {
    return CryptSetKeyParam(key, param, static_cast<const BYTE*>(data), 0);
  }
  bool get_key_param(HCRYPTKEY key, DWORD param, void* data, DWORD* length) override {
    return CryptGetKeyParam(key, param, static_cast<BYTE*>(data), length, 0);
  }
  bool encrypt(HCRYPTKEY key, DWORD flags, CSP_BUFFER* list, DWORD* total, DWORD count) override {
    return CryptEncrypt(key, 0, 1, flags, reinterpret_cast<BYTE*>(list), total, count);
  }
  bool decrypt(HCRYPTKEY key, DWORD flags, CSP_BUFFER* list, DWORD* count) override {
    return CryptDecrypt(key, 0, 1, flags, reinterpret_cast<BYTE*>(list), count);
  }
  uint32_t error() override { return GetLastError(); }
  void log(int level, const char* line) override { extprov::log(level, "%s", line); }

private:
  HCRYPTPROV prov_;
};

}  // namespace

int32_t mgm_open(void* provider, ZPAlgInstance* instance, ZPKeyDescriptor* keys, uint32_t flags) {
  Entry* e = entry_of(provider);
  if (e == nullptr || instance == nullptr || keys == nullptr) return ZP_ERR_BAD_PARAMETERS;
  if (flags & ZP_ALG_MULTICORE)
    log(2, "gost_mgm_diver_open: Algorithm %s don't support multicore, non multicore mode will be used",
        instance->Alg.Name);
  instance->Alg.Flags &= ~ZP_ALG_MULTICORE;
  mgmtree::Tree shape;
  if (!mgmtree::setup(shape, instance->Alg.Id)) {
    log(0, "gost_mgm_diver_open: algorithm %d does not support MGM mode", instance->Alg.Id);
    return ZP_ERR_INTERNAL;
  }
  const uint32_t salt = shape.salt_length;
  auto* s = new (std::nothrow) MgmState;
  if (s == nullptr) {
    log(0, "gost_mgm_diver_open: ZP_Alloc failed");
    return ZP_ERR_NO_MEMORY;
  }
  log(3, "gost_mgm_diver_open: %llx, %s ONLINE CPU: %d, state_len: %u",
      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(s)), "", 1, 176u);
  s->entry = e;
  s->tree = shape;
  mgmtree::Tree& t = s->tree;
  t.alg = alg_of(instance->Alg.Id);
  int32_t r = t.alg ? ZP_OK : ZP_ERR_INTERNAL;
  if (!t.alg) log(0, "gost_mgm_diver_open: ZpAlgId2Algid failed");
  ZPKeyDescriptor& k = keys[0];
  const auto* bytes = reinterpret_cast<const uint8_t*>(k.Value);
  if (r != ZP_OK) {
  } else if (k.Type == ZPA_BLOB) {
    // The blob alone, or the salt and then the blob as the get-parameter export writes them.
    if (bytes == nullptr || import_cluster_blob(*e, bytes, k.Length, &t.ki) != ZP_OK) {
      if (bytes && k.Length > salt && import_cluster_blob(*e, bytes + salt, k.Length - salt, &t.ki) == ZP_OK) {
        std::memcpy(t.salt, bytes, salt);
      } else {
        log(0, "gost_mgm_diver_open: import_cluster_keyblob failed");
        r = ZP_ERR_INTERNAL;
      }
    }
  } else if (k.Type == ZPA_DATA) {
    if (bytes == nullptr || k.Length != 32 + salt) {
      log(0, "gost_mgm_diver_open: GOST_KEY_LEN (%d) + saltLen (%d) != KeyLen (%d)", 32, static_cast<int>(salt),
          static_cast<int>(k.Length));
      r = ZP_ERR_INTERNAL;
    } else {
      t.ki = create_key(*e, CALG_GR3411_2012_256, t.alg, bytes, 32);
      if (!t.ki) r = ZP_ERR_INTERNAL;
      std::memcpy(t.salt, bytes + 32, salt);
    }
  } else if (k.Type == ZPA_HCRYPTKEYMAT) {
    if (derive_from_keymat(*e, k, t.alg, CRYPT_EXPORTABLE, &t.ki) != ZP_OK) {
      log(0, "gost_mgm_diver_open: LCPDeriveKey: failed");
      r = ZP_ERR_INTERNAL;
    } else {
      DWORD n = salt;
      if (k.Value == 0 || k.Length < salt ||
          !CryptGetHashParam(static_cast<HCRYPTHASH>(k.Value), HP_HASHVAL, t.salt, &n, 0)) {
        log(0, "gost_mgm_diver_open: CPGetHashParam: failed, error %x", GetLastError());
        r = ZP_ERR_INTERNAL;
      } else {
        k.Length = static_cast<uint16_t>(k.Length - salt);
      }
    }
  } else {
    log(0, "gost_mgm_diver_open: unsupported key type 0x%x", k.Type);
    r = ZP_ERR_INTERNAL;
  }
  if (r != ZP_OK) {
    UserCsp face(e->prov);
    mgmtree::release(t, face);
    delete s;
    return r;
  }
  instance->State = reinterpret_cast<uint64_t>(s);
  return ZP_OK;
}

int32_t mgm_param(ZPAlgInstance* instance, uint32_t param, void* out, uint32_t* length) {
  auto* s = instance ? reinterpret_cast<MgmState*>(instance->State) : nullptr;
  if (s == nullptr || length == nullptr) return ZP_ERR_BAD_PARAMETERS;
  if (param != 0) return ZP_ERR_NOT_SUPPORTED;
  uint32_t blob = 0;
  if (out == nullptr) {
    if (const int32_t r = export_cluster_blob(*s->entry, s->tree.ki, nullptr, &blob); r != ZP_OK) return r;
    *length = s->tree.salt_length + blob;
    return ZP_OK;
  }
  if (*length < s->tree.salt_length) return ZP_ERR_INTERNAL;
  blob = *length - s->tree.salt_length;
  auto* bytes = static_cast<uint8_t*>(out);
  const int32_t r = export_cluster_blob(*s->entry, s->tree.ki, bytes + s->tree.salt_length, &blob);
  if (r != ZP_OK) {
    if (r == ZP_ERR_BUFFER_TOO_SMALL) *length = s->tree.salt_length + blob;
    return r;
  }
  std::memcpy(bytes, s->tree.salt, s->tree.salt_length);
  *length = s->tree.salt_length + blob;
  return ZP_OK;
}

int32_t mgm_close(ZPAlgInstance* instance) {
  auto* s = instance ? reinterpret_cast<MgmState*>(instance->State) : nullptr;
  if (s == nullptr) return ZP_ERR_BAD_PARAMETERS;
  log(3, "gost_mgm_diver_close: %llx, %s ONLINE CPU: %d",
      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(s)), "", 1);
  UserCsp face(s->entry->prov);
  mgmtree::release(s->tree, face);
  delete s;
  instance->State = 0;
  return ZP_OK;
}

int32_t mgm_encrypt(void* a0, void* a1, uint32_t a2, void*, void* a4, void*) {
  auto* instance = static_cast<ZPAlgInstance*>(a0);
  auto* s = instance ? reinterpret_cast<MgmState*>(instance->State) : nullptr;
  if (s == nullptr) return ZP_ERR_BAD_PARAMETERS;
  UserCsp face(s->entry->prov);
  return mgmtree::encrypt(s->tree, face, instance->Alg.Mode == 22, a1, a2, a4);
}

int32_t mgm_decrypt(void* a0, void* a1, uint32_t a2, void*, void* a4, void*) {
  auto* instance = static_cast<ZPAlgInstance*>(a0);
  auto* s = instance ? reinterpret_cast<MgmState*>(instance->State) : nullptr;
  if (s == nullptr) return ZP_ERR_BAD_PARAMETERS;
  UserCsp face(s->entry->prov);
  return mgmtree::decrypt(s->tree, face, instance->Alg.Mode == 22, a1, a2, a4);
}

int32_t mgm_seek(ZPAlgInstance* instance, uint8_t i1, uint16_t i2, uint16_t i3, uint32_t packet) {
  auto* s = instance ? reinterpret_cast<MgmState*>(instance->State) : nullptr;
  if (s == nullptr) return ZP_ERR_BAD_PARAMETERS;
  UserCsp face(s->entry->prov);
  return mgmtree::seek(s->tree, face, mgmtree::Position{i1, i2, i3}, packet);
}

}  // namespace extprov
