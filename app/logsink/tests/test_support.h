#pragma once
// Test doubles of the daemon (timer list, driver link, administrator authoriser) and helpers shared by the
// event-log tests. Every test process runs under a private VELTRAN_ROOT (<vt_test/private_root.h>).
#include <logsink/elog.h>

#include <ipclink/server.h>

#include <vt_test/python.h>
#include <vt_test/test_authoriser.h>
#include <vt_test/wait.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace logsink_test {

// The private root and its log folder (with a trailing '/').
std::string root();
std::string logDir();
std::string readFile(const std::string& path);
std::vector<std::string> splitLines(const std::string& text);  // lines without their final LF

// The daemon's timer list: records sorted by due time (a record due at the same second as others goes after
// them). Either the test runs the records itself (runAll) or a service thread runs them when they are due.
class DaemonTimers {
public:
  static DaemonTimers& instance();
  static const _elog_timer_callbacks* callbacks();

  int schedule(_elog_timer_record* r);
  int scheduleIn(_elog_timer_record* r, uint32_t seconds);
  int cancel(_elog_timer_record* r);

  // Runs every record in the list, due or not, in list order, including the ones they schedule, until the list
  // is empty (at most `limit` runs).
  void runAll(int limit = 1000);
  bool contains(const _elog_timer_record* r);
  int64_t dueOf(const _elog_timer_record* r);
  size_t size();

  // A service thread that runs records when they are due.
  void startThread();
  void stopThread();
  // Runs `f` on the service thread and waits for it.
  void runOnServiceThread(const std::function<void()>& f);

private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<_elog_timer_record*> list_;
  std::thread thread_;
  bool stop_ = false;
  bool threadRunning_ = false;
  std::vector<std::function<void()>> calls_;
};

// The driver's log settings: records what it was asked; refuses while `fail` is set.
struct KernelDouble {
  static KernelDouble& instance();
  static const _elog_kernel_callbacks* callbacks();
  std::mutex lock;
  std::vector<int> levels;
  std::vector<int> verboses;
  std::atomic<bool> fail{false};
};

using vt_test::TestAuthoriser;

// Waits up to `ms` for `cond`.
inline bool waitFor(const std::function<bool()>& cond, int ms = 5000) {
  return vt_test::waitUntil(cond, std::chrono::milliseconds(ms));
}
// Runs a program to its end; its exit status (or -1) and its standard output.
int run(const std::vector<std::string>& argv, std::string* out = nullptr, int timeoutSeconds = 60);
pid_t spawn(const std::vector<std::string>& argv, const std::string& stdoutPath = "");
void stop(pid_t pid);
// A free port on 127.0.0.1 for the given socket type.
uint16_t freePort(int type);
using vt_test::python;
std::string testFile(const std::string& name);  // a file of the tests folder

}  // namespace logsink_test
