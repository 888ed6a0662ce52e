#pragma once
// The argument block of a firewall procedure, as filters hold it: a reference count, then the procedure's
// instance, whose first field names the entry that runs it and releases it. The filter database keeps and drops
// these blocks without knowing the procedures behind them.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sievedrv_mod {

struct fwproc_ctx;
struct fwproc_block;

// One runnable behaviour of a procedure class.
struct fwproc_entry {
  // Returns the verdict (see fwproc/procedure.h); `procs` is the running filter's procedure array.
  uint32_t (*run)(void* instance, fwproc_ctx* ctx, fwproc_block* const* procs);
  // Gives back what the instance holds and frees its block (fwproc_free_arg).
  void (*release)(void* instance);
  const void* reserved;
  // The class name, or "class:entry"; also the name reported as the deciding procedure.
  const char* name;
  // Bits 0 to 8; 0x40 makes the procedure its chain's leader.
  uint32_t flags;
};

// The start of every instance.
struct fwproc_instance {
  const fwproc_entry* entry;
};

// A static or dynamic argument block: the count (1 when made) and the instance behind an 8-byte header.
struct fwproc_block {
  std::atomic<uint32_t> refs;
  uint32_t reserved;
  fwproc_instance* instance() { return reinterpret_cast<fwproc_instance*>(reinterpret_cast<uint8_t*>(this) + 8); }
};
static_assert(sizeof(fwproc_block) == 8);

inline fwproc_block* fwproc_block_of(void* instance) {
  return reinterpret_cast<fwproc_block*>(static_cast<uint8_t*>(instance) - sizeof(fwproc_block));
}

inline void fwproc_block_ref(fwproc_block* b) { b->refs.fetch_add(1, std::memory_order_relaxed); }

// Drops one reference; the last one releases the instance through its entry.
inline void fwproc_block_release(fwproc_block* b) {
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    fwproc_instance* inst = b->instance();
    inst->entry->release(inst);
  }
}

// Entry flag bits 0 to 7 land in filter flag bits 6 to 13, bit 8 in filter flag bit 16.
inline uint32_t fwproc_entry_filter_flags(uint32_t entry_flags) {
  return ((entry_flags & 0xFF) << 6) | ((entry_flags & 0x100) << 8);
}

}  // namespace sievedrv_mod
