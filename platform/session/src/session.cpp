// Console user from utmp, process-session ancestry, command-line splitting and starting a program as a user.
#include <session/session.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace session {

namespace {

std::string field(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }

// A virtual console or a display's own record. Only the line counts: any user may add a record for a pty of theirs
// through the system's utmp helper, and its host field (where a terminal in an X session puts the display) is
// theirs to choose.
bool consoleLine(const std::string& line) {
  if (line.size() > 3 && line.compare(0, 3, "tty") == 0 && line.find_first_not_of("0123456789", 3) == std::string::npos)
    return true;
  return line.size() > 1 && line[0] == ':' && line.find_first_not_of("0123456789.", 1) == std::string::npos;
}

bool alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

constexpr int kMaxAncestors = 64;

// The parent and the process session of a process from /proc/<pid>/stat (after the command's closing parenthesis:
// state, parent, process group, session). The command is at most 15 characters and every later field is a number,
// so the last ')' of the bytes read closes it even when the line goes on past the buffer.
bool readStat(pid_t pid, pid_t& parent, pid_t& sessionOfPid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer - 1)) < 0 && errno == EINTR) {}
  close(fd);
  if (n <= 0) return false;
  buffer[n] = 0;
  const char* end = std::strrchr(buffer, ')');
  if (!end) return false;
  char state = 0;
  int ppid = 0, group = 0, sid = 0;
  if (std::sscanf(end + 1, " %c %d %d %d", &state, &ppid, &group, &sid) != 4) return false;
  parent = ppid;
  sessionOfPid = sid;
  return true;
}

}  // namespace

bool inProcessSession(pid_t pid, uint32_t sessionId) {
  if (sessionId == 0) return false;
  for (int i = 0; i < kMaxAncestors && pid > 0; ++i) {
    pid_t parent = 0, sid = 0;
    if (!readStat(pid, parent, sid)) return false;
    if (sid > 0 && static_cast<uint32_t>(sid) == sessionId) return true;
    pid = parent;
  }
  return false;
}

std::optional<ConsoleUser> activeConsoleUser(const char* utmpPath) {
  const int fd = open(utmpPath ? utmpPath : _PATH_UTMP, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<ConsoleUser> best;
  int64_t bestTime = -1;
  struct utmp u;
  while (read(fd, &u, sizeof u) == static_cast<ssize_t>(sizeof u)) {
    if (u.ut_type != USER_PROCESS) continue;
    const std::string user = field(u.ut_user, sizeof u.ut_user);
    const std::string line = field(u.ut_line, sizeof u.ut_line);
    if (user.empty() || !consoleLine(line) || !alive(u.ut_pid)) continue;
    const int64_t when = static_cast<int64_t>(u.ut_tv.tv_sec);
    if (when < bestTime) continue;
    std::vector<char> buffer(16384);
    passwd pw;
    passwd* found = nullptr;
    if (getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) continue;
    ConsoleUser c;
    c.user = user;
    c.uid = found->pw_uid;
    c.gid = found->pw_gid;
    c.home = found->pw_dir ? found->pw_dir : "/";
    c.line = line;
    c.pid = u.ut_pid;
    c.sessionId = std::to_string(u.ut_session);
    best = std::move(c);
    bestTime = when;
  }
  close(fd);
  return best;
}

bool splitCommandLine(const std::string& line, std::vector<std::string>& argv, std::string* error) {
  argv.clear();
  // An argument holding a NUL would reach exec cut short: a different command than the one queued.
  if (line.find('\0') != std::string::npos) {
    if (error) *error = "NUL in the command line";
    return false;
  }
  std::string current;
  bool inWord = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        current += c;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= line.size()) {
        if (error) *error = "trailing backslash";
        return false;
      }
      current += line[++i];
      inWord = true;
      continue;
    }
    if (quote == '"') {
      if (c == '"')
        quote = 0;
      else
        current += c;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inWord) argv.push_back(std::move(current));
      current.clear();
      inWord = false;
    } else {
      current += c;
      inWord = true;
    }
  }
  if (quote) {
    if (error) *error = "unterminated quote";
    return false;
  }
  if (inWord) argv.push_back(std::move(current));
  if (argv.empty()) {
    if (error) *error = "empty command line";
    return false;
  }
  return true;
}

