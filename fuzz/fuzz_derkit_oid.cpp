// OID text and DER content in both directions, the OID map text reader, and map look-ups. Each direction
// must undo the other: DER that prints as text reads back to DER that prints the same, and text that reads
// as DER prints as text that reads to the same DER.
#include "bounds.h"

#include <derkit/oid_map.h>
#include <derkit/printable_dn.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const unsigned char* b = bytes.data();
  const unsigned char* e = b + bytes.size();

  std::string text;
  if (size <= 400 && oid_asn_to_str_(b, e, text)) {
    unsigned char der[512];
    const size_t n = oid_str_to_asn_(text.data(), text.data() + text.size(), der);
    FUZZ_REQUIRE(n > 0);
    std::string again;
    FUZZ_REQUIRE(oid_asn_to_str_(der, der + n, again) && again == text);
  }

  const std::string input(bytes.begin(), bytes.end());
  unsigned char der[512];
  if (const size_t n = oid_str_to_asn_(input.data(), input.data() + input.size(), der)) {
    FUZZ_REQUIRE(n <= 506);
    std::string shown;
    FUZZ_REQUIRE(oid_asn_to_str_(der, der + n, shown));
    unsigned char again[512];
    FUZZ_REQUIRE(oid_str_to_asn_(shown.data(), shown.data() + shown.size(), again) == n);
    FUZZ_REQUIRE(std::memcmp(again, der, n) == 0);
  }

  oid_map_find_asn(OID_MAP_HANDLE_DEFAULT, b, bytes.size());
  oid_map_find_str(OID_MAP_HANDLE_DEFAULT, input.data(), input.size());
  oid_map_find_sn(OID_MAP_HANDLE_DEFAULT, input.data(), input.size());

  // The input as a map file: every entry found must be found again by each of its keys.
  const oid_map_handle_t map = oid_map_parse(input.data(), input.size());
  std::string shown;
  if (size >= 2 && data[0] == 0x06 && data[1] + 2u <= size)
    asn_oid_to_printable(b, static_cast<uint32_t>(data[1] + 2u), shown, true, map);
  if (const OIDdescr_t* d = oid_map_find_str(map, input.data(), input.size())) {
    FUZZ_REQUIRE(oid_map_find_asn(map, d->asn, d->asn_len) != nullptr);
    FUZZ_REQUIRE(oid_map_find_sn(map, d->sn, d->sn_len) != nullptr);
  }
  oid_map_release(map);
  return 0;
}
