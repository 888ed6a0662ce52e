// What the policy-server client is told when a request of its session failed, by delete reason or result code.
#pragma once

#include <cstdint>

const char* ike_request_failure_text(uint16_t code);
