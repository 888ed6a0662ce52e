// ChArr: an owned NUL-terminated text, one pointer wide; null and the empty text are two states.
#include <basecore/charr.h>

#include <basecore/chartables.h>
#include <basecore/utf8.h>

#include "charr_length.h"

#include <cstdio>
#include <cstring>
#include <string>

using basecore_detail::checked_length;
using basecore_detail::slice_length;
using basecore_detail::text_length;

namespace {

char* copy_text(const char* p, size_t n) {
  if (!p) return nullptr;
  checked_length(n);
  char* text = new char[n + 1];
  std::memcpy(text, p, n);
  text[n] = 0;
  return text;
}

size_t u16_length(const char16_t* text) noexcept { return text ? std::char_traits<char16_t>::length(text) : 0; }

// UTF-16 to a new UTF-8 array (null for null input).
char* utf8_from_utf16(const char16_t* first, const char16_t* last) {
  if (!first) return nullptr;
  if (last < first) last = first;
  checked_length(strlen_utf8(first, last));
  return strnew(first, last);
}

}  // namespace

ChArr::ChArr(const char* text) : m_text(copy_text(text, text_length(text))) {}
ChArr::ChArr(const char* b, const char* e) : m_text(copy_text(b, slice_length(b, e))) {}
ChArr::ChArr(const std::string& text) : m_text(copy_text(text.data(), text.size())) {}
ChArr::ChArr(const ChArr& other) : m_text(copy_text(other.m_text, text_length(other.m_text))) {}
ChArr::ChArr(const ChPair& slice) : m_text(copy_text(slice.begin, slice_length(slice))) {}
ChArr::ChArr(const CharVector& text) : m_text(copy_text(text.m_data, size_t(text.m_length))) {}
ChArr::ChArr(const char16_t* text) : m_text(utf8_from_utf16(text, text + u16_length(text))) {}
ChArr::ChArr(const char16_t* first, const char16_t* last) : m_text(utf8_from_utf16(first, last)) {}
ChArr::ChArr(const std::u16string& text) : m_text(utf8_from_utf16(text.data(), text.data() + text.size())) {}
ChArr::ChArr(const ChArr16& text) { m_text = utf8_from_utf16(text.m_text, text.m_text + u16_length(text.m_text)); }

ChArr::~ChArr() { delete[] m_text; }

void ChArr::del() noexcept {
  delete[] m_text;
  m_text = nullptr;
}

char* ChArr::steal() noexcept {
  char* text = m_text;
  m_text = nullptr;
  return text;
}

void ChArr::stealFrom(ChArr& other) noexcept {
  if (&other == this) return;
  delete[] m_text;
  m_text = other.m_text;
  other.m_text = nullptr;
}

void ChArr::stealFrom(CharVector& other) noexcept {
  delete[] m_text;
  m_text = other.m_data;
  other.m_data = nullptr;
  other.m_length = other.m_capacity = 0;
}

// Every assignment copies first and releases afterwards, so a source inside the own text is safe.
static void replace_text(char*& own, char* fresh) noexcept {
  delete[] own;
  own = fresh;
}

ChArr& ChArr::operator=(const ChArr& other) {
  if (other.m_text != m_text) replace_text(m_text, copy_text(other.m_text, text_length(other.m_text)));
  return *this;
}

ChArr& ChArr::operator=(ChArr&& other) noexcept {
  stealFrom(other);
  return *this;
}

ChArr& ChArr::operator=(const char* text) {
  if (text != m_text) replace_text(m_text, copy_text(text, text_length(text)));
  return *this;
}

ChArr& ChArr::operator=(const std::string& text) {
  if (text.data() != m_text) replace_text(m_text, copy_text(text.data(), text.size()));
  return *this;
}

ChArr& ChArr::operator=(const ChPair& slice) {
  assign(slice.begin, slice.end);
  return *this;
}

ChArr& ChArr::operator=(const CharVector& text) {
  if (text.m_data != m_text) replace_text(m_text, copy_text(text.m_data, size_t(text.m_length)));
  return *this;
}

