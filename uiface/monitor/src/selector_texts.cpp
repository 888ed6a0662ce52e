// Texts of filter flags and selectors.
#include <monitor/format_buffer.h>
#include <monitor/mon_lang.h>
#include <monitor/selector_texts.h>

#include <wire/bytes.h>

#include <cstdio>
#include <cstring>

namespace {

// Turns filter flags and packed selector records into the monitor's text, mostly by appending to
// the caller's string. Filter selectors are read as little endian and traffic selectors in host
// byte order. mon_format_filter_ranges gathers neighbouring filter elements with equal protocol
// and port texts into one block and lists their addresses together, while mon_format_selectors
// writes traffic selectors one after another. The bit constants here and the table below drive
// mon_format_filter_flags, where some bits read differently depending on the dynamic bit.
constexpr uint32_t kFlagDynamic = 1u << 0;
constexpr uint32_t kFlagFirewall = 1u << 1;
constexpr uint32_t kFlagDynamicWait = 1u << 2;
constexpr uint32_t kFlagImmortal = 1u << 3;
constexpr uint32_t kFlagLeach = 1u << 4;
constexpr uint32_t kFlagOneRequest = 1u << 5;

// The packet-handling flags shown for dynamic and firewall filters, in their order.
struct FlagName {
  uint32_t bit;
  // Must end in ", ", because mon_format_filter_flags cuts the last two characters off the
  // finished list.
  const char* text;
};
// Bits 13 and 14 have no entry, so they leave no trace in the text.
constexpr FlagName kHandlingFlags[] = {
    {1u << 6, "FWF_REASM, "},   {1u << 7, "FWF_RESIZE, "},   {1u << 8, "FWF_ALLFRAG, "}, {1u << 9, "FWF_FULLSEL, "},
    {1u << 10, "FWF_TRANSP, "}, {1u << 11, "FWF_ICMPINN, "}, {1u << 12, "FWF_NAT, "},    {1u << 15, "FF_NS, "},
};

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kSctp = 132;

// Copied with memcpy because the bytes need not be aligned for a uint32_t; reading through a cast
// pointer would be undefined.
uint32_t loadHost32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint16_t loadHost16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void appendNumber(std::string& out, unsigned value) { out += std::to_string(value); }

// "low" or "low..high".
void appendSpan(std::string& out, unsigned low, unsigned high) {
  appendNumber(out, low);
  if (high != low) {
    out += "..";
    appendNumber(out, high);
  }
}

}  // namespace

// The low and high ends lie 8 bytes apart: addresses at 0 and 8, ports at 4 and 12, little endian
// on any host.
uint32_t MonFilterSelector::lowAddress() const { return wire::load_le32(bytes); }
uint16_t MonFilterSelector::lowPort() const { return wire::load_le16(bytes + 4); }
uint32_t MonFilterSelector::highAddress() const { return wire::load_le32(bytes + 8); }
uint16_t MonFilterSelector::highPort() const { return wire::load_le16(bytes + 12); }

// Here both addresses come first, at 4 and 8, then the ports at 12 and 14, all in the host's byte
// order.
uint32_t MonTrafficSelector::firstAddress() const { return loadHost32(bytes + 4); }
uint32_t MonTrafficSelector::secondAddress() const { return loadHost32(bytes + 8); }
uint16_t MonTrafficSelector::lowPort() const { return loadHost16(bytes + 12); }
uint16_t MonTrafficSelector::highPort() const { return loadHost16(bytes + 14); }

