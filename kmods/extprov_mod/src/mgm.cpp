// MGM and MGMAC with the three-level key tree, in the kernel (through the CSP entry table): the position and packet
// number that every packet carries in its IV, leaf keys derived through the CSP's KDF_TREE blob, the sender's limits
// and the receiver's two leaves.
#include <cstring>
#include <new>

#include "plugin.h"

namespace extprov_mod {

namespace {

constexpr int32_t kNone = -1;

struct Position {
  int32_t i1 = kNone, i2 = kNone, i3 = kNone;
  bool operator==(const Position&) const = default;
  bool valid() const { return i1 != kNone; }
};

struct MgmState {
  Entry* entry = nullptr;
  HCRYPTPROV prov = 0;
  ALG_ID alg = 0;
  uint32_t block = 8;
  uint8_t salt[12] = {};
  uint32_t salt_length = 0;
  // Sender.
  Position send{0xFF, 0xFFFF, 0xFFFF};
  uint32_t packet = 0x7FFF;
  uint64_t kw_blocks = 0;
  bool sent = false;  // the position has left its start
  HCRYPTKEY kd = 0;
  // The tree.
  HCRYPTKEY ki = 0, k0 = 0, k1 = 0, k2 = 0;
  uint32_t k0_uses = 0;
  int32_t k1_i1 = kNone, k2_i2 = kNone;
  // Receiver: the current and the previous leaf with their positions and block counts.
  Position cur, prev;
  HCRYPTKEY cur_key = 0, prev_key = 0;
  uint64_t cur_blocks = 0, prev_blocks = 0;
  uint64_t cur_handle_blocks = 0, prev_handle_blocks = 0;
};

uint64_t send_limit(const MgmState& s) { return s.block == 8 ? 0x80000 : 0x1000000; }

int32_t kdf(MgmState& s, HCRYPTKEY parent, const char* label, const uint8_t seed[2], HCRYPTKEY* out) {
  uint8_t blob[40] = {0x72, 0x20, 0, 0};
  const uint32_t words[7] = {s.alg, CALG_KDF_TREE_GOSTR3411_2012_256, 1, 256, 1, 2, 6};
  std::memcpy(blob + 4, words, sizeof words);
  blob[32] = seed[0];
  blob[33] = seed[1];
  std::memcpy(blob + 34, label, 6);
  if (!csp::ImportKey(s.prov, blob, sizeof blob, parent, 0, out)) {
    zp_log(0, "KDF: LCPImportKey failed, AlgId = %d, error 0x%x", static_cast<int>(s.alg), csp::error());
    return ZP_ERR_INTERNAL;
  }
  return ZP_OK;
}

// divers_key_tree and full_diver2015: the leaf of a position; only the levels whose index changed are derived.
int32_t derive_leaf(MgmState& s, const Position& p, HCRYPTKEY* leaf) {
  if (s.k1_i1 != p.i1 || !s.k1) {
    if (s.k0 && s.k0_uses > 1024) {
      destroy_key(s.prov, s.k0, "divers_key_tree: LCPDestroyKey hK0 failed, error 0x%x");
      s.k0_uses = 0;
    }
    if (!s.k0 && !csp::DuplicateKey(s.prov, s.ki, &s.k0)) {
      zp_log(0, "divers_key_tree: CPDuplicateKey hKI failed, error %x", csp::error());
      return ZP_ERR_INTERNAL;
    }
    destroy_key(s.prov, s.k1, "divers_key_tree: LCPDestroyKey hK1 failed, error 0x%x");
    const uint8_t seed[2] = {0, static_cast<uint8_t>(p.i1)};
    if (kdf(s, s.k0, "level1", seed, &s.k1) != ZP_OK) return ZP_ERR_INTERNAL;
    ++s.k0_uses;
    s.k1_i1 = p.i1;
    s.k2_i2 = kNone;
  }
  if (s.k2_i2 != p.i2 || !s.k2) {
    destroy_key(s.prov, s.k2, "divers_key_tree: LCPDestroyKey hK2 failed, error 0x%x");
    const uint8_t seed[2] = {static_cast<uint8_t>(p.i2 >> 8), static_cast<uint8_t>(p.i2)};
    if (kdf(s, s.k1, "level2", seed, &s.k2) != ZP_OK) return ZP_ERR_INTERNAL;
    s.k2_i2 = p.i2;
  }
  const uint8_t seed[2] = {static_cast<uint8_t>(p.i3 >> 8), static_cast<uint8_t>(p.i3)};
  if (kdf(s, s.k2, "level3", seed, leaf) != ZP_OK) return ZP_ERR_INTERNAL;
  const DWORD mode = CRYPT_MODE_MGM;
  if (!csp::SetKeyParam(s.prov, *leaf, KP_MODE, &mode)) {
    zp_log(0, "full_diver2015: CPSetKeyParam(KP_MODE=%x) failed, error 0x%x", mode, csp::error());
    destroy_key(s.prov, *leaf, "divers_key_tree: LCPDestroyKey hKD failed error %x");
    return ZP_ERR_INTERNAL;
  }
  return ZP_OK;
}

struct Packet {
  uint8_t* message;
  uint32_t length, offset, tail;
  uint8_t* tag;
  uint32_t tag_length;
  uint32_t control;
};

bool packet_of(const PacketBuffer* list, uint32_t count, const uint32_t* control, Packet& p) {
  if (list == nullptr || count < 2 || control == nullptr) return false;
  p.control = *control;
  p.message = reinterpret_cast<uint8_t*>(list[0].Address);
  p.length = list[0].Length;
  p.offset = p.control >> 16 & 0xFF;
  p.tail = p.control >> 12 & 0xF;
  p.tag = reinterpret_cast<uint8_t*>(list[1].Address);
  p.tag_length = list[1].Length;
  return p.message && p.tag && p.offset >= 8 && p.offset <= p.length && p.tail <= p.length - p.offset &&
         p.tag_length > 0;
}

uint64_t blocks_of(const MgmState& s, const Packet& p) {
  const uint64_t n = s.block, data = p.length - p.tail - p.offset;
  return (p.offset + n - 1) / n + 2 * ((data + n - 1) / n) + 4;
}

void nonce_of(const MgmState& s, const uint8_t* iv, uint8_t* nonce) {
  nonce[0] = 0;
  std::memcpy(nonce + 1, iv + 5, 3);
  std::memcpy(nonce + 4, s.salt, s.salt_length);
}

CSP_BUFFER element(uint8_t* data, uint32_t length) { return CSP_BUFFER{length, 0, reinterpret_cast<uintptr_t>(data)}; }

// encrypt2015_mgm / decrypt2015_mgm with a leaf: MGM over the header, the nonce, the text and the tag; MGMAC as the
// tag of the whole first buffer.
int32_t crypt_packet(MgmState& s, bool mac_only, bool encrypt, HCRYPTKEY leaf, const Packet& p) {
  uint8_t nonce[16];
  nonce_of(s, p.message + p.offset - 8, nonce);
  if (!mac_only) {
    if (p.tag_length > s.block) return ZP_ERR_BAD_PARAMETERS;
    CSP_BUFFER list[4] = {element(p.message, p.offset - 8), element(nonce, s.block),
                          element(p.message + p.offset, p.length - p.offset), element(p.tag, p.tag_length)};
    const DWORD flags = CRYPT_BUFFER_LIST_AUTH | (p.offset - 8) << 24 | (p.control >> 8 & 0xF) << 12;
    DWORD total = s.salt_length + p.length + p.tag_length - 4, count = 4;
    if (encrypt) {
      if (csp::Encrypt(s.prov, leaf, 0, 1, flags, list, &total, 4)) return ZP_OK;
      zp_log(0, "encrypt2015_mgm: LCPEncrypt failed, error %x", csp::error());
      return ZP_ERR_INTERNAL;
    }
    if (csp::Decrypt(s.prov, leaf, 0, 1, flags, list, &count)) return ZP_OK;
    if (csp::error() == NTE_BAD_HASH) return ZP_ERR_NOT_EQUAL;
    zp_log(0, "decrypt2015_mgm: LCPDecrypt failed, error 0x%x", csp::error());
    return ZP_ERR_INTERNAL;
  }
  if (!csp::SetKeyParam(s.prov, leaf, KP_IV, nonce)) {
    zp_log(0, "encrypt2015_mgm: LCPSetKeyParam(KP_IV) failed, error 0x%x", csp::error());
    return ZP_ERR_INTERNAL;
  }
  CSP_AUTH_DATA auth{reinterpret_cast<uintptr_t>(p.message), p.length, 0};
  if (!csp::SetKeyParam(s.prov, leaf, KP_AUTH_DATA, &auth)) {
    zp_log(0, "encrypt2015_mgm: LCPSetKeyParam(KP_AUTH_DATA) failed, error 0x%x", csp::error());
    return ZP_ERR_INTERNAL;
  }
  uint8_t tag[16] = {};
  DWORD n = sizeof tag;
  if (!csp::GetKeyParam(s.prov, leaf, KP_MGM_TAG, tag, &n)) {
    zp_log(0, "encrypt2015_mgm: LCPGetKeyParam failed, error 0x%x (dwDataLen = %d)", csp::error(), 16);
    return ZP_ERR_INTERNAL;
  }
  const uint32_t m = p.tag_length < n ? p.tag_length : n;
  if (encrypt) {
    std::memcpy(p.tag, tag, m);
    return ZP_OK;
  }
  uint8_t diff = p.tag_length > n;
  for (uint32_t i = 0; i < m; ++i) diff |= static_cast<uint8_t>(tag[i] ^ p.tag[i]);
  return diff ? ZP_ERR_NOT_EQUAL : ZP_OK;
}

// A slot's handle is replaced by a duplicate of itself after the block count its cipher allows.
int32_t count_handle(MgmState& s, HCRYPTKEY& key, uint64_t& count, uint64_t b) {
  if (count + b <= send_limit(s)) {
    count += b;
    return ZP_OK;
  }
  HCRYPTKEY copy = 0;
  if (!csp::DuplicateKey(s.prov, key, &copy)) {
    zp_log(0, "gost_mgm_diver_decrypt: CPDuplicateKey[hKD]: failed, error %x", csp::error());
    return ZP_ERR_INTERNAL;
  }
  destroy_key(s.prov, key, "gost_mgm_diver_decrypt: CPDestroyKey[out_hKD] failed, error %x");
  key = copy;
  count = b;
  return ZP_OK;
}

}  // namespace

int32_t mgm_open(uint64_t entry, ZPAlgInstance* instance, const ZPKeyDescriptor* keys, uint32_t flags) {
  Entry* e = entry_of(entry);
  if (e == nullptr || instance == nullptr || keys == nullptr) return ZP_ERR_INTERNAL;
  if (flags & ZP_ALG_MULTICORE)
    zp_log(2, "gost_mgm_diver_open: Algorithm %s don't support multicore, non multicore mode will be used\n",
           instance->Alg.Name);
  instance->Alg.Flags &= ~uint32_t(ZP_ALG_MULTICORE);
  uint32_t salt;
  ALG_ID alg;
  if (instance->Alg.Id == 833) {
    salt = 4;
    alg = CALG_GR3412_2015_M;
  } else if (instance->Alg.Id == 836) {
    salt = 12;
    alg = CALG_GR3412_2015_K;
  } else {
    zp_log(0, "gost_mgm_diver_open: algorithm %d does not support MGM mode\n", int(instance->Alg.Id));
    return ZP_ERR_INTERNAL;
  }
  auto* s = new (std::nothrow) MgmState;
  if (s == nullptr) {
    zp_log(0, "gost_mgm_diver_open: ZP_Alloc failed\n");
    return ZP_ERR_NO_MEMORY;
  }
  zp_log(3, "gost_mgm_diver_open: %llx, %s ONLINE CPU: %d, state_len: %u\n",
         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(s)), "", 1, 232u);
  s->entry = e;
  s->prov = e->prov;
  s->salt_length = salt;
  s->block = instance->Alg.Id == 833 ? 8 : 16;
  s->alg = alg;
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
               !csp::ImportKey(s->prov, bytes, k.Length, *reinterpret_cast<const HCRYPTKEY*>(x.Value), 1, &s->ki)) {
      zp_log(0, "gost_mgm_diver_open: CPImportKey(encrypted blob) failed, error %x\n", csp::error());
      r = ZP_ERR_INTERNAL;
    } else if (keys[1].Type == ZPA_DATA && salt_bytes) {
      // The salt's first bytes; a shorter salt leaves the rest zero.
      std::memcpy(s->salt, salt_bytes, keys[1].Length < salt ? keys[1].Length : salt);
    }
  } else if (k.Type == ZPA_DATA) {
    if (bytes == nullptr || k.Length != 32 + salt) {
      zp_log(0, "gost_mgm_diver_open: GOST_KEY_LEN (%d) + saltLen (%d) != KeyLen (%d)\n", 32, int(salt), int(k.Length));
      r = ZP_ERR_INTERNAL;
    } else {
      s->ki = create_key(s->prov, s->alg, bytes, 32);
      if (!s->ki) r = ZP_ERR_INTERNAL;
      std::memcpy(s->salt, bytes + 32, salt);
    }
  } else {
    zp_log(0, "gost_mgm_diver_open: unsupported key type 0x%x\n", k.Type);
    r = ZP_ERR_INTERNAL;
  }
  if (r != ZP_OK) {
    destroy_key(s->prov, s->ki, "gost_mgm_diver_close: LCPDestroyKey(hKI) failed, error %x");
    explicit_bzero(s->salt, sizeof s->salt);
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
  destroy_key(s->prov, s->ki, "gost_mgm_diver_close: LCPDestroyKey(hKI) failed, error %x");
  destroy_key(s->prov, s->k0, "gost_mgm_diver_close: LCPDestroyKey(hKI) failed, error %x");
  destroy_key(s->prov, s->kd, "gost_mgm_diver_close: LCPDestroyKey(hKD) failed, error %x");
  destroy_key(s->prov, s->k1, "gost_mgm_diver_close: LCPDestroyKey K1 failed, error %x");
  destroy_key(s->prov, s->k2, "gost_mgm_diver_close: LCPDestroyKey K2 failed, error %x");
  destroy_key(s->prov, s->cur_key, "gost_mgm_diver_close: LCPDestroyKey(hKD) failed, error %x");
  destroy_key(s->prov, s->prev_key, "gost_mgm_diver_close: LCPDestroyKey(hKD_prev) failed, error %x");
  explicit_bzero(s->salt, sizeof s->salt);
  delete s;
  instance->State = 0;
  return ZP_OK;
}

