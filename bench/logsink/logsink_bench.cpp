// Messages per second from TLogMessage to the log file (format, queue, flush on this thread as the service thread
// would), and fwrite of the same lines as the baseline.
#include "log_file.h"
#include "output_queue.h"

#include <logsink/catalogue.h>
#include <logsink/message.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::vector<_elog_timer_record*> g_due;
int schedule(_elog_timer_record* r) {
  if (r->link != -1) return 0;
  r->link = 0;
  g_due.push_back(r);
  return 1;
}
int cancel(_elog_timer_record* r) {
  r->link = -1;
  return 1;
}
// The service thread's turn: run the flushes that were scheduled.
void runDue() {
  auto due = std::move(g_due);
  g_due.clear();
  for (auto* r : due) {
    r->link = -1;
    r->func(r);
  }
}

elog::log_file_t* g_file = nullptr;
void writeOne(const elog::queue::queued_message_t& m) {
  g_file->write_message(m.flags, m.time_us, m.context(), m.text(), m.text_length);
}
void flushFile() { g_file->flush(); }

std::string tempPath(const char* name) { return std::string("/tmp/logsink_bench_") + std::to_string(getpid()) + name; }

void BM_TLogMessageToFile(benchmark::State& state) {
  const std::string path = tempPath("_bin_log.txt");
  elog::log_file_t file;
  file.open(0, 0xFFFFFFFFu, path);
  g_file = &file;
  elog::catalogue_start(0);
  elog::set_global_log_level(3);
  elog::queue::start(schedule, cancel, writeOne, flushFile);
  int64_t n = 0;
  for (auto _ : state) {
    // "Set %s socket [%u] on IP address %s:%u", formatted and queued when it goes out of scope.
    TLogMessage(37).text("UDP").u32(static_cast<uint32_t>(n)).ip4(0xC0A80001).u32(500);
    if (++n % 1000 == 0) runDue();  // the service thread's flush: lines to the file
  }
  runDue();
  elog::queue::stop();
  file.close();
  unlink(path.c_str());
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_TLogMessageToFile);

void BM_FwriteSameLines(benchmark::State& state) {
  const std::string path = tempPath("_fwrite.txt");
  FILE* f = fopen(path.c_str(), "ab");
  int64_t n = 0;
  char line[256];
  for (auto _ : state) {
    const time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char when[32];
    strftime(when, sizeof when, "%Y.%m.%d %H:%M:%S", &t);
    const int len = snprintf(line, sizeof line, "%s.%06u\t%s\t\t%s\tIKE\tSet %s socket [%u] on IP address %s:%u\n",
                             when, 123456u, "", "NOTICE", "UDP", static_cast<unsigned>(n), "192.168.0.1", 500u);
    fwrite(line, 1, static_cast<size_t>(len), f);
    if (++n % 1000 == 0) fflush(f);
  }
  fclose(f);
  unlink(path.c_str());
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_FwriteSameLines);

}  // namespace
