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

bool lpClarifyIke2RuleAsResponder(uint32_t, const IkeEndpointRecord*, const IkeEndpointRecord*, const void*,
                                  const void*, void*, uint8_t*, uint32_t*, void*) {
  return false;
}
bool lsp_find_ppk(const void*, void*) { return false; }
uint32_t lpRateIPsecSaTransform(uint32_t, const void*, int32_t, uint32_t, void*, bool, uint32_t, void*) { return 0; }
uint32_t lsp_bundle_sa_flags(const void*, const void*, uint32_t, uint32_t) { return 0; }
uint32_t lp_narrow_ike2_ts(uint32_t, const void*, const void*, uint32_t, uint32_t, void*, uint32_t*, uint32_t,
                           const void**, uint32_t*, void*) {
  return 0;
}
bool pmp_client_on_ike_attributes(void*, uint32_t, void*) { return false; }
bool pmp_client_session_done(void*, uint32_t, void*, const char*) { return false; }
bool lpIkeCfgClientFillRequest(void*, void*) { return false; }
void querySetIkeCfgParams(uint64_t, const void*, IkeCfgMarkFn, void*) {}
bool sadbCreateSaBundle(const void*, uint32_t, const void*, const void*, uint64_t, const void*, const void*,
                        const void*, uint32_t, void*) {
  return false;
}
bool sadbDeleteInSa(uint32_t, uint32_t, uint8_t) { return false; }
uint32_t sadbDeleteOutSa(uint32_t, uint32_t, uint8_t) { return 0; }
bool sadbGetBundleParams(uint32_t, void*) { return false; }
bool sadbGetIPsecProposal(uint32_t, const void*, uint32_t, uint64_t, void*, void*) { return false; }
uint32_t sadbGetInSa(uint64_t, uint32_t, uint32_t) { return 0; }
void sadbGetSaList(uint64_t, void*, void*) {}
uint32_t sadbOutSaStatus(const void*, uint32_t, uint32_t) { return 0; }

uint32_t lpValidateIke2SaTransform(const void*, const void*, uint32_t*, void*) { return 255; }
uint32_t lp_check_params_ike_grouping(const void*, uint32_t*, void*) { return 255; }
uint32_t lp_rule_ike_id(const void*) { return 0; }
uint32_t lpGetIke2IPsecTrSel(const void*, uint32_t, const void*, uint32_t, uint32_t, void*, void*) { return 0; }
uint32_t lp_optimize_ike2_ts(const void*, uint32_t, const void*, const void*, uint32_t, uint32_t, bool, void*, void*) {
  return 0;
}
bool lp_rebind_ike_rule_hook(const void*, const IkeIdentity*, const IkeIdentity*, std::vector<uint32_t>*) {
  return false;
}
void lpsadb_log_selector_pair(const void*, const void*, uint8_t, uint8_t, void*) {}