int32_t mgm_encrypt(ZPAlgInstance* instance, PacketBuffer* a1, uint32_t a2, ZPAlgInstance*, uint32_t* a4, void*) {
  auto* s = instance ? reinterpret_cast<MgmState*>(instance->State) : nullptr;
  Packet p;
  if (s == nullptr || !packet_of(a1, a2, a4, p)) return ZP_ERR_BAD_PARAMETERS;
  const uint64_t b = blocks_of(*s, p);
  ++s->packet;
  s->kw_blocks += b;
  if (s->packet > 0x7FFF || s->kw_blocks > send_limit(*s) || !s->kd) {
    Position next = s->send;
    if (s->sent && next.i1 == 0xFF && next.i2 == 0xFFFF && next.i3 == 0xFFFF) {
      // The last position of the tree: wrapping would use its leaf keys and nonces again.
      --s->packet;
      s->kw_blocks -= b;
      zp_log(0, "gost2015_mgm_diver_encrypt: key tree exhausted, THRID:%d", static_cast<int>(p.control & 0xFF));
      return ZP_ERR_WEAK_KEY;
    }
    if (++next.i3 > 0xFFFF) {
      next.i3 = 0;
      if (++next.i2 > 0xFFFF) {
        next.i2 = 0;
        next.i1 = (next.i1 + 1) & 0xFF;
      }
    }
    destroy_key(s->prov, s->kd, "divers_key_tree: LCPDestroyKey hKD failed error %x");
    if (const int32_t r = derive_leaf(*s, next, &s->kd); r != ZP_OK) {
      --s->packet;
      s->kw_blocks -= b;
      zp_log(0, "gost2015_mgm_diver_encrypt: encrypt failed, status:%d, KW_BLOCKS:%d, THRID:%d", r,
             static_cast<int>(s->kw_blocks), static_cast<int>(p.control & 0xFF));
      return r;
    }
    s->send = next;
    s->sent = true;
    s->packet = 0;
    s->kw_blocks = b;
  }
  uint8_t* iv = p.message + p.offset - 8;
  iv[0] = static_cast<uint8_t>(s->send.i1);
  iv[1] = static_cast<uint8_t>(s->send.i2 >> 8);
  iv[2] = static_cast<uint8_t>(s->send.i2);
  iv[3] = static_cast<uint8_t>(s->send.i3 >> 8);
  iv[4] = static_cast<uint8_t>(s->send.i3);
  iv[5] = static_cast<uint8_t>(s->packet >> 16);
  iv[6] = static_cast<uint8_t>(s->packet >> 8);
  iv[7] = static_cast<uint8_t>(s->packet);
  const int32_t r = crypt_packet(*s, instance->Alg.Mode == 22, true, s->kd, p);
  if (r != ZP_OK)
    zp_log(0, "gost2015_mgm_diver_encrypt: encrypt failed, status:%d, KW_BLOCKS:%d, THRID:%d", r,
           static_cast<int>(s->kw_blocks), static_cast<int>(p.control & 0xFF));
  return r;
}

