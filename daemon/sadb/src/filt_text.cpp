// Log texts of range entries, SA-bundle contexts and SA lists.
#include <sadb/filtdb_text.h>

#include <cstdio>
#include <span>

#include <kdev/frame.h>
#include <wire/hex.h>

namespace {

// Appends readable forms of engine data to a caller's string for log lines. The string is not
// cleared, so callers chain the pieces behind their own prefix. A range with equal bounds prints
// as one value, and unrestricted protocols, ports and ICMP fields are left out to keep the text
// short.
uint32_t address_at(const filt_range_entry& e, size_t at) { return kdev::get_u32(e.data() + at); }

void print_address(std::string& out, uint32_t a) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  out += buf;
}

}  // namespace

void filt_print_range(std::string& out, int64_t low, int64_t high) {
  out += std::to_string(low);
  if (high != low) {
    out += '-';
    out += std::to_string(high);
  }
}

void filt_print_entries(std::string& out, const filt_range_entry* first, const filt_range_entry* end) {
  for (const filt_range_entry* e = first; e != end; ++e) {
    if (e != first) out += ", ";
    const uint32_t low = address_at(*e, 0), high = address_at(*e, 8);
    print_address(out, low);
    if (high != low) {
      out += '-';
      print_address(out, high);
    }
    const uint8_t plow = (*e)[7], phigh = (*e)[15];
    if (plow != phigh) {
      if (!(plow == 0 && phigh == 255)) {
        out += ':';
        filt_print_range(out, plow, phigh);
      }
    } else if (plow == 0) {
    } else if (plow == 1) {
      out += ":icmp[";
      if (!((*e)[6] == 0 && (*e)[14] == 255)) filt_print_range(out, (*e)[6], (*e)[14]);
      out += ", ";
      if (!((*e)[5] == 0 && (*e)[13] == 255)) filt_print_range(out, (*e)[5], (*e)[13]);
      out += ']';
      // With type and code both unrestricted only brackets and separator remain, and they are cut:
      // ":icmp[, ]" becomes ":icmp". Type 3 with any code stays ":icmp[3, ]".
      if (out.size() >= 4 && out.compare(out.size() - 4, 4, "[, ]") == 0) out.resize(out.size() - 4);
    } else if (plow == 6 || plow == 17) {
      out += plow == 6 ? ":tcp:" : ":udp:";
      // Ports are stored low byte first: 0xBB followed by 0x01 is 443. A full range prints
      // nothing, and the colon then left at the end is removed, giving ":tcp".
      const int port_low = (*e)[4] | (*e)[5] << 8, port_high = (*e)[12] | (*e)[13] << 8;
      if (!(port_low == 0 && port_high == 65535)) filt_print_range(out, port_low, port_high);
      if (out.back() == ':') out.pop_back();
    } else {
      out += ':';
      out += std::to_string(plow);
    }
  }
}

void filt_print_contexts(std::string& out, uint32_t count, const uint32_t* values) {
  if (count == 0) {
    out += "none";
    return;
  }
  out += '[';
  // The array holds 2 * count values and its second half is printed first: count 2 with 1, 2, 7, 8
  // gives "[7, 8/1, 2]".
  for (uint32_t i = count; i < 2 * count; ++i) {
    if (i != count) out += ", ";
    out += std::to_string(values[i]);
  }
  out += '/';
  for (uint32_t i = 0; i < count; ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(values[i]);
  }
  out += ']';
}

namespace {

void print_sa_list(std::string& out, const uint8_t* list, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // An entry takes 8 bytes: the SPI in the first four, printed in memory order, and the protocol
    // number in the fifth. Numbers other than 50 and 51 print as ipcomp.
    const uint8_t* e = list + 8 * size_t(i);
    out += e[4] == 50 ? "esp(" : e[4] == 51 ? "ah(" : "ipcomp(";
    wire::append_hex(out, std::span<const uint8_t>(e, 4), wire::HexCase::Upper);
    out += i + 1 < count ? ")," : ")";
  }
}

}  // namespace

void lpsadb_print_sa_lists(std::string& out, const uint8_t* in, uint32_t in_count, const uint8_t* out_list,
                           uint32_t out_count) {
  out += " in: ";
  print_sa_list(out, in, in_count);
  out += " out: ";
  print_sa_list(out, out_list, out_count);
}

void lpsadb_append_endpoint(std::string& out, const IkeEndpointRecord& endpoint) {
  IkeLogText log;
  log.verbosity = 1;
  ike_log_append_endpoint(log, endpoint);
  out += log.text;
}
