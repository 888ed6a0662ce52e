// The configuration attributes of the IKEv2 Configuration payload: their table (wire type, name, class,
// internal id, format and length rule) and their log forms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ike/cfg_mark.h"
#include "ike/log_text.h"

struct IkeCfgAttrInfo {
  uint16_t type;  // on the wire, without the format bit
  const char* name;
  uint8_t cls;   // 1 network parameters, 3 policy server, 0 known but not supported
  uint16_t id;   // internal id (0 for the unsupported ones)
  bool fixed;    // fixed format (the 2-byte value in the header)
  uint8_t size;  // the one length a non-empty value must have; 0 any
};

// The row of a wire type (format bit ignored), or null.
const IkeCfgAttrInfo* ike_cfg_attr_by_type(uint32_t type);
// The row of a class and internal id; only the id's low byte is compared (the high byte of a received
// attribute's id field carries its verdict), so App.Version's 4095 is found as 255 too.
const IkeCfgAttrInfo* ike_cfg_attr_by_id(uint32_t cls, uint32_t id);

// One attribute as "Name=value". attribute: the attribute with its header, its value within the caller's
// run. flags: the exchange's feature words joined; the policy-server names only with bit 0x8000.
void ike_log_append_cfg_attr(const uint8_t* attribute, IkeLogText& log, uint32_t flags, bool with_length,
                             void* context);
// Kind 1 (a request) only: "\tRequested:\t" and the attributes of the run, or "None".
void ike_log_append_cfg_request(uint32_t kind, const uint8_t* attributes, size_t length, IkeLogText& log,
                                uint32_t flags);
// "\tReceived:\t" (kind 3) or a continuation line and "\t\tReceived:\t" (kind 2), then the received
// attributes without a verdict yet, or "None"; other kinds print nothing.
void ike_log_append_cfg_received(IkeLogText& log, uint32_t kind, const IkeCfgReceived& received, uint32_t flags);
// The accepted, then the rejected received attributes, each list on its own continuation line.
void ike_log_append_cfg_verdicts(const IkeCfgReceived& received, IkeLogText& log, uint32_t flags);
