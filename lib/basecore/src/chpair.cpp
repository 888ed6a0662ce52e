// ChPair: construction, comparison, search, trimming, splitting and path parts.
// Nothing here reads outside [begin, end); a malformed slice (end before begin) counts as empty.
#include <basecore/chpair.h>

#include <basecore/charr.h>
#include <basecore/chartables.h>
#include <basecore/utf8.h>

#include "charr_length.h"

#include <cstring>

using basecore_detail::slice_length;
using basecore_detail::text_length;

ChPair::ChPair(const char* text) noexcept : begin(text), end(text ? text + std::strlen(text) : text) {}
ChPair::ChPair(const ChArr& text) noexcept : ChPair(static_cast<const char*>(text.m_text)) {}
ChPair::ChPair(const CharVector& text) noexcept : begin(text), end(text.m_data + text.m_length) {}

ChPair& ChPair::operator=(const char* text) noexcept { return *this = ChPair(text); }
ChPair& ChPair::operator=(const ChArr& text) noexcept { return *this = ChPair(text); }
ChPair& ChPair::operator=(const std::string& text) noexcept { return *this = ChPair(text); }
ChPair& ChPair::operator=(const CharVector& text) noexcept { return *this = ChPair(text); }

std::string ChPair::std() const { return std::string(begin ? begin : "", slice_length(begin, end)); }

std::string& ChPair::std(std::string& out) const {
  out.assign(begin ? begin : "", slice_length(begin, end));
  return out;
}

// ---- Comparison family ----

namespace {

struct Range {
  const char* p;
  size_t n;
  const char* e() const noexcept { return p ? p + n : p; }
};

Range range_of(const ChPair& s) noexcept { return {s.begin, slice_length(s)}; }
Range range_of(const char* text) noexcept { return {text, text_length(text)}; }
Range range_of(const char* b, const char* e) noexcept { return {b, slice_length(b, e)}; }
Range range_of(const char* p, int length) noexcept { return {p, (p && length > 0) ? size_t(length) : 0}; }
Range range_of(const ChArr& text) noexcept { return range_of(text.asCharPtr()); }
Range range_of(const std::string& s) noexcept { return {s.data(), s.size()}; }

int cmp(Range a, Range b) noexcept { return strcompare(a.p, a.n, b.p, b.n); }
bool eq(Range a, Range b) noexcept { return streq(a.p, a.n, b.p, b.n); }
int cmp_i_ascii(Range a, Range b) noexcept { return strcmp_i_ascii(a.p, a.e(), b.p, b.e()); }
bool eq_i_ascii(Range a, Range b) noexcept { return streq_i_ascii(a.p, a.n, b.p, b.n); }
int cmp_i_utf8(Range a, Range b) noexcept { return strcmp_i_utf8(a.p, a.e(), b.p, b.e()); }
bool eq_i_utf8(Range a, Range b) noexcept { return a.n == b.n && cmp_i_utf8(a, b) == 0; }

const char* find_in(Range h, Range q) noexcept { return strfind(h.p, h.n, q.p, q.n); }
const char* find_i_ascii_in(Range h, Range q) noexcept { return strfind_i_ascii(h.p, h.n, q.p, q.n); }
const char* find_i_utf8_in(Range h, Range q) noexcept { return strfind_i_utf8(h.p, h.e(), q.p, q.e()); }

bool prefix(Range s, Range p) noexcept { return s.n >= p.n && (p.n == 0 || std::memcmp(s.p, p.p, p.n) == 0); }
bool prefix_i_ascii(Range s, Range p) noexcept { return s.n >= p.n && streq_i_ascii(s.p, p.n, p.p, p.n); }
bool prefix_i_utf8(Range s, Range p) noexcept {
  return s.n >= p.n && strcmp_i_utf8(s.p, s.p ? s.p + p.n : s.p, p.p, p.e()) == 0;
}

}  // namespace

#define CHPAIR_FAMILY(RESULT, NAME, FN)                                                                            \
  RESULT ChPair::NAME(const char* t) const noexcept { return FN(range_of(*this), range_of(t)); }                   \
  RESULT ChPair::NAME(const char* b, const char* e) const noexcept { return FN(range_of(*this), range_of(b, e)); } \
  RESULT ChPair::NAME(const char* p, int n) const noexcept { return FN(range_of(*this), range_of(p, n)); }         \
  RESULT ChPair::NAME(const ChArr& t) const noexcept { return FN(range_of(*this), range_of(t)); }                  \
  RESULT ChPair::NAME(const std::string& t) const noexcept { return FN(range_of(*this), range_of(t)); }            \
  RESULT ChPair::NAME(const ChPair& t) const noexcept { return FN(range_of(*this), range_of(t)); }

CHPAIR_FAMILY(int, compare, cmp)
CHPAIR_FAMILY(bool, equal, eq)
CHPAIR_FAMILY(int, compare_i_ascii, cmp_i_ascii)
CHPAIR_FAMILY(bool, equal_i_ascii, eq_i_ascii)
CHPAIR_FAMILY(int, compare_i_utf8, cmp_i_utf8)
CHPAIR_FAMILY(bool, equal_i_utf8, eq_i_utf8)
#undef CHPAIR_FAMILY

// ---- Search ----

