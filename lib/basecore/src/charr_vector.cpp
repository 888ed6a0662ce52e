// CharVector: a growable byte text that keeps its length and capacity.
// Invariants: data is null exactly when capacity is 0 (and then length is 0); otherwise
// data[length] is NUL and length < capacity.
#include <basecore/charr.h>

#include <basecore/chartables.h>
#include <basecore/vectors.h>

#include "charr_length.h"

#include <cstring>
#include <new>

using basecore_detail::checked_length;
using basecore_detail::slice_length;
using basecore_detail::text_length;

namespace {

// memory_recommend() for a text of `needed` bytes including its NUL; past the 32-bit limit
// the text cannot grow and fails like the allocator would.
int grown_capacity(int64_t needed) {
  int capacity = needed > INT32_MAX ? -1 : memory_recommend(needed);
  if (capacity < needed) throw std::bad_alloc();
  return capacity;
}

}  // namespace

CharVector::CharVector(const CharVector& other) { assign(other.m_data, size_t(other.m_length)); }

CharVector::CharVector(CharVector&& other) noexcept
    : m_data(other.m_data), m_length(other.m_length), m_capacity(other.m_capacity) {
  other.m_data = nullptr;
  other.m_length = other.m_capacity = 0;
}

CharVector::CharVector(const SimpleVector<char>& chars) { assign(chars.getData(), size_t(chars.getCount())); }
CharVector::CharVector(const char* text) { assign(text, text_length(text)); }
CharVector::CharVector(const char* p, size_t length) { assign(p, length); }
CharVector::CharVector(const char* b, const char* e) { assign(b, slice_length(b, e)); }
CharVector::CharVector(const ChPair& slice) { assign(slice.begin, slice_length(slice)); }
CharVector::CharVector(const ChArr& text) { assign(text.m_text, text_length(text.m_text)); }
CharVector::CharVector(const std::string& text) { assign(text.data(), text.size()); }

CharVector::~CharVector() { delete[] m_data; }

const char* CharVector::operator()() const noexcept { return m_data ? m_data : empty_string; }

std::string CharVector::std() const { return m_data ? std::string(m_data, size_t(m_length)) : std::string(); }

void CharVector::assign(const char* p, size_t length) {
  if (!p || length == 0) {
    clear();
    return;
  }
  if (m_data && length == size_t(m_length)) {
    if (p != m_data) std::memmove(m_data, p, length);
    return;
  }
  int n = checked_length(length);
  char* data = new char[length + 1];
  std::memcpy(data, p, length);
  data[length] = 0;
  delete[] m_data;
  m_data = data;
  m_length = n;
  m_capacity = n + 1;
}

void CharVector::assign(const char* b, const char* e) { assign(b, slice_length(b, e)); }

CharVector& CharVector::operator=(const CharVector& other) {
  if (&other == this) return *this;
  char* data = nullptr;
  if (other.m_length > 0) {
    data = new char[size_t(other.m_length) + 1];
    std::memcpy(data, other.m_data, size_t(other.m_length) + 1);
  }
  delete[] m_data;
  m_data = data;
  m_length = data ? other.m_length : 0;
  m_capacity = data ? other.m_length + 1 : 0;
  return *this;
}

CharVector& CharVector::operator=(CharVector&& other) noexcept {
  if (&other != this) {
    delete[] m_data;
    m_data = other.m_data;
    m_length = other.m_length;
    m_capacity = other.m_capacity;
    other.m_data = nullptr;
    other.m_length = other.m_capacity = 0;
  }
  return *this;
}

CharVector& CharVector::operator=(const SimpleVector<char>& chars) {
  assign(chars.getData(), size_t(chars.getCount() > 0 ? chars.getCount() : 0));
  return *this;
}
CharVector& CharVector::operator=(const char* text) {
  assign(text, text_length(text));
  return *this;
}
CharVector& CharVector::operator=(const ChPair& slice) {
  assign(slice.begin, slice_length(slice));
  return *this;
}
CharVector& CharVector::operator=(const ChArr& text) {
  assign(text.m_text, text_length(text.m_text));
  return *this;
}
CharVector& CharVector::operator=(const std::string& text) {
  assign(text.data(), text.size());
  return *this;
}

