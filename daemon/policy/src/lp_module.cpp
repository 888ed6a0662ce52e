// The daemon's activation controller, the "LP" module row and LP start and stop.
#include <policy/lp_module.h>
#include <policy/pmp_client.h>
#include <policy/lsp_loaders.h>
#include <policy/lsp_pmp_loaders.h>

#include <bridge/command_stream.h>
#include <ipclink/server_pool.h>
#include <lp_cfg/installed.h>
#include <notifyhub/notifyhub.h>
#include <optstore/params.h>
#include <sadb/filtdb_policy.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace {

std::atomic<IkeRequestsInterface*> g_ike{nullptr};
void (*g_afterStart)() = nullptr;
void (*g_afterStop)() = nullptr;

}  // namespace

LspLoadControl& lsp_load_control() {
  // Never destroyed: event-manager timers and bridge threads may still call in while the process exits.
  static LspLoadControl* const control = new LspLoadControl(*new KernelDriverPolicy);
  return *control;
}

extern "C" void lsp_loader_on_schedule(em_call_t* call) {
  if (call && call->stop) return;
  lsp_load_control().onSchedule();
}

int32_t lp_module_init(const LpServices& services) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  // Until a policy is loaded the engine's default policy is in force; it is again once the worker has stopped.
  filt_set_listener_change_wake(lsp_loader_wake);
  lsp_loaders_install(lsp_load_control(), services.activations);
  lsp_pmp_loaders_install(lsp_load_control(), services.activations);
  // A new request abandons a running policy-server request at once.
  lsp_set_pmp_reset(PMP::client_reset);
  filt_apply_default_policy();
  // The IKE module's start will own the policy-server client; until it exists the policy module does.
  PMP::client_init(services.client);
  return 0;
}

void lp_module_fini() {
  PMP::client_finit();
  LPCFG::lsp_clear();
}

bool lp_start(IkeRequestsInterface* ike) {
  g_ike.store(ike);
  if (!lsp_load_control().startThread()) return false;
  std::string text;
  lsp_load_control().activateSystem(nullptr, text, "initialization");
  if (g_afterStart) g_afterStart();
  return true;
}

void lp_stop() {
  lsp_load_control().stop();
  lsp_proxy_clear_policy_endpoints();
  if (g_afterStop) g_afterStop();
}

void lp_release_askers() { lsp_load_control().releaseAskers(); }

void lp_set_listener_hooks(void (*afterStart)(), void (*afterStop)()) {
  g_afterStart = afterStart;
  g_afterStop = afterStop;
}

IkeRequestsInterface* lp_get_ike_requests() { return g_ike.load(); }

void lsp_loader_get_policy_info(LSPinfo_t& active, LSPrequest_t& latest) {
  lsp_load_control().getPolicyInfo(active, latest);
}
bool lsp_loader_activate_current(const char* session, const char* reason) {
  return lsp_load_control().activateCurrent(session, reason);
}
bool lsp_loader_activate_ddp(const char* session, const char* reason) {
  return lsp_load_control().activateDdp(session, reason);
}
bool lsp_loader_activate_system(const char* session, std::string& text, const char* reason) {
  return lsp_load_control().activateSystem(session, text, reason);
}
bool lsp_loader_on_off_pressed(const std::string& text) { return lsp_load_control().onOffPressed(text); }
void lsp_loader_view_current(std::string& payload, const std::string* viewer) {
  lsp_load_control().viewCurrent(payload, viewer);
}
bool lsp_loader_activate_user(const char* session, const std::string& user, ZOZIDUV::Server::USER_t& settings,
                              std::string& text, const char* reason) {
  return lsp_load_control().activateUser(session, user, settings, text, reason);
}
bool lsp_loader_user_request(const std::string& user, ZOZIDUV::Server::USER_t& settings, const std::string& text) {
  return lsp_load_control().userRequest(user, settings, text);
}
void lsp_loader_user_logged_off(const std::string& user, bool switchedOff) {
  lsp_load_control().userLoggedOff(user, switchedOff);
}
void lsp_loader_wake() { lsp_load_control().wake(); }
void lsp_loader_credential_appeared() { lsp_load_control().credentialAppeared(); }
void lsp_loader_credential_disappeared() { lsp_load_control().credentialDisappeared(); }
void lsp_loader_complete_ok() { lsp_load_control().completeOk(); }
void lsp_loader_complete_error(const char* text) { lsp_load_control().completeError(text); }

void lsp_policy_info_payload(const LSPrequest_t& latest, const LSPinfo_t& active, const std::string& askerUser,
                             std::string& payload) {
  LSPrequest_t request = latest;
  LSPinfo_t state = active;
  // A front end sees an empty user for its own user's policy and the name for another user's.
  if (request.user_id == askerUser) request.user_id.clear();
  if (state.request.user_id == askerUser) state.request.user_id.clear();
  CommandStreamOut out(payload);
  request.write(out);
  state.write(out);
}

void lsp_notify_console_connect(uint32_t sessionId) {
  std::string payload;
  CommandStreamOut(payload).writeU32(sessionId);
  bridge::server::NotifyClients(static_cast<NotificationIdType>(999), payload, 5);
}

void lp_set_string_locked(ZOZIDUV::Server::TextParam& param, const std::string& text) {
  ZOZIDUV::Server::Guard g(param.lock());
  if (param.value != text) param.value = text;
}
