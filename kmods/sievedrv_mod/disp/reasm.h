#pragma once
// IPv4 fragments in and out of the driver: the twelve reassembly tables (eight inbound, four outbound) that hold
// fragments until their datagram is whole, with a memory budget and a 20-second lifetime, and the cutting of
// packets into fragments for a path MTU.
#include <cstdint>
#include <mutex>

#include "core/pkt.h"

namespace sievedrv_mod {

inline constexpr uint32_t kReasmTables = 12;
inline constexpr uint32_t kReasmFirstOut = 8;
inline constexpr int64_t kReasmBudget = 1000000;
inline constexpr uint32_t kReasmLifetime = 20;
// Charges of one fragment: its node, and a datagram's own record.
inline constexpr uint32_t kReasmNodeCharge = 24;
inline constexpr uint32_t kReasmDatagramCharge = 144;

enum class ReasmResult {
  keep,       // held until the rest arrives; the caller drops its own copy without counting
  whole,      // the datagram is complete: *whole holds it as one segment
  invalid,    // a fragment no datagram can hold
  duplicate,  // wholly inside bytes already held, or past the last fragment
  nomem,      // the table's budget is spent: the datagram was evicted
};

// Inbound tables by protocol: UDP to the host or inside a tunnel 0, ESP 1, AH 2, IPcomp 3, ICMP 4, TCP 5,
// other UDP 6, other 7. Outbound: ICMP 8, UDP 9, TCP 10, other 11.
uint32_t reasm_table_in(uint8_t protocol, bool udp_to_host);
uint32_t reasm_table_out(uint8_t protocol);

// Creates the tables; with `expiry_thread` a thread ticks them once a second.
bool reasm_init(bool expiry_thread);
void reasm_fini();

// Adds the fragment whose IPv4 header starts at `ip` (`len` bytes, at least its total length). On `whole` the
// new segment goes to *whole (the first fragment's header with the fragment field cleared, checksum fixed) and
// *fragments says how many fragments it was made of.
ReasmResult reasm_add(uint32_t table, const uint8_t* ip, uint32_t len, pkt_seg** whole, uint32_t* fragments);

// One second of the tables' life: datagrams whose lifetime ran out are dropped, each held fragment counted as a
// drop of its direction with one expired-drop event (kernel log level above 1). Returns the fragments dropped.
uint32_t reasm_expire_tick();

// Datagrams held and budget left (tests).
uint32_t reasm_datagrams(uint32_t table);
int64_t reasm_budget_left(uint32_t table);

// Cuts the single-segment packet `*pkt` into fragments of at most `mtu` bytes (RFC 791): the first stays in
// *pkt, the others are linked behind it through `next` as separate datagram pieces ready to send. The checksum
// of each header is recomputed unless `cksum_offload`. 0 when done or nothing was needed, -1 when the MTU is
// below the header plus 8 bytes, the packet is not one segment, or memory runs out (the packet is unchanged).
int ip_fragment(pkt_seg** pkt, uint32_t mtu, bool cksum_offload, uint32_t* made);

// Cuts the single-segment large-send TCP packet `*pkt` into segments of at most `mss` data bytes, as the NIC
// would have: each a datagram of its own with both headers, its sequence number advanced by its data offset,
// FIN and PSH only on the last, CWR only on the first. The IPv4 checksum is recomputed unless `ip_cksum_offload`;
// with `tcp_cksum` every segment's TCP checksum is computed. *made counts the segments added behind the first.
// -1 (the packet unchanged) when it is no whole TCP packet of one segment, the MSS is below 8 or memory runs out.
int tcp_segment(pkt_seg** pkt, uint32_t mss, bool ip_cksum_offload, bool tcp_cksum, uint32_t* made);

}  // namespace sievedrv_mod
