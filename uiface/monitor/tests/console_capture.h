// Standard output of a piece of test code, captured as bytes, on a file or on a terminal of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace mon_test {

// The console is UTF-8 for every case of the program, whichever test prints first.
inline const bool kUtf8Console = [] {
  setenv("LC_ALL", "C.UTF-8", 1);
  return true;
}();

inline std::string captureStdout(const std::function<void()>& body) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  body();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Runs body with standard output on a raw pseudo-terminal of `columns` columns; its bytes.
inline std::string captureOnTerminal(const std::function<void()>& body, unsigned short columns = 120) {
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_col = columns;
  size.ws_row = 40;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty failed";
    return {};
  }
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(slave, STDOUT_FILENO);
  close(slave);
  body();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // Everything written is in the terminal's buffer already; read until it stays empty.
  std::string bytes;
  char chunk[4096];
  pollfd p{master, POLLIN, 0};
  while (poll(&p, 1, 200) == 1 && (p.revents & POLLIN)) {
    const ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  close(master);
  return bytes;
}

}  // namespace mon_test
