// Static OID tables shared by the algorithm lookups and the IKE signature table.
#pragma once

#include <derkit/pki_alg.h>

namespace derkit_detail {

struct oid_row {
  pki_alg_t code;
  PKI_OID oid;
};

// Linear search by code (exact) or by octets (exact length and content); nullptr when absent.
const oid_row* find_by_code(const oid_row* rows, size_t n, pki_alg_t code);
const oid_row* find_by_octets(const oid_row* rows, size_t n, const void* octets, size_t len);

}  // namespace derkit_detail
