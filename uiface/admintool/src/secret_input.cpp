#include "secret_input.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace admintool {

namespace {

// Longer than any PIN or preshared key a token holds.
constexpr size_t kMaxSecret = 4096;
// A person at a terminal, or a pipe that never delivers: the tool does not wait for ever.
constexpr auto kInputLimit = std::chrono::minutes(5);

// The terminal's settings while echo is off, restored by the signals that end the tool.
termios g_saved{};
volatile sig_atomic_t g_echoOff = 0;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreAndRaise(int sig) {
  if (g_echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Echo off for the life of the object; a newline still shows, so the next output starts on a line of its own.
class NoEcho {
public:
  NoEcho() {
    if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
    for (int sig : kEndingSignals) signal(sig, restoreAndRaise);
    termios quiet = g_saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;
    g_echoOff = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (g_echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    g_echoOff = 0;
    for (int sig : kEndingSignals) signal(sig, SIG_DFL);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
};

enum class Line { Read, Empty, TooLong, TimedOut, Failed };

// One line of standard input, byte by byte (no stdio buffer keeps a copy), without its line end. The end of input
// ends a last line without a newline.
Line readLine(secret::SecretString& value) {
  value.clear();
  std::string& text = value.str();
  text.reserve(kMaxSecret + 1);
  const auto deadline = std::chrono::steady_clock::now() + kInputLimit;
  bool tooLong = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return Line::TimedOut;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&p, 1, int(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Line::Failed;
    if (ready == 0) return Line::TimedOut;
    char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Line::Failed;
    if (n == 0 || c == '\n') break;
    // The rest of an overlong line is read and dropped, so that nothing of it is taken as the next answer.
    if (text.size() < kMaxSecret)
      text.push_back(c);
    else
      tooLong = true;
    secret::wipe(&c, 1);
  }
  if (tooLong) {
    value.clear();
    return Line::TooLong;
  }
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text.empty() ? Line::Empty : Line::Read;
}

bool readChecked(secret::SecretString& value, const char* what) {
  switch (readLine(value)) {
    case Line::Read:
      return true;
    case Line::Empty:
      std::fprintf(stderr, "admintool: no %s was given\n", what);
      return false;
    case Line::TooLong:
      std::fprintf(stderr, "admintool: the %s is longer than %zu bytes\n", what, kMaxSecret);
      return false;
    case Line::TimedOut:
      std::fprintf(stderr, "admintool: no %s within %d minutes\n", what,
                   int(std::chrono::duration_cast<std::chrono::minutes>(kInputLimit).count()));
      return false;
    case Line::Failed:
      break;
  }
  std::fprintf(stderr, "admintool: reading the %s: %s\n", what, std::strerror(errno));
  return false;
}

}  // namespace

bool readSecret(const std::string& prompt, const char* what, bool confirm, secret::SecretString& value) {
  if (!isatty(STDIN_FILENO)) return readChecked(value, what);
  NoEcho quiet;
  std::fprintf(stderr, "%s: ", prompt.c_str());
  std::fflush(stderr);
  if (!readChecked(value, what)) return false;
  if (!confirm) return true;
  secret::SecretString again;
  std::fprintf(stderr, "%s (again): ", prompt.c_str());
  std::fflush(stderr);
  if (!readChecked(again, what)) return false;
  if (again.size() != value.size() || !secret::sameBytes(again.data(), value.data(), value.size())) {
    value.clear();
    std::fprintf(stderr, "admintool: the two entries of the %s differ\n", what);
    return false;
  }
  return true;
}

}  // namespace admintool
