/*
 * Turns option texts into verdicts, timeouts, address and port ranges, and images of
 * source/destination pairs, and matches packets against those images. A pair list is read twice by
 * the same walker and item readers: the counting pass reports errors and gives the sizes for the
 * allocation, the filling pass writes the records and drops errors. The second pass must therefore
 * get the very text the first one accepted. Matching works on the image alone. Error results are
 * literals or text in the caller's `err` buffer, so they must not be freed or outlive that buffer.
 */
#include "fwproc/selector_lang.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fwproc/options.h"

namespace sievedrv_mod {

namespace {

// The verdict codes the keywords stand for: bits 0-28 count procedures to skip, bit 30 changes the default
// action and bit 29 makes that change a drop.
constexpr int32_t kVerdictSkipOne = 1;
// Bit 31 is clear in each of these codes, so fw_parse_action can return them as non-negative
// numbers and keep -1 for a parse error.
constexpr int32_t kVerdictStop = 0x1FFFFFFF;
constexpr int32_t kVerdictNextPass = 0x40000000;
constexpr int32_t kVerdictNextDrop = 0x60000000;
constexpr int32_t kVerdictPass = 0x5FFFFFFF;
constexpr int32_t kVerdictDrop = 0x7FFFFFFF;

// The protocol fills bits 24-31 of a port word. Below it TCP and UDP have the port in bits 0-15,
// while ICMP has the type in bits 16-23 and the code in bits 8-15. TCP port 80 is thus 0x06000050,
// and ICMP type 8 with code 0 begins at 0x01080000.
constexpr uint32_t kProtoIcmp = 1;
constexpr uint32_t kProtoTcp = 6;
constexpr uint32_t kProtoUdp = 17;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// A space ends a word as well as a NUL, so a value can be read in place inside a longer option
// text.
bool ends_word(char c) { return c == '\0' || c == ' '; }
bool starts_with(const char* s, const char* word) { return std::strncmp(s, word, std::strlen(word)) == 0; }

// Writes into the caller's buffer, which must hold kSelErrorSize bytes, and returns it so that a
// failing reader can report and return in one statement. Longer messages are cut off.
[[gnu::format(printf, 2, 3)]] const char* format(char* err, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(err, kSelErrorSize, fmt, args);
  va_end(args);
  return err;
}

// a[..b] with the reader `parse`; codes as sel_range_error.
template <typename T, typename Parse>
int parse_range(const char** cur, T* lo, T* hi, Parse parse) {
  // Works on local copies and stores the results only at the end, so a failure leaves the caller's
  // bounds and cursor as they were.
  T a{}, b{};
  const char* p = parse(*cur, &a);
  if (!p) return 1;
  // A single value is a range of one: "5" gives 5 and 5, "5..9" gives 5 and 9, and "9..5" fails
  // with code 3.
  b = a;
  if (p[0] == '.' && p[1] == '.') {
    p = parse(p + 2, &b);
    if (!p) return 2;
    if (a > b) return 3;
  }
  *lo = a;
  *hi = b;
  *cur = p;
  return 0;
}

// ---- Items ----

struct IpNames {
  // These names appear in error messages only; source and destination items are parsed alike.
  const char* addr;
  const char* protocol;
  const char* port;
  const char* icmp_type;
  const char* icmp_code;
  const char* side;
};
constexpr IpNames kIpSrc{"ip source",        "ip src protocol",  "ip src TCP/UDP port",
                         "ip ICMP src type", "ip src ICMP code", "src"};
constexpr IpNames kIpDst{"ip destination",   "ip dst protocol",  "ip dst TCP/UDP port",
                         "ip ICMP dst type", "ip dst ICMP code", "dst"};

// Reads one item of the form address, then optionally ':' and a protocol, then optionally ports or
// ICMP types in parentheses. ICMP types may carry codes in a second pair of parentheses. Either
// the address or the protocol part may be left out and then stays any. The cursor moves only on
// success, but the record is overwritten even when the item fails.
const char* read_ip_item(const char** cur, bool dst, sel_range* r, char* err) {
  const IpNames& n = dst ? kIpDst : kIpSrc;
  *r = kSelRangeAny;
  const char* p = *cur;
  if (*p != ':') {
    const int code = sel_parse_addr(&p, &r->lo_addr, &r->hi_addr);
    if (code) return sel_addr_error(code, err, n.addr);
  }
  if (*p == ':') {
    ++p;
    uint8_t plo = 0, phi = 0;
    bool single = false;
    // Zero means that no name was found, so protocol 0 has to be written as a number.
    if (const uint32_t named = sel_protocol_name(p)) {
      plo = phi = uint8_t(named);
      p += named == kProtoIcmp ? 4 : 3;
      single = true;
    } else {
      if (const char* e = sel_parse_u8_range_msg(&p, &plo, &phi, err, n.protocol)) return e;
      // A range with equal ends, such as 6..6, counts as one protocol and may take ports.
      single = plo == phi;
    }
    // Starts with everything below the protocol open; the parentheses then narrow parts of it.
    // "TCP(80)" goes from 0x06000000..0x06FFFFFF to 0x06000050..0x06FF0050, and the mask at the
    // end makes the high word 0x06000050.
    r->lo_port = uint32_t(plo) << 24;
    r->hi_port = uint32_t(phi) << 24 | 0xFFFFFF;
    if (*p == '(') {
      ++p;
      // Bits 0-23 mean different things for different protocols, so they can be narrowed only when
      // the protocol is a single one.
      if (!single) {
        return format(err, "bad 'ip %s': cannot specify TCP/UDP ports or ICMP types for protocol range", n.side);
      }
      if (plo == kProtoTcp || plo == kProtoUdp) {
        uint16_t lo = 0, hi = 0;
        if (const char* e = sel_parse_u16_range(&p, &lo, &hi, err, n.port)) return e;
        r->lo_port = (r->lo_port & 0xFFFF0000u) | lo;
        r->hi_port = (r->hi_port & 0xFFFF0000u) | hi;
      } else if (plo == kProtoIcmp) {
        uint8_t tlo = 0, thi = 0;
        if (const char* e = sel_parse_u8_range_msg(&p, &tlo, &thi, err, n.icmp_type)) return e;
        r->lo_port = (r->lo_port & 0xFF00FFFFu) | uint32_t(tlo) << 16;
        r->hi_port = (r->hi_port & 0xFF00FFFFu) | uint32_t(thi) << 16;
        if (*p == '(') {
          ++p;
          // Codes have meaning only within one type. sel_range_needs_full relies on this rule when
          // it looks at the type alone.
          if (tlo != thi) return format(err, "bad 'ip %s': cannot specify ICMP codes for ICMP types range", n.side);
          uint8_t clo = 0, chi = 0;
          if (const char* e = sel_parse_u8_range_msg(&p, &clo, &chi, err, n.icmp_code)) return e;
          r->lo_port = (r->lo_port & 0xFFFF00FFu) | uint32_t(clo) << 8;
          r->hi_port = (r->hi_port & 0xFFFF00FFu) | uint32_t(chi) << 8;
          if (*p != ')') return format(err, "bad 'ip %s': ')' expected after ICMP codes", n.side);
          ++p;
        }
      } else {
        return format(err, "bad 'ip %s': cannot specify TCP/UDP ports or ICMP types for non-TCP/UDP/ICMP protocol",
                      n.side);
      }
      if (*p != ')') return format(err, "bad 'ip %s': ')' expected after TCP/UDP ports or ICMP types", n.side);
      ++p;
    }
    // Bits 16-23 are not part of a TCP or UDP port, so the high end clears them. "TCP" without
    // ports then gives 0x06000000..0x0600FFFF, the same as port_side_any.
    if (single && (plo == kProtoTcp || plo == kProtoUdp)) r->hi_port &= 0xFF00FFFFu;
  }
  *cur = p;
  return nullptr;
}

// Any address and any port of one protocol; for TCP the port words run from 0x06000000 to
// 0x0600FFFF.
sel_range port_side_any(uint32_t protocol) { return {0, protocol << 24, 0xFFFFFFFFu, protocol << 24 | 0xFFFF}; }

// Reads an optional address and an optional ':' with ports; the protocol comes from the caller,
// not the text. An item without ports keeps all ports of that protocol and is not widened to other
// protocols.
const char* read_port_item(const char** cur, uint32_t protocol, bool dst, sel_range* r, char* err) {
  const bool tcp = protocol == kProtoTcp;
  const char* addr_name = tcp ? (dst ? "tcp dst" : "tcp src") : (dst ? "udp dst" : "udp src");
  const char* port_name = tcp ? (dst ? "tcp dst port" : "tcp src port") : (dst ? "udp dst port" : "udp src port");
  *r = port_side_any(protocol);
  const char* p = *cur;
  if (*p != ':') {
    const int code = sel_parse_addr(&p, &r->lo_addr, &r->hi_addr);
    if (code) return sel_addr_error(code, err, addr_name);
  }
  if (*p == ':') {
    ++p;
    uint16_t lo = 0, hi = 0;
    if (const char* e = sel_parse_u16_range(&p, &lo, &hi, err, port_name)) return e;
    // Both ends carry the protocol, so TCP ports 80..90 become 0x06000050..0x0600005A.
    r->lo_port = protocol << 24 | lo;
    r->hi_port = protocol << 24 | hi;
  }
  *cur = p;
  return nullptr;
}

// These items have no protocol or port part, so the record is just the two address bounds.
const char* read_addr_item(const char** cur, bool dst, addr_range* r, char* err) {
  const int code = sel_parse_addr(cur, &r->lo, &r->hi);
  return code ? sel_addr_error(code, err, dst ? "ip destination" : "ip source") : nullptr;
}

// ---- Pair lists ----

enum class ListKind { Ip, Tcp, Udp, Addr };

const char* list_name(ListKind k) {
  switch (k) {
    case ListKind::Tcp:
      return "tcp";
    case ListKind::Udp:
      return "udp";
    default:
      return "ip";
  }
}

// One side's items: `item` reads one (error text or null) and is called once per item.
template <typename Item>
const char* read_side(const char** cur, Item item) {
  // Reads at least one item. A comma promises another, so a trailing comma makes the next item
  // fail, and the cursor stops at the first character that is not a comma.
  for (;;) {
    if (const char* e = item(cur)) return e;
    if (**cur != ',') return nullptr;
    ++*cur;
  }
}

// Walks the pairs of a list, both passes alike. `v.side(cur, dst)` reads a written side, `v.empty(dst)` stands
// for a side written empty, `v.pair_begin()` and `v.pair_end()` frame each pair.
template <typename Visitor>
const char* walk_pairs(const char* value, ListKind kind, Visitor& v, char* err) {
  const char* name = list_name(kind);
  const char* p = value;
  if (*p == '{') {
    for (;;) {
      // Once the first pair is in braces, each further pair must be too, since the loop comes back
      // here after the comma.
      if (*p != '{') {
        return format(err, "failed to parse '%s' value: expecting '{' before source and destination sets pair", name);
      }
      ++p;
      v.pair_begin();
      // A '-' straight after the brace means an empty source, which the visitors turn into one
      // record that matches anything of the list's kind.
      if (*p == '-') {
        v.empty(false);
      } else if (const char* e = v.side(&p, false)) {
        return e;
      }
      if (*p != '-') {
        return format(err, "failed to parse '%s' value: expecting '-' between source and destination sets", name);
      }
      ++p;
      if (*p == '}') {
        v.empty(true);
      } else if (const char* e = v.side(&p, true)) {
        return e;
      }
      if (*p != '}') {
        return format(err, "failed to parse '%s' value: expecting '}' after source and destination sets pair", name);
      }
      ++p;
      v.pair_end();
      if (*p != ',') return nullptr;
      ++p;
    }
  }
  for (;;) {
    v.pair_begin();
    if (*p == '-') {
      v.empty(false);
    } else if (const char* e = v.side(&p, false)) {
      return e;
    }
    if (*p != '-') {
      return format(err, "failed to parse '%s' value: expecting '-' between source and destination sets", name);
    }
    ++p;
    // Without braces nothing closes the destination, so its first character decides: a digit, or
    // ':' where items may have ports, starts an item. Anything else, such as a space or the end of
    // the text, means it was left empty.
    const bool dst_written = is_digit(*p) || (kind != ListKind::Addr && *p == ':');
    if (dst_written) {
      if (const char* e = v.side(&p, true)) return e;
    } else {
      v.empty(true);
    }
    v.pair_end();
    if (*p != ',') return nullptr;
    ++p;
  }
}

// First pass: counts.
struct CountVisitor {
  ListKind kind;
  sel_pair_counts* counts;
  char* err;
  void pair_begin() { ++counts->pairs; }
  void pair_end() {}
  // An empty side still counts as one record, since the filling pass writes an any record for it.
  // If the two disagreed, the image would not fit its allocation.
  void empty(bool dst) { ++(dst ? counts->dst : counts->src); }
  // The counts add up over all pairs of the list. The readers used here parse each item in full,
  // so a bad item stops the walk before anything is allocated.
  const char* side(const char** cur, bool dst) {
    uint32_t* n = dst ? &counts->dst : &counts->src;
    switch (kind) {
      case ListKind::Ip:
        return sel_count_ip_list(cur, dst, n, err);
      case ListKind::Tcp:
        return sel_count_port_list(cur, kProtoTcp, dst, n, err);
      case ListKind::Udp:
        return sel_count_port_list(cur, kProtoUdp, dst, n, err);
      case ListKind::Addr:
        return sel_count_addr_list(cur, dst, n, err);
    }
    return nullptr;
  }
};

// Second pass: writes the image; the record type is sel_range or addr_range.
template <typename Range>
struct FillVisitor {
  ListKind kind;
  // The next free byte of the image. Nothing here checks for its end; the space must have been
  // sized from the counting pass.
  uint8_t* out;
  // Start of the current pair's header, kept because its counts are known only after both sides
  // are written.
  uint8_t* header = nullptr;
  uint32_t src = 0, total = 0;

