// The verdicts on received configuration attributes, as the IKE-CFG and policy-server clients give them
// back to the engine.
#pragma once

#include <cstdint>
#include <vector>

// One received configuration attribute: its 16-bit id field (the internal id in the low byte, the
// verdict 0x8000 accepted or 0x4000 rejected in the high byte), its class (1 IKE-CFG, 3 policy server)
// and its value.
struct IkeCfgReceivedAttr {
  uint16_t id;
  uint8_t cls;
  std::vector<uint8_t> value;
};

// The received configuration payload: its type (1 REQUEST, 2 REPLY, 3 SET, 4 ACK) and attributes.
struct IkeCfgReceived {
  uint8_t type = 0;
  std::vector<IkeCfgReceivedAttr> attributes;
};

// What the verdict operation reaches of the exchange: the outgoing configuration payload under
// construction (generic payload header first), the received state, the exchange's two feature-flag
// words, the IKE SA's assigned address (0 none) and the exchange's status word.
struct IkeCfgExchangeView {
  std::vector<uint8_t>* outgoing = nullptr;
  IkeCfgReceived* received = nullptr;
  uint32_t flags[2] = {0, 0};
  uint32_t* assigned_address = nullptr;
  uint32_t* status = nullptr;
};

inline constexpr uint32_t kIkeCfgPurpose = 23;
inline constexpr uint32_t kIkePolicyServerFlag = 0x8000;
inline constexpr uint32_t kIkeCfgStatusTooLong = 0x610001;

[[nodiscard]] bool ike_cfg_mark_attribute(IkeCfgExchangeView& exchange, uint32_t purpose, uint32_t cls,
                                          uint32_t internal_id, bool accepted, uint32_t n);