ChArr& ChArr::operator=(const char16_t* text) {
  replace_text(m_text, utf8_from_utf16(text, text + u16_length(text)));
  return *this;
}

ChArr& ChArr::operator=(const std::u16string& text) {
  replace_text(m_text, utf8_from_utf16(text.data(), text.data() + text.size()));
  return *this;
}

void ChArr::assign(const char* b, const char* e) {
  if (b != m_text) replace_text(m_text, copy_text(b, slice_length(b, e)));
}

void ChArr::assign(const char* p, int length) {
  if (p != m_text) replace_text(m_text, copy_text(p, length > 0 ? size_t(length) : 0));
}

void ChArr::assign(const char16_t* p, int length) {
  replace_text(m_text, utf8_from_utf16(p, p ? p + (length > 0 ? length : 0) : p));
}

void ChArr::assign(const char16_t* first, const char16_t* last) { replace_text(m_text, utf8_from_utf16(first, last)); }

ChArr& ChArr::operator+=(const char* text) {
  if (!text) return *this;
  size_t own = text_length(m_text), add = std::strlen(text);
  if (!m_text) {
    m_text = copy_text(text, add);
    return *this;
  }
  checked_length(own + add);
  char* joined = new char[own + add + 1];
  std::memcpy(joined, m_text, own);
  std::memcpy(joined + own, text, add);
  joined[own + add] = 0;
  replace_text(m_text, joined);
  return *this;
}

ChArr& ChArr::operator+=(const ChArr& text) { return *this += text.m_text; }

ChArr& ChArr::operator+=(const std::string& text) { return *this += text.c_str(); }

void ChArr::insert(const char* text) {
  if (!text || !*text) return;
  if (!m_text) {
    m_text = copy_text(text, std::strlen(text));
    return;
  }
  size_t own = std::strlen(m_text), add = std::strlen(text);
  checked_length(own + add);
  char* joined = new char[own + add + 1];
  std::memcpy(joined, text, add);
  std::memcpy(joined + add, m_text, own + 1);
  replace_text(m_text, joined);
}

void ChArr::format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  format_va(fmt, args);
  va_end(args);
}

void ChArr::format_va(const char* fmt, va_list args) {
  char buffer[4097];
  int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
  if (n < 0) n = 0;
  buffer[sizeof buffer - 1] = 0;
  size_t length = size_t(n) < sizeof buffer ? size_t(n) : sizeof buffer - 1;
  replace_text(m_text, copy_text(buffer, length));
}

void ChArr::winerror(uint32_t code, const char* /*module*/) {
  del();
  // strerrordesc_np() tells whether the code is known at all (it does not invent
  // "Unknown error N" texts); the user-visible text comes localized from strerror_r().
  if (code > uint32_t(INT32_MAX) || !strerrordesc_np(int(code))) return;
  char buffer[1024];
  const char* text = strerror_r(int(code), buffer, sizeof buffer);
  if (!text) return;
  size_t n = std::strlen(text);
  if (n && text[n - 1] == '\n') --n;
  if (n && text[n - 1] == '\r') --n;
  if (n && text[n - 1] == '.') --n;
  m_text = copy_text(text, n);
}

void ChArr::lw_ascii() noexcept {
  if (m_text) strlw_ascii(m_text, m_text + std::strlen(m_text));
}

void ChArr::up_ascii() noexcept {
  if (m_text) strup_ascii(m_text, m_text + std::strlen(m_text));
}

int ChArr::len() const noexcept { return m_text ? int(std::strlen(m_text)) : 0; }

char* ChArr::end() const noexcept { return m_text ? m_text + std::strlen(m_text) : nullptr; }

const char* ChArr::asCharPtr() const noexcept { return m_text ? m_text : empty_string; }

// ---- Comparison family ----