void CharVector::append(const char* p, size_t length) {
  if (length == 0 || !p) return;
  int64_t needed = int64_t(m_length) + int64_t(checked_length(length)) + 1;
  if (m_capacity < needed) {
    int capacity = grown_capacity(needed);
    char* data = new char[size_t(capacity)];
    if (m_length) std::memcpy(data, m_data, size_t(m_length));
    std::memcpy(data + m_length, p, length);  // p may lie in the old buffer: copy before release
    delete[] m_data;
    m_data = data;
    m_capacity = capacity;
  } else {
    std::memmove(m_data + m_length, p, length);
  }
  m_length += int(length);
  m_data[m_length] = 0;
}

void CharVector::append(const char* b, const char* e) { append(b, slice_length(b, e)); }
void CharVector::append(char ch) { append(&ch, 1); }
void CharVector::append(const CharVector& text) { append(text.m_data, size_t(text.m_length)); }
void CharVector::append(const SimpleVector<char>& chars) {
  append(chars.getData(), size_t(chars.getCount() > 0 ? chars.getCount() : 0));
}
void CharVector::append(const char* text) { append(text, text_length(text)); }
void CharVector::append(const ChPair& slice) { append(slice.begin, slice_length(slice)); }
void CharVector::append(const ChArr& text) { append(text.m_text, text_length(text.m_text)); }
void CharVector::append(const std::string& text) { append(text.data(), text.size()); }

void CharVector::truncate() noexcept {
  if (m_length != 0) {
    m_length = 0;
    m_data[0] = 0;
  }
}

void CharVector::cutTo(int n) noexcept {
  if (n >= 0 && n < m_length) {
    m_length = n;
    m_data[n] = 0;
  }
}

char* CharVector::prepare(int n) {
  if (n < 0) throw std::bad_array_new_length();
  if (n == 0) return m_data;
  if (n >= m_capacity) {
    checked_length(size_t(n));
    char* data = new char[size_t(n) + 1];
    delete[] m_data;
    m_data = data;
    m_capacity = n + 1;
  }
  m_length = n;
  m_data[n] = 0;
  return m_data;
}

char* CharVector::insert(int position, int n) {
  if (n <= 0 || position < 0 || position > m_length) return nullptr;
  int64_t needed = int64_t(m_length) + n + 1;
  if (m_capacity < needed) {
    int capacity = grown_capacity(needed);
    char* data = new char[size_t(capacity)];
    if (m_data) {
      std::memcpy(data, m_data, size_t(position));
      std::memcpy(data + position + n, m_data + position, size_t(m_length - position));
    }
    delete[] m_data;
    m_data = data;
    m_capacity = capacity;
  } else {
    std::memmove(m_data + position + n, m_data + position, size_t(m_length - position));
  }
  m_length += n;
  m_data[m_length] = 0;
  return m_data + position;
}

void CharVector::remove(int position, int n) {
  if (n <= 0 || position < 0 || int64_t(position) + n > m_length) return;
  if (n == m_length) {
    clear();
    return;
  }
  std::memmove(m_data + position, m_data + position + n, size_t(m_length - position - n));
  m_length -= n;
  m_data[m_length] = 0;
}

char* CharVector::steal() noexcept {
  char* data = m_data;
  m_data = nullptr;
  m_length = m_capacity = 0;
  return data;
}

void CharVector::clear() noexcept {
  delete[] m_data;
  m_data = nullptr;
  m_length = m_capacity = 0;
}

int CharVector::compare(const CharVector& o) const noexcept {
  return strcompare(m_data, size_t(m_length), o.m_data, size_t(o.m_length));
}
int CharVector::compare(const SimpleVector<char>& chars) const noexcept {
  int count = chars.getCount();
  return strcompare(m_data, size_t(m_length), chars.getData(), size_t(count > 0 ? count : 0));
}
int CharVector::compare(const ChPair& s) const noexcept {
  return strcompare(m_data, size_t(m_length), s.begin, slice_length(s));
}
int CharVector::compare(const char* text) const noexcept {
  return strcompare(m_data, size_t(m_length), text, text_length(text));
}
int CharVector::compare(const ChArr& text) const noexcept { return compare(text.m_text); }
int CharVector::compare(const std::string& text) const noexcept {
  return strcompare(m_data, size_t(m_length), text.data(), text.size());
}
int CharVector::compare(const char* p, size_t length) const noexcept {
  return strcompare(m_data, size_t(m_length), p, p ? length : 0);
}
int CharVector::compare(const char* b, const char* e) const noexcept {
  return strcompare(m_data, size_t(m_length), b, slice_length(b, e));
}

bool CharVector::equalBytes(const ChPair& o) const noexcept {
  return streq(m_data, size_t(m_length), o.begin, slice_length(o));
}
