// Bag: a growable byte buffer with one cursor for writing and reading typed values in a fixed
// encoding (natural alignment from the start of the buffer, native little-endian byte order,
// texts with a NUL, counted lists, nested length-prefixed blocks).
// BagTime: a time in seconds that is encoded as its low 32 bits.
#pragma once

#include <basecore/charr.h>
#include <basecore/chpair.h>
#include <basecore/vectors.h>

#include <cstdint>
#include <string>

class MLDoc;

class BagTime {
public:
  BagTime() noexcept = default;
  BagTime(int64_t t) noexcept : time(t) {}
  int64_t time = 0;
};

class Bag {
public:
  // Thrown by value on every short read, malformed length, unfinished block and failed growth.
  struct Exception {};

  Bag() noexcept = default;
  Bag(const void* bytes, int n);
  Bag(const Bag& other);
  Bag(Bag&& other) noexcept;
  Bag& operator=(const Bag& other);
  Bag& operator=(Bag&& other) noexcept;
  ~Bag();

  void clear() noexcept;
  void stealFrom(Bag& other) noexcept;
  // Adopts a new[] array; a negative capacity means capacity = size.
  void stealFrom(void* bytes, int size, int capacity = -1) noexcept;
  // Takes the document's loaded text as the buffer (size = capacity = its length, cursor 0).
  void stealFrom(MLDoc& doc);
  void* steal(int& size) noexcept;

  int getSize() const noexcept { return m_size; }
  int getRestSize() const noexcept { return m_size - m_cursor; }
  int getBufferSize() const noexcept { return m_capacity; }
  bool empty() const noexcept { return m_size == 0; }
  bool isEmpty() const noexcept { return m_size == 0; }
  char* getData() const noexcept { return m_data; }
  char* ptr() const noexcept { return m_data + m_cursor; }
  operator ChPair() const noexcept { return ChPair(m_data, m_data + m_size); }

  // Cursor moves are not validated: the caller keeps the cursor within [0, size] before reading.
  int tell() const noexcept { return m_cursor; }
  void to(int n) noexcept { m_cursor = n; }
  void pass(int n) noexcept { m_cursor += n; }
  void back(int n) noexcept { m_cursor -= n; }
  void toBegin() noexcept { m_cursor = 0; }
  void toEnd() noexcept { m_cursor = m_size; }
  bool end() const noexcept { return m_cursor >= m_size; }

  bool operator==(const Bag& other) const noexcept;
  bool operator!=(const Bag& other) const noexcept { return !(*this == other); }

  void expand(int n);
  void reserve(int n);
  void setBufferSize(int n);
  void pack() { setBufferSize(m_size); }
  void truncate() noexcept { m_size = m_cursor = 0; }
  void truncateTo(int n);

  // Writing at the cursor; afterwards size = cursor = end of what was written.
  void putData(const void* bytes, int n);
  char* putDataPtr(int n);
  void putDataAligned(const void* bytes, int n, int alignment);
  char* putDataPtrAligned(int n, int alignment);
  char* putDataPtrAligned(int n) { return putDataPtrAligned(n, n); }

  void putBool(bool v);
  void putChar(char v);
  void putUChar(unsigned char v);
  void putShort(int16_t v);
  void putUShort(uint16_t v);
  void putLong(int32_t v);
  void putULong(uint32_t v);
  void putLongLong(int64_t v);
  void putULongLong(uint64_t v);
  void putDouble(double v);

