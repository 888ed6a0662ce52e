// The kernel GOST plug-in's algorithms: the table of six rows, the kernel open entry that unwraps a key under an
// exchange key, and the operations of the rows: Magma and Kuznyechik MGM and MGMAC with the per-packet key tree,
// GOST 28147-89 counter mode with two-level key diversification, and the GOST 28147-89 MAC (IMIT).
#include <kernel/kapi.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <type_traits>

#include <wire/bytes.h>

#include "plugin.h"

namespace kcrypt {

namespace {

constexpr uint32_t kModeCtr = 3, kModeMgm = 6, kModeImit = 9, kModeMgmac = 22;
constexpr uint32_t kImitFailureLimit = 40000000;

struct Row {
  uint32_t id, type, mode;
  uint32_t w4, w7, icv, iv, salt;
  const char* name;
};
constexpr Row kRows[kAlgCount] = {
    {833, 65, kModeMgm, 32, 1, 8, 8, 4, "ORMEK+ CSP GOST 3412-2015 M AEAD key diversification MGM"},
    {836, 65, kModeMgm, 32, 1, 12, 8, 12, "ORMEK+ CSP GOST 3412-2015 K AEAD key diversification MGM"},
    {833, 65, kModeMgmac, 32, 1, 8, 8, 4, "ORMEK+ CSP GOST 3412-2015 M AEAD key diversification MGMAC"},
    {836, 65, kModeMgmac, 32, 1, 12, 8, 12, "ORMEK+ CSP GOST 3412-2015 K AEAD key diversification MGMAC"},
    {65, 1, kModeCtr, 32, 1, 0, 16, 0, "ORMEK+ CSP GOST 28147-89 cipher key diversification CTR"},
    {64, 64, kModeImit, 0, 32, 4, 0, 32, "ORMEK+ CSP GOST 28147-89 IMIT"},
};

ZPAlgInstance g_table[kAlgCount];

int32_t param_none(ZPAlgInstance*, void*, uint32_t*) { return ZP_ERR_NOT_SUPPORTED; }
int32_t backward_none(ZPAlgInstance*, const uint8_t*, uint32_t, uint8_t*, uint32_t*, const uint8_t*) {
  return ZP_ERR_NOT_SUPPORTED;
}

// A slot takes only a function of its own type: the caller calls it through that type.
template <class Fn>
uint64_t slot(std::type_identity_t<Fn> f) {
  return reinterpret_cast<uintptr_t>(f);
}
uint64_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

std::atomic_ref<uint32_t> flags_of(ZPAlgInstance* instance) { return std::atomic_ref<uint32_t>(instance->Alg.Flags); }

// ---- Keys ----

void destroy(GPKeyHandle*& key, const char* message) {
  if (key == nullptr) return;
  const GPStatus s = GPDestroyKey(key);
  // Every caller passes a literal message with one %s for the value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (s != GP_OK) zp_log(0, message, GPStrStatus(s));
#pragma GCC diagnostic pop
  key = nullptr;
}

int key_class_of(uint32_t id) {
  switch (id) {
    case 64:
    case 65:
    case 306:
      return GP_CIPHER_GOST28147;
    case 832:
    case 833:
      return GP_CIPHER_MAGMA;
    case 834:
    case 836:
      return GP_CIPHER_KUZNYECHIK;
    default:
      zp_log(0, "ZpAlgId2KeyAlgId: unknown zpAlgId 0x%x\n", id);
      return 0;
  }
}

GPProvHandle provider_now() {
  Plugin& p = plugin();
  std::lock_guard<std::mutex> lock(p.exch);
  return p.provider;
}

// A secret key of the Id's class from 32 raw bytes: the bytes become the value of a hash object, from which the
// key is derived. Null when any step fails.
GPKeyHandle* create_key(const uint8_t* raw, uint32_t id) {
  const int key_class = key_class_of(id);
  GPProvHandle provider = provider_now();
  if (key_class == 0 || provider == nullptr) return nullptr;
  GPHashHandle hash = nullptr;
  GPStatus s = GPCreateHash(provider, GP_HASH_STREEBOG256, nullptr, &hash);
  if (s != GP_OK) {
    zp_log(0, "create_key: GPCreateHash failed, error %s\n", GPStrStatus(s));
    return nullptr;
  }
  GPKeyHandle* key = nullptr;
  s = GPSetHash(hash, raw, 32);
  if (s != GP_OK) {
    zp_log(0, "create_key: GPSetHash failed, error %s\n", GPStrStatus(s));
  } else {
    s = GPDeriveKey(provider, static_cast<uint32_t>(key_class), hash, &key);
    if (s != GP_OK) {
      zp_log(0, "create_key: GPDeriveKey failed, error %s\n", GPStrStatus(s));
      key = nullptr;
    }
  }
  s = GPDestroyHash(hash);
  if (s != GP_OK) zp_log(0, "create_key: GPDestroyHash failed, error %s\n", GPStrStatus(s));
  return key;
}

GPKeyHandle* key_of(const ZPKeyDescriptor& d) {
  if (d.Value == 0) return nullptr;
  return *reinterpret_cast<GPKeyHandle* const*>(static_cast<uintptr_t>(d.Value));
}
const uint8_t* bytes_of(const ZPKeyDescriptor& d) { return reinterpret_cast<const uint8_t*>(d.Value); }

// The number of slots of a multicore instance: the packet engine's workers, one per processor.
uint32_t worker_count() {
  const uint32_t n = kapi::active_processors();
  return n == 0 ? 1 : n > 256 ? 256 : n;
}

// Whether an open runs in multicore use: the record and the open flags must both ask for it.
bool multicore_open(ZPAlgInstance* instance, uint32_t flags, const char* message) {
  const bool record = (instance->Alg.Flags & kOpenMulticore) != 0;
  // Every caller passes a literal message with one %s for the value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if ((flags & kOpenMulticore) && !record) zp_log(2, message, instance->Alg.Name);
#pragma GCC diagnostic pop
  if (!(flags & kOpenMulticore)) instance->Alg.Flags &= ~kOpenMulticore;
  return record && (flags & kOpenMulticore);
}

// The packet of a transform: element 0 is header, IV, payload and tail; element 1 the ICV. Null when the
// buffers cannot hold what the control word says.
struct Packet {
  uint8_t* data;
  uint32_t length;
  uint32_t header;
  uint32_t payload;
  uint8_t* icv;
  uint32_t icv_length;
};
bool packet_of(PacketBuffer* buffers, uint32_t count, uint32_t control, uint32_t iv_length, bool need_icv, Packet* p) {
  if (buffers == nullptr || count < 1 || buffers[0].Address == 0) return false;
  p->data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(buffers[0].Address));
  p->length = buffers[0].Length;
  p->header = control_header(control);
  const uint32_t tail = control_tail(control);
  if (p->header < iv_length || uint64_t{p->header} + tail > p->length) return false;
  p->payload = p->length - p->header - tail;
  p->icv = nullptr;
  p->icv_length = 0;
  if (need_icv) {
    if (count < 2 || buffers[1].Address == 0 || buffers[1].Length == 0) return false;
    p->icv = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(buffers[1].Address));
    p->icv_length = buffers[1].Length;
  }
  return true;
}

