#pragma once
// Wire forms of the driver's messages to the daemon: packet summaries, header bytes, the log events of the
// inbound and outbound paths, the per-packet policy events, bundle requests and ESP for an IKE TCP stream.
// Integers the driver produces are little-endian; fields copied from a packet header keep network byte order.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/pkt.h"
#include "core/wrap.h"

namespace sievedrv_mod {

using WireBytes = std::vector<uint8_t>;

// The 16- or 20-byte summary of a segment's IPv4 header (all zero when it holds fewer than 20 bytes).
uint32_t pkt_summary(const uint8_t* ip, uint32_t held, uint8_t out[20]);
uint32_t pkt_summary(const pkt_seg* seg, uint8_t out[20]);
// The header bytes a policy event copies: the IPv4 header and, in a first fragment, the transport header.
WireBytes pkt_header_bytes(const uint8_t* ip, uint32_t held);

// The values a log event may carry; each layout takes what it names, in order.
struct LogArgs {
  uint64_t r = 0;                 // R
  uint64_t filter = 0;            // F
  uint16_t ff = 0;                // FF
  std::string_view fn;            // FN
  uint64_t sa = 0;                // SA: value
  uint32_t spi = 0;               // SA: SPI, in host order (sent in network order)
  std::string_view sn;            // SN
  uint32_t u4[4] = {};            // U4, in order
  uint64_t u8 = 0;                // U8
  uint8_t b1 = 0;                 // B1
  std::string_view t[2];          // T, in order
  const uint8_t* sel = nullptr;   // SEL: 32 bytes
  const uint8_t* sel2 = nullptr;  // second SEL of the dynamic-filter form, or null
  uint32_t spi4 = 0;              // the SPI looked for (network order on the wire)
};

struct LogMethod {
  const char* name;
  const char* layout;  // tokens: R F FF FN SA SN PS U4 U8 B1 T SEL SEL2 SPI4; null: never sent
};
extern const LogMethod kDispInLog[47];
extern const LogMethod kDispOutLog[42];

// The payload (after the call word) of a layout for one segment's summary; empty for an unknown token.
WireBytes log_encode(const char* layout, const LogArgs& args, const uint8_t* summary, uint32_t summary_len);

// Sends one message per segment of the packet (or one without a summary when the layout has none); `index`
// counts in the tables above.
bool disp_in_log_send(uint32_t method, const LogArgs& args, const pkt_desc* packet);
bool disp_out_log_send(uint32_t method, const LogArgs& args, const pkt_desc* packet);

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

// fw_log payloads: LOAD_MSG (a counted text, a text, a message of at most 2,000 bytes) and the others (texts).
WireBytes fw_log_load_msg(std::string_view counted, std::string_view text, std::string_view message);
WireBytes fw_log_texts(std::initializer_list<std::string_view> texts);

// ike_sock_send: the IKE SA reference, then the ESP packet without its IPv4 header.
WireBytes ike_sock_send_payload(uint64_t saref, const uint8_t* ip, uint32_t length);
bool ike_sock_send_packet(uint64_t saref, const uint8_t* ip, uint32_t length);

// Sends a complete message (droppable).
bool wire_send(WrapCaller* caller, uint32_t method, const WireBytes& payload);

}  // namespace sievedrv_mod
