// cipherkit's DER element reader and the PKCS#7 and PKCS#12 element readers built on it: every element
// must lie inside its input, and every element of a constructed value is walked.
#include "bounds.h"

#include <cipherkit/der.h>
#include <cipherkit/pfx.h>

#include <vector>

using namespace cipherkit;

namespace {

void walk(const fuzz_bounds::Input& in, asn_cursor_t cursor, int depth) {
  asn_element_t e;
  while (!cursor.at_end() && asn_read_next(asn_tag_t::ANY, cursor, e)) {
    in.slice(e.start, e.size());
    uint32_t value = 0;
    if (*e.start == asn_tag_t::INTEGER) asn_read_uint(e.content, e.length, &value);
    if ((*e.start & 0x20) && depth < 64) walk(in, e.inside(), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const fuzz_bounds::Input in{bytes.data(), bytes.data() + bytes.size()};
  walk(in, asn_cursor_t(bytes.data(), bytes.size()), 0);

  size_t length = 0;
  if (const uint8_t* content = asn1_read_tag_(asn_tag_t::ANY, bytes.data(), bytes.size(), &length))
    in.slice(content, length);

  asn_cursor_t cursor(bytes.data(), bytes.size());
  asn_element_t type, content;
  if (asn_read_pkcs7_content_info(cursor, type, content)) {
    in.slice(type.start, type.size());
    in.slice(content.start, content.size());
  }
  asn_element_t value;
  if (asn_read_pkcs7_data(bytes.data(), bytes.size(), value)) in.slice(value.start, value.size());
  asn_pkcs7_encrypted_t encrypted;
  asn_read_pkcs7_encrypted_data(bytes.data(), bytes.size(), encrypted);
  pkcs12_bag_t bag;
  asn_read_pkcs12_bag_attributes(bytes.data(), bytes.size(), bag);
  asn_bytes certificate;
  asn_read_pkcs12_cert_bag(bytes.data(), bytes.size(), certificate);
  pkcs12_mac_t mac;
  asn_read_pkcs12_MacData(bytes.data(), bytes.size(), mac);
  return 0;
}
