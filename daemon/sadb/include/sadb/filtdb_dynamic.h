#pragma once
// Dynamic filters (made inside the engine for single connections, reported when created and when they expire) and
// proxy filters (one per connection the HTTP proxy forwards, gone 5 s after the proxy releases it). A dynamic or
// proxy filter's owner reference is its root policy filter's id and its own handle; bundles made for it are
// deleted with it.
#include <sadb/export.h>
#include <sadb/filtdb_core.h>
#include <sadb/sadb_tables.h>

#include <kernel_link/kcall_callbacks.h>

#include <cstdint>

inline constexpr uint32_t FILT_DYNAMIC_UNBOUND = 2;  // record flag: never bound to an owner

// The engine's reports (driver-channel reader thread). Always 1: the engine keeps the filter.
SADB_API int filt_on_dynamic_info(const kernel_link::DynamicFilterInfo& info);
SADB_API void filt_on_dynamic_expired(uint64_t handle);
// Fills the dynamic-filter handlers of the engine's callback bindings.
SADB_API void filt_fill_dynamic_bindings(kernel_link::KcallBindings& bindings);

// The new proxy filter's reference, or the empty one when the engine refused it. Addresses host order.
SADB_API lpsadb_filter_ref filt_create_proxy_filter(const lpsadb_filter_ref& ref, const uint32_t& ipsec_rule,
                                                    uint32_t local_address, uint16_t local_port,
                                                    uint32_t remote_address, uint16_t remote_port, uint8_t log_level);
// The proxy has closed the connection: the filter goes 5 s later (with earlier releases still waiting, at their
// time). An unknown reference is logged and ignored.
SADB_API void filt_proxy_filter_set_expiry(const lpsadb_filter_ref& ref);
// Proxy filters waiting to expire.
SADB_API size_t filt_proxy_expiry_count();

// The selectors of the filter a reference's second part names (a static filter first, then a dynamic one): its peer
// and local entries; a dynamic filter's for the direction (1 or 0). False when there is no such filter.
SADB_API bool filt_get_dynamic_filter_selectors(const lpsadb_filter_ref& ref, SelectorRecord& peer,
                                                SelectorRecord& local, uint8_t direction);
// The reference of the first active APPLY filter, then bound dynamic filter, whose entries enclose the pair;
// the empty reference when none does.
SADB_API lpsadb_filter_ref filt_find_filter_enclosing(const IkeTrafficSelector& local,
                                                      const IkeTrafficSelector& remote);
// One range entry as a selector record.
SADB_API SelectorRecord filt_entry_to_selector(const filt_range_entry& entry);

// The reference a filter's owner names: a policy filter's id with second part 0, else the owner's 16 bytes.
SADB_API lpsadb_filter_ref filt_owner_ref(const filt_filter& filter);
