// Owned texts: ChArr (NUL-terminated UTF-8), ChArr16 (NUL-terminated UTF-16) and CharVector
// (a growable byte text that keeps its length and capacity).
// Every array is allocated with new[] and released with delete[]; a text handed over by steal()
// is released by the receiver the same way.
#pragma once

#include <basecore/chpair.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

class ChArr16;
class CharVector;
template <class T>
class SimpleVector;

class ChArr {
public:
  ChArr() noexcept = default;
  ChArr(const char* text);
  ChArr(const char* b, const char* e);
  ChArr(const std::string& text);
  ChArr(const ChArr& other);
  ChArr(ChArr&& other) noexcept : m_text(other.m_text) { other.m_text = nullptr; }
  ChArr(const ChPair& slice);
  ChArr(const CharVector& text);
  ChArr(const char16_t* text);
  ChArr(const char16_t* first, const char16_t* last);
  ChArr(const std::u16string& text);
  ChArr(const ChArr16& text);
  ~ChArr();

  void del() noexcept;
  char* steal() noexcept;
  void stealFrom(ChArr& other) noexcept;
  void stealFrom(CharVector& other) noexcept;

  ChArr& operator=(const ChArr& other);
  ChArr& operator=(ChArr&& other) noexcept;
  ChArr& operator=(const char* text);
  ChArr& operator=(const std::string& text);
  ChArr& operator=(const ChPair& slice);
  ChArr& operator=(const CharVector& text);
  ChArr& operator=(const char16_t* text);
  ChArr& operator=(const std::u16string& text);
  void assign(const char* b, const char* e);
  void assign(const char* p, int length);
  void assign(const char16_t* p, int length);
  void assign(const char16_t* first, const char16_t* last);
  // Windows-1251 bytes to UTF-8 (0x98, undefined there, becomes a space); never null afterwards.
  void assign1251(const char* bytes, int length);

  ChArr& operator+=(const char* text);
  ChArr& operator+=(const ChArr& text);
  ChArr& operator+=(const std::string& text);
  void insert(const char* text);

  // printf-style; at most 4,096 bytes of output are kept.
  void format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void format_va(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
  // The system's text for an errno value (the module name is not used: error texts come from the
  // C library alone); null when no text exists.
  void winerror(uint32_t code, const char* module = nullptr);

  void lw_ascii() noexcept;
  void up_ascii() noexcept;

  int len() const noexcept;
  char* end() const noexcept;
  bool empty() const noexcept { return !m_text || !*m_text; }
  const char* asCharPtr() const noexcept;
  operator const char*() const noexcept { return asCharPtr(); }
  const char* operator()() const noexcept { return asCharPtr(); }

  int compare(const char* text) const noexcept;
  int compare(const char* b, const char* e) const noexcept;
  int compare(const char* p, int length) const noexcept;
  int compare(const ChArr& other) const noexcept;
  int compare(const std::string& text) const noexcept;
  int compare(const ChPair& slice) const noexcept;
  bool equal(const char* text) const noexcept;
  bool equal(const char* b, const char* e) const noexcept;
  bool equal(const char* p, int length) const noexcept;
  bool equal(const ChArr& other) const noexcept;
  bool equal(const std::string& text) const noexcept;
  bool equal(const ChPair& slice) const noexcept;
  int compare_i_ascii(const char* text) const noexcept;
  int compare_i_ascii(const char* b, const char* e) const noexcept;
  int compare_i_ascii(const char* p, int length) const noexcept;
  int compare_i_ascii(const ChArr& other) const noexcept;
  int compare_i_ascii(const std::string& text) const noexcept;
  int compare_i_ascii(const ChPair& slice) const noexcept;
  bool equal_i_ascii(const char* text) const noexcept;
  bool equal_i_ascii(const char* b, const char* e) const noexcept;
  bool equal_i_ascii(const char* p, int length) const noexcept;
  bool equal_i_ascii(const ChArr& other) const noexcept;
  bool equal_i_ascii(const std::string& text) const noexcept;
  bool equal_i_ascii(const ChPair& slice) const noexcept;
  int compare_i_utf8(const char* text) const noexcept;
  int compare_i_utf8(const char* b, const char* e) const noexcept;
  int compare_i_utf8(const char* p, int length) const noexcept;
  int compare_i_utf8(const ChArr& other) const noexcept;
  int compare_i_utf8(const std::string& text) const noexcept;
  int compare_i_utf8(const ChPair& slice) const noexcept;
  bool equal_i_utf8(const char* text) const noexcept;
  bool equal_i_utf8(const char* b, const char* e) const noexcept;
  bool equal_i_utf8(const char* p, int length) const noexcept;
  bool equal_i_utf8(const ChArr& other) const noexcept;
  bool equal_i_utf8(const std::string& text) const noexcept;
  bool equal_i_utf8(const ChPair& slice) const noexcept;

  bool operator==(const char* o) const noexcept { return equal(o); }
  bool operator==(const ChArr& o) const noexcept { return equal(o); }
  bool operator==(const std::string& o) const noexcept { return equal(o); }
  bool operator!=(const char* o) const noexcept { return !equal(o); }
  bool operator!=(const ChArr& o) const noexcept { return !equal(o); }
  bool operator!=(const std::string& o) const noexcept { return !equal(o); }
  bool operator<(const char* o) const noexcept { return compare(o) < 0; }
  bool operator<(const ChArr& o) const noexcept { return compare(o) < 0; }
  bool operator<(const std::string& o) const noexcept { return compare(o) < 0; }
  bool operator>(const char* o) const noexcept { return compare(o) > 0; }
  bool operator>(const ChArr& o) const noexcept { return compare(o) > 0; }
  bool operator>(const std::string& o) const noexcept { return compare(o) > 0; }
  bool operator<=(const char* o) const noexcept { return compare(o) <= 0; }
  bool operator<=(const ChArr& o) const noexcept { return compare(o) <= 0; }
  bool operator<=(const std::string& o) const noexcept { return compare(o) <= 0; }
  bool operator>=(const char* o) const noexcept { return compare(o) >= 0; }
  bool operator>=(const ChArr& o) const noexcept { return compare(o) >= 0; }
  bool operator>=(const std::string& o) const noexcept { return compare(o) >= 0; }

private:
  friend class ChArr16;
  friend class ChPair;
  friend class CharVector;
  char* m_text = nullptr;
};

class ChArr16 {
public:
  ChArr16() noexcept = default;
  ChArr16(const char16_t* text);
  ChArr16(const char16_t* first, const char16_t* last);
  ChArr16(const ChArr16& other);
  ChArr16(ChArr16&& other) noexcept : m_text(other.m_text) { other.m_text = nullptr; }
  ChArr16(const char* text);
  ChArr16(const char* b, const char* e);
  ChArr16(const ChArr& text);
  ChArr16(const ChPair& slice);
  ~ChArr16();

