// Bag: ownership, capacity and writing.
#include <basecore/bag.h>

#include <basecore/chartables.h>

#include "charr_length.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

[[noreturn]] void fail() { throw Bag::Exception(); }

// Offset rounded up to a multiple of the alignment (values of 1 or less mean none).
int64_t align_up(int64_t offset, int alignment) noexcept {
  if (alignment <= 1) return offset;
  return (offset + alignment - 1) / alignment * alignment;
}

int checked_int(size_t n) {
  if (n > size_t(INT32_MAX)) fail();
  return int(n);
}

}  // namespace

Bag::Bag(const void* bytes, int n) {
  if (!bytes || n <= 0) return;
  m_data = new char[size_t(n)];
  std::memcpy(m_data, bytes, size_t(n));
  m_capacity = m_size = n;
}

Bag::Bag(const Bag& other) {
  if (other.m_size <= 0) return;
  m_data = new char[size_t(other.m_size)];
  std::memcpy(m_data, other.m_data, size_t(other.m_size));
  m_capacity = m_size = other.m_size;
  m_cursor = other.m_cursor;
}

Bag::Bag(Bag&& other) noexcept { stealFrom(other); }

Bag& Bag::operator=(const Bag& other) {
  if (&other != this) {
    Bag copy(other);
    stealFrom(copy);
  }
  return *this;
}

Bag& Bag::operator=(Bag&& other) noexcept {
  stealFrom(other);
  return *this;
}

Bag::~Bag() { delete[] m_data; }

void Bag::clear() noexcept {
  delete[] m_data;
  m_data = nullptr;
  m_capacity = m_cursor = m_size = 0;
}

void Bag::stealFrom(Bag& other) noexcept {
  if (&other == this) return;
  delete[] m_data;
  m_data = other.m_data;
  m_capacity = other.m_capacity;
  m_cursor = other.m_cursor;
  m_size = other.m_size;
  other.m_data = nullptr;
  other.m_capacity = other.m_cursor = other.m_size = 0;
}

void Bag::stealFrom(void* bytes, int size, int capacity) noexcept {
  if (bytes == m_data && bytes) return;
  clear();
  if (!bytes) return;
  if (size < 0) size = 0;
  if (capacity < 0) capacity = size;
  m_data = static_cast<char*>(bytes);
  m_capacity = capacity;
  m_size = size < capacity ? size : capacity;  // keep size <= capacity
}

void* Bag::steal(int& size) noexcept {
  size = m_size;
  if (m_size == 0) {
    clear();
    return nullptr;
  }
  void* data = m_data;
  m_data = nullptr;
  m_capacity = m_cursor = m_size = 0;
  return data;
}

bool Bag::operator==(const Bag& other) const noexcept {
  return m_size == other.m_size && (m_size == 0 || std::memcmp(m_data, other.m_data, size_t(m_size)) == 0);
}

void Bag::expand(int n) {
  if (m_capacity >= n) return;
  int capacity = memory_recommend(n);
  if (capacity < n) fail();
  setBufferSize(capacity);
}

void Bag::reserve(int n) {
  int64_t needed = int64_t(m_cursor) + n;
  if (needed > INT32_MAX) fail();
  expand(int(needed));
}

void Bag::setBufferSize(int n) {
  if (n == m_capacity) return;
  if (n < 0) fail();
  if (n == 0) {
    clear();
    return;
  }
  char* data = new char[size_t(n)];
  int keep = m_capacity < n ? m_capacity : n;
  if (keep > 0) std::memcpy(data, m_data, size_t(keep));
  delete[] m_data;
  m_data = data;
  m_capacity = n;
  if (m_size > n) m_size = n;
}

void Bag::truncateTo(int n) {
  if (n < 0 || n > m_size) fail();
  m_size = n;
  if (m_cursor > n) m_cursor = n;
}

// Makes room for n bytes at start and returns where they go; bytes between the old size and
// start are zeroed so that no stale or uninitialised memory is ever written out.
char* Bag::growForWrite(int64_t start, int64_t n) {
  if (start < 0 || n < 0 || start + n > INT32_MAX) fail();
  int end = int(start + n);
  expand(end);
  if (m_size < start) std::memset(m_data + m_size, 0, size_t(start - m_size));
  m_cursor = m_size = end;
  return m_data + start;
}

char* Bag::alignedWrite(int width) { return growForWrite(align_up(m_cursor, width), width); }

char* Bag::putDataPtr(int n) { return growForWrite(m_cursor, n); }

char* Bag::putDataPtrAligned(int n, int alignment) { return growForWrite(align_up(m_cursor, alignment), n); }

void Bag::putData(const void* bytes, int n) { putDataAligned(bytes, n, 1); }

