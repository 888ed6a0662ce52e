/*
 * Decodes the daemon's parameter record, stores it, logs what changed and passes it on to the
 * packet ring, the workers and a caller's callback. pcap_params_set drives this: it swaps the
 * stored values under `mu`, then does the slower work under `apply_mu` only, so readers of the
 * parameters are not held up. `apply_mu` is always taken before `mu`. The queue bound is also kept
 * in an atomic, which lets the packet path read it without either lock.
 */
#include "pcap/params.h"

#include <kdev/frame.h>
#include <kernel/kapi.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/drv.h"
#include "core/interfaces.h"
#include "core/wrap.h"
#include "pcap/ring.h"
#include "pcap/workers.h"

namespace sievedrv_mod {

namespace {

// Prints 32-bit words from the highest non-zero one down, the lower ones padded to eight digits:
// m[1] = 1 and m[0] = 0xF give "x1.0000000f". Word 0 is printed even when it is zero, so an empty
// mask reads "x0".
std::string mask_text(const uint32_t (&m)[8]) {
  int top = 7;
  while (top > 0 && m[top] == 0) --top;
  std::string s = "x";
  char b[16];
  for (int i = top; i >= 0; --i) {
    std::snprintf(b, sizeof(b), i == top ? "%x" : ".%08x", m[i]);
    s += b;
  }
  return s;
}

}  // namespace

// `*out` is written only on success.
bool pcap_params_decode(const uint8_t* record, uint32_t length, uint32_t processors, PcapParams* out) {
  if (!record || length != kParamsRecordSize) return false;
  PcapParams p;
  bool any = false;  // all zero means every processor
  for (int i = 0; i < 8; ++i) {
    p.threads_mask[i] = kdev::get_u32(record + 4 * i);
    any = any || p.threads_mask[i] != 0;
  }
  // A mask naming no processor of this host would leave no worker to take packets and stop all traffic: it
  // means every processor, as an all-zero mask does.
  bool usable = false;
  for (uint32_t i = 0; i < 256 && i < processors; ++i) usable = usable || ((p.threads_mask[i / 32] >> (i % 32)) & 1);
  // With 4 processors, 0x12 becomes 0x2, while 0 and 0x30 both become 0xF: each bit is first set
  // when the mask is unusable, then cleared if it lies beyond the last processor.
  for (uint32_t i = 0; i < 256; ++i) {
    if (!any || !usable) p.threads_mask[i / 32] |= 1u << (i % 32);
    if (i >= processors) p.threads_mask[i / 32] &= ~(1u << (i % 32));
  }
  uint32_t* values[8] = {&p.pkt_queue,        &p.pkt_order,   &p.fcache_lines,
                         &p.fcache_line_size, &p.fcache_icmp, &p.fcache_always_invalidate,
                         &p.fwd_pkt_no_queue, &p.pkt_list};
  // Eight words follow the 32-byte mask and end exactly at byte 64. The pointer order above is the
  // record's layout.
  for (int i = 0; i < 8; ++i) *values[i] = kdev::get_u32(record + 32 + 4 * i);
  *out = p;
  return true;
}

std::string pcap_params_text(const PcapParams& old, const PcapParams& now, bool init) {
  std::string text;
  auto item = [&](const char* key, const std::string& was, const std::string& is) {
    if (init) {
      text += std::string(key) + "=" + is + ", ";
    } else if (was != is) {
      text += std::string(key) + "=" + is + " (was " + was + ") , ";
    }
  };
  item("THREADS_MASK", mask_text(old.threads_mask), mask_text(now.threads_mask));
  // The three arrays are matched by position, so a new parameter must go into the same slot of
  // each.
  const char* keys[8] = {"PKT_QUEUE",        "PKT_ORDER",   "FCACHE_LINES",
                         "FCACHE_LINE_SIZE", "FCACHE_ICMP", "FCACHE_ALWAYS_INVALIDATE",
                         "FWD_PKT_NO_QUEUE", "PKT_LIST"};
  const uint32_t was[8] = {old.pkt_queue,        old.pkt_order,   old.fcache_lines,
                           old.fcache_line_size, old.fcache_icmp, old.fcache_always_invalidate,
                           old.fwd_pkt_no_queue, old.pkt_list};
  const uint32_t is[8] = {now.pkt_queue,        now.pkt_order,   now.fcache_lines,
                          now.fcache_line_size, now.fcache_icmp, now.fcache_always_invalidate,
                          now.fwd_pkt_no_queue, now.pkt_list};
  for (int i = 0; i < 8; ++i) item(keys[i], std::to_string(was[i]), std::to_string(is[i]));
  // The last two characters go: ", " after an init item, " ," after a change (whose blank stays).
  if (text.size() >= 2) text.resize(text.size() - 2);
  return text;
}

void pcap_params_reset(ParamsState& ps) {
  std::lock_guard apply(ps.apply_mu);
  std::lock_guard guard(ps.mu);
  ps.params = PcapParams{};
  ps.init = true;
  ps.pkt_queue.store(ps.params.pkt_queue);
}

PcapParams pcap_params(ParamsState& ps) {
  std::lock_guard guard(ps.mu);
  return ps.params;
}

// Relaxed order is enough because the bound is a lone number and no other data is published
// through it.
uint32_t pcap_pkt_queue(const ParamsState& ps) { return ps.pkt_queue.load(std::memory_order_relaxed); }

int pcap_params_set(ParamsState& ps, uint8_t* buffer, uint64_t total, void (*follow)(void* arg, const PcapParams& now),
                    void* follow_arg) {
  const uint32_t length = wrap_payload_length(buffer);
  if (total < 12 || length > total - 12) return 0;
  const uint32_t processors = kapi::active_processors();
  PcapParams now;
  if (!pcap_params_decode(buffer + 12, length, processors, &now)) return 0;
  // Held until return, so records are applied whole and one after another. `follow` runs under it
  // too and must not call pcap_params_set or pcap_params_reset, which would lock it again;
  // pcap_params is fine, as `mu` is free by then.
  std::lock_guard apply(ps.apply_mu);
  PcapParams old;
  bool init;
  {
    std::lock_guard guard(ps.mu);
    old = ps.params;
    init = ps.init;
    ps.params = now;
    ps.init = false;
  }
  const std::string text = pcap_params_text(old, now, init);
  if (!text.empty() && ps.core)
    drv_debug_log(ps.core->log, LOG_CONT, "sievedrv params %s: %s\n", init ? "init" : "changed", text.c_str());
  // A zero bound would hold no packet: the ring and the per-SA bound keep theirs (the value is still stored and
  // logged).
  if (now.pkt_queue != old.pkt_queue && now.pkt_queue != 0) {
    // Without worker contexts there is no ring to resize, but the bound below is still updated.
    if (wrk_context_count(*ps.workers) != 0) ring_resize(wrk_ring(*ps.workers), now.pkt_queue);
    ps.pkt_queue.store(now.pkt_queue);
  }
  if (wrk_context_count(*ps.workers) != 0) {
    // Packs pairs of 32-bit words into 64-bit ones, low word first: threads_mask[3] becomes the
    // upper half of m[1].
    Mask256 m{};
    for (int i = 0; i < 8; ++i) m[size_t(i / 2)] |= uint64_t(now.threads_mask[i]) << (32 * (i % 2));
    wrk_apply_mask(*ps.workers, m);
  }
  if (follow) follow(follow_arg, now);
  return 1;
}

}  // namespace sievedrv_mod
