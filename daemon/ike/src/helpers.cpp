// Selector containment, identity hashing, SPI lists and attribute checks.
#include "ike/helpers.h"

#include <cstdlib>
#include <cstring>

#include "ike/crypto_adapter.h"

namespace {

// The address interval of a selector; false for a kind without one.
bool interval(const IkeTrafficSelector& ts, uint32_t& low, uint32_t& high) {
  switch (ts.kind) {
    case 1:
      low = high = ts.first;
      return true;
    case 2:
      low = ts.first;
      high = ts.second;
      return true;
    case 3:
      low = ts.first;
      high = ts.first | ~ts.second;
      return true;
    default:
      return false;
  }
}

bool side_contains(const IkeTrafficSelector& ts, uint32_t address) {
  uint32_t low = 0, high = 0;
  return interval(ts, low, high) && low <= address && address <= high;
}

bool list_covered(const IkeTrafficSelector& outer_first, const IkeSelectorArray& outer_more,
                  const IkeTrafficSelector& inner_first, const IkeSelectorArray& inner_more) {
  auto covered = [&](const IkeTrafficSelector& inner) {
    return ike_ts_contains(outer_first, inner) || ike_ts_list_contains(outer_more, inner);
  };
  if (!covered(inner_first)) return false;
  for (const IkeTrafficSelector& inner : inner_more) {
    if (!covered(inner)) return false;
  }
  return true;
}

uint32_t attribute_size(const uint8_t* at) {
  if ((at[0] & 0x80) != 0) return 4;
  return 4u + (static_cast<uint32_t>(at[2]) << 8 | at[3]);
}

}  // namespace

bool ike_ts_contains(const IkeTrafficSelector& outer, const IkeTrafficSelector& inner) {
  uint32_t low = 0, high = 0;
  if (!interval(inner, low, high)) return false;
  switch (outer.kind) {
    case 1:
      if (outer.first != low || outer.first != high) return false;
      break;
    case 2:
      if (low < outer.first || high > outer.second) return false;
      break;
    case 3:
      if (low < outer.first || high > (outer.first | ~outer.second)) return false;
      break;
    default:
      return false;
  }
  if (outer.protocol == 0) return true;
  if (inner.protocol != outer.protocol) return false;
  switch (outer.protocol) {
    case 1:
      return inner.icmp.low_type >= outer.icmp.low_type && inner.icmp.high_type <= outer.icmp.high_type &&
             inner.icmp.low_code >= outer.icmp.low_code && inner.icmp.high_code <= outer.icmp.high_code;
    case 6:
    case 17:
    case 132:
      return inner.ports.low >= outer.ports.low && inner.ports.high <= outer.ports.high;
    default:
      return true;
  }
}

bool ike_ts_list_contains(const IkeSelectorArray& array, const IkeTrafficSelector& inner) {
  for (const IkeTrafficSelector& outer : array) {
    if (ike_ts_contains(outer, inner)) return true;
  }
  return false;
}

bool ike_ts_list_covered(const IkeSelectorPair& outer, const IkeSelectorPair& inner) {
  return list_covered(outer.local, outer.further_local, inner.local, inner.further_local) &&
         list_covered(outer.remote, outer.further_remote, inner.remote, inner.further_remote);
}

bool ike_ts_pair_covered(const IkeSelectorPair& record, const IkePacketSelectors& packet) {
  return (ike_ts_contains(record.local, packet.local) || ike_ts_list_contains(record.further_local, packet.local)) &&
         (ike_ts_contains(record.remote, packet.remote) || ike_ts_list_contains(record.further_remote, packet.remote));
}

bool ike_ts_side_contains_addr(const IkeSelectorPair& record, uint32_t side, uint32_t address) {
  const IkeTrafficSelector& first = side == 0 ? record.local : record.remote;
  const IkeSelectorArray& more = side == 0 ? record.further_local : record.further_remote;
  if (side_contains(first, address)) return true;
  for (const IkeTrafficSelector& ts : more) {
    if (side_contains(ts, address)) return true;
  }
  return false;
}

void ike_selector_set_single_addr(IkeSelectorPair& record, uint32_t side, uint32_t address) {
  IkeTrafficSelector& first = side == 0 ? record.local : record.remote;
  IkeSelectorArray& more = side == 0 ? record.further_local : record.further_remote;
  first.kind = 1;
  first.first = address;
  for (IkeTrafficSelector& ts : more) {
    ts.kind = 1;
    ts.first = address;
  }
}

uint32_t ike_selector_get_single_addr(const IkeSelectorPair& record, uint32_t side) {
  const IkeTrafficSelector& first = side == 0 ? record.local : record.remote;
  const IkeSelectorArray& more = side == 0 ? record.further_local : record.further_remote;
  if (first.kind != 1) return 0;
  for (const IkeTrafficSelector& ts : more) {
    if (ts.kind != 1 || ts.first != first.first) return 0;
  }
  return first.first;
}

