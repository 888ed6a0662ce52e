// ChArr16: an owned NUL-terminated UTF-16 text.
#include <basecore/charr.h>

#include <basecore/chartables.h>
#include <basecore/utf8.h>

#include "charr_length.h"

#include <string>

using basecore_detail::checked_length;
using basecore_detail::slice_length;
using basecore_detail::text_length;

namespace {

size_t u16_length(const char16_t* text) noexcept { return text ? std::char_traits<char16_t>::length(text) : 0; }

char16_t* copy_units(const char16_t* p, size_t n) {
  if (!p) return nullptr;
  checked_length(n);
  return strnew16(p, n);
}

// UTF-8 to a new UTF-16 array (null for null input).
char16_t* utf16_from_utf8(const char* b, size_t n) {
  if (!b) return nullptr;
  checked_length(n);
  return strnew16(b, b + n);
}

}  // namespace

ChArr16::ChArr16(const char16_t* text) : m_text(copy_units(text, u16_length(text))) {}
ChArr16::ChArr16(const char16_t* first, const char16_t* last)
    : m_text(copy_units(first, (first && last > first) ? size_t(last - first) : 0)) {}
ChArr16::ChArr16(const ChArr16& other) : m_text(copy_units(other.m_text, u16_length(other.m_text))) {}
ChArr16::ChArr16(const char* text) : m_text(utf16_from_utf8(text, text_length(text))) {}
ChArr16::ChArr16(const char* b, const char* e) : m_text(utf16_from_utf8(b, slice_length(b, e))) {}
ChArr16::ChArr16(const ChArr& text) : m_text(utf16_from_utf8(text.m_text, text_length(text.m_text))) {}
ChArr16::ChArr16(const ChPair& slice) : m_text(utf16_from_utf8(slice.begin, slice_length(slice))) {}

ChArr16::~ChArr16() { delete[] m_text; }

static void replace_units(char16_t*& own, char16_t* fresh) noexcept {
  delete[] own;
  own = fresh;
}

ChArr16& ChArr16::operator=(const ChArr16& other) {
  if (other.m_text != m_text) replace_units(m_text, copy_units(other.m_text, u16_length(other.m_text)));
  return *this;
}

ChArr16& ChArr16::operator=(ChArr16&& other) noexcept {
  if (&other != this) {
    replace_units(m_text, other.m_text);
    other.m_text = nullptr;
  }
  return *this;
}

ChArr16& ChArr16::operator=(const char16_t* text) {
  if (text != m_text) replace_units(m_text, copy_units(text, u16_length(text)));
  return *this;
}

ChArr16& ChArr16::operator=(const std::u16string& text) {
  // Up to the first 0 unit, as for the pointer form.
  return *this = text.c_str();
}

ChArr16& ChArr16::operator=(const char* text) {
  replace_units(m_text, utf16_from_utf8(text, text_length(text)));
  return *this;
}

ChArr16& ChArr16::operator=(const ChArr& text) { return *this = text.m_text; }

ChArr16& ChArr16::operator=(const std::string& text) { return *this = text.c_str(); }

void ChArr16::assign(const char16_t* first, const char16_t* last) {
  if (first != m_text) replace_units(m_text, copy_units(first, (first && last > first) ? size_t(last - first) : 0));
}

void ChArr16::assign(const char16_t* p, int length) {
  if (p != m_text) replace_units(m_text, copy_units(p, length > 0 ? size_t(length) : 0));
}

int ChArr16::len() const noexcept { return int(u16_length(m_text)); }
char16_t* ChArr16::end() const noexcept { return m_text ? m_text + u16_length(m_text) : nullptr; }

void ChArr16::del() noexcept {
  delete[] m_text;
  m_text = nullptr;
}

char16_t* ChArr16::steal() noexcept {
  char16_t* text = m_text;
  m_text = nullptr;
  return text;
}

const char16_t* ChArr16::asCharPtr() const noexcept { return m_text ? m_text : empty_string16; }
