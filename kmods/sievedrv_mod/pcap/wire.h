#pragma once
// Wire forms of the driver's messages to the daemon: packet summaries, header bytes, the log events of the
// inbound and outbound paths, the per-packet policy events, bundle requests and ESP for an IKE TCP stream.
// Integers the driver produces are little-endian; fields copied from a packet header keep network byte order.
// Log records are written field by field from their rows in <sievedrv/log_layout.h>, which the daemon reads.
#include <sievedrv/log_layout.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "core/pkt.h"
#include "core/interfaces.h"
#include "core/wrap.h"

namespace sievedrv_mod {

using WireBytes = std::vector<uint8_t>;

// The 16- or 20-byte summary of a segment's IPv4 header (all zero when it holds fewer than 20 bytes).
uint32_t pkt_summary(const uint8_t* ip, uint32_t held, uint8_t out[20]);
uint32_t pkt_summary(const pkt_seg* seg, uint8_t out[20]);
// The header bytes a policy event copies: the IPv4 header and, in a first fragment, the transport header.
WireBytes pkt_header_bytes(const uint8_t* ip, uint32_t held);

// The values a log event may carry; each field of the event's record takes its own, values and texts in order.
struct LogArgs {
  uint64_t r = 0;                 // ref
  uint64_t filter = 0;            // filter
  uint16_t ff = 0;                // filter_flags
  std::string_view fn;            // filter_name
  uint64_t sa = 0;                // sa
  uint32_t spi = 0;               // sa_spi, in host order (sent in network order)
  std::string_view sn;            // sa_name
  uint32_t u4[4] = {};            // value, in order
  uint64_t u8 = 0;                // count
  uint8_t b1 = 0;                 // code
  std::string_view t[2];          // text, in order
  const uint8_t* sel = nullptr;   // the first selector: 32 bytes (null: zeros)
  const uint8_t* sel2 = nullptr;  // the second selector of the asymmetric dynamic-filter forms (null: zeros)
  uint32_t spi4 = 0;              // spi: the SPI looked for, in host order (sent in network order)
};

// The engine's log events in the order its dispatcher counts them (and its taps report), each with the record it
// sends; null for an event the engine never sends.
inline constexpr uint32_t kDispInEvents = 47;
inline constexpr uint32_t kDispOutEvents = 42;
extern const sievedrv::LogRecord* const kDispInLog[kDispInEvents];
extern const sievedrv::LogRecord* const kDispOutLog[kDispOutEvents];

// One field's value: a number, bytes (the summary, a selector or a block; null: zeros) or a text.
struct LogValue {
  uint64_t number = 0;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  std::string_view text;

  static LogValue num(uint64_t n) {
    LogValue v;
    v.number = n;
    return v;
  }
  static LogValue raw(const uint8_t* p, size_t n) {
    LogValue v;
    v.bytes = p;
    v.size = n;
    return v;
  }
  static LogValue str(std::string_view t) {
    LogValue v;
    v.text = t;
    return v;
  }
};
// A record's payload from one value per field, in the row's order; empty when the count differs.
WireBytes log_encode_values(const sievedrv::LogRecord& record, std::span<const LogValue> values);

// The payload (after the call word) of an event's record for one segment's summary; empty for a null record or one
// with fields an event does not carry.
WireBytes log_encode(const sievedrv::LogRecord* record, const LogArgs& args, const uint8_t* summary,
                     uint32_t summary_len);

// Sends one message per segment of the packet (or one without a summary when the record has none); `index`
// counts in the tables above.
bool disp_in_log_send(CallerState& cs, uint32_t method, const LogArgs& args, const pkt_desc* packet);
bool disp_out_log_send(CallerState& cs, uint32_t method, const LogArgs& args, const pkt_desc* packet);

// disp_log payloads.
WireBytes disp_log_no_flt(const pkt_desc* d, const pkt_seg* seg);
WireBytes disp_log_filt(uint64_t dyn_handle, const pkt_desc* d, const pkt_seg* seg, std::string_view filter_name);
WireBytes disp_log_filt_drop_after_decap(uint64_t dyn_handle, const pkt_desc* d, const pkt_seg* seg,
                                         std::string_view filter_name, uint64_t sa, uint32_t spi);
WireBytes disp_log_del_dynfilter(uint64_t dyn_handle, uint32_t seconds_left, const uint64_t counters[4]);

// fwrap payloads.
WireBytes fwrap_sfilt_bundle_request(uint64_t filter_ref, const uint8_t selector[16]);
WireBytes fwrap_dfilt_bundle_request(uint64_t handle, uint64_t parent_ref, uint32_t value, const uint8_t selector[16]);
WireBytes fwrap_handle(uint64_t value);

// fw_log payloads: LOAD_MSG (rule name, procedure name, a message of at most 2,000 bytes) and the others (their
// texts; empty when the count is not the method's).
WireBytes fw_log_load_msg(std::string_view rule, std::string_view procedure, std::string_view message);
WireBytes fw_log_texts(uint32_t method, std::initializer_list<std::string_view> texts);

// ike_sock_send: the IKE SA reference, then the ESP packet without its IPv4 header.
WireBytes ike_sock_send_payload(uint64_t saref, const uint8_t* ip, uint32_t length);
bool ike_sock_send_packet(CallerState& cs, uint64_t saref, const uint8_t* ip, uint32_t length);

// Sends a complete message (droppable).
bool wire_send(WrapCaller* caller, uint32_t method, const WireBytes& payload);

}  // namespace sievedrv_mod
