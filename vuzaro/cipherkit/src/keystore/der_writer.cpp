// DER builder and INTEGER writer.
#include <cipherkit/der.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "../engine/bytes.h"

namespace cipherkit {

asn_tlv_t::asn_tlv_t(uint8_t tag, uint8_t* store, size_t store_size)
    : tag_(tag), buf_(store), capacity_(store_size), inline_store_(store) {
  rewrite_header();
}

// Elements carry key material (private-key info, masked keys and their masks, decrypted contents), and
// most of them live on the stack: whichever store holds the content is wiped when the element goes, the
// inline one as well as a heap buffer. capacity_ is the size of the store buf_ points at.
asn_tlv_t::~asn_tlv_t() { release_store(); }

void asn_tlv_t::release_store() {
  secure_wipe(buf_, capacity_);
  if (buf_ != inline_store_) delete[] buf_;
}

void asn_tlv_t::append(const void* data, size_t length) {
  if (length == 0) return;
  uint64_t needed = content_length_ + length;
  // The reserve holds at most a four-byte length.
  if (needed > 0xFFFFFFFFull || needed < content_length_) throw std::length_error("DER content too long");
  if (capacity_ < needed + kReserve) {
    uint64_t new_capacity = needed + kReserve + 16;
    auto* fresh = new uint8_t[new_capacity];
    std::memcpy(fresh, buf_, content_length_ + kReserve);
    release_store();  // no copy stays behind in the store left
    buf_ = fresh;
    capacity_ = new_capacity;
  }
  std::memcpy(buf_ + kReserve + content_length_, data, length);
  content_length_ = needed;
  rewrite_header();
}

void asn_tlv_t::rewrite_header() {
  total_ = content_length_ + 2;
  buf_[5] = static_cast<uint8_t>(content_length_);
  if (content_length_ < 128) {
    buf_[4] = tag_;
    return;
  }
  uint64_t rest = content_length_;
  size_t k = 0;
  while (rest != 0) {
    buf_[5 - k] = static_cast<uint8_t>(rest);
    rest >>= 8;
    ++k;
  }
  buf_[5 - k] = static_cast<uint8_t>(0x80 + k);
  buf_[4 - k] = tag_;
  total_ += k;
}

void asn_write_uint(uint64_t value, asn_bytes& out) {
  if (value == 0) {
    out.push_back(0);
    return;
  }
  uint8_t be[9];
  size_t n = 0;
  while (value != 0) {
    be[8 - n] = static_cast<uint8_t>(value);
    value >>= 8;
    ++n;
  }
  if (be[9 - n] & 0x80) be[8 - n++] = 0;
  out.insert(out.end(), be + 9 - n, be + 9);
}

}  // namespace cipherkit