// ==== MGM with the key tree ====

struct DiverState {
  TreeIndex want;
  uint32_t c;
  GPKeyHandle* hKI;
  GPKeyHandle* hKD;
  GPKeyHandle* hK1;
  GPKeyHandle* hK2;
  uint8_t k1_index;  // 0xFF none
  uint16_t k2_index;
  uint16_t kd_index;
  bool k1_valid, k2_valid, kd_valid;
  TreeIndex kd;  // the leaf's whole index
};

struct MgmSlot {
  GPKeyHandle* prev;  // the receiver's previous leaf
  TreeIndex prev_index;
  uint32_t prev_c;
  DiverState ds;
  uint8_t nonce[16];
  uint32_t leaves;  // leaves derived (tests)
};

struct MgmState {
  uint32_t kw_blocks;
  TreeIndex index;  // shared sender position (multicore)
  uint32_t c;
  bool started;  // the position has left its initial value
  std::mutex mutex;
  uint8_t salt[12];
  uint16_t salt_length;
  uint32_t block;
  uint32_t slots;
  uint32_t limit;
  MgmSlot* slot;  // `slots` of them, right after the header
};

size_t mgm_state_size(uint32_t slots) { return sizeof(MgmState) + sizeof(MgmSlot) * slots; }

MgmState* mgm_of(ZPAlgInstance* instance) {
  return reinterpret_cast<MgmState*>(static_cast<uintptr_t>(instance->State));
}

GPKeyHandle* kdf_step(GPKeyHandle* base, const char* label, uint16_t seed_value) {
  uint8_t seed[2];
  wire::store_be16(seed, seed_value);
  GPKeyHandle* out = nullptr;
  const GPStatus s =
      GPDiversifyKey(base, GP_DIVERSIFY_KDF256, reinterpret_cast<const uint8_t*>(label), 6, seed, 2, &out);
  if (s != GP_OK) {
    zp_log(0, "KDF: GPDiversifyKey failed, error %s\n", GPStrStatus(s));
    return nullptr;
  }
  return out;
}

// Derives the leaf of the wanted index, reusing the level-1 and level-2 keys when their indexes still match.
void divers_key_tree(DiverState& ds) {
  destroy(ds.hKD, "divers_key_tree: GPDestroyKey hKD failed, error %s\n");
  if (!ds.k1_valid || ds.want.i1 != ds.k1_index) {
    destroy(ds.hK1, "divers_key_tree: GPDestroyKey hK1 failed, error %s\n");
    ds.k1_valid = ds.k2_valid = ds.kd_valid = false;
    ds.hK1 = kdf_step(ds.hKI, "level1", ds.want.i1);
    if (ds.hK1 == nullptr) return;
    ds.k1_index = ds.want.i1;
    ds.k1_valid = true;
  }
  if (!ds.k2_valid || ds.want.i2 != ds.k2_index) {
    destroy(ds.hK2, "divers_key_tree: GPDestroyKey hK2 failed, error %s\n");
    ds.k2_valid = ds.kd_valid = false;
    ds.hK2 = kdf_step(ds.hK1, "level2", ds.want.i2);
    if (ds.hK2 == nullptr) return;
    ds.k2_index = ds.want.i2;
    ds.k2_valid = true;
  }
  ds.hKD = kdf_step(ds.hK2, "level3", ds.want.i3);
  ds.kd_index = ds.want.i3;
  ds.kd_valid = ds.hKD != nullptr;
  ds.kd = ds.want;
}

// A slot's leaf with its index and packet number, taken out of the tree state while the receiver tries a new one.
struct ReceiveLeaf {
  GPKeyHandle* key;
  TreeIndex index;
  uint16_t kd_index;
  bool valid;
  uint32_t c;
};

ReceiveLeaf take_leaf(DiverState& ds) {
  const ReceiveLeaf leaf{ds.hKD, ds.kd, ds.kd_index, ds.kd_valid, ds.c};
  ds.hKD = nullptr;
  ds.kd_valid = false;
  return leaf;
}

void put_leaf(DiverState& ds, const ReceiveLeaf& leaf) {
  ds.hKD = leaf.key;
  ds.kd = leaf.index;
  ds.kd_index = leaf.kd_index;
  ds.kd_valid = leaf.valid;
  ds.c = leaf.c;
}

int32_t full_diver2015(MgmSlot& slot, uint32_t mode) {
  divers_key_tree(slot.ds);
  if (slot.ds.hKD == nullptr) return ZP_ERR_INTERNAL;
  ++slot.leaves;
  uint32_t key_mode;
  if (mode == kModeCtr)
    key_mode = GP_KEYMODE_CTR;
  else if (mode == kModeMgm || mode == kModeMgmac)
    key_mode = GP_KEYMODE_MGM;
  else
    return ZP_ERR_NOT_SUPPORTED;
  const uint32_t value = key_mode;
  const GPStatus s = GPSetKeyParam(slot.ds.hKD, KP_Mode, &value);
  if (s != GP_OK) {
    zp_log(0, "full_diver2015: GPSetKeyParam(KP_Mode) failed, error %s\n", GPStrStatus(s));
    return ZP_ERR_INTERNAL;
  }
  return ZP_OK;
}

// The next position of the sender: the last leaf of the tree has no successor (the position would wrap to the
// first and reuse its keys and nonces).
bool advance(TreeIndex& index, bool& started) {
  if (!started) {
    index = TreeIndex{0, 0, 0};
    started = true;
    return true;
  }
  if (index == kNoIndex) return false;
  if (index.i3 != 0xFFFF) {
    ++index.i3;
  } else {
    index.i3 = 0;
    if (index.i2 != 0xFFFF) {
      ++index.i2;
    } else {
      index.i2 = 0;
      ++index.i1;
    }
  }
  return true;
}

void mgm_free(MgmState* st) {
  for (uint32_t i = 0; i < st->slots; ++i) {
    MgmSlot& s = st->slot[i];
    destroy(s.prev, "gost2015_mgm_diver_close: GPDestroyKey(hKW_prev) failed, error %s\n");
    destroy(s.ds.hKI, "gost2015_mgm_diver_close: GPDestroyKey(hKI) failed, error %s\n");
    destroy(s.ds.hK1, "gost2015_mgm_diver_close: GPDestroyKey(hK1) failed, error %s\n");
    destroy(s.ds.hK2, "gost2015_mgm_diver_close: GPDestroyKey(hK2) failed, error %s\n");
    destroy(s.ds.hKD, "gost2015_mgm_diver_close: GPDestroyKey(hKD) failed, error %s\n");
  }
  st->~MgmState();
  zp_free(st);
}

