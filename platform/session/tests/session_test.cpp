// Command-line splitting, the console user from a utmp file of the test's own, process-session ancestry, and
// starting a program as a user (as root only).
#include <session/session.h>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

// Each row is parsed afresh. In a"b c"d the quotes only switch modes inside a word already begun,
// so the result is the single argument ab cd. The '' row gives one empty argument because an
// opening quote alone marks a word, while blanks by themselves give none and fail. Shell operators
// such as ; and | come out as plain arguments.
TEST(Session, SplitCommandLineTable) {
  struct Case {
    const char* line;
    bool ok;
    std::vector<std::string> argv;
  } cases[] = {
      {"/bin/touch /tmp/x", true, {"/bin/touch", "/tmp/x"}},
      {"  a   b\tc  ", true, {"a", "b", "c"}},
      {"\"a b\" 'c d' e\\ f", true, {"a b", "c d", "e f"}},
      {"\"a\\\"b\" 'x\\y'", true, {"a\"b", "x\\y"}},
      {"a\"b c\"d", true, {"ab cd"}},
      {"''", true, {""}},
      {"", false, {}},
      {"   ", false, {}},
      {"\"open", false, {}},
      {"'open", false, {}},
      {"trailing\\", false, {}},
      {"; rm -rf / | cat", true, {";", "rm", "-rf", "/", "|", "cat"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv;
    std::string error;
    EXPECT_EQ(session::splitCommandLine(c.line, argv, &error), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(argv, c.argv) << c.line;
    }
  }
  // A NUL, escaped or not, would cut an argument short at exec.
  std::vector<std::string> argv;
  // The explicit lengths keep the NUL inside the string; building from a plain literal would stop
  // before it. The null error pointer also exercises the path that reports no reason.
  EXPECT_FALSE(session::splitCommandLine(std::string("a\\\0b", 4), argv, nullptr));
  EXPECT_FALSE(session::splitCommandLine(std::string("a \0", 3), argv, nullptr));
}

struct TempDir {
  TempDir() {
    char t[] = "/tmp/session_test_XXXXXX";
    // mkdtemp rewrites the X characters in place, so the template has to be a writable array. It
    // creates the folder with mode 0700; the chmod lets other users pass through it.
    path = mkdtemp(t);
    chmod(path.c_str(), 0755);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Writes one raw utmp record, the layout activeConsoleUser reads back with sizeof u. strncpy
// leaves no terminator when a name fills its field, which the reader allows for by bounding the
// length.
void addEntry(std::ofstream& out, short type, const char* user, const char* line, const char* host, pid_t pid,
              long when) {
  struct utmp u;
  std::memset(&u, 0, sizeof u);
  u.ut_type = type;
  std::strncpy(u.ut_user, user, sizeof u.ut_user);
  std::strncpy(u.ut_line, line, sizeof u.ut_line);
  std::strncpy(u.ut_host, host, sizeof u.ut_host);
  u.ut_pid = pid;
  u.ut_session = 42;
  u.ut_tv.tv_sec = static_cast<int32_t>(when);
  out.write(reinterpret_cast<const char*>(&u), sizeof u);
}

TEST(Session, ConsoleUserFromUtmp) {
  TempDir dir;
  const std::string file = dir.path + "/utmp";
  const pid_t self = getpid();
  {
    // The inner block closes the stream, so the records are flushed before the file is read.
    std::ofstream out(file, std::ios::binary);
    addEntry(out, USER_PROCESS, "root", "pts/0", "10.0.0.1", self, 300);  // remote: not the console
    addEntry(out, USER_PROCESS, "nobody", "tty1", "", 999999999, 400);    // its process is gone
    addEntry(out, DEAD_PROCESS, "root", "tty3", "", self, 500);
    // The expected winner has the lowest time, 200. The other records carry 250 to 500, so if one
    // of their filters stopped working, that record would win and the test would fail.
    addEntry(out, USER_PROCESS, "root", "tty2", "", self, 200);
    addEntry(out, USER_PROCESS, "nobody", "pts/7", ":0", self, 250);  // a pty record whose host claims a display
  }
  auto user = session::activeConsoleUser(file.c_str());
  ASSERT_TRUE(user);
  EXPECT_EQ(user->user, "root");
  EXPECT_EQ(user->uid, 0u);
  EXPECT_EQ(user->line, "tty2");
  EXPECT_EQ(user->sessionId, "42");
  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    // Time 600 beats 200, so the display record replaces tty2 as the best one.
    addEntry(out, USER_PROCESS, "nobody", ":0", ":0", self, 600);
  }
  user = session::activeConsoleUser(file.c_str());
  ASSERT_TRUE(user);
  EXPECT_EQ(user->user, "nobody");
  EXPECT_FALSE(session::activeConsoleUser((dir.path + "/none").c_str()));
}

// A program that leads a session of its own, started from a login's session, is inside both; the test's own session
// may be 0 in a container (its leader outside the process namespace), so a child leads the login's session.
TEST(Session, InProcessSessionThroughAncestors) {
  EXPECT_FALSE(session::inProcessSession(getpid(), 0));
  // The checks run in forked children, where a failed expectation would not reach the parent, so
  // the outcome travels as an exit status: 1 a check failed, 2 or 3 the setup failed, 4 the
  // program was ended by a signal.
  const pid_t login = fork();
  ASSERT_GE(login, 0);
  if (login == 0) {
    const pid_t outer = setsid();
    if (outer <= 0) _exit(2);
    const pid_t program = fork();
    if (program == 0) {
      const pid_t inner = setsid();
      // The program matches inner at its own stat entry, and outer one step up at its parent. The
      // last check shows that the walk only climbs: the login is not inside the session of its
      // child.
      const bool ok = inner > 0 && session::inProcessSession(getpid(), static_cast<uint32_t>(inner)) &&
                      session::inProcessSession(getpid(), static_cast<uint32_t>(outer)) &&
                      !session::inProcessSession(getpid(), 0x7fffffffu) && !session::inProcessSession(getpid(), 0) &&
                      !session::inProcessSession(outer, static_cast<uint32_t>(inner));
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (program < 0 || waitpid(program, &status, 0) != program) _exit(3);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(login, &status, 0), login);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Session, StartAsUserRunsWithoutShell) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  TempDir dir;
  // The started program runs as nobody and must be able to create a file here.
  chmod(dir.path.c_str(), 0777);
  session::ConsoleUser user;
  user.user = "nobody";
  user.uid = pw->pw_uid;
  user.gid = pw->pw_gid;
  // The folder change to this home is expected to fail, which exercises the fallback to "/".
  user.home = "/nonexistent";
  // The blank and semicolon would split the name if a shell saw it.
  const std::string made = dir.path + "/made by; nobody";
  std::string error;
  ASSERT_TRUE(session::startAsUser(user, {"touch", made}, &error)) << error;
  struct stat st {};
  // Success means only that touch was executed, not that it has finished, so the file is polled
  // for up to 100 times 20 ms, two seconds.
  for (int i = 0; i < 100 && stat(made.c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  // A name with a slash is the only candidate, so its ENOENT comes back through the report pipe.
  EXPECT_FALSE(session::startAsUser(user, {"/no/such/program"}, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
