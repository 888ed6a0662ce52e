// Value helpers shared by the IKE engine, the IKEv2 payload code and the local policy: traffic-selector
// containment, selector lists of a Child SA, the identity record and its 64-bit hash, the SPI list record
// and the checks of a run of IKE attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// 16-byte traffic selector: kind (1 address, 2 range, 3 address and mask; 0 empty), IP protocol (0 any),
// two unused bytes, first address and second address (range end or mask), both host order, then ports
// low and high, or for ICMP the bytes low type, low code, high type, high code.
struct IkeTrafficSelector {
  uint8_t kind;
  uint8_t protocol;
  uint8_t reserved[2];
  uint32_t first;
  uint32_t second;
  union {
    struct {
      uint16_t low;
      uint16_t high;
    } ports;
    struct {
      uint8_t low_type;
      uint8_t low_code;
      uint8_t high_type;
      uint8_t high_code;
    } icmp;
  };
};
static_assert(sizeof(IkeTrafficSelector) == 16);

using IkeSelectorArray = std::vector<IkeTrafficSelector>;

// The traffic selectors of a Child SA: side 0 is the local list (local plus further_local), side 1 the
// remote list. A list's selectors are numbered 0 (the inline one), then the array's elements.
struct IkeSelectorPair {
  IkeTrafficSelector local;
  IkeTrafficSelector remote;
  IkeSelectorArray further_local;
  IkeSelectorArray further_remote;
};

// The selectors of a packet, local then remote.
struct IkePacketSelectors {
  IkeTrafficSelector local;
  IkeTrafficSelector remote;
};

[[nodiscard]] bool ike_ts_contains(const IkeTrafficSelector& outer, const IkeTrafficSelector& inner);
[[nodiscard]] bool ike_ts_list_contains(const IkeSelectorArray& array, const IkeTrafficSelector& inner);
[[nodiscard]] bool ike_ts_list_covered(const IkeSelectorPair& outer, const IkeSelectorPair& inner);
[[nodiscard]] bool ike_ts_pair_covered(const IkeSelectorPair& record, const IkePacketSelectors& packet);
[[nodiscard]] bool ike_ts_side_contains_addr(const IkeSelectorPair& record, uint32_t side, uint32_t address);
void ike_selector_set_single_addr(IkeSelectorPair& record, uint32_t side, uint32_t address);
uint32_t ike_selector_get_single_addr(const IkeSelectorPair& record, uint32_t side);
// The element, or the static empty selector (kind 0) for an index outside the array.
const IkeTrafficSelector& ike_range_list_at(const IkeSelectorArray& array, uint32_t index);

// Identity record: kind and bytes, up to 28 inline and longer ones on the heap, with its hash.
struct IkeIdentity {
  uint8_t* data;
  uint16_t length;
  uint16_t kind;
  uint8_t inline_data[28];
  uint64_t hash;
};

void ike_id_init(IkeIdentity& id);
void ike_id_free(IkeIdentity& id);
// Stores kind and bytes (freeing earlier ones) and recomputes the hash; false when memory is short.
bool ike_id_assign(IkeIdentity& id, uint16_t kind, const uint8_t* data, uint16_t length);
uint64_t ike_id_hash64(const IkeIdentity& id);

// SPI list: 32-bit SPIs, up to 8 bytes inline and more on the heap.
struct IkeSpiList {
  uint8_t* data;
  uint16_t length;
  uint8_t inline_data[8];
};

void ike_spi_init(IkeSpiList& list);
void ike_spi_free(IkeSpiList& list);
// Appends one SPI (network order); false when the list is full or memory is short.
[[nodiscard]] bool ike_spi_append(IkeSpiList& list, uint32_t spi);

// Attribute check record, filled by the callers of ike_attrs_validate and by its callbacks.
struct IkeAttrCheck {
  uint32_t found;
  uint32_t allowed;
  uint32_t mandatory;
  uint32_t error;
  uint32_t detail;
};

// Called per attribute with (attribute, argument, check record, context); false refuses the run.
using IkeAttrCallback = bool (*)(const uint8_t* attribute, uint32_t argument, IkeAttrCheck* check, void* context);

[[nodiscard]] bool ike_attrs_check_layout(const uint8_t* octets, uint32_t length, bool variable_only);
[[nodiscard]] bool ike_attrs_validate(const uint8_t* octets, uint32_t length, IkeAttrCheck* check, uint32_t mask,
                                      uint32_t argument, void* context, IkeAttrCallback callback);
// Appends a fixed-format attribute (type | 0x8000, value, network order) to a message under construction.
void ike_payload_add_tv_attr(std::vector<uint8_t>& message, uint16_t type, uint16_t value);
