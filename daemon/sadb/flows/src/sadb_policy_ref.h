#pragma once
// A bundle's filter reference in the form the policy's lookups take.
#include <sadb/sadb_tables.h>

#include <policy/lsp_names.h>

inline LpFilterRef lpsadb_policy_ref(const lpsadb_filter_ref& ref) {
  LpFilterRef out;
  out.id = ref.filter_id;
  out.reserved = ref.spare;
  out.dynamicKey = ref.second;
  return out;
}