namespace {

constexpr const char* kPath = "/usr/local/bin:/usr/bin:/bin";

struct Prepared {
  std::vector<std::string> env;
  std::vector<char*> envp;
  std::vector<char*> args;
  std::vector<std::string> candidates;  // the paths to try, in order
  std::vector<gid_t> groups;            // the user's supplementary groups
};

// Built before fork: the child of a threaded process should allocate as little as it can.
void prepare(const ConsoleUser& user, const std::vector<std::string>& argv, Prepared& p) {
  // The group database is read here: after fork in a threaded process a lock another thread held (the resolver's,
  // malloc's) would never be released, and the child would hang before it could execute.
  int count = 32;
  p.groups.resize(static_cast<size_t>(count));
  if (getgrouplist(user.user.c_str(), user.gid, p.groups.data(), &count) < 0 && count > 0) {
    p.groups.resize(static_cast<size_t>(count));
    if (getgrouplist(user.user.c_str(), user.gid, p.groups.data(), &count) < 0) count = 0;
  }
  p.groups.resize(static_cast<size_t>(std::max(count, 0)));
  if (p.groups.empty()) p.groups.push_back(user.gid);
  p.env = {"HOME=" + user.home, "USER=" + user.user, "LOGNAME=" + user.user, std::string("PATH=") + kPath};
  for (auto& e : p.env) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  for (const auto& a : argv) p.args.push_back(const_cast<char*>(a.c_str()));
  p.args.push_back(nullptr);
  if (argv[0].find('/') != std::string::npos) {
    p.candidates.push_back(argv[0]);
    return;
  }
  const std::string dirs = kPath;
  size_t pos = 0;
  for (;;) {
    const size_t colon = dirs.find(':', pos);
    p.candidates.push_back(dirs.substr(pos, colon - pos) + "/" + argv[0]);
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
}

// How long the launcher waits for the program's start to be reported.
constexpr int kReportWaitMs = 30000;

// In the grandchild: becomes the user and executes; returns only on failure (the errno to report).
int becomeAndExec(const ConsoleUser& user, Prepared& p) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  setsid();
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) return errno;
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  if (null > 2) close(null);
  if (setgroups(p.groups.size(), p.groups.data()) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) return errno;
  if (user.uid != 0 && setuid(0) == 0) return EPERM;  // the switch must not be reversible
  if (chdir(user.home.c_str()) != 0 && chdir("/") != 0) return errno;
  int last = ENOENT;
  for (const auto& candidate : p.candidates) {
    execve(candidate.c_str(), p.args.data(), p.envp.data());
    if (errno != ENOENT) last = errno;
  }
  return last;
}

}  // namespace

bool startAsUser(const ConsoleUser& user, const std::vector<std::string>& argv, std::string* error) {
  if (argv.empty()) {
    if (error) *error = "no program";
    return false;
  }
  Prepared prepared;
  prepare(user, argv, prepared);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  const pid_t child = fork();
  if (child < 0) {
    if (error) *error = std::strerror(errno);
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (child == 0) {
    // The intermediate child leaves at once, so the program is never the daemon's child to reap.
    close(report[0]);
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      const int e = becomeAndExec(user, prepared);
      (void)!write(report[1], &e, sizeof e);
      _exit(127);
    }
    if (grandchild < 0) {
      const int e = errno;
      (void)!write(report[1], &e, sizeof e);
    }
    _exit(0);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  int e = 0;
  ssize_t n = -1;
  // The report comes by the exec (the pipe closes) or by a failure; a child that never gets there is not waited for
  // past the limit.
  pollfd pfd{report[0], POLLIN, 0};
  int ready;
  while ((ready = poll(&pfd, 1, kReportWaitMs)) < 0 && errno == EINTR) {}
  if (ready > 0)
    while ((n = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {}
  close(report[0]);
  if (ready == 0) {
    if (error) *error = "the program did not start in time";
    return false;
  }
  if (n == static_cast<ssize_t>(sizeof e)) {
    if (error) *error = std::strerror(e);
    return false;
  }
  return true;
}

}  // namespace session
