#pragma once
// The driver parameter record the daemon sends whenever its packet settings change: the workers' processor
// mask and the packet ring's capacity take effect at once (the workers keep running); the filter cache's
// values are kept for the cache, and the rest are stored and logged only.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace sievedrv_mod {

struct WrapChannel;
struct WorkerState;
struct CoreState;

inline constexpr uint32_t kParamsRecordSize = 64;

struct PcapParams {
  uint32_t threads_mask[8] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
  uint32_t pkt_queue = 512;
  uint32_t pkt_order = 0;
  uint32_t fcache_lines = 8192;
  uint32_t fcache_line_size = 8;
  uint32_t fcache_icmp = 0;
  uint32_t fcache_always_invalidate = 0;
  uint32_t fwd_pkt_no_queue = 0;
  uint32_t pkt_list = 0;
};

// The record as the driver keeps it: an all-zero mask means every processor, and bits at or above the
// processor count are cleared. False when the record is not exactly 64 bytes.
bool pcap_params_decode(const uint8_t* record, uint32_t length, uint32_t processors, PcapParams* out);
// The log text of a record: every item on the first record after start, else only the changed ones with
// their old values; empty when nothing changed.
std::string pcap_params_text(const PcapParams& old, const PcapParams& now, bool init);

// An engine's parameters. Records are taken one at a time (apply_mu, held while the workers take the new mask);
// mu guards only the stored values. Workers read the queue bound without a lock.
struct ParamsState {
  std::mutex apply_mu;
  std::mutex mu;
  PcapParams params;
  bool init = true;
  std::atomic<uint32_t> pkt_queue{PcapParams{}.pkt_queue};
  // The workers whose ring and mask a record sets.
  WorkerState* workers = nullptr;
  CoreState* core = nullptr;
};

// Driver start: the values before the first record; that record logs as "init".
void pcap_params_reset(ParamsState& ps);
PcapParams pcap_params(ParamsState& ps);
// The bound of the packet ring and of the packets in flight on one non-concurrent SA.
uint32_t pcap_pkt_queue(const ParamsState& ps);

// Decodes the daemon's parameter record (the call buffer as the channel passes it) and applies it to the ring
// and the workers; `follow` gets the new values (with `follow_arg`) before another record can start, for the parts
// above the workers that size themselves by them. 0 when the record is refused.
int pcap_params_set(ParamsState& ps, uint8_t* buffer, uint64_t total, void (*follow)(void* arg, const PcapParams& now),
                    void* follow_arg);

}  // namespace sievedrv_mod
