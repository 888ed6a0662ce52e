// The provider's own small DER codec: a builder that assembles one element at a time, a reader that
// walks nested elements without copying, and the INTEGER codec for 32-bit counts. The names live in the
// cipherkit namespace so that they never bind to the like-named routines of the ASN.1 support library
// when both are loaded into one process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cipherkit {

using asn_bytes = std::vector<uint8_t>;

struct asn_tag_t {
  // An expected tag is compared with the element's first byte as a whole; 0 accepts any tag.
  enum Type : uint8_t {
    ANY = 0x00,
    INTEGER = 0x02,
    OCTET_STRING = 0x04,
    NULL_VALUE = 0x05,
    OID = 0x06,
    BMP_STRING = 0x1E,
    SEQUENCE = 0x30,
    SET = 0x31,
    IMPLICIT_0 = 0x80,  // [0] IMPLICIT, primitive
    CONTEXT_0 = 0xA0,   // [0], constructed
  };
};

// One element under construction. The content starts after a 6-byte header reserve and the header is
// kept right-aligned against it, so the finished encoding is one contiguous run. Not copyable: buf may
// point into the object itself. Use asn_tlv<N> to give an element an inline store.
class asn_tlv_t {
public:
  asn_tlv_t(const asn_tlv_t&) = delete;
  asn_tlv_t& operator=(const asn_tlv_t&) = delete;

  // Adds bytes to the content and rewrites the header. Contents of 2^32 bytes or more cannot be
  // encoded: std::length_error. Out of memory: std::bad_alloc.
  void append(const void* data, size_t length);
  void append(const asn_bytes& data) { append(data.data(), data.size()); }
  // Appends a child's whole encoding.
  void append(const asn_tlv_t& child) { append(child.encoding(), child.total()); }

  const uint8_t* encoding() const { return buf_ + kReserve - (total_ - content_length_); }
  uint64_t total() const { return total_; }
  uint64_t content_length() const { return content_length_; }
  uint8_t tag() const { return tag_; }
  // Appends the whole encoding to a byte string.
  void append_to(asn_bytes& out) const { out.insert(out.end(), encoding(), encoding() + total_); }

protected:
  static constexpr size_t kReserve = 6;
  // store: kReserve + inline_size bytes owned by the derived object.
  asn_tlv_t(uint8_t tag, uint8_t* store, size_t store_size);
  ~asn_tlv_t();

private:
  void rewrite_header();
  // Wipes the store buf_ points at and frees it unless it is the inline one.
  void release_store();

  uint8_t tag_;
  uint64_t total_ = 2;
  uint8_t* buf_;
  uint64_t capacity_;
  uint64_t content_length_ = 0;
  uint8_t* inline_store_;
};

// An element with N content bytes of inline store (0: the first append moves to the heap).
template <size_t N>
class asn_tlv final : public asn_tlv_t {
public:
  explicit asn_tlv(uint8_t tag) : asn_tlv_t(tag, store_, sizeof store_) {}
  asn_tlv(uint8_t tag, const void* data, size_t length) : asn_tlv(tag) { append(data, length); }
  asn_tlv(uint8_t tag, const asn_bytes& data) : asn_tlv(tag) { append(data); }

private:
  uint8_t store_[kReserve + N];
};

// Reader position: the bytes still to be read.
struct asn_cursor_t {
  const uint8_t* ptr = nullptr;
  size_t left = 0;

  asn_cursor_t() = default;
  asn_cursor_t(const void* data, size_t length) : ptr(static_cast<const uint8_t*>(data)), left(length) {}
  bool at_end() const { return left == 0; }
  // The next byte (the next element's tag), or -1 at the end.
  int peek() const { return left ? ptr[0] : -1; }
};

// One element as read: everything points into the input.
struct asn_element_t {
  const uint8_t* start = nullptr;
  const uint8_t* content = nullptr;
  size_t length = 0;

  size_t size() const { return static_cast<size_t>(content - start) + length; }
  asn_cursor_t inside() const { return asn_cursor_t(content, length); }
};

// Reads the element at data: the content pointer and its length, or null for a short buffer, another
// tag, an indefinite length, a length of more than 4 bytes or one that runs past the buffer.
const uint8_t* asn1_read_tag_(asn_tag_t::Type tag, const void* data, size_t length, size_t* content_length);
// Reads one element at the cursor and, on success, moves the cursor past it.
bool asn_read_next(asn_tag_t::Type tag, asn_cursor_t& cursor, asn_element_t& out);

// Appends the content octets of a non-negative INTEGER (minimal, 00 before a top bit).
void asn_write_uint(uint64_t value, asn_bytes& out);
// Decodes INTEGER content. Empty content, a negative value or a value above maximum: false (the value
// is then left as it was).
bool asn_read_uint(const uint8_t* content, size_t length, uint32_t* value, uint32_t maximum = 0xFFFFFFFFu);

// Compares an element's content with expected bytes.
bool asn_content_equals(const asn_element_t& e, const uint8_t* bytes, size_t length);
template <size_t N>
bool asn_content_equals(const asn_element_t& e, const uint8_t (&bytes)[N]) {
  return asn_content_equals(e, bytes, N);
}

}  // namespace cipherkit
