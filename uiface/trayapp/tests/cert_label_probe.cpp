// The certificate choices of the policy edit dialog as the daemon's certificates make them, at the time the probe
// sees (the tests run it under faketime):
//   trayapp_cert_label_probe
// opens the edit dialog of the machine's policy on Qt's offscreen platform and prints each row of the certificate
// page's combo, "label=" and the text, then "built=1", or "built=0" when the dialog could not load what it needs.
#include "policy/lsp_edit_dialog.h"

#include <trayapp/application.h>

#include <uilogic/sessions_pool.h>
#include <widgetlib/ecombo.h>
#include <widgetlib/epair.h>
#include <widgetlib/esettings.h>

#include <QComboBox>
#include <QStackedWidget>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  (void)argc;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  char folder[] = "/tmp/trayapp_cert_label_probe_XXXXXX";
  if (!mkdtemp(folder)) return 1;
  ESettings::setDefaultSettingsDir((std::string(folder) + "/").c_str());
  int appArgc = 1;
  int status = 0;
  {
    Application app(appArgc, argv);
    LSPcmd::LSPsettings_t settings;
    LSPEditDialog dialog(nullptr, 2, settings);
    auto* page = dialog.pages()->findChild<LSPEditPageCert*>();
    if (dialog.isBuilt() && page) {
      for (int i = 0; i < page->certPair->count(); ++i)
        std::printf("label=%s\n", page->certPair->getWidget()->itemText(i).toUtf8().constData());
    }
    std::printf("built=%d\n", dialog.isBuilt() && page ? 1 : 0);
    status = dialog.isBuilt() && page ? 0 : 1;
  }
  std::fflush(stdout);
  for (SessionId_t id : {SessionCommon, SessionLSP, SessionCertificates}) SessionsPool::CloseSession(id);
  std::filesystem::remove_all(folder);
  return status;
}
