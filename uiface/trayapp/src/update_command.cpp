/*
 * Turns one command line into a started process. The line is cut into a program word and a
 * remainder, a leading verb may put a launcher in front, the remainder becomes arguments, and
 * posix_spawnp starts the result. A line that cannot be split ends before a child exists. After a
 * successful start the child is waited for either by a bounded poll in the calling thread or by a
 * detached thread, never by both. The caller's `result` is only appended to, so text already in it
 * stays.
 */
#include "update_command.h"

#include <session/session.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace trayapp {

namespace {

constexpr std::chrono::hours kLongestWait{1};

bool blank(char c) { return c == ' ' || c == '\t'; }

// Keeps the text on one line: a line feed becomes a TAB and a carriage return a blank. On Linux
// EINVAL is 22, which gives "[0x16] Invalid argument".
std::string errorText(int code) {
  char head[32];
  std::snprintf(head, sizeof head, "[0x%x]", static_cast<unsigned>(code));
  std::string text = head;
  const char* message = std::strerror(code);
  if (message && *message) {
    text += ' ';
    for (const char* p = message; *p; ++p) text += *p == '\n' ? '\t' : *p == '\r' ? ' ' : *p;
  }
  return text;
}

// The exit code of a finished child as the result shows it: the status it gave, or 128 and the signal's number.
unsigned exitCode(int status) {
  // A child that exits with 3 yields 3; one killed by signal 9 yields 128 + 9 = 137, shown as
  // 0x89.
  if (WIFEXITED(status)) return static_cast<unsigned>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<unsigned>(WTERMSIG(status));
  return static_cast<unsigned>(status);
}

// Ties the destroy calls of both spawn objects to scope, so that spawn() releases them however it
// returns. A copy would destroy the same objects twice, hence the deleted copy operations.
class SpawnSetup {
public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

int spawn(const std::vector<std::string>& argv, bool hidden, pid_t& pid) {
  SpawnSetup setup;
  // The mask and the default set below count only with their flags set here. Together they keep
  // the child from inheriting signals that this process blocks or ignores.
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setflags(&setup.attributes, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  if (hidden) {
    for (int fd = 0; fd < 3; ++fd) {
      // Each open lands on the given descriptor number and replaces the inherited stream: 0 for
      // reading, 1 and 2 for writing.
      posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers lead into `argv`, which has to stay unchanged until the spawn call returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The error comes back as the return value, not in errno, and a program name without a slash is
  // looked up in PATH.
  return posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ);
}

// Waits for the child at most kLongestWait; false when it is still running then.
bool waitFor(pid_t pid, int& status) {
  // A steady clock keeps the limit right when the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    // The pause doubles from 1 ms through 32 to 64 ms and stays there, since 64 is no longer below
    // 50: short programs are noticed quickly, long ones cost little.
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
}

}  // namespace

void splitFirstWord(const std::string& line, std::string& word, std::string& rest) {
  size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  size_t end = i;
  word.clear();
  if (i < line.size() && line[i] == '"') {
    const size_t close = line.find('"', i + 1);
    if (close != std::string::npos) {
      word = line.substr(i + 1, close - i - 1);
      end = close + 1;
    }
  }
  // Still equal only when no closed quote was found. Even an empty pair of quotes moves `end` by
  // two, so it yields an empty word and does not come here.
  if (end == i) {
    while (end < line.size() && !blank(line[end])) ++end;
    word = line.substr(i, end - i);
  }
  while (end < line.size() && blank(line[end])) ++end;
  rest = line.substr(end);
}

bool runUpdateCommand(const std::string& commandLine, bool wait, bool hidden, std::string& result) {
  std::string first, rest;
  splitFirstWord(commandLine, first, rest);
  std::vector<std::string> argv;
  // For `runas "/opt/a b" -x` the list becomes pkexec, /opt/a b, -x: the verb is replaced and the
  // next word is the program.
  if (first == "runas" || first == "open") {
    argv.push_back(first == "runas" ? "pkexec" : "xdg-open");
    std::string program, arguments;
    splitFirstWord(rest, program, arguments);
    first = program;
    rest = arguments;
  }
  // Catches a blank line, an empty pair of quotes and a verb with nothing after it.
  if (first.empty()) {
    result += errorText(EINVAL);
    return false;
  }
  argv.push_back(first);
  if (!rest.empty()) {
    std::vector<std::string> more;
    std::string why;
    if (!session::splitCommandLine(rest, more, &why)) {
      result += errorText(EINVAL);
      return false;
    }
    argv.insert(argv.end(), more.begin(), more.end());
  }
  pid_t pid = -1;
  const int error = spawn(argv, hidden, pid);
  if (error != 0) {
    result += errorText(error);
    return false;
  }
  if (!wait) {
    // Nobody waits for it: a child of its own session, reaped by a thread so it never lingers as a zombie.
    std::thread([pid] {
      // The pid is captured by value because the thread outlives this call.
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return true;
  }
  int status = 0;
  // The answer tells only that the program was started: a failing exit code appears in the text
  // alone, and after a timeout nothing is appended.
  if (waitFor(pid, status)) {
    char code[32];
    std::snprintf(code, sizeof code, "[0x%x]", exitCode(status));
    result += code;
  }
  return true;
}

}  // namespace trayapp