int32_t mgm_encrypt_packet(MgmState* st, MgmSlot& slot, ZPAlgInstance* instance, const Packet& p) {
  uint8_t* iv = p.data + p.header - 8;
  iv[0] = slot.ds.kd.i1;
  wire::store_be16(iv + 1, slot.ds.kd.i2);
  wire::store_be16(iv + 3, slot.ds.kd.i3);
  wire::store_be24(iv + 5, slot.ds.c);
  uint8_t nonce[16];
  nonce[0] = 0;
  std::memcpy(nonce + 1, iv + 5, 3);
  std::memcpy(nonce + 4, st->salt, st->salt_length);
  GPStatus s;
  if (instance->Alg.Mode == kModeMgm)
    s = GPCombinedEncrypt(slot.ds.hKD, nonce, st->block, p.data, p.header - 8, p.data + p.header, p.payload, p.icv,
                          p.icv_length);
  else
    s = GPCombinedEncrypt(slot.ds.hKD, nonce, st->block, p.data, p.length, nullptr, 0, p.icv, p.icv_length);
  if (s != GP_OK) {
    zp_log(0, "encrypt2015_mgm: GPCombinedEncrypt failed, error %s\n", GPStrStatus(s));
    return ZP_ERR_INTERNAL;
  }
  return ZP_OK;
}

// ==== Counter mode with diversification ====

struct CtrSlot {
  uint32_t key_index;  // 0xFFFFFFFF none
  GPKeyHandle* key;
};

struct CtrState {
  uint32_t blocks;
  uint32_t packets;
  uint32_t key_number;
  std::mutex mutex;
  GPKeyHandle* hKI;
  GPKeyHandle* hK1;
  uint32_t k1_index;  // high 16 bits of the key index it was made for
  bool k1_valid;
  GPKeyHandle* hKD;
  uint32_t kd_index;  // 0xFFFFFFFF none
  uint32_t slots;
  bool multicore;
  CtrSlot* slot;  // `slots` of them, right after the header
};

size_t ctr_state_size(uint32_t slots) { return sizeof(CtrState) + sizeof(CtrSlot) * slots; }
CtrState* ctr_of(ZPAlgInstance* instance) {
  return reinterpret_cast<CtrState*>(static_cast<uintptr_t>(instance->State));
}

GPKeyHandle* divers_key(uint32_t x, GPKeyHandle* key) {
  uint8_t seed[4];
  wire::store_be32(seed, x);
  GPKeyHandle* out = nullptr;
  const GPStatus s = GPDiversifyKey(key, GP_DIVERSIFY_CRYPTOPRO, nullptr, 0, seed, 4, &out);
  if (s != GP_OK) {
    zp_log(0, "divers_key: GPDiversifyKey failed, error %s\n", GPStrStatus(s));
    return nullptr;
  }
  return out;
}

// The leaf for key index k: the level-1 key of k's high half, kept while it serves, then k itself.
void full_diver(uint32_t k, CtrState* st) {
  destroy(st->hKD, "full_diver: GPDestroyKey failed [hKD], error %s\n");
  st->kd_index = 0xFFFFFFFF;
  const uint32_t high = k & 0xFFFF0000u;
  if (!(st->k1_valid && st->hK1 != nullptr && st->k1_index == high)) {
    destroy(st->hK1, "full_diver: GPDestroyKey failed [hK1], error %s\n");
    st->k1_valid = false;
    st->hK1 = divers_key(high, st->hKI);
    if (st->hK1 == nullptr) return;
    st->k1_index = high;
    st->k1_valid = true;
  }
  st->hKD = divers_key(k, st->hK1);
  if (st->hKD == nullptr) return;
  const uint32_t mode = GP_KEYMODE_CTR;
  const GPStatus s = GPSetKeyParam(st->hKD, KP_Mode, &mode);
  if (s != GP_OK) zp_log(0, "full_diver: GPSetKeyParam(KP_Mode) failed, error %s\n", GPStrStatus(s));
  st->kd_index = k;
}

// A slot's own copy of the shared leaf for key index k (multicore use), made under the state's mutex.
int32_t slot_key(CtrState* st, CtrSlot& slot, uint32_t k, const char* copy_message, const char* dup_message) {
  std::lock_guard<std::mutex> lock(st->mutex);
  if (st->hKD == nullptr || st->kd_index != k) {
    full_diver(k, st);
    if (st->hKD == nullptr) return ZP_ERR_INTERNAL;
  }
  GPStatus s;
  if (slot.key != nullptr) {
    s = GPCopyKey(st->hKD, slot.key);
    if (s != GP_OK) {
      // Every caller passes a literal message with one %s for the value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      zp_log(0, copy_message, GPStrStatus(s));
#pragma GCC diagnostic pop
      return ZP_ERR_INTERNAL;
    }
  } else {
    s = GPDuplicateKey(st->hKD, &slot.key);
    if (s != GP_OK) {
      slot.key = nullptr;
      // Every caller passes a literal message with one %s for the value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      zp_log(0, dup_message, GPStrStatus(s));
#pragma GCC diagnostic pop
      return ZP_ERR_INTERNAL;
    }
  }
  slot.key_index = k;
  return ZP_OK;
}

void ctr_free(CtrState* st) {
  destroy(st->hKI, "gost_diver_close: GPDestroyKey failed [hKI], error %s\n");
  destroy(st->hK1, "gost_diver_close: GPDestroyKey failed [hK1], error %s\n");
  destroy(st->hKD, "gost_diver_close: GPDestroyKey failed [hKD], error %s\n");
  for (uint32_t i = 0; i < st->slots; ++i)
    destroy(st->slot[i].key, "gost_diver_close: GPDestroyKey failed [hKW], error %s\n");
  st->~CtrState();
  zp_free(st);
}

// ==== IMIT ====

struct ImitState {
  GPKeyHandle* key;
  uint32_t failures;
};
ImitState* imit_of(ZPAlgInstance* instance) {
  return reinterpret_cast<ImitState*>(static_cast<uintptr_t>(instance->State));
}

int32_t calculate_mac(ZPAlgInstance* mac, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t out_length) {
  if (mac->Alg.Mode != kModeImit) {
    zp_log(0, "calculate_mac: unsupported mode 0x%x\n", mac->Alg.Mode);
    return ZP_ERR_NOT_SUPPORTED;
  }
  ImitState* st = imit_of(mac);
  if (st == nullptr || st->key == nullptr) return ZP_ERR_INVALID_HANDLE;
  uint8_t value[64];
  uint32_t value_length = sizeof value;
  const GPStatus s = GPGetMac(st->key, data, length, value, &value_length);
  if (s != GP_OK) {
    zp_log(0, "calculate_mac: GPGetMac failed, error %s\n", GPStrStatus(s));
    return ZP_ERR_INTERNAL;
  }
  if (out_length > value_length) return ZP_ERR_BAD_PARAMETERS;
  std::memcpy(out, value, out_length);
  return ZP_OK;
}