#define CHPAIR_SEARCH(RESULT, NAME, FN)                                                            \
  RESULT ChPair::NAME(const ChPair& q) const noexcept { return FN(range_of(*this), range_of(q)); } \
  RESULT ChPair::NAME(const char* q) const noexcept { return FN(range_of(*this), range_of(q)); }   \
  RESULT ChPair::NAME(const ChArr& q) const noexcept { return FN(range_of(*this), range_of(q)); }  \
  RESULT ChPair::NAME(const std::string& q) const noexcept { return FN(range_of(*this), range_of(q)); }

CHPAIR_SEARCH(const char*, find, find_in)
CHPAIR_SEARCH(const char*, find_i_ascii, find_i_ascii_in)
CHPAIR_SEARCH(const char*, find_i_utf8, find_i_utf8_in)
CHPAIR_SEARCH(bool, hasPrefix, prefix)
CHPAIR_SEARCH(bool, hasPrefix_i_ascii, prefix_i_ascii)
CHPAIR_SEARCH(bool, hasPrefix_i_utf8, prefix_i_utf8)
#undef CHPAIR_SEARCH

const char* ChPair::find(char ch) const noexcept { return strfind(begin, slice_length(begin, end), ch); }
const char* ChPair::find_i_ascii(char ch) const noexcept {
  return slice_length(begin, end) ? strfind_i_ascii(begin, end, ch) : nullptr;
}
const char* ChPair::find_i_utf8(char ch) const noexcept { return find_i_utf8_in(range_of(*this), {&ch, 1}); }

bool ChPair::contains(char ch) const noexcept { return find(ch) != nullptr; }
bool ChPair::contains(const ChPair& q) const noexcept { return find(q) != nullptr; }
bool ChPair::contains(const char* q) const noexcept { return find(q) != nullptr; }
bool ChPair::contains(const ChArr& q) const noexcept { return find(q) != nullptr; }
bool ChPair::contains(const std::string& q) const noexcept { return find(q) != nullptr; }

// ---- Changing the bytes ----

void ChPair::lw_ascii() noexcept {
  if (slice_length(begin, end)) strlw_ascii(const_cast<char*>(begin), const_cast<char*>(end));
}

void ChPair::up_ascii() noexcept {
  if (slice_length(begin, end)) strup_ascii(const_cast<char*>(begin), const_cast<char*>(end));
}

void ChPair::lw_utf8() noexcept {
  if (slice_length(begin, end)) strlw_utf8(const_cast<char*>(begin), const_cast<char*>(end));
}

void ChPair::up_utf8() noexcept {
  if (slice_length(begin, end)) strup_utf8(const_cast<char*>(begin), const_cast<char*>(end));
}

void ChPair::replace(char from, char to) noexcept {
  for (char *p = const_cast<char*>(begin), *e = p + slice_length(begin, end); p < e; ++p)
    if (*p == from) *p = to;
}

// ---- Narrowing ----

namespace {

template <class Pred>
void trim(const char*& b, const char*& e, Pred drop) noexcept {
  if (slice_length(b, e) == 0) return;
  while (b < e && drop(static_cast<unsigned char>(*b))) ++b;
  while (e > b && drop(static_cast<unsigned char>(e[-1]))) --e;
}

}  // namespace

ChPair& ChPair::trimSpaces() noexcept {
  trim(begin, end, [](unsigned char c) { return c == ' '; });
  return *this;
}

ChPair& ChPair::trimWhite() noexcept {
  trim(begin, end, [](unsigned char c) { return c <= 0x20; });
  return *this;
}

ChPair& ChPair::trimEOLN() noexcept {
  if (slice_length(begin, end) && end[-1] == '\n') --end;
  if (slice_length(begin, end) && end[-1] == '\r') --end;
  return *this;
}

ChPair& ChPair::trimQuotes(char open, char close) noexcept {
  if (slice_length(begin, end) >= 2 && *begin == open && end[-1] == close) {
    ++begin;
    --end;
  }
  return *this;
}

// ---- Splitting ----

bool ChPair::split(ChPair& first, char ch, ChPair& rest) const noexcept {
  const char* at = find(ch);
  if (!at) return false;
  ChPair head(begin, at), tail(at + 1, end);  // the out-parameters may alias *this
  first = head;
  rest = tail;
  return true;
}

bool ChPair::split_get(ChPair& first, char ch, ChPair& rest) const noexcept {
  if (split(first, ch, rest)) return true;
  ChPair whole(*this);
  first = whole;
  rest = ChPair(whole.end, whole.end);
  return false;
}

bool ChPair::split_line_get(ChPair& line, ChPair& rest) const noexcept {
  const char* at = find('\n');
  if (!at) {
    ChPair whole(*this);
    line = whole;
    rest = ChPair(whole.end, whole.end);
    return false;
  }
  const char* lineEnd = (at > begin && at[-1] == '\r') ? at - 1 : at;
  ChPair head(begin, lineEnd), tail(at + 1, end);
  line = head;
  rest = tail;
  return true;
}

// ---- Path parts ----

ChPair ChPair::findLastPathItem() const noexcept {
  if (!slice_length(begin, end)) return ChPair(end, end);
  return ChPair(strfind_last_path_item(begin, end), end);
}

ChPair ChPair::findLastExtension() const noexcept {
  if (!slice_length(begin, end)) return ChPair(end, end);
  return ChPair(strfind_last_extension(begin, end), end);
}

ChPair ChPair::parsePath() const noexcept {
  ChPair item = findLastPathItem();
  if (item.empty()) return item;
  const char* ext = strfind_last_extension(item.begin, item.end);
  if (ext > item.begin && ext[-1] == '.') return ChPair(item.begin, ext - 1);
  return item;
}