namespace {

struct Range {
  const char* p;
  size_t n;
};

Range range_of(const char* text) noexcept { return {text, text_length(text)}; }
Range range_of(const char* b, const char* e) noexcept { return {b, slice_length(b, e)}; }
Range range_of(const char* p, int length) noexcept { return {p, (p && length > 0) ? size_t(length) : 0}; }
Range range_of(const std::string& s) noexcept { return {s.data(), s.size()}; }
Range range_of(const ChPair& s) noexcept { return {s.begin, slice_length(s)}; }

int cmp(Range a, Range b) noexcept { return strcompare(a.p, a.n, b.p, b.n); }
bool eq(Range a, Range b) noexcept { return streq(a.p, a.n, b.p, b.n); }
int cmp_i_ascii(Range a, Range b) noexcept {
  return strcmp_i_ascii(a.p, a.p ? a.p + a.n : a.p, b.p, b.p ? b.p + b.n : b.p);
}
bool eq_i_ascii(Range a, Range b) noexcept { return streq_i_ascii(a.p, a.n, b.p, b.n); }
int cmp_i_utf8(Range a, Range b) noexcept {
  return strcmp_i_utf8(a.p, a.p ? a.p + a.n : a.p, b.p, b.p ? b.p + b.n : b.p);
}
bool eq_i_utf8(Range a, Range b) noexcept { return a.n == b.n && cmp_i_utf8(a, b) == 0; }

}  // namespace

#define CHARR_FAMILY(RESULT, NAME, FN)                                                                               \
  RESULT ChArr::NAME(const char* b, const char* e) const noexcept { return FN(range_of(m_text), range_of(b, e)); }   \
  RESULT ChArr::NAME(const char* p, int length) const noexcept { return FN(range_of(m_text), range_of(p, length)); } \
  RESULT ChArr::NAME(const std::string& s) const noexcept { return FN(range_of(m_text), range_of(s)); }              \
  RESULT ChArr::NAME(const ChPair& s) const noexcept { return FN(range_of(m_text), range_of(s)); }

CHARR_FAMILY(int, compare, cmp)
CHARR_FAMILY(bool, equal, eq)
CHARR_FAMILY(int, compare_i_ascii, cmp_i_ascii)
CHARR_FAMILY(bool, equal_i_ascii, eq_i_ascii)
CHARR_FAMILY(int, compare_i_utf8, cmp_i_utf8)
CHARR_FAMILY(bool, equal_i_utf8, eq_i_utf8)
#undef CHARR_FAMILY

// The NUL-terminated forms of compare and compare_i_ascii use the NUL-terminated primitives.
int ChArr::compare(const char* text) const noexcept { return strcmp0(m_text, text); }
int ChArr::compare(const ChArr& other) const noexcept { return strcmp0(m_text, other.m_text); }
int ChArr::compare_i_ascii(const char* text) const noexcept { return strcmp_i_ascii(m_text, text); }
int ChArr::compare_i_ascii(const ChArr& other) const noexcept { return strcmp_i_ascii(m_text, other.m_text); }
bool ChArr::equal(const char* text) const noexcept { return eq(range_of(m_text), range_of(text)); }
bool ChArr::equal(const ChArr& other) const noexcept { return eq(range_of(m_text), range_of(other.m_text)); }
bool ChArr::equal_i_ascii(const char* text) const noexcept { return eq_i_ascii(range_of(m_text), range_of(text)); }
bool ChArr::equal_i_ascii(const ChArr& o) const noexcept { return eq_i_ascii(range_of(m_text), range_of(o.m_text)); }
int ChArr::compare_i_utf8(const char* text) const noexcept { return cmp_i_utf8(range_of(m_text), range_of(text)); }
int ChArr::compare_i_utf8(const ChArr& o) const noexcept { return cmp_i_utf8(range_of(m_text), range_of(o.m_text)); }
bool ChArr::equal_i_utf8(const char* text) const noexcept { return eq_i_utf8(range_of(m_text), range_of(text)); }
bool ChArr::equal_i_utf8(const ChArr& o) const noexcept { return eq_i_utf8(range_of(m_text), range_of(o.m_text)); }
