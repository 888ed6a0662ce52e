// admintool: the administrator's console tool. It asks the running daemon over the command bridge to put the
// machine's security policy in force, logs the daemon in to its tokens and manages the preshared keys on them.
//   admintool <command> [<object_type>] [<object_id>] [<options>]
#include "commands.h"
#include "daemon_link.h"

#include <progcli/progcli.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void printUsage(std::FILE* out, const char* program) {
  std::fprintf(out,
               "usage: %s <command> [<object_type>] [<object_id>] [<options>]\n"
               "commands:\n"
               "  activate [system]            puts the machine's security policy in force as the daemon's settings\n"
               "                               name it (POLICY group: SYSTEM_LSP_SOURCE, SYSTEM_LSP_FROM_FILE); a\n"
               "                               policy file is read now and its text handed to the daemon\n"
               "  list token                   the tokens the daemon sees: label, manufacturer, model, serial number\n"
               "                               and whether their PIN is saved\n"
               "  login token LABEL            logs the daemon in to the token and saves the PIN, so that it logs in\n"
               "                               by itself at its next starts\n"
               "  list psk                     the preshared keys on the daemon's tokens, by name\n"
               "  add psk NAME token LABEL     writes the preshared key NAME (the name a policy's key entry gives as\n"
               "                               its secret) to the token\n"
               "  del psk NAME token LABEL     deletes the preshared key NAME from the token\n"
               "  ver, --version               prints the product version\n"
               "  help, -h, --help             prints this text\n"
               "A PIN or a key value is asked on the terminal without echo (a key twice), or read as one line from\n"
               "standard input when that is not a terminal. Only the token label is matched; it must name one token.\n"
               "The daemon tunneld must run; all but the lists need root or an administrator's login.\n"
               "Exit status: 0 done, 1 refused or failed (the reason is printed), 2 usage, 3 the daemon cannot be\n"
               "reached.\n",
               program);
}

const progcli::Program kProgram{"admintool", printUsage};

}  // namespace

int main(int argc, char** argv) {
  if (int status = 0; progcli::answer_standard(kProgram, argc, argv, status)) return status;
  if (argc < 2) return progcli::usage_error(kProgram, argc, argv, "a command is needed");
  const std::vector<std::string> a(argv + 1, argv + argc);
  const std::string& command = a[0];
  if (a == std::vector<std::string>{"help"}) return progcli::help(kProgram, argc, argv);
  if (a == std::vector<std::string>{"ver"}) {
    progcli::print_version(kProgram.name);
    return admintool::kDone;
  }
  if (command == "activate" && (a.size() == 1 || (a.size() == 2 && a[1] == "system")))
    return admintool::activateSystem();
  if (command == "list" && a.size() == 2 && a[1] == "token") return admintool::listTokens();
  if (command == "list" && a.size() == 2 && a[1] == "psk") return admintool::listPresharedKeys();
  if (command == "login" && a.size() == 3 && a[1] == "token") return admintool::loginToken(a[2]);
  if ((command == "add" || command == "del") && a.size() == 5 && a[1] == "psk" && a[3] == "token") {
    if (a[2].empty() || a[4].empty()) return progcli::usage_error(kProgram, argc, argv, "an empty name or label");
    return command == "add" ? admintool::addPresharedKey(a[2], a[4]) : admintool::deletePresharedKey(a[2], a[4]);
  }
  std::string line;
  for (const std::string& word : a) line += (line.empty() ? "" : " ") + word;
  return progcli::usage_error(kProgram, argc, argv, ("unknown command line: " + line).c_str());
}
