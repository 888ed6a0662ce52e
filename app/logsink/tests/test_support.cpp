// Test doubles of the daemon and shared helpers of the event-log tests.
#include "test_support.h"

#include <vt_test/private_root.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace logsink_test {

std::string root() { return vt_test::privateRoot(); }
std::string logDir() { return root() + "/var/log/veltran/"; }

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// ---- timer list ----

namespace {
int cbSchedule(_elog_timer_record* r) { return DaemonTimers::instance().schedule(r); }
int cbScheduleIn(_elog_timer_record* r, uint32_t s) { return DaemonTimers::instance().scheduleIn(r, s); }
int cbCancel(_elog_timer_record* r) { return DaemonTimers::instance().cancel(r); }
const _elog_timer_callbacks kTimerCallbacks{cbSchedule, cbScheduleIn, cbCancel};
}  // namespace

DaemonTimers& DaemonTimers::instance() {
  static DaemonTimers t;
  return t;
}

const _elog_timer_callbacks* DaemonTimers::callbacks() { return &kTimerCallbacks; }

int DaemonTimers::schedule(_elog_timer_record* r) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (r->link != -1) return 0;
    r->link = 0;
    auto at =
        std::upper_bound(list_.begin(), list_.end(), r,
                         [](const _elog_timer_record* a, const _elog_timer_record* b) { return a->due < b->due; });
    list_.insert(at, r);
  }
  wake_.notify_all();
  return 1;
}

int DaemonTimers::scheduleIn(_elog_timer_record* r, uint32_t seconds) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (r->link != -1) return 0;
  }
  r->due = static_cast<int64_t>(::time(nullptr)) + seconds;
  return schedule(r);
}

int DaemonTimers::cancel(_elog_timer_record* r) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = std::find(list_.begin(), list_.end(), r);
  if (it == list_.end()) return 0;
  list_.erase(it);
  r->link = -1;
  return 1;
}

void DaemonTimers::runAll(int limit) {
  for (int i = 0; i < limit; ++i) {
    _elog_timer_record* r;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (list_.empty()) return;
      r = list_.front();
      list_.erase(list_.begin());
      r->link = -1;
    }
    r->func(r);
  }
}

bool DaemonTimers::contains(const _elog_timer_record* r) {
  std::lock_guard<std::mutex> g(lock_);
  return std::find(list_.begin(), list_.end(), r) != list_.end();
}

int64_t DaemonTimers::dueOf(const _elog_timer_record* r) {
  std::lock_guard<std::mutex> g(lock_);
  return r->due;
}

size_t DaemonTimers::size() {
  std::lock_guard<std::mutex> g(lock_);
  return list_.size();
}

void DaemonTimers::startThread() {
  std::lock_guard<std::mutex> g(lock_);
  if (threadRunning_) return;
  stop_ = false;
  threadRunning_ = true;
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> thread_lock(lock_);
    while (!stop_) {
      if (!calls_.empty()) {
        auto calls = std::move(calls_);
        calls_.clear();
        thread_lock.unlock();
        for (auto& f : calls) f();
        thread_lock.lock();
        wake_.notify_all();
        continue;
      }
      const int64_t now = static_cast<int64_t>(::time(nullptr));
      if (!list_.empty() && list_.front()->due <= now) {
        _elog_timer_record* r = list_.front();
        list_.erase(list_.begin());
        r->link = -1;
        thread_lock.unlock();
        r->func(r);
        thread_lock.lock();
        continue;
      }
      wake_.wait_for(thread_lock, std::chrono::milliseconds(50));
    }
  });
}

void DaemonTimers::stopThread() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!threadRunning_) return;
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  std::lock_guard<std::mutex> g(lock_);
  threadRunning_ = false;
}

void DaemonTimers::runOnServiceThread(const std::function<void()>& f) {
  std::atomic<bool> done{false};
  {
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back([&] {
      f();
      done = true;
    });
  }
  wake_.notify_all();
  std::unique_lock<std::mutex> g(lock_);
  wake_.wait(g, [&] { return done.load(); });
}

// ---- driver link ----

namespace {
bool kernelSetLevel(uint8_t level) {
  KernelDouble& k = KernelDouble::instance();
  std::lock_guard<std::mutex> g(k.lock);
  k.levels.push_back(level);
  return !k.fail;
}
int32_t kernelSetVerbose(uint8_t on) {
  KernelDouble& k = KernelDouble::instance();
  std::lock_guard<std::mutex> g(k.lock);
  k.verboses.push_back(on);
  return k.fail ? 0 : 1;
}
const _elog_kernel_callbacks kKernelCallbacks{kernelSetLevel, kernelSetVerbose};
}  // namespace

KernelDouble& KernelDouble::instance() {
  static KernelDouble k;
  return k;
}

const _elog_kernel_callbacks* KernelDouble::callbacks() { return &kKernelCallbacks; }

// ---- processes and sockets ----

pid_t spawn(const std::vector<std::string>& argv, const std::string& stdoutPath) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!stdoutPath.empty()) {
      const int fd = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        ::close(fd);
      }
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

int run(const std::vector<std::string>& argv, std::string* out, int timeoutSeconds) {
  char tmpl[] = "/tmp/logsink_run_XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return -1;
  ::close(fd);
  const pid_t pid = spawn(argv, tmpl);
  int status = 0;
  bool finished = false;
  for (int i = 0; i < timeoutSeconds * 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      finished = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!finished) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  if (out) *out = readFile(tmpl);
  unlink(tmpl);
  return finished && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint16_t freePort(int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string testFile(const std::string& name) { return std::string(VT_SOURCE_DIR) + "/app/logsink/tests/" + name; }

}  // namespace logsink_test
