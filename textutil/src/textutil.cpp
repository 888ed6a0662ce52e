// Times, log levels, hexadecimal, IPv4/IPv6 texts, strict numbers and inline text buffers.
#include <textutil/textutil.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <span>

#include <wire/hex.h>

#include <wire/bytes.h>

namespace {

constexpr uint64_t kMaxYear = (uint64_t{1} << 24) - 1;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One "%u" of sscanf without its sign and wrap-around: blanks, then digits up to the limit.
const char* readUnsigned(const char* p, uint64_t limit, uint64_t* value) {
  while (isSpace(*p)) ++p;
  if (!isDigit(*p)) return nullptr;
  uint64_t v = 0;
  while (isDigit(*p)) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > limit) return nullptr;
    ++p;
  }
  *value = v;
  return p;
}

struct Fields {
  unsigned second, minute, hour, day, month0;
  uint64_t year;
};

Fields unpack(PackedTime t) {
  return {static_cast<unsigned>(t & 0xFF),         static_cast<unsigned>((t >> 8) & 0xFF),
          static_cast<unsigned>((t >> 16) & 0xFF), static_cast<unsigned>((t >> 24) & 0xFF),
          static_cast<unsigned>((t >> 32) & 0xFF), t >> 40};
}

bool toTm(PackedTime t, struct tm* out) {
  if (!packed_time_valid(t)) return false;
  const Fields f = unpack(t);
  std::memset(out, 0, sizeof *out);
  out->tm_sec = static_cast<int>(f.second);
  out->tm_min = static_cast<int>(f.minute);
  out->tm_hour = static_cast<int>(f.hour);
  out->tm_mday = static_cast<int>(f.day);
  out->tm_mon = static_cast<int>(f.month0);
  out->tm_year = static_cast<int>(f.year) - 1900;
  return true;
}

__attribute__((format(strftime, 1, 0))) std::string formatTm(const char* format, const struct tm& parts) {
  char buffer[255];
  // g++ checks the literal formats at the callers (the attribute above) but not a forwarded one to strftime.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
#pragma GCC diagnostic pop
  return std::string(buffer, n);
}

}  // namespace

// ---- Times, log levels, hexadecimal ---------------------------------------------------------------------

void time_append_ctime(time_t t, std::string& out) {
  // ctime's names are English whatever LC_TIME says, so they do not come from strftime.
  static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[64];
  struct tm parts;
  // ctime_r overflows its 26-byte contract for years beyond four digits, so the text is built from the parts.
  if (!localtime_r(&t, &parts) || parts.tm_year + 1900 < 0 || parts.tm_year + 1900 > 9999 || parts.tm_wday < 0 ||
      parts.tm_wday > 6 || parts.tm_mon < 0 || parts.tm_mon > 11 ||
      std::snprintf(buffer, sizeof buffer, "%s %s %2d %02d:%02d:%02d %d", kDays[parts.tm_wday], kMonths[parts.tm_mon],
                    parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, parts.tm_year + 1900) != 24) {
    out.append("Bad time");
    return;
  }
  out.append(buffer, 24);
}

const char* time_format_local(int64_t seconds, time_text_t& out) {
  static const char kNoTime[] = "0000.00.00 00:00:00";
  out.text = kNoTime;
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  if (static_cast<int64_t>(t) != seconds || !localtime_r(&t, &parts)) return out.text;
  // A year beyond four digits would make the text longer than the column; treat it as unconvertible.
  if (parts.tm_year + 1900 < 0 || parts.tm_year + 1900 > 9999) return out.text;
  if (std::strftime(out.buffer, sizeof out.buffer, "%Y.%m.%d %H:%M:%S", &parts) != 19) return out.text;
  out.text = out.buffer;
  return out.text;
}

bool packed_time_valid(PackedTime t) {
  if (t == kNoPackedTime) return false;
  const Fields f = unpack(t);
  // Second 60 is a leap second, which certificate times may carry; timegm counts it as the next minute's first.
  return f.year >= 1900 && f.year <= kMaxYear && f.month0 <= 11 && f.day >= 1 && f.day <= 31 && f.hour <= 23 &&
         f.minute <= 59 && f.second <= 60;
}

