// khost: the kernel host. Loads the driver modules of the service list, serves their control devices under
// <run>/dev and unloads them at SIGTERM or SIGINT; SIGHUP is ignored (there is nothing to reload).
//   khost [--services FILE] [--module NAME=PATH]... [--capture QUEUES]
// Without --module it loads the packet driver first, from the library folder beside its own program folder, when
// the service list does not name it. Only with --capture does the packet driver see the host's packets (through
// that many netfilter queues, 0 for one per processor); without it the machine's own traffic is never queued.
#include <dirmap/dirmap.h>
#include <kernel/khost.h>
#include <kernel/nfq_port.h>
#include <progcli/progcli.h>
#include <svc/notify.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void usage(std::FILE* out, const char* program) {
  std::fprintf(out,
               "usage: %s [--services FILE] [--module NAME=PATH]... [--capture QUEUES]\n"
               "Loads the driver modules and serves their control devices until SIGTERM or SIGINT.\n"
               "  --services FILE      the service list (default: %s)\n"
               "  --module NAME=PATH   a driver module to load besides the list (PATH absolute)\n"
               "  --capture QUEUES     hand the host's packets to the packet driver through that many netfilter\n"
               "                       queues (0: one per processor, at most 128); without it no packet is queued\n"
               "  -h, --help           this text\n"
               "  --version            the product version\n",
               program, svc::defaultPath().c_str());
}

const progcli::Program kProgram{"khost", usage};

}  // namespace

int main(int argc, char** argv) {
  if (int status = 0; progcli::answer_standard(kProgram, argc, argv, status)) return status;
  // The packet threads take and free blocks of up to 64 KiB all the time: handing the top of a thread's heap back
  // to the system after each costs a TLB shootdown on every processor. Keep up to 32 MiB of it instead.
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  std::string list_path = svc::defaultPath();
  std::vector<svc::Service> extra;
  int capture = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--capture") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (!end || *end || n < 0 || n > 128) {
        return progcli::usage_error(kProgram, argc, argv, "--capture wants a queue count from 0 to 128");
      }
      capture = int(n);
    } else if (std::strcmp(argv[i], "--services") == 0 && i + 1 < argc) {
      list_path = argv[++i];
    } else if (std::strcmp(argv[i], "--module") == 0 && i + 1 < argc) {
      std::string spec = argv[++i];
      size_t eq = spec.find('=');
      if (eq == std::string::npos || eq == 0 || spec.size() == eq + 1 || spec[eq + 1] != '/') {
        return progcli::usage_error(kProgram, argc, argv, "--module wants NAME=/absolute/path");
      }
      extra.push_back({spec.substr(0, eq), svc::Type::driver, svc::Start::automatic, spec.substr(eq + 1)});
    } else {
      const std::string arg = argv[i];
      const bool takesValue = arg == "--capture" || arg == "--services" || arg == "--module";
      const std::string reason = takesValue ? arg + " wants a value" : "unknown argument " + arg;
      return progcli::usage_error(kProgram, argc, argv, reason.c_str());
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
  // A list without the packet driver (written by hand, or by an older install) still starts it.
  if (extra.empty()) svc::keepPacketDriver(services);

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
      // Unloading the modules that did load would be a clean stop: the packet driver would take away its queue
      // chains and its record of protected ranges, also those a host that died before this one left, and what they
      // protect would leave in clear. The host ends as a dead one does; the next start takes them over.
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(1);
    }
    std::printf("khost: serving %s\n", kapi::device_folder().c_str());
    std::fflush(stdout);
    svc::notify("READY=1\nSTATUS=Serving " + kapi::device_folder());
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig != SIGHUP) break;
      // A closed terminal or a service manager's reload must not unload the drivers under a running daemon.
      kapi::dbg_print("khost: SIGHUP received and ignored");
      std::fprintf(stderr, "khost: SIGHUP received and ignored\n");
    }
    svc::notify("STOPPING=1");
    host.stop();
  }
  kapi::packet_port_set(nullptr);
  if (port) {
    // What the queue carried, for whoever measures the host.
    const kapi::NfqPacketPort::Stats st = port->stats();
    std::printf(
        "khost: %llu verdicts in %llu calls (%llu held back, %llu overtaken), %llu large segments queued, "
        "%llu packets sent in %llu calls, %llu ESP packets from the ring (%llu lost for want of room)\n",
        (unsigned long long)st.verdicts, (unsigned long long)st.verdict_sends, (unsigned long long)st.held_back,
        (unsigned long long)st.overtaken, (unsigned long long)st.large, (unsigned long long)st.packets_sent,
        (unsigned long long)st.packet_sends, (unsigned long long)st.esp_ring, (unsigned long long)st.esp_ring_lost);
    std::fflush(stdout);
  }
  port.reset();
  kapi::dbg_set_file("");
  ::close(lock_fd);
  return rc;
}