int32_t check_mac(ZPAlgInstance* mac, const uint8_t* data, uint32_t length, const uint8_t* expected,
                  uint32_t expected_length) {
  if (mac == nullptr) return ZP_OK;
  uint8_t value[64];
  if (expected_length > sizeof value) return ZP_ERR_BAD_PARAMETERS;
  const int32_t r = calculate_mac(mac, data, length, value, expected_length);
  if (r != ZP_OK) return r;
  uint8_t diff = 0;
  for (uint32_t i = 0; i < expected_length; ++i) diff |= uint8_t(value[i] ^ expected[i]);
  if (diff == 0) return ZP_OK;
  const uint32_t n = std::atomic_ref<uint32_t>(imit_of(mac)->failures).fetch_add(1) + 1;
  if (n > kImitFailureLimit) {
    zp_log(0, "checkMac: ZP_ERR_WEAK_KEY 0x%x\n", n);
    return ZP_ERR_WEAK_KEY;
  }
  return ZP_ERR_NOT_EQUAL;
}

}  // namespace

// ==== Table ====

ZPAlgInstance* alg_table() { return g_table; }

// A row as it is now: its flags change under concurrent starts, so they are read on their own.
void copy_row(ZPAlgInstance* out, ZPAlgInstance* row) {
  constexpr size_t kFlags = offsetof(ZPAlgInstance, Alg.Flags);
  auto* to = reinterpret_cast<uint8_t*>(out);
  const auto* from = reinterpret_cast<const uint8_t*>(row);
  std::memcpy(to, from, kFlags);
  out->Alg.Flags = flags_of(row).load();
  std::memcpy(to + kFlags + 4, from + kFlags + 4, sizeof(ZPAlgInstance) - kFlags - 4);
}

void init_table() {
  for (uint32_t i = 0; i < kAlgCount; ++i) {
    const Row& r = kRows[i];
    ZPAlgInstance& a = g_table[i];
    std::memset(&a, 0, sizeof a);
    a.Alg.Id = r.id;
    a.Alg.Type = r.type;
    a.Alg.Mode = r.mode;
    a.Alg.KeySize1 = a.Alg.KeySize2 = a.Alg.KeyLength = r.w4;
    a.Alg.Size2a = a.Alg.Size2b = a.Alg.Size2c = r.w7;
    a.Alg.OutputLength = r.icv;
    a.Alg.IvLength = r.iv;
    a.Alg.ExtraKeyLength = r.salt;
    std::strncpy(a.Alg.Name, r.name, sizeof a.Alg.Name - 1);
    a.Alg.Flags = ZP_ALG_KERNEL;
    if (r.mode == kModeImit) {
      a.Ops = {slot<OpenFn>(&imit_open),     slot<ParamFn>(&param_none),  slot<CloseFn>(&imit_close),
               slot<MacFn>(&imit_transform), slot<MacFn>(&backward_none), 0};
    } else if (r.mode == kModeCtr) {
      a.Ops = {slot<OpenFn>(&ctr_open),      slot<ParamFn>(&param_none),   slot<CloseFn>(&ctr_close),
               slot<PacketFn>(&ctr_encrypt), slot<PacketFn>(&ctr_decrypt), 0};
    } else {
      a.Ops = {slot<OpenFn>(&mgm_open),      slot<ParamFn>(&param_none),   slot<CloseFn>(&mgm_close),
               slot<PacketFn>(&mgm_encrypt), slot<PacketFn>(&mgm_decrypt), 0};
    }
    a.Ops.Owner = addr(&control_block());
  }
}

void set_active() {
  static const uint32_t kPairs[][2] = {{322, 4}, {323, 4}, {308, 4},  {309, 4}, {64, 1},
                                       {65, 1},  {64, 64}, {833, 65}, {836, 65}};
  for (const auto& pair : kPairs) {
    for (ZPAlgInstance& a : g_table) {
      if (a.Alg.Id != pair[0] || a.Alg.Type != pair[1]) continue;
      const uint32_t before = flags_of(&a).fetch_or(ZP_ALG_ACTIVE);
      if (!(before & ZP_ALG_ACTIVE)) zp_log(1, "InitPlugin: AlgName: %s set active\n", a.Alg.Name);
    }
  }
}

// ==== The kernel open entry ====

int32_t ZP_Alg_K2K_Open(const uint8_t* request, uint32_t length, ZPAlgInstance** out) {
  if (request == nullptr || out == nullptr) return ZP_ERR_INTERNAL;
  *out = nullptr;
  if (length < kOpenMinimum) {
    zp_log(0, "ZP_Alg_K2K_Open: inlen = %d, expected at least %d\n", static_cast<int>(length),
           static_cast<int>(kOpenMinimum));
    return ZP_ERR_INTERNAL;
  }
  const uint16_t row = wire::load_le16(request);
  const uint32_t flags = wire::load_le32(request + 2), key_id = wire::load_le32(request + 6),
                 blob_size = wire::load_le32(request + 10);
  if (row >= kAlgCount) {
    zp_log(0, "ZP_Alg_K2K_Open: invalid algorithm index %u (%u algorithms)\n", row, kAlgCount);
    return ZP_ERR_INTERNAL;
  }
  const uint64_t rest = length - kOpenFixed;
  if (rest < blob_size) {
    zp_log(0, "ZP_Alg_K2K_Open: inlen (%d) < BlobSize (%d)\n", static_cast<int>(length), static_cast<int>(blob_size));
    return ZP_ERR_INTERNAL;
  }
  if (rest - blob_size < 2) {
    zp_log(0, "ZP_Alg_K2K_Open: inlen (%d) < SIZEOF(ZP_UL16) (%d)\n", static_cast<int>(length), 2);
    return ZP_ERR_INTERNAL;
  }
  uint16_t salt_length;
  std::memcpy(&salt_length, request + kOpenFixed + blob_size, 2);
  if (rest - blob_size - 2 < salt_length) {
    zp_log(0, "ZP_Alg_K2K_Open: inlen (%d) < saltLen (%d)\n", static_cast<int>(length), salt_length);
    return ZP_ERR_INTERNAL;
  }
  const uint8_t* blob = request + kOpenFixed;
  const uint8_t* salt = salt_length ? request + kOpenFixed + blob_size + 2 : nullptr;
  if (blob_size > 0x7FFFFFFF) return ZP_ERR_INTERNAL;

  Plugin& p = plugin();
  GPKeyHandle* key = nullptr;
  {
    std::lock_guard<std::mutex> lock(p.exch);
    GPKeyHandle* kek = nullptr;
    if (p.current != nullptr && key_id == p.current_id)
      kek = p.current;
    else if (p.previous != nullptr && key_id == p.previous_id)
      kek = p.previous;
    if (kek == nullptr || p.provider == nullptr) {
      zp_log(0, "ZP_Alg_K2K_Open: invalid key id %u. Expected %u or %u\n", key_id, p.current_id, p.previous_id);
      return ZP_ERR_INTERNAL;
    }
    const GPStatus s = GPImportKey(p.provider, blob, static_cast<int32_t>(blob_size), kek, &key);
    if (s != GP_OK) {
      zp_log(0,
             "ZP_Alg_K2K_Open: GPImportKey(encrypted blob) failed, error %s. exchKeyId = %u (id CUR = %u, id PREV = "
             "%u), BlobSize = %u, g_hProvider = %p, exchKey = %p\n",
             GPStrStatus(s), key_id, p.current_id, p.previous_id, blob_size, static_cast<void*>(p.provider),
             static_cast<void*>(kek));
      return ZP_ERR_INTERNAL;
    }
  }
  // The instance is a plain pool block of the host, which the packet engine frees after the close.
  auto* instance = static_cast<ZPAlgInstance*>(kapi::pool_alloc(sizeof(ZPAlgInstance), kInstanceTag));
  if (instance == nullptr) {
    destroy(key, "ZP_Alg_K2K_Open: GPDestroyKey failed, error %s\n");
    return ZP_ERR_NO_MEMORY;
  }
  copy_row(instance, &g_table[row]);
  ZPKeyDescriptor keys[2]{};
  keys[0].Type = ZPA_HCRYPTKEY;
  keys[0].Value = reinterpret_cast<uintptr_t>(&key);
  keys[1].Type = ZPA_DATA;
  keys[1].Value = reinterpret_cast<uintptr_t>(salt);
  keys[1].Length = salt_length;
  const auto open = reinterpret_cast<OpenFn>(static_cast<uintptr_t>(instance->Ops.Open));
  const int32_t r = open(0, instance, keys, flags);
  destroy(key, "ZP_Alg_K2K_Open: GPDestroyKey failed, error %s\n");
  if (r != ZP_OK) {
    kapi::pool_free(instance);
    return r;
  }
  *out = instance;
  return ZP_OK;
}

