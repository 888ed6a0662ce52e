// Bindings that adapt their arguments on the way to a service.
#include "ike/bindings.h"

#include "ike/log_text.h"
#include "ike/neighbours.h"
#include "ike/services.h"

void ike_fwd_release_spi(uint32_t protocol_index, uint32_t spi) {
  // 0 AH, 1 ESP, 2 the IPcomp CPI: each is held by its allocator until released.
  if (protocol_index <= 2) lpsadb_release_spi(protocol_index, spi);
}

uint32_t ike_fwd_alloc_spi(uint32_t protocol_index) {
  switch (protocol_index) {
    case 0:
    case 1:
      return lpsadb_alloc_spi(protocol_index);
    case 2:
      return lpsadb_alloc_cpi();
    default:
      return 0;
  }
}

uint64_t ike_transport_tcp_hold(const IkeEndpointRecord& local, const IkeEndpointRecord& peer) {
  return local.protocol == 6 ? ike_neighbours().transport.ike_transport_tcp_hold_op(local, peer) : 0;
}

bool ike_transport_tcp_established(const IkeEndpointRecord& local, const IkeEndpointRecord& peer, uint64_t connection) {
  return local.protocol == 6 && connection != 0 &&
         ike_neighbours().transport.ike_transport_tcp_established_op(local, peer, connection);
}

void ike_transport_tcp_release(const IkeEndpointRecord& local, const IkeEndpointRecord& peer, uint64_t connection,
                               bool established) {
  if (local.protocol == 6)
    ike_neighbours().transport.ike_transport_tcp_release_op(local, peer, connection, false, established);
}

void ike_transport_tcp_close_if_unused(const IkeEndpointRecord& local, const IkeEndpointRecord& peer) {
  if (local.protocol == 6) ike_neighbours().transport.ike_transport_tcp_release_op(local, peer, 0, true, false);
}

uint64_t ike_transport_tcp_connection(const IkeEndpointRecord& local, const IkeEndpointRecord& peer) {
  return local.protocol == 6 ? ike_neighbours().transport.ike_transport_tcp_connection_op(local, peer) : 0;
}

bool ike_transport_send(const IkeEndpointRecord& remote, const IkeEndpointRecord& local, const uint8_t* bytes,
                        uint16_t length) {
  return ike_neighbours().transport.ike_transport_send_op(remote, local, bytes, length);
}

void ike_transport_tcp_connect(uint64_t sa_handle, const IkeEndpointRecord& remote, uint32_t local_address) {
  ike_neighbours().transport.ike_transport_tcp_connect_op(sa_handle, remote, local_address);
}

bool ike_transport_pick_local_endpoint(const IkeEndpointRecord& remote, IkeEndpointRecord& local, bool* unreachable) {
  return ike_neighbours().transport.ike_transport_pick_local_endpoint_op(remote, local, unreachable);
}

bool ike_transport_has_endpoint(const IkeEndpointRecord& local, const IkeEndpointRecord& remote) {
  return ike_neighbours().transport.ike_transport_has_endpoint_op(local, remote);
}

uint32_t ike_fwd_lpGetIke2IPsecTrSel(const lpsadb_filter_ref* filter, uint32_t ipsec_rule,
                                     const IkeIdentity* peer_identity, uint32_t transport, uint32_t cfg_address,
                                     IkeSelectorPair* selectors, const idref* log_reference) {
  return ike_neighbours().proposals.lpGetIke2IPsecTrSel(filter, ipsec_rule, peer_identity, transport, cfg_address,
                                                        selectors, log_reference);
}

uint32_t ike_fwd_lp_optimize_ike2_ts(const lpsadb_filter_ref* filter, uint32_t ipsec_rule,
                                     const IkeIdentity* peer_identity, const IkeSelectorPair* proposal,
                                     uint32_t transport, uint32_t cfg_address, bool optimise,
                                     IkeSelectorPair* selectors, const idref* log_reference) {
  return ike_neighbours().proposals.lp_optimize_ike2_ts(filter, ipsec_rule, peer_identity, proposal, transport,
                                                        cfg_address, optimise, selectors, log_reference);
}

void ike_fwd_lpsadb_log_selector_pair(const idref* owner, const IkeSelectorPair* pair, uint8_t flag,
                                      const idref* log_context) {
  ike_neighbours().sadb.lpsadb_log_selector_pair(owner, pair, flag, 1, log_context);
}

void ike_fwd_lpsadb_log_selector_pair_narrow(const idref* owner, const IkeSelectorPair* pair,
                                             const idref* log_context) {
  ike_neighbours().sadb.lpsadb_log_selector_pair(owner, pair, 0, 0, log_context);
}

void ike_fwd_lpIkeCfgClientAddRef(uint64_t sa_reference, uint32_t value, const idref* identity) {
  ike_neighbours().cfgClient.lpIkeCfgClientAddRef(sa_reference, value, identity);
}

bool ike_fwd_lp_rebind_ike_rule_hook(const IkeResumedSaView& resumed, std::vector<uint32_t>* rules) {
  return ike_neighbours().rules.lp_rebind_ike_rule_hook(resumed.record, resumed.first_identity, resumed.second_identity,
                                                        rules);
}

uint32_t ike_fwd_rate_ike_transform(const uint32_t* rule, int32_t rating_index, uint32_t /*protocol_mask*/,
                                    IkeSaTransform* candidate, uint32_t* out, const idref* log_context) {
  IkeProposalPolicy& policy = ike_neighbours().proposals;
  if (rating_index == -1) return policy.lpValidateIke2SaTransform(rule, candidate, out, log_context);
  if (rating_index == 0) {
    if (policy.lp_rule_ike_id(rule) == kIkePmpRuleId)
      return policy.lpValidateIke2SaTransform(rule, candidate, out, log_context);
    return policy.lp_check_params_ike_grouping(candidate, out, log_context);
  }
  return 255;
}

void ike_fwd_lpIkeCfgClientReleaseParams(uint64_t sa_reference, uint32_t value, const idref* identity) {
  ike_neighbours().cfgClient.lpIkeCfgClientReleaseParams(sa_reference, value, "IKE SA removed", identity);
}

bool ike_fwd_asn_dn_to_printable(const uint8_t* der, uint32_t length, std::string& out) {
  return asn_dn_to_printable(der, length, out, 0, OID_MAP_HANDLE_DEFAULT_FILE);
}
