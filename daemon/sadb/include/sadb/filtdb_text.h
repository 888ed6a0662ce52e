#pragma once
// Log texts of range entries, SA-bundle contexts and SA lists.
#include <ike/log_text.h>
#include <sadb/filtdb_core.h>

#include <cstdint>
#include <string>

SADB_API void filt_print_range(std::string& out, int64_t low, int64_t high);
SADB_API void filt_print_entries(std::string& out, const filt_range_entry* first, const filt_range_entry* end);
// count values n, then 2n u32 context values.
SADB_API void filt_print_contexts(std::string& out, uint32_t count, const uint32_t* values);
// Elements of 8 bytes: SPI or CPI as stored, protocol byte, 3 bytes not read.
SADB_API void lpsadb_print_sa_lists(std::string& out, const uint8_t* in, uint32_t in_count, const uint8_t* out_list,
                                    uint32_t out_count);
// The endpoint as the IKE log writes it: address, ":tcp" or ":" and the protocol when not UDP, ":" and the port.
SADB_API void lpsadb_append_endpoint(std::string& out, const IkeEndpointRecord& endpoint);
