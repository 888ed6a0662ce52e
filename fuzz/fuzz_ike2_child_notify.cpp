// The peer-supplied parts of CREATE_CHILD_SA and IKE_FOLLOWUP_KE that are read without an exchange: the data of
// CHILD_SA_NOT_FOUND and ADDITIONAL_KEY_EXCHANGE, and the four nonces of a collision.
// Input: protocol id, SPI size, a split byte, then the data; the data are also cut into four nonces.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bounds.h"
#include "ikev2/ike2_collisions.h"
#include "ikev2/ike2_exchange_followup_decisions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t protocol = data[0], spi_size = data[1], split = data[2];
  const std::span<const uint8_t> rest(data + 3, size - 3);

  const Ike2NotFound n = ike2_read_child_sa_not_found(protocol, spi_size, rest);
  FUZZ_REQUIRE(n.error == 0 || n.error == 144 || n.error == 148 || n.error == 154);
  if (n.error == 0 && !n.ignore) FUZZ_REQUIRE(n.spi != 0 && rest.size() == 4);
  std::vector<Ike2NotFound> received{n, n};
  size_t deletes = 0;
  const Ike2NotFoundIntake intake = ike2_not_found_intake(received, n.spi, 0x01020304, [&](uint8_t, uint32_t spi) {
    FUZZ_REQUIRE(spi != 0);
    ++deletes;
    return spi ^ 1u;
  });
  FUZZ_REQUIRE(intake.deleted == deletes);

  uint32_t key = 0;
  const uint32_t link = ike2_read_link_data(rest, key);
  FUZZ_REQUIRE(link == 0 ? rest.size() == 4 : link == 144);

  // Four nonces from the data, the first cut at the split byte, the others at equal shares of the remainder.
  const size_t first = rest.empty() ? 0 : split % (rest.size() + 1);
  const size_t share = (rest.size() - first) / 3;
  const auto part = [&](size_t from, size_t len) { return rest.subspan(from, len); };
  const Ike2NoncePair a{part(0, first), part(first, share)};
  const Ike2NoncePair b{part(first + share, share), part(first + 2 * share, rest.size() - first - 2 * share)};
  const bool ab = ike2_own_nonce_lowest(a, b), ba = ike2_own_nonce_lowest(b, a);
  FUZZ_REQUIRE(!(ab && ba));
  const Ike2CollisionPlan plan = ike2_plan_collision(
      {static_cast<uint8_t>(4 + (protocol & 2)), (spi_size & 1) != 0, a, b, (split & 1) != 0, (split & 2) != 0});
  FUZZ_REQUIRE(plan.ownLowest == ab && plan.text[0] != 0);
  return 0;
}
