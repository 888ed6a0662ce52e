// Printers of the IKE log texts.
#include "ike/log_text.h"

#include <logsink/message.h>
#include <wire/hex.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// The arrows overlap in one string and are read two characters at a time: offset 0 is "<-", 1
// "->", 2 "><", 3 "<=" and 4 "=>".
const char kArrows[] = "<-><=>";

bool on(const IkeLogText& log) { return log.verbosity != 0; }

void put_hex(std::string& out, const uint8_t* bytes, size_t count) {
  wire::append_hex(out, std::span<const uint8_t>(bytes, count), wire::HexCase::Upper);
}

// Line breaks become the two characters \n or \r, so they cannot split a log line. Bytes outside
// 33 to 126, the space included, become a middle dot in UTF-8.
void put_escaped(std::string& out, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = bytes[i];
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b >= 33 && b <= 126) {
      out.push_back(static_cast<char>(b));
    } else {
      out += "\xC2\xB7";
    }
  }
}

// Shortens only a run of zero groups at the start; later zeroes are written out. ::1 stays "::1",
// the first colon coming from group 0 and the second from group 7, while 2001:db8::1 becomes
// "2001:DB8:0:0:0:0:0:1".
std::string ipv6_text(const uint8_t bytes[16]) {
  uint16_t groups[8];
  bool all_zero = true;
  for (int i = 0; i < 8; ++i) {
    groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    all_zero = all_zero && groups[i] == 0;
  }
  // Handled apart, because the loop below would leave a single colon for it.
  if (all_zero) return "::";
  std::string out;
  bool leading = true;
  char part[8];
  for (int i = 0; i < 8; ++i) {
    if (leading && groups[i] == 0) {
      if (i == 0) out += ":";
      continue;
    }
    std::snprintf(part, sizeof(part), "%X", groups[i]);
    if (!(leading && i == 0)) out += ":";
    leading = false;
    out += part;
  }
  return out;
}

std::string endpoint_address(const IkeEndpointRecord& e) { return e.address == 0 ? "?" : ike_ipv4_text(e.address); }

void copy_out(const std::string& text, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// Atomic, so the printer can be replaced while other threads are logging.
std::atomic<IkeDnPrinter> g_dn_printer{nullptr};

}  // namespace

std::string ike_ipv4_text(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                address & 0xFF);
  return text;
}

// Opens a list item. In item_state the top bit says that an item has just ended and a separator is
// due, and the low seven bits are the nesting depth. From 0, begin gives 1 and end gives 0x80; the
// next begin writes ", " and goes back to 1. Each begin needs its ike_log_end_item, or later lines
// are indented too deep.
void ike_log_begin_item(IkeLogText& log, bool new_line) {
  if (!on(log)) return;
  if (log.item_state & 0x80) log.text += ", ";
  log.item_state &= 0x7F;
  if (new_line) {
    // The backslash before the line break marks the record as continued; one tab follows, plus one
    // for each open item.
    log.text += "\\\n\t";
    log.text.append(log.item_state & 0x7F, '\t');
  }
  log.item_state = static_cast<uint8_t>((log.item_state & 0x80) | (((log.item_state & 0x7F) + 1) & 0x7F));
}

void ike_log_end_item(IkeLogText& log) {
  if (!on(log)) return;
  const uint8_t depth = log.item_state & 0x7F;
  // An end without a begin leaves the depth at 0 instead of wrapping to 127.
  log.item_state = static_cast<uint8_t>(0x80 | (depth != 0 ? depth - 1 : 0));
}

void ike_log_append_text(IkeLogText& log, const char* text) {
  if (on(log) && text != nullptr) log.text += text;
}

void ike_log_append_uint(IkeLogText& log, uint32_t value) {
  if (on(log)) log.text += std::to_string(value);
}

void ike_log_append_uint16(IkeLogText& log, uint16_t value) {
  if (on(log)) log.text += std::to_string(value);
}

