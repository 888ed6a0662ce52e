// The IKE engine's bindings to the services outside it, where a binding adapts its arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ike/helpers.h"
#include "ike/neighbour_types.h"

struct IkeEndpointRecord;
struct IkeSaTransform;
struct idref;

// SPI release and allocation by protocol index (0 AH, 1 ESP, 2 IPcomp).
void ike_fwd_release_spi(uint32_t protocol_index, uint32_t spi);
uint32_t ike_fwd_alloc_spi(uint32_t protocol_index);

// TCP holds of the transport; nothing (0) for an endpoint whose protocol is not 6. A hold answers the number of the
// connection it took, which its release gives back; the connection's number identifies it among later connections
// of the same endpoints. An established SA marks its hold (true: marked), and its release says so.
uint64_t ike_transport_tcp_hold(const IkeEndpointRecord& local, const IkeEndpointRecord& peer);
[[nodiscard]] bool ike_transport_tcp_established(const IkeEndpointRecord& local, const IkeEndpointRecord& peer,
                                                 uint64_t connection);
void ike_transport_tcp_release(const IkeEndpointRecord& local, const IkeEndpointRecord& peer, uint64_t connection,
                               bool established);
void ike_transport_tcp_close_if_unused(const IkeEndpointRecord& local, const IkeEndpointRecord& peer);
[[nodiscard]] uint64_t ike_transport_tcp_connection(const IkeEndpointRecord& local, const IkeEndpointRecord& peer);
// The transport's other operations.
[[nodiscard]] bool ike_transport_send(const IkeEndpointRecord& remote, const IkeEndpointRecord& local,
                                      const uint8_t* bytes, uint16_t length);
void ike_transport_tcp_connect(uint64_t sa_handle, const IkeEndpointRecord& remote, uint32_t local_address);
[[nodiscard]] bool ike_transport_pick_local_endpoint(const IkeEndpointRecord& remote, IkeEndpointRecord& local,
                                                     bool* unreachable);
[[nodiscard]] bool ike_transport_has_endpoint(const IkeEndpointRecord& local, const IkeEndpointRecord& remote);

// Traffic selectors of a Child SA and the responder's optimisation, through the policy.
uint32_t ike_fwd_lpGetIke2IPsecTrSel(const lpsadb_filter_ref* filter, uint32_t ipsec_rule,
                                     const IkeIdentity* peer_identity, uint32_t transport, uint32_t cfg_address,
                                     IkeSelectorPair* selectors, const idref* log_reference);
uint32_t ike_fwd_lp_optimize_ike2_ts(const lpsadb_filter_ref* filter, uint32_t ipsec_rule,
                                     const IkeIdentity* peer_identity, const IkeSelectorPair* proposal,
                                     uint32_t transport, uint32_t cfg_address, bool optimise,
                                     IkeSelectorPair* selectors, const idref* log_reference);

// A failed bundle's selector report: with the engine's flag and the wide mark set, or with both clear. owner: the
// idref of the bundle's filter.
void ike_fwd_lpsadb_log_selector_pair(const idref* owner, const IkeSelectorPair* pair, uint8_t flag,
                                      const idref* log_context);
void ike_fwd_lpsadb_log_selector_pair_narrow(const idref* owner, const IkeSelectorPair* pair, const idref* log_context);

void ike_fwd_lpIkeCfgClientAddRef(uint64_t sa_reference, uint32_t value, const idref* identity);

// What the rule rebind check of a resumed IKE SA takes of its record: the record itself and its two
// identity records (the policy reads the second, the peer's).
struct IkeResumedSaView {
  const IkeResumedSa* record;
  const IkeIdentity* first_identity;
  const IkeIdentity* second_identity;
};
[[nodiscard]] bool ike_fwd_lp_rebind_ike_rule_hook(const IkeResumedSaView& resumed, std::vector<uint32_t>* rules);

// The policy's rating of an IKE SA transform candidate: index -1 validates against the rule, index 0
// checks the grouping (the policy server's rule validates), any other index is 255.
inline constexpr uint32_t kIkePmpRuleId = 0xFFFFFFFFu;
uint32_t ike_fwd_rate_ike_transform(const uint32_t* rule, int32_t rating_index, uint32_t protocol_mask,
                                    IkeSaTransform* candidate, uint32_t* out, const idref* log_context);

void ike_fwd_lpIkeCfgClientReleaseParams(uint64_t sa_reference, uint32_t value, const idref* identity);

[[nodiscard]] bool ike_fwd_asn_dn_to_printable(const uint8_t* der, uint32_t length, std::string& out);
