// Recording stand-ins of the SA database, the transport, the policy, the configuration client and the
// ASN.1 library until those exist.
#include "service_doubles.h"

#include <cstdint>
#include <mutex>

#include "ike/log_text.h"
#include "ike/services.h"

namespace ike_doubles {

namespace {
std::mutex g_lock;
uint32_t g_rule_id = 1;
int g_transport = 0;
}  // namespace

std::vector<std::string>& calls() {
  static std::vector<std::string> list;
  return list;
}

void reset() {
  std::lock_guard<std::mutex> lock(g_lock);
  calls().clear();
  g_rule_id = 1;
}

void set_rule_id(uint32_t id) { g_rule_id = id; }

void record(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_lock);
  calls().push_back(line);
}

}  // namespace ike_doubles

using ike_doubles::record;

void lpsadb_release_spi(uint32_t set, uint32_t spi) {
  record("release " + std::to_string(set) + " " + std::to_string(spi));
}
uint32_t lpsadb_alloc_spi(uint32_t set) {
  record("alloc " + std::to_string(set));
  return 0x1000 + set;
}
uint32_t lpsadb_alloc_cpi() {
  record("alloc cpi");
  return 0x2000;
}
void* ike_transport_object() { return &ike_doubles::g_transport; }
void ike_transport_tcp_hold_op(void* transport, const IkeEndpointRecord& local, const IkeEndpointRecord&) {
  record(std::string("hold ") + (transport == &ike_doubles::g_transport ? "T " : "? ") + std::to_string(local.port));
}
void ike_transport_tcp_release_op(void* transport, const IkeEndpointRecord& local, const IkeEndpointRecord&,
                                  bool force) {
  record(std::string("release-tcp ") + (transport == &ike_doubles::g_transport ? "T " : "? ") +
         std::to_string(local.port) + (force ? " force" : ""));
}
uint32_t lpValidateIke2SaTransform(const void*, const void*, uint32_t*, void*) {
  record("validate");
  return 3;
}
uint32_t lp_check_params_ike_grouping(const void*, uint32_t*, void*) {
  record("grouping");
  return 4;
}
uint32_t lp_rule_ike_id(const void*) { return ike_doubles::g_rule_id; }
void lpIkeCfgClientReleaseParamsOp(uint64_t sa, const void* none, uint32_t value, const char* reason, void*) {
  record("cfg-release " + std::to_string(sa) + (none == nullptr ? " null " : " ? ") + std::to_string(value) + " " +
         reason);
}
bool asn_dn_to_printable(const uint8_t*, uint32_t length, std::string& out, uint32_t order, uint32_t map) {
  record("dn " + std::to_string(length) + " " + std::to_string(order) + " " + std::to_string(map));
  out = "CN=test";
  return true;
}
bool lsp_log_rule_isakmp_name(const void* rule, std::string& name) {
  if (rule == nullptr) return false;
  name = "ike-rule";
  return true;
}
bool lsp_log_rule_ipsec_name(const void* rule, std::string& name) {
  if (rule == nullptr) return false;
  name = "ipsec-rule";
  return true;
}
bool lsp_log_filter_name(const void* filter, std::string& name) {
  if (filter == nullptr) return false;
  name = "filter";
  return true;
}
