// MGM and MGMAC with the three-level key tree, in the kernel: the opens of the rows, and the tree (shared with the
// user plug-in) over the kernel-mode CSP's entry table.
#include <mgmtree/mgm_tree.h>

#include <cstring>
#include <new>

#include "plugin.h"

namespace extprov_mod {

namespace {

struct MgmState {
  Entry* entry = nullptr;
  HCRYPTPROV prov = 0;
  mgmtree::Tree tree;
};

// The tree's face of the kernel-mode CSP: the entry table, on the provider context of the instance's entry.
class KernelCsp final : public mgmtree::Csp {
public:
  explicit KernelCsp(HCRYPTPROV prov) : prov_(prov) {}
  bool import_key(const void* blob, DWORD length, HCRYPTKEY parent, HCRYPTKEY* out) override {
    return csp::ImportKey(prov_, blob, length, parent, 0, out);
  }
  bool duplicate_key(HCRYPTKEY key, HCRYPTKEY* copy) override { return csp::DuplicateKey(prov_, key, copy); }
  bool destroy_key(HCRYPTKEY key) override { return csp::DestroyKey(prov_, key); }
  bool set_key_param(HCRYPTKEY key, DWORD param, const void* data) override {
    return csp::SetKeyParam(prov_, key, param, data);
  }
  bool get_key_param(HCRYPTKEY key, DWORD param, void* data, DWORD* length) override {
    return csp::GetKeyParam(prov_, key, param, data, length);
  }
  bool encrypt(HCRYPTKEY key, DWORD flags, CSP_BUFFER* list, DWORD* total, DWORD count) override {
    return csp::Encrypt(prov_, key, 0, 1, flags, list, total, count);
  }
  bool decrypt(HCRYPTKEY key, DWORD flags, CSP_BUFFER* list, DWORD* count) override {
    return csp::Decrypt(prov_, key, 0, 1, flags, list, count);
  }
  uint32_t error() override { return csp::error(); }
  void log(int level, const char* line) override { zp_log(level, "%s", line); }

private:
  HCRYPTPROV prov_;
};

}  // namespace

int32_t mgm_open(uint64_t entry, ZPAlgInstance* instance, const ZPKeyDescriptor* keys, uint32_t flags) {
  Entry* e = entry_of(entry);
  if (e == nullptr || instance == nullptr || keys == nullptr) return ZP_ERR_INTERNAL;
  if (flags & ZP_ALG_MULTICORE)
    zp_log(2, "gost_mgm_diver_open: Algorithm %s don't support multicore, non multicore mode will be used\n",
           instance->Alg.Name);
  instance->Alg.Flags &= ~uint32_t(ZP_ALG_MULTICORE);
  mgmtree::Tree shape;
  if (!mgmtree::setup(shape, instance->Alg.Id)) {
    zp_log(0, "gost_mgm_diver_open: algorithm %d does not support MGM mode\n", int(instance->Alg.Id));
    return ZP_ERR_INTERNAL;
  }
  const uint32_t salt = shape.salt_length;
  auto* s = new (std::nothrow) MgmState;
  if (s == nullptr) {
    zp_log(0, "gost_mgm_diver_open: ZP_Alloc failed\n");
    return ZP_ERR_NO_MEMORY;
  }
  zp_log(3, "gost_mgm_diver_open: %llx, %s ONLINE CPU: %d, state_len: %u\n",
         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(s)), "", 1, 232u);
  s->entry = e;
  s->prov = e->prov;
  s->tree = shape;
  mgmtree::Tree& t = s->tree;
  int32_t r = ZP_OK;
  const ZPKeyDescriptor& k = keys[0];
  const auto* bytes = reinterpret_cast<const uint8_t*>(k.Value);
  if (k.Type == ZPA_BLOB) {
    const ZPKeyDescriptor& x = keys[2];
    const auto* salt_bytes = reinterpret_cast<const uint8_t*>(keys[1].Value);
    if (x.Type != ZPA_HCRYPTKEY || !x.Value) {
      zp_log(0, "gost_mgm_diver_open: expected exchange key\n");
      r = ZP_ERR_INTERNAL;
    } else if (!bytes ||
               !csp::ImportKey(s->prov, bytes, k.Length, *reinterpret_cast<const HCRYPTKEY*>(x.Value), 1, &t.ki)) {
      zp_log(0, "gost_mgm_diver_open: CPImportKey(encrypted blob) failed, error %x\n", csp::error());
      r = ZP_ERR_INTERNAL;
    } else if (keys[1].Type == ZPA_DATA && salt_bytes) {
      // The salt's first bytes; a shorter salt leaves the rest zero.
      std::memcpy(t.salt, salt_bytes, keys[1].Length < salt ? keys[1].Length : salt);
    }
  } else if (k.Type == ZPA_DATA) {
    if (bytes == nullptr || k.Length != 32 + salt) {
      zp_log(0, "gost_mgm_diver_open: GOST_KEY_LEN (%d) + saltLen (%d) != KeyLen (%d)\n", 32, int(salt), int(k.Length));
      r = ZP_ERR_INTERNAL;
    } else {
      t.ki = create_key(s->prov, t.alg, bytes, 32);
      if (!t.ki) r = ZP_ERR_INTERNAL;
      std::memcpy(t.salt, bytes + 32, salt);
    }
  } else {
    zp_log(0, "gost_mgm_diver_open: unsupported key type 0x%x\n", k.Type);
    r = ZP_ERR_INTERNAL;
  }
  if (r != ZP_OK) {
    KernelCsp face(s->prov);
    mgmtree::release(t, face);
    delete s;
    return r;
  }
  instance->State = reinterpret_cast<uint64_t>(s);
  return ZP_OK;
}

int32_t mgm_close(ZPAlgInstance* instance) {
  auto* s = instance ? reinterpret_cast<MgmState*>(instance->State) : nullptr;
  if (s == nullptr) return ZP_ERR_BAD_PARAMETERS;
  zp_log(3, "gost_mgm_diver_close: %llx, %s ONLINE CPU: %d",
         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(s)), "", 1);
  KernelCsp face(s->prov);
  mgmtree::release(s->tree, face);
  delete s;
  instance->State = 0;
  return ZP_OK;
}

int32_t mgm_encrypt(ZPAlgInstance* instance, PacketBuffer* a1, uint32_t a2, ZPAlgInstance*, uint32_t* a4, void*) {
  auto* s = instance ? reinterpret_cast<MgmState*>(instance->State) : nullptr;
  if (s == nullptr) return ZP_ERR_BAD_PARAMETERS;
  KernelCsp face(s->prov);
  return mgmtree::encrypt(s->tree, face, instance->Alg.Mode == 22, a1, a2, a4);
}

int32_t mgm_decrypt(ZPAlgInstance* instance, PacketBuffer* a1, uint32_t a2, ZPAlgInstance*, uint32_t* a4, void*) {
  auto* s = instance ? reinterpret_cast<MgmState*>(instance->State) : nullptr;
  if (s == nullptr) return ZP_ERR_BAD_PARAMETERS;
  KernelCsp face(s->prov);
  return mgmtree::decrypt(s->tree, face, instance->Alg.Mode == 22, a1, a2, a4);
}

}  // namespace extprov_mod