// ==== MGM rows ====

int32_t mgm_open(uint64_t, ZPAlgInstance* instance, const ZPKeyDescriptor* keys, uint32_t flags) {
  if (instance == nullptr || keys == nullptr) return ZP_ERR_INTERNAL;
  const bool mc = multicore_open(
      instance, flags,
      "gost2015_mgm_diver_open: Algorithm %s don't support multicore, non multicore mode will be used\n");
  const uint32_t slots = mc ? worker_count() : 1;
  const int key_class = key_class_of(instance->Alg.Id);
  if (key_class == 0) {
    zp_log(0, "gost2015_mgm_diver_open: ZpAlgId2KeyAlgId failed\n");
    return ZP_ERR_INTERNAL;
  }
  if (key_class != GP_CIPHER_MAGMA && key_class != GP_CIPHER_KUZNYECHIK) {
    zp_log(0, "gost2015_mgm_diver_open: algorithm %d does not support MGM mode\n", static_cast<int>(instance->Alg.Id));
    return ZP_ERR_INTERNAL;
  }
  const uint16_t salt_length = key_class == GP_CIPHER_MAGMA ? 4 : 12;
  const size_t size = mgm_state_size(slots);
  void* memory = zp_alloc(size, kPlaceState);
  if (memory == nullptr) {
    zp_log(0, "gost2015_mgm_diver_open: ZP_Alloc(%u) failed\n", static_cast<unsigned>(size));
    return ZP_ERR_NO_MEMORY;
  }
  auto* st = new (memory) MgmState{};
  st->slots = slots;
  st->slot = reinterpret_cast<MgmSlot*>(st + 1);
  for (uint32_t i = 0; i < slots; ++i) new (&st->slot[i]) MgmSlot{};
  zp_log(3, "gost2015_mgm_diver_open: %llx, %s ONLINE CPU: %d, state_len: %u\n",
         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(instance)), mc ? "MULTICORE MODE," : "",
         static_cast<int>(slots), static_cast<unsigned>(size));
  auto fail = [&] {
    mgm_free(st);
    return ZP_ERR_INTERNAL;
  };
  GPKeyHandle* initial = nullptr;
  if (keys[0].Type == ZPA_DATA) {
    if (keys[0].Value == 0 || keys[0].Length != 32 + salt_length) {
      zp_log(0, "gost2015_mgm_diver_open: GOST_KEY_LEN (%d) + saltLen (%d) != KeyLen (%d)\n", 32, salt_length,
             keys[0].Length);
      return fail();
    }
    initial = create_key(bytes_of(keys[0]), instance->Alg.Id);
    if (initial == nullptr) return fail();
    std::memcpy(st->salt, bytes_of(keys[0]) + 32, salt_length);
  } else if (keys[0].Type == ZPA_HCRYPTKEY) {
    if (keys[1].Length != salt_length || (salt_length && keys[1].Value == 0)) {
      zp_log(0, "gost2015_mgm_diver_open(ZPA_HCRYPTKEY): Salt len too small (%d, expected %d)\n", keys[1].Length,
             salt_length);
      return fail();
    }
    GPKeyHandle* source = key_of(keys[0]);
    const GPStatus s = source ? GPDuplicateKey(source, &initial) : GPStatus{GP_ERR_INVALID_HANDLE};
    if (s != GP_OK) {
      zp_log(0, "gost2015_mgm_diver_open: GPDuplicateKey: failed, error %s\n", GPStrStatus(s));
      return fail();
    }
    std::memcpy(st->salt, bytes_of(keys[1]), salt_length);
  } else {
    return fail();
  }
  st->salt_length = salt_length;
  st->block = salt_length + 4u;
  st->limit = instance->Alg.Id == 833 ? 0x80000u : 0x1000000u;
  st->index = kNoIndex;
  st->c = 0x7FFF;
  for (uint32_t i = 0; i < slots; ++i) {
    MgmSlot& s = st->slot[i];
    s.ds.want = kNoIndex;
    s.ds.c = 0x7FFF;
    s.nonce[0] = 0;
    std::memcpy(s.nonce + 4, st->salt, salt_length);
    if (i == 0) {
      s.ds.hKI = initial;
    } else {
      const GPStatus d = GPDuplicateKey(initial, &s.ds.hKI);
      if (d != GP_OK) {
        s.ds.hKI = nullptr;
        zp_log(0, "gost2015_mgm_diver_open: GPDuplicateKey(pState->WST[%u].ds.hKI): failed, error %s\n", i,
               GPStrStatus(d));
        return fail();
      }
    }
  }
  instance->State = reinterpret_cast<uintptr_t>(st);
  return ZP_OK;
}

int32_t mgm_close(ZPAlgInstance* instance) {
  if (instance == nullptr) return ZP_ERR_INTERNAL;
  MgmState* st = mgm_of(instance);
  if (st != nullptr) {
    zp_log(3, "gost2015_mgm_diver_close: %llx, %s ONLINE CPU: %d\n",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(instance)),
           st->slots > 1 ? "MULTICORE MODE," : "", static_cast<int>(st->slots));
    mgm_free(st);
  }
  instance->State = 0;
  return ZP_OK;
}

