// RunOnce: queued commands started in the console user's name, without a shell.
#include "runonce.h"

#include <dirmap/dirmap.h>
#include <logsink/message.h>
#include <registry/registry.h>
#include <session/session.h>

#include <utmp.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Each queued command is one value of the key, and the whole pass runs inside a single
// registry::Store::update callback. A value is split into arguments, started as the console user
// and then deleted; one that fails a step is logged through note and stays queued.
void note(const std::string& text) { add_log_message(nullptr, 0, text.c_str()); }

}  // namespace

std::string console_utmp_path() {
  const char* root = std::getenv("VELTRAN_ROOT");
  // An empty VELTRAN_ROOT counts as unset; "/tmp/r" gives "/tmp/r/run/utmp".
  return root && *root ? std::string(root) + "/run/utmp" : std::string(_PATH_UTMP);
}

std::string runonce_key() {
  char key[512];
  std::snprintf(key, sizeof key, "SOFTWARE\\%s\\%s", vendorShortName(), productName());
  // Appended outside the buffer, so names long enough to be cut at 511 characters still end in the
  // RunOnce subkey.
  return std::string(key) + "\\RunOnce";
}

void runonce_launch() {
  const std::string path = registry::defaultPath();
  const std::string key = runonce_key();
  const auto user = session::activeConsoleUser(console_utmp_path().c_str());
  if (!user) return;  // kept for a later start
  std::string error;
  const bool ok = registry::Store::update(
      path,
      [&](registry::Store& store) {
        bool changed = false;
        for (const registry::Value& v : store.values(key)) {
          std::vector<std::string> argv;
          std::string why;
          if (v.type != registry::REG_SZ) {
            note("RunOnce value '" + v.name + "' skipped: not a text");
            continue;
          }
          if (!session::splitCommandLine(v.data, argv, &why)) {
            note("RunOnce value '" + v.name + "' skipped: " + why);
            continue;
          }
          if (!session::startAsUser(*user, argv, &why)) {
            note("RunOnce value '" + v.name + "' not started: " + why);
            continue;
          }
          // Deleted only after the start succeeded; the other way round, a failed start would lose
          // the command.
          store.deleteValue(key, v.name);
          changed = true;
        }
        return changed;
      },
      &error);
  if (!ok) note("RunOnce: " + error);
}
