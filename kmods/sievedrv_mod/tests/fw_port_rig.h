#pragma once
// One engine wired to an in-memory packet port with the firewall procedures' catalogue, for the tools and
// benchmarks that run packets through the dispatcher outside the test suites: attach, push filters with
// procedure texts, run one packet and see what left.
#include <kernel/kapi.h>
#include <kernel/packet_port.h>

#include <arpa/inet.h>

#include <cstring>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/drv.h"
#include "core/pkt.h"
#include "core/pkt_life.h"
#include "disp/disp.h"
#include "filter/fcache.h"
#include "filter/filt_db.h"
#include "fwproc/fwproc.h"
#include "pcap/niid.h"
#include "pcap/params.h"
#include "pcap/port.h"
#include "pcap/protect.h"
#include "pcap/workers.h"
#include "sadb/sadb.h"
#include "tests/engine.h"

namespace sievedrv_mod::test {

// A static filter of the test engine, of kind `kind`, whose selector's local record is `local` (lo_addr, lo_port,
// hi_addr, hi_port) and whose remote end is any, with the procedure texts `procs` (none: a filter without
// procedures) and log level `log`. False when the engine refused it.
inline bool push_filter_local(uint32_t handle, uint8_t kind, const uint32_t (&local)[4],
                              const std::vector<std::string>& procs, uint8_t log = 0) {
  const auto put32 = [](std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  std::vector<uint8_t> rec = {0};
  put32(rec, handle);
  put32(rec, 0);
  put32(rec, 0);
  rec.push_back(kind);
  rec.push_back(log);
  put32(rec, 2);
  put32(rec, 1);
  for (uint32_t w : local) put32(rec, w);
  for (uint32_t w : {0u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu}) put32(rec, w);
  put32(rec, 1);
  rec.push_back('f');
  rec.push_back(procs.empty() ? 0 : 1);
  if (!procs.empty()) {
    std::string text;
    for (const std::string& p : procs) text += p + '\0';
    text += '\0';
    put32(rec, uint32_t(text.size()));
    rec.insert(rec.end(), text.begin(), text.end());
  }
  return filt_push_static(engine().filter, rec.data(), uint32_t(rec.size()));
}

// The same over every packet.
inline bool push_filter_over_everything(uint32_t handle, uint8_t kind, const std::vector<std::string>& procs,
                                        uint8_t log = 0) {
  return push_filter_local(handle, kind, {0u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu}, procs, log);
}

// The engine's side of one adapter "eth0" (ifindex 2, address `local`) on `port`, with the catalogue registered.
class FwPortRig {
public:
  FwPortRig(kapi::MemoryPacketPort& port, const char* local = "10.0.0.1") : port_(port) {
    DriverState& e = engine();
    ok_ = pcap_wrap_init_(e.workers, 1, 512) && pcap_wrap_threads_init(e.workers, disp_packet, &e.disp);
    niid_reset(niid_, true);
    kapi::KAdapterInfo eth;
    eth.name = "eth0";
    eth.ifindex = 2;
    eth.mtu = 1500;
    eth.up = eth.running = true;
    std::memcpy(eth.mac, "\x02\x00\x00\x00\x00\x01", 6);
    port_.set_adapter(eth);
    ok_ = ok_ && pcap_port_attach(capture_, &port_, &error_);
    std::vector<uint8_t> list;
    put32(list, 1);
    put32(list, 1);
    put32(list, ntohl(inet_addr(local)));
    put32(list, 4);
    list.insert(list.end(), {'e', 't', 'h', '0'});
    ok_ = ok_ && niid_update(niid_, list.data(), list.size()) && filt_db_init(e.filter) && sadb_init(e.sadb) &&
          disp_init(e.disp, false);
    e.filter.proc_list_count = 0;
    ok_ = ok_ && fwproc_register_list(e.filter, &fwproc_legacy_list()) &&
          fwproc_register_list(e.filter, &fwproc_main_list());
    e.filter.proc_loader = fwproc_load;
    if (!ok_ && error_.empty()) error_ = "the engine did not start";
  }
  ~FwPortRig() {
    DriverState& e = engine();
    e.filter.proc_list_count = 0;
    e.filter.proc_loader = nullptr;
    pcap_port_detach(capture_);
    filt_full_flush(e.filter);
    sadb_clear(e.sadb);
    disp_fini(e.disp);
    filt_db_fini(e.filter);
    niid_free(niid_);
    fcache_fini(e.filter.fcache);
    pcap_wrap_fini(e.workers);
    pcap_params_reset(e.params);
  }
  FwPortRig(const FwPortRig&) = delete;
  FwPortRig& operator=(const FwPortRig&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // A static filter of kind `kind` (kFiltPass, kFiltDrop) over every packet with the procedure texts `procs`
  // (none: a filter without procedures). False when the engine refused it.
  bool push_filter(uint32_t handle, uint8_t kind, const std::vector<std::string>& procs, uint8_t log = 0) {
    return push_filter_over_everything(handle, kind, procs, log);
  }

  // The static filter pushed with `handle`, with a reference for the caller; null when there is none.
  static filt_obj* static_filter(uint64_t handle) {
    FilterState& fs = engine().filter;
    std::shared_lock lock(fs.db_lock);
    auto it = fs.main_tree.find(handle);
    if (it == fs.main_tree.end()) return nullptr;
    filt_ref(it->second);
    return it->second;
  }

  // One IPv4 packet through the dispatcher as if captured on eth0; false when no buffer was had.
  bool run(bool inbound, const uint8_t* ip, uint32_t length) {
    pkt_seg* s = nullptr;
    uint8_t* at = pkt_alloc(&s, 64, 0, length, 64);
    if (!at) return false;
    std::memcpy(at, ip, length);
    // As the queue's port marks them: an outgoing packet's header checksum is the engine's to keep right.
    pkt_desc* d = pkt_desc_alloc(s, inbound ? kPktReceived | kPktIpCksum : 0);
    if (!d) return false;
    d->ifindex = 2;
    disp_packet(wrk_context(engine().workers, 0), d);
    return true;
  }

private:
  static void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  }

  kapi::MemoryPacketPort& port_;
  bool ok_ = false;
  std::string error_;
  PortState ports_;
  EngineNiid niid_;
  PolicyState policy_;
  EngineProtect protect_;
  CaptureState capture_{&ports_, &niid_, &policy_, &protect_, &engine().workers};
};

}  // namespace sievedrv_mod::test
