// Bindings that adapt their arguments on the way to a service.
#include "ike/bindings.h"

#include "ike/log_text.h"
#include "ike/services.h"

void ike_fwd_release_spi(uint32_t protocol_index, uint32_t spi) {
  // The IPcomp CPI is not kept by an allocator.
  if (protocol_index == 0 || protocol_index == 1) lpsadb_release_spi(protocol_index, spi);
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

void ike_transport_tcp_hold(const IkeEndpointRecord& local, const IkeEndpointRecord& peer) {
  if (local.protocol == 6) ike_transport_tcp_hold_op(ike_transport_object(), local, peer);
}

void ike_transport_tcp_release(const IkeEndpointRecord& local, const IkeEndpointRecord& peer) {
  if (local.protocol == 6) ike_transport_tcp_release_op(ike_transport_object(), local, peer, false);
}

void ike_transport_tcp_close_if_unused(const IkeEndpointRecord& local, const IkeEndpointRecord& peer) {
  if (local.protocol == 6) ike_transport_tcp_release_op(ike_transport_object(), local, peer, true);
}

uint32_t ike_fwd_rate_ike_transform(const void* rule, int32_t rating_index, uint32_t /*protocol_mask*/,
                                    const void* candidate, uint32_t* out, void* log_context) {
  if (rating_index == -1) return lpValidateIke2SaTransform(rule, candidate, out, log_context);
  if (rating_index == 0) {
    if (lp_rule_ike_id(rule) == kIkePmpRuleId) return lpValidateIke2SaTransform(rule, candidate, out, log_context);
    return lp_check_params_ike_grouping(candidate, out, log_context);
  }
  return 255;
}

void ike_fwd_lpIkeCfgClientReleaseParams(uint64_t sa_reference, uint32_t value, void* log_context) {
  lpIkeCfgClientReleaseParamsOp(sa_reference, nullptr, value, "IKE SA removed", log_context);
}

bool ike_fwd_asn_dn_to_printable(const uint8_t* der, uint32_t length, std::string& out) {
  return asn_dn_to_printable(der, length, out, 0, OID_MAP_HANDLE_DEFAULT_FILE);
}
