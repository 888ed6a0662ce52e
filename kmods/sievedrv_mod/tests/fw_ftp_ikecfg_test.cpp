// A PORT command on an IPsec filter whose SA carries an IKE-configuration address: the ftp procedure rewrites the
// address to the assigned one before the packet is protected (in-memory port, NULL-cipher ESP SAs).
#include <gtest/gtest.h>
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <kernel/packet_port.h>
#include <kernel_link/kcall_stubs.h>
#include <wire/bytes.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/cksum.h"
#include "core/drv.h"
#include "core/pkt.h"
#include "disp/disp.h"
#include "filter/fcache.h"
#include "filter/filt_db.h"
#include "filter/timer_wheel.h"
#include "fwproc/fwproc.h"
#include "pcap/niid.h"
#include "pcap/params.h"
#include "pcap/port.h"
#include "pcap/protect.h"
#include "pcap/workers.h"
#include "plugin/zpm.h"
#include "sadb/sadb.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;
namespace kl = kernel_link;

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

Bytes tcp_data(const char* src, const char* dst, uint16_t sport, uint16_t dport, uint8_t flags, uint32_t seq,
               const std::string& payload) {
  Bytes p(40, 0);
  p[0] = 0x45;
  p[8] = 64;
  p[9] = 6;
  wire::store_be32(p.data() + 12, ntohl(inet_addr(src)));
  wire::store_be32(p.data() + 16, ntohl(inet_addr(dst)));
  wire::store_be16(p.data() + 20, sport);
  wire::store_be16(p.data() + 22, dport);
  wire::store_be32(p.data() + 24, seq);
  wire::store_be32(p.data() + 28, 1);
  p[32] = 0x50;
  p[33] = flags;
  wire::store_be16(p.data() + 34, 65535);
  p.insert(p.end(), payload.begin(), payload.end());
  wire::store_be16(p.data() + 2, uint16_t(p.size()));
  wire::store_be16(p.data() + 10, sm::inet_cksum(p.data(), 20));
  const uint16_t c = sm::transport_cksum(p.data(), 20, uint32_t(p.size() - 20));
  std::memcpy(p.data() + 36, &c, 2);
  return p;
}

Bytes null_handle() {
  Bytes req(sm::kZpOpenMinRecord, 0);
  const uint32_t type = sm::kAlgNull;
  std::memcpy(req.data(), &type, 4);
  uint32_t flags = 0;
  uint64_t ctx = 0;
  EXPECT_EQ(sm::zpm_open(sm::test::engine().plugins, req.data(), req.size(), uint32_t(req.size()), &flags, &ctx), 1);
  Bytes blob(8);
  std::memcpy(blob.data(), &ctx, 8);
  return blob;
}

kl::Range16 everything() {
  kl::Range16 r{};
  std::fill(r.begin() + 8, r.end(), 0xFF);
  return r;
}
const kl::SelectorBlock kSelectors = {1, {everything(), everything()}};

// A NULL-cipher ESP SA to or from 10.0.0.2.
bool add_esp(bool inbound, uint32_t id, uint32_t spi) {
  kl::lpsadb_sa_params p;
  p.protocol = 50;
  p.flags = sm::sa_flags_to_record((inbound ? 0 : 1) | 0x10000000 | sm::kSaRunHead);
  p.sa_index = id;
  p.spi = spi;
  p.name = "child";
  p.log_level = 0;
  p.ike_sa_ref = 7;
  p.peer_address = inet_addr(inbound ? "10.0.0.2" : "10.0.0.1");
  p.local_address = inet_addr(inbound ? "10.0.0.1" : "10.0.0.2");
  p.peer_port = htons(4500);
  p.local_port = htons(4500);
  p.replay_window = inbound ? 64 : 0;
  p.selectors = inbound ? &kSelectors : nullptr;
  p.transform[0] = 4;
  p.blob1 = null_handle();
  Bytes rec = *kl::kcall_sa_add_record(p);
  Bytes buf(12 + rec.size() + 8);
  kdev::put_u32(buf.data() + 4, uint32_t(rec.size()));
  kdev::put_u32(buf.data() + 8, 4);
  std::memcpy(buf.data() + 12, rec.data(), rec.size());
  if (sm::viz_sa_method(&sm::test::engine().sadb, nullptr, buf.data(), 0, buf.size()) != 1) return false;
  sm::viz_sa* sa = sm::sadb_find_by_id(sm::test::engine().sadb, id);
  if (!sa) return false;
  sa->inactive = 0;
  sm::sadb_release(sa);
  return true;
}

