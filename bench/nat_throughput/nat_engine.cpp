// The packet engine on the netfilter queue of the namespace it starts in, with one pass filter whose local part is
// an address range and whose procedure text is given: `nat_engine PROCEDURE LOW HIGH`. Prints "ready" once it
// captures and runs until SIGINT or SIGTERM; the benchmark script starts it in the engine's namespace.
#include <kernel/kapi.h>
#include <kernel/nfq_port.h>

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "disp/disp.h"
#include "filter/fcache.h"
#include "filter/filt_db.h"
#include "filter/timer_wheel.h"
#include "fwproc/fwproc.h"
#include "fwproc/napt_tables.h"
#include "pcap/niid.h"
#include "pcap/params.h"
#include "pcap/port.h"
#include "pcap/protect.h"
#include "pcap/workers.h"
#include "sadb/sadb.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;

namespace {

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

bool push_filter(const std::string& proc, uint32_t low, uint32_t high) {
  std::vector<uint8_t> rec = {0};
  put32(rec, 1);
  put32(rec, 0);
  put32(rec, 0);
  rec.push_back(sm::kFiltPass);
  rec.push_back(0);
  put32(rec, 2);
  put32(rec, 1);
  for (uint32_t w : {low, 0u, high, 0xFFFFFFFFu}) put32(rec, w);
  for (uint32_t w : {0u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu}) put32(rec, w);
  put32(rec, 1);
  rec.push_back('f');
  rec.push_back(1);
  const std::string text = proc + '\0' + '\0';
  put32(rec, uint32_t(text.size()));
  rec.insert(rec.end(), text.begin(), text.end());
  return sm::filt_push_static(sm::test::engine().filter, rec.data(), uint32_t(rec.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: nat_engine PROCEDURE LOW-ADDRESS HIGH-ADDRESS\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  sm::DriverState& d = sm::test::engine();
  const unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  sm::test::EngineNiid niid;
  sm::PortState ports;
  sm::PolicyState policy;
  sm::test::EngineProtect protect;
  sm::CaptureState capture{&ports, &niid, &policy, &protect, &d.workers};
  if (sm::vpn_timers_table_init(d.filter.timers) != 0 || !sm::pcap_wrap_init_(d.workers, workers, 4096) ||
      !sm::pcap_wrap_threads_init(d.workers, sm::disp_packet, &d.disp)) {
    std::fprintf(stderr, "nat_engine: the workers did not start\n");
    return 1;
  }
  sm::niid_reset(niid, true);
  if (!sm::filt_db_init(d.filter) || !sm::sadb_init(d.sadb) || !sm::disp_init(d.disp, false)) return 1;
  d.filter.proc_list_count = 0;
  sm::fwproc_register_list(d.filter, &sm::fwproc_legacy_list());
  sm::fwproc_register_list(d.filter, &sm::fwproc_main_list());
  d.filter.proc_loader = sm::fwproc_load;
  if (!sm::napt_tables_init(d.filter) || !push_filter(argv[1], ntohl(inet_addr(argv[2])), ntohl(inet_addr(argv[3])))) {
    std::fprintf(stderr, "nat_engine: the filter was refused\n");
    return 1;
  }
  auto port = std::make_unique<kapi::NfqPacketPort>(kapi::NfqOptions{});
  std::string error;
  if (!sm::pcap_port_attach(capture, port.get(), &error)) {
    std::fprintf(stderr, "nat_engine: %s\n", error.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  sm::pcap_port_detach(capture);
  port.reset();
  sm::filt_full_flush(d.filter);
  sm::napt_tables_fini(d.filter);
  sm::sadb_clear(d.sadb);
  sm::disp_fini(d.disp);
  sm::filt_db_fini(d.filter);
  sm::niid_free(niid);
  sm::fcache_fini(d.filter.fcache);
  sm::pcap_wrap_fini(d.workers);
  sm::vpn_timers_table_fini(d.filter.timers);
  return 0;
}
