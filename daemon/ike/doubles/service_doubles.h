// Test doubles of the services the IKE bindings reach: every call is recorded as a line of text.
#pragma once

#include <string>
#include <vector>

namespace ike_doubles {

std::vector<std::string>& calls();
void reset();
// The IKE rule id that lp_rule_ike_id answers.
void set_rule_id(uint32_t id);

}  // namespace ike_doubles
