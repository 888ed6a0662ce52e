// UTF-8 counting, walking, conversion, case folding, comparison and search.
#include <basecore/utf8.h>

#include <basecore/chartables.h>

#include <cstring>

namespace {

inline unsigned char ub(char c) { return static_cast<unsigned char>(c); }
inline bool is_cont(char c) { return (ub(c) & 0xC0) == 0x80; }
inline size_t unit_size(char16_t u) { return u < 0x80 ? 1 : u < 0x800 ? 2 : 3; }
inline char16_t fold16(char16_t u) { return chr_upper_table_utf16[u]; }

}  // namespace

// ---- Counting and walking ----

size_t strlen_utf8(const char* begin, const char* end) {
  size_t n = 0;
  for (const char* s = begin; s && s < end; ++s) n += !is_cont(*s);
  return n;
}

size_t strlen_utf8(const char* text) {
  size_t n = 0;
  for (const char* s = text; s && *s; ++s) n += !is_cont(*s);
  return n;
}

size_t strlen_utf8(const char16_t* first, const char16_t* last) {
  size_t n = 0;
  for (const char16_t* s = first; s && s < last; ++s) n += unit_size(*s);
  return n;
}

size_t strlen_utf8(const char16_t* wtext) {
  size_t n = 0;
  for (const char16_t* s = wtext; s && *s; ++s) n += unit_size(*s);
  return n;
}

const char* strchk_utf8(const char* p, size_t len) {
  if (!p) return nullptr;
  const char* end = p + len;
  for (const char* s = p; s < end;) {
    unsigned char c = ub(*s);
    if (c < 0x80) {
      ++s;
      continue;
    }
    if (c >= 0xF0 || c < 0xC0) return s;
    size_t need = c < 0xE0 ? 1 : 2;
    if (static_cast<size_t>(end - s) <= need) return s;
    for (size_t i = 1; i <= need; ++i) {
      if (!is_cont(s[i])) return s + i;
    }
    s += need + 1;
  }
  return nullptr;
}

const char* chrpass_utf8(const char* p, const char* end) {
  if (!p || p >= end) return end;
  const char* s = p + 1;
  while (s < end && is_cont(*s)) ++s;
  return s;
}

const char* chrback_utf8(const char* begin, const char* p) {
  if (!begin || p <= begin) return begin;
  const char* s = p - 1;
  while (s > begin && is_cont(*s)) --s;
  return s;
}

const char* getch_utf8(char16_t& unit, const char* p, const char* end) {
  if (!p) return nullptr;
  if (p >= end) {
    unit = 0xFFFF;
    return p;
  }
  unsigned char c = ub(*p++);
  if (c < 0x80) {
    unit = c;
    return p;
  }
  unsigned u = c & 0x1F;
  while (p < end && is_cont(*p)) u = ((u << 6) | (ub(*p++) & 0x3F)) & 0xFFFF;
  unit = static_cast<char16_t>(u);
  return p;
}

char* putch_utf8(char16_t unit, char* out, char* end) {
  if (!out || out >= end) return out;
  unsigned char bytes[3];
  size_t n;
  if (unit < 0x80) {
    bytes[0] = static_cast<unsigned char>(unit);
    n = 1;
  } else if (unit < 0x800) {
    bytes[0] = static_cast<unsigned char>(0xC0 | (unit >> 6));
    bytes[1] = static_cast<unsigned char>(0x80 | (unit & 0x3F));
    n = 2;
  } else {
    bytes[0] = static_cast<unsigned char>(0xE0 | (unit >> 12));
    bytes[1] = static_cast<unsigned char>(0x80 | ((unit >> 6) & 0x3F));
    bytes[2] = static_cast<unsigned char>(0x80 | (unit & 0x3F));
    n = 3;
  }
  for (size_t i = 0; i < n && out < end; ++i) *out++ = static_cast<char>(bytes[i]);
  return out;
}

// ---- Conversion ----

void utf16_to_utf8(const char16_t* first, const char16_t* last, char* out, char* outend) {
  if (!first) return;
  for (const char16_t* s = first; s < last && out < outend; ++s) out = putch_utf8(*s, out, outend);
}

void utf8_to_utf16(const char* p, const char* end, char16_t* first, char16_t* last) {
  if (!p || !first) return;
  while (p < end && first < last) p = getch_utf8(*first++, p, end);
}