void ike_log_append_hex(IkeLogText& log, const uint8_t* bytes, size_t count, bool full) {
  // A null pointer is accepted together with a count of 0, which prints nothing; with another
  // count the call is ignored.
  if (!on(log) || (bytes == nullptr && count != 0)) return;
  if (full || count <= 6) {
    put_hex(log.text, bytes, count);
    return;
  }
  // Without full, more than six bytes are cut to the first and last three: the bytes 01 to 08 give
  // "010203...060708".
  put_hex(log.text, bytes, 3);
  log.text += "...";
  put_hex(log.text, bytes + count - 3, 3);
}

void ike_log_append_hex_short(IkeLogText& log, const uint8_t* bytes, size_t count) {
  ike_log_append_hex(log, bytes, count, false);
}

void ike_log_append_hex_braced(IkeLogText& log, const uint8_t* bytes, size_t count, uint32_t level) {
  // Printed only if the verbosity is above the given level, so level 1 needs a verbosity of at
  // least 2.
  if (log.verbosity <= level) return;
  log.text += "{";
  ike_log_append_hex(log, bytes, count, false);
  log.text += "}";
}

void ike_log_append_hex_text(IkeLogText& log, const uint8_t* bytes, size_t count) {
  if (!on(log) || (bytes == nullptr && count != 0)) return;
  put_hex(log.text, bytes, count);
  bool printable = count != 0;
  // The readable form follows the hex only if there are bytes and they are all in 33 to 126: 41 42
  // gives 4142 ("AB"), while a single space among them leaves the hex alone.
  for (size_t i = 0; i < count && printable; ++i) printable = bytes[i] >= 33 && bytes[i] <= 126;
  if (!printable) return;
  log.text += " (\"";
  put_escaped(log.text, bytes, count);
  log.text += "\")";
}

void ike_log_append_quoted(IkeLogText& log, const uint8_t* bytes, size_t count) {
  if (!on(log) || (bytes == nullptr && count != 0)) return;
  log.text += "\"";
  put_escaped(log.text, bytes, count);
  log.text += "\"";
}

void ike_log_append_raw_quoted(IkeLogText& log, const uint8_t* bytes, size_t count) {
  if (!on(log) || (bytes == nullptr && count != 0)) return;
  // Spaces and letters of any language as sent; the gateway's control characters and backslashes as text, so that
  // its value can neither start a line of its own nor continue the record.
  log.text += "\"";
  log.text += elog::caller_text(std::string_view(reinterpret_cast<const char*>(bytes), count));
  log.text += "\"";
}

void ike_log_append_uint_be(IkeLogText& log, const uint8_t* bytes, size_t count) {
  if (!on(log) || bytes == nullptr) return;
  // The usual integer sizes are printed in decimal, high byte first: 01 00 gives 256. Another
  // length, three bytes for example, is printed as hex.
  if (count == 1 || count == 2 || count == 4) {
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
    log.text += std::to_string(value);
  } else {
    put_hex(log.text, bytes, count);
  }
}

// Takes the four octets in the order they are printed, unlike ike_log_append_ipv4_host, which
// takes a number.
void ike_log_append_ipv4(IkeLogText& log, const uint8_t bytes[4]) {
  if (!on(log)) return;
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  log.text += text;
}

void ike_log_append_ipv4_host(IkeLogText& log, uint32_t address) {
  if (on(log)) log.text += ike_ipv4_text(address);
}

void ike_log_append_ipv6(IkeLogText& log, const uint8_t bytes[16]) {
  if (on(log)) log.text += ipv6_text(bytes);
}

void ike_log_append_ip_value(IkeLogText& log, const uint8_t* bytes, size_t count) {
  if (!on(log) || (bytes == nullptr && count != 0)) return;
  // The length alone decides the form: 4 bytes are an IPv4 address, 16 an IPv6 address, and 17 an
  // IPv6 address with its prefix length in the last byte. Other lengths are printed as hex, so
  // malformed data still shows up in the log.
  switch (count) {
    case 4:
      ike_log_append_ipv4(log, bytes);
      break;
    case 16:
      ike_log_append_ipv6(log, bytes);
      break;
    case 17:
      ike_log_append_ipv6(log, bytes);
      log.text += "/" + std::to_string(bytes[16]);
      break;
    default:
      put_hex(log.text, bytes, count);
      break;
  }
}

