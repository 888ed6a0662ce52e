// The engine's services that no owner in the daemon provides yet (the IKEv2 exchanges that would call them are not
// part of the daemon either): each answers as a refusal (false, 0, null) or does nothing, so that the engine core,
// its transport and its clearing run in the daemon. The lead replaces them service by service as their owners
// land; the event manager's data blocks are the real ones.
#include <ike/ike_event.h>
#include <ike/pass_through.h>
#include <ike/services.h>

#include <cstdint>
#include <string>
#include <vector>

// The event manager's C entries, reached under their own names from this C++ file.
extern void* em_allocate_data_c(uint32_t size) __asm__("EM_AllocateData");
extern void em_free_data_c(void* data) __asm__("EM_FreeData");

void* EM_AllocateData(uint32_t size) { return em_allocate_data_c(size); }
void EM_FreeData(void* block) { em_free_data_c(block); }

bool lp_ike_rule_allows_addresses(const uint32_t*, const IkeEndpointRecord*, const IkeEndpointRecord*) { return false; }
bool lp_rule_ipsec_select_tunnel(uint32_t, uint32_t, IkeEndpointRecord*, const IkeEndpointRecord*, void*) {
  return false;
}
bool lp_rule_ipsec_get_tunnel(uint32_t, uint32_t, uint16_t, IkeEndpointRecord*, IkeEndpointRecord*, void*) {
  return false;
}
bool lp_rule_ipsec_keyman_id(uint32_t, const void*, uint32_t*) { return false; }
bool lpGetIkeRuleAsResponder(uint32_t, const IkeEndpointRecord*, const IkeEndpointRecord*, uint32_t*, void*) {
  return false;
}
bool lpClarifyIke2RuleAsResponder(uint32_t, const IkeEndpointRecord*, const IkeEndpointRecord*, const void*,
                                  const void*, void*, uint8_t*, uint32_t*, void*) {
  return false;
}
int32_t lp_ike_rule_log_level(const uint32_t*) { return 0; }
uint32_t lp_ike_rule_peer_check(const uint32_t*, const IkeEndpointRecord*) { return 0; }
bool lp_ike_rule_has_auth_entry(const uint32_t*) { return false; }
bool lsp_is_pmp_isakmp_rule(const uint32_t*) { return false; }
uint32_t lp_hook_returns_zero(const void*) { return 0; }
int32_t lp_ike_rule_find_ppk(const void*, const void*) { return 0; }
bool lp_ike_rule_get_ppk_id(const void*, uint32_t, void*) { return false; }
uint32_t lp_ike_rule_ppk_count(const uint32_t*) { return 0; }
bool lp_ike_rule_has_ppk(const uint32_t*) { return false; }
bool lp_ike_rule_ppk_mandatory(const uint32_t*) { return false; }
bool lsp_find_ppk(const void*, void*) { return false; }
bool lp_build_ike2_sa_proposals(const void*, uint32_t, void*, void*) { return false; }
bool lp_build_ike2_child_proposals(uint32_t, const void*, uint32_t, void*, void*) { return false; }
uint32_t lpRateIPsecProtoSet(const void*, uint32_t) { return 0; }
uint32_t lpRateIPsecSaTransform(uint32_t, const void*, int32_t, uint32_t, void*, bool, uint32_t, void*) { return 0; }
uint32_t lsp_bundle_sa_flags(const void*, const void*, uint32_t, uint32_t) { return 0; }
uint32_t lp_narrow_ike2_ts(uint32_t, const void*, const void*, uint32_t, uint32_t, void*, uint32_t*, uint32_t,
                           const void**, uint32_t*, void*) {
  return 0;
}
uint32_t parseIke2AlgorithmIdentifier(const uint8_t*, uint32_t, void*) { return 0; }
void queryFormMyCertificate(void*) {}
void queryFormCertRequestList(void*) {}
void querySignAuthData(void*) {}
void queryOpenMyCredential(void*) {}
void queryOpenPeerCredential(void*) {}
void queryVerifyPeerAuthData(void*) {}
void lp_credential_release(void*) {}
bool pmp_client_on_ike_attributes(void*, uint32_t, void*) { return false; }
bool pmp_client_session_done(void*, uint32_t, void*, const char*) { return false; }
bool lpIkeCfgClientFillRequest(void*, void*) { return false; }
void querySetIkeCfgParams(uint64_t, const void*, IkeCfgMarkFn, void*) {}
uint32_t sadbCheckForInTraffic(uint64_t) { return 0; }
uint32_t sadbCheckForOutTraffic(const IkeEndpointRecord*, const IkeEndpointRecord*) { return 0; }
bool sadbCreateSaBundle(const void*, uint32_t, const void*, const void*, uint64_t, const void*, const void*,
                        const void*, uint32_t, void*) {
  return false;
}
bool sadbDeleteInSa(uint32_t, uint32_t, uint8_t) { return false; }
uint32_t sadbDeleteOutSa(uint32_t, uint32_t, uint8_t) { return 0; }
bool sadbExistsAnySa(uint64_t) { return false; }
bool sadbGetBundleList(uint64_t, std::vector<uint32_t>*) { return false; }
bool sadbGetBundleParams(uint32_t, void*) { return false; }
bool sadbGetIPsecProposal(uint32_t, const void*, uint32_t, uint64_t, void*, void*) { return false; }
uint32_t sadbGetInSa(uint64_t, uint32_t, uint32_t) { return 0; }
uint32_t sadbGetOutSa(uint64_t, uint32_t, uint32_t) { return 0; }
void sadbGetSaList(uint64_t, void*, void*) {}
uint64_t sadbGetSaref(const IkeEndpointRecord*, uint32_t, uint32_t) { return 0; }
uint32_t sadbInSaStatus(uint32_t, uint32_t) { return 0; }
uint32_t sadbOutSaStatus(const void*, uint32_t, uint32_t) { return 0; }
void sadbStopDpd(uint64_t, uint32_t, uint32_t, uint32_t) {}
void sadbUpdateEncap(uint64_t, const IkeEndpointRecord*, const IkeEndpointRecord*, uint32_t, uint32_t) {}
void sadbUpdateSaRef(uint64_t, uint64_t) {}

uint32_t lpValidateIke2SaTransform(const void*, const void*, uint32_t*, void*) { return 255; }
uint32_t lp_check_params_ike_grouping(const void*, uint32_t*, void*) { return 255; }
uint32_t lp_rule_ike_id(const void*) { return 0; }
bool lsp_log_rule_isakmp_name(const void*, std::string&) { return false; }
bool lsp_log_rule_ipsec_name(const void*, std::string&) { return false; }
bool lsp_log_filter_name(const void*, std::string&) { return false; }
uint32_t lpGetIke2IPsecTrSel(const void*, uint32_t, const void*, uint32_t, uint32_t, void*, void*) { return 0; }
uint32_t lp_optimize_ike2_ts(const void*, uint32_t, const void*, const void*, uint32_t, uint32_t, bool, void*, void*) {
  return 0;
}
bool lp_rebind_ike_rule_hook(const void*, const IkeIdentity*, const IkeIdentity*, std::vector<uint32_t>*) {
  return false;
}
void lpsadb_log_selector_pair(const void*, const void*, uint8_t, uint8_t, void*) {}
bool asn_dn_to_printable(const uint8_t*, uint32_t, std::string&, uint32_t, uint32_t) { return false; }
