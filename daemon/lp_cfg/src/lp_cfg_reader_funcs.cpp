// Value readers of the policy language, the enumeration tables and the schedule evaluation.
#include "lp_cfg_parse_defs.h"

#include <derkit/oid_map.h>
#include <derkit/printable_dn.h>

#include <cstdio>

// The row count comes from std::size, so the table must be a real array visible here; a pointer
// would not compile.
#define LPCFG_EMAP(table) \
  { lpcfg_defs::table, static_cast<uint32_t>(std::size(lpcfg_defs::table)) }

const emap_t emap_log_level = LPCFG_EMAP(log_level);
const emap_t emap_peer_type = LPCFG_EMAP(peer_type);
const emap_t emap_ikepeer_protocol = LPCFG_EMAP(ikepeer_protocol);
// Shares the rows of ikepeer_protocol but exposes just the first eight, so names further down that
// table are unknown to this map. Adding or reordering rows there changes what is accepted here.
const emap_t emap_netpeer_protocol = {lpcfg_defs::ikepeer_protocol, 8};
const emap_t emap_send_cert = LPCFG_EMAP(send_cert);
const emap_t emap_send_request = LPCFG_EMAP(send_request);
const emap_t emap_df_bit = LPCFG_EMAP(df_bit);
const emap_t emap_transport = LPCFG_EMAP(transport);
const emap_t emap_replay_window = LPCFG_EMAP(replay_window);
const emap_t emap_update_mode = LPCFG_EMAP(update_mode);
const emap_t emap_days = LPCFG_EMAP(days);
const emap_t emap_snmp_traps = LPCFG_EMAP(snmp_traps);

using cfg::_rctx;
using cfg::report_error;

// Bounds are inclusive and are handed to the reader, which does the checking. The error text
// quotes the same bounds, and its longest form, "[4294967295..4294967295]", takes 24 characters
// and so fits the buffer.
uint32_t lpcfg_read_uint(_rctx& c, uint32_t min, uint32_t max) {
  uint32_t v = 0;
  if (!c.reader->readUint(*c._pos, true, v, min, max)) {
    char range[32];
    std::snprintf(range, sizeof range, "[%u..%u]", min, max);
    report_error(c, CFGLOG_RINT_EXPECTED, {range});
  }
  return v;
}

uint16_t lpcfg_read_port(_rctx& c) {
  uint32_t v = 0;
  if (!c.reader->readUint(*c._pos, true, v, 0, 65535)) report_error(c, CFGLOG_IPPORT_EXPECTED);
  return static_cast<uint16_t>(v);
}

// Accepts the words TRUE and FALSE in capitals, or the numbers 1 and 0. The words are tried first,
// and a number outside 0..1 is reported like any other bad value.
bool lpcfg_read_bool(_rctx& c) {
  if (c.reader->skipLiteral(*c._pos, "TRUE", 4)) return true;
  if (c.reader->skipLiteral(*c._pos, "FALSE", 5)) return false;
  uint32_t v = 0;
  if (!c.reader->readUint(*c._pos, true, v, 0, 1)) report_error(c, CFGLOG_BOOL_EXPECTED);
  return v == 1;
}

std::string lpcfg_read_string(_rctx& c) {
  std::string s;
  if (!c.reader->readString(*c._pos, s)) report_error(c, CFGLOG_STRING_EXPECTED);
  return s;
}

void lpcfg_read_port_range(_rctx& c, port_range_t& res) {
  res.min_port = lpcfg_read_port(c);
  // The dots are looked for through a copy of the position, so after a single port the real
  // position is still where the number ended. "500..600" gives 500 to 600, while "500" gives 500
  // to 500.
  const char* p = *c._pos;
  if (c.reader->skipLiteral(p, "..", 2)) {
    *c._pos = p;
    res.max_port = lpcfg_read_port(c);
    if (res.max_port < res.min_port) report_error(c, CFGLOG_IPPORT_EXPECTED);
  } else {
    res.max_port = res.min_port;
  }
}

void lpcfg_read_byte_range(_rctx& c, uint8_t& min, uint8_t& max) {
  min = static_cast<uint8_t>(lpcfg_read_uint(c, 0, 255));
  const char* p = *c._pos;
  if (c.reader->skipLiteral(p, "..", 2)) {
    *c._pos = p;
    max = static_cast<uint8_t>(lpcfg_read_uint(c, 0, 255));
    if (max < min) report_error(c, CFGLOG_RINT_EXPECTED, {"[0..255]"});
  } else {
    max = min;
  }
}

