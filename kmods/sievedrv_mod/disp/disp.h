#pragma once
// The packet dispatcher: decides the fate of every IPv4 packet a worker takes off the ring. Inbound: header
// checks, reassembly, SA lookup by SPI (ESP, AH, IPcomp, ESP in UDP), transforms, tunnel exit, NAT-T fix-ups,
// the filter and its action. Outbound: header checks, reassembly of host fragments, the filter and its bundle,
// the MTU rules, tunnel headers, transforms, UDP encapsulation and ESP for the daemon's TCP stream. Every packet
// is counted once in the dispatcher counters and raises at most one event.
#include <atomic>
#include <cstdint>

#include "core/pkt.h"
#include "disp/reasm.h"
#include "filter/chain.h"
#include "pcap/workers.h"

namespace sievedrv_mod {

struct filt_obj;
struct viz_sa;

// The dispatcher counters: 13 outbound, then 11 inbound (indices of disp_stat_add).
enum : uint32_t {
  DISP_OUT_STAT_CNT = 0,
  DISP_OUT_STAT_TRF,
  DISP_OUT_STAT_PASS,
  DISP_OUT_STAT_ERR,
  DISP_OUT_STAT_DROP,
  DISP_OUT_STAT_ENCAP,
  DISP_OUT_STAT_DEFRAG,
  DISP_OUT_STAT_FRAGM,
  DISP_OUT_STAT_SENT,
  DISP_OUT_STAT_REINJECT,
  DISP_OUT_STAT_FRAGM_GSO,
  DISP_IN_STAT_CNT = 13,
  DISP_IN_STAT_TRF,
  DISP_IN_STAT_PASS,
  DISP_IN_STAT_ERR,
  DISP_IN_STAT_DROP,
  DISP_IN_STAT_DECAP,
  DISP_IN_STAT_DEFRAG,
  DISP_IN_STAT_AUTH,
  DISP_IN_STAT_REPLY,
};

// Encapsulation kinds (SA flag bits 2-6).
inline constexpr uint32_t kEncapTcp = 4;
inline constexpr uint32_t kEncapUdp = 8;
inline constexpr uint32_t kEncapUdpMarker = 16;
// SA flags the packet path reads.
inline constexpr uint32_t kSaSplitTransport = 0x4000;
// At most this many SAs are removed from one received packet.
inline constexpr uint32_t kMaxInContexts = 8;

struct SadbState;
struct FilterState;
struct ParamsState;
struct CoreState;
struct LogArgs;

// What the dispatcher raised, for tests: family 0 disp_in_log, 1 disp_out_log (indices of kDispInLog and
// kDispOutLog), 2 disp_log (method numbers); `code` is the R value or the SPI looked for; `args` the record's
// values (null for disp_log).
using DispEventTap = void (*)(uint32_t family, uint32_t index, uint64_t code, const LogArgs* args, void* arg);
// The firewall-procedure verdict events (filters of log level 2 and up): `code` 3 error, 4 drop, 5 pass, 6 done;
// args->t[0] the procedure that decided.
inline constexpr uint32_t kDispInFwActionEvent = 33;
inline constexpr uint32_t kDispOutFwActionEvent = 25;

// An engine's dispatcher: its reassembly tables, the SA database its packets find their SAs in and the parameters
// that bound its per-SA queues. The workers hand it to the packet routine (their process_arg); callers outside a
// worker pass it themselves.
struct DispState {
  ReasmState reasm;
  SadbState* sadb = nullptr;
  FilterState* filter = nullptr;
  ParamsState* params = nullptr;
  WorkerState* workers = nullptr;
  CoreState* core = nullptr;
  std::atomic<DispEventTap> tap{nullptr};
  std::atomic<void*> tap_arg{nullptr};
};

// Starts and stops the dispatcher's tables (reassembly with its expiry thread when `expiry_thread`).
bool disp_init(DispState& ds, bool expiry_thread);
void disp_fini(DispState& ds);

// The workers' routine: by descriptor flag bit 0, the inbound or the outbound path; the worker's process_arg is
// the engine's DispState.
void disp_packet(proc_ctx* ctx, pkt_desc* desc);
// `ctx` is the calling worker's context, or null outside the workers.
void disp_in_packet(DispState& ds, proc_ctx* ctx, pkt_desc* desc);
void disp_out_packet(DispState& ds, proc_ctx* ctx, pkt_desc* desc);
// Packets that waited on filter `f` for its bundle run again from the filter step.
void disp_out_requeue(DispState& ds, proc_ctx* ctx, pkt_desc* desc, filt_obj* f, sa_chain* bundle);
// Ends the wait of a held packet whose bundle did not come (reason 0, 7, 8, 9 or other).
void disp_out_filter_drop(DispState& ds, proc_ctx* ctx, filt_obj* f, pkt_desc* desc, int reason);
// The receiver of held packets for the filter database (filt_set_held_receiver); `arg` is the engine's DispState.
// Called outside the engine's workers, it hands the packets that leave through their bundle to a worker.
void disp_held_receiver(pkt_desc* packet, sa_chain* bundle, int result, void* arg);

// Applies the outbound SAs `sas` (outermost last) to a whole packet and sends it: tunnel headers, transforms,
// encapsulation by kind. Counts ENCAP, or the failure. `mtu` is the path limit for pre-fragmentation (0: the
// adapter's).
void disp_out_ipsec(DispState& ds, proc_ctx* ctx, pkt_desc* desc, viz_sa* const* sas, uint32_t count);

// The IPsec MTU rules (ICMP fragmentation-needed, pre-fragmentation, too big), then disp_out_ipsec.
void disp_out_protect(DispState& ds, proc_ctx* ctx, pkt_desc* desc, viz_sa* const* sas, uint32_t count);

void disp_set_event_tap(DispState& ds, DispEventTap tap, void* arg);

// The expired-drop event of one fragment the reassembly tables gave up on (`d` holds its header), written like
// the dispatcher's own events.
void disp_reasm_expired_event(DispState& ds, bool inbound, const pkt_desc* d);

// The MTU figures of an outbound SA list for a packet with IPv4 header length `h`: L1 the largest inner packet
// that fits `mtu` after every SA, L3 the largest that stays within 65,535 bytes.
void disp_sa_mtu(viz_sa* const* sas, uint32_t count, uint32_t h, uint32_t mtu, uint32_t* l1, uint32_t* l3);

// ESP in UDP: the kind (8 or 16) of the UDP datagram at `udp` (`len` bytes from its header) sent to `dst_port`
// (network order), and the SPI word; 0 when it is not ESP.
uint32_t esp_udp_detect(SadbState& ss, const uint8_t* udp, uint32_t len, uint16_t dst_port_net, uint32_t* spi_wire);

}  // namespace sievedrv_mod
