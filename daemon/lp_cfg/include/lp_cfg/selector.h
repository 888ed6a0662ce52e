#pragma once
// Address, port and byte ranges, the selector record that names the packets a policy means, and the sorted
// overlap-free set of address ranges.
#include <cstdint>
#include <vector>

// One closed IPv4 range; the default value is the any-address range.
struct NetRange {
  uint32_t min_addr = 0;
  uint32_t max_addr = 0xFFFFFFFFu;
  uint8_t is_subnet = 0;  // written as address/prefix or address/mask
  uint32_t mask = 0;      // meaningful when is_subnet is 1
  bool operator==(const NetRange&) const = default;
};

struct PortRange {
  uint16_t min_port = 0;
  uint16_t max_port = 65535;
  bool operator==(const PortRange&) const = default;
};

struct ByteRange {
  uint8_t min = 0;
  uint8_t max = 255;
  bool operator==(const ByteRange&) const = default;
};

// Five independent sequences; an empty one does not restrict.
struct SelectorRecord {
  std::vector<NetRange> ip;
  std::vector<uint8_t> protocol;  // never holds 0
  std::vector<PortRange> port;
  std::vector<ByteRange> icmp_type;
  std::vector<ByteRange> icmp_code;

  SelectorRecord() = default;
  SelectorRecord(const SelectorRecord&) = default;
  SelectorRecord& operator=(const SelectorRecord&) = default;
  SelectorRecord(SelectorRecord&& other) noexcept { *this = std::move(other); }
  SelectorRecord& operator=(SelectorRecord&& other) noexcept {
    if (this != &other) {
      ip = std::move(other.ip);
      protocol = std::move(other.protocol);
      port = std::move(other.port);
      icmp_type = std::move(other.icmp_type);
      icmp_code = std::move(other.icmp_code);
      other.clear();
    }
    return *this;
  }
  void clear() {
    ip.clear();
    protocol.clear();
    port.clear();
    icmp_type.clear();
    icmp_code.clear();
  }
  bool operator==(const SelectorRecord&) const = default;
};

// Sorted by min_addr, no two elements share an address; touching elements stay apart.
using NetRangeSet = std::vector<NetRange>;

// Adds the range, merging it with the elements it overlaps (the first of them keeps its is_subnet and mask).
void netrange_set_insert(NetRangeSet& set, const NetRange& range);
// True only for exactly one element covering 0.0.0.0 to 255.255.255.255.
bool netrange_set_is_full(const NetRangeSet& set);