namespace {

int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

}  // namespace

// Yields the hex text in upper case, not decoded bytes; lpcfg_hex_decode does the decoding. The
// limit counts hex digits, 0 means no limit, and shorter strings pass as long as the digit count
// is even. The position and the value are both set last, after every digit has been checked.
void lpcfg_read_hexstr(_rctx& c, std::string& value, uint32_t limit) {
  // The limit also selects the message: 16 or 32 digits and 20 or 40 digits have their own texts,
  // and other limits share the general one.
  const uint16_t id = limit == 16 || limit == 32   ? CFGLOG_HEXSTR16_EXPECTED
                      : limit == 20 || limit == 40 ? CFGLOG_HEXSTR20_EXPECTED
                                                   : CFGLOG_HEXSTR_EXPECTED;
  std::string_view raw;
  const char* p = *c._pos;
  if (!c.reader->readStringRaw(p, raw) || raw.size() % 2 != 0 || (limit != 0 && raw.size() > limit))
    report_error(c, id);
  std::string out(raw);
  for (char& ch : out) {
    if (hexValue(ch) < 0) report_error(c, id);
    if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
  }
  *c._pos = p;
  value = std::move(out);
}

bool lpcfg_hex_decode(std::string_view hex, std::string& out) {
  if (hex.size() % 2) return false;
  // Decoding goes into a separate buffer, so the output keeps its old content when a digit is bad,
  // and it may even be the string that is being decoded. "1aF0" becomes the two bytes 0x1A and
  // 0xF0, and empty input succeeds with an empty result.
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  out = std::move(bytes);
  return true;
}

// Optional covers just a missing hour: the position is put back and false returned. Once an hour
// has been read, a missing colon or bad minute is an error even for an optional time.
bool lpcfg_read_time(_rctx& c, LPCFG::time_rec_t& res, bool forrange, bool optional) {
  const uint16_t id = forrange ? CFGLOG_TIME_RANGE_EXPECTED : CFGLOG_TIME_EXPECTED;
  const char* start = *c._pos;
  uint32_t hh = 0, mm = 0;
  if (!c.reader->readUint(*c._pos, true, hh, 0, 23)) {
    if (optional) {
      *c._pos = start;
      return false;
    }
    report_error(c, id);
  }
  if (!c.reader->skipChar(*c._pos, ':') || !c.reader->readUint(*c._pos, true, mm, 0, 59)) report_error(c, id);
  res.hh = static_cast<uint8_t>(hh);
  res.mm = static_cast<uint8_t>(mm);
  return true;
}

// Either end may be left out, but the dash may not. "-17:30" means 00:00 to 17:30, and "09:00-"
// means 09:00 to 24:00. Equal ends are accepted, a start later than the end is not.
void lpcfg_read_time_range(_rctx& c, LPCFG::time_rec_t& from, LPCFG::time_rec_t& to) {
  if (c.reader->skipChar(*c._pos, '-')) {
    from = {0, 0};
    lpcfg_read_time(c, to, true, false);
  } else {
    lpcfg_read_time(c, from, true, false);
    if (!c.reader->skipChar(*c._pos, '-')) report_error(c, CFGLOG_TIME_RANGE_EXPECTED);
    // 24:00 cannot be written in the policy, since hours stop at 23. It becomes 1440 minutes in
    // the schedule evaluation, which is later than any minute of the day, so the window stays open
    // until midnight.
    if (!lpcfg_read_time(c, to, true, true)) to = {24, 0};
  }
  if (from.hh > to.hh || (from.hh == to.hh && from.mm > to.mm)) report_error(c, CFGLOG_TIME_RANGE_EXPECTED);
}