char* strnew(const char16_t* first, const char16_t* last) {
  if (!first) return nullptr;
  size_t len = strlen_utf8(first, last);
  char* text = new char[len + 1];
  utf16_to_utf8(first, last, text, text + len);
  text[len] = 0;
  return text;
}

char16_t* strnew16(const char* p, const char* end) {
  if (!p) return nullptr;
  size_t count = strlen_utf8(p, end);
  char16_t* text = new char16_t[count + 1];
  // A malformed text may decode to fewer units than counted: the rest stays zero.
  std::memset(text, 0, (count + 1) * sizeof(char16_t));
  utf8_to_utf16(p, end, text, text + count);
  return text;
}

// ---- Case and comparison ----

namespace {

// Rewrites each character whose counterpart has the same encoded length; a character whose bytes are
// not the plain encoding of its unit (overlong, four-byte, cut) is left as it is.
void map_utf8(char* p, char* end, const char16_t* table) {
  if (!p) return;
  while (p < end) {
    char16_t unit = 0;
    char* next = const_cast<char*>(getch_utf8(unit, p, end));
    size_t len = static_cast<size_t>(next - p);
    char16_t mapped = table[unit];
    if (mapped != unit && unit_size(unit) == len && unit_size(mapped) == len) {
      char plain[3];
      putch_utf8(unit, plain, plain + 3);
      if (std::memcmp(plain, p, len) == 0) putch_utf8(mapped, p, next);
    }
    p = next;
  }
}

// Start of the character that holds p. Stray continuation bytes behind an ASCII byte form a
// character of their own: decoding must always move past p, or the comparison would never end.
const char* char_start(const char* begin, const char* p) {
  const char* s = p;
  while (s > begin && is_cont(*s)) --s;
  if (s < p && ub(*s) < 0x80) ++s;
  return s;
}

}  // namespace

void strup_utf8(char* p, char* end) { map_utf8(p, end, chr_upper_table_utf16); }
void strlw_utf8(char* p, char* end) { map_utf8(p, end, chr_lower_table_utf16); }

int strcmp_i_utf8(const char* abegin, const char* aend, const char* bbegin, const char* bend) {
  if (!abegin) abegin = aend = empty_string;
  if (!bbegin) bbegin = bend = empty_string;
  bool aempty = aend <= abegin, bempty = bend <= bbegin;
  if (aempty) return bempty ? 0 : -1;
  if (bempty) return 1;
  const char* a = abegin;
  const char* b = bbegin;
  while (a < aend && b < bend) {
    if (*a == *b) {
      ++a;
      ++b;
      continue;
    }
    if (ub(*a) < 0x80 && ub(*b) < 0x80) {
      unsigned char fa = chr_upper_table_ascii[ub(*a)], fb = chr_upper_table_ascii[ub(*b)];
      if (fa != fb) return fa > fb ? 1 : -1;
      ++a;
      ++b;
      continue;
    }
    // Back to the starts of the current characters, so the whole characters are compared.
    a = char_start(abegin, a);
    b = char_start(bbegin, b);
    char16_t ua = 0, ubv = 0;
    a = getch_utf8(ua, a, aend);
    b = getch_utf8(ubv, b, bend);
    ua = fold16(ua);
    ubv = fold16(ubv);
    if (ua != ubv) return ua > ubv ? 1 : -1;
  }
  if (a >= aend) return b >= bend ? 0 : -1;
  return 1;
}

const char* strfind_i_utf8(const char* hbegin, const char* hend, const char* nbegin, const char* nend) {
  if (!hbegin || !nbegin || nend <= nbegin) return hend;
  if (hend <= hbegin || nend - nbegin > hend - hbegin) return nullptr;
  char16_t first = 0;
  const char* nrest = getch_utf8(first, nbegin, nend);
  first = fold16(first);
  size_t rest = static_cast<size_t>(nend - nrest);
  const char* stop = hend - rest;
  for (const char* s = hbegin; s < stop;) {
    char16_t unit = 0;
    const char* next = getch_utf8(unit, s, hend);
    if (fold16(unit) == first) {
      if (rest == 0) return s;
      // The haystack part compared is cut at hend: a character may have run past stop.
      const char* hrest_end = static_cast<size_t>(hend - next) < rest ? hend : next + rest;
      if (strcmp_i_utf8(next, hrest_end, nrest, nend) == 0) return s;
    }
    s = next;
  }
  return nullptr;
}
