#pragma once
// The packet ring: one bounded FIFO of work descriptors between the packet port, which puts packets on it, and
// the packet workers, which take them off. Push and pop hold its lock only for the copy of one pointer.
#include <atomic>
#include <cstdint>
#include <mutex>

#include <kernel/short_lock.h>

#include "core/pkt.h"

namespace sievedrv_mod {

inline constexpr uint32_t kNoProcessor = 256;
// A worker that holds no sequence-number ticket: between two packets, and with a received IPsec packet.
inline constexpr uint64_t kNoTicket = ~0ull;

struct pkt_ring {
  kapi::ShortLock lock;
  uint32_t capacity = 0;
  uint32_t count = 0;
  // Indices into the storage. The live area is `capacity` slots from `base`; after a shrink below the number
  // held, the read index lies before the base and reaches it before it wraps.
  uint32_t write = 0;
  uint32_t base = 0;
  uint32_t read = 0;
  uint32_t slots = 0;  // size of the storage block
  pkt_desc** storage = nullptr;
  // The first processor of the worker mask: woken when the ring stops being empty.
  uint32_t first_proc = 0;
  // The last ticket given to a sent packet taken off the ring: tickets follow the ring's order.
  uint64_t tickets = 0;
};

// False when no memory (the ring is left empty and unusable).
bool ring_init(pkt_ring* ring, uint32_t capacity);
void ring_fini(pkt_ring* ring);
// The new count, or 0 when the ring is full (the packet stays with the caller). *first_proc gets the
// processor to wake.
uint32_t ring_push(pkt_ring* ring, pkt_desc* desc, uint32_t* first_proc);
// Several in one hold of the lock, in order, as many as fit; how many were taken (the rest stay with the
// caller). *was_empty tells whether the ring held nothing before.
uint32_t ring_push_many(pkt_ring* ring, pkt_desc* const* descs, uint32_t count, uint32_t* first_proc, bool* was_empty);
// The oldest descriptor or null; *remaining gets the count left. *ticket, when given, gets a sent packet's ticket
// (kNoTicket for a received IPsec one) before the lock is let go, so that no later ticket shows before an earlier one.
// *crowded, when given, tells whether what remains is more than one worker should take on alone (ring_crowded).
pkt_desc* ring_pop(pkt_ring* ring, uint32_t* remaining, std::atomic<uint64_t>* ticket = nullptr,
                   bool* crowded = nullptr);
// Whether `count` packets waiting on a ring of `capacity` call for another worker: a quarter of the ring. Below it
// the worker that has them takes them faster alone than with a second one woken for them (a wake-up costs more
// than a packet, and workers that share one SA's packets wait for each other's sequence numbers).
inline bool ring_crowded(uint32_t count, uint32_t capacity) { return count > 0 && count >= capacity / 4; }
bool ring_not_empty(pkt_ring* ring);
bool ring_not_empty_unlocked(const pkt_ring* ring);
// Gives the ring `capacity` slots keeping every held entry in order; false (nothing changed) when no memory,
// a zero capacity, or an inconsistent ring.
bool ring_resize(pkt_ring* ring, uint32_t capacity);

}  // namespace sievedrv_mod
