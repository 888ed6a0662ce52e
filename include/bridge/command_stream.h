// Readers and writers of command-bridge payloads: little-endian integers without gaps, booleans as one byte,
// byte strings as a u32 length and the bytes, lists as a u32 count and the elements.
#pragma once

#include <bridge/app_info.h>
#include <bridge/ids.h>
#include <secret/secret_string.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Thrown (as this character pointer, not as an object) when a read passes the end of the payload.
// Catch it as `const char*`.
inline const char* const CommandStreamError = "CommandStreamError";

// Appends to a byte string owned by the caller; never shrinks it.
class CommandStreamOut {
public:
  explicit CommandStreamOut(std::string& target) : out_(target) {}
  // For a payload that carries a secret: a full buffer is copied into a bigger one and overwritten before it is
  // freed, so growing leaves no copy behind. The caller still wipes the target when done with it.
  struct WipeOnGrowth {};
  CommandStreamOut(std::string& target, WipeOnGrowth) : out_(target), wipe_(true) {}

  void writeU8(uint8_t v) {
    const char c = static_cast<char>(v);
    append(&c, 1);
  }
  void writeU16(uint16_t v) { putLE(v, 2); }
  void writeU32(uint32_t v) { putLE(v, 4); }
  void writeI32(int32_t v) { putLE(static_cast<uint32_t>(v), 4); }
  void writeU64(uint64_t v) { putLE(v, 8); }
  void writeI64(int64_t v) { putLE(static_cast<uint64_t>(v), 8); }
  void writeBool(bool v) { writeU8(v ? 1 : 0); }

  // A length-prefixed byte string. The prefix is 32 bits, so longer data cannot be encoded.
  void writeBytes(const void* data, size_t length) {
    if (length > std::numeric_limits<uint32_t>::max())
      throw std::length_error("bridge payload string longer than 4 GiB");
    writeU32(static_cast<uint32_t>(length));
    if (length) append(static_cast<const char*>(data), length);
  }
  void writeString(std::string_view s) { writeBytes(s.data(), s.size()); }
  // A zero-terminated text, written without its terminator; null counts as empty.
  void writeCString(const char* text) { writeString(text ? std::string_view(text) : std::string_view()); }

  // A list: the count, then each element through `writeOne(stream, element)`.
  template <class T, class F>
  void writeList(const std::vector<T>& list, F writeOne) {
    if (list.size() > std::numeric_limits<uint32_t>::max())
      throw std::length_error("bridge payload list longer than 2^32 elements");
    writeU32(static_cast<uint32_t>(list.size()));
    for (const T& e : list) writeOne(*this, e);
  }
  void writeList(const std::vector<uint32_t>& list) {
    writeList(list, [](CommandStreamOut& s, uint32_t v) { s.writeU32(v); });
  }
  void writeList(const std::vector<std::string>& list) {
    writeList(list, [](CommandStreamOut& s, const std::string& v) { s.writeString(v); });
  }

  void writeAppInfo(const bridge::AppInfo& info) {
    writeString(info.exePath);
    writeString(info.processId);
    writeString(info.userName);
    writeString(info.sessionId);
  }

  std::string& target() { return out_; }

private:
  void putLE(uint64_t v, int bytes) {
    char b[8];
    for (int i = 0; i < bytes; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    append(b, static_cast<size_t>(bytes));
  }
  void append(const char* data, size_t length) {
    if (wipe_)
      secret::appendWiped(out_, std::string_view(data, length));
    else
      out_.append(data, length);
  }

  std::string& out_;
  bool wipe_ = false;
};

// Reads a payload owned by the caller, which must outlive the stream. A stream that has thrown is not used again.
class CommandStreamIn {
public:
  CommandStreamIn(const void* data, uint64_t size)
      : size_(size), position_(0), data_(static_cast<const uint8_t*>(data)) {}
  explicit CommandStreamIn(std::string_view payload) : CommandStreamIn(payload.data(), payload.size()) {}

  uint8_t readU8() { return static_cast<uint8_t>(getLE(1)); }
  uint16_t readU16() { return static_cast<uint16_t>(getLE(2)); }
  uint32_t readU32() { return static_cast<uint32_t>(getLE(4)); }
  int32_t readI32() { return static_cast<int32_t>(static_cast<uint32_t>(getLE(4))); }
  uint64_t readU64() { return getLE(8); }
  int64_t readI64() { return static_cast<int64_t>(getLE(8)); }
  // Only the byte 1 is true.
  bool readBool() { return readU8() == 1; }

  void readString(std::string& s) {
    const uint32_t n = readU32();
    const uint8_t* p = take(n);
    s.assign(reinterpret_cast<const char*>(p), n);
  }
  std::string readString() {
    std::string s;
    readString(s);
    return s;
  }

  // A list: the count, then each element through `readOne(stream, element)`. The destination is resized to the
  // count first; a count that the rest of the payload cannot hold (every element takes at least `minElementSize`
  // bytes) throws before anything is allocated, so a forged count cannot exhaust memory.
  template <class T, class F>
  void readList(std::vector<T>& list, F readOne, uint64_t minElementSize = 1) {
    const uint32_t count = readU32();
    if (minElementSize && count > remaining() / minElementSize) fail();
    list.clear();
    list.resize(count);
    for (T& e : list) readOne(*this, e);
  }
  void readList(std::vector<uint32_t>& list) {
    readList(
        list, [](CommandStreamIn& s, uint32_t& v) { v = s.readU32(); }, 4);
  }
  void readList(std::vector<std::string>& list) {
    readList(
        list, [](CommandStreamIn& s, std::string& v) { s.readString(v); }, 4);
  }

  void readAppInfo(bridge::AppInfo& info) {
    readString(info.exePath);
    readString(info.processId);
    readString(info.userName);
    readString(info.sessionId);
  }

  uint64_t size() const { return size_; }
  uint64_t position() const { return position_; }
  uint64_t remaining() const { return position_ < size_ ? size_ - position_ : 0; }
  const uint8_t* data() const { return data_; }

private:
  [[noreturn]] static void fail() { throw CommandStreamError; }

  // Advances by n and returns the first of the n bytes that end at the new position.
  const uint8_t* take(uint64_t n) {
    position_ += n;  // n <= 2^32 and size fits in memory, so this cannot wrap
    if (position_ > size_) fail();
    return data_ + (position_ - n);
  }
  uint64_t getLE(int bytes) {
    const uint8_t* p = take(static_cast<uint64_t>(bytes));
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }

  uint64_t size_;
  uint64_t position_;
  const uint8_t* data_;
};
