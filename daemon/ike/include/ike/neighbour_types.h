// Records the IKE engine shares with the owners of its neighbours' services, which build on the engine's
// library and so cannot be seen from it: the filter reference is defined here (the SA database's tables use this
// definition), the others are only named, since the engine passes them through without looking into them.
#pragma once

#include <cstdint>

// The filter reference of a bundle: the policy filter's id, a spare word, and a second part that is non-zero for
// the bundles of dynamic and proxy filters.
struct lpsadb_filter_ref {
  uint32_t filter_id = 0;
  uint32_t spare = 0;
  uint64_t second = 0;
  bool operator==(const lpsadb_filter_ref&) const = default;
};
static_assert(sizeof(lpsadb_filter_ref) == 16);

// The SA database's bundle records (sadb/sadb_tables.h, sadb/sadb_bundle_create.h).
struct lpsadb_mode;
struct lpsadb_peer_identity;
struct lpsadb_proposal;
// The policy's records (policy/ike_auth.h, policy/ike_rules.h).
struct LpCredential;
struct IkeNegotiatedTransform;
struct IkeResumedSa;
