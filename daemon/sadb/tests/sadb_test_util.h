#pragma once
// Bundles and pairs for the SA database tests, and a scripted random source.
#include <sadb/sadb_tables.h>

#include <arpa/inet.h>

#include <deque>
#include <memory>
#include <vector>

#include "sadb_random.h"

namespace sadb_test {

inline uint8_t proto_of(uint32_t slot) {
  return slot == LPSADB_SLOT_AH ? LPSADB_PROTO_AH : slot == LPSADB_SLOT_ESP ? LPSADB_PROTO_ESP : LPSADB_PROTO_IPCOMP;
}

// A loaded pair of the slot with the given SPIs (as stored).
inline lpsadb_sa_pair* make_pair(lpsadb_bundle& b, uint32_t slot, uint32_t in_spi, uint32_t out_spi) {
  auto* p = new lpsadb_sa_pair;
  p->bundle = &b;
  p->pair_id = lpsadb_pair_id(b.id, slot);
  p->in.protocol = p->out.protocol = proto_of(slot);
  p->out.flags = LPSADB_SAF_OUTBOUND;
  p->in.sa_index = lpsadb_sa_index(p->pair_id, 0);
  p->out.sa_index = lpsadb_sa_index(p->pair_id, 1);
  p->in.spi = in_spi;
  p->out.spi = out_spi;
  if (slot == LPSADB_SLOT_AH) b.ah = p;
  if (slot == LPSADB_SLOT_ESP) b.esp = p;
  if (slot == LPSADB_SLOT_IPCOMP) b.ipcomp = p;
  return p;
}

// slots: bit 1 AH, bit 2 ESP, bit 3 IPcomp. SPIs (CPIs) are id * 16 + slot (in) and id * 16 + 8 + slot (out).
inline std::unique_ptr<lpsadb_bundle> make_bundle(uint32_t id, uint32_t slots) {
  auto b = std::make_unique<lpsadb_bundle>();
  b->id = id;
  for (uint32_t s = 1; s <= 3; ++s)
    if (slots & (1u << s)) {
      if (s == LPSADB_SLOT_IPCOMP)
        make_pair(*b, s, htons(uint16_t(id * 16 + s)), htons(uint16_t(id * 16 + 8 + s)));
      else
        make_pair(*b, s, htonl(id * 16 + s), htonl(id * 16 + 8 + s));
    }
  return b;
}

inline lpsadb_owner owner_of(uint64_t saref, uint32_t address = 0x0A000002, uint16_t port = 500,
                             uint8_t protocol = 17) {
  lpsadb_owner o;
  o.saref = saref;
  o.remote = {address, port, protocol};
  o.identity_text = "peer" + std::to_string(saref);
  return o;
}

inline lpsadb_bundle* insert(std::unique_ptr<lpsadb_bundle> b, const lpsadb_owner& owner) {
  lpsadb_exclusive_guard guard;
  lpsadb_lock_exclusive(guard);
  lpsadb_bundle* raw = lpsadb_insert_bundle(std::move(b), owner);
  for (lpsadb_sa_pair* p : {raw->ah, raw->esp, raw->ipcomp})
    if (p && p->bundle == raw) lpsadb_index_sa_pair(p);
  return raw;
}

inline void reset_tables() {
  lpsadb_exclusive_guard guard;
  lpsadb_lock_exclusive(guard);
  lpsadb_clear_tables();
  lpsadb_tables().last_bundle_id = 0;
  lpsadb_tables().stats = {};
}

// Random bytes from a script; an empty script fails the draw.
inline std::deque<uint8_t>& script() {
  static std::deque<uint8_t> bytes;
  return bytes;
}
inline bool scripted(void* buffer, uint32_t length) {
  auto& s = script();
  if (s.size() < length) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < length; ++i) {
    out[i] = s.front();
    s.pop_front();
  }
  return true;
}
inline void push_be(uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) script().push_back(uint8_t(value >> (8 * i)));
}

}  // namespace sadb_test
