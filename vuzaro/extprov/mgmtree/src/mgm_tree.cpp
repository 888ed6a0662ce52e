// The MGM key tree for both levels of the plug-in.
#include <mgmtree/mgm_tree.h>
#include <zp/zp_record.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <wire/bytes.h>

namespace mgmtree {

namespace {

void say(Csp& csp, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void say(Csp& csp, int level, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  csp.log(level, line);
}

// Destroys a key when there is one, logging a failure with the message (one %x for the code).
void drop(Csp& csp, HCRYPTKEY& key, const char* message) {
  if (!key) return;
    // Every caller passes a literal message with one %x for the value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (!csp.destroy_key(key)) say(csp, 0, message, csp.error());
#pragma GCC diagnostic pop
  key = 0;
}

uint64_t send_limit(const Tree& t) { return t.block == 8 ? 0x80000 : 0x1000000; }

int32_t kdf(Tree& t, Csp& csp, HCRYPTKEY parent, const char* label, const uint8_t seed[2], HCRYPTKEY* out) {
  uint8_t blob[40] = {0x72, 0x20, 0, 0};
  const uint32_t words[7] = {t.alg, CALG_KDF_TREE_GOSTR3411_2012_256, 1, 256, 1, 2, 6};
  std::memcpy(blob + 4, words, sizeof words);
  blob[32] = seed[0];
  blob[33] = seed[1];
  std::memcpy(blob + 34, label, 6);
  if (!csp.import_key(blob, sizeof blob, parent, out)) {
    say(csp, 0, "KDF: LCPImportKey failed, AlgId = %d, error 0x%x", static_cast<int>(t.alg), csp.error());
    return ZP_ERR_INTERNAL;
  }
  return ZP_OK;
}

// divers_key_tree and full_diver2015: the leaf of a position; only the levels whose index changed are derived.
int32_t derive_leaf(Tree& t, Csp& csp, const Position& p, HCRYPTKEY* leaf) {
  if (t.k1_i1 != p.i1 || !t.k1) {
    if (t.k0 && t.k0_uses > 1024) {
      drop(csp, t.k0, "divers_key_tree: LCPDestroyKey hK0 failed, error 0x%x");
      t.k0_uses = 0;
    }
    if (!t.k0 && !csp.duplicate_key(t.ki, &t.k0)) {
      say(csp, 0, "divers_key_tree: CPDuplicateKey hKI failed, error %x", csp.error());
      return ZP_ERR_INTERNAL;
    }
    drop(csp, t.k1, "divers_key_tree: LCPDestroyKey hK1 failed, error 0x%x");
    const uint8_t seed[2] = {0, static_cast<uint8_t>(p.i1)};
    if (kdf(t, csp, t.k0, "level1", seed, &t.k1) != ZP_OK) return ZP_ERR_INTERNAL;
    ++t.k0_uses;
    t.k1_i1 = p.i1;
    t.k2_i2 = kNone;
  }
  if (t.k2_i2 != p.i2 || !t.k2) {
    drop(csp, t.k2, "divers_key_tree: LCPDestroyKey hK2 failed, error 0x%x");
    const uint8_t seed[2] = {static_cast<uint8_t>(p.i2 >> 8), static_cast<uint8_t>(p.i2)};
    if (kdf(t, csp, t.k1, "level2", seed, &t.k2) != ZP_OK) return ZP_ERR_INTERNAL;
    t.k2_i2 = p.i2;
  }
  const uint8_t seed[2] = {static_cast<uint8_t>(p.i3 >> 8), static_cast<uint8_t>(p.i3)};
  if (kdf(t, csp, t.k2, "level3", seed, leaf) != ZP_OK) return ZP_ERR_INTERNAL;
  const DWORD mode = CRYPT_MODE_MGM;
  if (!csp.set_key_param(*leaf, KP_MODE, &mode)) {
    say(csp, 0, "full_diver2015: CPSetKeyParam(KP_MODE=%x) failed, error 0x%x", mode, csp.error());
    drop(csp, *leaf, "divers_key_tree: LCPDestroyKey hKD failed error %x");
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

// The two elements of the list, laid out as {u64 address, u32 length, u32 unused}.
bool packet_of(const void* list, uint32_t count, const void* control, Packet& p) {
  if (list == nullptr || count < 2 || control == nullptr) return false;
  const auto* bytes = static_cast<const uint8_t*>(list);
  uint64_t address[2];
  uint32_t length[2];
  for (int i = 0; i < 2; ++i) {
    std::memcpy(&address[i], bytes + 16 * i, 8);
    std::memcpy(&length[i], bytes + 16 * i + 8, 4);
  }
  std::memcpy(&p.control, control, 4);
  p.message = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address[0]));
  p.length = length[0];
  p.offset = p.control >> 16 & 0xFF;
  p.tail = p.control >> 12 & 0xF;
  p.tag = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address[1]));
  p.tag_length = length[1];
  return p.message && p.tag && p.offset >= 8 && p.offset <= p.length && p.tail <= p.length - p.offset &&
         p.tag_length > 0;
}

uint64_t blocks_of(const Tree& t, const Packet& p) {
  const uint64_t n = t.block, data = p.length - p.tail - p.offset;
  return (p.offset + n - 1) / n + 2 * ((data + n - 1) / n) + 4;
}

void nonce_of(const Tree& t, const uint8_t* iv, uint8_t* nonce) {
  nonce[0] = 0;
  std::memcpy(nonce + 1, iv + 5, 3);
  std::memcpy(nonce + 4, t.salt, t.salt_length);
}

CSP_BUFFER element(uint8_t* data, uint32_t length) { return CSP_BUFFER{length, 0, reinterpret_cast<uintptr_t>(data)}; }

// encrypt2015_mgm / decrypt2015_mgm with a leaf: MGM over the header, the nonce, the text and the tag; MGMAC as the
// tag of the whole first buffer.
int32_t crypt_packet(Tree& t, Csp& csp, bool mac_only, bool encrypt, HCRYPTKEY leaf, const Packet& p) {
  uint8_t nonce[16];
  nonce_of(t, p.message + p.offset - 8, nonce);
  if (!mac_only) {
    if (p.tag_length > t.block) return ZP_ERR_BAD_PARAMETERS;
    CSP_BUFFER list[4] = {element(p.message, p.offset - 8), element(nonce, t.block),
                          element(p.message + p.offset, p.length - p.offset), element(p.tag, p.tag_length)};
    const DWORD flags = CRYPT_BUFFER_LIST_AUTH | (p.offset - 8) << 24 | (p.control >> 8 & 0xF) << 12;
    DWORD total = t.salt_length + p.length + p.tag_length - 4, count = 4;
    if (encrypt) {
      if (csp.encrypt(leaf, flags, list, &total, 4)) return ZP_OK;
      say(csp, 0, "encrypt2015_mgm: LCPEncrypt failed, error %x", csp.error());
      return ZP_ERR_INTERNAL;
    }
    if (csp.decrypt(leaf, flags, list, &count)) return ZP_OK;
    if (csp.error() == NTE_BAD_HASH) return ZP_ERR_NOT_EQUAL;
    say(csp, 0, "decrypt2015_mgm: LCPDecrypt failed, error 0x%x", csp.error());
    return ZP_ERR_INTERNAL;
  }
  if (!csp.set_key_param(leaf, KP_IV, nonce)) {
    say(csp, 0, "encrypt2015_mgm: LCPSetKeyParam(KP_IV) failed, error 0x%x", csp.error());
    return ZP_ERR_INTERNAL;
  }
  CSP_AUTH_DATA auth{reinterpret_cast<uintptr_t>(p.message), p.length, 0};
  if (!csp.set_key_param(leaf, KP_AUTH_DATA, &auth)) {
    say(csp, 0, "encrypt2015_mgm: LCPSetKeyParam(KP_AUTH_DATA) failed, error 0x%x", csp.error());
    return ZP_ERR_INTERNAL;
  }
  uint8_t tag[16] = {};
  DWORD n = sizeof tag;
  if (!csp.get_key_param(leaf, KP_MGM_TAG, tag, &n)) {
    say(csp, 0, "encrypt2015_mgm: LCPGetKeyParam failed, error 0x%x (dwDataLen = %d)", csp.error(), 16);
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

// A slot's handle is replaced by a duplicate of itself when the packet would take its count past the block count its
// cipher allows; the count restarts. The packet's blocks are added once it has verified.
int32_t renew_handle(Tree& t, Csp& csp, HCRYPTKEY& key, uint64_t& count, uint64_t b) {
  if (count + b <= send_limit(t)) return ZP_OK;
  HCRYPTKEY copy = 0;
  if (!csp.duplicate_key(key, &copy)) {
    say(csp, 0, "gost_mgm_diver_decrypt: CPDuplicateKey[hKD]: failed, error %x", csp.error());
    return ZP_ERR_INTERNAL;
  }
  drop(csp, key, "gost_mgm_diver_decrypt: CPDestroyKey[out_hKD] failed, error %x");
  key = copy;
  count = 0;
  return ZP_OK;
}

}  // namespace

bool setup(Tree& t, uint32_t alg_id) {
  if (alg_id != 833 && alg_id != 836) return false;
  t.alg = alg_id == 833 ? CALG_GR3412_2015_M : CALG_GR3412_2015_K;
  t.block = alg_id == 833 ? 8 : 16;
  t.salt_length = alg_id == 833 ? 4 : 12;
  return true;
}

void release(Tree& t, Csp& csp) {
  drop(csp, t.ki, "gost_mgm_diver_close: LCPDestroyKey(hKI) failed, error %x");
  drop(csp, t.k0, "gost_mgm_diver_close: LCPDestroyKey(hKI) failed, error %x");
  drop(csp, t.kd, "gost_mgm_diver_close: LCPDestroyKey(hKD) failed, error %x");
  drop(csp, t.k1, "gost_mgm_diver_close: LCPDestroyKey K1 failed, error %x");
  drop(csp, t.k2, "gost_mgm_diver_close: LCPDestroyKey K2 failed, error %x");
  drop(csp, t.cur_key, "gost_mgm_diver_close: LCPDestroyKey(hKD) failed, error %x");
  drop(csp, t.prev_key, "gost_mgm_diver_close: LCPDestroyKey(hKD_prev) failed, error %x");
  explicit_bzero(t.salt, sizeof t.salt);
}

int32_t encrypt(Tree& t, Csp& csp, bool mac_only, const void* list, uint32_t count, const void* control) {
  Packet p;
  if (!packet_of(list, count, control, p)) return ZP_ERR_BAD_PARAMETERS;
  const uint64_t b = blocks_of(t, p);
  ++t.packet;
  t.kw_blocks += b;
  if (t.packet > 0x7FFF || t.kw_blocks > send_limit(t) || !t.kd) {
    Position next = t.send;
    if (t.sent && next.i1 == 0xFF && next.i2 == 0xFFFF && next.i3 == 0xFFFF) {
      // The last position of the tree: wrapping would use its leaf keys and nonces again.
      --t.packet;
      t.kw_blocks -= b;
      say(csp, 0, "gost2015_mgm_diver_encrypt: key tree exhausted, THRID:%d", static_cast<int>(p.control & 0xFF));
      return ZP_ERR_WEAK_KEY;
    }
    if (++next.i3 > 0xFFFF) {
      next.i3 = 0;
      if (++next.i2 > 0xFFFF) {
        next.i2 = 0;
        next.i1 = (next.i1 + 1) & 0xFF;
      }
    }
    drop(csp, t.kd, "divers_key_tree: LCPDestroyKey hKD failed error %x");
    if (const int32_t r = derive_leaf(t, csp, next, &t.kd); r != ZP_OK) {
      --t.packet;
      t.kw_blocks -= b;
      say(csp, 0, "gost2015_mgm_diver_encrypt: encrypt failed, status:%d, KW_BLOCKS:%d, THRID:%d", r,
          static_cast<int>(t.kw_blocks), static_cast<int>(p.control & 0xFF));
      return r;
    }
    t.send = next;
    t.sent = true;
    t.packet = 0;
    t.kw_blocks = b;
  }
  uint8_t* iv = p.message + p.offset - 8;
  iv[0] = static_cast<uint8_t>(t.send.i1);
  wire::store_be16(iv + 1, static_cast<uint16_t>(t.send.i2));
  wire::store_be16(iv + 3, static_cast<uint16_t>(t.send.i3));
  wire::store_be24(iv + 5, t.packet);
  const int32_t r = crypt_packet(t, csp, mac_only, true, t.kd, p);
  if (r != ZP_OK)
    say(csp, 0, "gost2015_mgm_diver_encrypt: encrypt failed, status:%d, KW_BLOCKS:%d, THRID:%d", r,
        static_cast<int>(t.kw_blocks), static_cast<int>(p.control & 0xFF));
  return r;
}

int32_t decrypt(Tree& t, Csp& csp, bool mac_only, const void* list, uint32_t count, const void* control) {
  Packet p;
  if (!packet_of(list, count, control, p)) return ZP_ERR_BAD_PARAMETERS;
  const uint8_t* iv = p.message + p.offset - 8;
  const Position at{iv[0], wire::load_be16(iv + 1), wire::load_be16(iv + 3)};
  const uint32_t number = wire::load_be24(iv + 5);
  const uint64_t b = blocks_of(t, p);
  const uint64_t receive_limit = t.block == 8 ? 0x400000 : ~uint64_t{0};
  auto failed = [&](int32_t r) {
    const unsigned long long kdf = static_cast<unsigned long long>(at.i1) |
                                   static_cast<unsigned long long>(at.i2) << 16 |
                                   static_cast<unsigned long long>(at.i3) << 32;
    say(csp, 0, "gost2015_mgm_diver_decrypt: decrypt failed, status:%d, recvDSTATE:KDF=0x%llx, C=%u, THRID:%d", r, kdf,
        number, static_cast<int>(p.control & 0xFF));
    return r;
  };
  // Nothing a packet changes is kept before its tag verified: forgeries must not use up a leaf's block count or
  // push the kept leaves out.
  if (t.cur.valid() && t.cur == at) {
    if (t.cur_blocks + b > receive_limit) {
      say(csp, 0, "gost2015_mgm_diver_decrypt_get_key: max payload exceeded %x, KW_BLOCKS=%x, C=%u",
          static_cast<unsigned>(b), static_cast<unsigned>(t.cur_blocks), number);
      return failed(ZP_ERR_INTERNAL);
    }
    if (const int32_t r = renew_handle(t, csp, t.cur_key, t.cur_handle_blocks, b); r != ZP_OK) return failed(r);
    if (const int32_t r = crypt_packet(t, csp, mac_only, false, t.cur_key, p); r != ZP_OK) return failed(r);
    t.cur_blocks += b;
    t.cur_handle_blocks += b;
    return ZP_OK;
  }
  if (t.prev.valid() && t.prev == at) {
    if (t.prev_blocks + b > receive_limit) {
      say(csp, 0, "gost2015_mgm_diver_decrypt_get_key: max payload exceeded %x, KW_BLOCKS_prev=%x, C=%u",
          static_cast<unsigned>(b), static_cast<unsigned>(t.prev_blocks), number);
      return failed(ZP_ERR_INTERNAL);
    }
    if (const int32_t r = renew_handle(t, csp, t.prev_key, t.prev_handle_blocks, b); r != ZP_OK) return failed(r);
    if (const int32_t r = crypt_packet(t, csp, mac_only, false, t.prev_key, p); r != ZP_OK) return failed(r);
    t.prev_blocks += b;
    t.prev_handle_blocks += b;
    return ZP_OK;
  }
  // A new position: its leaf takes the current slot only once the packet verified under it.
  HCRYPTKEY fresh = 0;
  uint64_t fresh_handle_blocks = 0;
  int32_t r = derive_leaf(t, csp, at, &fresh);
  if (r == ZP_OK) r = renew_handle(t, csp, fresh, fresh_handle_blocks, b);
  if (r == ZP_OK) r = crypt_packet(t, csp, mac_only, false, fresh, p);
  if (r != ZP_OK) {
    drop(csp, fresh, "gost2015_mgm_diver_decrypt_get_key: CPDestroyKey failed, error %x");
    return failed(r);
  }
  if (t.prev_key && !csp.destroy_key(t.prev_key))
    say(csp, 0, "gost2015_mgm_diver_decrypt_get_key: CPDestroyKey failed, error %x", csp.error());
  t.prev_key = t.cur_key;
  t.prev = t.cur;
  t.prev_blocks = t.cur_blocks;
  t.prev_handle_blocks = t.cur_handle_blocks;
  t.cur_key = fresh;
  t.cur = at;
  t.cur_blocks = b;
  t.cur_handle_blocks = fresh_handle_blocks + b;
  return ZP_OK;
}

int32_t seek(Tree& t, Csp& csp, const Position& at, uint32_t packet) {
  drop(csp, t.kd, "divers_key_tree: LCPDestroyKey hKD failed error %x");
  if (const int32_t r = derive_leaf(t, csp, at, &t.kd); r != ZP_OK) return r;
  t.send = at;
  t.sent = true;
  t.packet = packet;
  t.kw_blocks = 0;
  return ZP_OK;
}

}  // namespace mgmtree
