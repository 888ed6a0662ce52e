// The machine's policy put in force: for a file source the policy file is read here, as it is now, and its text
// handed over, so an edited file takes effect without a restart.
#include "commands.h"
#include "daemon_link.h"

#include <bridge/command_stream.h>
#include <textutil/console_text.h>

#include <ipclink/tuning.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// Reads a policy file whole; the reason when it cannot. Opened without blocking and refused unless it is a regular
// file: a FIFO named by the settings held the tool without a limit, a device would be read without end. No larger
// than the bridge carries.
const char* readPolicyFile(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::strerror(errno);
  const char* why = nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) >= bridge::tuning::kMaxFramePayload) {
    why = "too large";
  } else {
    text.assign(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) why = std::strerror(errno);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);  // a file cut meanwhile is read as far as it goes
  }
  ::close(fd);
  return why;
}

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
    const char* why = readPolicyFile(file, text);
    if (why != nullptr) {
      std::fprintf(stderr, "admintool: cannot read the policy file '%s': %s\n", console_printable(file, false).c_str(),
                   why);
      return kFailed;
    }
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
