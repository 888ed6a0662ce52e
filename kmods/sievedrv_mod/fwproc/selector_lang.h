#pragma once
// The packet-selector language of the procedures' options: address items, ranges and masks, protocol names and
// numbers, port ranges, ICMP type and code ranges, lists of source/destination set pairs, the action keywords of
// `match` and `else`, and the TCP lifetimes. Every reader returns null (success) or an error text; texts with a
// field name are formatted into the caller's buffer of kSelErrorSize bytes, which is then the result.
#include <cstddef>
#include <cstdint>

#include "core/pkt_helpers.h"
#include "core/selector.h"
#include "fwproc/tcp_track.h"

namespace sievedrv_mod {

inline constexpr size_t kSelErrorSize = 128;

// An address-only range, host order.
struct addr_range {
  uint32_t lo;
  uint32_t hi;
};
static_assert(sizeof(addr_range) == 8);

inline constexpr sel_range kSelRangeAny{0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu};

// ---- Action keywords and small options ----

// The verdict of DROP, PASS, STOP, SKIP, NEXT[n], NEXT_PASS[n], NEXT_DROP[n]; -1 when the value is none of them.
int32_t fw_parse_action(const char* value);
// `match` and `else`: an absent value takes its default.
const char* fw_parse_match_else(const char* match, const char* else_value, uint32_t* match_verdict,
                                uint32_t* else_verdict, uint32_t match_default, uint32_t else_default);
// "0" or "1" as the first character: true with *out set; an absent value gives `def`. False for anything else.
bool fw_parse_bool01(const char* value, int* out, int def);
// 1 (or "o...") outgoing only, 2 ("i...") incoming only, 3 ("a...") both; absent leaves *direction.
const char* fw_parse_match_only(const char* value, int* direction);
// EVENTS 0, DETAILS 1, VERBOSE 2, each followed by a space or the end; else -1.
int fw_parse_msg_level(const char* value);

// ---- Items and ranges ----

// An address item at *cur: a.b.c.d, a.b.c.d..e.f.g.h or a.b.c.d/n. 0 read, else the failure code 1 to 5 for
// sel_addr_error.
int sel_parse_addr(const char** cur, uint32_t* lo, uint32_t* hi);
const char* sel_addr_error(int code, char* err, const char* field);
// a[..b] of 8-bit numbers: 0 read, else the failure code 1 to 3 for sel_range_error.
int sel_parse_u8_range(const char** cur, uint8_t* lo, uint8_t* hi);
const char* sel_range_error(int code, char* err, const char* field);
const char* sel_parse_u8_range_msg(const char** cur, uint8_t* lo, uint8_t* hi, char* err, const char* field);
const char* sel_parse_u16_range(const char** cur, uint16_t* lo, uint16_t* hi, char* err, const char* field);
// "TCP" 6, "UDP" 17, "ICMP" 1 (only those letters compared), else 0.
uint32_t sel_protocol_name(const char* text);

// ---- Pair lists ----
// A pair-set image is a run of pair records: u32 source count, u32 range count (source plus destination), then
// the ranges (sel_range for ip=, tcp=, udp=; addr_range for address-only lists). The first pass checks the whole
// value and counts; the owner sizes the image with the sel_*_image_size helpers and the second pass fills it (only
// on a value the first pass accepted).

struct sel_pair_counts {
  uint32_t pairs = 0;
  uint32_t src = 0;
  uint32_t dst = 0;
};

const char* sel_parse_ip_pairs(const char* value, sel_pair_counts* counts, char* err);
const char* sel_parse_port_pairs(const char* value, int tcp, sel_pair_counts* counts, char* err);
const char* sel_parse_addr_pairs(const char* value, sel_pair_counts* counts, char* err);
void sel_fill_ip_pairs(const char* value, void* image);
void sel_fill_port_pairs(const char* value, void* image, uint32_t protocol);
void sel_fill_addr_pairs(const char* value, void* image);

inline size_t sel_pairs_image_size(const sel_pair_counts& c) {
  return 8u * c.pairs + sizeof(sel_range) * (size_t(c.src) + c.dst);
}
inline size_t sel_addr_pairs_image_size(const sel_pair_counts& c) {
  return 8u * c.pairs + sizeof(addr_range) * (size_t(c.src) + c.dst);
}

// The per-side readers behind the passes: one side's ","-separated items from *cur. The count form adds the items
// to *count; the fill form writes them at *out and advances it. `dst` chooses the destination side's names.
const char* sel_count_ip_list(const char** cur, bool dst, uint32_t* count, char* err);
void sel_fill_ip_list(const char** cur, bool dst, sel_range** out);
const char* sel_count_port_list(const char** cur, uint32_t protocol, bool dst, uint32_t* count, char* err);
void sel_fill_port_list(const char** cur, uint32_t protocol, bool dst, sel_range** out);
const char* sel_count_addr_list(const char** cur, bool dst, uint32_t* count, char* err);
void sel_fill_addr_list(const char** cur, bool dst, addr_range** out);

// True when the pair set (of `bytes` bytes, sel_range records) has a pair whose source ranges hold the packet's
// source endpoint and whose destination ranges hold its destination endpoint.
bool sel_pairs_match(const void* image, size_t bytes, const pkt_selector* sel, bool inbound);
// The same for an address-only image: only the two addresses count.
bool sel_addr_pairs_match(const void* image, size_t bytes, uint32_t src, uint32_t dst);

// True when the range names one protocol and restricts its TCP/UDP ports or its ICMP types, so that a test needs
// the packet's complete selector.
bool sel_range_needs_full(const sel_range& r);

// ---- sel_action's selector options ----

struct sel_simple_values {
  const char* ip_src = nullptr;
  const char* ip_dst = nullptr;
  const char* p = nullptr;
  const char* echo_out = nullptr;
  const char* echo_in = nullptr;
  const char* icmp = nullptr;
};
// What sel_parse_simple made of the ICMP echo options (for the run's pairing of requests and replies).
enum class SelEcho { None, Out, In };

// Fills out[0] (destination) and out[1] (source), both starting as "any".
const char* sel_parse_simple(const sel_simple_values& v, sel_range out[2], char* err, SelEcho* echo = nullptr);
// One address item with the field name "ip_src" (source) or "ip_dst".
const char* sel_parse_addr_opt(const char** cur, bool source, uint32_t* lo, uint32_t* hi, char* err);

// ---- TCP lifetimes ----

struct tcp_timeout_values {
  const char* estab_t = nullptr;
  const char* syn_sent_t = nullptr;
  const char* syn_rcvd_t = nullptr;
  const char* fin_wait_t = nullptr;
  const char* time_wait_t = nullptr;
  const char* closing_t = nullptr;
  const char* close_wait_t = nullptr;
  const char* last_ack_t = nullptr;
};
const char* fw_parse_tcp_timeouts(const tcp_timeout_values& v, tcp_timeouts* out);

}  // namespace sievedrv_mod