int32_t mgm_encrypt(ZPAlgInstance* instance, PacketBuffer* buffers, uint32_t count, ZPAlgInstance*, uint32_t* control,
                    void*) {
  if (instance == nullptr || control == nullptr) return ZP_ERR_BAD_PARAMETERS;
  MgmState* st = mgm_of(instance);
  if (st == nullptr) return ZP_ERR_INVALID_HANDLE;
  Packet p;
  if (!packet_of(buffers, count, *control, 8, true, &p)) return ZP_ERR_BAD_PARAMETERS;
  const uint32_t thread = st->slots > 1 ? control_slot(*control) : 0;
  if (thread >= st->slots) return ZP_ERR_INTERNAL;
  MgmSlot& slot = st->slot[thread];
  const uint32_t B = st->block;
  const uint32_t cost = (p.header + B - 1) / B + 2 * ((p.payload + B - 1) / B) + 4;
  int32_t r = ZP_OK;
  if (st->slots == 1) {
    ++slot.ds.c;
    st->kw_blocks += cost;
    if (slot.ds.c > 0x7FFF || st->kw_blocks > st->limit || slot.ds.hKD == nullptr) {
      TreeIndex next = st->index;
      bool started = st->started;
      if (!advance(next, started)) {
        r = ZP_ERR_WEAK_KEY;
        --slot.ds.c;
        st->kw_blocks -= cost;
      } else {
        st->index = next;
        st->started = started;
        st->kw_blocks = cost;
        slot.ds.c = 0;
        slot.ds.want = next;
        r = full_diver2015(slot, instance->Alg.Mode);
      }
    }
  } else {
    std::unique_lock<std::mutex> lock(st->mutex);
    ++st->c;
    st->kw_blocks += cost;
    if (st->c > 0x7FFF || st->kw_blocks > st->limit) {
      TreeIndex next = st->index;
      bool started = st->started;
      if (!advance(next, started)) {
        r = ZP_ERR_WEAK_KEY;
        --st->c;
        st->kw_blocks -= cost;
      } else {
        st->index = next;
        st->started = started;
        st->kw_blocks = cost;
        st->c = 0;
      }
    }
    const TreeIndex want = st->index;
    const uint32_t c = st->c;
    lock.unlock();
    if (r == ZP_OK) {
      if (slot.ds.hKD == nullptr || !(slot.ds.kd == want)) {
        slot.ds.want = want;
        r = full_diver2015(slot, instance->Alg.Mode);
      }
      slot.ds.c = c;
    }
  }
  if (r != ZP_OK) {
    zp_log(0, "gost2015_mgm_diver_encrypt: encrypt failed, status:%d, E_IV:%d, KW_BLOCKS:%d, THRID:%d\n", r,
           static_cast<int>(slot.ds.c), static_cast<int>(st->kw_blocks), static_cast<int>(thread));
    return r;
  }
  r = mgm_encrypt_packet(st, slot, instance, p);
  if (r != ZP_OK)
    zp_log(0, "gost2015_mgm_diver_encrypt: encrypt failed, status:%d, E_IV:%d, KW_BLOCKS:%d, THRID:%d\n", r,
           static_cast<int>(slot.ds.c), static_cast<int>(st->kw_blocks), static_cast<int>(thread));
  return r;
}

int32_t mgm_decrypt(ZPAlgInstance* instance, PacketBuffer* buffers, uint32_t count, ZPAlgInstance*, uint32_t* control,
                    void*) {
  if (instance == nullptr || control == nullptr) return ZP_ERR_BAD_PARAMETERS;
  MgmState* st = mgm_of(instance);
  if (st == nullptr) return ZP_ERR_INVALID_HANDLE;
  Packet p;
  if (!packet_of(buffers, count, *control, 8, true, &p)) return ZP_ERR_BAD_PARAMETERS;
  const uint32_t thread = st->slots > 1 ? control_slot(*control) : 0;
  if (thread >= st->slots) return ZP_ERR_INTERNAL;
  MgmSlot& slot = st->slot[thread];
  const uint8_t* iv = p.data + p.header - 8;
  const TreeIndex index{iv[0], wire::load_be16(iv + 1), wire::load_be16(iv + 3)};
  const uint32_t c = wire::load_be24(iv + 5);
  uint8_t nonce[16];
  nonce[0] = 0;
  std::memcpy(nonce + 1, iv + 5, 3);
  std::memcpy(nonce + 4, st->salt, st->salt_length);

  GPKeyHandle* key = nullptr;
  ReceiveLeaf fresh{};
  if (slot.ds.hKD != nullptr && slot.ds.kd == index) {
    key = slot.ds.hKD;
  } else if (slot.prev != nullptr && slot.prev_index == index) {
    key = slot.prev;
  } else {
    // The tree makes the packet's leaf beside the two kept ones, which move only once the packet verified under it:
    // a forged packet leaves both in place.
    const ReceiveLeaf kept = take_leaf(slot.ds);
    slot.ds.want = index;
    const int32_t r = full_diver2015(slot, instance->Alg.Mode);
    fresh = take_leaf(slot.ds);
    put_leaf(slot.ds, kept);
    if (r != ZP_OK) {
      destroy(fresh.key, "gost2015_mgm_diver_decrypt_get_working_key: GPDestroyKey failed, error %s\n");
      return ZP_ERR_INTERNAL;
    }
    fresh.c = c;
    key = fresh.key;
  }
  GPStatus s;
  if (instance->Alg.Mode == kModeMgm)
    s = GPCombinedDecrypt(key, nonce, st->block, p.data, p.header - 8, p.data + p.header, p.payload, p.icv,
                          p.icv_length);
  else
    s = GPCombinedDecrypt(key, nonce, st->block, p.data, p.length, nullptr, 0, p.icv, p.icv_length);
  if (s != GP_OK) {
    zp_log(0, "decrypt2015_mgm: GPCombinedDecrypt failed, error %s\n", GPStrStatus(s));
    destroy(fresh.key, "gost2015_mgm_diver_decrypt_get_working_key: GPDestroyKey failed, error %s\n");
    return s == GP_ERR_NOT_EQUAL ? ZP_ERR_NOT_EQUAL : ZP_ERR_INTERNAL;
  }
  if (fresh.key != nullptr) {
    // The current leaf becomes the previous one; the packet's leaf is current.
    destroy(slot.prev, "gost2015_mgm_diver_decrypt_get_working_key: GPDestroyKey failed, error %s\n");
    const ReceiveLeaf current = take_leaf(slot.ds);
    slot.prev = current.key;
    slot.prev_index = current.index;
    slot.prev_c = current.c;
    put_leaf(slot.ds, fresh);
  }
  return ZP_OK;
}

void mgm_test_position(ZPAlgInstance* instance, TreeIndex index, uint32_t packet) {
  MgmState* st = mgm_of(instance);
  st->index = index;
  st->started = true;
  st->slot[0].ds.c = packet;
  st->slot[0].ds.want = index;
  full_diver2015(st->slot[0], instance->Alg.Mode);
}

uint32_t mgm_test_leaves(ZPAlgInstance* instance) {
  MgmState* st = mgm_of(instance);
  uint32_t n = 0;
  for (uint32_t i = 0; i < st->slots; ++i) n += st->slot[i].leaves;
  return n;
}

// ==== Counter-mode row ====

