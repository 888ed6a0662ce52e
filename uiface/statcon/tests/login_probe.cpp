// statcon's console login as a front end of another user meets it, for the daemon test:
//   statcon_login_probe
// asks the daemon on a session of its own to write its settings file, which only an administrator may ask; the
// refusal runs the console login, which reads the login and the password from standard input. Prints
// "written=1" or "written=0" on a line of its own.
#include "statcon.h"

#include <bridge/ids.h>
#include <ipclink/client.h>

#include <cstdio>

int main() {
  CLI_AdminAuthHandler login;
  CommandSender& sender = CommandSender::Instance();
  sender.adminAuthHandler = &login;
  BridgeSession* session = sender.OpenNewSession("Monitor", kReadWriteModeTimed);
  if (session == nullptr) {
    std::printf("no session\n");
    return 1;
  }
  const bool written = session->__SendCommand(MODULE_LOCAL_SETTINGS, 2, nullptr, 0, nullptr);
  std::printf("\nwritten=%d\n", written ? 1 : 0);
  CommandSender::CloseSession(session);
  sender.adminAuthHandler = nullptr;
  return 0;
}
