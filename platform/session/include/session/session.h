#pragma once
// Logged-on users from utmp, whether a process runs inside a login's process session, and starting programs as a
// user (fork, setgid/setuid, exec; never a shell).
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace session {

struct ConsoleUser {
  std::string user;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string line;       // the terminal line ("tty1") or display (":0")
  pid_t pid = 0;          // the login process
  std::string sessionId;  // the utmp session number as text
};

// The user at the console: the most recent live login on a virtual terminal ("tty<n>") or a local display
// (":<n>"), read from the utmp file (null: the system's). None when nobody is logged on there.
std::optional<ConsoleUser> activeConsoleUser(const char* utmpPath = nullptr);

// True when the process or one of its ancestors (at most 64 steps up) belongs to the process session `sessionId`
// (getsid(2), the number utmp keeps for a login): a program started in a session of its own still runs inside the
// login it was started from. Session 0 is none; false as well when /proc cannot be read.
bool inProcessSession(pid_t pid, uint32_t sessionId);

// Splits a command line into arguments without a shell: blanks separate, "..." and '...' group, a backslash
// outside single quotes takes the next character as it is. False (with a reason) for an empty line, an
// unterminated quote or a trailing backslash.
bool splitCommandLine(const std::string& line, std::vector<std::string>& argv, std::string* error);

// Starts argv[0] (searched in a fixed PATH when it has no '/') as the user, in a new session, with the user's
// home as its folder, a small environment of its own and standard streams on /dev/null. True once the program
// has been executed; the daemon does not wait for it.
bool startAsUser(const ConsoleUser& user, const std::vector<std::string>& argv, std::string* error);

}  // namespace session
