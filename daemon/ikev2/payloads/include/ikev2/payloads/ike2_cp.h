// The Configuration payload (CP, 47): the codec of the IKE-CFG conversation (class 1, network parameters) and of
// the policy-server attributes (class 3). The payload under construction is its own buffer, generic header first.
#pragma once

#include <ikev2/payloads/ike2_wire_types.h>
#include <ike/cfg_mark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class IkeSa;

enum Ike2CfgType : uint8_t {
  IKE2_CFG_REQUEST = 1,
  IKE2_CFG_REPLY = 2,
  IKE2_CFG_SET = 3,
  IKE2_CFG_ACK = 4,
};

inline constexpr uint32_t IKE2_CFG_MAX_ATTRIBUTES = 4080;
// Exchange statuses (CFG facility) and the payload-too-long status.
inline constexpr uint32_t IKE2_CFG_BAD_CLASS = 801;
inline constexpr uint32_t IKE2_CFG_NO_TYPE = 802;
inline constexpr uint32_t IKE2_CFG_NOT_ALLOWED = 803;
inline constexpr uint32_t IKE2_CFG_TOO_LONG = 97;
// Message error of a CFG type out of role or attributes of both classes.
inline constexpr uint32_t IKE2_ERR_PAYLOAD_MALFORMED = 153;

// The configuration state of an exchange that carries CP.
struct Ike2CfgState {
  uint8_t receivedType = 0;
  uint8_t sentType = 0;  // REQUEST or SET while an answer is awaited
  uint8_t cls = 0;       // 0 not yet known, 1 network parameters, 3 policy server
  IkeCfgReceived received;
};

// A status for the exchange: code and detail (0 code: none).
struct Ike2CfgStatus {
  uint32_t code = 0;
  uint32_t detail = 0;
};

// Starts a CP payload: 8 octets, CFG type 0.
void ike2_cp_start(std::vector<uint8_t>& payload);

// Appends one attribute of the class and internal id. False when the pair is not allowed (status 803 with
// id * 256 + class; class 3 needs `policy_server`), the value length does not fit the encoding (no status), or the
// payload would reach 65536 octets (status 97, detail 1). The payload's length is rewritten.
[[nodiscard]] bool ike2_cp_add_attribute(std::vector<uint8_t>& payload, uint32_t id, uint32_t cls, const uint8_t* value,
                                         uint32_t length, bool policy_server, Ike2CfgStatus& status);

// Writes the CFG type: the sent type, else the answer to the received one (REQUEST: REPLY, SET: ACK); 802 when
// there is nothing to answer. With class 1 and nothing sent or received yet, the sent type becomes REQUEST first.
[[nodiscard]] bool ike2_cp_write_type(Ike2CfgState& state, std::vector<uint8_t>& payload, Ike2CfgStatus& status);

// Structural check: 0 or 144. A non-zero reserved octet adds flaw 0x8 to `flaws`; without the policy-server bit a
// fixed-format attribute fails.
uint32_t ike2_check_cp_payload(const uint8_t* payload, uint32_t length, bool policy_server, uint32_t& flaws);

// Checks the CFG type against the role, classifies and collects the attributes (structurally checked payload).
// 0 or message error 153. `purpose` becomes 7 (network parameters) or 14 (policy server) when `set_purpose`.
// `log` gets message 81's text for every skipped attribute.
uint32_t ike2_process_cp_payload(Ike2CfgState& state, const uint8_t* payload, uint32_t length, bool responder,
                                 bool policy_server, bool set_purpose, uint32_t& purpose,
                                 const std::function<void(const std::string&)>& log = {});
// The `log` of ike2_process_cp_payload for an exchange of the SA: message 81, when the SA's log level is above 1.
std::function<void(const std::string&)> ike2_cp_skipped_log(IkeSa& sa);