bool lpcfg_read_date(_rctx& c, LPCFG::date_rec_t& res, bool forrange, bool optional) {
  const uint16_t id = forrange ? CFGLOG_DATE_RANGE_EXPECTED : CFGLOG_DATE_EXPECTED;
  const char* start = *c._pos;
  uint32_t y = 0, m = 0, d = 0;
  // The lowest year is 2000, which leaves year 0 free to mean "no date" in the ranges and in the
  // schedule evaluation.
  if (!c.reader->readUint(*c._pos, true, y, 2000, 0xFFFFFFFFu)) {
    if (optional) {
      *c._pos = start;
      return false;
    }
    report_error(c, id);
  }
  if (!c.reader->skipChar(*c._pos, '.') || !c.reader->readUint(*c._pos, true, m, 1, 12) ||
      !c.reader->skipChar(*c._pos, '.') || !c.reader->readUint(*c._pos, true, d, 1, 31))
    report_error(c, id);
  res.yyyy = y;
  res.mm = static_cast<uint8_t>(m);
  res.dd = static_cast<uint8_t>(d);
  return true;
}

namespace {

int compareDates(const LPCFG::date_rec_t& a, const LPCFG::date_rec_t& b) {
  if (a.yyyy != b.yyyy) return a.yyyy < b.yyyy ? -1 : 1;
  if (a.mm != b.mm) return a.mm < b.mm ? -1 : 1;
  if (a.dd != b.dd) return a.dd < b.dd ? -1 : 1;
  return 0;
}

}  // namespace

void lpcfg_read_date_range(_rctx& c, LPCFG::date_rec_t& from, LPCFG::date_rec_t& to) {
  if (c.reader->skipChar(*c._pos, '-')) {
    from = {};
    lpcfg_read_date(c, to, true, false);
  } else {
    lpcfg_read_date(c, from, true, false);
    if (!c.reader->skipChar(*c._pos, '-')) report_error(c, CFGLOG_DATE_RANGE_EXPECTED);
    if (!lpcfg_read_date(c, to, true, true)) to = {};
  }
  // The order is checked just when both ends were given. An open end has year 0, and comparing it
  // would make every range without an end look reversed.
  if (from.yyyy && to.yyyy && compareDates(from, to) > 0) report_error(c, CFGLOG_DATE_RANGE_EXPECTED);
}

void __lp_cfg_parse_fwproc(_rctx& c, fwproc_t& out) {
  std::string_view name;
  if (!c.reader->readIdentifier(*c._pos, name)) report_error(c, CFGLOG_FW_NAME_EXPECTED);
  if (!c.reader->skipChar(*c._pos, '<')) report_error(c, CFGLOG_FW_ARGS_EXPECTED);
  // Steps back one character from the position after the bracket, so that the stored arguments
  // begin with the '<' itself.
  const char* open = *c._pos - 1;
  if (!c.reader->waitChar(*c._pos, '>')) report_error(c, CFGLOG_FW_ARGS_EXPECTED);
  out.name.assign(name);
  out.args.assign(open, static_cast<size_t>(*c._pos - open));
}

std::string lpcfg_dn_result_text(uint32_t result) {
  static const char* const names[] = {
      "ASN_DN_OK",
      "ASN_DN_ERROR_RDN_TYPE",
      "ASN_DN_ERROR_RDN_TYPE_OID",
      "ASN_DN_ERROR_RDN_VALUE",
      "ASN_DN_ERROR_HEXSTR_SIZE",
      "ASN_DN_ERROR_HEXSTR_CHAR",
      "ASN_DN_ERROR_HEXSTR_ASN",
      "ASN_DN_ERROR_ESC_END",
      "ASN_DN_ERROR_ESC_HEXPAIR",
      "ASN_DN_ERROR_ESC_NOT_SPEC",
      "ASN_DN_ERROR_SPEC_CHAR",
      "ASN_DN_ERROR_ASN_SEQ",
      "ASN_DN_ERROR_ASN_RDN_SET",
      "ASN_DN_ERROR_ASN_SUBRDN_SEQ",
      "ASN_DN_ERROR_ASN_SUBRDN_OID",
      "ASN_DN_ERROR_ASN_SUBRDN_OID_UNKNOWN",
      "ASN_DN_ERROR_ASN_SUBRDN_VALUE",
      "ASN_DN_ERROR_ASN_SUBRDN_VALUE_T61",
      "ASN_DN_ERROR_ASN_SUBRDN_VALUE_TEXTCONV",
      "ASN_DN_ERROR_ASN_SUBRDN_VALUE_NUMERIC",
  };
  // The result packs two numbers: the code in the low 16 bits and the position in the high 16,
  // printed counting from one. 0x00040003 has code 3 and position 4, giving
  // "ASN_DN_ERROR_RDN_VALUE(pos: 5)". Position 0 adds no suffix, and a code beyond the table is
  // printed as a number.
  const uint32_t code = result & 0xFFFF, position = result >> 16;
  std::string text = code < std::size(names) ? names[code] : "unknown(" + std::to_string(code) + ")";
  if (position != 0) text += "(pos: " + std::to_string(position + 1) + ")";
  return text;
}

