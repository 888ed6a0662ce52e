#include <wire/bytes.h>
#include <ikev2/payloads/ike2_cp.h>

#include <ike/cfg_attrs.h>
#include <ike/helpers.h>
#include <ike/ike_engine.h>
#include <ike/ike_sa.h>

namespace {

inline constexpr uint32_t LOG_ATTRIBUTE_IGNORED = 81;

// Attribute ids of class 1 whose values are IPv4 addresses.
bool is_address_id(uint32_t id) { return id == 1 || id == 2 || id == 3 || id == 4 || id == 6; }

}  // namespace

void ike2_cp_start(std::vector<uint8_t>& payload) {
  payload.assign(8, 0);
  payload[3] = 8;
}

bool ike2_cp_add_attribute(std::vector<uint8_t>& payload, uint32_t id, uint32_t cls, const uint8_t* value,
                           uint32_t length, bool policy_server, Ike2CfgStatus& status) {
  const IkeCfgAttrInfo* row = (cls == 1 || cls == 3) ? ike_cfg_attr_by_id(cls, id) : nullptr;
  if (row == nullptr || row->id != id || (cls == 3 && !policy_server)) {
    status = Ike2CfgStatus{IKE2_CFG_NOT_ALLOWED, id * 256 + cls};
    return false;
  }
  if (cls == 1 && is_address_id(id) && length != 0 && length != 4) return false;
  if (cls == 1 && id == 7 && length != 0 && length != 8) return false;
  if (payload.size() < 8) return false;
  if (row->fixed && length != 2) return false;
  const size_t grown = payload.size() + 4 + (row->fixed ? 0 : length);
  if (grown >= 65536) {
    status = Ike2CfgStatus{IKE2_CFG_TOO_LONG, 1};
    return false;
  }
  const size_t at = payload.size();
  payload.resize(at + 4, 0);
  if (row->fixed) {
    wire::store_be16(&payload[at], 0x8000u | row->type);
    payload[at + 2] = value[0];
    payload[at + 3] = value[1];
  } else {
    wire::store_be16(&payload[at], row->type);
    wire::store_be16(&payload[at + 2], length);
    if (length != 0) payload.insert(payload.end(), value, value + length);
  }
  wire::store_be16(&payload[2], static_cast<uint32_t>(payload.size()));
  return true;
}

bool ike2_cp_write_type(Ike2CfgState& state, std::vector<uint8_t>& payload, Ike2CfgStatus& status) {
  if (payload.size() < 8) return false;
  if (state.cls == 1 && state.sentType == 0 && state.receivedType == 0) state.sentType = IKE2_CFG_REQUEST;
  uint8_t type = state.sentType;
  if (type == 0) {
    if (state.receivedType == IKE2_CFG_REQUEST) {
      type = IKE2_CFG_REPLY;
    } else if (state.receivedType == IKE2_CFG_SET) {
      type = IKE2_CFG_ACK;
    } else {
      status = Ike2CfgStatus{IKE2_CFG_NO_TYPE, state.receivedType};
      return false;
    }
  }
  if (type < 1 || type > 4) {
    status = Ike2CfgStatus{IKE2_CFG_NO_TYPE, type};
    return false;
  }
  payload[4] = type;
  return true;
}

uint32_t ike2_check_cp_payload(const uint8_t* payload, uint32_t length, bool policy_server, uint32_t& flaws) {
  if (length < 8) return 144;
  if (payload[5] != 0 || payload[6] != 0 || payload[7] != 0) flaws |= 0x8;
  if (!ike_attrs_check_layout(payload + 8, length - 8, !policy_server)) return 144;
  return 0;
}

uint32_t ike2_process_cp_payload(Ike2CfgState& state, const uint8_t* payload, uint32_t length, bool responder,
                                 bool policy_server, bool set_purpose, uint32_t& purpose,
                                 const std::function<void(const std::string&)>& log) {
  const uint8_t type = payload[4];
  state.receivedType = type;
  switch (type) {
    case IKE2_CFG_REQUEST:
    case IKE2_CFG_SET:
      if (!responder) return IKE2_ERR_PAYLOAD_MALFORMED;
      break;
    case IKE2_CFG_REPLY:
    case IKE2_CFG_ACK:
      if (responder || state.sentType != (type == IKE2_CFG_REPLY ? IKE2_CFG_REQUEST : IKE2_CFG_SET)) {
        return IKE2_ERR_PAYLOAD_MALFORMED;
      }
      state.sentType = 0;
      break;
    default:
      return IKE2_ERR_PAYLOAD_MALFORMED;
  }
  state.received.type = type;
  uint32_t at = 8;
  while (length - at >= 4) {
    const uint8_t* attribute = payload + at;
    const bool fixed = (attribute[0] & 0x80) != 0;
    const uint32_t wire_type = wire::load_be16(attribute) & 0x7FFF;
    const uint32_t value_length = fixed ? 2 : wire::load_be16(attribute + 2);
    const uint32_t size = fixed ? 4 : 4 + value_length;
    if (size > length - at) break;  // the structural check refuses such payloads
    at += size;
    const IkeCfgAttrInfo* row = ike_cfg_attr_by_type(wire_type);
    const std::string name = row != nullptr ? row->name : "<" + std::to_string(wire_type) + ">";
    if (row == nullptr || row->cls == 0 || (row->cls == 3 && !policy_server)) {
      if (log) log("Attribute " + name + " ignored: unsupported");
      continue;
    }
    const bool empty_request = !fixed && value_length == 0;
    const uint32_t expected = row->fixed ? 2 : row->size;
    if (!empty_request && expected != 0 && value_length != expected) {
      if (log) {
        log("Attribute " + name + " ignored: invalid data length (" + std::to_string(value_length) + ", expected " +
            std::to_string(expected) + ")");
      }
      continue;
    }
    if (state.cls == 0) {
      state.cls = row->cls;
      if (set_purpose) purpose = row->cls == 1 ? 7 : 14;
    } else if (state.cls != row->cls) {
      return IKE2_ERR_PAYLOAD_MALFORMED;
    }
    if (state.received.attributes.size() >= IKE2_CFG_MAX_ATTRIBUTES) continue;
    const uint8_t* value = fixed ? attribute + 2 : attribute + 4;
    state.received.attributes.push_back(IkeCfgReceivedAttr{static_cast<uint16_t>(row->id & 0xFF), row->cls,
                                                           std::vector<uint8_t>(value, value + value_length)});
  }
  return 0;
}

std::function<void(const std::string&)> ike2_cp_skipped_log(IkeSa& sa) {
  return [&sa](const std::string& text) {
    if (sa.logLevel() > 1 && sa.engine()->log) sa.engine()->log(LOG_ATTRIBUTE_IGNORED, "IKE\t" + text);
  };
}
