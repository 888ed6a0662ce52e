// The IKE engine's bindings to the services outside it, where a binding adapts its arguments.
#pragma once

#include <cstdint>
#include <string>

struct IkeEndpointRecord;

// SPI release and allocation by protocol index (0 AH, 1 ESP, 2 IPcomp).
void ike_fwd_release_spi(uint32_t protocol_index, uint32_t spi);
uint32_t ike_fwd_alloc_spi(uint32_t protocol_index);

// TCP holds of the transport; nothing for an endpoint whose protocol is not 6.
void ike_transport_tcp_hold(const IkeEndpointRecord& local, const IkeEndpointRecord& peer);
void ike_transport_tcp_release(const IkeEndpointRecord& local, const IkeEndpointRecord& peer);
void ike_transport_tcp_close_if_unused(const IkeEndpointRecord& local, const IkeEndpointRecord& peer);

// The policy's rating of an IKE SA transform candidate: index -1 validates against the rule, index 0
// checks the grouping (the policy server's rule validates), any other index is 255.
inline constexpr uint32_t kIkePmpRuleId = 0xFFFFFFFFu;
uint32_t ike_fwd_rate_ike_transform(const void* rule, int32_t rating_index, uint32_t protocol_mask,
                                    const void* candidate, uint32_t* out, void* log_context);

void ike_fwd_lpIkeCfgClientReleaseParams(uint64_t sa_reference, uint32_t value, void* log_context);

bool ike_fwd_asn_dn_to_printable(const uint8_t* der, uint32_t length, std::string& out);