void X509_DN_NORMALIZE(_rctx& c, std::string& dn, std::string* der) {
  if (dn.empty()) report_error(c, CFGLOG_EMPTY_X509_DN);
  // The normalised name is built apart from the input because the error message still quotes the
  // name as written; the caller's string is replaced only on success.
  std::string out;
  const asn_dn_result_t r = printable_dn_normalize_r(dn, out, der, OID_MAP_HANDLE_DEFAULT_FILE);
  if (r.code() != 0) report_error(c, CFGLOG_BAD_X509_DN, {lpcfg_dn_result_text(r.value), dn});
  dn = std::move(out);
}

std::vector<std::string> lpcfg_function_enum_map_get_names(const emap_t& map) {
  std::vector<std::string> names;
  // Leaves out deprecated names, which are still accepted but should not be suggested in messages,
  // and the nameless rows, which carry extra values for the named row above them.
  for (uint32_t i = 0; i < map.count; ++i)
    if (map.rows[i].name && !map.rows[i].deprecated) names.emplace_back(map.rows[i].name);
  return names;
}

namespace {

std::string joinedNames(const emap_t& map) {
  std::string out;
  for (const std::string& n : lpcfg_function_enum_map_get_names(map)) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

// Returns the row index rather than the value, because lpcfg_read_trap_event has to walk on from
// the row it found. No return follows the last report_error, so the function depends on that call
// not coming back.
uint32_t lpcfg_function_enum_map_find(_rctx& c, const emap_t& map) {
  std::string_view token;
  if (!c.reader->readIdentifier(*c._pos, token)) report_error(c, CFGLOG_ENUM_EXPECTED, {joinedNames(map)});
  // Recorded before the lookup, so the token is already in the context when a warning or an error
  // about it is reported.
  c._field_rvalue = token;
  for (uint32_t i = 0; i < map.count; ++i) {
    if (map.rows[i].name && token == map.rows[i].name) {
      if (map.rows[i].deprecated) cfg::report_warning(c, CFGLOG_ENUM_DEPRECATED, {token});
      return i;
    }
  }
  report_error(c, CFGLOG_ENUM_UNKNOWN, {token, joinedNames(map)});
}

uint32_t lpcfg_read_enum(_rctx& c, const emap_t& map) { return map.rows[lpcfg_function_enum_map_find(c, map)].value; }

// Adds the day to the mask and never clears it, so the caller starts from 0 and calls once per day
// name.
void lpcfg_read_day(_rctx& c, uint8_t& days) { days |= static_cast<uint8_t>(lpcfg_read_enum(c, emap_days)); }

void lpcfg_read_trap_event(_rctx& c, std::vector<log_msg_id>& ids) {
  uint32_t i = lpcfg_function_enum_map_find(c, emap_snmp_traps);
  // One name can stand for several messages: its own row comes first, then the nameless rows
  // directly below it, up to the next named row or the end of the table. Row order in the table
  // therefore matters.
  do {
    const uint32_t v = emap_snmp_traps.rows[i].value;
    // Values above 65535 are held at 65535 instead of being cut to their low 16 bits, which could
    // turn them into the number of another message.
    ids.push_back(static_cast<log_msg_id>(v > 65535 ? 65535 : v));
    ++i;
  } while (i < emap_snmp_traps.count && !emap_snmp_traps.rows[i].name);
}

namespace {

// The local time of the given day (offset in days from the base date) at hh:mm, calendar fields normalised.
time_t localMoment(const struct tm& base, int dayOffset, int hh, int mm) {
  struct tm t {};
  t.tm_year = base.tm_year;
  t.tm_mon = base.tm_mon;
  // The day may run past the end of the month, and mktime carries it over: April 30 plus 3 is day
  // 33, which becomes May 3.
  t.tm_mday = base.tm_mday + dayOffset;
  t.tm_hour = hh;
  t.tm_min = mm;
  t.tm_sec = 0;
  // Lets mktime decide whether summer time applies on the target day, which may differ from the
  // base day when the clocks change in between.
  t.tm_isdst = -1;
  return mktime(&t);
}

LPCFG::date_rec_t dateOf(const struct tm& t) {
  return {static_cast<uint32_t>(t.tm_year + 1900), static_cast<uint8_t>(t.tm_mon + 1), static_cast<uint8_t>(t.tm_mday)};
}

}  // namespace

// Tells whether the schedule is active now and lowers nextChange to the moment its state next
// changes. nextChange is shared over several calls: 0 means none known yet, and a later moment
// never replaces an earlier one, so the caller sets it to 0 before the first schedule.
bool lpcfg_schedule_active(const LPCFG::schedule_t& s, time_t now, int64_t& nextChange) {
  if ((s.days & 0x7F) == 0) return false;
  struct tm today {};
  if (!localtime_r(&now, &today)) return false;
  const LPCFG::date_rec_t todayDate = dateOf(today);
  if (s.end_date.yyyy && compareDates(todayDate, s.end_date) > 0) return false;
  struct tm ref = today;
  time_t refTime = now;
  bool notStarted = false;
  // Before the start date the search runs from midnight of that date instead of from now, so the
  // days until then are not stepped through.
  if (s.start_date.yyyy && compareDates(s.start_date, todayDate) > 0) {
    struct tm sd {};
    // The year is capped before the conversion so that a huge value from the policy still fits an
    // int.
    sd.tm_year = static_cast<int>(s.start_date.yyyy > 1000000 ? 1000000 : s.start_date.yyyy) - 1900;
    sd.tm_mon = s.start_date.mm - 1;
    sd.tm_mday = s.start_date.dd;
    sd.tm_isdst = -1;
    refTime = mktime(&sd);
    if (refTime == static_cast<time_t>(-1) || !localtime_r(&refTime, &ref)) return false;
    notStarted = true;
  }
  const int refMinutes = ref.tm_hour * 60 + ref.tm_min;
  const int startMinutes = s.start_time.hh * 60 + s.start_time.mm;
  const int endMinutes = s.end_time.hh * 60 + s.end_time.mm;
  bool active = false;
  time_t change = 0;
  bool found = false;
  // Bit 0 of the mask is Sunday, as in tm_wday. Eight days are tried because today's window may be
  // over and the same weekday next week the next one. With Monday alone and 09:00 to 17:00, Monday
  // 18:00 finds nothing at d = 0 and takes 09:00 at d = 7.
  for (int d = 0; d <= 7 && !found; ++d) {
    if (!(s.days & (1u << ((ref.tm_wday + d) % 7)))) continue;
    if (d > 0) {
      change = localMoment(ref, d, s.start_time.hh, s.start_time.mm);
      found = true;
    } else if (startMinutes > refMinutes) {
      change = localMoment(ref, 0, s.start_time.hh, s.start_time.mm);
      found = true;
    } else if (notStarted) {
      // The window opens no later than the first moment of the start date, so the change is that
      // moment. Without this case the next branch would call a schedule active that has not begun.
      change = refTime;
      found = true;
    } else if (endMinutes > refMinutes) {
      active = true;
      change = localMoment(ref, 0, s.end_time.hh, s.end_time.mm);
      found = true;
    }
  }
  if (!found) return false;
  if (s.end_date.yyyy && change != static_cast<time_t>(-1)) {
    struct tm ct {};
    localtime_r(&change, &ct);
    // A change after the end date is not a real one. An inactive schedule will not open again, so
    // nothing is reported; an active one ends at midnight after its last day, hence the day plus
    // one below.
    if (compareDates(dateOf(ct), s.end_date) > 0) {
      if (!active) return false;
      struct tm ed {};
      ed.tm_year = static_cast<int>(s.end_date.yyyy > 1000000 ? 1000000 : s.end_date.yyyy) - 1900;
      ed.tm_mon = s.end_date.mm - 1;
      ed.tm_mday = s.end_date.dd + 1;
      ed.tm_isdst = -1;
      change = mktime(&ed);
    }
  }
  if (change != static_cast<time_t>(-1) && (nextChange == 0 || nextChange > change)) nextChange = change;
  return active;
}
