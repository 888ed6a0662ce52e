// The configuration attribute table and the log forms of configuration attributes.
#include "ike/cfg_attrs.h"

#include <string>

#include "ike/notify_names.h"

namespace {

constexpr IkeCfgAttrInfo kAttrs[] = {
    {1, "IP4.Address", 1, 1, false, 4},       {2, "IP4.Netmask", 1, 2, false, 4},
    {3, "IP4.DNS", 1, 3, false, 4},           {4, "IP4.NBNS", 1, 4, false, 4},
    {6, "IP4.DHCP", 1, 6, false, 4},          {7, "App.Version", 1, 4095, false, 0},
    {13, "IP4.Subnet", 1, 7, false, 8},       {14, "Supported.Attrs", 1, 8, false, 0},
    {25, "DNS.Domain", 1, 15, false, 0},      {8, "IP6.Address", 0, 0, false, 0},
    {10, "IP6.DNS", 0, 0, false, 0},          {12, "IP6.DHCP", 0, 0, false, 0},
    {15, "IP6.Subnet", 0, 0, false, 0},       {29996, "JK.Header", 3, 11, false, 0},
    {29997, "PMP.Agent", 3, 10, false, 0},    {29998, "JK.Cookie", 3, 8, false, 0},
    {29999, "PMP.Version", 3, 9, true, 2},    {30000, "LSP.Body", 3, 1, false, 0},
    {30001, "LSP.Body.Last", 3, 2, false, 0}, {30002, "LSP.Position", 3, 3, false, 0},
    {30003, "LSP.Hash", 3, 4, false, 0},      {30004, "LSP.Code", 3, 5, false, 0},
    {30005, "LSP.Message", 3, 6, false, 0},   {30006, "Status", 3, 7, false, 0},
};

bool policy_server(uint32_t flags) { return (flags & kIkePolicyServerFeature) != 0; }

// The row whose name may be printed under these flags (policy-server rows only with their bit).
const IkeCfgAttrInfo* named(uint32_t type, uint32_t flags) {
  const IkeCfgAttrInfo* row = ike_cfg_attr_by_type(type);
  if (row == nullptr || (row->cls == 3 && !policy_server(flags))) return nullptr;
  return row;
}

void append_name(IkeLogText& log, uint32_t type, uint32_t flags) {
  const IkeCfgAttrInfo* row = named(type, flags);
  if (row != nullptr) {
    ike_log_append_text(log, row->name);
  } else {
    ike_log_append_uint(log, type);
  }
}

// The value of an attribute of the given wire type, by the form its type prints in.
void append_value(IkeLogText& log, uint32_t type, const uint8_t* value, size_t length, uint32_t flags) {
  const IkeCfgAttrInfo* row = named(type, flags);
  switch (row != nullptr ? type : 0) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 8:
    case 10:
    case 12:
    case 15:
      ike_log_append_ip_value(log, value, length);
      break;
    case 13:
      ike_log_append_ip_pair(log, value, length);
      break;
    case 7:
    case 25:
    case 29997:
    case 29996:
    case 30003:
    case 30005:
      ike_log_append_raw_quoted(log, value, length);
      break;
    case 29999:
    case 30002:
      ike_log_append_uint_be(log, value, length);
      break;
    case 29998:
      // The policy server's session cookie is a credential: its length only.
      ike_log_append_text(log, "(");
      ike_log_append_uint(log, static_cast<uint32_t>(length));
      ike_log_append_text(log, " octets)");
      break;
    case 14:
      for (size_t i = 0; i + 1 < length; i += 2) {
        if (i != 0) ike_log_append_text(log, ", ");
        append_name(log, static_cast<uint32_t>((value[i] & 0x7F) << 8 | value[i + 1]), flags);
      }
      if (length % 2 != 0) {
        // A trailing odd byte is shown as it is rather than dropped.
        if (length > 1) ike_log_append_text(log, ", ");
        ike_log_append_hex(log, value + length - 1, 1, true);
      }
      break;
    default:
      ike_log_append_hex_short(log, value, length);
      break;
  }
}

