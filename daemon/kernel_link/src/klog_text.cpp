// Texts of packets and selectors in the engine's log records.
#include <kernel_link/klog.h>
#include <netdb.h>
#include <wire/bytes.h>
#include <wire/hex.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace kernel_link {

namespace {

using wire::load_be16;
using wire::load_be32;

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, f);
  int n = vsnprintf(buf, sizeof(buf), f, ap);
  va_end(ap);
  if (n < 0) return {};
  return std::string(buf, size_t(n) < sizeof(buf) ? size_t(n) : sizeof(buf) - 1);
}

std::string addr_text(const uint8_t* p) { return fmt("%u.%u.%u.%u", p[0], p[1], p[2], p[3]); }

const char* known_protocol(uint8_t p) {
  switch (p) {
    case 1:
      return "ICMP";
    case 6:
      return "TCP";
    case 17:
      return "UDP";
    case 50:
      return "ESP";
    case 51:
      return "AH";
    case 108:
      return "IPCOMP";
    case 141:
      return "WESP";
    case 142:
      return "ROHC";
    default:
      return nullptr;
  }
}

// The system's protocol database name, at most 15 characters; empty when it has none.
std::string database_protocol(uint8_t p) {
  protoent ent{};
  protoent* found = nullptr;
  char buf[1024];
  if (getprotobynumber_r(p, &ent, buf, sizeof(buf), &found) != 0 || !found || !found->p_name) return {};
  return std::string(found->p_name).substr(0, 15);
}

std::string protocol_name(uint8_t p) {
  if (const char* k = known_protocol(p)) return k;
  std::string db = database_protocol(p);
  return db.empty() ? fmt("IP{%u}", p) : db;
}

std::string fragment_name(uint8_t p, uint16_t id) { return "FRAG(" + protocol_name(p) + fmt(")[%u]", id); }

bool icmp_has_identifier(uint8_t type) { return type == 0 || type == 8 || (type >= 13 && type <= 18); }

// A text with one bound: every piece is cut at it.
struct Bounded {
  std::string s;
  size_t max;
  void add(const std::string& t) {
    if (s.size() < max) s.append(t, 0, max - s.size());
  }
  // Hex digits only for the whole bytes that still fit.
  void hex(const uint8_t* p, size_t n) {
    const size_t room = s.size() < max ? (max - s.size()) / 2 : 0;
    s += wire::to_hex(std::span<const uint8_t>(p, std::min(n, room)), wire::HexCase::Upper);
  }
};

const char* icmp_type_name(unsigned t) {
  switch (t) {
    case 0:
      return "ECHOREPLY";
    case 3:
      return "UNREACH";
    case 4:
      return "SOURCEQUENCH";
    case 5:
      return "REDIRECT";
    case 6:
      return "ALTHOSTADDR";
    case 8:
      return "ECHO";
    case 9:
      return "ROUTERADVERT";
    case 10:
      return "ROUTERSOLICIT";
    case 11:
      return "TIMXCEED";
    case 12:
      return "PARAMPROB";
    case 13:
      return "TSTAMP";
    case 14:
      return "TSTAMPREPLY";
    case 15:
      return "IREQ";
    case 16:
      return "IREQREPLY";
    case 17:
      return "ADDRMASKREQ";
    case 18:
      return "ADDRMASKREPLY";
    case 30:
      return "TRACEROUTE";
    case 31:
      return "DGCONVERR";
    case 32:
      return "MOBHOSTREDIR";
    case 33:
      return "IPV6WHEREAREYOU";
    case 34:
      return "IPV6IAMHERE";
    case 35:
      return "MOBREGREQ";
    case 36:
      return "MOBREGREPLY";
    case 39:
      return "SKIP";
    case 40:
      return "PHOTURIS";
    default:
      return nullptr;
  }
}

const char* icmp_code_name(unsigned t, unsigned c) {
  static const char* const unreach[] = {"NET",           "HOST",         "PROT",           "PORT",
                                        "FRAG_NEEDED",   "SR_FAILED",    "NET_UNKNOWN",    "HOST_UNKNOWN",
                                        "HOST_ISOLATED", "NET_ANO",      "HOST_ANO",       "NET_UNR_TOS",
                                        "HOST_UNR_TOS",  "PKT_FILTERED", "PREC_VIOLATION", "PREC_CUTOFF"};
  static const char* const redirect[] = {"NET", "HOST", "NETTOS", "HOSTTOS"};
  static const char* const timxceed[] = {"TTL", "FRAGTIME"};
  static const char* const paramprob[] = {"ERR", "MISS_OPT", "BAD_LEN"};
  static const char* const photuris[] = {"BAD_SPI",      "FAIL_AUTH", "FAIL_DECOMP",
                                         "FAIL_DECRIPT", "NEED_AUTH", "NEED_AUTHOR"};
  switch (t) {
    case 3:
      return c < 16 ? unreach[c] : nullptr;
    case 5:
      return c < 4 ? redirect[c] : nullptr;
    case 9:
      return c == 0 ? "OK" : c == 16 ? "FAIL" : nullptr;
    case 11:
      return c < 2 ? timxceed[c] : nullptr;
    case 12:
      return c < 3 ? paramprob[c] : nullptr;
    case 40:
      return c < 6 ? photuris[c] : nullptr;
    default:
      return nullptr;
  }
}