void Bag::putDataAligned(const void* bytes, int n, int alignment) {
  if (n <= 0) {
    putDataPtrAligned(n < 0 ? n : 0, alignment);
    return;
  }
  if (!bytes) fail();
  // The source may lie inside this bag, whose buffer may move while growing.
  const char* src = static_cast<const char*>(bytes);
  std::vector<char> copy;
  if (m_data && src < m_data + m_capacity && src + n > m_data) {
    copy.assign(src, src + n);
    src = copy.data();
  }
  std::memcpy(putDataPtrAligned(n, alignment), src, size_t(n));
}

void Bag::putBool(bool v) { *alignedWrite(1) = v ? 1 : 0; }
void Bag::putChar(char v) { *alignedWrite(1) = v; }
void Bag::putUChar(unsigned char v) { *alignedWrite(1) = char(v); }
void Bag::putShort(int16_t v) { std::memcpy(alignedWrite(2), &v, 2); }
void Bag::putUShort(uint16_t v) { std::memcpy(alignedWrite(2), &v, 2); }
void Bag::putLong(int32_t v) { std::memcpy(alignedWrite(4), &v, 4); }
void Bag::putULong(uint32_t v) { std::memcpy(alignedWrite(4), &v, 4); }
void Bag::putLongLong(int64_t v) { std::memcpy(alignedWrite(8), &v, 8); }
void Bag::putULongLong(uint64_t v) { std::memcpy(alignedWrite(8), &v, 8); }
void Bag::putDouble(double v) { std::memcpy(alignedWrite(8), &v, 8); }

void Bag::putString(const char* text) {
  putStringNZ(text);
  putChar(0);
}

void Bag::putString(const std::string& text) {
  putStringNZ(text);
  putChar(0);
}

void Bag::putString(const CharVector& text) {
  putStringNZ(text);
  putChar(0);
}

void Bag::putStringNZ(const char* text) {
  if (text) putData(text, checked_int(std::strlen(text)));
}

void Bag::putStringNZ(const std::string& text) { putData(text.data(), checked_int(text.size())); }

void Bag::putStringNZ(const ChPair& text) { putData(text.begin, checked_int(basecore_detail::slice_length(text))); }

void Bag::putStringNZ(const CharVector& text) { putData(static_cast<const char*>(text), text.len()); }

void Bag::putFormatStringNZ(const char* fmt, ...) {
  char buffer[4097];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  if (n < 0) n = 0;
  putData(buffer, n < int(sizeof buffer) ? n : int(sizeof buffer) - 1);
}

Bag& Bag::operator<<(const ChPair& slice) {
  int n = checked_int(basecore_detail::slice_length(slice));
  // Copy first: the slice may point into this bag.
  std::vector<char> copy(slice.begin, slice.begin + n);
  putULong(uint32_t(n));
  putData(copy.data(), n);
  return *this;
}

Bag& Bag::operator<<(const StringVector& list) {
  putULong(uint32_t(list.getCount()));
  for (int i = 0; i < list.getCount(); ++i) {
    const char* text = list[i];
    if (!text) {
      putULong(0);
      continue;
    }
    int n = checked_int(std::strlen(text));
    if (n == INT32_MAX) fail();
    putULong(uint32_t(n + 1));
    putData(text, n);
  }
  return *this;
}

Bag& Bag::operator<<(const Bag& inner) {
  Bag copy;
  const Bag* source = &inner;
  if (&inner == this) {
    copy = inner;
    source = &copy;
  }
  putULong(uint32_t(source->m_size));
  putData(source->m_data, source->m_size);
  return *this;
}

void* Bag::insSpace(int position, int n) {
  if (position < 0 || position > m_size || n < 0) fail();
  if (n == 0) return m_data + position;
  int64_t size = int64_t(m_size) + n;
  if (size > INT32_MAX) fail();
  expand(int(size));
  std::memmove(m_data + position + n, m_data + position, size_t(m_size - position));
  m_size = int(size);
  if (m_cursor >= position) m_cursor += n;
  return m_data + position;
}

void Bag::delSpace(int position, int n) {
  if (n == 0) return;
  if (position < 0 || n < 0 || int64_t(position) + n > m_size) fail();
  std::memmove(m_data + position, m_data + position + n, size_t(m_size - position - n));
  m_size -= n;
  // A cursor inside the removed bytes stays at the gap; one after it follows its bytes.
  if (m_cursor >= position + n)
    m_cursor -= n;
  else if (m_cursor > position)
    m_cursor = position;
}

int Bag::markBeginOfBlock() {
  putULong(0);
  return m_cursor;
}

void Bag::markEndOfBlock(int start) {
  if (start < 4 || start > m_size || m_cursor < start) fail();
  uint32_t length = uint32_t(m_cursor - start);
  std::memcpy(m_data + start - 4, &length, 4);
}
