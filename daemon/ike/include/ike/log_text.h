// The IKE log text under construction and the printers of values and structures that append to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ike/helpers.h"

// Verbosity 0 turns the text off: every append then does nothing.
struct IkeLogText {
  uint32_t verbosity = 0;
  uint8_t item_state = 0;  // bits 0-6 nesting depth, bit 7 a separator is due
  std::string text;
};

// IKE endpoint record: host-order IPv4 address, port, transport protocol (0 or 17 UDP, 6 TCP).
struct IkeEndpointRecord {
  uint32_t address;
  uint16_t port;
  uint8_t protocol;
  uint8_t reserved;
};

// The IPv4 text of a host-order address, shared with the daemon's other texts.
std::string ike_ipv4_text(uint32_t address);

void ike_log_begin_item(IkeLogText& log, bool new_line);
void ike_log_end_item(IkeLogText& log);
void ike_log_append_text(IkeLogText& log, const char* text);

void ike_log_append_uint(IkeLogText& log, uint32_t value);
void ike_log_append_uint16(IkeLogText& log, uint16_t value);
void ike_log_append_hex(IkeLogText& log, const uint8_t* bytes, size_t count, bool full);
void ike_log_append_hex_short(IkeLogText& log, const uint8_t* bytes, size_t count);
void ike_log_append_hex_braced(IkeLogText& log, const uint8_t* bytes, size_t count, uint32_t level);
void ike_log_append_hex_text(IkeLogText& log, const uint8_t* bytes, size_t count);
// Bytes in double quotes. The first form keeps visible ASCII only (a space or another byte becomes a middle dot);
// the raw form, for texts such as a domain or a banner, keeps spaces and non-ASCII letters and writes control
// characters and backslashes as "\n", "\r" and "\xNN".
void ike_log_append_quoted(IkeLogText& log, const uint8_t* bytes, size_t count);
void ike_log_append_raw_quoted(IkeLogText& log, const uint8_t* bytes, size_t count);
void ike_log_append_uint_be(IkeLogText& log, const uint8_t* bytes, size_t count);
void ike_log_append_ipv4(IkeLogText& log, const uint8_t bytes[4]);
void ike_log_append_ipv4_host(IkeLogText& log, uint32_t address);
void ike_log_append_ipv6(IkeLogText& log, const uint8_t bytes[16]);
void ike_log_append_ip_value(IkeLogText& log, const uint8_t* bytes, size_t count);
void ike_log_append_ip_pair(IkeLogText& log, const uint8_t* bytes, size_t count);
void ike_log_append_v4_range(IkeLogText& log, uint32_t first, uint32_t second, const char* separator, bool single);
void ike_log_append_v6_range(IkeLogText& log, const uint8_t first[16], const uint8_t second[16], const char* separator,
                             bool single);
void ike_log_append_spi(IkeLogText& log, uint32_t spi, uint32_t protocol_kind);
void ike_log_append_spi_bytes(IkeLogText& log, const uint8_t* bytes, size_t count);

// Identity kinds 1 to 9 (form 0); DN and GN values are written through the DN printer below. Form 1 is
// the PPK identity form: kind 10 "OPAQUE", 11 "FIXED", else "?", then "=" and the value.
void ike_print_id(const IkeIdentity& id, IkeLogText& log, uint32_t form);
// The same printer under the local policy's name.
inline void lp_print_ipsecid(const IkeIdentity& id, IkeLogText& log, uint32_t form) { ike_print_id(id, log, form); }
// The printable form of a DER distinguished name; null leaves it as hex (set by the daemon at start).
using IkeDnPrinter = bool (*)(const uint8_t* der, size_t length, std::string& out);
void ike_set_dn_printer(IkeDnPrinter printer);
void ike_log_append_dn(IkeLogText& log, const uint8_t* der, size_t length);
// The printable form when the DN printer reads the bytes as a name; false (nothing appended) otherwise.
[[nodiscard]] bool ike_log_try_append_dn(IkeLogText& log, const uint8_t* der, size_t length);

// Into a character buffer of size bytes (always terminated; 0 size writes nothing).
void ike_endpoint_to_str(const IkeEndpointRecord& endpoint, char* buffer, size_t size, bool with_protocol);
void ike_log_append_endpoint(IkeLogText& log, const IkeEndpointRecord& endpoint);
void ike_format_endpoints(char* buffer, size_t size, const IkeEndpointRecord& b, const IkeEndpointRecord& a,
                          uint32_t arrow);
void ike_log_append_selector(IkeLogText& log, const IkeTrafficSelector& selector);
// header: the 28-byte IKE header. direction 0 received, 1 sent.
void ike_format_message_tag(const uint8_t header[28], char* buffer, size_t size, bool mark, uint32_t direction,
                            uint32_t message_id);
const char* ike_payload_short_name(uint32_t type, uint32_t major_version, const char* default_text);
// payload: the generic payload header (4 bytes at least).
void ike_log_append_payload_head(IkeLogText& log, const uint8_t* payload, const char* name);
void ike_log_append_payload_flags(IkeLogText& log, const uint8_t* payload, const char* name);
// Attribute printers over one attribute (4 bytes at least, the value within the run).
void ike_log_append_attr_value(IkeLogText& log, const char* name, const uint8_t* attribute);
void ike_log_append_attr(IkeLogText& log, const uint8_t* attribute);
using IkeAttrPrinter = void (*)(IkeLogText& log, const uint8_t* attribute, void* context);
void ike_log_append_attr_list(const uint8_t* attributes, size_t length, IkeLogText& log, void* context,
                              IkeAttrPrinter printer, const char* prefix, const char* suffix, bool new_line);
