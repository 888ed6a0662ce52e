// The DER element builder: content after 6 octets of header room, header written on finish.
#include <derkit/der.h>

#include <cstring>
#include <new>
#include <stdexcept>

asn_der_builder_t::asn_der_builder_t(uint8_t tag, unsigned char* inline_block, size_t inline_capacity)
    : tag_(tag), block_(inline_block), capacity_(inline_capacity), inline_(inline_block) {}

asn_der_builder_t::~asn_der_builder_t() {
  if (block_ != inline_) delete[] block_;
}

void asn_der_builder_t::append(const void* data, size_t len) {
  if (len == 0) return;
  if (len > 0xFFFFFFFFu - content_len_) throw std::length_error("DER element longer than 4 length octets hold");
  size_t need = header_room + content_len_ + len;
  if (need > capacity_) {
    // Grow with 16 spare octets so that a run of small appends does not copy every time.
    size_t cap = content_len_ + len + 22;
    unsigned char* b = new unsigned char[cap];
    std::memcpy(b, block_, header_room + content_len_);
    if (block_ != inline_) delete[] block_;
    block_ = b;
    capacity_ = cap;
  }
  std::memcpy(block_ + header_room + content_len_, data, len);
  content_len_ += len;
}

void asn_der_builder_t::append_element(uint8_t tag, const void* content, size_t len) {
  asn_der_builder<64> e(tag);
  e.append(content, len);
  e.finish();
  append(e);
}

void asn_der_builder_t::finish() {
  size_t pos = header_room;
  size_t n = content_len_;
  if (n < 0x80) {
    block_[--pos] = static_cast<unsigned char>(n);
  } else {
    unsigned char count = 0;
    for (size_t v = n; v != 0; v >>= 8) {
      block_[--pos] = static_cast<unsigned char>(v);
      ++count;
    }
    block_[--pos] = static_cast<unsigned char>(0x80 | count);
  }
  block_[--pos] = tag_;
  header_start_ = pos;
  total_ = header_room - pos + content_len_;
}