PackedTime packed_time_parse(const char* text) {
  if (!text) return kNoPackedTime;
  uint64_t v[6];
  const char* p = text;
  // The separators of "%u.%u.%u %u:%u:%u": a blank in the format matches any run of blanks, even none.
  static const char kAfter[6] = {'.', '.', ' ', ':', ':', 0};
  for (int i = 0; i < 6; ++i) {
    p = readUnsigned(p, 0xFFFFFFFFu, &v[i]);
    if (!p) return kNoPackedTime;
    if (kAfter[i] == ' ') {
      while (isSpace(*p)) ++p;
    } else if (kAfter[i]) {
      if (*p != kAfter[i]) return kNoPackedTime;
      ++p;
    }
  }
  const uint64_t year = v[0], month = v[1], day = v[2], hour = v[3], minute = v[4], second = v[5];
  if (year < 1900 || year > kMaxYear || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 59)
    return kNoPackedTime;
  return (year << 40) | ((month - 1) << 32) | (day << 24) | (hour << 16) | (minute << 8) | second;
}

void packed_time_format_dotted(PackedTime t, std::string& out) {
  struct tm parts;
  out = toTm(t, &parts) ? formatTm("%Y.%m.%d %H:%M:%S GMT", parts) : "0000.00.00 00:00:00";
}

void packed_time_format_iso(PackedTime t, std::string& out) {
  struct tm parts;
  out = toTm(t, &parts) ? formatTm("%Y-%m-%dT%H:%M:%S", parts) : "0000-00-00T00:00:00";
}

void packed_time_append_gmt(PackedTime t, std::string& out) {
  struct tm parts;
  out.append(toTm(t, &parts) ? formatTm("%d.%m.%Y %H:%M:%S GMT", parts) : "Error time");
}

time_t packed_time_to_time_t(PackedTime t) {
  struct tm parts;
  if (!toTm(t, &parts)) return static_cast<time_t>(-1);
  return timegm(&parts);
}

void packed_time_append_local(PackedTime t, std::string& out) {
  struct tm parts;
  if (!toTm(t, &parts)) {
    out.append("Error time");
    return;
  }
  struct tm utc = parts;
  const time_t seconds = timegm(&utc);
  if (seconds == static_cast<time_t>(-1) && !(parts.tm_year == 69 && parts.tm_mon == 11 && parts.tm_mday == 31 &&
                                              parts.tm_hour == 23 && parts.tm_min == 59 && parts.tm_sec == 59)) {
    out.append(formatTm("%d.%m.%Y %H:%M:%S GMT", parts));
    return;
  }
  struct tm local;
  if (!localtime_r(&seconds, &local)) {
    out.append(formatTm("%d.%m.%Y %H:%M:%S UTC", parts));
    return;
  }
  out.append(formatTm("%d.%m.%Y %H:%M:%S", local));
}

const char* log_level_name(uint32_t level, const char* otherwise) {
  switch (level) {
    case 0:
      return "DISABLED";
    case 1:
      return "EVENTS";
    case 2:
      return "DETAILS";
    case 3:
      return "VERBOSE";
    default:
      return otherwise;
  }
}

void hex_write_upper(const void* bytes, size_t n, char* out, char separator) {
  wire::write_hex(std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), n), out, wire::HexCase::Upper,
                  separator);
}

void hex_append_upper(const void* bytes, size_t n, std::string& out, char separator) {
  if (n == 0) return;
  const size_t start = out.size();
  out.resize(start + (separator ? 3 * n - 1 : 2 * n));
  hex_write_upper(bytes, n, out.data() + start, separator);
}

// ---- IPv4 -----------------------------------------------------------------------------------------------

void ip4_addrinfo_open(ip4_addrinfo_t* it, const char* host) {
  it->list = it->cursor = nullptr;
  if (!host) return;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0) return;
  it->list = it->cursor = list;
}