int32_t mgm_decrypt(ZPAlgInstance* instance, PacketBuffer* a1, uint32_t a2, ZPAlgInstance*, uint32_t* a4, void*) {
  auto* s = instance ? reinterpret_cast<MgmState*>(instance->State) : nullptr;
  Packet p;
  if (s == nullptr || !packet_of(a1, a2, a4, p)) return ZP_ERR_BAD_PARAMETERS;
  const uint8_t* iv = p.message + p.offset - 8;
  const Position at{iv[0], iv[1] << 8 | iv[2], iv[3] << 8 | iv[4]};
  const uint32_t number = static_cast<uint32_t>(iv[5] << 16 | iv[6] << 8 | iv[7]);
  const uint64_t b = blocks_of(*s, p);
  const uint64_t receive_limit = s->block == 8 ? 0x400000 : ~uint64_t{0};
  auto failed = [&](int32_t r) {
    const unsigned long long kdf = static_cast<unsigned long long>(at.i1) |
                                   static_cast<unsigned long long>(at.i2) << 16 |
                                   static_cast<unsigned long long>(at.i3) << 32;
    zp_log(0, "gost2015_mgm_diver_decrypt: decrypt failed, status:%d, recvDSTATE:KDF=0x%llx, C=%u, THRID:%d", r, kdf,
           number, static_cast<int>(p.control & 0xFF));
    return r;
  };
  HCRYPTKEY* leaf;
  uint64_t* handle_blocks;
  if (s->cur.valid() && s->cur == at) {
    if (s->cur_blocks + b > receive_limit) {
      zp_log(0, "gost2015_mgm_diver_decrypt_get_key: max payload exceeded %x, KW_BLOCKS=%x, C=%u",
             static_cast<unsigned>(b), static_cast<unsigned>(s->cur_blocks), number);
      return failed(ZP_ERR_INTERNAL);
    }
    s->cur_blocks += b;
    leaf = &s->cur_key;
    handle_blocks = &s->cur_handle_blocks;
  } else if (s->prev.valid() && s->prev == at) {
    if (s->prev_blocks + b > receive_limit) {
      zp_log(0, "gost2015_mgm_diver_decrypt_get_key: max payload exceeded %x, KW_BLOCKS_prev=%x, C=%u",
             static_cast<unsigned>(b), static_cast<unsigned>(s->prev_blocks), number);
      return failed(ZP_ERR_INTERNAL);
    }
    s->prev_blocks += b;
    leaf = &s->prev_key;
    handle_blocks = &s->prev_handle_blocks;
  } else {
    HCRYPTKEY fresh = 0;
    if (const int32_t r = derive_leaf(*s, at, &fresh); r != ZP_OK) return failed(r);
    if (s->prev_key && !csp::DestroyKey(s->prov, s->prev_key))
      zp_log(0, "gost2015_mgm_diver_decrypt_get_key: CPDestroyKey failed, error %x", csp::error());
    s->prev_key = s->cur_key;
    s->prev = s->cur;
    s->prev_blocks = s->cur_blocks;
    s->prev_handle_blocks = s->cur_handle_blocks;
    s->cur_key = fresh;
    s->cur = at;
    s->cur_blocks = b;
    s->cur_handle_blocks = 0;
    leaf = &s->cur_key;
    handle_blocks = &s->cur_handle_blocks;
  }
  if (const int32_t r = count_handle(*s, *leaf, *handle_blocks, b); r != ZP_OK) return failed(r);
  const int32_t r = crypt_packet(*s, instance->Alg.Mode == 22, false, *leaf, p);
  return r == ZP_OK ? r : failed(r);
}

}  // namespace extprov_mod
