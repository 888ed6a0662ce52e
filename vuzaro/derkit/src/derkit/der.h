// DER toolkit: a bounds-checked element reader, a reading position, an element builder and small
// INTEGERs, with the readers of DigestInfo, SubjectPublicKeyInfo and IKEv2 signature algorithms.
// Readers work in place: their records point into the caller's input, which must outlive them.
#pragma once

#include <derkit/pki_alg.h>
#include <derkit/pubkey.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct asn_tag_t {
  // The expected identifier octet, compared with the element's first octet as a whole.
  // 0 accepts any identifier; context-specific constructed [n] is CONTEXT + n.
  enum Type : uint8_t {
    ANY = 0,
    INTEGER = 0x02,
    BIT_STRING = 0x03,
    OCTET_STRING = 0x04,
    NULL_VALUE = 0x05,
    OID = 0x06,
    SEQUENCE = 0x30,
    SET = 0x31,
    CONTEXT = 0xA0,
  };
};

// Reads one element: returns a pointer to its content and stores the content length, or returns
// nullptr when the element is absent (short input, other identifier) or malformed.
// Definite lengths of at most 4 length octets only; trailing octets after the element are ignored.
const unsigned char* asn1_read_tag_(asn_tag_t::Type type, const void* data, size_t len, size_t* content_len);

// One element found through a reading position.
struct asn_der_element_t {
  const unsigned char* start = nullptr;    // identifier octet
  const unsigned char* content = nullptr;  // first content octet
  size_t len = 0;                          // content length

  uint8_t tag() const { return *start; }
  size_t size() const { return static_cast<size_t>(content - start) + len; }  // header + content
  const unsigned char* end() const { return content + len; }
};

// Reading position inside a constructed value.
struct asn_der_cursor_t {
  const unsigned char* pos = nullptr;
  size_t left = 0;

  asn_der_cursor_t() = default;
  asn_der_cursor_t(const void* data, size_t len) : pos(static_cast<const unsigned char*>(data)), left(len) {}
  explicit asn_der_cursor_t(const asn_der_element_t& e) : pos(e.content), left(e.len) {}

  // Reads the next element of the expected type and moves behind it; false leaves the position.
  bool next(asn_tag_t::Type type, asn_der_element_t& out);
  // The same for the context-specific constructed element [n].
  bool next_context(unsigned n, asn_der_element_t& out);
  bool at_end() const { return left == 0; }
  // Identifier octet of the next element, or -1 at the end.
  int peek() const { return left ? *pos : -1; }
};

// Builds one element: content is appended after 6 octets of header room, and finish() writes the
// header backwards in front of it, so the finished element is one contiguous run.
class asn_der_builder_t {
public:
  asn_der_builder_t(const asn_der_builder_t&) = delete;
  asn_der_builder_t& operator=(const asn_der_builder_t&) = delete;
  ~asn_der_builder_t();

  void append(const void* data, size_t len);
  void append(const std::string& s) { append(s.data(), s.size()); }
  void append(const asn_der_builder_t& finished) { append(finished.data(), finished.size()); }
  // Appends a complete element with the given identifier and content.
  void append_element(uint8_t tag, const void* content, size_t len);
  // Writes the header; appending after finish() is not allowed.
  void finish();

  const unsigned char* data() const { return block_ + header_start_; }
  size_t size() const { return total_; }  // header + content, valid after finish()
  size_t content_size() const { return content_len_; }
  void assign_to(std::string& out) const { out.assign(reinterpret_cast<const char*>(data()), size()); }

protected:
  asn_der_builder_t(uint8_t tag, unsigned char* inline_block, size_t inline_capacity);

private:
  static constexpr size_t header_room = 6;
  uint8_t tag_;
  size_t total_ = 0;
  unsigned char* block_;
  size_t capacity_;
  size_t content_len_ = 0;
  size_t header_start_ = header_room;
  unsigned char* inline_;
};

// A builder with an inline block of N octets (header room included), so small elements need no heap.
template <size_t N>
class asn_der_builder : public asn_der_builder_t {
  static_assert(N >= 8, "inline block too small");

public:
  explicit asn_der_builder(uint8_t tag) : asn_der_builder_t(tag, inline_block_, N) {}

private:
  unsigned char inline_block_[N];
};

// Small non-negative INTEGER content to uint32_t: empty content leaves target unchanged and succeeds;
// negative values and values above 32 bits fail.
bool asn_read_uint32(const unsigned char* content, size_t len, uint32_t& target);
// Appends the minimal INTEGER content octets of value (0 gives 00; 128 gives 00 80).
void asn_append_uint32(std::string& out, uint32_t value);

struct asn_algorid_t {
  uint32_t oid_len = 0;
  const unsigned char* oid = nullptr;
};

struct asn_dsa_certsign_t {
  size_t r_len = 0;
  const unsigned char* r = nullptr;
  size_t s_len = 0;
  const unsigned char* s = nullptr;
};

struct asn_ike_signalg_t {
  size_t oid_len = 0;
  const unsigned char* oid = nullptr;
  size_t params_len = 0;
  const unsigned char* params = nullptr;  // everything after the OID element to the end of the input

  // Signature algorithm code; 0 when none.
  pki_alg_t to_pki_alg() const;
};

bool asn_read_alg_from_digest(asn_algorid_t* out, const std::string& digest_info);

bool asn_read_dsa_certsign(const void* data, size_t len, asn_dsa_certsign_t& out);
bool asn_read_ike_signalg(const void* data, size_t len, asn_ike_signalg_t& out);

// Complete DER AlgorithmIdentifier for an IKEv2 digital-signature AUTH payload; the empty record for
// a code without one.
const PKI_OID& asn_form_ike_signalg(pki_alg_t alg);
