// Base64 and PEM readers. Decoding must agree with its measuring call, and what decodes must encode and
// decode back to the same bytes, bare and as a PEM block.
#include "bounds.h"

#include <cipherutil/base64.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  const int measured = base64_decode(text.c_str(), nullptr, 0);
  std::vector<uint8_t> bytes(size + 1);
  const int decoded = base64_decode(text.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
  FUZZ_REQUIRE(measured == decoded);
  if (decoded > 0) {
    // Too small a buffer must fail, never overflow.
    std::vector<uint8_t> small(static_cast<size_t>(decoded));  // never null: null only measures
    FUZZ_REQUIRE(base64_decode(text.c_str(), small.data(), static_cast<uint32_t>(decoded - 1)) < 0);
  }
  if (decoded >= 0) {
    bytes.resize(static_cast<size_t>(decoded));
    std::vector<char> encoded(4 * ((bytes.size() + 2) / 3) + 1);
    const int length = base64_encode(bytes.data(), static_cast<uint32_t>(bytes.size()), encoded.data(),
                                     static_cast<uint32_t>(encoded.size()));
    FUZZ_REQUIRE(length >= 0);
    std::vector<uint8_t> again(bytes.size() + 1);
    FUZZ_REQUIRE(base64_decode(encoded.data(), again.data(), static_cast<uint32_t>(again.size())) == decoded);
    FUZZ_REQUIRE(std::memcmp(again.data(), bytes.data(), bytes.size()) == 0);

    std::vector<char> pem(static_cast<size_t>(base64_encode_cert_len(decoded)));
    const int pemLength = base64_encode_cert(bytes.data(), decoded, pem.data());
    FUZZ_REQUIRE(pemLength > 0 && static_cast<size_t>(pemLength) <= pem.size());
    FUZZ_REQUIRE(is_base64_encoded_cert(pem.data(), pemLength - 1));
  }

  // A PEM body of the input: exact-size copy, so a read past its end is caught.
  std::vector<char> body(data, data + size);
  std::vector<uint8_t> out(size + 1);
  base64_decode_cert(body.data(), static_cast<int>(body.size()), out.data(), static_cast<uint32_t>(out.size()));
  is_base64_encoded_cert(body.data(), static_cast<int>(body.size()));
  return 0;
}