class FtpIkecfg : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_EQ(sm::vpn_timers_table_init(sm::test::engine().filter.timers), 0); }
  static void TearDownTestSuite() { sm::vpn_timers_table_fini(sm::test::engine().filter.timers); }
  void SetUp() override {
    sm::DriverState& e = sm::test::engine();
    ASSERT_TRUE(sm::pcap_wrap_init_(e.workers, 1, 512));
    ASSERT_TRUE(sm::pcap_wrap_threads_init(e.workers, sm::disp_packet, &e.disp));
    sm::niid_reset(niid_, true);
    kapi::KAdapterInfo eth;
    eth.name = "eth0";
    eth.ifindex = 2;
    eth.mtu = 1500;
    eth.up = eth.running = true;
    std::memcpy(eth.mac, "\x02\x00\x00\x00\x00\x01", 6);
    port_.set_adapter(eth);
    std::string error;
    ASSERT_TRUE(sm::pcap_port_attach(capture_, &port_, &error)) << error;
    Bytes list;
    put32(list, 1);
    put32(list, 1);
    put32(list, ntohl(inet_addr("10.0.0.1")));
    put32(list, 4);
    list.insert(list.end(), {'e', 't', 'h', '0'});
    ASSERT_TRUE(sm::niid_update(niid_, list.data(), list.size()));
    ASSERT_TRUE(sm::filt_db_init(e.filter));
    ASSERT_TRUE(sm::sadb_init(e.sadb));
    ASSERT_TRUE(sm::disp_init(e.disp, false));
    e.filter.proc_list_count = 0;
    ASSERT_TRUE(sm::fwproc_register_list(e.filter, &sm::fwproc_legacy_list()));
    ASSERT_TRUE(sm::fwproc_register_list(e.filter, &sm::fwproc_main_list()));
    e.filter.proc_loader = sm::fwproc_load;
  }
  void TearDown() override {
    sm::DriverState& e = sm::test::engine();
    e.filter.proc_list_count = 0;
    e.filter.proc_loader = nullptr;
    sm::pcap_port_detach(capture_);
    sm::filt_full_flush(e.filter);
    sm::sadb_clear(e.sadb);
    sm::disp_fini(e.disp);
    sm::filt_db_fini(e.filter);
    sm::niid_free(niid_);
    sm::fcache_fini(e.filter.fcache);
    sm::pcap_wrap_fini(e.workers);
    sm::pcap_params_reset(e.params);
  }

  // An APPLY filter over TCP with the procedure, bound to SAs 2 (out) and 3 (in).
  bool push_apply(const std::string& proc) {
    auto ranges = [](Bytes& b) {
      put32(b, 2);
      put32(b, 1);
      for (int side = 0; side < 2; ++side)
        for (uint32_t w : {0u, 6u << 24, 0xFFFFFFFFu, 6u << 24 | 0xFFFFFF}) put32(b, w);
    };
    Bytes rec = {0};
    put32(rec, 77);
    put32(rec, 0);
    put32(rec, 0);
    rec.push_back(sm::kFiltApply);
    rec.push_back(0);
    ranges(rec);
    put32(rec, 1);
    rec.push_back('f');
    rec.push_back(1);
    const std::string text = proc + '\0' + '\0';
    put32(rec, uint32_t(text.size()));
    rec.insert(rec.end(), text.begin(), text.end());
    if (!sm::filt_push_static(sm::test::engine().filter, rec.data(), uint32_t(rec.size()))) return false;
    Bytes chain;
    put32(chain, 1);
    put32(chain, 2);
    put32(chain, 3);
    ranges(chain);
    put32(chain, 0);
    return sm::sfilt_push_bundle(sm::test::engine().filter, 77, chain.data(), chain.data() + chain.size());
  }

  // The bytes that left for the packet.
  std::string send(const Bytes& p) {
    const size_t before = port_.sent().size();
    sm::pkt_seg* s = nullptr;
    uint8_t* ip = sm::pkt_alloc(&s, 64, 0, uint32_t(p.size()), 64);
    std::memcpy(ip, p.data(), p.size());
    sm::pkt_desc* d = sm::pkt_desc_alloc(s, sm::kPktIpCksum);
    d->ifindex = 2;
    sm::disp_packet(sm::wrk_context(sm::test::engine().workers, 0), d);
    const auto sent = port_.sent();
    if (sent.size() == before) return "";
    return std::string(sent.back().begin(), sent.back().end());
  }

  kapi::MemoryPacketPort port_;
  sm::PortState ports_;
  sm::test::EngineNiid niid_;
  sm::PolicyState policy_;
  sm::test::EngineProtect protect_;
  sm::CaptureState capture_{&ports_, &niid_, &policy_, &protect_, &sm::test::engine().workers};
};

TEST_F(FtpIkecfg, PortNamesTheAssignedAddress) {
  ASSERT_TRUE(add_esp(false, 2, 0x1002));
  ASSERT_TRUE(add_esp(true, 3, 0x1003));
  ASSERT_TRUE(push_apply("ftp<>"));
  const char* c = "10.0.0.1";
  const char* s = "192.0.2.21";
  EXPECT_NE(send(tcp_data(c, s, 40000, 21, 0x02, 99, "")), "");
  // Without an assigned address the PORT stays as the client wrote it.
  std::string out = send(tcp_data(c, s, 40000, 21, 0x18, 100, "PORT 10,0,0,1,200,10\r\n"));
  EXPECT_NE(out.find("PORT 10,0,0,1,200,10\r\n"), std::string::npos);
  {
    sm::viz_sa* in = sm::sadb_find_by_id(sm::test::engine().sadb, 3);
    ASSERT_NE(in, nullptr);
    in->icfg_addr = 0x0A0A0005;  // 10.10.0.5
    sm::sadb_release(in);
  }
  out = send(tcp_data(c, s, 40000, 21, 0x18, 122, "PORT 10,0,0,1,200,11\r\n"));
  EXPECT_NE(out.find("PORT 10,10,0,5,200,11\r\n"), std::string::npos) << out.size();
  // The next segment's sequence number follows the byte the rewrite added.
  out = send(tcp_data(c, s, 40000, 21, 0x18, 144, "NOOP\r\n"));
  const size_t at = out.find("NOOP\r\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(wire::load_be32(reinterpret_cast<const uint8_t*>(out.data()) + at - 20 + 4), 145u);
}

}  // namespace