bool ip4_addrinfo_failed(const ip4_addrinfo_t* it) { return it->list == nullptr; }

bool ip4_addrinfo_next(ip4_addrinfo_t* it, uint32_t* address) {
  while (it->cursor) {
    const addrinfo* entry = it->cursor;
    it->cursor = it->cursor->ai_next;
    if (entry->ai_family != AF_INET || !entry->ai_addr || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in sin;
    std::memcpy(&sin, entry->ai_addr, sizeof sin);
    const uint32_t a = ntohl(sin.sin_addr.s_addr);
    if (a) {
      *address = a;
      return true;
    }
  }
  return false;
}

void ip4_addrinfo_close(ip4_addrinfo_t* it) {
  if (it->list) freeaddrinfo(it->list);
  it->list = it->cursor = nullptr;
}

#define IP4_PARTS(a) (a) >> 24, ((a) >> 16) & 0xFF, ((a) >> 8) & 0xFF, (a)&0xFF

char* ip4_to_str(uint32_t a, char buffer[16]) {
  std::snprintf(buffer, 16, "%u.%u.%u.%u", IP4_PARTS(a));
  return buffer;
}

uint32_t ip4_mask_prefix_length(uint32_t mask) { return mask ? 32u - static_cast<uint32_t>(__builtin_ctz(mask)) : 0u; }

char* ip4_mask_to_str(uint32_t mask, char buffer[16], bool prefixForm) {
  if (prefixForm)
    std::snprintf(buffer, 16, "/%u", ip4_mask_prefix_length(mask));
  else
    std::snprintf(buffer, 16, "%u.%u.%u.%u", IP4_PARTS(mask));
  return buffer;
}

char* ip4_subnet_to_str(uint32_t a, uint32_t mask, char buffer[32], bool prefixForm) {
  if (prefixForm)
    std::snprintf(buffer, 32, "%u.%u.%u.%u/%u", IP4_PARTS(a), ip4_mask_prefix_length(mask));
  else
    std::snprintf(buffer, 32, "%u.%u.%u.%u/%u.%u.%u.%u", IP4_PARTS(a), IP4_PARTS(mask));
  return buffer;
}

char* ip4_range_to_str(uint32_t low, uint32_t high, char buffer[33], bool prefixForm) {
  uint32_t mask;
  if (high == 0 || high == low)
    std::snprintf(buffer, 33, "%u.%u.%u.%u", IP4_PARTS(low));
  else if (ip4_range_to_mask(low, high, &mask))
    ip4_subnet_to_str(low, mask, buffer, prefixForm);
  else
    std::snprintf(buffer, 33, "%u.%u.%u.%u..%u.%u.%u.%u", IP4_PARTS(low), IP4_PARTS(high));
  return buffer;
}

#undef IP4_PARTS

namespace {

// The four parts of a dotted address from p, never reading at or past end. Null when they are not there.
const char* parseDotted(const char* p, const char* end, uint32_t* address) {
  uint32_t a = 0;
  for (int part = 0; part < 4; ++part) {
    if (part) {
      if (p >= end || *p != '.') return nullptr;
      ++p;
    }
    if (p >= end || !isDigit(*p)) return nullptr;
    uint32_t v = 0;
    while (p < end && isDigit(*p)) {
      v = v * 10 + static_cast<uint32_t>(*p - '0');
      if (v > 255) return nullptr;
      ++p;
    }
    a = (a << 8) | v;
  }
  *address = a;
  return p;
}

const char* cstrEnd(const char* s) { return s + std::strlen(s); }

bool contiguous(uint32_t mask) {
  const uint32_t inverse = ~mask;
  return (inverse & (inverse + 1)) == 0;
}

// Digits only, at least one, nothing after, value at most limit.
bool strictNumber(const char* p, const char* end, uint32_t limit, uint32_t* value) {
  if (p >= end) return false;
  uint32_t v = 0;
  for (; p < end; ++p) {
    if (!isDigit(*p)) return false;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    if (v > limit) return false;
  }
  *value = v;
  return true;
}

uint32_t prefixMask(uint32_t prefix) { return prefix == 0 ? 0u : ~0u << (32 - prefix); }

}  // namespace

uint32_t ip4_from_str(const char* text) {
  if (!text) return 0;
  const char* end = cstrEnd(text);
  uint32_t a;
  const char* p = parseDotted(text, end, &a);
  return p && p == end ? a : 0;
}

const char* ip4_parse_prefix(const char* text, uint32_t* address) {
  if (!text) return nullptr;
  return parseDotted(text, cstrEnd(text), address);
}

const char* ip4_parse_span(text_span_t span, uint32_t* address) {
  if (!span.pos || span.end < span.pos) return nullptr;
  return parseDotted(span.pos, span.end, address);
}

bool is_dotted_number(const char* text) {
  if (!text || !*text) return false;
  bool dot = false;
  for (const char* p = text; *p; ++p) {
    if (*p == '.')
      dot = true;
    else if (!isDigit(*p))
      return false;
  }
  return dot;
}

bool ip4_range_from_str(const char* text, uint32_t* low, uint32_t* high) {
  if (!text) return false;
  const char* end = cstrEnd(text);
  uint32_t a;
  const char* p = parseDotted(text, end, &a);
  if (!p) return false;
  if (p == end) {
    *low = *high = a;
    return true;
  }
  uint32_t mask;
  if (p[0] == '.' && p[1] == '.') {
    uint32_t b;
    if (!ip4_parse_prefix(p + 2, &b) || b < a) return false;
    *low = a;
    *high = b;
    return true;
  }
  if (p[0] == '/' && isDigit(p[1])) {
    const char* q = p + 1;
    while (isDigit(*q)) ++q;
    if (*q == '.') {
      if (!ip4_parse_prefix(p + 1, &mask) || !contiguous(mask)) return false;
    } else {
      uint32_t prefix;
      if (*q != 0 || !strictNumber(p + 1, q, 32, &prefix)) return false;
      mask = prefixMask(prefix);
    }
  } else if (p[0] == ':') {
    if (!ip4_parse_prefix(p + 1, &mask) || !contiguous(mask)) return false;
  } else {
    return false;
  }
  *low = a & mask;
  *high = a | ~mask;
  return true;
}

bool ip4_range_from_span(const char* text, size_t length, uint32_t* low, uint32_t* high) {
  if (!text) return false;
  const char* end = text + length;
  const char* sep = text;
  while (sep < end && *sep != '/' && !(*sep == '.' && sep + 1 < end && sep[1] == '.')) ++sep;
  uint32_t a;
  if (!ip4_parse_span({text, sep}, &a)) return false;
  if (sep == end) {
    *low = *high = a;
    return true;
  }
  uint32_t mask;
  if (*sep == '.') {
    uint32_t b;
    const char* after = parseDotted(sep + 2, end, &b);
    // A reversed range would not mean what the text says.
    if (after != end || b < a) return false;
    *low = a;
    *high = b;
    return true;
  }
  uint32_t prefix;
  if (strictNumber(sep + 1, end, 32, &prefix)) {
    mask = prefixMask(prefix);
  } else {
    const char* after = parseDotted(sep + 1, end, &mask);
    if (after != end || !contiguous(mask)) return false;
  }
  *low = a & mask;
  *high = a | ~mask;
  return true;
}

bool ip4_range_is_subnet(uint32_t low, uint32_t high) {
  const uint32_t x = low ^ high;
  return (x & (x + 1)) == 0 && (low & x) == 0;
}

bool ip4_range_to_mask(uint32_t low, uint32_t high, uint32_t* mask) {
  if (!ip4_range_is_subnet(low, high)) return false;
  *mask = ~(low ^ high);
  return true;
}

void ip4_common_prefix(uint32_t a, uint32_t b, uint32_t* network, uint32_t* mask) {
  const uint32_t x = a ^ b;
  const uint32_t m = x ? prefixMask(static_cast<uint32_t>(__builtin_clz(x))) : ~0u;
  *network = a & m;
  *mask = m;
}

// ---- IPv6 -----------------------------------------------------------------------------------------------

bool ip6_group_from_hex(const char* begin, const char* end, uint8_t out[2]) {
  if (begin == end) return true;
  if (end < begin || end - begin > 4) return false;
  uint32_t v = 0;
  for (const char* p = begin; p < end; ++p) {
    const int h = wire::hex_digit(*p);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
  return true;
}

namespace {

// Colon-separated non-empty groups of [p, end) into out; false on an empty group or too many.
bool readGroups(const char* p, const char* end, uint16_t* out, size_t room, size_t* count) {
  *count = 0;
  if (p == end) return true;
  for (;;) {
    const char* q = p;
    while (q < end && *q != ':') ++q;
    if (q == p || *count == room) return false;
    uint8_t bytes[2];
    if (!ip6_group_from_hex(p, q, bytes)) return false;
    out[(*count)++] = wire::load_be16(bytes);
    if (q == end) return true;
    p = q + 1;
  }
}

}  // namespace

bool ip6_from_str(const char* text, size_t length, uint16_t groups[8]) {
  if (!text) return false;
  const char* p = text;
  const char* end = text + length;
  if (p == end) {
    for (int i = 0; i < 8; ++i) groups[i] = 0;
    return true;
  }
  if (*p == '[') {
    if (end - p < 2 || end[-1] != ']') return false;
    ++p;
    --end;
  }
  if (p == end) return false;
  // "::" may appear once and stands for at least one zero group.
  const char* gap = nullptr;
  for (const char* q = p; q + 1 < end; ++q) {
    if (q[0] == ':' && q[1] == ':') {
      if (gap) return false;
      gap = q;
    }
  }
  uint16_t head[8], tail[8];
  size_t nHead = 0, nTail = 0;
  if (!gap) {
    if (!readGroups(p, end, head, 8, &nHead) || nHead != 8) return false;
  } else {
    if (!readGroups(p, gap, head, 7, &nHead) || !readGroups(gap + 2, end, tail, 7, &nTail) || nHead + nTail > 7)
      return false;
  }
  for (size_t i = 0; i < 8; ++i) groups[i] = 0;
  for (size_t i = 0; i < nHead; ++i) groups[i] = head[i];
  for (size_t i = 0; i < nTail; ++i) groups[8 - nTail + i] = tail[i];
  return true;
}

char* ip6_to_str(const uint8_t address[16], char buffer[65]) {
  if (!inet_ntop(AF_INET6, address, buffer, 65)) std::snprintf(buffer, 65, "%s", "<IPv6 not supported>");
  return buffer;
}

void ip6_mask_from_prefix(uint8_t prefix, uint32_t mask[4]) {
  uint32_t remaining = prefix > 128 ? 128 : prefix;
  for (int i = 0; i < 4; ++i) {
    const uint32_t bits = remaining >= 32 ? 32 : remaining;
    mask[i] = htonl(bits == 32 ? ~0u : prefixMask(bits));
    remaining -= bits;
  }
}

uint32_t ip6_prefix_from_mask(const uint32_t mask[4]) {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (mask[i] == ~0u) {
      n += 32;
      continue;
    }
    return n + ip4_mask_prefix_length(ntohl(mask[i]));
  }
  return n;
}

void ip6_range_from_mask(const uint8_t address[16], const uint32_t mask[4], uint8_t low[16], uint8_t high[16]) {
  uint8_t m[16];
  std::memcpy(m, mask, 16);
  for (int i = 0; i < 16; ++i) {
    low[i] = static_cast<uint8_t>(address[i] & m[i]);
    high[i] = static_cast<uint8_t>(address[i] | ~m[i]);
  }
}

void ip6_high_from_mask(const uint8_t address[16], const uint32_t mask[4], uint8_t high[16]) {
  uint8_t m[16];
  std::memcpy(m, mask, 16);
  for (int i = 0; i < 16; ++i) high[i] = static_cast<uint8_t>(address[i] | ~m[i]);
}

void ip6_range_from_prefix(const uint8_t address[16], uint8_t prefix, uint8_t low[16], uint8_t high[16]) {
  uint32_t mask[4];
  ip6_mask_from_prefix(prefix, mask);
  ip6_range_from_mask(address, mask, low, high);
}

bool ip6_range_to_mask(const uint8_t low[16], const uint8_t high[16], uint32_t mask[4]) {
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    uint32_t l, h;
    std::memcpy(&l, low + 4 * i, 4);
    std::memcpy(&h, high + 4 * i, 4);
    const uint32_t m = ~(l ^ h);
    mask[i] = m;
    const uint32_t inverse = ntohl(~m);
    if ((l & ~m) != 0 || (inverse & (inverse + 1)) != 0) ok = false;
  }
  return ok;
}