// Appends a comma-separated list. The firewall bit reads "fw" alone but "DYNI" beside the dynamic
// bit: in English, flags 3 with ttl 30 gives "dynamic, ttl=30, DYNI".
void mon_format_filter_flags(std::string& out, uint32_t flags, uint32_t ttl) {
  const size_t start = out.size();
  const bool dynamic = (flags & kFlagDynamic) != 0;
  if (dynamic) {
    out += mon_lang_str("dynamic, ", "динамический, ");
    if (flags & kFlagImmortal) {
      out += "IMMORTAL, ";
      // Suppresses the ttl part below. This happens only for dynamic filters; without the dynamic
      // bit the immortal bit is ignored and a ttl is still shown.
      ttl = 0;
    }
    if (flags & kFlagLeach) out += "LEACH, ";
  } else if (flags & kFlagFirewall) {
    out += "fw, ";
  }
  if (ttl != 0) {
    out += "ttl=";
    appendNumber(out, ttl);
    out += ", ";
  }
  if (flags & kFlagOneRequest) out += "ONE_BREQ, ";
  if (dynamic) {
    if (flags & kFlagFirewall) out += "DYNI, ";
    if (flags & kFlagDynamicWait) out += "DYNW, ";
  }
  if (flags & (kFlagDynamic | kFlagFirewall))
    for (const FlagName& f : kHandlingFlags)
      if (flags & f.bit) out += f.text;
  // The same bit that shows as "DYNW" on a dynamic filter.
  if (!dynamic && (flags & kFlagDynamicWait)) out += "refuse_tcp, ";
  // Measured from `start`, so when nothing was added the caller's earlier text is not trimmed.
  if (out.size() - start > 2) out.resize(out.size() - 2);
}

// Replaces both texts rather than appending. Both stay empty when the element spans all protocols,
// 0 to 255.
void mon_format_proto_port(const MonFilterSelector& element, std::string& portText, std::string& protocolText) {
  portText.clear();
  protocolText.clear();
  const uint8_t protocol = element.lowProtocol();
  if (protocol == 0 && element.highProtocol() == 255) return;
  protocolText = mon_lang_str("Protocol: ", "Протокол: ");
  appendNumber(protocolText, protocol);
  // A span of protocols gets no port text, since ports or ICMP types apply only to a single known
  // protocol.
  if (element.highProtocol() != protocol) {
    protocolText += "..";
    appendNumber(protocolText, element.highProtocol());
    return;
  }
  if (protocol == kTcp || protocol == kUdp) {
    if (element.lowPort() == 0 && element.highPort() == 65535) return;
    portText = mon_lang_str("Port: ", "Порт: ");
    appendSpan(portText, element.lowPort(), element.highPort());
  } else if (protocol == kIcmp) {
    if (element.lowIcmpType() == 0 && element.highIcmpType() == 255) return;
    portText = mon_lang_str("Type: ", "Тип: ");
    appendSpan(portText, element.lowIcmpType(), element.highIcmpType());
    // Codes are shown only for a single type and only when they narrow it: type 3 with codes 0 to
    // 255 gives "Type: 3", with code 1 alone "Type: 3, Code: 1".
    if (element.lowIcmpType() == element.highIcmpType() &&
        !(element.lowIcmpCode() == 0 && element.highIcmpCode() == 255)) {
      portText += mon_lang_str(", Code: ", ", Код: ");
      appendSpan(portText, element.lowIcmpCode(), element.highIcmpCode());
    }
  }
}

// The full address range adds nothing and leaves `counter` alone; `counter` is the number of
// ranges written so far.
void mon_format_address_range(const MonFilterSelector& element, std::string& out, unsigned& counter) {
  const uint32_t low = element.lowAddress();
  const uint32_t high = element.highAddress();
  if (low == 0 && high == 0xFFFFFFFFu) return;
  if (out.empty()) {
    out += "IP: ";
  } else {
    out += ", ";
    // Starts a new indented line before the 11th, 21st and so on.
    if (counter % 10 == 0) out += "\n    ";
  }
  ++counter;
  mon_append_ipv4(low, out);
  if (low == high) return;
  // A prefix when the ends differ exactly in their k lowest bits: clear at the low end, set at the high end.
  const uint32_t differing = low ^ high;
  // True when the differing bits are an unbroken run from bit 0. For 0x0A000000 and 0x0A0000FF
  // they are 0xFF, so k becomes 8 and the text "/24"; 0x0A000001 to 0x0A0000FE differs in the same
  // bits but fails the next test and is written as a span.
  const bool contiguous = (differing & (differing + 1)) == 0;
  if (contiguous && (low & differing) == 0 && (high & differing) == differing) {
    unsigned k = 0;
    for (uint32_t d = differing; d != 0; d >>= 1) ++k;
    out += "/";
    appendNumber(out, 32 - k);
    return;
  }
  out += "..";
  mon_append_ipv4(high, out);
}

