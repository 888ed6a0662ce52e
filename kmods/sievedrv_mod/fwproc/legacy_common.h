#pragma once
// What the procedures of the `legacy` list share: the match selector (the quoted packet's for an ICMP error), the
// range pair and pair-set tests by direction, the matched/unmatched verdict rule kept in `legacy_match`, the drop
// and track entries, the reply request, the range options and the create-time error report.
#include <cstddef>
#include <cstdint>

#include "fwproc/action_common.h"
#include "fwproc/procedure.h"
#include "fwproc/selector_lang.h"
#include "fwproc/tcp_track.h"

namespace sievedrv_mod {

// The protocol bytes of the selectors' port words the legacy procedures test.
inline constexpr uint32_t kProtoIcmp = 1;
inline constexpr uint32_t kProtoTcp = 6;
inline constexpr uint32_t kProtoUdp = 17;

// The two records a range class starts with: the request's destination, then its source.
struct legacy_range_pair {
  sel_range dst = kSelRangeAny;
  sel_range src = kSelRangeAny;
};

// The dynamic argument of a reply filter: the entry that runs and the idle lifetime it keeps refreshing.
struct legacy_track_arg {
  fwproc_instance base;
  uint16_t lifetime;
};

// The dynamic argument of a tracked TCP connection; the timeouts stay owned by the static argument (null: the
// tracker's own).
struct legacy_tcp_conn {
  fwproc_instance base;
  tcp_track rec;
  const tcp_timeouts* timeouts;
};
// A new tracked connection in slot 0 under the static filter, running `entry`, started on this packet: FWPROC_ERROR
// when its argument cannot be had, else FWPROC_NEXT.
uint32_t legacy_tcp_conn_request(fwproc_ctx* ctx, const fwproc_entry* entry, const tcp_timeouts* timeouts);
// The run and release of a connection's entry.
uint32_t legacy_tcp_conn_run(void* instance, fwproc_ctx* ctx, fwproc_block* const* procs);
void legacy_tcp_conn_release(void* instance);

// Entry flag: the test reads ports or ICMP types, so the dispatcher hands over the complete selector.
inline constexpr uint32_t kLegacyFullSelector = 0x08;

// True for an ICMP destination-unreachable, source-quench, redirect, time-exceeded or parameter-problem packet.
bool legacy_is_icmp_error(const fwproc_ctx* ctx);
// The selector the legacy procedures test: the quoted packet's for an ICMP error, in `room` with its halves as if it
// travelled the error's way (the packet's own when the quote cannot be read), else the packet's.
const pkt_selector* legacy_match_selector(fwproc_ctx* ctx, pkt_selector* room);
// The non-first fragment test of the packet's first IP header.
bool legacy_later_fragment(const fwproc_ctx* ctx);

// The selector by direction: outbound our endpoint against the source record, inbound against the destination.
bool legacy_in_ranges(const legacy_range_pair& r, const pkt_selector* sel, bool inbound);
// A pair-set image (sel_range records); `protocol` nonzero requires that protocol in the selector first.
bool legacy_in_pairs(const void* image, size_t bytes, const pkt_selector* sel, bool inbound, uint32_t protocol);

// The verdicts of a packet outside and inside the procedure's selector.
uint32_t legacy_unmatched(fwproc_ctx* ctx);
uint32_t legacy_matched(fwproc_ctx* ctx);

// Requests a reply filter in slot 0 for the packet with a track argument (entry, seconds); null request when the
// packet is an ICMP error or a later fragment. FWPROC_ERROR when the argument cannot be had, else FWPROC_NEXT.
uint32_t legacy_reply_request(fwproc_ctx* ctx, const fwproc_entry* track, uint16_t seconds,
                              fwproc_dynfilter_request** made);
// The run of the track entries: refreshes the reply filter's lifetime, then the matched verdict.
uint32_t legacy_track_run(void* instance, fwproc_ctx* ctx, fwproc_block* const* procs);
// Frees an instance or argument block.
void legacy_release(void* instance);

// The address, port and protocol range options into `r`; null or the error text.
struct legacy_range_values {
  const char* ip_src1 = nullptr;
  const char* ip_src2 = nullptr;
  const char* ip_dst1 = nullptr;
  const char* ip_dst2 = nullptr;
  const char* port_src1 = nullptr;
  const char* port_src2 = nullptr;
  const char* port_dst1 = nullptr;
  const char* port_dst2 = nullptr;
  const char* p1 = nullptr;
  const char* p2 = nullptr;
};
const char* legacy_parse_ranges(const legacy_range_values& v, legacy_range_pair* r);
// A 0/1 option named `name`: null, or "failed to parse <name> value: expecting 0 or 1".
const char* legacy_parse_bool(const char* value, const char* name, int def, int* out, char err[kSelErrorSize]);
// session_timeout (16 bits, 120 when absent).
const char* legacy_parse_timeout(const char* value, uint16_t* out);

// The IPv4 and TCP geometry of a TCP packet with a copy of its first 20 TCP header bytes.
struct legacy_tcp_geometry {
  uint32_t hl = 0;     // IP header bytes
  uint32_t th = 0;     // TCP header bytes (20 when the data offset is not usable)
  uint32_t total = 0;  // IP total length
  uint8_t tcph[20];
  uint32_t payload() const { return total > hl + th ? total - hl - th : 0; }
};
// False when the packet has no 20-byte TCP header.
bool legacy_read_tcp(const fwproc_ctx* ctx, legacy_tcp_geometry* g);

// Splits the options into the table (unknown names reported at level 2); null or the error text. A class reports
// a failure with its format text, the error text and the whole option text.
const char* legacy_split(fwproc_load_ctx* ctx, const char* options, fwproc_option* table, size_t rows);

}  // namespace sievedrv_mod