const char* arrow(int direction) { return direction < 0 ? "<-" : direction > 0 ? "->" : "<->"; }

}  // namespace

size_t klog_summary_length(const uint8_t* s) {
  return (s[14] & 0x80) && (s[15] == 1 || s[15] == 6 || s[15] == 17) ? 20 : 16;
}

std::string klog_packet_text(const uint8_t* s, size_t h, bool inbound) {
  const uint16_t total = load_be16(s + 8), id = load_be16(s + 10), fo = load_be16(s + 12);
  const uint8_t proto = s[15];
  const bool transport = h == 20;
  const bool fragment = (fo & 0x3FFF) != 0;
  std::string out = fragment ? fragment_name(proto, id) : protocol_name(proto);
  const unsigned hl = (unsigned(s[14]) * 4) & 0xFF;
  out += hl == 20 ? fmt(" %u", total) : fmt(" %u/%u", hl, total);
  if (fragment) out += fmt((fo & 0x2000) ? ":%u+" : ":%u", unsigned(fo & 0x1FFF) * 8);
  if (transport && proto == 1)
    out += icmp_has_identifier(s[16]) ? fmt(" <%u:%u>", s[16], load_be16(s + 18)) : fmt(" <%u,%u>", s[16], s[17]);
  const bool ports = transport && (proto == 6 || proto == 17);
  auto side = [&](const uint8_t* a, const uint8_t* port) {
    return addr_text(a) + (ports ? fmt(":%u", load_be16(port)) : std::string());
  };
  const std::string src = side(s, s + 16), dst = side(s + 4, s + 18);
  out += " " + (inbound ? dst : src) + (inbound ? " <= " : " => ") + (inbound ? src : dst);
  return out;
}

std::string klog_packet_dump(const uint8_t* p, size_t len, bool inbound) {
  Bounded out{{}, kDumpMax};
  const size_t ihl = len ? size_t(p[0] & 0x0F) * 4 : 0;
  if (len < 20 || ihl < 20 || ihl > len) {
    out.add(fmt("IP packet of %zu bytes without a whole header", len));
    return out.s;
  }
  const uint16_t total = load_be16(p + 2), id = load_be16(p + 4), fo = load_be16(p + 6);
  const uint8_t proto = p[9];
  const unsigned offset = unsigned(fo & 0x1FFF) * 8;
  const bool fragment = (fo & 0x3FFF) != 0;
  const uint8_t* t = p + ihl;
  const size_t tlen = len - ihl;
  const bool transport = !(fragment && offset != 0);

  // Summary line.
  if (fragment)
    out.add(fragment_name(proto, id) + fmt(" %u", total) + fmt((fo & 0x2000) ? ":%u+" : ":%u", offset));
  else
    out.add(protocol_name(proto) + fmt(" %u", total));
  if (proto == 1 && transport && tlen >= 6)
    out.add(icmp_has_identifier(t[0]) ? fmt(" <%u:%u>", t[0], load_be16(t + 4)) : fmt(" <%u,%u>", t[0], t[1]));
  const bool ports = transport && (proto == 6 || proto == 17) && tlen >= 4;
  auto side = [&](const uint8_t* a, const uint8_t* port) {
    return addr_text(a) + (ports ? fmt(":%u", load_be16(port)) : std::string());
  };
  const std::string src = side(p + 12, t), dst = side(p + 16, t + 2);
  out.add(" " + (inbound ? dst : src) + (inbound ? " <= " : " => ") + (inbound ? src : dst));

  // IP header.
  out.add(fmt("\t IP[%zu]{id %d, ttl %d", ihl, int(id), int(p[8])));
  if (p[1]) {
    out.add(", tos ");
    out.hex(p + 1, 1);
  }
  if (fo) {
    std::string flags = ", ";
    if (fo & 0x4000) flags += "DF,";
    if (fo & 0x2000) flags += "MF,";
    flags.pop_back();
    out.add(flags);
    if (offset) out.add(fmt(" off %d", int(offset)));
  }
  out.add(", sum ");
  out.hex(p + 10, 2);
  out.add("}");
  if (!transport || tlen == 0) return out.s;

  if (proto == 1 && tlen >= 8) {
    out.add(fmt(" ICMP[8]{type %d", t[0]));
    if (t[1]) out.add(fmt(", code %d", t[1]));
    if (t[2] || t[3]) {
      out.add(", sum ");
      out.hex(t + 2, 2);
    }
    if (icmp_has_identifier(t[0])) out.add(fmt(", id %d, seq %d", load_be16(t + 4), load_be16(t + 6)));
    if (t[0] == 5) out.add(", gate " + addr_text(t + 4));
    // The next-hop MTU of "fragmentation needed" (RFC 1191).
    if (t[0] == 3 && t[1] == 4) out.add(fmt(", mtu %d", load_be16(t + 6)));
    out.add("}");
  } else if (proto == 6 && tlen >= 20) {
    const size_t thl = size_t(t[12] >> 4) * 4;
    out.add(fmt(" TCP[%zu]{", thl));
    static const char* const names[] = {"FIN,", "SYN,", "RST,", "PSH,", "ACK,", "URG,", "ECE,", "CWR,"};
    for (int b = 0; b < 8; ++b)
      if (t[13] & (1 << b)) out.add(names[b]);
    if (t[12] & 1) out.add("NS,");
    out.add(" sum ");
    out.hex(t + 16, 2);
    out.add(fmt(", seq %u, ack %u, win %d", load_be32(t + 4), load_be32(t + 8), int(load_be16(t + 14))));
    if (t[13] & 0x02) {
      const size_t end = thl < tlen ? thl : tlen;
      size_t i = 20;
      while (i < end) {
        const uint8_t kind = t[i];
        if (kind == 0) break;
        if (kind == 1) {
          ++i;
        } else if (kind == 2) {
          if (i + 4 > end) break;
          out.add(fmt(", mss %u", load_be16(t + i + 2)));
          i += 4;
        } else if (kind == 3) {
          if (i + 3 > end) break;
          out.add(fmt(", scale %u", t[i + 2]));
          i += 3;
        } else if (kind == 4) {
          out.add(", SACK");
          i += 2;
        } else {
          // A length that cannot advance ends the walk.
          if (i + 1 >= end || t[i + 1] < 2) break;
          i += t[i + 1];
        }
      }
    }
    out.add("}");
  } else if (proto == 17 && tlen >= 8) {
    out.add(" UDP[8]{sum ");
    out.hex(t + 6, 2);
    out.add(fmt(", len %d}", int(load_be16(t + 4))));
  }
  return out.s;
}

