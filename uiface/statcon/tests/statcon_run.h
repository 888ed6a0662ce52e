// Runs statcon as a process for the tests: its words, standard input, environment and terminal, and what it
// printed and returned.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <vt_test/exec_image.h>

namespace statcon_test {

inline std::string readOutput(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

struct Options {
  std::string root;   // VELTRAN_ROOT, or none
  std::string input;  // standard input
  std::string lang = "C.UTF-8";
  bool terminal = false;         // standard output on a pseudo-terminal of the test's own
  unsigned short columns = 120;  // the pseudo-terminal's width
  const char* program = STATCON_PROGRAM;
};

// Runs statcon as "statcon" with the words; its output and exit status.
inline Outcome runStatcon(const std::vector<std::string>& words, const Options& o = {}) {
  char folder[] = "/tmp/statcon_run_XXXXXX";
  if (!mkdtemp(folder)) return {};
  const std::string dir = folder;
  const std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
  std::ofstream(in, std::ios::binary) << o.input;
  int master = -1;
  int slave = -1;
  if (o.terminal) {
    winsize size{};
    size.ws_col = o.columns;
    size.ws_row = 40;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return {};
  }
  std::map<std::string, std::optional<std::string>> changes{{"LC_ALL", o.lang}};
  changes["VELTRAN_ROOT"] = o.root.empty() ? std::nullopt : std::optional<std::string>(o.root);
  std::vector<std::string> argv{"statcon"};
  argv.insert(argv.end(), words.begin(), words.end());
  const vt_test::ExecImage image(o.program, argv, changes);
  const pid_t child = fork();
  if (child == 0) {
    dup2(open(in.c_str(), O_RDONLY), 0);
    dup2(o.terminal ? slave : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    image.exec();
  }
  Outcome r;
  if (o.terminal) {
    close(slave);
    char chunk[4096];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 60000) != 1) break;
      const ssize_t n = read(master, chunk, sizeof chunk);
      if (n <= 0) break;  // EIO once the program has gone
      r.out.append(chunk, static_cast<size_t>(n));
    }
    close(master);
  }
  int status = 0;
  waitpid(child, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  if (!o.terminal) r.out = readOutput(out);
  r.err = readOutput(err);
  std::filesystem::remove_all(dir);
  return r;
}

}  // namespace statcon_test