void ike_log_append_ip_pair(IkeLogText& log, const uint8_t* bytes, size_t count) {
  if (!on(log) || (bytes == nullptr && count != 0)) return;
  if (count == 8) {
    ike_log_append_ipv4(log, bytes);
    log.text += ":";
    ike_log_append_ipv4(log, bytes + 4);
  } else if (count == 32) {
    log.text += ipv6_text(bytes) + ":" + ipv6_text(bytes + 16);
  } else {
    put_hex(log.text, bytes, count);
  }
}

void ike_log_append_v4_range(IkeLogText& log, uint32_t first, uint32_t second, const char* separator, bool single) {
  if (!on(log)) return;
  log.text += ike_ipv4_text(first);
  // With single set, a range whose ends are equal is printed as one address; without it, the
  // address appears on both sides of the separator.
  if (single && first == second) return;
  log.text += separator != nullptr ? separator : "";
  log.text += ike_ipv4_text(second);
}

void ike_log_append_v6_range(IkeLogText& log, const uint8_t first[16], const uint8_t second[16], const char* separator,
                             bool single) {
  if (!on(log)) return;
  log.text += ipv6_text(first);
  if (single && std::memcmp(first, second, 16) == 0) return;
  log.text += separator != nullptr ? separator : "";
  log.text += ipv6_text(second);
}

void ike_log_append_spi(IkeLogText& log, uint32_t spi, uint32_t protocol_kind) {
  if (!on(log)) return;
  uint8_t bytes[4];
  // The SPI is printed in the byte order it has in memory, not as a number. Kinds 0 and 1 show
  // four bytes, kind 2 the first two in memory, and other kinds nothing.
  std::memcpy(bytes, &spi, 4);
  if (protocol_kind == 0 || protocol_kind == 1) {
    put_hex(log.text, bytes, 4);
  } else if (protocol_kind == 2) {
    put_hex(log.text, bytes, 2);
  }
}

void ike_log_append_spi_bytes(IkeLogText& log, const uint8_t* bytes, size_t count) {
  if (!on(log) || (bytes == nullptr && count != 0)) return;
  // Sixteen bytes are taken as two SPIs of eight bytes and split with a dot.
  if (count == 16) {
    put_hex(log.text, bytes, 8);
    log.text += ".";
    put_hex(log.text, bytes + 8, 8);
  } else {
    put_hex(log.text, bytes, count);
  }
}

// A null printer brings back the hex output of ike_log_append_dn.
void ike_set_dn_printer(IkeDnPrinter printer) { g_dn_printer.store(printer); }

void ike_log_append_dn(IkeLogText& log, const uint8_t* der, size_t length) {
  if (!on(log) || (der == nullptr && length != 0)) return;
  std::string text;
  const IkeDnPrinter printer = g_dn_printer.load();
  // The printer fills a local string, so one that gives up halfway leaves nothing in the log, and
  // the name is printed as hex instead.
  if (printer != nullptr && printer(der, length, text)) {
    log.text += text;
  } else {
    put_hex(log.text, der, length);
  }
}

// Appends nothing when it returns false, so the caller can choose another form. That includes a
// log that is switched off, not just a name that could not be read.
bool ike_log_try_append_dn(IkeLogText& log, const uint8_t* der, size_t length) {
  if (!on(log) || der == nullptr || length == 0) return false;
  std::string text;
  const IkeDnPrinter printer = g_dn_printer.load();
  if (printer == nullptr || !printer(der, length, text)) return false;
  log.text += text;
  return true;
}