std::string klog_selector_range_text(const uint8_t* r) {
  const uint32_t a_lo = wire::load_le32(r), a_hi = wire::load_le32(r + 8);
  const uint16_t port_lo = wire::load_le16(r + 4), port_hi = wire::load_le16(r + 12);
  const uint8_t type_lo = r[6], type_hi = r[14], proto_lo = r[7], proto_hi = r[15];
  auto ip = [](uint32_t a) { return fmt("%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255); };
  std::string out;
  if (!(a_lo == 0 && a_hi == 0xFFFFFFFF)) {
    out += ip(a_lo);
    if (a_hi != a_lo) out += ".." + ip(a_hi);
    out += "|";
  }
  if (proto_lo == 0 && proto_hi == 255) return out + "ANY";
  if (proto_lo != proto_hi) return out + fmt("%u..%u", proto_lo, proto_hi);
  if (proto_lo != 1) {
    if (const char* k = known_protocol(proto_lo)) {
      out += k;
      if (!(port_lo == 0 && port_hi == 0xFFFF)) {
        out += fmt(":%d", port_lo);
        if (port_hi != port_lo) out += fmt("..%d", port_hi);
      }
      return out;
    }
    std::string db = database_protocol(proto_lo);
    return out + (db.empty() ? fmt("%u", proto_lo) : db);
  }
  out += "ICMP";
  if (type_lo == 0 && type_hi == 255) return out;
  out += fmt("[%u", type_lo);
  if (type_lo != type_hi) {
    out += fmt("..%u", type_hi);
    if (type_lo == 3 && type_hi == 4) out += "(UNREACH,SOURCEQUENCH)";
    if (type_lo == 3 && type_hi == 5) out += "(UNREACH,SOURCEQUENCH,REDIRECT)";
    if (type_lo == 4 && type_hi == 5) out += "(SOURCEQUENCH,REDIRECT)";
    if (type_lo == 11 && type_hi == 12) out += "(TIMXCEED,PARAMPROB)";
    return out + "]";
  }
  if (const char* n = icmp_type_name(type_lo)) out += fmt("(%s)", n);
  if (icmp_has_identifier(type_lo)) {
    if (!(port_lo == 0 && port_hi == 0xFFFF)) {
      out += fmt(":%u", port_lo);
      if (port_hi != port_lo) out += fmt("..%u", port_hi);
    }
  } else {
    const unsigned code_lo = port_lo >> 8, code_hi = port_hi >> 8;
    if (!(code_lo == 0 && code_hi == 255)) {
      out += fmt(",%u", code_lo);
      if (code_hi == code_lo) {
        if (const char* n = icmp_code_name(type_lo, code_lo)) out += fmt("(%s)", n);
      } else {
        out += fmt("..%u", code_hi);
      }
    }
  }
  return out + "]";
}

std::string klog_selector_pair_text(const uint8_t* pair, int direction) {
  return "(" + klog_selector_range_text(pair + 16) + arrow(direction) + klog_selector_range_text(pair) + ")";
}

std::string klog_selector_block_text(const uint8_t* r1, size_t n1, const uint8_t* r2, size_t n2, int direction) {
  auto list = [](const uint8_t* r, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + klog_selector_range_text(r + 16 * i);
    return s;
  };
  return "(" + list(r1, n1) + arrow(direction) + list(r2, n2) + ")";
}

}  // namespace kernel_link