  ChArr16& operator=(const ChArr16& other);
  ChArr16& operator=(ChArr16&& other) noexcept;
  ChArr16& operator=(const char16_t* text);
  ChArr16& operator=(const std::u16string& text);
  ChArr16& operator=(const char* text);
  ChArr16& operator=(const ChArr& text);
  ChArr16& operator=(const std::string& text);
  void assign(const char16_t* first, const char16_t* last);
  void assign(const char16_t* p, int length);

  int len() const noexcept;
  char16_t* end() const noexcept;
  bool empty() const noexcept { return !m_text || !*m_text; }
  void del() noexcept;
  char16_t* steal() noexcept;
  const char16_t* asCharPtr() const noexcept;
  operator const char16_t*() const noexcept { return asCharPtr(); }
  const char16_t* operator()() const noexcept { return asCharPtr(); }

private:
  friend class ChArr;
  char16_t* m_text = nullptr;
};

class CharVector {
public:
  CharVector() noexcept = default;
  CharVector(const CharVector& other);
  CharVector(CharVector&& other) noexcept;
  CharVector(const SimpleVector<char>& chars);
  CharVector(const char* text);
  CharVector(const char* p, size_t length);
  CharVector(const char* b, const char* e);
  CharVector(const ChPair& slice);
  CharVector(const ChArr& text);
  CharVector(const std::string& text);
  ~CharVector();

  bool isNull() const noexcept { return m_data == nullptr; }
  int len() const noexcept { return m_length; }
  operator const char*() const noexcept { return m_data; }
  const char* operator()() const noexcept;
  operator ChPair() const noexcept { return ChPair(m_data, m_data + m_length); }
  std::string std() const;

  void assign(const char* p, size_t length);
  void assign(const char* b, const char* e);
  CharVector& operator=(const CharVector& other);
  CharVector& operator=(CharVector&& other) noexcept;
  CharVector& operator=(const SimpleVector<char>& chars);
  CharVector& operator=(const char* text);
  CharVector& operator=(const ChPair& slice);
  CharVector& operator=(const ChArr& text);
  CharVector& operator=(const std::string& text);

