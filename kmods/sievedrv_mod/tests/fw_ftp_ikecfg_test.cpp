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
#include <memory>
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
#include "tests/esp_sa.h"
#include "tests/fw_port_rig.h"

namespace sm = sievedrv_mod;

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

class FtpIkecfg : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_EQ(sm::vpn_timers_table_init(sm::test::engine().filter.timers), 0); }
  static void TearDownTestSuite() { sm::vpn_timers_table_fini(sm::test::engine().filter.timers); }
  void SetUp() override {
    rig_ = std::make_unique<sm::test::FwPortRig>(port_);
    ASSERT_TRUE(rig_->ok()) << rig_->error();
  }
  void TearDown() override { rig_.reset(); }

  // An APPLY filter over every packet with the procedure, bound to SAs 2 (out) and 3 (in).
  bool push_apply(const std::string& proc) {
    if (!rig_->push_filter(77, sm::kFiltApply, {proc})) return false;
    Bytes chain;
    for (uint32_t w : {1u, 2u, 3u, 2u, 1u}) put32(chain, w);
    for (int side = 0; side < 2; ++side)
      for (uint32_t w : {0u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu}) put32(chain, w);
    put32(chain, 0);
    return sm::sfilt_push_bundle(sm::test::engine().filter, 77, chain.data(), chain.data() + chain.size());
  }

  // The bytes that left for the packet, or none.
  std::string send(const Bytes& p) {
    const size_t before = port_.sent().size();
    EXPECT_TRUE(rig_->run(false, p.data(), uint32_t(p.size())));
    const auto sent = port_.sent();
    if (sent.size() == before) return "";
    return std::string(sent.back().begin(), sent.back().end());
  }

  // What the host got for a packet from the peer, or nothing.
  std::string received(const Bytes& p) {
    const size_t before = port_.delivered().size();
    EXPECT_TRUE(rig_->run(true, p.data(), uint32_t(p.size())));
    const auto delivered = port_.delivered();
    if (delivered.size() == before) return "";
    return std::string(delivered.back().begin(), delivered.back().end());
  }

  // A plain packet as the peer sends it: in ESP, with an SA of the inbound SPI.
  Bytes from_peer(const Bytes& plain, uint32_t peer_sa) {
    sm::viz_sa* out = sm::sadb_find_by_id(sm::test::engine().sadb, peer_sa);
    EXPECT_NE(out, nullptr);
    sm::pkt_seg* s = nullptr;
    std::memcpy(sm::pkt_alloc(&s, 64, 0, uint32_t(plain.size()), 64), plain.data(), plain.size());
    const size_t before = port_.sent().size();
    sm::disp_out_ipsec(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0),
                       sm::pkt_desc_alloc(s, 0), &out, 1);
    sm::sadb_release(out);
    const auto sent = port_.sent();
    EXPECT_EQ(sent.size(), before + 1);
    return sent.empty() ? Bytes{} : sent.back();
  }

  kapi::MemoryPacketPort port_;
  std::unique_ptr<sm::test::FwPortRig> rig_;
};

TEST_F(FtpIkecfg, PortNamesTheAssignedAddress) {
  ASSERT_TRUE(sm::test::add_null_esp(false, 2, 0x1002, 0, 0));
  ASSERT_TRUE(sm::test::add_null_esp(true, 3, 0x1003, 0, 0));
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
    in->icfg_addr = inet_addr("10.10.0.5");  // as the SA record carries it: network order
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

// A remote client of a local FTP server, over an SA that gave this host an address: its PORT names itself and
// arrives as it was sent, and its next segment where it sent it.
TEST_F(FtpIkecfg, ARemoteClientsPortIsLeftAlone) {
  ASSERT_TRUE(sm::test::add_null_esp(false, 2, 0x1002, 0, 0));
  ASSERT_TRUE(sm::test::add_null_esp(true, 3, 0x1003, 0, 0));
  ASSERT_TRUE(sm::test::add_null_esp(false, 4, 0x1003, 0, 0));  // the peer's end of SA 3
  ASSERT_TRUE(push_apply("ftp<>"));
  {
    sm::viz_sa* in = sm::sadb_find_by_id(sm::test::engine().sadb, 3);
    ASSERT_NE(in, nullptr);
    in->icfg_addr = inet_addr("10.10.0.5");
    sm::sadb_release(in);
  }
  const char* client = "10.0.0.2";
  const char* server = "10.0.0.1";
  EXPECT_NE(received(from_peer(tcp_data(client, server, 40000, 21, 0x02, 99, ""), 4)), "");
  const std::string port = "PORT 10,0,0,2,200,10\r\n";
  std::string got = received(from_peer(tcp_data(client, server, 40000, 21, 0x18, 100, port), 4));
  ASSERT_EQ(got.size(), 40 + port.size());
  EXPECT_EQ(got.substr(40), port);
  got = received(from_peer(tcp_data(client, server, 40000, 21, 0x18, 122, "NOOP\r\n"), 4));
  ASSERT_GE(got.size(), 40u);
  EXPECT_EQ(wire::load_be32(reinterpret_cast<const uint8_t*>(got.data()) + 24), 122u);
}

}  // namespace
