// Public-key blobs and peer keys of a key agreement. A blob that parses names a known curve and digest and
// keeps its key bytes inside the blob; a peer key is checked against every curve.
#include "bounds.h"

#include <cipherkit/pubkey_blob.h>

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::vector<uint8_t> blob(data, data + size);
  const uint32_t length = static_cast<uint32_t>(blob.size());
  uint32_t curve = 0, hash = 0, offset = 0;
  if (gp_parse_pubkey_blob(blob.data(), length, &curve, &hash, &offset)) {
    FUZZ_REQUIRE(curve <= 8 && hash >= 4 && hash <= 6 && offset <= length);
  }
  uint8_t xy[128];
  uint32_t xyLength = 0;
  for (uint32_t c = 0; c <= 10; ++c) {
    if (gp_peer_public_key(c, blob.data(), length, xy, sizeof xy, &xyLength) == GP_OK)
      FUZZ_REQUIRE(xyLength <= sizeof xy);
  }
  return 0;
}
