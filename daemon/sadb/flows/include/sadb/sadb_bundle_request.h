#pragma once
// The engine's bundle requests: the first outbound packet of a flow on a filter whose bundle has no SAs makes the
// engine ask for one. The request goes to the IKE engine, or a drop bundle for that packet's flow is pushed so that
// the engine stops asking. Also the drop bundles the IKE engine pushes when it cannot meet a request.
#include <sadb/export.h>
#include <sadb/filtdb_bundle.h>
#include <sadb/sadb_tables.h>

#include <ike/helpers.h>
#include <lpcfg/idref.h>

#include <cstdint>

// One end of the packet as the engine describes it: address, port (ICMP: the code in its second byte), ICMP type,
// protocol.
struct lpsadb_driver_selector {
  lpsadb_driver_point remote;
  lpsadb_driver_point local;
};
// The 16 bytes of the engine's record: the local point, then the remote point, little-endian fields.
SADB_API lpsadb_driver_selector lpsadb_decode_driver_selector(const uint8_t* bytes16);

// The handles a request names: the static filter's (for a dynamic request the parent's) and the dynamic filter's
// (0 for a static request).
struct lpsadb_filter_pair {
  uint64_t handle = 0;
  uint64_t dynamic_handle = 0;
};

// The drop bundle for exactly the packet's two points (ICMP echo and echo reply take any code).
SADB_API lpsadb_selector_list lpsadb_drop_selectors(const lpsadb_driver_selector& selector);
// The packet's points as the local and the remote selector items.
SADB_API void lpsadb_driver_selector_items(const lpsadb_driver_selector& selector, IkeTrafficSelector& local,
                                           IkeTrafficSelector& remote);

// Driver-channel reader thread: decide without waiting on IKE work.
SADB_API void lpsadb_on_bundle_request(uint64_t handle, const lpsadb_driver_selector& selector);
SADB_API void lpsadb_on_dynamic_bundle_request(uint64_t dynamic_handle, uint64_t parent_handle, uint32_t sa_index,
                                               const lpsadb_driver_selector& selector);
SADB_API void lpsadb_process_bundle_request(const lpsadb_filter_pair& pair, const lpsadb_driver_selector& selector,
                                            uint32_t rule_id, uint64_t saref);

// Only the report (422, 423 with wide) of a pair for which no bundle could be made; false when nothing was written
// (not single flows, no filter).
SADB_API bool lpsadb_log_selector_pair(const lpsadb_filter_ref& ref, const IkeTrafficSelector& local,
                                       const IkeTrafficSelector& remote, bool wide, const idref* log_context);
// For the IKE engine: a drop bundle for one flow (both items single flows), or with `wide` one covering everything
// the filter sees. log: write 422 (423 with wide) under the log context.
SADB_API void lpsadb_push_drop_bundle(const lpsadb_filter_ref& ref, const IkeTrafficSelector& local,
                                      const IkeTrafficSelector& remote, bool wide, bool log, const idref* log_context);

// The engine's bundle-request handlers on the driver-channel bindings.
namespace kernel_link {
struct KcallBindings;
}
SADB_API void lpsadb_fill_bundle_request_bindings(kernel_link::KcallBindings& bindings);
