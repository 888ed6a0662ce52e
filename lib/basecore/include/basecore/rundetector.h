// RunDetector: tells whether another instance of a program runs and claims the role of the
// running instance, through a lock file held with flock(2) in a private runtime folder.
// With an activation callback, the holder listens on an AF_UNIX socket beside the lock file; a
// second start that finds the program running connects there, and the holder calls its callback
// (on a thread of the detector; the callback should only post work to its own thread).
#pragma once

#include <basecore/export.h>

#include <functional>
#include <string>
#include <thread>

class BASECORE_API RunDetector {
public:
  enum State { RUNNING = 0, NOT_RUNNING = 1, ABANDONED = 2 };

  // folder: the runtime folder (null or empty: runtimeFolder(false)); name: the lock file's name,
  // with or without a leading separator ('\\' counts as one).
  RunDetector(const char* folder, const char* name);
  RunDetector(const char* folder, const char* name, std::function<void()> onActivate);
  RunDetector(const RunDetector&) = delete;
  RunDetector& operator=(const RunDetector&) = delete;
  ~RunDetector();

  // Probes the lock file without keeping it. A detector with a callback that finds another
  // instance running asks that instance to activate itself.
  State getState() const;
  bool lock();
  void unlock();

  const std::string& path() const noexcept { return m_path; }

  // The private runtime folder: "$VELTRAN_ROOT/run/veltran" for the daemon (system), else
  // $XDG_RUNTIME_DIR (or "/run/user/<uid>" when it is unset).
  static std::string runtimeFolder(bool system);

private:
  void startListener();
  void stopListener();
  void listen();

  int m_fd = -1;  // the held lock file
  std::string m_path;
  std::string m_socketPath;
  std::function<void()> m_onActivate;
  int m_listenFd = -1;
  int m_wakeFds[2] = {-1, -1};
  std::thread m_listener;
};
