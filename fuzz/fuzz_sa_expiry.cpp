// What peers and the daemon hand the SA database's expiry and endpoint side: quoted headers of ICMP
// fragmentation-needed messages, and the endpoint update, traffic query and rekey grant calls. Any bytes are
// refused or acted on without a read past the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sadb/expiry.h"
#include "sadb/sadb.h"
#include "tests/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sm = sievedrv_mod;
  static const bool ready = sm::sadb_init(sm::test::engine().sadb);
  (void)ready;
  if (size < 3) return 0;
  const uint8_t pick = data[0];
  const uint32_t mtu = uint32_t(data[1]) << 8 | data[2];
  // Exact-size copies so that the sanitizers see any read past the end.
  std::vector<uint8_t> rest(data + 3, data + size);
  if (pick % 2 == 0) {
    sm::sadb_icmp_frag_needed(sm::test::engine().sadb, rest.data(), rest.size(), mtu);
    return 0;
  }
  static const uint32_t kMethods[] = {7, 8, 9, 13, 14};
  const uint32_t method = kMethods[(pick >> 1) % 5];
  std::vector<uint8_t> buf(12 + rest.size() + (data[1] & 7));
  const uint32_t n = uint32_t(rest.size());
  std::memcpy(buf.data() + 4, &n, 4);
  const uint32_t capacity = data[2] & 7;
  std::memcpy(buf.data() + 8, &capacity, 4);
  if (!rest.empty()) std::memcpy(buf.data() + 12, rest.data(), rest.size());
  sm::viz_sa_method(&sm::test::engine().sadb, nullptr, buf.data(), method, buf.size());
  return 0;
}
