// The IKE-CFG conversation of the exchanges that carry it (IKE_AUTH, and CREATE_CHILD_SA for an IKE SA that got no
// internal address yet): the initiator's CFG_REQUEST as the configuration client fills it, the CP payload taken in
// either role, and the gateway's CFG_REPLY handed to the policy.
#pragma once

#include <ikev2/payloads/ike2_cp.h>

#include <cstdint>
#include <vector>

class IkeExchange;
class Ike2Sa;

// The whole CP payload (generic header first) of the initiator's CFG_REQUEST: the configuration client adds the
// attributes it asks for through a query on the exchange. False with the exchange's status set.
[[nodiscard]] bool ike2_cfg_build_request(IkeExchange& x, Ike2CfgState& cfg, std::vector<uint8_t>& payload);
// A received CP payload (generic header first, `length` octets) checked and its attributes collected into `cfg`;
// its flaws are added to `flaws`. 0 or the message error.
uint32_t ike2_cfg_take(IkeExchange& x, Ike2CfgState& cfg, const uint8_t* payload, uint32_t length, uint32_t& flaws);
// Initiator: a CFG_REPLY that answered our request goes to the policy (the configuration client's record, the IKE
// SA's internal address); anything else is left alone.
void ike2_cfg_apply_reply(Ike2Sa& sa, const Ike2CfgState& cfg);