  void append(const char* p, size_t length);
  void append(const char* b, const char* e);
  void append(char ch);
  void append(const CharVector& text);
  void append(const SimpleVector<char>& chars);
  void append(const char* text);
  void append(const ChPair& slice);
  void append(const ChArr& text);
  void append(const std::string& text);
  CharVector& operator+=(const CharVector& text) {
    append(text);
    return *this;
  }
  CharVector& operator+=(const SimpleVector<char>& chars) {
    append(chars);
    return *this;
  }
  CharVector& operator+=(const char* text) {
    append(text);
    return *this;
  }
  CharVector& operator+=(const ChPair& slice) {
    append(slice);
    return *this;
  }
  CharVector& operator+=(const ChArr& text) {
    append(text);
    return *this;
  }
  CharVector& operator+=(const std::string& text) {
    append(text);
    return *this;
  }
  CharVector& operator+=(char ch) {
    append(ch);
    return *this;
  }
  CharVector& operator<<(const CharVector& text) {
    append(text);
    return *this;
  }
  CharVector& operator<<(const SimpleVector<char>& chars) {
    append(chars);
    return *this;
  }
  CharVector& operator<<(const char* text) {
    append(text);
    return *this;
  }
  CharVector& operator<<(const ChPair& slice) {
    append(slice);
    return *this;
  }
  CharVector& operator<<(const ChArr& text) {
    append(text);
    return *this;
  }
  CharVector& operator<<(const std::string& text) {
    append(text);
    return *this;
  }
  CharVector& operator<<(char ch) {
    append(ch);
    return *this;
  }

  void truncate() noexcept;
  void cutTo(int n) noexcept;
  char* prepare(int n);
  char* insert(int position, int n);
  void remove(int position, int n);
  char* steal() noexcept;
  void clear() noexcept;

  int compare(const CharVector& other) const noexcept;
  int compare(const SimpleVector<char>& chars) const noexcept;
  int compare(const ChPair& slice) const noexcept;
  int compare(const char* text) const noexcept;
  int compare(const ChArr& text) const noexcept;
  int compare(const std::string& text) const noexcept;
  int compare(const char* p, size_t length) const noexcept;
  int compare(const char* b, const char* e) const noexcept;

  bool operator==(const CharVector& o) const noexcept { return equalBytes(o); }
  bool operator==(const ChPair& o) const noexcept { return equalBytes(o); }
  bool operator==(const char* o) const noexcept { return equalBytes(ChPair(o)); }
  bool operator==(const ChArr& o) const noexcept { return equalBytes(ChPair(o)); }
  bool operator==(const std::string& o) const noexcept { return equalBytes(ChPair(o)); }
  bool operator!=(const CharVector& o) const noexcept { return !equalBytes(o); }
  bool operator!=(const ChPair& o) const noexcept { return !equalBytes(o); }
  bool operator!=(const char* o) const noexcept { return !equalBytes(ChPair(o)); }
  bool operator!=(const ChArr& o) const noexcept { return !equalBytes(ChPair(o)); }
  bool operator!=(const std::string& o) const noexcept { return !equalBytes(ChPair(o)); }
  bool operator<(const CharVector& o) const noexcept { return compare(o) < 0; }
  bool operator<(const ChPair& o) const noexcept { return compare(o) < 0; }
  bool operator<(const char* o) const noexcept { return compare(o) < 0; }
  bool operator<(const ChArr& o) const noexcept { return compare(o) < 0; }
  bool operator<(const std::string& o) const noexcept { return compare(o) < 0; }
  bool operator>(const CharVector& o) const noexcept { return compare(o) > 0; }
  bool operator>(const ChPair& o) const noexcept { return compare(o) > 0; }
  bool operator>(const char* o) const noexcept { return compare(o) > 0; }
  bool operator>(const ChArr& o) const noexcept { return compare(o) > 0; }
  bool operator>(const std::string& o) const noexcept { return compare(o) > 0; }
  bool operator<=(const CharVector& o) const noexcept { return compare(o) <= 0; }
  bool operator<=(const ChPair& o) const noexcept { return compare(o) <= 0; }
  bool operator<=(const char* o) const noexcept { return compare(o) <= 0; }
  bool operator<=(const ChArr& o) const noexcept { return compare(o) <= 0; }
  bool operator<=(const std::string& o) const noexcept { return compare(o) <= 0; }
  bool operator>=(const CharVector& o) const noexcept { return compare(o) >= 0; }
  bool operator>=(const ChPair& o) const noexcept { return compare(o) >= 0; }
  bool operator>=(const char* o) const noexcept { return compare(o) >= 0; }
  bool operator>=(const ChArr& o) const noexcept { return compare(o) >= 0; }
  bool operator>=(const std::string& o) const noexcept { return compare(o) >= 0; }

private:
  friend class ChArr;
  friend class ChPair;
  bool equalBytes(const ChPair& o) const noexcept;

  // Same three fields, in the same order, as SimpleVector<char>.
  char* m_data = nullptr;
  int m_length = 0;
  int m_capacity = 0;
};
