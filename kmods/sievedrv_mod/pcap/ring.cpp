/*
 * Queues packet descriptors for the workers in a circular array of pointers whose storage can be
 * exchanged while packets are on it. Pushes move the write index, pops the read index, and both
 * wrap at the end of the live area, so a ring shrunk below its contents still drains in order. The
 * lock guards indices, storage and tickets; ring_init and ring_fini do not take it, so they must
 * run while no other thread uses the ring.
 */
#include "pcap/ring.h"

#include <kernel/kapi.h>
#include <wire/bytes.h>

#include <cstring>

#include "core/drv.h"

namespace sievedrv_mod {

namespace {

constexpr uint32_t kRingSite = 168;
// Beyond this the slot array would not fit one pool block on any host we run on.
constexpr uint32_t kMaxSlots = 1u << 24;

pkt_desc** alloc_slots(uint32_t n) {
  if (n == 0 || n > kMaxSlots) return nullptr;
  auto* p = static_cast<pkt_desc**>(drv_alloc_tagged(size_t(n) * sizeof(pkt_desc*), kRingSite));
  if (p) std::memset(p, 0, size_t(n) * sizeof(pkt_desc*));
  return p;
}

// Wraps at the end of the live area, not of the storage: with base 2 and capacity 4, index 5 goes
// to 2. An index below the base counts up into the area.
uint32_t advance(const pkt_ring* r, uint32_t i) {
  ++i;
  return i == r->base + r->capacity ? r->base : i;
}

// The count is read without the lock by idle workers (ring_not_empty_unlocked): every write is atomic too.
void set_count(pkt_ring* r, uint32_t n) { __atomic_store_n(&r->count, n, __ATOMIC_RELAXED); }

}  // namespace

bool ring_init(pkt_ring* ring, uint32_t capacity) {
  pkt_desc** s = alloc_slots(capacity);
  if (!s) return false;
  ring->storage = s;
  ring->slots = capacity;
  ring->capacity = capacity;
  set_count(ring, 0);
  ring->write = ring->base = ring->read = 0;
  ring->first_proc = 0;
  return true;
}

// Frees the slot array only: descriptors still queued are not freed, so they have to be popped
// first.
void ring_fini(pkt_ring* ring) {
  if (ring->storage) kapi::pool_free(ring->storage);
  ring->storage = nullptr;
  ring->slots = ring->capacity = 0;
  set_count(ring, 0);
  ring->write = ring->base = ring->read = 0;
}

// The count after a push is at least 1, which keeps 0 free for a refusal; 1 means the ring was
// empty before. *first_proc is set even on a refusal.
uint32_t ring_push(pkt_ring* ring, pkt_desc* desc, uint32_t* first_proc) {
  std::lock_guard guard(ring->lock);
  if (first_proc) *first_proc = ring->first_proc;
  if (!ring->storage || ring->count >= ring->capacity) return 0;
  ring->storage[ring->write] = desc;
  ring->write = advance(ring, ring->write);
  set_count(ring, ring->count + 1);
  return ring->count;
}

uint32_t ring_push_many(pkt_ring* ring, pkt_desc* const* descs, uint32_t count, uint32_t* first_proc, bool* was_empty) {
  std::lock_guard guard(ring->lock);
  if (first_proc) *first_proc = ring->first_proc;
  if (was_empty) *was_empty = ring->count == 0;
  if (!ring->storage) return 0;
  uint32_t n = 0;
  // With capacity 8 and 6 held, five descriptors give 2 taken and 3 left to the caller. A ring
  // shrunk below its count takes none.
  for (; n < count && ring->count + n < ring->capacity; ++n) {
    ring->storage[ring->write] = descs[n];
    ring->write = advance(ring, ring->write);
  }
  set_count(ring, ring->count + n);
  return n;
}

namespace {

// Whether a packet may take outbound sequence numbers: every sent one, and a received one unless it carries IPsec
// (AH, ESP, or UDP on the NAT traversal port), which is only taken apart: a gateway protects what it receives.
bool takes_turn(const pkt_desc* d) {
  if (!(d->flags & kPktReceived)) return true;
  const pkt_seg* s = d->first;
  if (!s || s->ip_len < 20) return false;
  const uint8_t* ip = s->ip();
  const uint32_t hl = (ip[0] & 0xFu) * 4;
  if (ip[9] == 50 || ip[9] == 51) return false;
  if (ip[9] != 17 || s->ip_len < hl + 4) return true;
  constexpr uint16_t kNatT = 4500;
  return wire::load_be16(ip + hl) != kNatT && wire::load_be16(ip + hl + 2) != kNatT;
}

}  // namespace

pkt_desc* ring_pop(pkt_ring* ring, uint32_t* remaining, std::atomic<uint64_t>* ticket, bool* crowded) {
  std::lock_guard guard(ring->lock);
  if (crowded) *crowded = false;
  if (ring->count == 0) {
    if (remaining) *remaining = 0;
    return nullptr;
  }
  pkt_desc* d = ring->storage[ring->read];
  // Only packets that take a turn advance the counter: after ticket 7, a sent packet, a received
  // ESP one and another sent one get 8, kNoTicket and 9.
  if (ticket) ticket->store(takes_turn(d) ? ++ring->tickets : kNoTicket, std::memory_order_relaxed);
  ring->storage[ring->read] = nullptr;
  ring->read = advance(ring, ring->read);
  set_count(ring, ring->count - 1);
  if (remaining) *remaining = ring->count;
  // Judged on what is left: with capacity 1024, a pop that leaves 256 is crowded, one that leaves
  // 255 is not.
  if (crowded) *crowded = ring_crowded(ring->count, ring->capacity);
  return d;
}

bool ring_not_empty(pkt_ring* ring) {
  std::lock_guard guard(ring->lock);
  return ring->count != 0;
}

bool ring_not_empty_unlocked(const pkt_ring* ring) { return __atomic_load_n(&ring->count, __ATOMIC_RELAXED) != 0; }

bool ring_resize(pkt_ring* ring, uint32_t n) {
  pkt_desc** fresh = alloc_slots(n);
  if (!fresh) return false;
  // A spare block big enough for everything held, in case the ring holds more than n when the lock is taken.
  pkt_desc** spare = nullptr;
  uint32_t spare_slots = 0;
  {
    std::lock_guard guard(ring->lock);
    // After an earlier shrink the count can exceed the capacity, so the larger one is used. The
    // blocks are allocated outside the lock, so the count is read again before the exchange.
    spare_slots = ring->capacity > ring->count ? ring->capacity : ring->count;
  }
  if (spare_slots > n) {
    spare = alloc_slots(spare_slots);
    if (!spare) {
      kapi::pool_free(fresh);
      return false;
    }
  }
  pkt_desc** old = nullptr;
  bool done = false;
  {
    std::lock_guard guard(ring->lock);
    const uint32_t count = ring->count;
    auto copy_to = [&](pkt_desc** to) {
      uint32_t i = ring->read;
      for (uint32_t k = 0; k < count; ++k) {
        to[k] = ring->storage[i];
        i = advance(ring, i);
      }
    };
    if (ring->storage && count <= n) {
      copy_to(fresh);
      old = ring->storage;
      ring->storage = fresh;
      ring->slots = n;
      ring->capacity = n;
      ring->base = ring->read = 0;
      ring->write = count == n ? 0 : count;
      fresh = nullptr;
      done = true;
    } else if (ring->storage && spare && count <= spare_slots) {
      copy_to(spare);
      old = ring->storage;
      ring->storage = spare;
      ring->slots = spare_slots;
      ring->capacity = n;
      ring->read = 0;
      // Shrinking to 4 with 6 held puts them in slots 0 to 5, with base and write at 2. Pushes are
      // refused until three are popped; slot 2 is then free, and the reader goes on through 3, 4
      // and 5 before it wraps to 2.
      ring->base = count - n;
      ring->write = ring->base;
      spare = nullptr;
      done = true;
    }
  }
  if (old) kapi::pool_free(old);
  if (fresh) kapi::pool_free(fresh);
  if (spare) kapi::pool_free(spare);
  return done;
}

}  // namespace sievedrv_mod
