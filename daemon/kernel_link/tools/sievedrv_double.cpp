// sievedrv_double: serves the packet engine's control device under the runtime folder until SIGINT or SIGTERM,
// so that the daemon starts while the engine itself does not exist yet. It filters no packet.
//   sievedrv_double [--calls FILE]   FILE receives the procedure calls as JSON at exit.
#include <dirmap/dirmap.h>
#include <engine_double.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string calls_file;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
      calls_file = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--calls FILE]\n", argv[0]);
      return 2;
    }
  }
  std::string run = systemTmpDir();
  const std::string dev = run + "dev";
  if (run.size() > 1 && run.back() == '/') run.pop_back();
  // The runtime folder as the daemon makes it: traversable (its bridge sockets live below), writable by its owner.
  std::error_code ec;
  if (std::filesystem::create_directories(run, ec)) chmod(run.c_str(), 0755);
  if (!agent_fs_private_dir(run.c_str()) || !agent_fs_private_dir(dev.c_str())) {
    std::fprintf(stderr, "sievedrv_double: %s is no private folder of this user\n", dev.c_str());
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  kernel_link_test::EngineDouble engine(dev + "/" + sievedrv::kDeviceName);
  engine.set_filter_reports(true);
  // A filter with procedures that ask for the engine's selector blocks (an http_filter's loopback) gets two empty
  // blocks: the filter loads, and nothing is redirected since no packet passes here.
  engine.set_reply("filt", "filt_push_static_filter_wrapper",
                   {20, 0, 0, 0, /* outbound */ 0, 0, 0, 0, 0, 0, 0, 0, /* inbound */ 0, 0, 0, 0, 0, 0, 0, 0});
  if (!engine.start()) {
    std::fprintf(stderr, "sievedrv_double: cannot serve %s/%s: %s\n", dev.c_str(), sievedrv::kDeviceName,
                 std::strerror(errno));
    return 1;
  }
  std::printf("serving %s/%s\n", dev.c_str(), sievedrv::kDeviceName);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  engine.stop();
  if (!calls_file.empty()) std::ofstream(calls_file) << engine.calls_json() << "\n";
  return 0;
}
