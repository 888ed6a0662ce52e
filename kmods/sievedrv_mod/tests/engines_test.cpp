// Two engines in one process, each with its own workers, packet port, interface ids, filters, SA database and
// dispatcher: the same packets fed to both are taken, counted, reported and judged by the engine whose port they
// came through, with that engine's filters and SAs only.
#include <gtest/gtest.h>
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <kernel/packet_port.h>
#include <kernel_link/kcall_stubs.h>
#include <vt_test/wait.h>
#include <wire/bytes.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/cksum.h"
#include "disp/disp.h"
#include "filter/fcache.h"
#include "filter/filt_db.h"
#include "pcap/niid.h"
#include "pcap/port.h"
#include "pcap/workers.h"
#include "plugin/zpm.h"
#include "sadb/sadb.h"
#include "start/state.h"

namespace sm = sievedrv_mod;
namespace kl = kernel_link;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kPeer[] = "10.0.0.2";
constexpr char kLocal[] = "10.0.0.1";
constexpr uint32_t kSaId = 3;
constexpr uint32_t kInSaNotFound = 14;

// Every address and port on both sides.
kl::Range16 everything() {
  kl::Range16 r{};
  std::fill(r.begin() + 8, r.end(), 0xFF);
  return r;
}
const kl::SelectorBlock kSelectors = {1, {everything(), everything()}};

struct Event {
  uint32_t family, index;
  uint64_t code;
  bool operator==(const Event&) const = default;
};

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// An IPv4 packet from the peer to the host with `payload` bytes of transport data, the first ones given.
Bytes ipv4(uint8_t proto, uint32_t payload, const Bytes& head) {
  Bytes p(20 + payload, 0);
  p[0] = 0x45;
  wire::store_be16(p.data() + 2, uint16_t(20 + payload));
  p[8] = 64;
  p[9] = proto;
  const uint32_t s = inet_addr(kPeer), d = inet_addr(kLocal);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  for (uint32_t i = 0; i < payload; ++i) p[20 + i] = i < head.size() ? head[i] : uint8_t(i * 7);
  wire::store_be16(p.data() + 10, uint16_t(sm::inet_cksum(p.data(), 20)));
  return p;
}
Bytes ping() { return ipv4(1, 64, {8, 0, 0, 0, 0, 1, 0, 1}); }
// ESP with the SPI as it lies on the wire.
Bytes esp(uint32_t spi_wire) {
  Bytes head(8, 0);
  std::memcpy(head.data(), &spi_wire, 4);
  head[7] = 1;
  return ipv4(50, 40, head);
}

// Every ICMP packet between any addresses.
sm::RangeSelector any_icmp() {
  sm::RangeSelector s;
  s.local_count = 1;
  s.ranges = {{0, 1u << 24, 0xFFFFFFFF, (1u << 24) | 0xFFFFFF}, {0, 1u << 24, 0xFFFFFFFF, (1u << 24) | 0xFFFFFF}};
  return s;
}