// Only neighbours are grouped: equal protocol and port texts with a different element between them
// give two blocks. A block is the addresses, then the protocol on a new line, then the port after
// a space.
void mon_format_filter_ranges(const MonFilterSelector* elements, size_t count, std::string& out) {
  size_t i = 0;
  bool first = true;
  while (i < count) {
    std::string port;
    std::string protocol;
    mon_format_proto_port(elements[i], port, protocol);
    std::string addresses;
    unsigned counter = 0;
    size_t j = i;
    // Starts at i itself, which matches its own texts, so j moves on at least once and the outer
    // loop ends.
    for (; j < count; ++j) {
      std::string nextPort;
      std::string nextProtocol;
      mon_format_proto_port(elements[j], nextPort, nextProtocol);
      if (nextPort != port || nextProtocol != protocol) break;
      mon_format_address_range(elements[j], addresses, counter);
    }
    if (!first) out += "\n";
    first = false;
    out += addresses;
    if (!protocol.empty()) {
      if (!addresses.empty()) out += "\n";
      out += protocol;
    }
    if (!port.empty()) {
      out += " ";
      out += port;
    }
    i = j;
  }
}

// Appends the address part, then the protocol and ports where they narrow anything: a TCP selector
// for port 443 ends in ":tcp:443". An unlisted kind appends nothing, not even its protocol.
void mon_format_selector(const MonTrafficSelector& element, std::string& out) {
  switch (element.kind()) {
    case kMonSelectorAddress:
      mon_append_ipv4(element.firstAddress(), out);
      break;
    case kMonSelectorRange:
      mon_append_ipv4(element.firstAddress(), out);
      out += "..";
      mon_append_ipv4(element.secondAddress(), out);
      break;
    case kMonSelectorSubnet:
      mon_append_ipv4(element.firstAddress(), out);
      out += "/";
      // The second address is written in dotted form after the slash, not as a prefix length as in
      // mon_format_address_range.
      mon_append_ipv4(element.secondAddress(), out);
      break;
    default:
      return;
  }
  // The longest text, ":255.255-255.255", takes 17 bytes with its terminator.
  char text[48];
  const uint8_t protocol = element.protocol();
  switch (protocol) {
    case 0:
      return;
    case kIcmp: {
      out += ":icmp";
      const uint8_t* b = element.bytes;
      // ICMP reads the port bytes singly, 12 and 13 as the low pair, 14 and 15 as the high pair.
      // The full span adds nothing after ":icmp".
      if (b[12] == 0 && b[13] == 0 && b[14] == 255 && b[15] == 255) return;
      if (b[12] == b[14] && b[13] == b[15])
        std::snprintf(text, sizeof text, ":%u.%u", b[12], b[13]);
      else
        std::snprintf(text, sizeof text, ":%u.%u-%u.%u", b[12], b[13], b[14], b[15]);
      out += text;
      return;
    }
    case kTcp:
    case kUdp:
    case kSctp: {
      out += protocol == kTcp ? ":tcp" : protocol == kUdp ? ":udp" : ":sctp";
      const uint16_t low = element.lowPort();
      const uint16_t high = element.highPort();
      if (low == 0 && high == 65535) return;
      if (low == high)
        std::snprintf(text, sizeof text, ":%u", low);
      else
        std::snprintf(text, sizeof text, ":%u-%u", low, high);
      out += text;
      return;
    }
    default:
      std::snprintf(text, sizeof text, ":%u", protocol);
      out += text;
      return;
  }
}

// Separators go only between elements, so a caller whose string already has text must add its own
// before the call.
void mon_format_selectors(const MonTrafficSelector* elements, size_t count, std::string& out) {
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    mon_format_selector(elements[i], out);
  }
}
