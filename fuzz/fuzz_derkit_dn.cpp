// Distinguished names: DER to text, text to DER, and the text helpers. A DER name that prints must read back
// from its text, and normalising a normalised text must change nothing.
#include "bounds.h"

#include <derkit/oid_map.h>
#include <derkit/printable_dn.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const oid_map_handle_t map = OID_MAP_HANDLE_DEFAULT;

  std::string printed;
  if (asn_dn_to_printable(bytes.data(), bytes.size(), printed, PRINTABLE_DN_ORDER_DIRECT, map).code() == ASN_DN_OK) {
    std::string der;
    FUZZ_REQUIRE(printable_to_asn_dn(printed.c_str(), der, map).code() == ASN_DN_OK);
    std::string again;
    FUZZ_REQUIRE(asn_dn_to_printable(der.data(), der.size(), again, PRINTABLE_DN_ORDER_DIRECT, map).code() ==
                 ASN_DN_OK);
    FUZZ_REQUIRE(again == printed);
  }
  std::string reversed;
  asn_dn_to_printable(bytes.data(), bytes.size(), reversed, PRINTABLE_DN_ORDER_REVERSE, map);

  const std::string text(bytes.begin(), bytes.end());
  const char* dn = text.c_str();  // up to the first NUL, as the text functions take it
  std::vector<RDNdescr_t> rdns;
  printable_dn_parse(dn, rdns);
  std::string der;
  printable_to_asn_dn(dn, der, map);

  std::string normal;
  if (printable_dn_normalize(std::string(dn), normal, nullptr, map)) {
    std::string twice;
    FUZZ_REQUIRE(printable_dn_normalize(normal, twice, nullptr, map) && twice == normal);
    printable_dn_contain_attrs(normal.c_str(), normal.c_str());
  }
  std::string copy(dn);
  printable_dn_reverse(copy.data());
  std::string value;
  printable_dn_get_attr(dn, "CN", value, PRINTABLE_DN_GET_VALUE);
  printable_dn_get_attr(dn, "O", value, PRINTABLE_DN_GET_ATTR);
  printable_dn_C_before_CN(dn);
  printable_dn_contain_attrs(dn, "CN=a");
  return 0;
}