void ike_print_id(const IkeIdentity& id, IkeLogText& log, uint32_t form) {
  if (!on(log)) return;
  // An empty identity passes null with length 0, a pair that the printers below accept.
  const uint8_t* data = id.length != 0 ? id.data : nullptr;
  // A form other than 0 selects the names for PPK identities, kinds 10 and 11; form 0 covers kinds
  // 1 to 9. Kind 5 with the data "gw" is printed as (FQDN) "gw", and kind 10 with the same data as
  // OPAQUE=6777 ("gw").
  if (form != 0) {
    const bool ppk = id.kind == 10 || id.kind == 11;
    log.text += id.kind == 10 ? "OPAQUE=" : id.kind == 11 ? "FIXED=" : "?=";
    if (ppk) {
      ike_log_append_hex_text(log, data, id.length);
    } else {
      ike_log_append_hex(log, data, id.length, true);
    }
    return;
  }
  switch (id.kind) {
    case 1:
      ike_log_append_quoted(log, data, id.length);
      break;
    case 2:
      log.text += "(KeyID) ";
      ike_log_append_hex_text(log, data, id.length);
      break;
    case 3:
    case 4:
      log.text += id.kind == 3 ? "(IP4) " : "(IP6) ";
      ike_log_append_ip_value(log, data, id.length);
      break;
    case 5:
    case 6:
      log.text += id.kind == 5 ? "(FQDN) " : "(E-Mail) ";
      ike_log_append_quoted(log, data, id.length);
      break;
    case 7:
    case 8:
      log.text += id.kind == 7 ? "(DN) " : "(GN) ";
      ike_log_append_dn(log, data, id.length);
      break;
    case 9:
      log.text += "<anonymous> ";
      break;
    default:
      log.text += "?";
      break;
  }
}

void ike_endpoint_to_str(const IkeEndpointRecord& e, char* buffer, size_t size, bool with_protocol) {
  // An endpoint without an address is just "?", with neither protocol nor port.
  if (e.address == 0) {
    copy_out("?", buffer, size);
    return;
  }
  std::string text = ike_ipv4_text(e.address);
  if (with_protocol) {
    if (e.protocol == 0 || e.protocol == 17) {
      text += ":udp";
    } else if (e.protocol == 6) {
      text += ":tcp";
    } else {
      text += ":" + std::to_string(e.protocol);
    }
  }
  text += ":" + std::to_string(e.port);
  copy_out(text, buffer, size);
}

// Unlike ike_endpoint_to_str, this names the protocol only when it is not UDP and prints a zero
// address as 0.0.0.0.
void ike_log_append_endpoint(IkeLogText& log, const IkeEndpointRecord& e) {
  if (!on(log)) return;
  log.text += ike_ipv4_text(e.address);
  if (e.protocol == 6) {
    log.text += ":tcp";
  } else if (e.protocol != 0 && e.protocol != 17) {
    log.text += ":" + std::to_string(e.protocol);
  }
  log.text += ":" + std::to_string(e.port);
}

void ike_format_endpoints(char* buffer, size_t size, const IkeEndpointRecord& b, const IkeEndpointRecord& a,
                          uint32_t arrow) {
  const std::string arrows = arrow <= 4 ? std::string(kArrows + arrow, 2) : std::string("??");
  std::string text = endpoint_address(a) + ":" + std::to_string(a.port) + arrows;
  if (a.protocol != 0 && a.protocol != 17) {
    text += a.protocol == 6 ? std::string("tcp") : std::to_string(a.protocol);
    text += arrows;
  }
  text += endpoint_address(b) + ":" + std::to_string(b.port);
  copy_out(text, buffer, size);
}

