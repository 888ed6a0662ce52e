// Bounds-checked reading of one DER element, the reading position and small INTEGERs.
#include <derkit/der.h>

#include <wire/bytes.h>

#include <span>

const unsigned char* asn1_read_tag_(asn_tag_t::Type type, const void* data, size_t len, size_t* content_len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (p == nullptr || len < 2) return nullptr;
  if (type != asn_tag_t::ANY && p[0] != type) return nullptr;
  wire::Reader r(p, len);
  uint8_t l = 0;
  (void)r.skip(1);  // the identifier: len is at least 2
  (void)r.u8(l);
  if (l == 0x80) return nullptr;  // indefinite length is not DER
  size_t content = l;
  if (l > 0x80) {
    const size_t n = l & 0x7F;
    std::span<const uint8_t> octets;
    if (n > 4 || !r.bytes(n, octets)) return nullptr;
    content = 0;
    for (uint8_t o : octets) content = (content << 8) | o;
  }
  if (content > r.remaining()) return nullptr;
  if (content_len) *content_len = content;
  return p + r.offset();
}

bool asn_der_cursor_t::next(asn_tag_t::Type type, asn_der_element_t& out) {
  size_t clen = 0;
  const unsigned char* c = asn1_read_tag_(type, pos, left, &clen);
  if (c == nullptr) return false;
  out.start = pos;
  out.content = c;
  out.len = clen;
  size_t used = out.size();
  pos += used;
  left -= used;
  return true;
}

bool asn_der_cursor_t::next_context(unsigned n, asn_der_element_t& out) {
  if (n > 0x1E) return false;  // a one-octet identifier holds tag numbers up to 30
  return next(static_cast<asn_tag_t::Type>(asn_tag_t::CONTEXT + n), out);
}

bool asn_read_uint32(const unsigned char* content, size_t len, uint32_t& target) {
  if (len == 0) return true;
  if (content[0] & 0x80) return false;
  // Skip leading zero octets; what remains must fit in 4 octets.
  size_t i = 0;
  while (i < len && content[i] == 0) ++i;
  if (len - i > 4) return false;
  uint32_t v = 0;
  for (; i < len; ++i) v = (v << 8) | content[i];
  target = v;
  return true;
}

void asn_append_uint32(std::string& out, uint32_t value) {
  unsigned char b[5];
  size_t n = 0;
  bool started = false;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned char octet = static_cast<unsigned char>(value >> shift);
    if (!started && octet == 0 && shift != 0) continue;
    if (!started && (octet & 0x80)) b[n++] = 0;
    started = true;
    b[n++] = octet;
  }
  out.append(reinterpret_cast<const char*>(b), n);
}