// ---- Numbers --------------------------------------------------------------------------------------------

namespace {

template <class T>
bool numberFromStr(const char* text, uint32_t limit, T* value) {
  if (!text) return false;
  uint32_t v;
  if (!strictNumber(text, cstrEnd(text), limit, &v)) return false;
  *value = static_cast<T>(v);
  return true;
}

template <class T>
bool rangeFromStr(const char* text, uint32_t limit, T* low, T* high) {
  if (!text) return false;
  const char* end = cstrEnd(text);
  const char* dots = std::strstr(text, "..");
  uint32_t a, b;
  if (!dots) {
    if (!strictNumber(text, end, limit, &a)) return false;
    b = a;
  } else if (!strictNumber(text, dots, limit, &a) || !strictNumber(dots + 2, end, limit, &b) || b < a) {
    return false;
  }
  *low = static_cast<T>(a);
  *high = static_cast<T>(b);
  return true;
}

}  // namespace

bool u16_from_str(const char* text, uint16_t* value) { return numberFromStr(text, 65535, value); }
bool u16_range_from_str(const char* text, uint16_t* low, uint16_t* high) {
  return rangeFromStr(text, 65535, low, high);
}
bool u8_from_str(const char* text, uint8_t* value) { return numberFromStr(text, 255, value); }
bool u8_range_from_str(const char* text, uint8_t* low, uint8_t* high) { return rangeFromStr(text, 255, low, high); }

