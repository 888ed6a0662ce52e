#include "token_module.h"

#include "device_events.h"
#include "tokenhub_listener.h"

#include <notifyhub/notifyhub.h>
#include <tokenhub/manager.h>

namespace {

constexpr uint64_t kDeviceSettleSeconds = 1;

void reloadTokens(em_call_t* call) {
  if (call != nullptr && call->stop) return;
  PKCS11::Manager::Instance().ReloadTokensContent(0, "usbdevs_changed");
}

// The timer is keyed by its callback, so the events of one second give a single reload.
void scheduleTokenReload(const DeviceEvent&) { EM_SetTimer(EM_TIMER_ONCE, kDeviceSettleSeconds, reloadTokens, 0); }

}  // namespace

void token_module_init() {
  tokenhub_listener_start();
  PKCS11::Manager::Instance().LoadProviders();
  device_set_hook(scheduleTokenReload);
}

void token_module_fini() {
  device_set_hook(nullptr);
  EM_DelTimer(reloadTokens);
  tokenhub_listener_stop();
  PKCS11::Manager::Instance().FreeProviders();
}
