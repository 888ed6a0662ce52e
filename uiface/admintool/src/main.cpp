// admintool: the administrator's console tool. It asks the running daemon over the command bridge to put the
// machine's security policy in force: for a file source the policy file is read here, as it is now, and its text
// handed over, so an edited file takes effect without a restart.
//   admintool activate [system]
//   admintool ver | --version
//   admintool help | -h | --help
#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/tuning.h>
#include <dirmap/dirmap.h>
#include <ipclink/client.h>
#include <progcli/progcli.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The policy settings' source that names a policy file (the others are the default driver policy and servers).
constexpr uint32_t kSourceFile = 1;
// The policy listener's commands: the machine's policy settings, and the system policy's activation.
constexpr uint32_t kCmdSystemSettings = 3;
constexpr uint32_t kCmdActivateSystem = 7;
// What the daemon's log records as the activation's reason.
constexpr const char* kReason = "admintool activate";
// A refusal of the bridge that waits for an administrator's login.
constexpr uint32_t kAccessDenied = 5;

void printUsage(std::FILE* out, const char* program) {
  std::fprintf(out,
               "usage: %s <command>\n"
               "commands:\n"
               "  activate [system]  puts the machine's security policy in force as the daemon's settings name it\n"
               "                     (POLICY group: SYSTEM_LSP_SOURCE, SYSTEM_LSP_FROM_FILE); a policy file is\n"
               "                     read now and its text handed to the daemon\n"
               "  ver, --version     prints the product version\n"
               "  help, -h, --help   prints this text\n"
               "The daemon tunneld must run; changing the policy needs root or an administrator's login.\n"
               "Exit status: 0 activated, 1 refused or failed (the daemon's reason is printed), 2 usage,\n"
               "3 the daemon cannot be reached.\n",
               program);
}

const progcli::Program kProgram{"admintool", printUsage};

// One command session to the daemon for the life of the tool.
class Daemon {
public:
  ~Daemon() {
    if (session_) CommandSender::CloseSession(session_);
  }
  bool open() {
    // A daemon that does not answer at once is not running: no point in the bridge's long connect wait.
    bridge::tuning::setConnectWaitMs(2000);
    session_ = CommandSender::Instance().OpenNewSession("admintool", kReadWriteModeTimed);
    return session_ != nullptr;
  }
  // True with the reply; false with the bridge's response code in `code` (0 when the session failed).
  bool send(uint32_t command, const std::string& payload, std::string& reply, uint32_t& code) {
    if (session_->__SendCommand(MODULE_POLICY, command, payload.data(), uint32_t(payload.size()), &reply)) return true;
    code = session_->lastResponseCode();
    return false;
  }

private:
  BridgeSession* session_ = nullptr;
};

int refused(const char* what, uint32_t code) {
  if (code == kAccessDenied)
    std::fprintf(stderr, "admintool: %s: the daemon wants an administrator (run as root)\n", what);
  else
    std::fprintf(stderr, "admintool: %s: the daemon did not answer (code %u)\n", what, code);
  return 1;
}

int activateSystem() {
  Daemon daemon;
  if (!daemon.open()) {
    std::fprintf(stderr, "admintool: the daemon cannot be reached (is tunneld running?)\n");
    return 3;
  }
  std::string reply;
  uint32_t code = 0;
  if (!daemon.send(kCmdSystemSettings, {}, reply, code)) return refused("reading the policy settings", code);
  uint32_t source = 0;
  std::string file;
  try {
    CommandStreamIn in(reply);
    source = in.readU32();
    in.readU32();  // the driver's default policy
    file = in.readString();
  } catch (const char*) {
    std::fprintf(stderr, "admintool: the daemon's policy settings are too short\n");
    return 1;
  }
  std::string text;
  if (source == kSourceFile) {
    std::ifstream f(file, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "admintool: cannot read the policy file '%s': %s\n", file.c_str(), std::strerror(errno));
      return 1;
    }
    std::ostringstream body;
    body << f.rdbuf();
    text = body.str();
    if (text.empty()) {
      std::fprintf(stderr, "admintool: the policy file '%s' is empty\n", file.c_str());
      return 1;
    }
  }
  std::string payload;
  {
    CommandStreamOut out(payload);
    out.writeString(kReason);
    out.writeString(text);
  }
  if (!daemon.send(kCmdActivateSystem, payload, reply, code)) return refused("activating the policy", code);
  uint8_t ok = 0;
  std::string outcome;
  try {
    CommandStreamIn in(reply);
    ok = in.readU8();
    outcome = in.readString();
  } catch (const char*) {
    std::fprintf(stderr, "admintool: the daemon's answer is too short\n");
    return 1;
  }
  if (ok != 1) {
    std::fprintf(stderr, "admintool: the policy was not activated%s%s\n", outcome.empty() ? "" : ":\n",
                 outcome.c_str());
    return 1;
  }
  if (source == kSourceFile)
    std::printf("activated the policy file %s\n", file.c_str());
  else
    std::printf("activated the machine's policy\n");
  if (!outcome.empty()) std::printf("%s\n", outcome.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = 0; progcli::answer_standard(kProgram, argc, argv, status)) return status;
  if (argc < 2) return progcli::usage_error(kProgram, argc, argv, "a command is needed");
  const std::string command = argv[1];
  if (command == "help" && argc == 2) return progcli::help(kProgram, argc, argv);
  if (command == "ver" && argc == 2) {
    progcli::print_version(kProgram.name);
    return 0;
  }
  if (command == "activate" && (argc == 2 || (argc == 3 && std::strcmp(argv[2], "system") == 0)))
    return activateSystem();
  return progcli::usage_error(kProgram, argc, argv, ("unknown command line: " + command).c_str());
}