int32_t ctr_open(uint64_t, ZPAlgInstance* instance, const ZPKeyDescriptor* keys, uint32_t flags) {
  if (instance == nullptr || keys == nullptr) return ZP_ERR_INTERNAL;
  const bool mc = multicore_open(
      instance, flags, "gost_diver_open: Algorithm %s don't support multicore, non multicore mode will be used\n");
  const uint32_t slots = mc ? worker_count() : 1;
  if (mc) zp_log(3, "gost_diver_open: MULTIPROCESSING MODE, ONLINE CPU: %d\n", static_cast<int>(slots));
  if (key_class_of(instance->Alg.Id) == 0) {
    zp_log(0, "gost_diver_open: ZpAlgId2KeyAlgId failed\n");
    return ZP_ERR_INTERNAL;
  }
  GPKeyHandle* initial = nullptr;
  if (keys[0].Type == ZPA_DATA) {
    if (keys[0].Value == 0) return ZP_ERR_INCONSISTENT_TEMPLATE;
    if (keys[0].Length != 32) return ZP_ERR_BUFFER_TOO_SMALL;
    initial = create_key(bytes_of(keys[0]), instance->Alg.Id);
    if (initial == nullptr) return ZP_ERR_INTERNAL;
  } else if (keys[0].Type == ZPA_HCRYPTKEY) {
    GPKeyHandle* source = key_of(keys[0]);
    const GPStatus s = source ? GPDuplicateKey(source, &initial) : GPStatus{GP_ERR_INVALID_HANDLE};
    if (s != GP_OK) {
      zp_log(0, "gost_diver_open: GPDuplicateKey: failed, error %s\n", GPStrStatus(s));
      return ZP_ERR_INTERNAL;
    }
  } else {
    zp_log(0, "gost_diver_open: unsupported key type 0x%x\n", keys[0].Type);
    return ZP_ERR_INTERNAL;
  }
  const size_t size = ctr_state_size(slots);
  void* memory = zp_alloc(size, kPlaceState);
  if (memory == nullptr) {
    zp_log(0, "gost_diver_open: ZP_Alloc failed\n");
    destroy(initial, "gost_diver_open: GPDestroyKey [hKI], error %s\n");
    return ZP_ERR_NO_MEMORY;
  }
  auto* st = new (memory) CtrState{};
  st->slots = slots;
  st->slot = reinterpret_cast<CtrSlot*>(st + 1);
  st->multicore = mc;
  // The first packet starts key number 1 (key index 0).
  st->key_number = 0;
  st->packets = 0x1000;
  st->blocks = 0x80000;
  st->hKI = initial;
  st->kd_index = 0xFFFFFFFF;
  for (uint32_t i = 0; i < slots; ++i) st->slot[i] = CtrSlot{0xFFFFFFFF, nullptr};
  instance->State = reinterpret_cast<uintptr_t>(st);
  return ZP_OK;
}

int32_t ctr_close(ZPAlgInstance* instance) {
  if (instance == nullptr) return ZP_ERR_INTERNAL;
  if (CtrState* st = ctr_of(instance)) ctr_free(st);
  instance->State = 0;
  return ZP_OK;
}

int32_t ctr_encrypt(ZPAlgInstance* instance, PacketBuffer* buffers, uint32_t count, ZPAlgInstance* mac,
                    uint32_t* control, void*) {
  if (instance == nullptr || control == nullptr) return ZP_ERR_BAD_PARAMETERS;
  CtrState* st = ctr_of(instance);
  if (st == nullptr) return ZP_ERR_INVALID_HANDLE;
  Packet p;
  if (!packet_of(buffers, count, *control, 16, mac != nullptr, &p)) return ZP_ERR_BAD_PARAMETERS;
  const uint32_t thread = st->multicore ? control_slot(*control) : 0;
  if (thread >= st->slots) return ZP_ERR_INTERNAL;
  uint8_t* field = p.data + p.header - 16;
  std::memset(field + 12, 0, 4);
  const uint32_t blocks = ((p.payload & 0x7FFFFF) + 7) / 8;
  uint32_t key_index, packet_index;
  GPKeyHandle* key = nullptr;
  {
    std::unique_lock<std::mutex> lock(st->mutex);
    if (st->blocks + blocks > 0x80000 || st->packets + 1 > 0x1000) {
      if (st->key_number + 1 >= 0x7FFFFFFF) return ZP_ERR_WEAK_KEY;
      if (!st->multicore) {
        full_diver(st->key_number, st);
        if (st->hKD == nullptr) return ZP_ERR_INTERNAL;
      }
      ++st->key_number;
      st->packets = 1;
      st->blocks = blocks;
    } else {
      ++st->packets;
      st->blocks += blocks;
    }
    key_index = st->key_number - 1;
    packet_index = st->packets - 1;
    if (!st->multicore) key = st->hKD;
  }
  if (st->multicore) {
    CtrSlot& slot = st->slot[thread];
    if (slot.key == nullptr || slot.key_index != key_index) {
      const int32_t r = slot_key(st, slot, key_index, "full_diver_mc_cb_: GPCopyKey failed, error %s\n",
                                 "full_diver_mc_cb_: GPDuplicateKey failed, error %s\n");
      if (r != ZP_OK) return r;
    }
    key = slot.key;
  }
  wire::store_be32(field, key_index);
  wire::store_be64(field + 4, packet_index);
  uint8_t iv[8];
  std::memcpy(iv, field + 4, 8);
  const GPStatus s = GPEncryptCtr(key, iv, p.data + p.header, p.payload, 0);
  if (s != GP_OK) {
    zp_log(0, "diver_encrypt: GPEncryptCtr failed, error %s\n", GPStrStatus(s));
    return ZP_ERR_INTERNAL;
  }
  if (mac != nullptr) return calculate_mac(mac, p.data, p.length, p.icv, p.icv_length);
  return ZP_OK;
}

int32_t ctr_decrypt(ZPAlgInstance* instance, PacketBuffer* buffers, uint32_t count, ZPAlgInstance* mac,
                    uint32_t* control, void*) {
  if (instance == nullptr || control == nullptr) return ZP_ERR_BAD_PARAMETERS;
  CtrState* st = ctr_of(instance);
  if (st == nullptr) return ZP_ERR_INVALID_HANDLE;
  Packet p;
  if (!packet_of(buffers, count, *control, 16, mac != nullptr, &p)) return ZP_ERR_BAD_PARAMETERS;
  const uint32_t thread = st->multicore ? control_slot(*control) : 0;
  if (thread >= st->slots) return ZP_ERR_INTERNAL;
  const uint8_t* field = p.data + p.header - 16;
  const uint32_t key_index = wire::load_be32(field);
  GPKeyHandle* key;
  if (!st->multicore) {
    if (st->hKD == nullptr || st->kd_index != key_index) {
      full_diver(key_index, st);
      if (st->hKD == nullptr) {
        zp_log(0, "gost_diver_decrypt: full_diver failed\n");
        return ZP_ERR_INTERNAL;
      }
    }
    key = st->hKD;
  } else {
    CtrSlot& slot = st->slot[thread];
    if (slot.key == nullptr || slot.key_index != key_index) {
      const int32_t r = slot_key(st, slot, key_index, "gost_diver_decrypt: GPCopyKey failed, error %s\n",
                                 "gost_diver_decrypt: GPDuplicateKey failed, error %s\n");
      if (r != ZP_OK) return r;
    }
    key = slot.key;
  }
  // Encrypt-then-MAC: nothing is decrypted before the MAC holds.
  if (mac != nullptr) {
    const int32_t r = check_mac(mac, p.data, p.length, p.icv, p.icv_length);
    if (r != ZP_OK) return r;
  }
  uint8_t iv[8];
  std::memcpy(iv, field + 4, 8);
  const GPStatus s = GPDecryptCtr(key, iv, p.data + p.header, p.payload, 0);
  if (s != GP_OK) {
    zp_log(0, "diver_decrypt: GPDecryptCtr failed, error %s\n", GPStrStatus(s));
    return ZP_ERR_INTERNAL;
  }
  return ZP_OK;
}

