#include <ikev2/ike2_child_ke_plan.h>

#include <ike/alg_vocab.h>

namespace {

uint16_t iana_ke(uint32_t alg) {
  // 0 and 1 both say "none" for a slot.
  const uint32_t id = alg > 1 ? ike_alg_to_iana(IKE_TRANSFORM_KE, alg, true) : 0;
  return id == 0xFFFFFFFFu || id > 0xFFFF ? 0 : static_cast<uint16_t>(id);
}

}  // namespace

Ike2KeMethods ike2_ke_methods_of(const IkeSaParams& params) {
  Ike2KeMethods methods{};
  methods[IKE2_KE_INDEX_KE] = iana_ke(params.values[SLOT_KE]);
  for (uint32_t k = 0; k < 7; ++k) methods[IKE2_KE_INDEX_FIRST_ADD + k] = iana_ke(params.values[SLOT_AKE1 + k]);
  return methods;
}

Ike2KeMethods ike2_child_ke_plan(const IkeSaSingleProposal& own, uint16_t asked) {
  const uint32_t protocol = own.proposalCount(SA_PROTO_ESP) != 0 ? SA_PROTO_ESP : SA_PROTO_AH;
  // A rule lists its variants without PFS first: the KE payload goes with the first one that asks for a key
  // exchange, and a responder that takes one without answers without a KE.
  IkeSaParams first;
  for (uint32_t k = 0; k < own.proposalCount(protocol); ++k) {
    if (own.get(protocol, SLOT_KE, k, 0) <= 1) continue;
    for (uint32_t slot = SLOT_KE; slot <= SLOT_AKE1 + 6; ++slot) first.values[slot] = own.get(protocol, slot, k, 0);
    break;
  }
  Ike2KeMethods plan = ike2_ke_methods_of(first);
  if (asked != 0) plan[IKE2_KE_INDEX_KE] = asked;
  // Additional key exchanges only ever follow a key exchange.
  if (plan[IKE2_KE_INDEX_KE] == 0) plan = {};
  return plan;
}
