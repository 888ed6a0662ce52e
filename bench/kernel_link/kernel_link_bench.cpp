// Procedure calls and SA adds over the engine channel, beside a bare round trip on a socketpair.
#include <benchmark/benchmark.h>
#include <engine_double.h>
#include <kernel_link/kcall_stubs.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace {

struct Engine {
  std::string dir;
  std::unique_ptr<kernel_link_test::EngineDouble> dbl;
  Engine() {
    char tmpl[] = "/tmp/kbenchXXXXXX";
    dir = mkdtemp(tmpl);
    mkdir((dir + "/dev").c_str(), 0700);
    dbl = std::make_unique<kernel_link_test::EngineDouble>(dir + "/dev/SIEVEDRV");
    dbl->start();
    dbl->set_recording(false);
    dbl->set_reply("viz_sa", "viz_sadb_add_sa_wrapper", {0, 0, 0, 0});
    uint32_t error = 0;
    kernel_link::kcall_init_at(dir + "/dev/SIEVEDRV", nullptr, &error);
  }
  ~Engine() {
    kernel_link::kcall_fini();
    dbl.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_RawSocketpairRoundTrip(benchmark::State& state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
  std::thread echo([fd = sv[1]] {
    char buf[64];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) send(fd, buf, size_t(n), 0);
  });
  char msg[24] = {}, back[64];
  for (auto _ : state) {
    send(sv[0], msg, sizeof msg, 0);
    benchmark::DoNotOptimize(recv(sv[0], back, sizeof back, 0));
  }
  shutdown(sv[0], SHUT_RDWR);
  echo.join();
  close(sv[0]);
  close(sv[1]);
}
BENCHMARK(BM_RawSocketpairRoundTrip);

void BM_ProcedureCall(benchmark::State& state) {
  Engine engine;
  for (auto _ : state) benchmark::DoNotOptimize(kernel_link::kcall_viz_sa_kill(7));
}
BENCHMARK(BM_ProcedureCall);

void BM_EspSaAdd(benchmark::State& state) {
  Engine engine;
  kernel_link::SelectorBlock sel{1, {kernel_link::Range16{}, kernel_link::Range16{}}};
  kernel_link::lpsadb_sa_params sa;
  sa.protocol = 50;
  sa.name = "bench";
  sa.selectors = &sel;
  sa.blob1.assign(40, 1);
  sa.blob2.assign(40, 2);
  for (auto _ : state) benchmark::DoNotOptimize(kernel_link::kcall_viz_sadb_add_sa(sa));
}
BENCHMARK(BM_EspSaAdd);

}  // namespace
