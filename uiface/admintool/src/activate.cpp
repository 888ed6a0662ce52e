// The machine's policy put in force: for a file source the policy file is read here, as it is now, and its text
// handed over, so an edited file takes effect without a restart.
#include "commands.h"
#include "daemon_link.h"

#include <bridge/command_stream.h>
#include <textutil/console_text.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace admintool {

namespace {

// The policy settings' source that names a policy file (the others are the default driver policy and servers).
constexpr uint32_t kSourceFile = 1;
// The policy listener's commands: the machine's policy settings, and the system policy's activation.
constexpr uint32_t kCmdSystemSettings = 3;
constexpr uint32_t kCmdActivateSystem = 7;
// What the daemon's log records as the activation's reason.
constexpr const char* kReason = "admintool activate";

}  // namespace

int activateSystem() {
  DaemonLink daemon;
  if (!daemon.open()) return kUnreachable;
  std::string reply;
  uint32_t code = 0;
  if (!daemon.send(MODULE_POLICY, kCmdSystemSettings, {}, reply, code))
    return refused("reading the policy settings", code);
  uint32_t source = 0;
  std::string file;
  try {
    CommandStreamIn in(reply);
    source = in.readU32();
    in.readU32();  // the driver's default policy
    file = in.readString();
  } catch (const char*) {
    std::fprintf(stderr, "admintool: the daemon's policy settings are too short\n");
    return kFailed;
  }
  std::string text;
  if (source == kSourceFile) {
    std::ifstream f(file, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "admintool: cannot read the policy file '%s': %s\n", console_printable(file, false).c_str(),
                   std::strerror(errno));
      return kFailed;
    }
    std::ostringstream body;
    body << f.rdbuf();
    text = body.str();
    if (text.empty()) {
      std::fprintf(stderr, "admintool: the policy file '%s' is empty\n", console_printable(file, false).c_str());
      return kFailed;
    }
  }
  std::string payload;
  {
    CommandStreamOut out(payload);
    out.writeString(kReason);
    out.writeString(text);
  }
  if (!daemon.send(MODULE_POLICY, kCmdActivateSystem, payload, reply, code))
    return refused("activating the policy", code);
  uint8_t ok = 0;
  std::string outcome;
  try {
    CommandStreamIn in(reply);
    ok = in.readU8();
    outcome = in.readString();
  } catch (const char*) {
    std::fprintf(stderr, "admintool: the daemon's answer is too short\n");
    return kFailed;
  }
  // The outcome is the daemon's text of several lines, and the file's name comes from its settings: their controls
  // show as escapes, so that they cannot steer the terminal.
  if (ok != 1) {
    std::fprintf(stderr, "admintool: the policy was not activated%s%s\n", outcome.empty() ? "" : ":\n",
                 console_printable(outcome, true).c_str());
    return kFailed;
  }
  if (source == kSourceFile)
    std::printf("activated the policy file %s\n", console_printable(file, false).c_str());
  else
    std::printf("activated the machine's policy\n");
  if (!outcome.empty()) std::printf("%s\n", console_printable(outcome, true).c_str());
  return kDone;
}

}  // namespace admintool
