// Rows 0 and 1: GOST 28147-89 counter mode with two-level key diversification, and the GOST 28147-89 MAC (IMIT).
#include <atomic>
#include <cstring>
#include <new>

#include <wire/bytes.h>

#include "plugin.h"

namespace extprov_mod {

namespace {

constexpr uint32_t kTtl = 0x3FFF;

struct MacState {
  Entry* entry = nullptr;
  ALG_ID hash_alg = CALG_G28147_IMIT;
  uint32_t hash_flags = 0;
  std::atomic<uint32_t> failures{0};
  HCRYPTHASH hash = 0;
};

struct DiverState {
  Entry* entry = nullptr;
  uint64_t counter = 0x100080000ull;  // blocks (0-19), packets (20-32), generation (33-63)
  HCRYPTKEY ki = 0, k0 = 0, k1 = 0, kd = 0;
  uint32_t k0_ttl = 0, k1_ttl = 0, k1_upper = 0;
  uint32_t kd_state = 0;
  // Receiver: the current and the previous state with their keys.
  bool have_w = false, have_prev = false;
  uint32_t w_state = 0, prev_state = 0;
  HCRYPTKEY kw = 0, kw_prev = 0;
};

}  // namespace

// The packet engine's direct open passes no entry: it takes entry 0. An entry without a context (the plug-in not
// started) is none.
Entry* entry_of(uint64_t entry) {
  Entry* e = entry ? reinterpret_cast<Entry*>(entry) : cache_entry(0);
  return e && e->prov ? e : nullptr;
}

namespace {

// The exchange key handed in Key[2], or 0 with the message.
HCRYPTKEY exchange_of(const ZPKeyDescriptor* keys, const char* message) {
  if (keys[2].Type != ZPA_HCRYPTKEY || !keys[2].Value) {
    zp_log(0, "%s", message);
    return 0;
  }
  return *reinterpret_cast<const HCRYPTKEY*>(keys[2].Value);
}

bool divers_key(HCRYPTPROV prov, HCRYPTKEY parent, uint32_t dd, HCRYPTKEY* out) {
  uint8_t blob[24] = {DIVERSBLOB, 0x20, 0, 0};
  const uint32_t alg = CALG_G28147, div = CALG_PRO_DIVERS, n = 4;
  std::memcpy(blob + 4, &alg, 4);
  std::memcpy(blob + 8, &div, 4);
  std::memcpy(blob + 12, "DIV1", 4);
  std::memcpy(blob + 16, &n, 4);
  wire::store_be32(blob + 20, dd);
  if (csp::ImportKey(prov, blob, sizeof blob, parent, 1, out)) return true;
  zp_log(0, "divers_key: LCPImportKey failed, error 0x%x (DD = 0x%08x)\n", csp::error(), dd);
  return false;
}

// full_diver: the leaf for a diversification state, through hK0 and hK1 (each renewed after kTtl uses).
int32_t full_diver(DiverState& s, uint32_t dstate, HCRYPTKEY* leaf) {
  const HCRYPTPROV prov = s.entry->prov;
  if (!s.k0 || s.k0_ttl > kTtl) {
    destroy_key(prov, s.k0, "full_diver: LCPDestroyKey hK0 failed, error 0x%x\n");
    if (!csp::DuplicateKey(prov, s.ki, &s.k0)) {
      zp_log(0, "full_diver: CPDuplicateKey hKI=%p failed, error %x\n", reinterpret_cast<void*>(s.ki), csp::error());
      return ZP_ERR_INTERNAL;
    }
    s.k0_ttl = 0;
    destroy_key(prov, s.k1, "full_diver: LCPDestroyKey hK1 failed, error 0x%x\n");
  }
  const uint32_t upper = dstate & 0xFFFF0000u;
  if (!s.k1 || s.k1_ttl > kTtl || s.k1_upper != upper) {
    destroy_key(prov, s.k1, "full_diver: LCPDestroyKey hK1 failed, error 0x%x\n");
    if (!divers_key(prov, s.k0, upper, &s.k1)) {
      zp_log(0, "full_diver: divers_key(hK1, dstate = 0x%08x, hK0TTL = 0x%08x) failed\n", dstate, s.k0_ttl);
      return ZP_ERR_INTERNAL;
    }
    ++s.k0_ttl;
    s.k1_ttl = 0;
    s.k1_upper = upper;
  }
  if (!divers_key(prov, s.k1, dstate, leaf)) {
    zp_log(0, "full_diver: divers_key(hKD, dstate = 0x%08x, hK1TTL = 0x%08x) failed\n", dstate, s.k1_ttl);
    return ZP_ERR_INTERNAL;
  }
  ++s.k1_ttl;
  const DWORD mode = CRYPT_MODE_CNT, mix = CRYPT_SIMPLEMIX_MODE;
  if (!csp::SetKeyParam(prov, *leaf, KP_MODE, &mode)) {
    zp_log(0, "full_diver: CPSetKeyParam(KP_MODE=CRYPT_MODE_CNT) failed, error 0x%x\n", csp::error());
    destroy_key(prov, *leaf, "full_diver: LCPDestroyKey hKD failed error %x\n");
    return ZP_ERR_INTERNAL;
  }
  if (!csp::SetKeyParam(prov, *leaf, KP_MIXMODE, &mix)) {
    zp_log(0, "full_diver: CPSetKeyParam(KP_MIXMODE=CRYPT_SIMPLEMIX_MODE) failed, error 0x%x\n", csp::error());
    destroy_key(prov, *leaf, "full_diver: LCPDestroyKey hKD failed error %x\n");
    return ZP_ERR_INTERNAL;
  }
  return ZP_OK;
}

struct Packet {
  uint8_t* message;
  uint32_t length, offset, tail;
  uint8_t* tag = nullptr;
  uint32_t tag_length = 0;
  uint32_t control;
};

bool packet_of(PacketBuffer* buffers, uint32_t count, uint32_t* control, bool with_mac, Packet& p) {
  if (!buffers || count < 1 || !control || (with_mac && count < 2)) return false;
  p.control = *control;
  p.message = reinterpret_cast<uint8_t*>(buffers[0].Address);
  p.length = buffers[0].Length;
  p.offset = kcrypt::control_header(p.control);
  p.tail = kcrypt::control_tail(p.control);
  if (with_mac) {
    p.tag = reinterpret_cast<uint8_t*>(buffers[1].Address);
    p.tag_length = buffers[1].Length;
    if (!p.tag || !p.tag_length) return false;
  }
  return p.message && p.offset >= 16 && p.offset <= p.length && p.tail <= p.length - p.offset;
}

CSP_BUFFER element(uint8_t* data, uint32_t length) { return CSP_BUFFER{length, 0, reinterpret_cast<uintptr_t>(data)}; }

// One CSP call over the packet: (IV, data) alone, or (header, IV, data, tag) with the MAC instance's hash.
int32_t crypt_packet(DiverState& s, HCRYPTKEY key, ZPAlgInstance* mac, const Packet& p, bool encrypt) {
  uint8_t* iv = p.message + p.offset - 12;
  const HCRYPTHASH hash = mac ? mac_hash_of(mac) : 0;
  if (mac && !hash) return ZP_ERR_INTERNAL;
  bool ok;
  if (!mac) {
    CSP_BUFFER list[2] = {element(iv, 8), element(p.message + p.offset, p.length - p.tail - p.offset)};
    DWORD total = p.length - p.tail - p.offset + 8, count = 2;
    ok = encrypt ? csp::Encrypt(s.entry->prov, key, 0, 1, CRYPT_BUFFER_LIST, list, &total, 2)
                 : csp::Decrypt(s.entry->prov, key, 0, 1, CRYPT_BUFFER_LIST, list, &count);
  } else {
    CSP_BUFFER list[4] = {element(p.message, p.offset), element(iv, 8),
                          element(p.message + p.offset, p.length - p.offset), element(p.tag, p.tag_length)};
    const DWORD flags = CRYPT_BUFFER_LIST_AUTH | p.offset << 24 | (p.control >> 8 & 0xFF) << 12;
    DWORD total = p.length + p.tag_length + 8, count = 4;
    ok = encrypt ? csp::Encrypt(s.entry->prov, key, hash, 1, flags, list, &total, 4)
                 : csp::Decrypt(s.entry->prov, key, hash, 1, flags, list, &count);
  }
  if (ok) return ZP_OK;
  if (!encrypt && mac && csp::error() == NTE_BAD_HASH) return mac_failure(mac);
  zp_log(0,
         encrypt ? "diver_encrypt: CPEncrypt failed, error %x\n" : "gost_diver_decrypt: CPDecrypt failed, error %x\n",
         csp::error());
  return ZP_ERR_INTERNAL;
}

}  // namespace

// ---- Diversification CTR ----

int32_t diver_open(uint64_t entry, ZPAlgInstance* instance, const ZPKeyDescriptor* keys, uint32_t flags) {
  Entry* e = entry_of(entry);
  if (!e || !instance || !keys) return ZP_ERR_INTERNAL;
  if (flags & ZP_ALG_MULTICORE)
    zp_log(2, "gost_diver_open: Algorithm %s don't support multicore, non multicore mode will be used\n",
           instance->Alg.Name);
  instance->Alg.Flags &= ~uint32_t(ZP_ALG_MULTICORE);
  auto* s = new (std::nothrow) DiverState;
  if (!s) {
    zp_log(0, "gost_diver_open: ZP_Alloc failed\n");
    return ZP_ERR_NO_MEMORY;
  }
  s->entry = e;
  const ZPKeyDescriptor& k = keys[0];
  const auto* bytes = reinterpret_cast<const uint8_t*>(k.Value);
  HCRYPTKEY made = 0;
  int32_t r = ZP_OK;
  if (k.Type == ZPA_BLOB) {
    const HCRYPTKEY exchange = exchange_of(keys, "gost_diver_open: expected exchange key\n");
    if (!exchange || !bytes) {
      r = ZP_ERR_INTERNAL;
    } else if (!csp::ImportKey(e->prov, bytes, k.Length, exchange, 1, &made)) {
      zp_log(0, "gost_diver_open: CPImportKey(ZPA_BLOB) failed, error %x\n", csp::error());
      r = ZP_ERR_INTERNAL;
    } else if (!csp::DuplicateKey(e->prov, made, &s->ki)) {
      zp_log(0, "gost_diver_open: LCPDuplicateKey(ZPA_BLOB) failed, error %x\n", csp::error());
      r = ZP_ERR_INTERNAL;
    }
    destroy_key(e->prov, made, "gost_diver_open: CPDestroyKey(ZPA_BLOB) failed error %x\n");
  } else if (k.Type == ZPA_DATA) {
    made = bytes && k.Length ? create_key(e->prov, CALG_G28147, bytes, k.Length) : 0;
    if (!made) {
      zp_log(0, "gost_diver_open: create_key failed, error %x\n", csp::error());
      r = ZP_ERR_INTERNAL;
    } else if (!csp::DuplicateKey(e->prov, made, &s->ki)) {
      zp_log(0, "gost_diver_open: LCPDuplicateKey(ZPA_DATA) failed, error %x\n", csp::error());
      r = ZP_ERR_INTERNAL;
    }
    destroy_key(e->prov, made, "gost_diver_open: CPDestroyKey(ZPA_DATA) failed error %x\n");
  } else {
    zp_log(0, "gost_diver_open: unsupported key type 0x%x\n", k.Type);
    r = ZP_ERR_INTERNAL;
  }
  if (r != ZP_OK) {
    destroy_key(e->prov, s->ki, "gost_diver_open: CPDestroyKey failed error %x\n");
    delete s;
    return r;
  }
  instance->State = reinterpret_cast<uint64_t>(s);
  return ZP_OK;
}

int32_t diver_close(ZPAlgInstance* instance) {
  auto* s = instance ? reinterpret_cast<DiverState*>(instance->State) : nullptr;
  if (!s) return ZP_ERR_INTERNAL;
  const HCRYPTPROV prov = s->entry->prov;
  destroy_key(prov, s->kw, "gost_diver_close: LCPDestroyKey hKW failed, error %x\n");
  destroy_key(prov, s->kw_prev, "gost_diver_close: LCPDestroyKey hKWPrev failed, error %x\n");
  destroy_key(prov, s->ki, "gost_diver_close: LCPDestroyKey KI failed, error %x\n");
  destroy_key(prov, s->k0, "gost_diver_close: LCPDestroyKey K0 failed, error %x\n");
  destroy_key(prov, s->k1, "gost_diver_close: LCPDestroyKey K1 failed, error %x\n");
  destroy_key(prov, s->kd, "gost_diver_close: LCPDestroyKey hKD failed, error %x\n");
  delete s;
  instance->State = 0;
  return ZP_OK;
}

int32_t diver_encrypt(ZPAlgInstance* instance, PacketBuffer* buffers, uint32_t count, ZPAlgInstance* mac,
                      uint32_t* control, void*) {
  auto* s = instance ? reinterpret_cast<DiverState*>(instance->State) : nullptr;
  Packet p;
  if (!s || !packet_of(buffers, count, control, mac != nullptr, p)) return ZP_ERR_INTERNAL;
  const uint64_t nb = (uint64_t(p.length - p.tail - p.offset) + 7) / 8;
  uint64_t blocks = s->counter & 0xFFFFF, packets = s->counter >> 20 & 0x1FFF, generation = s->counter >> 33;
  if (!s->kd || blocks + nb > 0x80000 || packets + 1 > 0x1000) {
    if (generation + 1 >= 0x7FFFFFFF) return ZP_ERR_WEAK_KEY;
    HCRYPTKEY leaf = 0;
    if (const int32_t r = full_diver(*s, uint32_t(generation), &leaf); r != ZP_OK) return r;
    destroy_key(s->entry->prov, s->kd, "full_diver: LCPDestroyKey hKD failed error %x\n");
    s->kd = leaf;
    s->kd_state = uint32_t(generation);
    ++generation;
    blocks = nb > 0xFFFFF ? 0xFFFFF : nb;
    packets = 1;
  } else {
    blocks += nb;
    packets += 1;
  }
  s->counter = generation << 33 | packets << 20 | blocks;
  uint8_t* field = p.message + p.offset - 16;
  wire::store_be32(field, s->kd_state);
  const uint64_t index = packets - 1;
  wire::store_be32(field + 4, uint32_t(index >> 32));
  wire::store_be32(field + 8, uint32_t(index));
  wire::store_be32(field + 12, 0);
  return crypt_packet(*s, s->kd, mac, p, true);
}

int32_t diver_decrypt(ZPAlgInstance* instance, PacketBuffer* buffers, uint32_t count, ZPAlgInstance* mac,
                      uint32_t* control, void*) {
  auto* s = instance ? reinterpret_cast<DiverState*>(instance->State) : nullptr;
  Packet p;
  if (!s || !packet_of(buffers, count, control, mac != nullptr, p)) return ZP_ERR_INTERNAL;
  const uint32_t dstate = wire::load_be32(p.message + p.offset - 16);
  HCRYPTKEY key;
  if (s->have_w && s->w_state == dstate) {
    key = s->kw;
  } else if (s->have_prev && s->prev_state == dstate) {
    key = s->kw_prev;
  } else {
    HCRYPTKEY leaf = 0;
    if (const int32_t r = full_diver(*s, dstate, &leaf); r != ZP_OK) return r;
    destroy_key(s->entry->prov, s->kw_prev, "full_diver: LCPDestroyKey hKWPrev failed, error 0x%x\n");
    s->kw_prev = s->kw;
    s->prev_state = s->w_state;
    s->have_prev = s->have_w;
    s->kw = leaf;
    s->w_state = dstate;
    s->have_w = true;
    key = leaf;
  }
  return crypt_packet(*s, key, mac, p, false);
}

// ---- IMIT ----

int32_t mac_open(uint64_t entry, ZPAlgInstance* instance, const ZPKeyDescriptor* keys, uint32_t flags) {
  Entry* e = entry_of(entry);
  if (!e || !instance || !keys) return ZP_ERR_INTERNAL;
  ALG_ID hash_alg;
  if (instance->Alg.Id == 64)
    hash_alg = CALG_G28147_IMIT;
  else if (instance->Alg.Id == 306)
    hash_alg = CALG_GR3411_2012_256_HMAC;
  else if (instance->Alg.Id == 307)
    hash_alg = CALG_GR3411_2012_512_HMAC;
  else {
    zp_log(0, "gost_mac_open: Unsupported Info.Id 0x%x\n", instance->Alg.Id);
    return ZP_ERR_NOT_SUPPORTED;
  }
  if (keys[0].Type != ZPA_BLOB || !keys[0].Value) {
    zp_log(0, "gost_mac_open: Unsupported Key[0].Type 0x%x\n", keys[0].Type);
    return ZP_ERR_NOT_SUPPORTED;
  }
  const HCRYPTKEY exchange = exchange_of(keys, "gost_mac_open: expected exchange key\n");
  if (!exchange) return ZP_ERR_INTERNAL;
  if (flags & ZP_ALG_MULTICORE)
    zp_log(2, "mac_open: Algorithm %s don't support multicore, non multicore mode will be used\n", instance->Alg.Name);
  instance->Alg.Flags &= ~uint32_t(ZP_ALG_MULTICORE);
  auto* s = new (std::nothrow) MacState;
  if (!s) return ZP_ERR_NO_MEMORY;
  s->entry = e;
  s->hash_alg = hash_alg;
  HCRYPTKEY key = 0;
  if (!csp::ImportKey(e->prov, reinterpret_cast<const void*>(keys[0].Value), keys[0].Length, exchange, 1, &key)) {
    zp_log(0, "gost_mac_open: CPImportKey(encrypted blob) failed, error %x\n", csp::error());
    delete s;
    return ZP_ERR_INTERNAL;
  }
  const bool made = csp::CreateHash(e->prov, hash_alg, key, 0, &s->hash);
  if (!made) zp_log(0, "gost_mac_open: LCPCreateHash failed %x\n", csp::error());
  destroy_key(e->prov, key, "gost_mac_open: LCPDestroyKey failed, error %x\n");
  if (!made) {
    delete s;
    return ZP_ERR_INTERNAL;
  }
  instance->State = reinterpret_cast<uint64_t>(s);
  return ZP_OK;
}

int32_t mac_close(ZPAlgInstance* instance) {
  auto* s = instance ? reinterpret_cast<MacState*>(instance->State) : nullptr;
  if (!s) return ZP_ERR_INTERNAL;
  if (s->hash && !csp::DestroyHash(s->entry->prov, s->hash))
    zp_log(0, "gost_mac_close: id: %d, LCPDestroyHash failed, %x\n", int(instance->Alg.Id), csp::error());
  delete s;
  instance->State = 0;
  return ZP_OK;
}

int32_t mac_transform(ZPAlgInstance* instance, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* out_length,
                      const uint8_t* expected) {
  auto* s = instance ? reinterpret_cast<MacState*>(instance->State) : nullptr;
  if (!s || (length && !data)) return ZP_ERR_INTERNAL;
  if (length && !csp::HashData(0, s->hash, data, length)) {
    zp_log(0, "gost_mac_transform: CPHashData failed, error %x\n", csp::error());
    return ZP_ERR_INTERNAL;
  }
  if (!out && !expected) return ZP_OK;
  if (!out_length) return ZP_ERR_INTERNAL;
  uint32_t size = 0;
  DWORD n = 4;
  if (!csp::GetHashParam(s->entry->prov, s->hash, HP_HASHSIZE, &size, &n)) {
    zp_log(0, "gost_mac_transform: CPGetHashParam(HP_HASHSIZE) failed, error %x\n", csp::error());
    return ZP_ERR_INTERNAL;
  }
  uint8_t value[64] = {};
  n = sizeof value;
  if (size > sizeof value || !csp::GetHashParam(s->entry->prov, s->hash, HP_HASHVAL, value, &n)) {
    zp_log(0, "gost_mac_transform: CPGetHashParam failed, error %x\n", csp::error());
    return ZP_ERR_INTERNAL;
  }
  // Nothing past the value may be copied or compared.
  if (*out_length > n) return ZP_ERR_BAD_PARAMETERS;
  const uint32_t zero = 0;
  auto reset = [&] {
    if (csp::SetHashParam(s->entry->prov, s->hash, HP_RESTART, &zero)) return true;
    zp_log(0, "gost_mac_transform: LCPSetHashParam failed %x\n", csp::error());
    return false;
  };
  if (!expected) {
    std::memcpy(out, value, *out_length);
    return reset() ? ZP_OK : ZP_ERR_INTERNAL;
  }
  uint8_t diff = 0;
  for (uint32_t i = 0; i < *out_length; ++i) diff |= uint8_t(value[i] ^ expected[i]);
  if (!diff) return reset() ? ZP_OK : ZP_ERR_INTERNAL;
  if (instance->Alg.UseLimit) {
    if (s->failures.fetch_add(1) + 1 > instance->Alg.UseLimit) {
      zp_log(0, "gost_mac_transform: ZP_ERR_WEAK_KEY %x\n", s->failures.load());
      return ZP_ERR_WEAK_KEY;
    }
  }
  reset();
  return ZP_ERR_NOT_EQUAL;
}

HCRYPTHASH mac_hash_of(ZPAlgInstance* mac) {
  auto* s = mac ? reinterpret_cast<MacState*>(mac->State) : nullptr;
  return s ? s->hash : 0;
}

int32_t mac_failure(ZPAlgInstance* mac) {
  auto* s = reinterpret_cast<MacState*>(mac->State);
  if (!mac->Alg.UseLimit) return ZP_ERR_NOT_EQUAL;
  if (s->failures.fetch_add(1) + 1 > mac->Alg.UseLimit) {
    zp_log(0, "imit_transform: ZP_ERR_WEAK_KEY %x\n", s->failures.load());
    return ZP_ERR_WEAK_KEY;
  }
  return ZP_ERR_NOT_EQUAL;
}

}  // namespace extprov_mod