// verdict: 0 none yet, 0x8000 accepted, 0x4000 rejected.
void append_received(IkeLogText& log, const IkeCfgReceived& received, uint16_t verdict, uint32_t flags) {
  bool any = false;
  for (const IkeCfgReceivedAttr& attribute : received.attributes) {
    if ((attribute.id & 0xC000) != verdict) continue;
    const IkeCfgAttrInfo* row = ike_cfg_attr_by_id(attribute.cls, attribute.id);
    if (any) ike_log_append_text(log, ", ");
    any = true;
    if (row == nullptr) {
      // Not in the table: the class and id it was filed under, and the value in hex.
      ike_log_append_text(log, "<");
      ike_log_append_uint(log, attribute.cls);
      ike_log_append_text(log, ":");
      ike_log_append_uint(log, attribute.id & 0xFF);
      ike_log_append_text(log, ">=");
      ike_log_append_hex_short(log, attribute.value.data(), attribute.value.size());
      continue;
    }
    append_name(log, row->type, flags);
    if (!row->fixed && attribute.value.empty()) continue;
    ike_log_append_text(log, "=");
    append_value(log, row->type, attribute.value.data(), attribute.value.size(), flags);
  }
  if (!any) ike_log_append_text(log, "None");
}

}  // namespace

const IkeCfgAttrInfo* ike_cfg_attr_by_type(uint32_t type) {
  type &= 0x7FFF;
  for (const IkeCfgAttrInfo& row : kAttrs) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

const IkeCfgAttrInfo* ike_cfg_attr_by_id(uint32_t cls, uint32_t id) {
  for (const IkeCfgAttrInfo& row : kAttrs) {
    if (row.cls != 0 && row.cls == cls && (row.id & 0xFF) == (id & 0xFF)) return &row;
  }
  return nullptr;
}

void ike_log_append_cfg_attr(const uint8_t* a, IkeLogText& log, uint32_t flags, bool with_length, void*) {
  if (log.verbosity == 0 || a == nullptr) return;
  const uint32_t type = static_cast<uint32_t>((a[0] & 0x7F) << 8 | a[1]);
  const bool fixed = (a[0] & 0x80) != 0;
  const size_t length = fixed ? 2 : static_cast<size_t>(a[2] << 8 | a[3]);
  append_name(log, type, flags);
  if (with_length && !fixed) {
    ike_log_append_text(log, "[");
    ike_log_append_uint(log, static_cast<uint32_t>(length));
    ike_log_append_text(log, "]");
  }
  if (!fixed && length == 0) return;
  ike_log_append_text(log, "=");
  append_value(log, type, fixed ? a + 2 : a + 4, length, flags);
}

void ike_log_append_cfg_request(uint32_t kind, const uint8_t* attributes, size_t length, IkeLogText& log,
                                uint32_t flags) {
  if (log.verbosity == 0 || kind != 1) return;
  ike_log_append_text(log, "\tRequested:\t");
  bool any = false;
  size_t at = 0;
  while (attributes != nullptr && length - at >= 4) {
    const uint8_t* a = attributes + at;
    const size_t size = (a[0] & 0x80) ? 4 : 4 + static_cast<size_t>(a[2] << 8 | a[3]);
    if (size > length - at) break;  // never print past the run
    if (any) ike_log_append_text(log, ", ");
    any = true;
    ike_log_append_cfg_attr(a, log, flags, false, nullptr);
    at += size;
  }
  if (!any) ike_log_append_text(log, "None");
}

void ike_log_append_cfg_received(IkeLogText& log, uint32_t kind, const IkeCfgReceived& received, uint32_t flags) {
  if (log.verbosity == 0) return;
  if (kind == 3) {
    ike_log_append_text(log, "\tReceived:\t");
  } else if (kind == 2) {
    ike_log_append_text(log, " \\\n\t\tReceived:\t");
  } else {
    return;
  }
  append_received(log, received, 0, flags);
}

void ike_log_append_cfg_verdicts(const IkeCfgReceived& received, IkeLogText& log, uint32_t flags) {
  if (log.verbosity == 0) return;
  ike_log_append_text(log, " \\\n\t\tAccepted:\t");
  append_received(log, received, 0x8000, flags);
  ike_log_append_text(log, " \\\n\t\tRejected:\t");
  append_received(log, received, 0x4000, flags);
}
