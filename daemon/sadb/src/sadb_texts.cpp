// Names and short texts of the SA database, and the engine's form of traffic selectors.
#include <sadb/sadb_tables.h>

#include <cstdio>
#include <cstring>

#include <ike/log_text.h>
#include <kdev/frame.h>
#include <textutil/textutil.h>

#include <wire/bytes.h>

const char* lpsadb_proto_name(uint8_t protocol) {
  switch (protocol) {
    case LPSADB_PROTO_AH:
      return "AH";
    case LPSADB_PROTO_ESP:
      return "ESP";
    case LPSADB_PROTO_IPCOMP:
      return "IPcomp";
    default:
      return "???";
  }
}

const char* lpsadb_delete_reason_name(uint32_t reason) {
  static const char* const names[] = {
      "Forced",       "TimeExpired", "TrafficExceeded", "SnOverflow",     "AuthErrorsExceeded",
      "FailToCreate", "DeleteIkeSa", "DeletePayload",   "InitialContact", "SaOutOfSync",
      "DPD",          "Collision"};
  if (reason >= 1 && reason <= std::size(names)) return names[reason - 1];
  return "Unknown";
}

namespace {

// Network-order address and port as they sit in memory.
void append_addr(std::string& text, uint32_t address) {
  uint8_t b[4];
  std::memcpy(b, &address, 4);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  text += buf;
}

void append_port(std::string& text, uint16_t port) {
  uint8_t b[2];
  std::memcpy(b, &port, 2);
  text += std::to_string(wire::load_be16(b));
}

void append_side(std::string& text, const IkeTrafficSelector& first, const IkeSelectorArray& further) {
  IkeLogText log;
  log.verbosity = 1;
  ike_log_append_selector(log, first);
  for (const auto& s : further) {
    if (s.kind == 0) continue;
    log.text += ", ";
    ike_log_append_selector(log, s);
  }
  text += log.text;
}

}  // namespace

void lpsadb_log_append_sa_params(std::string& text, const lpsadb_sa_params& p) {
  text += "(#" + std::to_string(p.sa_index) + "): SPI ";
  hex_append_upper(&p.spi, 4, text, 0);
  text += ", flags ";
  uint8_t flags[4];
  kdev::put_u32(flags, p.flags);
  hex_append_upper(flags, 4, text, 0);
  if (p.flags & LPSADB_SAF_MULTICORE) text += "(multicore)";
  text += ", addrs ";
  append_addr(text, p.dst_address);
  text += ":";
  append_port(text, p.dst_port);
  text += "->";
  append_addr(text, p.src_address);
  text += ":";
  append_port(text, p.src_port);
  text += ", origs ";
  append_addr(text, p.orig_src);
  text += "->";
  append_addr(text, p.orig_dst);
  if (p.ikecfg_address) {
    text += ", ikecfg ";
    append_addr(text, p.ikecfg_address);
  }
  text += ", ll: " + std::to_string(p.log_level);
}

std::string lpsadb_bundle_selectors_text(const IkeSelectorPair& selectors) {
  std::string text;
  append_side(text, selectors.local, selectors.further_local);
  text += " -- ";
  append_side(text, selectors.remote, selectors.further_remote);
  return text;
}

void lpsadb_log_append_error_counts(std::string& text, const uint64_t* c) {
  static const char* const names[] = {"ce: ", "ae: ", "re: ", "le: ", "oe: "};
  uint64_t sum = 0;
  for (int i = 2; i < 7; ++i) sum += c[i];
  text += std::to_string(sum);
  if (sum == 0) return;
  text += "(";
  bool first = true;
  for (int i = 2; i < 7; ++i) {
    if (c[i] == 0) continue;
    if (!first) text += ", ";
    first = false;
    text += names[i - 2] + std::to_string(c[i]);
  }
  text += ")";
}

std::array<uint8_t, 16> lpsadb_range_bytes(const lpsadb_driver_range& r) {
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), &r, sizeof r);
  return out;
}

lpsadb_driver_range lpsadb_selector_to_range(const IkeTrafficSelector& s) {
  lpsadb_driver_range r{};
  r.low.address = s.first;
  r.high.address = s.kind == 1 ? s.first : s.kind == 3 ? (~s.second | s.first) : s.second;
  r.high.port = 0xFFFF;
  r.high.type = 0xFF;
  r.high.protocol = 0xFF;
  if (s.protocol == 0) return r;
  r.low.protocol = r.high.protocol = s.protocol;
  if (s.protocol == 6 || s.protocol == 17) {
    r.low.port = s.ports.low;
    r.high.port = s.ports.high;
    r.high.type = 0;
  } else if (s.protocol == 1) {
    const auto& i = s.icmp;
    r.low.type = i.low_type;
    r.high.type = i.high_type;
    // Types whose messages have only code 0 take any code.
    const bool any_code =
        i.low_type == i.high_type && (i.low_type == 0 || i.low_type == 8 || (i.low_type >= 13 && i.low_type <= 18));
    if (!any_code) {
      // The code is the second byte of the port; the first stays as it was.
      reinterpret_cast<uint8_t*>(&r.low.port)[1] = i.low_code;
      reinterpret_cast<uint8_t*>(&r.high.port)[1] = i.high_code;
    }
  }
  return r;
}

lpsadb_selector_list lpsadb_build_selector_list(const IkeSelectorPair& sel) {
  lpsadb_selector_list list;
  list.ranges.reserve(2 + sel.further_local.size() + sel.further_remote.size());
  list.ranges.push_back(lpsadb_selector_to_range(sel.remote));
  for (const auto& s : sel.further_remote) list.ranges.push_back(lpsadb_selector_to_range(s));
  list.remote_count = uint32_t(list.ranges.size());
  list.ranges.push_back(lpsadb_selector_to_range(sel.local));
  for (const auto& s : sel.further_local) list.ranges.push_back(lpsadb_selector_to_range(s));
  return list;
}
