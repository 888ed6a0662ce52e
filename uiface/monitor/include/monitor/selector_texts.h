// Texts of filter flags, filter selectors and SA traffic selectors for the monitor's tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One element of a filter's selector as a filter row holds it: 16 bytes, little-endian numbers. Bytes 0-3 the
// lowest address, 4-5 the lowest port (for ICMP byte 5 the lowest code, byte 6 the lowest type), 7 the lowest
// protocol; bytes 8-15 the same for the highest end.
struct MonFilterSelector {
  uint8_t bytes[16];

  uint32_t lowAddress() const;
  uint16_t lowPort() const;
  uint8_t lowIcmpCode() const { return bytes[5]; }
  uint8_t lowIcmpType() const { return bytes[6]; }
  uint8_t lowProtocol() const { return bytes[7]; }
  uint32_t highAddress() const;
  uint16_t highPort() const;
  uint8_t highIcmpCode() const { return bytes[13]; }
  uint8_t highIcmpType() const { return bytes[14]; }
  uint8_t highProtocol() const { return bytes[15]; }
};
static_assert(sizeof(MonFilterSelector) == 16);

// One traffic selector of an IKE or IPsec SA, numbers in host order: byte 0 the kind (1 address, 2 range,
// 3 address and mask), byte 1 the protocol (0 any), bytes 4-7 the first address, 8-11 the second address or the
// mask, 12-13 the lowest port (ICMP: byte 12 type, 13 code), 14-15 the highest port (ICMP: 14 type, 15 code).
struct MonTrafficSelector {
  uint8_t bytes[16];

  uint8_t kind() const { return bytes[0]; }
  uint8_t protocol() const { return bytes[1]; }
  uint32_t firstAddress() const;
  uint32_t secondAddress() const;
  uint16_t lowPort() const;
  uint16_t highPort() const;
};
static_assert(sizeof(MonTrafficSelector) == 16);

inline constexpr uint8_t kMonSelectorAddress = 1;
inline constexpr uint8_t kMonSelectorRange = 2;
inline constexpr uint8_t kMonSelectorSubnet = 3;

// The flag words of a filter ("dynamic, ttl=30, ..."), appended to out.
void mon_format_filter_flags(std::string& out, uint32_t flags, uint32_t ttl);
// The protocol text and the port (or ICMP type and code) text of one element; both are replaced.
void mon_format_proto_port(const MonFilterSelector& element, std::string& portText, std::string& protocolText);
// Appends the element's address text ("IP: a", ", a/n", ", a..b"), counting the addresses of out in counter; every
// tenth further address starts an indented line.
void mon_format_address_range(const MonFilterSelector& element, std::string& out, unsigned& counter);
// A filter's selector: the addresses of consecutive elements with the same protocol and port texts, then those
// texts; the groups separated by line breaks. Appended to out.
void mon_format_filter_ranges(const MonFilterSelector* elements, size_t count, std::string& out);
// "10.0.0.1..10.0.0.9:tcp:80" and the like, appended to out; nothing for an unknown kind.
void mon_format_selector(const MonTrafficSelector& element, std::string& out);
// The texts of the elements joined by ", ", appended to out.
void mon_format_selectors(const MonTrafficSelector* elements, size_t count, std::string& out);
