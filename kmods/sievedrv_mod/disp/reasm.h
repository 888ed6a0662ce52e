#pragma once
// IPv4 fragments in and out of the driver. Twelve reassembly tables (eight inbound, four outbound by protocol)
// keep the fragments of each datagram in the driver's ordered index until the datagram can be classified from
// its first bytes, or until it is whole; the decision taken for it is kept with it so that its other fragments
// follow it without being held. Each table has a memory budget, a 20-second lifetime per datagram and a thread
// that expires them. On the way out packets are cut into fragments for a path MTU, and large sends into TCP
// segments.
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/pkt.h"

namespace sievedrv_mod {

inline constexpr uint32_t kReasmTables = 12;
inline constexpr uint32_t kReasmFirstOut = 8;
inline constexpr int64_t kReasmBudget = 1000000;
inline constexpr uint32_t kReasmLifetime = 20;
inline constexpr uint64_t kReasmPeriodUs = 1000000;
// A held fragment costs its segment (header and data area) plus its node; a datagram's own record adds the
// context and 144 bytes (its record and the first node).
inline constexpr uint32_t kReasmNodeCharge = 24;
inline constexpr uint32_t kReasmDatagramCharge = 144;
// The payload bytes a datagram must hold contiguously from its start before it can be classified, by table:
// a UDP header, an 8-byte zero marker and an SPI (0); an ESP SPI (1); the AH fields up to the SPI (2); an IPcomp
// CPI (3); nothing for the others.
inline constexpr uint32_t kReasmBytesNeeded[kReasmTables] = {20, 4, 8, 4, 0, 0, 0, 0, 0, 0, 0, 0};
// The fragments (and marks of passed bytes) one datagram may hold: every fragment walks the datagram's list.
// 256 carry a 65,535-byte datagram over any path whose MTU is 276 bytes or more.
inline constexpr uint32_t kReasmMaxFragments = 256;
inline constexpr uint32_t kReasmContextIn = 96;
inline constexpr uint32_t kReasmContextOut = 40;

struct ReasmTable;
struct WorkerState;

// An engine's reassembly tables and the fragments their expiry accounted.
struct ReasmState {
  ReasmState();
  ~ReasmState();
  ReasmState(const ReasmState&) = delete;
  ReasmState& operator=(const ReasmState&) = delete;

