#pragma once
// The address-and-port translation's binding tables: which translated endpoint (address and port, or ICMP echo
// identifier) each outgoing connection gets, so that no two connections towards the same remote endpoint (TCP,
// UDP) or remote host (ICMP) share one, and the ports reserved for FTP data connections before their remote port
// is known. One engine has three tables (UDP, TCP, ICMP), each under its own lock; the records live in the
// callers' dynamic arguments and the tables only index them.
#include <atomic>
#include <cstdint>

namespace sievedrv_mod {

struct FilterState;
struct NaptState;

// Result codes of the binding operations.
inline constexpr int kNaptEntered = 1;    // a new binding (or reservation) was entered
inline constexpr int kNaptExisting = 0;   // the untranslated endpoint already had one: its translation was copied
inline constexpr int kNaptForeign = -1;   // it had one outside the caller's address range (copied as well)
inline constexpr int kNaptNoPorts = -2;   // no free port or identifier within the limit
inline constexpr int kNaptNoMemory = -3;  // no memory for a new entry

// Table index of the reservation calls.
inline constexpr uint32_t kNaptUdp = 0;
inline constexpr uint32_t kNaptTcp = 1;

// One binding or reservation, kept inside the caller's dynamic argument. Before the call the caller fills the
// limit, the untranslated endpoint and the translated address and port the search starts from (for a binding the
// lowest address of its range); after code 1 the record is owned by the table until the matching unbind or
// release, and the translated fields hold the result. Addresses are host order.
struct napt_binding {
  // Before entry: the low 16 bits are the highest port or identifier the caller allows. Once entered: the
  // table entry that holds the record.
  uint64_t owner = 0;
  uint32_t untrans_addr = 0;
  uint32_t trans_addr = 0;
  uint16_t untrans_port = 0;  // for ICMP the echo identifier the local host sent
  uint16_t trans_port = 0;
  // Kept by the tables: the record starts a run of consecutive translated ports.
  uint8_t run_head = 0;
};

// Makes the engine's three tables (once; later calls keep them). False when there is no memory.
bool napt_tables_init(FilterState& fs);
// Lets the engine's tables go: they are freed at once when empty, else with the last record given back.
void napt_tables_fini(FilterState& fs);

// `high` is the highest address of the caller's range; `remote` the remote host (and port).
int napt_bind_icmp(NaptState* st, uint32_t high, uint32_t remote, napt_binding* b);
int napt_bind_tcp_udp(NaptState* st, uint32_t high, uint32_t remote, uint16_t remote_port, bool tcp, napt_binding* b);
// Give back a record entered with code 1.
void napt_unbind_icmp(napt_binding* b);
void napt_unbind_tcp_udp(napt_binding* b);

// A reservation towards `remote` for an untranslated endpoint: the caller fills the untranslated endpoint, the
// translated address, the lowest port in trans_port and the highest in the limit. 1, -2 or -3.
int napt_reserve(NaptState* st, uint32_t remote, uint32_t table, napt_binding* r);
// A connection from `remote_port` for reservation `r`: the reservation is given back and `n` (untranslated and
// translated endpoint copied from `r`) becomes a binding of that remote endpoint. 1 (entered), 0 (the
// untranslated endpoint was bound already: `n` carries that translation, nothing entered) or -3 (no memory).
int napt_resolve_reservation(uint16_t remote_port, uint32_t table, napt_binding* r, napt_binding* n);
void napt_release_reservation(napt_binding* r);

// What the tables hold, and whether their orders and invariants hold (for the engine's self-checks and tests).
struct napt_audit {
  uint64_t bindings = 0;      // TCP and UDP bindings and ICMP bindings
  uint64_t reservations = 0;  // reservations
  uint64_t hosts = 0;
  uint64_t endpoints = 0;
  uint64_t faults = 0;  // broken invariants (0 when sound)
};
napt_audit napt_tables_audit(NaptState* st);

// The class-wide parameters of basic_napt, one set per engine, read and written atomically.
struct napt_params {
  std::atomic<uint32_t> port_range{0x4000FFFF};  // min in the upper 16 bits, max in the lower
  std::atomic<uint32_t> icmp_id_range{0x0000FFFF};
  std::atomic<uint32_t> icmp_max_time_between_pings{5};  // seconds, after an echo reply came in
  std::atomic<uint32_t> icmp_ping_reply_timeout{120};    // seconds, after an echo request went out
};
napt_params& napt_class_params(NaptState* st);

// basic_napt's services for the other translating classes.
struct fwproc_ctx;
struct fwproc_replace_entry;
// Logs a failed binding (result -1, -2 or -3) and returns the verdict for it.
uint32_t napt_binding_error(fwproc_ctx* ctx, int result, uint32_t low, uint32_t high, uint32_t bound_addr,
                            uint16_t bound_port, uint16_t range_low, uint16_t range_high);
int icmp_is_echo_like(uint8_t type);
// The address part of a "translated_ip" value (a.a.a.a[..b.b.b.b]); null, or the error text.
const char* parse_translated_ip(const char* value, const char** end, uint32_t* low, uint32_t* high);
// Asks for the connection's dynamic filter (slot 0, under the static filter) holding `entry`'s block.
void napt_request_binding_filter(fwproc_ctx* ctx, fwproc_replace_entry* entry, const napt_binding& b);

// The engine's tables (null before napt_tables_init).
NaptState* napt_state(FilterState& fs);

}  // namespace sievedrv_mod
