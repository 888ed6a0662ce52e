#include "ike/engine_requests.h"

#include <atomic>

namespace {
std::atomic<IkeEngineOperations*> g_engine{nullptr};
}

void ike_engine_register(IkeEngineOperations* engine) { g_engine.store(engine); }

IkeRequestsInterface* ike_engine_requests() { return g_engine.load(); }

bool ike_clear(uint32_t mode, IkeDoneCallback done, const uint32_t& rule_id) {
  IkeEngineOperations* engine = g_engine.load();
  return engine && engine->clearRule(mode, done, rule_id);
}

void ike_schedule_reconfig_config_change() {
  if (IkeEngineOperations* engine = g_engine.load()) engine->scheduleReconfigConfigChange();
}

bool ike_pause(IkeDoneCallback done) {
  IkeEngineOperations* engine = g_engine.load();
  return engine && engine->pause(done);
}

void ike_resume() {
  if (IkeEngineOperations* engine = g_engine.load()) engine->resume();
}

bool ike_start_pmp_session(uint64_t sa, uint32_t sa_kind, uint64_t context, const uint32_t& ipsec_rule) {
  IkeEngineOperations* engine = g_engine.load();
  return engine && engine->startPmpSession(sa, sa_kind, context, ipsec_rule);
}

bool ike_delete_ike_sa(uint64_t sa) {
  IkeEngineOperations* engine = g_engine.load();
  return engine && engine->deleteIkeSa(sa);
}

bool ike_rekey_ipsec_sa(uint64_t sa, const IkeSelectorPair& selectors, const IkeBundleKey& key,
                        const uint32_t& ipsec_rule, const uint32_t (&spis)[3], uint32_t reason) {
  if (spis[0] == 0 && spis[1] == 0 && spis[2] == 0) return false;
  IkeEngineOperations* engine = g_engine.load();
  return engine && engine->rekeyIPsecSa(sa, selectors, key, ipsec_rule, spis, reason);
}

void ike_update_remote_ip_port(uint64_t sa, const IkeEndpointRecord& peer) {
  IkeEngineOperations* engine = g_engine.load();
  if (engine && sa != 0) engine->updateRemoteIpPort(sa, peer);
}