void ike_log_append_selector(IkeLogText& log, const IkeTrafficSelector& s) {
  if (!on(log)) return;
  // Kind 1 is a single address, 2 a range and 3 an address with its mask; another kind prints
  // nothing at all.
  switch (s.kind) {
    case 1:
      log.text += ike_ipv4_text(s.first);
      break;
    case 2:
      log.text += ike_ipv4_text(s.first) + "-" + ike_ipv4_text(s.second);
      break;
    case 3:
      log.text += ike_ipv4_text(s.first) + "/" + ike_ipv4_text(s.second);
      break;
    default:
      return;
  }
  switch (s.protocol) {
    case 0:
      return;
    case 1: {
      log.text += ":icmp";
      const auto& i = s.icmp;
      // The full range of types and codes says no more than ":icmp" and is left out. A selector
      // from 8.0 to 8.0 prints ":icmp:8.0", and one from 8.0 to 8.255 prints ":icmp:8.0-8.255".
      if (i.low_type == 0 && i.low_code == 0 && i.high_type == 0xFF && i.high_code == 0xFF) return;
      log.text += ":" + std::to_string(i.low_type) + "." + std::to_string(i.low_code);
      if (i.low_type != i.high_type || i.low_code != i.high_code)
        log.text += "-" + std::to_string(i.high_type) + "." + std::to_string(i.high_code);
      return;
    }
    case 6:
      log.text += ":tcp";
      break;
    case 17:
      log.text += ":udp";
      break;
    case 132:
      log.text += ":sctp";
      break;
    default:
      log.text += ":" + std::to_string(s.protocol);
      // For a protocol that is not named above, the ports are not printed.
      return;
  }
  // The range 0 to 65535 means no restriction and is omitted. Equal ends give one port, as in
  // ":tcp:443", and other ranges both, as in ":udp:1000-2000".
  if (s.ports.low == 0 && s.ports.high == 0xFFFF) return;
  if (s.ports.low == s.ports.high) {
    log.text += ":" + std::to_string(s.ports.low);
  } else {
    log.text += ":" + std::to_string(s.ports.low) + "-" + std::to_string(s.ports.high);
  }
}

// Summarises a 28-byte IKE header in one line: both SPIs, the header's message id, the version,
// the direction, the exchange and the message id in decimal. The caller must supply the full 28
// bytes, as they are read without a length.
void ike_format_message_tag(const uint8_t h[28], char* buffer, size_t size, bool mark, uint32_t direction,
                            uint32_t message_id) {
  auto be32 = [](const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
  };
  const uint32_t major = h[17] >> 4, minor = h[17] & 15, exchange = h[18], flags = h[19];
  char part[64];
  std::string text = mark ? " #" : "  ";
  std::snprintf(part, sizeof(part), "%08X%08X.%08X%08X.%08X IKEv%u", be32(h), be32(h + 4), be32(h + 8), be32(h + 12),
                be32(h + 20), major);
  text += part;
  if (minor != 0) text += "." + std::to_string(minor);
  if (major == 2) {
    const uint32_t dir = direction != 0 ? 1 : 0;
    if (flags & 0x10) text += "+";
    text += " ";
    // The letters are the local side and the peer, and the arrow points from sender to receiver.
    // With the initiator flag 0x08 set, direction 1 gives "I->R" and direction 0 gives "R<-I". The
    // response flag 0x20 moves three places on in kArrows, which turns them into "I=>R" and
    // "R<=I".
    text.push_back("IR"[((flags & 0x08) ? 1 : 0) ^ dir]);
    text.append(kArrows + dir + 3 * ((flags & 0x20) ? 1 : 0), 2);
    text.push_back("IR"[((flags & 0x08) ? 0 : 1) ^ dir]);
    const char* name = nullptr;
    switch (exchange) {
      case 34:
        name = "IKE SA Init";
        break;
      case 35:
        name = "IKE SA Auth";
        break;
      case 36:
        name = "Create Child SA";
        break;
      case 37:
        name = "Informational";
        break;
      case 38:
        name = "IKE SA Resume";
        break;
      case 43:
        name = "Intermediate";
        break;
      case 44:
        name = "Followup KE";
        break;
      default:
        break;
    }
    text += name != nullptr ? std::string("(") + name + ")" : "(" + std::to_string(exchange) + ")";
  } else {
    text += "(" + std::to_string(exchange) + ")";
  }
  // A message_id of 0 means that the caller has none of its own, so the field in the header is
  // used.
  text += "[" + std::to_string(message_id != 0 ? message_id : be32(h + 20)) + "]";
  copy_out(text, buffer, size);
}

