// Keys and passwords from the terminal. Every mode this library changes is put back: after each read, at exit,
// and on SIGINT and SIGTERM before the signal goes on to its earlier handling.
#include <uilogic/console.h>

#include <openssl/crypto.h>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The terminal's modes before this library first changed them. Written once, before the handlers that read it are
// installed.
struct termios g_original;
volatile sig_atomic_t g_saved = 0;
struct sigaction g_previousInt, g_previousTerm;

void restoreTerminal() {
  if (g_saved) tcsetattr(STDIN_FILENO, TCSANOW, &g_original);
}

void onSignal(int sig) {
  const int saved = errno;
  restoreTerminal();
  sigaction(sig, sig == SIGINT ? &g_previousInt : &g_previousTerm, nullptr);
  errno = saved;
  raise(sig);
}

// Called before each change of the terminal's modes.
void rememberTerminal() {
  if (g_saved) return;
  if (tcgetattr(STDIN_FILENO, &g_original) != 0) return;
  g_saved = 1;
  std::atexit(restoreTerminal);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &g_previousInt);
  sigaction(SIGTERM, &action, &g_previousTerm);
}

// A changed mode of standard input for one read, put back by the destructor.
class TerminalMode {
public:
  // False when standard input is no terminal or its mode cannot be set.
  bool set(tcflag_t clearLocal) {
    if (tcgetattr(STDIN_FILENO, &before_) != 0) return false;
    rememberTerminal();
    struct termios changed = before_;
    changed.c_lflag &= ~clearLocal;
    changed.c_cc[VMIN] = 1;
    changed.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &changed) != 0) return false;
    set_ = true;
    return true;
  }
  ~TerminalMode() {
    if (set_) tcsetattr(STDIN_FILENO, TCSANOW, &before_);
  }

private:
  struct termios before_ {};
  bool set_ = false;
};

bool readByte(unsigned char& c) {
  for (;;) {
    const ssize_t r = read(STDIN_FILENO, &c, 1);
    if (r == 1) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

void writeOut(const char* text, size_t n) {
  while (n > 0) {
    const ssize_t r = write(STDOUT_FILENO, text, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    text += r;
    n -= static_cast<size_t>(r);
  }
}

}  // namespace

int cli_getch() {
  std::fflush(stdout);
  TerminalMode mode;
  // Without line editing, echo and signal keys: Ctrl+C arrives as the key 3. Input that is no terminal is read
  // as it comes.
  mode.set(ICANON | ECHO | ISIG);
  unsigned char c = 0;
  return readByte(c) ? c : -1;
}

char read_one_char() {
  const int c = cli_getch();
  if (c == 3) {
    std::printf("\r\n");
    std::exit(0);
  }
  return static_cast<char>(c);
}

void SetStdinEcho(bool on) {
  struct termios mode;
  if (tcgetattr(STDIN_FILENO, &mode) != 0) return;
  rememberTerminal();
  if (on)
    mode.c_lflag |= ECHO;
  else
    mode.c_lflag &= ~ECHO;
  tcsetattr(STDIN_FILENO, TCSANOW, &mode);
}

char* passgets(char* buffer, unsigned size) {
  if (!buffer || size < 2) return nullptr;
  std::fflush(stdout);
  TerminalMode mode;
  // Signal keys stay on, so Ctrl+C still interrupts.
  if (!mode.set(ICANON | ECHO)) return nullptr;
  unsigned stored = 0;
  while (stored < size - 1) {
    unsigned char c = 0;
    if (!readByte(c)) break;
    if (c == 8 || c == 127) {  // Backspace, as a terminal sends it either way
      if (stored > 0) {
        writeOut("\b \b", 3);
        buffer[--stored] = 0;
      }
      continue;
    }
    if (c == '\n' || c == '\r') {
      writeOut("\n", 1);
      buffer[stored] = 0;
      return buffer;
    }
    writeOut("*", 1);
    buffer[stored++] = static_cast<char>(c);
  }
  // Input ended or the buffer filled up without Enter: nothing of the secret stays behind.
  OPENSSL_cleanse(buffer, size);
  return nullptr;
}

const char* cli_get_console_lang() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return std::strncmp(value, "ru", 2) == 0 ? "rus" : "eng";
  }
  return "eng";
}

std::string make_abs_path(const char* path) {
  const std::string given = path ? path : "";
  if (!given.empty() && given[0] == '/') return given;
  std::string folder(256, '\0');
  while (!getcwd(folder.data(), folder.size())) {
    if (errno != ERANGE || folder.size() > (1u << 20)) return std::string();
    folder.resize(folder.size() * 2);
  }
  folder.resize(std::strlen(folder.c_str()));
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + given;
}