const IkeTrafficSelector& ike_range_list_at(const IkeSelectorArray& array, uint32_t index) {
  static const IkeTrafficSelector empty{};
  return index < array.size() ? array[index] : empty;
}

void ike_id_init(IkeIdentity& id) {
  id.data = nullptr;
  id.length = 0;
  id.kind = 0;
  std::memset(id.inline_data, 0, sizeof(id.inline_data));
  id.hash = 0;
}

void ike_id_free(IkeIdentity& id) {
  if (id.length > sizeof(id.inline_data)) std::free(id.data);
  id.data = nullptr;
  id.length = 0;
  id.kind = 0;
}

bool ike_id_assign(IkeIdentity& id, uint16_t kind, const uint8_t* data, uint16_t length) {
  ike_id_free(id);
  if (length > sizeof(id.inline_data)) {
    id.data = static_cast<uint8_t*>(std::malloc(length));
    if (id.data == nullptr) return false;
  } else {
    id.data = id.inline_data;
  }
  if (length != 0) std::memcpy(id.data, data, length);
  id.length = length;
  id.kind = kind;
  id.hash = ike_id_hash64(id);
  return true;
}

uint64_t ike_id_hash64(const IkeIdentity& id) {
  uint8_t octets[8] = {};
  if (id.length > 6) {
    uint8_t digest[20];
    ike_sha1_digest(id.data, id.length, digest);
    std::memcpy(octets, digest, 8);
  } else {
    octets[0] = static_cast<uint8_t>(2 * (id.kind & 0xFF));
    octets[1] = static_cast<uint8_t>(id.length);
    if (id.length != 0) std::memcpy(octets + 2, id.data, id.length);
  }
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | octets[i];
  if (id.length > 6) value ^= static_cast<uint64_t>(id.kind) << 8;
  return value;
}

void ike_spi_init(IkeSpiList& list) {
  list.data = nullptr;
  list.length = 0;
}

void ike_spi_free(IkeSpiList& list) {
  if (list.length > sizeof(list.inline_data)) std::free(list.data);
  ike_spi_init(list);
}

bool ike_spi_append(IkeSpiList& list, uint32_t spi) {
  if (list.length > 0xFFFF - 4) return false;
  const uint16_t length = static_cast<uint16_t>(list.length + 4);
  if (length > sizeof(list.inline_data)) {
    uint8_t* data = static_cast<uint8_t*>(std::malloc(length));
    if (data == nullptr) return false;
    if (list.length != 0) std::memcpy(data, list.data, list.length);
    if (list.length > sizeof(list.inline_data)) std::free(list.data);
    list.data = data;
  } else {
    list.data = list.inline_data;
  }
  const uint8_t bytes[4] = {static_cast<uint8_t>(spi >> 24), static_cast<uint8_t>(spi >> 16),
                            static_cast<uint8_t>(spi >> 8), static_cast<uint8_t>(spi)};
  std::memcpy(list.data + list.length, bytes, 4);
  list.length = length;
  return true;
}

bool ike_attrs_check_layout(const uint8_t* octets, uint32_t length, bool variable_only) {
  if (length < 4) return length == 0;
  if (octets == nullptr) return false;
  uint32_t at = 0;
  for (;;) {
    const uint8_t* attribute = octets + at;
    if (variable_only && (attribute[0] & 0x80) != 0) return false;
    const uint32_t size = attribute_size(attribute);
    if (size > length - at) return false;
    at += size;
    const uint32_t left = length - at;
    if (left < 4) return left == 0;
  }
}

bool ike_attrs_validate(const uint8_t* octets, uint32_t length, IkeAttrCheck* check, uint32_t mask, uint32_t argument,
                        void* context, IkeAttrCallback callback) {
  if (length >= 4 && octets != nullptr && callback != nullptr) {
    uint32_t at = 0;
    while (length - at >= 4) {
      const uint8_t* attribute = octets + at;
      const uint32_t size = attribute_size(attribute);
      // The layout check ran first; a run that did not pass it ends here rather than be read past its end.
      if (size > length - at) return false;
      if (!callback(attribute, argument, check, context)) return false;
      at += size;
    }
  }
  if ((check->found & check->mandatory & mask) != (check->mandatory & mask)) {
    if (check->error == 0) {
      check->error = 22;
      check->detail = check->mandatory & ~check->found & mask;
    }
    return false;
  }
  if ((check->found & check->allowed & mask) != (check->found & mask)) {
    if (check->error == 0) {
      check->error = 23;
      check->detail = check->found & ~check->allowed & mask;
    }
    return false;
  }
  return true;
}

void ike_payload_add_tv_attr(std::vector<uint8_t>& message, uint16_t type, uint16_t value) {
  const uint16_t word = static_cast<uint16_t>(type | 0x8000);
  const uint8_t bytes[4] = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  message.insert(message.end(), bytes, bytes + 4);
}