  std::unique_ptr<ReasmTable[]> tables;  // kReasmTables of them
  std::atomic<uint64_t> expired{0};
  // The workers that free expired datagrams (none: the expiry frees them itself).
  WorkerState* workers = nullptr;
};

enum class ReasmResult {
  keep,         // the table holds the fragment (the caller's segment was taken)
  classify,     // the datagram can be classified now: dgram returned locked, the fragment held (segment taken)
  pass,         // the datagram passes under its stored decision: this fragment too (the caller keeps it)
  whole,        // the datagram is complete: `whole` is its chain (segment taken)
  invalid,      // a fragment no datagram can hold, or one more than a datagram may hold
  duplicate,    // inside bytes already seen, past the last fragment, or a last fragment short of them
  nomem,        // the budget is spent (the datagram was evicted) or no memory
  trim_failed,  // an overlap could not be cut off
  wrong_path,   // the table's admission refused it (another SA history than the datagram's)
};

struct reasm_dgram;

// The two routines a table is created with: dropping what a datagram's context holds, and accounting the
// fragments of a datagram that is freed while it still holds them (a chain through `next`, `count` of them; the
// routine frees them). `arg` is handed to the second: the state of the part the tables belong to.
struct ReasmOps {
  void (*release)(void* context);
  void (*expired)(void* arg, uint32_t table, pkt_seg* fragments, uint32_t count);
  void* arg = nullptr;
};

// Inbound tables by protocol: UDP to the host or inside a tunnel 0, ESP 1, AH 2, IPcomp 3, ICMP 4, TCP 5,
// other UDP 6, other 7. Outbound: ICMP 8, UDP 9, TCP 10, other 11.
uint32_t reasm_table_in(uint8_t protocol, bool udp_to_host);
uint32_t reasm_table_out(uint8_t protocol);

// Creates the inbound (0-7) or the outbound (8-11) tables; with `expiry_thread` each table gets its thread that
// runs the expiry once a second. On failure the tables made so far are destroyed again.
bool reasm_tables_create(ReasmState& rs, bool outbound, const ReasmOps& ops, bool expiry_thread);
// Stops the threads and frees every datagram with its fragments and context.
void reasm_tables_destroy(ReasmState& rs, bool outbound);

// One fragment into a table.
struct ReasmAdd {
  pkt_seg* seg = nullptr;  // in: the fragment, one segment whose IP data is its total length; null when taken
  // Called under the datagram's lock before the fragment joins it, with its context: false refuses it.
  bool (*admit)(void* context, void* arg) = nullptr;
  void* admit_arg = nullptr;
  reasm_dgram* dgram = nullptr;  // classify (locked) and pass: the datagram, with a reference for the caller
  pkt_seg* whole = nullptr;      // whole: the fragments in order, the one at offset 0 first
  uint32_t fragments = 0;        // whole: how many
};
ReasmResult reasm_add(ReasmState& rs, uint32_t table, ReasmAdd* add);

// Services on a datagram that reasm_add returned.
void* reasm_context(reasm_dgram* dg);
// Classification view (locked): the header of the fragment at offset 0 and the payload bytes held contiguously
// after it, at most `cap` bytes in all, the total length field set to what was copied; when nothing is held
// from offset 0, the same of the fragment just added. Returns the bytes written.
uint32_t reasm_view(reasm_dgram* dg, uint8_t* out, uint32_t cap);
// The decision is stored (locked): the held fragments leave as a list in offset order (*count of them), and the
// datagram passes: its later fragments come back as pass. The lock is released.
pkt_seg* reasm_pass_held(reasm_dgram* dg, uint32_t* count);
// The datagram is to be classified whole (locked): it keeps its fragments until it is complete. The lock is
// released.
void reasm_hold_whole(reasm_dgram* dg);
// Drops the caller's reference; the last one frees the datagram.
void reasm_put(reasm_dgram* dg);

// One second of a table's life (its thread does this): datagrams whose lifetime ran out leave the table; their
// held fragments go to the expiry routine once the last reference is dropped, on a packet worker when workers
// run. Returns the datagrams that left.
uint32_t reasm_expire_table(ReasmState& rs, uint32_t table);
// Every table once (tests). Returns the held fragments accounted.
uint32_t reasm_expire_tick(ReasmState& rs);

// Datagrams in a table's index and budget left (tests).
uint32_t reasm_datagrams(ReasmState& rs, uint32_t table);
int64_t reasm_budget_left(ReasmState& rs, uint32_t table);
// Fragments accounted by the expiry routines so far (tests).
uint64_t reasm_expired_fragments(ReasmState& rs);

// Cuts every segment of the chain `*pkt` whose total length exceeds `mtu` into fragments of at most `mtu` bytes
// (RFC 791): the segment keeps the first slice, its other slices follow it as new segments, each with the link
// header and the whole IPv4 header of the segment cut (options included) and DF cleared. Offsets count on from
// the segment's own; every slice but the last has more-fragments, the last keeps the segment's. Header checksums
// are updated unless `cksum_offload`. 0 when done or nothing was needed, -1 when a segment to cut has an MTU below
// its header plus 8 bytes or memory runs out (the chain is then unchanged). *made counts the new segments.
int ip_fragment(pkt_seg** pkt, uint32_t mtu, bool cksum_offload, uint32_t* made);

// Cuts the single-segment large-send TCP packet `*pkt` into segments of at most `mss` data bytes, as the NIC
// would have: each a datagram of its own with both headers, its sequence number advanced by its data offset,
// FIN and PSH only on the last, CWR only on the first. The IPv4 checksum is recomputed unless `ip_cksum_offload`;
// with `tcp_cksum` every segment's TCP checksum is computed. *made counts the segments added behind the first.
// -1 (the packet unchanged) when it is no whole TCP packet of one segment, the MSS is below 8 or memory runs out.
int tcp_segment(pkt_seg** pkt, uint32_t mss, bool ip_cksum_offload, bool tcp_cksum, uint32_t* made);

}  // namespace sievedrv_mod