// One engine's states, wired and started as start-up does, with an in-memory port, one adapter holding the host's
// address, a filter of the engine's own kind for ICMP, and one inbound ESP SA (NULL cipher) whose SPI is the
// engine's own.
class Engine {
public:
  Engine(uint32_t spi, uint8_t icmp_kind) {
    sm::DriverState& e = ds;
    EXPECT_TRUE(sm::pcap_wrap_init_(e.workers, 2, 256));
    EXPECT_EQ(sm::vpn_timers_table_init(e.filter.timers), 0);
    EXPECT_TRUE(sm::filt_db_init(e.filter));
    EXPECT_NE(sm::filt_push_driver_filter(e.filter, "icmp", icmp_kind, 0, any_icmp()), nullptr);
    EXPECT_TRUE(sm::pcap_wrap_threads_init(e.workers, sm::disp_packet, &e.disp));
    sm::niid_reset(e.niid, true);
    kapi::KAdapterInfo eth;
    eth.name = "eth0";
    eth.ifindex = 2;
    eth.mtu = 1500;
    eth.up = eth.running = true;
    port.set_adapter(eth);
    std::string error;
    EXPECT_TRUE(sm::pcap_port_attach(e.capture, &port, &error)) << error;
    Bytes list;
    put32(list, 1);
    put32(list, 1);
    put32(list, ntohl(inet_addr(kLocal)));
    put32(list, 4);
    list.insert(list.end(), {'e', 't', 'h', '0'});
    EXPECT_TRUE(sm::niid_update(e.niid, list.data(), list.size()));
    EXPECT_TRUE(sm::sadb_init(e.sadb));
    EXPECT_TRUE(sm::disp_init(e.disp, false));
    sm::disp_set_event_tap(e.disp, on_event, this);
    sm::drv_log_level_set(e.core.log, 3);
    EXPECT_TRUE(add_esp(spi));
  }
  ~Engine() {
    sm::disp_set_event_tap(ds.disp, nullptr, nullptr);
    sm::pcap_port_detach(ds.capture);
    sm::sadb_clear(ds.sadb);
    sm::disp_fini(ds.disp);
    sm::niid_free(ds.niid);
    sm::filt_db_fini(ds.filter);
    sm::fcache_fini(ds.filter.fcache);  // the caches live on the workers
    sm::vpn_timers_table_fini(ds.filter.timers);
    sm::pcap_wrap_fini(ds.workers);
    sm::sadb_fini(ds.sadb);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  uint32_t spi_wire() {
    sm::viz_sa* sa = sm::sadb_find_by_id(ds.sadb, kSaId);
    const uint32_t v = sa ? sa->spi_wire : 0;
    sm::sadb_release(sa);
    return v;
  }
  uint64_t sa_packets() {
    sm::viz_sa* sa = sm::sadb_find_by_id(ds.sadb, kSaId);
    uint64_t n = 0;
    for (int i = 0; sa && i < 8; ++i)
      if (i != 1) n += sa->counters[i].load();
    sm::sadb_release(sa);
    return n;
  }
  void feed_ping() { ping_ids_.push_back(port.feed(true, 2, ping())); }
  // The pings fed that got a verdict: passed or dropped.
  size_t pings(bool passed) {
    const auto v = port.verdicts();
    return size_t(std::count_if(v.begin(), v.end(), [&](const auto& x) {
      return x.passed == passed && std::find(ping_ids_.begin(), ping_ids_.end(), x.id) != ping_ids_.end();
    }));
  }
  uint64_t processed() {
    uint64_t n = 0;
    for (uint32_t i = 0; i < sm::wrk_context_count(ds.workers); ++i) n += sm::wrk_context(ds.workers, i)->processed;
    return n;
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  sm::DriverState ds;
  kapi::MemoryPacketPort port;

private:
  static void on_event(uint32_t family, uint32_t index, uint64_t code, const sm::LogArgs*, void* arg) {
    auto* self = static_cast<Engine*>(arg);
    std::lock_guard lock(self->mu_);
    self->events_.push_back({family, index, code});
  }
  bool add_esp(uint32_t spi) {
    Bytes req(sm::kZpOpenMinRecord, 0);
    const uint32_t type = sm::kAlgNull;
    std::memcpy(req.data(), &type, 4);
    uint32_t flags = 0;
    uint64_t ctx = 0;
    if (sm::zpm_open(ds.plugins, req.data(), req.size(), uint32_t(req.size()), &flags, &ctx) != 1) return false;
    kl::lpsadb_sa_params p;
    p.protocol = 50;
    p.flags = sm::sa_flags_to_record(0x10000000 | sm::kSaRunHead);
    p.sa_index = kSaId;
    p.spi = spi;
    p.name = "child";
    p.log_level = 2;
    p.ike_sa_ref = 7;
    p.peer_address = inet_addr(kPeer);
    p.local_address = inet_addr(kLocal);
    p.peer_port = htons(4500);
    p.local_port = htons(4500);
    p.replay_window = 64;
    p.selectors = &kSelectors;
    p.transform[0] = 4;
    p.blob1 = Bytes(8);
    std::memcpy(p.blob1.data(), &ctx, 8);
    const Bytes rec = *kl::kcall_sa_add_record(p);
    Bytes buf(12 + rec.size() + 8);
    kdev::put_u32(buf.data() + 4, uint32_t(rec.size()));
    kdev::put_u32(buf.data() + 8, 4);
    std::memcpy(buf.data() + 12, rec.data(), rec.size());
    if (sm::viz_sa_method(&ds.sadb, nullptr, buf.data(), 0, buf.size()) != 1) return false;
    sm::viz_sa* sa = sm::sadb_find_by_id(ds.sadb, kSaId);
    if (!sa) return false;
    sa->inactive = 0;  // as if a filter chain had taken it
    sm::sadb_release(sa);
    return true;
  }

  std::mutex mu_;
  std::vector<Event> events_;
  std::vector<uint64_t> ping_ids_;
};

TEST(Engines, EachEngineSeesOnlyItsOwnTrafficCountersEventsAndSas) {
  {
    // The same filter on both, with opposite verdicts: A passes ICMP, B drops it.
    Engine a(0x1111, sm::kFiltPass), b(0x2222, sm::kFiltDrop);
    const uint32_t spi_a = a.spi_wire(), spi_b = b.spi_wire();
    ASSERT_NE(spi_a, 0u);
    ASSERT_NE(spi_b, 0u);
    ASSERT_NE(spi_a, spi_b);
    // The same addresses on both: ESP for each engine's SA through both ports, and pings, more of them to B.
    for (Engine* e : {&a, &b}) {
      e->port.feed(true, 2, esp(spi_a));
      e->port.feed(true, 2, esp(spi_b));
    }
    for (int i = 0; i < 3; ++i) a.feed_ping();
    for (int i = 0; i < 5; ++i) b.feed_ping();
    ASSERT_TRUE(vt_test::waitUntil([&] { return a.port.settled() >= 5 && b.port.settled() >= 7; }));

    // Each packet was taken by the workers of the port it came through, and counted there once.
    EXPECT_EQ(a.processed(), 5u);
    EXPECT_EQ(b.processed(), 7u);
    EXPECT_EQ(a.port.settled(), 5u);
    EXPECT_EQ(b.port.settled(), 7u);
    EXPECT_EQ(sm::disp_stat_get(a.ds.workers, sm::DISP_IN_STAT_CNT), 5u);
    EXPECT_EQ(sm::disp_stat_get(b.ds.workers, sm::DISP_IN_STAT_CNT), 7u);
    // Each judged the pings by its own filter.
    EXPECT_EQ(a.pings(true), 3u);
    EXPECT_EQ(a.pings(false), 0u);
    EXPECT_EQ(b.pings(true), 0u);
    EXPECT_EQ(b.pings(false), 5u);
    // Each engine found its own SA and reported the other's SPI as unknown, to its own tap alone.
    EXPECT_EQ(a.sa_packets(), 1u);
    EXPECT_EQ(b.sa_packets(), 1u);
    const Event a_unknown{0, kInSaNotFound, spi_b}, b_unknown{0, kInSaNotFound, spi_a};
    const auto ea = a.events(), eb = b.events();
    EXPECT_EQ(std::count(ea.begin(), ea.end(), a_unknown), 1);
    EXPECT_EQ(std::count(ea.begin(), ea.end(), b_unknown), 0);
    EXPECT_EQ(std::count(eb.begin(), eb.end(), b_unknown), 1);
    EXPECT_EQ(std::count(eb.begin(), eb.end(), a_unknown), 0);
    // The log records each engine raises go to its own callers of the daemon, under its own log level: with B's
    // lowered, the unknown SPI goes unreported there and still is in A.
    EXPECT_NE(a.ds.disp.core, b.ds.disp.core);
    EXPECT_EQ(a.ds.disp.core, &a.ds.core);
    sm::drv_log_level_set(b.ds.core.log, 0);
    a.port.feed(true, 2, esp(spi_b));
    b.port.feed(true, 2, esp(spi_a));
    ASSERT_TRUE(vt_test::waitUntil([&] { return a.port.settled() >= 6 && b.port.settled() >= 8; }));
    const auto ea2 = a.events(), eb2 = b.events();
    EXPECT_EQ(std::count(ea2.begin(), ea2.end(), a_unknown), 2);
    EXPECT_EQ(std::count(eb2.begin(), eb2.end(), b_unknown), 1);
    EXPECT_EQ(sm::disp_stat_get(b.ds.workers, sm::DISP_IN_STAT_CNT), 8u);
  }
}

}  // namespace
