// Byte access for the protocol codecs: big-endian loads and stores on raw pointers, a reader that never runs past
// its span and a writer that appends to a byte container. Little-endian loads and stores serve the formats that
// are little-endian by design (the GOST block and hash inputs, the kernel channel frame, stored containers).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

inline uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline uint64_t load_be64(const uint8_t* p) { return uint64_t{load_be32(p)} << 32 | load_be32(p + 4); }
// Three octets, as counters inside IVs use them; the value's top octet is dropped on store.
inline uint32_t load_be24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[2]}; }

inline void store_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void store_be24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  store_be16(p + 1, static_cast<uint16_t>(v));
}
inline void store_be32(uint8_t* p, uint32_t v) {
  store_be16(p, static_cast<uint16_t>(v >> 16));
  store_be16(p + 2, static_cast<uint16_t>(v));
}
inline void store_be64(uint8_t* p, uint64_t v) {
  store_be32(p, static_cast<uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<uint32_t>(v));
}

inline uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t load_le64(const uint8_t* p) { return uint64_t{load_le32(p)} | uint64_t{load_le32(p + 4)} << 32; }

inline void store_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_le32(uint8_t* p, uint32_t v) {
  store_le16(p, static_cast<uint16_t>(v));
  store_le16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline void store_le64(uint8_t* p, uint64_t v) {
  store_le32(p, static_cast<uint32_t>(v));
  store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Reads big-endian fields from a byte span. The first read that does not fit sets a sticky error: it and every
// later read return false (and zero values) and the position no longer moves, so a decoder may read a whole
// header and test ok() once.
class Reader {
public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  Reader(const uint8_t* data, size_t size) : data_(data, size) {}

  bool ok() const { return !failed_; }
  size_t remaining() const { return failed_ ? 0 : data_.size() - pos_; }
  size_t offset() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  // The bytes not read yet (empty after an error).
  std::span<const uint8_t> rest() const { return failed_ ? std::span<const uint8_t>{} : data_.subspan(pos_); }

  bool u8(uint8_t& out) {
    return fixed(1, out, [](const uint8_t* p) { return p[0]; });
  }
  bool u16(uint16_t& out) { return fixed(2, out, load_be16); }
  bool u32(uint32_t& out) { return fixed(4, out, load_be32); }
  bool u64(uint64_t& out) { return fixed(8, out, load_be64); }
  // Little-endian fields, for the formats that are little-endian by design.
  bool u16le(uint16_t& out) { return fixed(2, out, load_le16); }
  bool u32le(uint32_t& out) { return fixed(4, out, load_le32); }
  bool u64le(uint64_t& out) { return fixed(8, out, load_le64); }

  // The next n bytes as a view into the span.
  bool bytes(size_t n, std::span<const uint8_t>& out) {
    const uint8_t* p = take(n);
    out = p ? std::span<const uint8_t>(p, n) : std::span<const uint8_t>{};
    return p != nullptr;
  }
  // Copies the next out.size() bytes.
  bool copy(std::span<uint8_t> out) {
    const uint8_t* p = take(out.size());
    if (p == nullptr) return false;
    std::copy(p, p + out.size(), out.begin());
    return true;
  }
  bool skip(size_t n) { return take(n) != nullptr; }
  // A reader over the next n bytes, for a length-prefixed part.
  bool sub(size_t n, Reader& out) {
    std::span<const uint8_t> part;
    const bool fits = bytes(n, part);
    out = Reader(part);
    if (!fits) out.failed_ = true;
    return fits;
  }

private:
  const uint8_t* take(size_t n) {
    if (failed_ || n > data_.size() - pos_) {
      failed_ = true;
      return nullptr;
    }
    const uint8_t* p = data_.data() + pos_;
    pos_ += n;
    return p;
  }
  template <typename T, typename Load>
  bool fixed(size_t n, T& out, Load load) {
    const uint8_t* p = take(n);
    out = p ? static_cast<T>(load(p)) : T{0};
    return p != nullptr;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Appends big-endian fields (little-endian ones with the *le calls) to a byte container (std::vector<uint8_t> or
// std::string). A length field whose value is known only later is reserved with placeholder and filled in with
// patch.
template <typename Container>
class BasicWriter {
public:
  explicit BasicWriter(Container& out) : out_(out) {}

  size_t size() const { return out_.size(); }

  void u8(uint8_t v) { out_.push_back(static_cast<typename Container::value_type>(v)); }
  void u16(uint16_t v) { put<2>(v); }
  void u32(uint32_t v) { put<4>(v); }
  void u64(uint64_t v) { put<8>(v); }
  // Little-endian fields, for the formats that are little-endian by design.
  void u16le(uint16_t v) { put_le<2>(v); }
  void u32le(uint32_t v) { put_le<4>(v); }
  void u64le(uint64_t v) { put_le<8>(v); }
  void bytes(std::span<const uint8_t> data) { out_.insert(out_.end(), data.begin(), data.end()); }
  void bytes(std::string_view data) { out_.insert(out_.end(), data.begin(), data.end()); }
  void zeros(size_t n) { out_.resize(out_.size() + n); }

  // Reserves width bytes (1, 2 or 4) at the current end and returns their offset for patch.
  size_t placeholder(size_t width) {
    const size_t at = out_.size();
    zeros(width);
    return at;
  }
  // Writes v big-endian into the width bytes at offset at; false when they are not inside the output or the
  // value does not fit.
  bool patch(size_t at, size_t width, uint64_t v) {
    if (width == 0 || width > 8 || at > out_.size() || width > out_.size() - at) return false;
    if (width < 8 && v >> (8 * width) != 0) return false;
    for (size_t i = 0; i < width; ++i)
      out_[at + i] = static_cast<typename Container::value_type>(v >> (8 * (width - 1 - i)));
    return true;
  }

private:
  template <size_t N>
  void put(uint64_t v) {
    for (size_t i = 0; i < N; ++i) u8(static_cast<uint8_t>(v >> (8 * (N - 1 - i))));
  }

  template <size_t N>
  void put_le(uint64_t v) {
    for (size_t i = 0; i < N; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }

  Container& out_;
};

using Writer = BasicWriter<std::vector<uint8_t>>;
using StringWriter = BasicWriter<std::string>;

}  // namespace wire
