// The reader of the AlgorithmIdentifier in a peer's IKEv2 AUTH payload: any bytes give 0 or a certificate type.
#include <policy/ike_auth.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const idref ref{1, 0, 0xFFFE, 1, 0};
  const uint32_t type = parseIke2AlgorithmIdentifier(data, static_cast<uint32_t>(size > 0xFFFF ? 0xFFFF : size), ref);
  if (type != 0 && (type < 128 || type > 136)) std::abort();
  return 0;
}
