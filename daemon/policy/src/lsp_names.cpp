// Names of policy objects for log messages, and the SA database's filter and tunnel lookups.
#include <logsink/message.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/pmp.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <policy/lsp_names.h>

#include <cstdio>

using namespace LPCFG;

uint32_t lsp_filter_first_rule_id(uint32_t filterId) {
  auto guard = lsp_lock_shared();
  const cfg_filter_t* f = lsp_find_filter(filterId);
  if (f == nullptr || f->rules.empty() || f->rules.front().empty() || f->rules.front().front() == nullptr)
    return kUndefinedRuleId;
  return f->rules.front().front()->id;
}

tunnel_t lsp_rule_ipsec_find_tunnel(uint32_t ipsecRuleId, uint32_t local, uint32_t remote) {
  auto guard = lsp_lock_shared();
  const rule_ipsec_t* r = lsp_find_rule_ipsec(ipsecRuleId);
  if (r == nullptr) return tunnel_t{};
  if (r->tunnels.size() == 1) return r->tunnels.front();
  for (const tunnel_t& t : r->tunnels) {
    if ((t.remote == 0 || t.remote == remote) && (t.local == 0 || t.local == local)) return t;
  }
  return tunnel_t{};
}

void lsp_filter_name(const LpFilterRef& filter, std::string& out) {
  {
    auto guard = lsp_lock_shared();
    const cfg_filter_t* f = lsp_find_filter(filter.id);
    out = f != nullptr ? f->name : "unknown";
  }
  if (filter.dynamicKey != 0) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "(#%x)", static_cast<unsigned>(filter.dynamicKey & 0xFFFFFFFFu));
    out += suffix;
  }
}

void lsp_rule_ipsec_name(uint32_t ipsecRuleId, std::string& out) {
  auto guard = lsp_lock_shared();
  const rule_ipsec_t* r = lsp_find_rule_ipsec(ipsecRuleId);
  out = r != nullptr ? r->name : "unknown";
}

void lsp_rule_isakmp_name(uint32_t ikeRuleId, std::string& out) {
  auto guard = lsp_lock_shared();
  const rule_isakmp_t* r = lsp_find_rule_isakmp(ikeRuleId);
  out = r != nullptr ? r->name : "unknown";
}

bool lsp_rule_ipsec_bundle_name(uint32_t ipsecRuleId, uint32_t protocolMask, uint32_t protocol, std::string& out,
                                uint32_t& logLevel) {
  out = "undefined";
  logLevel = 0xFFFFFFFFu;
  if (protocol != 1 && protocol != 2 && protocol != 4) return false;
  auto guard = lsp_lock_shared();
  const rule_ipsec_t* r = lsp_find_rule_ipsec(ipsecRuleId);
  if (r == nullptr) return false;
  for (const PROTO_IPSEC_t* b : r->bundles) {
    if (b == nullptr) continue;
    const uint32_t mask = (b->transforms_ah.empty() ? 0u : 1u) | (b->transforms_esp.empty() ? 0u : 2u) |
                          (b->transforms_ipcomp.empty() ? 0u : 4u);
    if (mask != protocolMask) continue;
    if (protocol == 1) {
      out = b->name_ah;
      logLevel = b->log_level_ah;
    } else if (protocol == 2) {
      out = b->name_esp;
      logLevel = b->log_level_esp;
    } else {
      out = b->name_ipcomp;
      logLevel = b->log_level_ipcomp;
    }
    return true;
  }
  return false;
}

void lsp_log_filter_name(const LpFilterRef& filter, TLogMessage& message) {
  std::string name;
  lsp_filter_name(filter, name);
  message.text(name);
}

void lsp_log_rule_ipsec_name(uint32_t ipsecRuleId, TLogMessage& message) {
  std::string name;
  lsp_rule_ipsec_name(ipsecRuleId, name);
  message.text(name);
}

void lsp_log_rule_isakmp_name(uint32_t ikeRuleId, TLogMessage& message) {
  std::string name;
  lsp_rule_isakmp_name(ikeRuleId, name);
  message.text(name);
}

int32_t lp_ike_rule_log_level(const uint32_t& ikeRuleId) {
  if (ZOZIDUV::server.LOG.VERBOSE_MODE_ON.get()) return 3;
  const int32_t global = ZOZIDUV::server.LOG.LOG_LEVEL.get();
  if (ikeRuleId == kUndefinedRuleId) return global;
  auto guard = lsp_lock_shared();
  const rule_isakmp_t* r = lsp_find_rule_isakmp(ikeRuleId);
  if (r == nullptr) return global;
  if (r->keyman.log_level == proto_ike_t::kLogLevelUnset) return global;
  return static_cast<int32_t>(r->keyman.log_level);
}
