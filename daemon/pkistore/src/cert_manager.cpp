#include <pkistore/cert_manager.h>

#include <pkistore/cert_database.h>
#include <pkistore/cert_monitor.h>
#include <pkistore/crl_download.h>

#include <optstore/groups.h>
#include <optstore/listener.h>

namespace CM {

namespace {

// The position of our hook in the IKE group's change callbacks, so that stop removes only ours.
size_t g_ikeHook = SIZE_MAX;

}  // namespace

void DatabaseInit() {
  CertDatabase::RegisterTokenHandlers();
  std::vector<std::function<void(bool)>>& callbacks = ZOZIDUV::server.IKE.changeCallbacks;
  g_ikeHook = callbacks.size();
  callbacks.push_back(OnIkeSettingsChanged);
  InstallCrlDownloads(CertDatabase::instance());
  CertMonitorInit();
}

void Reload() { CertDatabase::instance().ReloadAll(); }

void DatabaseFinit() {
  CertMonitorFinit();
  CertDatabase::UnregisterTokenHandlers();
  std::vector<std::function<void(bool)>>& callbacks = ZOZIDUV::server.IKE.changeCallbacks;
  if (g_ikeHook < callbacks.size()) {
    callbacks.erase(callbacks.begin() + static_cast<std::ptrdiff_t>(g_ikeHook));
  }
  g_ikeHook = SIZE_MAX;
  CertDatabase::instance().StopDatabase();
  CrlSourcesInstance() = CrlSources{};
  CacheClear();
}

}  // namespace CM