void ctr_test_key_number(ZPAlgInstance* instance, uint32_t key_number) {
  CtrState* st = ctr_of(instance);
  st->key_number = key_number;
  st->packets = 0x1000;
  st->blocks = 0;
}

// ==== IMIT row ====

void imit_test_failures(ZPAlgInstance* instance, uint32_t failures) { imit_of(instance)->failures = failures; }

int32_t imit_open(uint64_t, ZPAlgInstance* instance, const ZPKeyDescriptor* keys, uint32_t) {
  if (instance == nullptr || keys == nullptr) return ZP_ERR_INTERNAL;
  if (instance->Alg.Id != 64) {
    zp_log(0, "ZpAlgId2ImitAlgId: unknown zpAlgId 0x%x\n", instance->Alg.Id);
    zp_log(0, "imit_open: ZpAlgId2ImitAlgId failed\n");
    return ZP_ERR_INTERNAL;
  }
  if (key_class_of(instance->Alg.Id) == 0) {
    zp_log(0, "imit_open: ZpAlgId2KeyAlgId failed\n");
    return ZP_ERR_INTERNAL;
  }
  GPKeyHandle* key = nullptr;
  switch (keys[0].Type) {
    case ZPA_DATA:
      if (keys[0].Value == 0) return ZP_ERR_INCONSISTENT_TEMPLATE;
      if (keys[0].Length != 32) return ZP_ERR_BUFFER_TOO_SMALL;
      key = create_key(bytes_of(keys[0]), instance->Alg.Id);
      if (key == nullptr) return ZP_ERR_INTERNAL;
      break;
    case ZPA_HCRYPTKEY: {
      GPKeyHandle* source = key_of(keys[0]);
      const GPStatus s = source ? GPDuplicateKey(source, &key) : GPStatus{GP_ERR_INVALID_HANDLE};
      if (s != GP_OK) {
        zp_log(0, "imit_open: GPDuplicateKey failed, error %s\n", GPStrStatus(s));
        return ZP_ERR_INTERNAL;
      }
      break;
    }
    case ZPA_HCRYPTKEYMAT: {
      // A provider hash holding key material (its handle's address, as for a key handle): the key is derived from
      // it, and the entry's length counts the 32 bytes taken.
      if (keys[0].Value == 0 || keys[0].Length < 32) return ZP_ERR_INTERNAL;
      GPHashHandle material = *reinterpret_cast<GPHashHandle const*>(static_cast<uintptr_t>(keys[0].Value));
      GPProvHandle provider = provider_now();
      const GPStatus s =
          material && provider
              ? GPDeriveKey(provider, static_cast<uint32_t>(key_class_of(instance->Alg.Id)), material, &key)
              : GPStatus{GP_ERR_INVALID_HANDLE};
      if (s != GP_OK) {
        zp_log(0, "imit_open: GPDeriveKey failed, error %s\n", GPStrStatus(s));
        return ZP_ERR_INTERNAL;
      }
      // The caller's entry (its own array, typed const by the open's type) keeps what is left.
      const_cast<ZPKeyDescriptor&>(keys[0]).Length = uint16_t(keys[0].Length - 32);
      break;
    }
    default:
      zp_log(0, "imit_open: unknown key type %d\n", keys[0].Type);
      return ZP_ERR_NOT_SUPPORTED;
  }
  auto* st = static_cast<ImitState*>(zp_alloc(sizeof(ImitState), kPlaceImit));
  if (st == nullptr) {
    zp_log(0, "imit_open: ZP_Alloc failed\n");
    destroy(key, "imit_close: GPDestroyKey failed, error %s\n");
    return ZP_ERR_NO_MEMORY;
  }
  st->key = key;
  st->failures = 0;
  instance->State = reinterpret_cast<uintptr_t>(st);
  return ZP_OK;
}

int32_t imit_close(ZPAlgInstance* instance) {
  if (instance == nullptr) return ZP_ERR_INTERNAL;
  if (ImitState* st = imit_of(instance)) {
    destroy(st->key, "imit_close: GPDestroyKey failed, error %s\n");
    zp_free(st);
  }
  instance->State = 0;
  return ZP_OK;
}

int32_t imit_transform(ZPAlgInstance* instance, const uint8_t* data, uint32_t length, uint8_t* out,
                       uint32_t* out_length, const uint8_t* expected) {
  if (instance == nullptr || data == nullptr || out_length == nullptr || (out == nullptr && expected == nullptr)) {
    zp_log(0, "imit_transform: Inbuf = %p, Outbuf = %p, Outlen = %p, IV = %p\n", static_cast<const void*>(data),
           static_cast<void*>(out), static_cast<void*>(out_length), static_cast<const void*>(expected));
    return ZP_ERR_BAD_PARAMETERS;
  }
  ImitState* st = imit_of(instance);
  if (st == nullptr) return ZP_ERR_INVALID_HANDLE;
  if (*out_length != instance->Alg.OutputLength) {
    zp_log(0, "imit_transform: incorrect Outlen (expected %d, got %d)\n", static_cast<int>(instance->Alg.OutputLength),
           static_cast<int>(*out_length));
    return ZP_ERR_INTERNAL;
  }
  uint8_t value[64];
  uint32_t value_length = sizeof value;
  const GPStatus s = GPGetMac(st->key, data, length, value, &value_length);
  if (s != GP_OK) {
    zp_log(0,
           out ? "imit_transform: GPGetMac (Outbuf != NULL) failed, error %s\n"
               : "imit_transform: GPGetMac (IV != NULL) failed, error %s\n",
           GPStrStatus(s));
    return ZP_ERR_INTERNAL;
  }
  const uint32_t n = *out_length < value_length ? *out_length : value_length;
  if (out != nullptr) {
    std::memcpy(out, value, n);
    *out_length = n;
    return ZP_OK;
  }
  uint8_t diff = 0;
  for (uint32_t i = 0; i < n; ++i) diff |= uint8_t(value[i] ^ expected[i]);
  if (diff == 0) return ZP_OK;
  const uint32_t failures = std::atomic_ref<uint32_t>(st->failures).fetch_add(1) + 1;
  if (failures > kImitFailureLimit) {
    zp_log(0, "imit_transform: ZP_ERR_WEAK_KEY 0x%x\n", failures);
    return ZP_ERR_WEAK_KEY;
  }
  return ZP_ERR_NOT_EQUAL;
}

}  // namespace kcrypt
