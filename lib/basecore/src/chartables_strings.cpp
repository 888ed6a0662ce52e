// Byte-string primitives: comparison, search, copy, case conversion and the buffer growth rule.
#include <basecore/chartables.h>

#include <climits>
#include <cstring>

namespace {

inline unsigned char fold(char c) { return chr_upper_table_ascii[static_cast<unsigned char>(c)]; }
inline unsigned char ub(char c) { return static_cast<unsigned char>(c); }
inline int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }
inline bool is_path_separator(char c) { return c == '/' || c == ':' || c == '\\'; }

}  // namespace

// ---- Comparison and equality ----

int strcmp0(const char* a, const char* b) {
  if (!a) a = empty_string;
  if (!b) b = empty_string;
  for (;; ++a, ++b) {
    if (*a != *b) return ub(*a) < ub(*b) ? -1 : 1;
    if (!*a) return 0;
  }
}

int strcompare(const char* a, size_t alen, const char* b, size_t blen) {
  size_t common = alen < blen ? alen : blen;
  if (common) {
    if (*a != *b) return ub(*a) < ub(*b) ? -1 : 1;
    if (int r = std::memcmp(a, b, common)) return sign(r);
  }
  return alen == blen ? 0 : alen < blen ? -1 : 1;
}

bool streq(const char* a, size_t alen, const char* b, size_t blen) {
  return alen == blen && (alen == 0 || std::memcmp(a, b, alen) == 0);
}

int strcmp_i_ascii(const char* abegin, const char* aend, const char* bbegin, const char* bend) {
  if (!abegin) abegin = aend = empty_string;
  if (!bbegin) bbegin = bend = empty_string;
  bool aempty = aend <= abegin, bempty = bend <= bbegin;
  if (aempty) return bempty ? 0 : -1;
  if (bempty) return 1;
  const char* a = abegin;
  const char* b = bbegin;
  for (; a < aend && b < bend; ++a, ++b) {
    if (*a != *b && fold(*a) != fold(*b)) return ub(*a) > ub(*b) ? 1 : -1;
  }
  if (a >= aend) return b >= bend ? 0 : -1;
  return 1;
}

int strcmp_i_ascii(const char* a, const char* b) {
  if (!a) a = empty_string;
  if (!b) b = empty_string;
  return strcmp_i_ascii(a, a + std::strlen(a), b, b + std::strlen(b));
}

bool streq_i_ascii(const char* a, size_t alen, const char* b, size_t blen) {
  if (alen != blen) return false;
  for (size_t i = 0; i < alen; ++i) {
    if (a[i] != b[i] && fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// ---- Search ----

const char* strfind(const char* p, size_t len, char ch) {
  if (!p || !len) return nullptr;
  return static_cast<const char*>(std::memchr(p, ch, len));
}

const char* strfind(const char* p, size_t len, const char* q, size_t qlen) {
  if (!p || !q || !qlen) return p ? p + len : nullptr;
  if (qlen > len) return nullptr;
  if (qlen == 1) return strfind(p, len, *q);
  const char* last = p + (len - qlen);
  for (const char* s = p; s <= last; ++s) {
    s = static_cast<const char*>(std::memchr(s, *q, static_cast<size_t>(last - s) + 1));
    if (!s) return nullptr;
    if (std::memcmp(s + 1, q + 1, qlen - 1) == 0) return s;
  }
  return nullptr;
}

const char* strfind_i_ascii(const char* begin, const char* end, char ch) {
  if (!begin) return nullptr;
  unsigned char f = fold(ch);
  for (const char* s = begin; s < end; ++s) {
    if (fold(*s) == f) return s;
  }
  return nullptr;
}

const char* strfind_i_ascii(const char* p, size_t len, const char* q, size_t qlen) {
  if (!p || !q || !qlen) return p ? p + len : nullptr;
  if (qlen > len) return nullptr;
  if (qlen == 1) return strfind_i_ascii(p, p + len, *q);
  const char* last = p + (len - qlen);
  unsigned char first = fold(*q);
  for (const char* s = p; s <= last; ++s) {
    if (fold(*s) == first && streq_i_ascii(s + 1, qlen - 1, q + 1, qlen - 1)) return s;
  }
  return nullptr;
}

const char* strbchr(const char* begin, const char* end, char ch) {
  if (!begin) return nullptr;
  for (const char* s = end; s > begin;) {
    if (*--s == ch) return s;
  }
  return nullptr;
}

const char* strfind_last_path_item(const char* begin, const char* end) {
  if (!begin) return begin;
  for (const char* s = end; s > begin; --s) {
    if (is_path_separator(s[-1])) return s;
  }
  return begin;
}

const char* strfind_last_extension(const char* begin, const char* end) {
  if (!begin) return end;
  for (const char* s = end; s > begin; --s) {
    if (s[-1] == '.') return s;
    if (is_path_separator(s[-1])) return end;
  }
  return end;
}

// ---- Copy and concatenation ----

void strzcpy(char* dst, size_t size, const char* src) {
  if (!dst || size == 0) return;
  std::strncpy(dst, src ? src : empty_string, size - 1);
  dst[size - 1] = 0;
}

char* strnew(const char* src, size_t len) {
  if (!src) return nullptr;
  char* p = new char[len + 1];
  std::memcpy(p, src, len);
  p[len] = 0;
  return p;
}

char16_t* strnew16(const char16_t* src, size_t len) {
  if (!src) return nullptr;
  char16_t* p = new char16_t[len + 1];
  std::memcpy(p, src, len * sizeof(char16_t));
  p[len] = 0;
  return p;
}

void stradd(char*& p, size_t plen, const char* src, size_t len) {
  if (!src) return;
  if (!p) {
    p = strnew(src, len);
    return;
  }
  char* joined = new char[plen + len + 1];
  std::memcpy(joined, p, plen);
  std::memcpy(joined + plen, src, len);
  joined[plen + len] = 0;
  delete[] p;
  p = joined;
}

// ---- Case conversion in place ----

void strlw_ascii(char* begin, char* end) {
  for (char* s = begin; s && s < end; ++s) *s = static_cast<char>(chr_lower_table_ascii[ub(*s)]);
}

void strup_ascii(char* begin, char* end) {
  for (char* s = begin; s && s < end; ++s) *s = static_cast<char>(chr_upper_table_ascii[ub(*s)]);
}

void strlw_utf16(char16_t* first, char16_t* last) {
  for (char16_t* s = first; s && s < last; ++s) *s = chr_lower_table_utf16[*s];
}

void strup_utf16(char16_t* first, char16_t* last) {
  for (char16_t* s = first; s && s < last; ++s) *s = chr_upper_table_utf16[*s];
}

// ---- Buffer growth ----

int memory_recommend(int64_t n) {
  // A negative request comes from an overflowed size computation: refuse to grow.
  if (n < 0) return -1;
  if (n <= 16) return 16;
  if (n <= 256) return 256;
  if (n > (int64_t{1} << 30)) return -1;
  int64_t v = n < 4096 ? 256 : n < 65536 ? 4096 : 65536;
  while (v < n) v *= 2;
  return static_cast<int>(v);
}