// ---- Inline text buffers --------------------------------------------------------------------------------

template <size_t N>
TextBufWriter<N>& TextBufWriter<N>::putUint(uint32_t value) {
  buf->resize(cursor + 16);
  const int n = std::snprintf(reinterpret_cast<char*>(buf->data + cursor), 16, "%u", value);
  // A failed print must not leave the 16 scratch bytes counted as text.
  if (n <= 0) {
    buf->resize(cursor);
    return *this;
  }
  buf->resize(cursor + static_cast<uint64_t>(n));
  cursor = buf->length;
  return *this;
}

template class TextBufWriter<512>;
template class TextBufWriter<128>;

// ---- XML texts ---------------------------------------------------------------------------------------

namespace {

// Length of the valid UTF-8 sequence at text[i] that XML 1.0 allows, 0 when there is none.
size_t xml_char_length(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
  size_t n;
  uint32_t code;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2, code = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3, code = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4, code = c & 0x07;
  else
    return 0;
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(i + k) & 0x3F);
  }
  const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[n] || code > 0x10FFFF) return 0;                                   // overlong or beyond Unicode
  if ((code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF) return 0;  // not XML characters
  return n;
}

}  // namespace

size_t utf8_cut(const char* text, size_t limit) {
  for (size_t back = 0; back <= 3 && back <= limit; ++back)
    if ((static_cast<unsigned char>(text[limit - back]) & 0xC0) != 0x80) return limit - back;
  return limit;
}

std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = xml_char_length(text, i);
    if (n == 0) {
      out += '?';
      ++i;
      continue;
    }
    if (n == 1) {
      switch (text[i]) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        case '\t':
          out += "&#9;";
          break;  // a parser would turn the raw white space of a value into blanks
        case '\n':
          out += "&#10;";
          break;
        case '\r':
          out += "&#13;";
          break;
        default:
          out += text[i];
      }
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out;
}