  void put(const Range& r) {
    std::memcpy(out, &r, sizeof r);
    out += sizeof r;
  }
  void pair_begin() {
    // Leaves 8 bytes for the header and lets the records follow directly.
    header = out;
    out += 8;
    src = total = 0;
  }
  void pair_end() {
    std::memcpy(header, &src, 4);
    std::memcpy(header + 4, &total, 4);
  }
  void counted(bool dst, uint32_t n) {
    if (!dst) src += n;
    total += n;
  }
  void empty(bool dst) {
    // The record type is told by its size, so sel_range and addr_range must keep different sizes.
    if constexpr (sizeof(Range) == sizeof(addr_range)) {
      put(Range{0, 0xFFFFFFFFu});
    } else if (kind == ListKind::Tcp || kind == ListKind::Udp) {
      // An empty side of a port list stays within its protocol; only the ip kind gets the range
      // that covers all protocols.
      put(port_side_any(kind == ListKind::Tcp ? kProtoTcp : kProtoUdp));
    } else {
      put(kSelRangeAny);
    }
    counted(dst, 1);
  }
  const char* side(const char** cur, bool dst) {
    char scratch[kSelErrorSize];
    uint32_t n = 0;
    // Uses the same item readers as the counting pass, so both agree on where each item ends.
    const char* e = read_side(cur, [&](const char** c) {
      Range r{};
      const char* item_err = nullptr;
      if constexpr (sizeof(Range) == sizeof(addr_range)) {
        item_err = read_addr_item(c, dst, &r, scratch);
      } else if (kind == ListKind::Ip) {
        item_err = read_ip_item(c, dst, &r, scratch);
      } else {
        item_err = read_port_item(c, kind == ListKind::Tcp ? kProtoTcp : kProtoUdp, dst, &r, scratch);
      }
      if (!item_err) {
        put(r);
        ++n;
      }
      return item_err;
    });
    counted(dst, n);
    return e;
  }
};

template <typename Range>
void fill_pairs(const char* value, ListKind kind, void* image) {
  // Needs an image large enough for the counts that count_pairs gave for the same text and kind.
  FillVisitor<Range> v{kind, static_cast<uint8_t*>(image)};
  char scratch[kSelErrorSize];
  (void)walk_pairs(value, kind, v, scratch);  // the first pass accepted the value
}

const char* count_pairs(const char* value, ListKind kind, sel_pair_counts* counts, char* err) {
  *counts = {};
  // The counts were cleared just before, so they describe this list alone, whatever the caller had
  // preset.
  CountVisitor v{kind, counts, err};
  return walk_pairs(value, kind, v, err);
}

// The pairs of an image one at a time: f(source records, source count, destination records, destination count)
// returns true to stop.
template <typename Range, typename F>
bool for_each_pair(const void* image, size_t bytes, F f) {
  // Returns true as soon as `f` does, and false when no pair satisfied it, which includes an empty
  // image.
  const uint8_t* p = static_cast<const uint8_t*>(image);
  const uint8_t* end = p + bytes;
  while (end - p >= 8) {
    uint32_t src = 0, total = 0;
    std::memcpy(&src, p, 4);
    std::memcpy(&total, p + 4, 4);
    p += 8;
    // Stops at a header whose source count exceeds its total or whose records do not fit in the
    // bytes left. Dividing the remaining size instead of multiplying the total keeps a huge count
    // from overflowing the test.
    if (src > total || size_t(end - p) / sizeof(Range) < total) return false;
    // The records are used in place, so the image must be aligned for Range. The source records
    // come first and the destination ones directly after them.
    const Range* r = reinterpret_cast<const Range*>(p);
    if (f(r, src, r + src, total - src)) return true;
    p += size_t(total) * sizeof(Range);
  }
  return false;
}

// Without p= the ICMP options may still pick the protocol; with it, p= must name ICMP alone.
bool icmp_only_allowed(bool p_given, uint8_t plo, uint8_t phi) {
  return !p_given || (plo == kProtoIcmp && phi == kProtoIcmp);
}

// Replaces bits 16-23 only, so protocol and codes keep what they had.
void set_type_range(sel_range* r, uint8_t lo, uint8_t hi) {
  r->lo_port = (r->lo_port & 0xFF00FFFFu) | uint32_t(lo) << 16;
  r->hi_port = (r->hi_port & 0xFF00FFFFu) | uint32_t(hi) << 16;
}

// Replaces bits 24-31 only, so ports or types that were set earlier survive. That lets
// sel_parse_simple settle the protocol last.
void set_protocol(sel_range* r, uint8_t lo, uint8_t hi) {
  r->lo_port = (r->lo_port & 0x00FFFFFFu) | uint32_t(lo) << 24;
  r->hi_port = (r->hi_port & 0x00FFFFFFu) | uint32_t(hi) << 24;
}

// ip_src / ip_dst: an optional address item, then optionally ":" and a port range.
const char* parse_addr_port(const char* value, bool source, sel_range* r, bool* port_given, char* err) {
  // Changes only the parts that are written, so the caller has to start `r` as any. `port_given`
  // is set but never cleared here, which lets the source and destination options share one flag.
  const char* p = value;
  if (*p != ':') {
    const int code = sel_parse_addr(&p, &r->lo_addr, &r->hi_addr);
    if (code) return sel_addr_error(code, err, source ? "ip_src" : "ip_dst");
  }
  if (*p == ':') {
    ++p;
    uint16_t lo = 0, hi = 0;
    if (const char* e = sel_parse_u16_range(&p, &lo, &hi, err, source ? "src port" : "dst port")) return e;
    // The protocol bits stay as they were, because the protocol may come from p=, which is read
    // after the addresses.
    r->lo_port = (r->lo_port & 0xFFFF0000u) | lo;
    r->hi_port = (r->hi_port & 0xFFFF0000u) | hi;
    *port_given = true;
  }
  return nullptr;
}

}  // namespace

// ---- Action keywords and small options ----

int32_t fw_parse_action(const char* v) {
  // All four words have four letters, which is why the character after the word is v[4].
  struct Fixed {
    const char* word;
    int32_t verdict;
  };
  static constexpr Fixed kFixed[] = {
      {"DROP", kVerdictDrop}, {"PASS", kVerdictPass}, {"STOP", kVerdictStop}, {"SKIP", kVerdictSkipOne}};
  for (const Fixed& f : kFixed) {
    // The first matching prefix decides: "DROP" followed by a space or the end is accepted,
    // "DROPS" is an error and not tried further.
    if (starts_with(v, f.word)) return ends_word(v[4]) ? f.verdict : -1;
  }
  if (!starts_with(v, "NEXT")) return -1;
  int32_t base = 0;
  const char* p = v + 4;
  // NEXT may be followed by _PASS or _DROP, which also change the default action, and then by a
  // number of procedures to skip.
  if (*p == '_') {
    if (starts_with(p + 1, "PASS")) {
      base = kVerdictNextPass;
    } else if (starts_with(p + 1, "DROP")) {
      base = kVerdictNextDrop;
    } else {
      return -1;
    }
    // Steps over the underscore and the four letters.
    p += 5;
  }
  uint16_t n = 0;
  // The number is optional and zero when absent, so plain NEXT skips nothing.
  if (is_digit(*p) && !fwproc_parse_port(p, &n)) return -1;
  // The count is at most 65535 and the base has its low 29 bits clear, so the sum cannot reach the
  // action bits. "NEXT_DROP2" gives 0x60000002, and "NEXT1" gives the same code as SKIP.
  return base + n;
}

const char* fw_parse_match_else(const char* match, const char* else_value, uint32_t* match_verdict,
                                uint32_t* else_verdict, uint32_t match_default, uint32_t else_default) {
  *match_verdict = match_default;
  *else_verdict = else_default;
  // The defaults are already stored, so an absent option keeps them, and after an error in 'match'
  // the else verdict still holds its default.
  if (match) {
    const int32_t v = fw_parse_action(match);
    if (v < 0) return "failed to parse 'match' action value";
    *match_verdict = uint32_t(v);
  }
  if (else_value) {
    const int32_t v = fw_parse_action(else_value);
    if (v < 0) return "failed to parse 'else' action value";
    *else_verdict = uint32_t(v);
  }
  return nullptr;
}

// An absent option gives `def`. Only the first character is examined, and `out` is left alone when
// that is neither 0 nor 1.
bool fw_parse_bool01(const char* value, int* out, int def) {
  if (!value) {
    *out = def;
    return true;
  }
  if (*value != '0' && *value != '1') return false;
  *out = *value == '1';
  return true;
}

// Takes the digit or a letter: 1 or o for outgoing, 2 or i for incoming, 3 or a for both. An
// absent option leaves `direction` untouched, so the caller must set its default first.
const char* fw_parse_match_only(const char* value, int* direction) {
  if (!value) return nullptr;
  switch (*value) {
    case '1':
    case 'o':
      *direction = 1;
      return nullptr;
    case '2':
    case 'i':
      *direction = 2;
      return nullptr;
    case '3':
    case 'a':
      *direction = 3;
      return nullptr;
    default:
      return "failed to parse match_only value: expecting 1, 2 or 3";
  }
}

// Returns the word's place in the table, so EVENTS is 0, DETAILS 1 and VERBOSE 2, or -1 if the
// text is none of them as a whole word.
int fw_parse_msg_level(const char* value) {
  static constexpr const char* kLevels[] = {"EVENTS", "DETAILS", "VERBOSE"};
  for (int i = 0; i < 3; ++i) {
    const size_t n = std::strlen(kLevels[i]);
    if (std::strncmp(value, kLevels[i], n) == 0 && ends_word(value[n])) return i;
  }
  return -1;
}

// ---- Items and ranges ----

int sel_parse_addr(const char** cur, uint32_t* lo, uint32_t* hi) {
  // Takes one address, a range "a..b" or an address with a mask. The codes 1 to 5 say which part
  // failed and sel_addr_error turns them into text; on failure neither the cursor nor the bounds
  // change.
  uint32_t a = 0;
  const char* p = fwproc_parse_ipv4(*cur, &a);
  if (!p) return 1;
  uint32_t b = a;
  if (p[0] == '.' && p[1] == '.') {
    p = fwproc_parse_ipv4(p + 2, &b);
    if (!p) return 2;
    if (a > b) return 3;
  } else if (*p == '/') {
    uint8_t bits = 0;
    p = fwproc_parse_u8(p + 1, &bits);
    if (!p) return 4;
    if (bits > 32) return 5;
    // The address stays as written; the mask only widens the high end.
    b = bits == 0 ? 0xFFFFFFFFu : a | (bits == 32 ? 0 : (0xFFFFFFFFu >> bits));
  }
  *lo = a;
  *hi = b;
  *cur = p;
  return 0;
}

// Code 0 gives null, so a caller can pass the parser's result straight in and return what comes
// back.
const char* sel_addr_error(int code, char* err, const char* field) {
  switch (code) {
    case 0:
      return nullptr;
    case 1:
      return format(err, "failed to parse '%s' address value", field);
    case 2:
      return format(err, "failed to parse '%s' address range value", field);
    case 3:
      return format(err, "bad '%s' address range: min > max", field);
    case 4:
      return format(err, "failed to parse '%s' address mask value", field);
    default:
      return format(err, "too big '%s' address mask value: > 32", field);
  }
}

int sel_parse_u8_range(const char** cur, uint8_t* lo, uint8_t* hi) { return parse_range(cur, lo, hi, fwproc_parse_u8); }

// Serves the codes of parse_range for both number widths; code 0 again means no error.
const char* sel_range_error(int code, char* err, const char* field) {
  switch (code) {
    case 0:
      return nullptr;
    case 1:
      return format(err, "failed to parse '%s' numeric value", field);
    case 2:
      return format(err, "failed to parse '%s' range value", field);
    default:
      return format(err, "bad '%s' range: min > max", field);
  }
}

const char* sel_parse_u8_range_msg(const char** cur, uint8_t* lo, uint8_t* hi, char* err, const char* field) {
  return sel_range_error(sel_parse_u8_range(cur, lo, hi), err, field);
}

const char* sel_parse_u16_range(const char** cur, uint16_t* lo, uint16_t* hi, char* err, const char* field) {
  return sel_range_error(parse_range(cur, lo, hi, fwproc_parse_port), err, field);
}

// Looks at the start of the text only. A caller that needs a whole word must check the character
// after the name, as sel_parse_simple does.
uint32_t sel_protocol_name(const char* text) {
  if (starts_with(text, "TCP")) return kProtoTcp;
  if (starts_with(text, "UDP")) return kProtoUdp;
  if (starts_with(text, "ICMP")) return kProtoIcmp;
  return 0;
}

// ---- Side readers ----

const char* sel_count_ip_list(const char** cur, bool dst, uint32_t* count, char* err) {
  // Adds to `count` instead of setting it, so the caller clears it first and may go on over
  // several lists. The record is read just to check the item and then thrown away.
  return read_side(cur, [&](const char** c) {
    sel_range r{};
    const char* e = read_ip_item(c, dst, &r, err);
    if (!e) ++*count;
    return e;
  });
}

void sel_fill_ip_list(const char** cur, bool dst, sel_range** out) {
  // Errors go to a scratch buffer and are dropped. The text must therefore have passed
  // sel_count_ip_list, and the array needs room for the records that it counted; `out` ends up
  // behind the last one written.
  char scratch[kSelErrorSize];
  (void)read_side(cur, [&](const char** c) {
    const char* e = read_ip_item(c, dst, *out, scratch);
    if (!e) ++*out;
    return e;
  });
}

const char* sel_count_port_list(const char** cur, uint32_t protocol, bool dst, uint32_t* count, char* err) {
  return read_side(cur, [&](const char** c) {
    sel_range r{};
    const char* e = read_port_item(c, protocol, dst, &r, err);
    if (!e) ++*count;
    return e;
  });
}

void sel_fill_port_list(const char** cur, uint32_t protocol, bool dst, sel_range** out) {
  // Same contract as sel_fill_ip_list, with sel_count_port_list as the checking pass. The protocol
  // must be the same in both calls.
  char scratch[kSelErrorSize];
  (void)read_side(cur, [&](const char** c) {
    const char* e = read_port_item(c, protocol, dst, *out, scratch);
    if (!e) ++*out;
    return e;
  });
}

const char* sel_count_addr_list(const char** cur, bool dst, uint32_t* count, char* err) {
  return read_side(cur, [&](const char** c) {
    addr_range r{};
    const char* e = read_addr_item(c, dst, &r, err);
    if (!e) ++*count;
    return e;
  });
}

void sel_fill_addr_list(const char** cur, bool dst, addr_range** out) {
  char scratch[kSelErrorSize];
  (void)read_side(cur, [&](const char** c) {
    const char* e = read_addr_item(c, dst, *out, scratch);
    if (!e) ++*out;
    return e;
  });
}

// ---- Pair lists ----

const char* sel_parse_ip_pairs(const char* value, sel_pair_counts* counts, char* err) {
  return count_pairs(value, ListKind::Ip, counts, err);
}

// Any nonzero `tcp` selects TCP, while sel_fill_port_pairs takes the protocol number. Both calls
// must mean the same protocol for the image to hold the right records.
const char* sel_parse_port_pairs(const char* value, int tcp, sel_pair_counts* counts, char* err) {
  return count_pairs(value, tcp ? ListKind::Tcp : ListKind::Udp, counts, err);
}

const char* sel_parse_addr_pairs(const char* value, sel_pair_counts* counts, char* err) {
  return count_pairs(value, ListKind::Addr, counts, err);
}

void sel_fill_ip_pairs(const char* value, void* image) { fill_pairs<sel_range>(value, ListKind::Ip, image); }

void sel_fill_port_pairs(const char* value, void* image, uint32_t protocol) {
  fill_pairs<sel_range>(value, protocol == kProtoTcp ? ListKind::Tcp : ListKind::Udp, image);
}

void sel_fill_addr_pairs(const char* value, void* image) { fill_pairs<addr_range>(value, ListKind::Addr, image); }

// True if any single pair has both endpoints in its lists; a source from one pair and a
// destination from another do not combine. The lists are written as source and destination, so an
// incoming packet has them swapped.
bool sel_pairs_match(const void* image, size_t bytes, const pkt_selector* sel, bool inbound) {
  return for_each_pair<sel_range>(image, bytes,
                                  [&](const sel_range* src, uint32_t ns, const sel_range* dst, uint32_t nd) {
                                    // The selector's first two words are our endpoint: the destination of an incoming
                                    // packet, the source of an outgoing one.
                                    if (inbound) return selector_in_range_lists(dst, dst + nd, src, src + ns, sel) != 0;
                                    return selector_in_range_lists(src, src + ns, dst, dst + nd, sel) != 0;
                                  });
}

// Takes the packet's own source and destination, so there is no direction to account for. As
// above, both addresses must be found within the same pair.
bool sel_addr_pairs_match(const void* image, size_t bytes, uint32_t src_addr, uint32_t dst_addr) {
  return for_each_pair<addr_range>(image, bytes,
                                   [&](const addr_range* src, uint32_t ns, const addr_range* dst, uint32_t nd) {
                                     bool in_src = false, in_dst = false;
                                     for (uint32_t i = 0; i < ns && !in_src; ++i)
                                       in_src = src[i].lo <= src_addr && src_addr <= src[i].hi;
                                     for (uint32_t i = 0; i < nd && !in_dst; ++i)
                                       in_dst = dst[i].lo <= dst_addr && dst_addr <= dst[i].hi;
                                     return in_src && in_dst;
                                   });
}

// True when a match depends on ports or ICMP types, and so on more than addresses and protocol.
// TCP port 80 needs the full selector, while TCP with ports 0 to 65535 does not.
bool sel_range_needs_full(const sel_range& r) {
  const uint32_t proto = r.lo_port >> 24;
  // A range of protocols cannot carry ports or types in this syntax.
  if (proto != r.hi_port >> 24) return false;
  if (proto == kProtoTcp || proto == kProtoUdp) return (r.lo_port & 0xFFFF) != 0 || (r.hi_port & 0xFFFF) != 0xFFFF;
  // Codes need no test of their own: they are accepted only with a single type, and a single type
  // can never span 0 to 255.
  if (proto == kProtoIcmp) return ((r.lo_port >> 16) & 0xFF) != 0 || ((r.hi_port >> 16) & 0xFF) != 0xFF;
  return false;
}

// ---- sel_action's selector options ----

const char* sel_parse_simple(const sel_simple_values& v, sel_range out[2], char* err, SelEcho* echo) {
  // The order of the results is destination, then source, and create_sel_action reads them that
  // way.
  sel_range& dst = out[0];
  sel_range& src = out[1];
  // Both sides start open because the parsers below only narrow what the options mention. With no
  // option set they stay any, which create_sel_action checks for.
  dst = src = kSelRangeAny;
  if (echo) *echo = SelEcho::None;
  bool port_given = false;
  if (v.ip_src) {
    if (const char* e = parse_addr_port(v.ip_src, true, &src, &port_given, err)) return e;
  }
  if (v.ip_dst) {
    if (const char* e = parse_addr_port(v.ip_dst, false, &dst, &port_given, err)) return e;
  }

  uint8_t plo = 0, phi = 0;
  if (v.p) {
    const uint32_t named = sel_protocol_name(v.p);
    // The name must be the whole value. Otherwise the text is read as a number or range, so a word
    // that merely begins with TCP fails there.
    if (named && ends_word(v.p[named == kProtoIcmp ? 4 : 3])) {
      plo = phi = uint8_t(named);
    } else {
      const char* p = v.p;
      if (const char* e = sel_parse_u8_range_msg(&p, &plo, &phi, err, "p")) return e;
    }
  }
  if (port_given) {
    // A port has a meaning only for one protocol, so ports with a protocol range are refused;
    // ports without p= mean TCP.
    if (v.p && plo != phi) return "protocols range is not allowed if ports are specified";
    if (!v.p) plo = phi = kProtoTcp;
  }

  bool icmp_given = false;
  // With a port or another protocol the ICMP options are passed over without being parsed, so a
  // bad value in them is not reported then. Otherwise echo_out comes before echo_in, and echo_in
  // before icmp.
  if (!port_given && icmp_only_allowed(v.p != nullptr, plo, phi)) {
    int echo_out = 0, echo_in = 0;
    if (!fw_parse_bool01(v.echo_out, &echo_out, 0)) return "failed to parse 'echo_out' value";
    if (echo_out) {
      // Marks the source with the request type and the destination with the reply type. These are
      // not final ranges for one packet: the caller learns the direction from `echo` and builds
      // the ranges of each direction.
      set_type_range(&src, 8, 8);
      set_type_range(&dst, 0, 0);
      icmp_given = true;
      if (echo) *echo = SelEcho::Out;
    } else {
      if (!fw_parse_bool01(v.echo_in, &echo_in, 0)) return "failed to parse 'echo_in' value";
      if (echo_in) {
        set_type_range(&dst, 8, 8);
        set_type_range(&src, 0, 0);
        icmp_given = true;
        if (echo) *echo = SelEcho::In;
      } else if (v.icmp) {
        const char* p = v.icmp;
        uint8_t tlo = 0, thi = 0;
        if (const char* e = sel_parse_u8_range_msg(&p, &tlo, &thi, err, "icmp type")) return e;
        set_type_range(&src, tlo, thi);
        if (*p == ':') {
          // As in the pair lists, codes are allowed only with a single type.
          if (tlo != thi) return "icmp code may not be specified for icmp type range";
          ++p;
          uint8_t clo = 0, chi = 0;
          if (const char* e = sel_parse_u8_range_msg(&p, &clo, &chi, err, "icmp code")) return e;
          src.lo_port = (src.lo_port & 0xFFFF00FFu) | uint32_t(clo) << 8;
          src.hi_port = (src.hi_port & 0xFFFF00FFu) | uint32_t(chi) << 8;
        }
        // An ICMP packet has no separate source and destination type, so both sides get the same
        // type and code range.
        dst.lo_port = src.lo_port;
        dst.hi_port = src.hi_port;
        icmp_given = true;
      }
    }
    // An ICMP option implies the protocol just as a port implies TCP.
    if (icmp_given && !v.p) plo = phi = kProtoIcmp;
  }

  // Without this condition a selector with addresses only would be tied to protocol 0, the
  // starting value of plo and phi.
  if (v.p || port_given || icmp_given) {
    set_protocol(&src, plo, phi);
    set_protocol(&dst, plo, phi);
  }
  // Clears bits 16-23 of the high end, which are not part of a port. For ip_dst=:443 without p=
  // the destination's high word ends as 0x060001BB.
  if (plo == phi && (plo == kProtoTcp || plo == kProtoUdp) && (v.p || port_given)) {
    src.hi_port &= 0xFF00FFFFu;
    dst.hi_port &= 0xFF00FFFFu;
  }
  return nullptr;
}

// Reads the address part only and leaves the cursor behind it, so the caller can go on with
// whatever follows.
const char* sel_parse_addr_opt(const char** cur, bool source, uint32_t* lo, uint32_t* hi, char* err) {
  return sel_addr_error(sel_parse_addr(cur, lo, hi), err, source ? "ip_src" : "ip_dst");
}

// ---- TCP lifetimes ----

const char* fw_parse_tcp_timeouts(const tcp_timeout_values& v, tcp_timeouts* out) {
  // Each row ties an option to its field, its default and its error text, so a new timeout needs
  // just one more row.
  struct Row {
    const char* value;
    uint16_t* field;
    uint16_t def;
    const char* error;
  };
  const Row rows[] = {
      {v.estab_t, &out->established, 7200, "failed to parse 'estab_t' value"},
      {v.syn_sent_t, &out->syn_sent, 120, "failed to parse 'syn_sent_t' value"},
      {v.syn_rcvd_t, &out->syn_rcvd, 60, "failed to parse 'syn_rcvd_t' value"},
      {v.fin_wait_t, &out->fin_wait, 120, "failed to parse 'fin_wait_t' value"},
      {v.time_wait_t, &out->time_wait, 120, "failed to parse 'time_wait_t' value"},
      {v.closing_t, &out->closing, 20, "failed to parse 'closing_t' value"},
      {v.close_wait_t, &out->close_wait, 1800, "failed to parse 'close_wait_t' value"},
      {v.last_ack_t, &out->last_ack, 30, "failed to parse 'last_ack_t' value"},
  };
  for (const Row& r : rows) {
    *r.field = r.def;
    // The default is stored first, so an absent option keeps it. The values are read with the
    // 16-bit port reader, which matches the width of the fields. The first bad value ends the loop
    // and leaves the later fields unset, so `out` is usable only after a null result.
    if (r.value && !fwproc_parse_port(r.value, r.field)) return r.error;
  }
  return nullptr;
}

}  // namespace sievedrv_mod
