#pragma once
// Pushing SA bundles onto filters and the filter lookups the SA database's bundle requests make. Handles from the
// engine are looked up in the filter index, never taken as pointers.
#include <sadb/export.h>
#include <sadb/sadb_tables.h>

#include <lpcfg/idref.h>

#include <cstdint>

// What a bundle push hands to the engine.
struct lpsadb_push_record {
  const lpsadb_selector_list* selectors = nullptr;  // owned by the record's creator
  uint32_t flags = 0;                               // bit 0: drop bundle
  uint32_t count = 0;                               // SA indexes per direction
  uint32_t indexes[6] = {};                         // outbound ones, then inbound ones
};
inline constexpr uint32_t LPSADB_PUSH_DROP = 1;

// Each push sends the record to the engine and logs 433 on failure (432 on success when verbose). False when the
// filter is unknown or inactive, or the engine refused.
// By filter reference: the filter whose handle is the reference's second part (static, then dynamic), or with
// second part 0 the active policy filter compiled for the reference's filter id.
SADB_API bool filt_push_bundle(const lpsadb_filter_ref& ref, const lpsadb_push_record& record, const idref* log);
// By the handle of a dynamic filter.
SADB_API bool filt_push_bundle_dynamic(uint64_t handle, const lpsadb_push_record& record, const idref* log);
// By the handle of a static filter.
SADB_API bool filt_push_bundle_to(uint64_t handle, const lpsadb_push_record& record, const idref* log);

// The reference of the static filter the handle names and, in rule, the IPsec rule id it keeps (0 when none), read
// together; the empty reference and rule 0 when it is unknown or not active.
SADB_API lpsadb_filter_ref filt_get_filter_ref(uint64_t handle, uint32_t& rule);
// The IPsec rule id kept by the static filter whose handle is the reference's second part; 0 when none.
SADB_API uint32_t filt_get_rule_by_handle(const lpsadb_filter_ref& ref);
