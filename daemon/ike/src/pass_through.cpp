// The pass-through bindings: each hands its arguments to its service unchanged and returns its result.
#include "ike/pass_through.h"

#include "ike/services.h"

#define IKE_PASS_THROUGH_DEFINE(ret, binding, service, params, args) \
  ret ike_bind::binding params { return ::service args; }
IKE_PASS_THROUGH(IKE_PASS_THROUGH_DEFINE)
#undef IKE_PASS_THROUGH_DEFINE

bool ike_bind::lsp_log_filter_name(const void* filter, std::string& name) {
  return ::lsp_log_filter_name(filter, name);
}
bool ike_bind::lsp_log_rule_ipsec_name(const void* rule, std::string& name) {
  return ::lsp_log_rule_ipsec_name(rule, name);
}
bool ike_bind::lsp_log_rule_isakmp_name(const void* rule, std::string& name) {
  return ::lsp_log_rule_isakmp_name(rule, name);
}
