// Verdicts on received configuration attributes and their acknowledgements.
#include "ike/cfg_mark.h"

namespace {

constexpr uint8_t kSet = 3;
constexpr uint32_t kIp4Address = 1;

// Stores a received IP4.Address in the IKE SA unless it has one; a value that does not hold exactly 4
// bytes (an empty one from a peer) assigns nothing.
void store_address(IkeCfgExchangeView& exchange, const IkeCfgReceivedAttr& attribute) {
  if (exchange.assigned_address == nullptr || *exchange.assigned_address != 0) return;
  if (attribute.value.size() != 4) return;
  const auto& v = attribute.value;
  *exchange.assigned_address =
      static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16 | static_cast<uint32_t>(v[2]) << 8 | v[3];
}

// The acknowledgement type of a class and internal id; 0 for none to append, -1 for no acknowledgement.
int32_t ack_type(uint32_t cls, uint32_t id, bool policy_server) {
  if (cls == 1) {
    switch (id) {
      case 1:
      case 2:
      case 3:
      case 4:
      case 6:
        return static_cast<int32_t>(id);
      case 7:
        return 13;
      case 8:
        return 14;
      case 15:
        return 25;
      case 4095:
        return 7;
      default:
        return -1;
    }
  }
  if (cls == 3 && policy_server) {
    switch (id) {
      case 8:
        return 29998;
      case 10:
        return 29997;
      case 11:
        return 29996;
      case 9:
        return 0;
      default:
        return id >= 1 && id <= 7 ? static_cast<int32_t>(29999 + id) : -1;
    }
  }
  return -1;
}

}  // namespace

bool ike_cfg_mark_attribute(IkeCfgExchangeView& exchange, uint32_t purpose, uint32_t cls, uint32_t internal_id,
                            bool accepted, uint32_t n) {
  if (exchange.outgoing == nullptr || exchange.received == nullptr || purpose != kIkeCfgPurpose) return false;
  IkeCfgReceivedAttr* chosen = nullptr;
  uint32_t seen = 0;
  for (IkeCfgReceivedAttr& attribute : exchange.received->attributes) {
    if (internal_id != 0 && (attribute.id & 0xFF) != internal_id) continue;
    if (seen++ == n) {
      chosen = &attribute;
      break;
    }
  }
  if (chosen == nullptr) return false;
  chosen->id = static_cast<uint16_t>((chosen->id & 0xFF) | (accepted ? 0x8000 : 0x4000));
  const uint32_t id = chosen->id & 0xFF;
  if (exchange.received->type != kSet) {
    if (cls == 1 && id == kIp4Address) store_address(exchange, *chosen);
    return true;
  }
  const bool policy_server = ((exchange.flags[0] | exchange.flags[1]) & kIkePolicyServerFlag) != 0;
  const int32_t type = ack_type(cls, id, policy_server);
  if (type < 0) return false;
  std::vector<uint8_t>& out = *exchange.outgoing;
  if (out.size() < 4) return false;
  if (type > 0) {
    out.push_back(static_cast<uint8_t>(type >> 8));
    out.push_back(static_cast<uint8_t>(type));
    out.push_back(0);
    out.push_back(0);
  }
  if (out.size() >= 65536) {
    if (exchange.status != nullptr) *exchange.status = kIkeCfgStatusTooLong;
    return false;
  }
  out[2] = static_cast<uint8_t>(out.size() >> 8);
  out[3] = static_cast<uint8_t>(out.size());
  if (cls == 1 && id == kIp4Address) store_address(exchange, *chosen);
  return true;
}
