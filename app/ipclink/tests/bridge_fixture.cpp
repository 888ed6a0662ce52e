#include "bridge_fixture.h"

#include <vt_test/python.h>
#include <vt_test/wait.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bridge_test {

TempRoot::TempRoot() {
  char tmpl[] = "/tmp/ipclink_test_XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
  chmod(path_.c_str(), 0755);
  setenv("VELTRAN_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool TableListener::handleCommand(BridgeSession* s, uint32_t command, const std::string& payload, std::string& reply) {
  CommandStreamOut out(reply);
  switch (command) {
    case 1:
      reply = payload;
      return true;
    case 2:
      reply = "nope!";
      return false;
    case 3: {
      // No catch here on purpose: the bridge itself must survive a listener that lets CommandStreamError out.
      CommandStreamIn in(payload);
      out.writeU32(in.readU32() + 1);
      return true;
    }
    case 4:
      throw std::runtime_error("listener failure");
    case 5:
      if (!_BridgeServerSide_AuthSession(s, MODULE_POLICY, 5)) return false;
      reply = "granted";
      return true;
    case 6: {
      CommandStreamIn in(payload);
      const uint32_t size = in.readU32();
      if (size > bridge::tuning::kMaxFramePayload) return false;
      reply.assign(size, 'r');
      return true;
    }
    case 7:
      reply = s->appInfo().userName + " " + s->appInfo().processId + " " + s->appInfo().exePath +
              " uid=" + std::to_string(s->peer().uid);
      return true;
    case 8: {
      std::string text = payload;
      if (!bridge::server::NotifyClientAndWaitResponse(NOTIFY_TOKEN_PASSWORD, text, 5)) return false;
      reply = text;
      return true;
    }
    default:
      return false;
  }
}

void EventRecorder::onSessionOpened(BridgeSession* s) {
  std::lock_guard<std::mutex> g(lock_);
  opened_.push_back(s->appInfo());
}

void EventRecorder::onUserGone(BridgeSession* s) {
  std::lock_guard<std::mutex> g(lock_);
  gone_.push_back(s->appInfo().userName);
}

std::vector<bridge::AppInfo> EventRecorder::opened() {
  std::lock_guard<std::mutex> g(lock_);
  return opened_;
}

std::vector<std::string> EventRecorder::gone() {
  std::lock_guard<std::mutex> g(lock_);
  return gone_;
}

void ServerTest::SetUp() {
  bridge::tuning::setConnectWaitMs(3000);
  bridge::tuning::setHelloDeadlineMs(10000);
  bridge::tuning::setSessionsPerUser(32);
  bridge::tuning::setTimedModeWaitMs(60000);
  AddCommandListener(&auth_);
  AddCommandListener(&table_);
  AddCommandListener(&map_);
  AddCommandListener(&events_);
  BridgeServerSide_init();
  started_ = true;
  ASSERT_TRUE(waitFor([this] { return access(root_.socketPath().c_str(), F_OK) == 0; }));
}

void ServerTest::TearDown() {
  if (started_) BridgeServerSide_finit();
  DelCommandListener(&events_);
  DelCommandListener(&map_);
  DelCommandListener(&table_);
  DelCommandListener(&auth_);
}

bool ServerTest::waitFor(const std::function<bool()>& cond, int ms) {
  return vt_test::waitUntil(cond, std::chrono::milliseconds(ms));
}

std::string python() { return vt_test::python(); }

std::string clientScript() { return vt_test::bridgeClientScript(); }

namespace {

std::vector<char*> argvOf(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

int run(const std::vector<std::string>& argv, std::string* out, int timeoutSeconds) {
  int pipeFd[2];
  if (pipe2(pipeFd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFd[1], 1);
  pid_t pid = 0;
  std::vector<char*> args = argvOf(argv);
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFd[1]);
  if (rc != 0) {
    close(pipeFd[0]);
    return -1;
  }
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char buf[4096];
  for (;;) {
    pollfd p{pipeFd[0], POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      const ssize_t n = read(pipeFd[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(pipeFd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t spawn(const std::vector<std::string>& argv) {
  pid_t pid = 0;
  std::vector<char*> args = argvOf(argv);
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int countLines(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.rfind(prefix, 0) == 0;
  return n;
}

int rawConnect(const std::string& socketPath) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool rawHello(int fd, uint32_t command) {
  std::string payload;
  CommandStreamOut out(payload);
  out.writeCString("1.0");
  out.writeU32(command);
  out.writeCString("raw");
  out.writeAppInfo(bridge::AppInfo::get());
  std::string frame;
  CommandStreamOut f(frame);
  f.writeU32(0);
  f.writeU32(command);
  f.writeU32(static_cast<uint32_t>(payload.size()));
  frame += payload;
  return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

bool rawReadCode(int fd, int ms, uint32_t& code) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  unsigned char h[8];
  if (recv(fd, h, sizeof h, MSG_WAITALL) != 8) return false;
  code = h[0] | h[1] << 8 | h[2] << 16 | static_cast<uint32_t>(h[3]) << 24;
  return true;
}

bool rawClosedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

}  // namespace bridge_test