  void putString(const char* text);
  void putString(const std::string& text);
  void putString(const CharVector& text);
  void putStringNZ(const char* text);
  void putStringNZ(const std::string& text);
  void putStringNZ(const ChPair& text);
  void putStringNZ(const CharVector& text);
  // printf-style, at most 4,096 bytes of output, written without NUL.
  void putFormatStringNZ(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // long and long long are both 64 bits here; both take the 8-byte encoding.
  Bag& operator<<(bool v) {
    putBool(v);
    return *this;
  }
  Bag& operator<<(char v) {
    putChar(v);
    return *this;
  }
  Bag& operator<<(unsigned char v) {
    putUChar(v);
    return *this;
  }
  Bag& operator<<(short v) {
    putShort(v);
    return *this;
  }
  Bag& operator<<(unsigned short v) {
    putUShort(v);
    return *this;
  }
  Bag& operator<<(int v) {
    putLong(v);
    return *this;
  }
  Bag& operator<<(unsigned int v) {
    putULong(v);
    return *this;
  }
  Bag& operator<<(long v) {
    putLongLong(v);
    return *this;
  }
  Bag& operator<<(unsigned long v) {
    putULongLong(v);
    return *this;
  }
  Bag& operator<<(long long v) {
    putLongLong(v);
    return *this;
  }
  Bag& operator<<(unsigned long long v) {
    putULongLong(v);
    return *this;
  }
  Bag& operator<<(double v) {
    putDouble(v);
    return *this;
  }
  Bag& operator<<(const BagTime& t) {
    putULong(uint32_t(t.time));
    return *this;
  }
  Bag& operator<<(const char* text) {
    putString(text);
    return *this;
  }
  Bag& operator<<(const ChArr& text) {
    putString(text.asCharPtr());
    return *this;
  }
  Bag& operator<<(const std::string& text) {
    putString(text);
    return *this;
  }
  Bag& operator<<(const CharVector& text) {
    putString(text);
    return *this;
  }
  Bag& operator<<(const ChPair& slice);
  Bag& operator<<(const StringVector& list);
  Bag& operator<<(const Bag& inner);

  // Reading at the cursor; every shortage throws Bag::Exception.
  void getData(void* buffer, int n);
  char* getDataPtr(int n);
  void getDataAligned(void* buffer, int n, int alignment);
  char* getDataPtrAligned(int n, int alignment);
  char* getDataPtrAligned(int n) { return getDataPtrAligned(n, n); }

  bool getBool();
  char getChar();
  unsigned char getUChar();
  int16_t getShort();
  uint16_t getUShort();
  int32_t getLong();
  uint32_t getULong();
  int64_t getLongLong();
  uint64_t getULongLong();
  double getDouble();

  Bag& operator>>(bool& v) {
    v = getBool();
    return *this;
  }
  Bag& operator>>(char& v) {
    v = getChar();
    return *this;
  }
  Bag& operator>>(unsigned char& v) {
    v = getUChar();
    return *this;
  }
  Bag& operator>>(short& v) {
    v = getShort();
    return *this;
  }
  Bag& operator>>(unsigned short& v) {
    v = getUShort();
    return *this;
  }
  Bag& operator>>(int& v) {
    v = getLong();
    return *this;
  }
  Bag& operator>>(unsigned int& v) {
    v = getULong();
    return *this;
  }
  Bag& operator>>(long& v) {
    v = getLongLong();
    return *this;
  }
  Bag& operator>>(unsigned long& v) {
    v = getULongLong();
    return *this;
  }
  Bag& operator>>(long long& v) {
    v = getLongLong();
    return *this;
  }
  Bag& operator>>(unsigned long long& v) {
    v = getULongLong();
    return *this;
  }
  Bag& operator>>(double& v) {
    v = getDouble();
    return *this;
  }
  Bag& operator>>(BagTime& t) {
    t.time = int64_t(getULong());
    return *this;
  }

  // Texts: read up to the next NUL before size (none there throws); the cursor passes the NUL.
  char* getStringPtr();
  ChPair getStringAsPair();
  void getString(std::string& out);
  Bag& operator>>(char*& text) {
    text = getStringPtr();
    return *this;
  }
  Bag& operator>>(const char*& text) {
    text = getStringPtr();
    return *this;
  }
  Bag& operator>>(std::string& out) {
    getString(out);
    return *this;
  }
  Bag& operator>>(ChArr& out);
  Bag& operator>>(CharVector& out);
  // The slice points into the bag and is valid while the bag is not changed.
  Bag& operator>>(ChPair& slice);
  Bag& operator>>(StringVector& list);
  Bag& operator>>(Bag& other);

  void* insSpace(int position, int n);
  void delSpace(int position, int n);

  // Blocks: a 32-bit content length (aligned to 4) before the content.
  int markBeginOfBlock();
  void markEndOfBlock(int start);
  int beginBlock();
  void endBlock(int previousSize);
  void passBlock(int previousSize);

private:
  char* alignedWrite(int width);
  char* alignedRead(int width);
  char* growForWrite(int64_t start, int64_t n);

  char* m_data = nullptr;
  int m_capacity = 0;
  int m_cursor = 0;
  int m_size = 0;
};
