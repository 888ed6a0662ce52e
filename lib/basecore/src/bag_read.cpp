// Bag: reading at the cursor and nested blocks. The content may come from outside (files,
// messages), so every length is checked against the size before a byte is touched.
#include <basecore/bag.h>

#include "charr_length.h"

#include <cstring>

namespace {

[[noreturn]] void fail() { throw Bag::Exception(); }

int64_t align_up(int64_t offset, int alignment) noexcept {
  if (alignment <= 1) return offset;
  return (offset + alignment - 1) / alignment * alignment;
}

}  // namespace

char* Bag::getDataPtrAligned(int n, int alignment) {
  if (m_cursor < 0 || n < 0) fail();
  int64_t start = align_up(m_cursor, alignment);
  if (start > m_size) fail();
  m_cursor = int(start);  // a failed read leaves the cursor at its aligned position
  if (start + n > m_size) fail();
  m_cursor = int(start + n);
  return m_data + start;
}

char* Bag::alignedRead(int width) { return getDataPtrAligned(width, width); }

char* Bag::getDataPtr(int n) { return getDataPtrAligned(n, 1); }

void Bag::getData(void* buffer, int n) { getDataAligned(buffer, n, 1); }

void Bag::getDataAligned(void* buffer, int n, int alignment) {
  char* p = getDataPtrAligned(n, alignment);
  if (n > 0) std::memcpy(buffer, p, size_t(n));
}

bool Bag::getBool() { return *alignedRead(1) != 0; }
char Bag::getChar() { return *alignedRead(1); }
unsigned char Bag::getUChar() { return static_cast<unsigned char>(*alignedRead(1)); }

template <class T>
static T read_value(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

int16_t Bag::getShort() { return read_value<int16_t>(alignedRead(2)); }
uint16_t Bag::getUShort() { return read_value<uint16_t>(alignedRead(2)); }
int32_t Bag::getLong() { return read_value<int32_t>(alignedRead(4)); }
uint32_t Bag::getULong() { return read_value<uint32_t>(alignedRead(4)); }
int64_t Bag::getLongLong() { return read_value<int64_t>(alignedRead(8)); }
uint64_t Bag::getULongLong() { return read_value<uint64_t>(alignedRead(8)); }
double Bag::getDouble() { return read_value<double>(alignedRead(8)); }

char* Bag::getStringPtr() {
  if (m_cursor < 0 || m_cursor >= m_size) fail();
  char* start = m_data + m_cursor;
  auto* nul = static_cast<char*>(std::memchr(start, 0, size_t(m_size - m_cursor)));
  if (!nul) fail();
  m_cursor = int(nul - m_data) + 1;
  return start;
}

ChPair Bag::getStringAsPair() {
  char* start = getStringPtr();
  return ChPair(start, m_data + m_cursor - 1);
}

void Bag::getString(std::string& out) {
  ChPair text = getStringAsPair();
  out.assign(text.begin, size_t(text.len()));
}

Bag& Bag::operator>>(ChArr& out) {
  out = getStringAsPair();
  return *this;
}

Bag& Bag::operator>>(CharVector& out) {
  out = getStringAsPair();
  return *this;
}

Bag& Bag::operator>>(ChPair& slice) {
  uint32_t n = getULong();
  if (int64_t(m_cursor) + n > m_size) fail();
  slice = ChPair(m_data + m_cursor, m_data + m_cursor + n);
  m_cursor += int(n);
  return *this;
}

Bag& Bag::operator>>(StringVector& list) {
  list.removeAll();
  uint32_t count = getULong();
  // Every element takes at least four bytes, so a forged count ends in a shortage, never in a
  // huge allocation.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t n = getULong();
    if (n == 0) {
      list.append(static_cast<const char*>(nullptr));
      continue;
    }
    if (int64_t(m_cursor) + (n - 1) > m_size) fail();
    list.append(m_data + m_cursor, int(n - 1));
    m_cursor += int(n - 1);
  }
  return *this;
}

Bag& Bag::operator>>(Bag& other) {
  if (&other != this) other.m_size = other.m_cursor = 0;
  uint32_t n = getULong();
  if (int64_t(m_cursor) + n > m_size) fail();
  const char* src = m_data + m_cursor;
  m_cursor += int(n);
  if (&other == this) {
    Bag inner(src, int(n));
    stealFrom(inner);
    return *this;
  }
  if (n) std::memcpy(other.putDataPtr(int(n)), src, n);
  other.m_cursor = 0;
  return *this;
}

int Bag::beginBlock() {
  uint32_t n = getULong();
  if (int64_t(m_cursor) + n > m_size) fail();
  int previous = m_size;
  m_size = m_cursor + int(n);
  return previous;
}

void Bag::endBlock(int previousSize) {
  if (m_cursor != m_size || previousSize < m_size || previousSize > m_capacity) fail();
  m_size = previousSize;
}

void Bag::passBlock(int previousSize) {
  if (previousSize < m_size || previousSize > m_capacity) fail();
  m_cursor = m_size;
  m_size = previousSize;
}
