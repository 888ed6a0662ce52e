#pragma once
// The engine's callbacks the daemon handles: SA events, filter requests, the IKE-over-TCP send and lost messages.
// Each handler checks its payload and passes it on through a binding, which the SA database, the filter database
// and the IKE engine fill; an unset binding reports the event on standard error and drops it.
#include <kernel_link/kcall.h>
#include <kernel_link/kcall_stubs.h>

#include <functional>

namespace kernel_link {

struct SaEntry {
  uint32_t spi = 0;
  uint32_t protocol = 0;
  bool operator==(const SaEntry&) const = default;
};

enum class SoftExpiry { traffic, sequence, lifetime };
enum class HardExpiry { traffic, lifetime, sequence };

// A dynamic filter as the engine reports it.
struct DynamicFilterInfo {
  uint32_t value1 = 0;  // the record's flags
  uint8_t kind = 0;
  uint8_t level = 0;
  uint32_t value2 = 0;  // remaining lifetime in seconds
  uint64_t handle = 0;
  uint64_t value3 = 0;  // the parent filter's handle
  // One direction each: its local 16-byte range record, then its remote one.
  std::array<uint8_t, 32> selector1{}, selector2{};
  uint8_t flags = 0;  // 1 when the parent is a static filter
};

struct KcallBindings {
  std::function<void(uint64_t ref)> sa_start_dpd;
  std::function<void(uint64_t ref, uint32_t address, uint16_t port)> sa_esp_udp_peer_changed;
  std::function<void(uint64_t old_ref)> sa_ref_updated;
  std::function<void(SoftExpiry, uint64_t ref, const std::vector<SaEntry>& in, const std::vector<SaEntry>& out,
                     const SelectorBlock& selectors, uint32_t sa_index)>
      soft_expired;
  std::function<void(HardExpiry, uint64_t ref, uint32_t address, uint16_t port, const std::vector<SaEntry>& in,
                     const std::vector<SaEntry>& out)>
      hard_expired;
  std::function<void(const uint8_t* record88)> sa_destroyed;
  std::function<void(uint32_t address1, uint16_t port1, uint32_t address2, uint16_t port2, uint8_t protocol,
                     uint32_t spi)>
      invalid_spi;
  std::function<void(uint64_t ref, const uint8_t* selector16)> sfilt_bundle_request;
  std::function<void(uint64_t handle, uint64_t root_ref, uint32_t value, const uint8_t* selector16)>
      dfilt_bundle_request;
  std::function<void(uint64_t handle)> sfilt_destroyed;
  std::function<void(uint64_t handle)> dfilt_expired;
  // 0: the engine is asked to remove the dynamic filter.
  std::function<int(const DynamicFilterInfo&)> dfilt_info;
  std::function<void(uint64_t ref, const uint8_t* packet, size_t length)> ike_send_raw;
};

// Replaces the bindings; handlers running at that moment finish with the old ones.
KERNEL_LINK_API void kcall_set_bindings(KcallBindings bindings);

extern KERNEL_LINK_API const ImplInterface ike_sock_send_iface;
extern KERNEL_LINK_API const ImplInterface sa_app_iface;
extern KERNEL_LINK_API const ImplInterface fwrap_iface;

}  // namespace kernel_link
