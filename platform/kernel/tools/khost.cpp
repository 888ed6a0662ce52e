// khost: the kernel host. Loads the driver modules of the service list, serves their control devices under
// <run>/dev and unloads them at SIGTERM or SIGINT; SIGHUP is ignored (there is nothing to reload).
//   khost [--services FILE] [--module NAME=PATH]... [--capture QUEUES]
// Without a service list (and without --module) it loads the packet driver from the library folder beside
// its own program folder. Only with --capture does the packet driver see the host's packets (through that many
// netfilter queues, 0 for one per processor); without it the machine's own traffic is never queued.
#include <dirmap/dirmap.h>
#include <kernel/khost.h>
#include <kernel/nfq_port.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::string own_folder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string p(buf, size_t(n));
  return p.substr(0, p.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  std::string list_path = svc::defaultPath();
  std::vector<svc::Service> extra;
  int capture = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--capture") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (!end || *end || n < 0 || n > 128) {
        std::fprintf(stderr, "khost: --capture wants a queue count from 0 to 128\n");
        return 2;
      }
      capture = int(n);
    } else if (std::strcmp(argv[i], "--services") == 0 && i + 1 < argc) {
      list_path = argv[++i];
    } else if (std::strcmp(argv[i], "--module") == 0 && i + 1 < argc) {
      std::string spec = argv[++i];
      size_t eq = spec.find('=');
      if (eq == std::string::npos || eq == 0 || spec.size() == eq + 1 || spec[eq + 1] != '/') {
        std::fprintf(stderr, "khost: --module wants NAME=/absolute/path\n");
        return 2;
      }
      extra.push_back({spec.substr(0, eq), svc::Type::driver, svc::Start::automatic, spec.substr(eq + 1)});
    } else {
      std::fprintf(stderr, "usage: %s [--services FILE] [--module NAME=PATH]... [--capture QUEUES]\n", argv[0]);
      return 2;
    }
  }
  std::vector<svc::Service> services;
  std::string err;
  if (!svc::load(list_path, services, &err)) {
    std::fprintf(stderr, "khost: %s\n", err.c_str());
    return 1;
  }
  for (auto& s : extra) {
    if (svc::find(services, s.name)) {
      std::fprintf(stderr, "khost: service %s is listed already\n", s.name.c_str());
      return 2;
    }
    services.push_back(s);
  }
  if (services.empty())
    services.push_back(
        {"SIEVEDRV", svc::Type::driver, svc::Start::automatic, own_folder() + "/../lib/libsievedrv_mod.so"});

  // The runtime and log folders as the system makes them; one host per root.
  std::string run = systemTmpDir();
  if (run.size() > 1 && run.back() == '/') run.pop_back();
  std::string log = systemLogDir();
  if (log.size() > 1 && log.back() == '/') log.pop_back();
  // The registry file of the drivers' service keys lives in the configuration folder.
  std::string etc = systemEtcDir();
  if (etc.size() > 1 && etc.back() == '/') etc.pop_back();
  for (const std::string& dir : {run, log, etc})
    if (!agent_fs_mkdir_path(dir.c_str(), 0755))
      std::fprintf(stderr, "khost: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
  const std::string lock_path = run + "/khost.lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0 || flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "khost: another kernel host runs under %s\n", run.c_str());
    return 1;
  }
  kapi::dbg_set_file(kapi::debug_log_path());

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int rc = 0;
  std::unique_ptr<kapi::NfqPacketPort> port;
  if (capture >= 0) {
    kapi::NfqOptions o;
    const uint32_t cpus = kapi::active_processors();
    o.queues = uint16_t(capture > 0 ? uint32_t(capture) : (cpus > 128 ? 128 : cpus ? cpus : 1));
    port = std::make_unique<kapi::NfqPacketPort>(o);
    kapi::packet_port_set(port.get());
  }
  {
    kapi::KernelHost host(services, list_path);
    if (!host.start(&err)) {
      std::fprintf(stderr, "khost: %s\n", err.c_str());
      host.stop();
      return 1;
    }
    std::printf("khost: serving %s\n", kapi::device_folder().c_str());
    std::fflush(stdout);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig != SIGHUP) break;
      // A closed terminal or a service manager's reload must not unload the drivers under a running daemon.
      kapi::dbg_print("khost: SIGHUP received and ignored");
      std::fprintf(stderr, "khost: SIGHUP received and ignored\n");
    }
    host.stop();
  }
  kapi::packet_port_set(nullptr);
  port.reset();
  kapi::dbg_set_file("");
  ::close(lock_fd);
  return rc;
}