const char* ike_payload_short_name(uint32_t type, uint32_t major_version, const char* default_text) {
  // Payload numbers are named for version 2 only. For other versions and unknown types the
  // caller's own pointer comes back, which may be null.
  if (major_version != 2) return default_text;
  switch (type) {
    case 33:
      return "SA";
    case 34:
      return "KE";
    case 35:
      return "IDi";
    case 36:
      return "IDr";
    case 37:
      return "CERT";
    case 38:
      return "CERTREQ";
    case 39:
      return "AUTH";
    case 40:
      return "NONCE";
    case 41:
      return "N";
    case 42:
      return "D";
    case 43:
      return "V";
    case 44:
      return "TSi";
    case 45:
      return "TSr";
    case 46:
      return "E";
    case 47:
      return "CP";
    case 48:
      return "EAP";
    case 53:
      return "EF";
    case 54:
      return "PS";
    default:
      return default_text;
  }
}

void ike_log_append_payload_flags(IkeLogText& log, const uint8_t* payload, const char* name) {
  if (!on(log) || payload == nullptr) return;
  // The item opened by this call stays open, so the caller closes it with ike_log_end_item once
  // the payload's details are written. The same holds for ike_log_append_payload_head, which calls
  // this function.
  ike_log_begin_item(log, true);
  log.text += name != nullptr ? name : "";
  // The top bit of the second byte is the critical flag, shown as "!"; a "." reveals that one of
  // the remaining reserved bits is set.
  if (payload[1] & 0x80) log.text += "!";
  if (payload[1] & 0x7F) log.text += ".";
}

void ike_log_append_payload_head(IkeLogText& log, const uint8_t* payload, const char* name) {
  if (!on(log) || payload == nullptr) return;
  ike_log_append_payload_flags(log, payload, name);
  // Bytes 2 and 3 are the payload length, high byte first: 00 1C is shown as [28].
  log.text += "[" + std::to_string(payload[2] << 8 | payload[3]) + "]";
}

void ike_log_append_attr_value(IkeLogText& log, const char* name, const uint8_t* a) {
  if (!on(log) || a == nullptr) return;
  log.text += name != nullptr ? name : "";
  log.text += "=";
  // With the top bit set, the value itself sits in bytes 2 and 3. In the long form these bytes are
  // a length, so 0 is printed instead.
  log.text += (a[0] & 0x80) ? std::to_string(a[2] << 8 | a[3]) : std::string("0");
}

void ike_log_append_attr(IkeLogText& log, const uint8_t* a) {
  if (!on(log) || a == nullptr) return;
  log.text += std::to_string((a[0] & 0x7F) << 8 | a[1]);
  const uint32_t value = static_cast<uint32_t>(a[2] << 8 | a[3]);
  // The top bit separates the two forms: 80 0E 01 00 gives "14=256", and 00 0E 00 02 AB CD gives
  // "14[2]=ABCD". The long form reads as many bytes behind the head as it states, so the caller
  // must have checked that they are there, as ike_log_append_attr_list does.
  if (a[0] & 0x80) {
    log.text += "=" + std::to_string(value);
  } else {
    log.text += "[" + std::to_string(value) + "]=";
    ike_log_append_hex(log, a + 4, value, false);
  }
}

void ike_log_append_attr_list(const uint8_t* attributes, size_t length, IkeLogText& log, void* context,
                              IkeAttrPrinter printer, const char* prefix, const char* suffix, bool new_line) {
  if (!on(log)) return;
  log.text += prefix != nullptr ? prefix : "";
  log.item_state &= 0x7F;  // the first attribute follows the prefix directly
  if (attributes != nullptr && printer != nullptr) {
    size_t at = 0;
    // The subtraction cannot wrap, because at grows only by sizes that were checked against what
    // is left. One to three bytes at the end are too short for an attribute head and are ignored.
    while (length - at >= 4) {
      const uint8_t* a = attributes + at;
      // The size is at least 4 even for a long attribute of length 0, so the loop moves forward on
      // each round.
      const size_t size = (a[0] & 0x80) ? 4 : 4 + static_cast<size_t>(a[2] << 8 | a[3]);
      if (size > length - at) break;  // never print past the run
      ike_log_begin_item(log, new_line);
      printer(log, a, context);
      // Leaves the separator due, so the next attribute starts with a comma; after the last one,
      // it is the item following the list that gets it.
      ike_log_end_item(log);
      at += size;
    }
  }
  log.text += suffix != nullptr ? suffix : "";
}
