// Packets through the in-memory packet port: captured packets come back as verdicts, the driver's own packets
// leave or reach the local stack, injection finds the adapter of an address, and the ICMP answer to an
// oversized packet.
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <kernel/packet_port.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>
#include <vector>

#include "core/drv.h"
#include "core/pkt.h"
#include "pcap/protect.h"
#include "pcap/niid.h"
#include "pcap/port.h"
#include "pcap/workers.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;

namespace {

using Bytes = std::vector<uint8_t>;

// RFC 1071 sum folded; 0xFFFF over a range that carries its own correct checksum.
uint32_t folded_sum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

Bytes ipv4(const char* src, const char* dst, uint8_t proto, uint32_t total, uint16_t id, uint16_t frag = 0) {
  Bytes p(std::max<uint32_t>(total, 20), 0);
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[4] = uint8_t(id >> 8);
  p[5] = uint8_t(id);
  p[6] = uint8_t(frag >> 8);
  p[7] = uint8_t(frag);
  p[8] = 64;
  p[9] = proto;
  const uint32_t s = inet_addr(src), d = inet_addr(dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  for (uint32_t i = 20; i < total; ++i) p[i] = uint8_t(i * 7);
  const uint16_t c = sm::inet_cksum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  p.resize(total);
  return p;
}

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

int64_t desc_blocks() { return kapi::pool_tag_blocks(sm::drv_site_tag(sm::kPktAllocSite)); }

class Port : public ::testing::Test {
protected:
  void SetUp() override {
    blocks_ = desc_blocks();
    ASSERT_TRUE(sm::pcap_wrap_init_(sm::test::engine().workers, 2, 512));
    ASSERT_TRUE(sm::pcap_wrap_threads_init(sm::test::engine().workers, sm::pkt_process_unchanged, nullptr));
    sm::niid_reset(niid_, true);
    kapi::KAdapterInfo eth;
    eth.name = "eth0";
    eth.ifindex = 2;
    eth.mtu = 1400;
    eth.up = eth.running = true;
    std::memcpy(eth.mac, "\x02\x00\x00\x00\x00\x01", 6);
    port_.set_adapter(eth);
    std::string error;
    ASSERT_TRUE(sm::pcap_port_attach(capture_, &port_, &error)) << error;
    // eth0 owns 10.0.0.1.
    Bytes list;
    put32(list, 1);
    put32(list, 1);
    put32(list, ntohl(inet_addr("10.0.0.1")));
    put32(list, 4);
    list.insert(list.end(), {'e', 't', 'h', '0'});
    ASSERT_TRUE(sm::niid_update(niid_, list.data(), list.size()));
  }
  void TearDown() override {
    sm::pcap_port_detach(capture_);
    sm::niid_free(niid_);
    sm::pcap_wrap_fini(sm::test::engine().workers);
    EXPECT_EQ(desc_blocks(), blocks_);
  }
  bool settle(size_t n) {
    return vt_test::waitUntil([&] { return port_.settled() >= n; });
  }
  // A call buffer as the channel hands it to a handler.
  static Bytes call(const Bytes& payload) {
    Bytes buf(12 + payload.size() + 8);
    kdev::put_u32(buf.data() + 4, uint32_t(payload.size()));
    std::copy(payload.begin(), payload.end(), buf.begin() + 12);
    return buf;
  }
  kapi::MemoryPacketPort port_;
  sm::PortState ports_;
  sm::test::EngineNiid niid_;
  sm::PolicyState policy_;
  sm::test::EngineProtect protect_;
  sm::CaptureState capture_{&ports_, &niid_, &policy_, &protect_, &sm::test::engine().workers};
  int64_t blocks_ = 0;
};

TEST_F(Port, EveryCapturedPacketComesBackUnchangedAsItsVerdict) {
  sm::Adapter a;
  ASSERT_TRUE(sm::niid_adapter_by_index(niid_, 2, &a));
  EXPECT_EQ(a.niid, 0x01000000u);
  const size_t n = vt_test::cases(2000, 200);
  std::vector<std::pair<uint64_t, Bytes>> fed;
  std::mt19937 rng(103);
  for (size_t i = 0; i < n; ++i) {
    Bytes p = ipv4("10.0.0.1", "10.0.0.2", 17, 20 + rng() % 1480, uint16_t(i));
    fed.emplace_back(port_.feed(i & 1, 2, p), p);
  }
  ASSERT_TRUE(settle(n));
  auto verdicts = port_.verdicts();
  ASSERT_EQ(verdicts.size(), n);
  std::sort(verdicts.begin(), verdicts.end(), [](auto& x, auto& y) { return x.id < y.id; });
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(verdicts[i].id, fed[i].first);
    EXPECT_TRUE(verdicts[i].passed);
    EXPECT_EQ(verdicts[i].data, fed[i].second);
  }
  EXPECT_TRUE(port_.sent().empty());
  EXPECT_TRUE(port_.delivered().empty());
}

// Two ports side by side: a captured packet gets its verdict from the port it came through, a packet the driver
// made leaves through the port it was given, and one without a port leaves nowhere.
TEST_F(Port, EveryPacketLeavesThroughItsOwnPort) {
  kapi::MemoryPacketPort other_port;
  kapi::KAdapterInfo eth;
  eth.name = "eth0";
  eth.ifindex = 2;
  eth.mtu = 1400;
  eth.up = eth.running = true;
  other_port.set_adapter(eth);
  sm::PortState other;
  sm::test::EngineNiid other_niid;
  sm::test::EngineProtect other_protect;
  sm::CaptureState other_capture{&other, &other_niid, &policy_, &other_protect, &sm::test::engine().workers};
  std::string error;
  ASSERT_TRUE(sm::pcap_port_attach(other_capture, &other_port, &error)) << error;
  EXPECT_FALSE(sm::pcap_port_attach(other_capture, &port_, &error));
  const Bytes p = ipv4("10.0.0.2", "10.0.0.1", 17, 60, 9);
  for (int i = 0; i < 9; ++i) (i % 3 ? port_ : other_port).feed(i & 1, 2, p);
  ASSERT_TRUE(vt_test::waitUntil([&] { return port_.settled() >= 6 && other_port.settled() >= 3; }));
  EXPECT_EQ(port_.verdicts().size(), 6u);
  EXPECT_EQ(other_port.verdicts().size(), 3u);
  for (const auto& v : other_port.verdicts()) EXPECT_TRUE(v.passed);

  struct Case {
    sm::PortState* state;
    bool inbound;
    kapi::MemoryPacketPort* reaches;
  };
  const Case cases[] = {
      {&ports_, false, &port_}, {&other, false, &other_port}, {&other, true, &other_port}, {nullptr, false, nullptr}};
  for (const Case& c : cases) {
    const size_t sent = port_.sent().size() + port_.delivered().size();
    const size_t other_sent = other_port.sent().size() + other_port.delivered().size();
    sm::pkt_seg* s = nullptr;
    std::memcpy(sm::pkt_alloc(&s, 0, 0, 60, 0), p.data(), 60);
    sm::pkt_desc* d = sm::pkt_desc_alloc(s, c.inbound ? sm::kPktReceived : 0);
    d->port = c.state;
    EXPECT_EQ(sm::pkt_exit(d), c.reaches != nullptr);
    EXPECT_EQ(port_.sent().size() + port_.delivered().size(), sent + (c.reaches == &port_));
    EXPECT_EQ(other_port.sent().size() + other_port.delivered().size(), other_sent + (c.reaches == &other_port));
  }
  // A captured packet released without an exit is dropped at its own port's queue.
  sm::pkt_seg* s = nullptr;
  std::memcpy(sm::pkt_alloc(&s, 0, 0, 60, 0), p.data(), 60);
  sm::pkt_desc* d = sm::pkt_desc_alloc(s, 0);
  d->port = &other;
  d->port_id = 99;
  sm::pkt_release(d);
  ASSERT_EQ(other_port.verdicts().size(), 4u);
  EXPECT_EQ(other_port.verdicts().back().id, 99u);
  EXPECT_FALSE(other_port.verdicts().back().passed);
  EXPECT_EQ(port_.verdicts().size(), 6u);
  sm::pcap_port_detach(other_capture);
}

TEST_F(Port, UnprocessedAdaptersPassAndDroppedPacketsGetADropVerdict) {
  // An adapter named nowhere after a pass-all reset is not processed: its packets pass at once.
  sm::niid_reset(niid_, false);
  const Bytes p = ipv4("10.0.0.1", "10.0.0.2", 6, 60, 1);
  port_.feed(false, 2, p);
  ASSERT_EQ(port_.verdicts().size(), 1u);
  EXPECT_EQ(sm::wrk_context(sm::test::engine().workers, 0)->processed +
                sm::wrk_context(sm::test::engine().workers, 1)->processed,
            0u);
  // Processed again; no worker takes packets, so the ring fills and the rest is dropped at the queue.
  sm::niid_reset(niid_, true);
  sm::wrk_apply_mask(sm::test::engine().workers, sm::Mask256{0, 0, 0, 1ull << 63});
  for (int i = 0; i < 512 + 3; ++i) port_.feed(true, 2, p);
  // A packet shorter than an IPv4 header is dropped at once.
  port_.feed(true, 2, Bytes(12, 0x45));
  // So is a capture cut short of its total length.
  Bytes cut = ipv4("10.0.0.1", "10.0.0.2", 17, 100, 2);
  cut.resize(60);
  port_.feed(true, 2, cut);
  auto v = port_.verdicts();
  ASSERT_EQ(v.size(), 1u + 3 + 2);
  for (size_t i = 1; i < v.size(); ++i) EXPECT_FALSE(v[i].passed);
  sm::wrk_apply_mask(sm::test::engine().workers, sm::Mask256{});
  ASSERT_TRUE(settle(1 + 3 + 2 + 512));
  v = port_.verdicts();
  size_t passed = 0;
  for (auto& x : v) passed += x.passed;
  EXPECT_EQ(passed, 1u + 512);
}

// The ranges a dead host left are held while the default passes: their packets are dropped at once, also with no
// adapter processed (no daemon attached yet); the rest passes as before.
TEST_F(Port, PacketsOfHeldRangesAreDroppedWhileTheDefaultPasses) {
  kapi::KProtectedRange held;  // 10.0.0.0/24 with 10.9.0.0/16, every protocol
  held.local_lo = 0x0A000000;
  held.local_hi = 0x0A0000FF;
  held.remote_lo = 0x0A090000;
  held.remote_hi = 0x0A09FFFF;
  std::filesystem::create_directories(std::filesystem::path(sm::protect_record_path()).parent_path());
  std::ofstream(sm::protect_record_path(), std::ios::trunc) << sm::protect_record_text({held});
  ASSERT_EQ(sm::protect_hold_recorded(protect_), 1u);
  sm::niid_reset(niid_, false);
  const Bytes out = ipv4("10.0.0.1", "10.9.1.1", 1, 60, 1);
  const Bytes in = ipv4("10.9.1.1", "10.0.0.1", 17, 60, 2);
  const Bytes other = ipv4("10.0.0.1", "10.8.1.1", 1, 60, 3);
  port_.feed(false, 2, out);
  port_.feed(true, 2, in);
  port_.feed(false, 2, other);
  ASSERT_TRUE(settle(3));
  auto v = port_.verdicts();
  ASSERT_EQ(v.size(), 3u);
  std::sort(v.begin(), v.end(), [](auto& x, auto& y) { return x.id < y.id; });
  EXPECT_FALSE(v[0].passed);
  EXPECT_FALSE(v[1].passed);
  EXPECT_TRUE(v[2].passed);
  EXPECT_EQ(v[2].data, other);
  sm::protect_reset(protect_);
  sm::protect_record_remove(sm::test::engine().core.log);
}

TEST_F(Port, InboundFragmentsReachTheStackAsOneDatagram) {
  // 1,000 bytes of data in two fragments; the port's own packet is the first.
  const Bytes whole = ipv4("10.0.0.2", "10.0.0.1", 17, 1020, 77);
  sm::pkt_seg *first = nullptr, *second = nullptr;
  uint8_t* ip1 = sm::pkt_alloc(&first, 0, 0, 20 + 504, 0);
  uint8_t* ip2 = sm::pkt_alloc(&second, 0, 0, 20 + 496, 0);
  ASSERT_TRUE(ip1 && ip2);
  Bytes h1 = ipv4("10.0.0.2", "10.0.0.1", 17, 524, 77, 0x2000);
  Bytes h2 = ipv4("10.0.0.2", "10.0.0.1", 17, 516, 77, 504 / 8);
  std::memcpy(ip1, h1.data(), 20);
  std::memcpy(ip1 + 20, whole.data() + 20, 504);
  std::memcpy(ip2, h2.data(), 20);
  std::memcpy(ip2 + 20, whole.data() + 20 + 504, 496);
  first->next = second;
  sm::pkt_desc* d = sm::pkt_desc_alloc(first, sm::kPktReceived);
  d->port = &ports_;
  ASSERT_TRUE(sm::pkt_exit(d));
  auto got = port_.delivered();
  ASSERT_EQ(got.size(), 1u);
  Bytes expect = whole;
  EXPECT_EQ(Bytes(got[0].begin() + 20, got[0].end()), Bytes(expect.begin() + 20, expect.end()));
  EXPECT_EQ(got[0][2] << 8 | got[0][3], 1020);
  EXPECT_EQ(got[0][6] & 0x3F, 0);
  EXPECT_EQ(got[0][7], 0);
  EXPECT_EQ(folded_sum(got[0].data(), 20), 0xFFFFu);
  // Outbound, the same chain leaves as two packets.
  first = second = nullptr;
  sm::pkt_alloc(&first, 0, 0, 524, 0);
  sm::pkt_alloc(&second, 0, 0, 516, 0);
  std::memcpy(first->ip(), h1.data(), 20);
  std::memcpy(second->ip(), h2.data(), 20);
  first->next = second;
  d = sm::pkt_desc_alloc(first, 0);
  d->port = &ports_;
  ASSERT_TRUE(sm::pkt_exit(d));
  ASSERT_EQ(port_.sent().size(), 2u);
  EXPECT_EQ(port_.sent()[0].size(), 524u);
  EXPECT_EQ(port_.sent()[1].size(), 516u);
}

TEST_F(Port, LoopbackTurnsAnOutboundTcpPacketAround) {
  Bytes p = ipv4("10.0.0.1", "10.0.0.1", 6, 60, 3);
  const Bytes original = p;
  // The stack left both checksums to offload; the first bytes were changed on the way.
  p[10] = p[11] = 0;
  p[36] = p[37] = 0;
  sm::pkt_seg* seg = nullptr;
  std::memcpy(sm::pkt_alloc(&seg, 0, 0, 60, 0), p.data(), 60);
  sm::pkt_desc* d = sm::pkt_desc_alloc(seg, sm::kPktIpCksum | sm::kPktL4Cksum);
  d->port_id = 77;
  d->port = &ports_;
  Bytes saved = original;
  saved[10] = saved[11] = 0;
  ASSERT_TRUE(sm::pkt_loopback(sm::test::engine().workers, d, saved.data(), 80));
  ASSERT_TRUE(settle(2));
  ASSERT_EQ(port_.verdicts().size(), 1u);
  EXPECT_FALSE(port_.verdicts()[0].passed);
  ASSERT_EQ(port_.delivered().size(), 1u);
  const Bytes got = port_.delivered()[0];
  ASSERT_EQ(got.size(), 60u);
  EXPECT_EQ(folded_sum(got.data(), 20), 0xFFFFu);
  // The TCP checksum verifies over the pseudo-header and the segment.
  Bytes check(got.begin() + 12, got.begin() + 20);
  check.insert(check.end(), {0, 6, 0, 40});
  check.insert(check.end(), got.begin() + 20, got.end());
  EXPECT_EQ(folded_sum(check.data(), check.size()), 0xFFFFu);
  EXPECT_EQ(Bytes(got.begin() + 20, got.begin() + 36), Bytes(original.begin() + 20, original.begin() + 36));
}

TEST_F(Port, InjectionFindsTheAdapterOfTheAddress) {
  const Bytes p = ipv4("10.0.0.2", "10.0.0.1", 50, 100, 5);
  EXPECT_EQ(sm::drv_inject_received(capture_, p.data(), uint32_t(p.size()), inet_addr("10.9.9.9"), 0), -1);
  EXPECT_EQ(sm::drv_inject_received(capture_, p.data(), 19, inet_addr("10.0.0.1"), 0), -1);
  EXPECT_EQ(sm::drv_inject_received(capture_, p.data(), uint32_t(p.size()), inet_addr("10.0.0.1"), 0), 0);
  ASSERT_TRUE(settle(1));
  ASSERT_EQ(port_.delivered().size(), 1u);
  EXPECT_EQ(port_.delivered()[0], p);
}

TEST_F(Port, EspFromTheIkeStreamIsInjectedWithItsHeaderChecksum) {
  struct Case {
    const char* what;
    uint32_t payload;  // bytes, the trailing u32 included
    uint8_t ver_ihl;
    int result;
  };
  const Case cases[] = {
      {"20 bytes", 20, 0x45, 0},
      {"23 bytes", 23, 0x45, 0},
      {"header length past the packet", 24 + 16, 0x4F, 0},
      {"header length under 20", 64, 0x44, 0},
      {"valid", 24 + 40, 0x45, 1},
      {"valid with options", 24 + 40, 0x46, 1},
  };
  size_t delivered = 0;
  for (const auto& c : cases) {
    Bytes payload = ipv4("10.0.0.2", "10.0.0.1", 50, c.payload >= 4 ? c.payload - 4 : 0, 9);
    payload.resize(c.payload);
    payload[0] = c.ver_ihl;
    payload[10] = payload[11] = 0;  // the daemon leaves the checksum to the driver
    Bytes buf = call(payload);
    EXPECT_EQ(sm::ike_sock_recv_wrapper(&capture_, nullptr, buf.data(), 0, buf.size()), c.result) << c.what;
    if (c.result) {
      ++delivered;
      ASSERT_TRUE(settle(delivered)) << c.what;
      const Bytes got = port_.delivered().back();
      ASSERT_EQ(got.size(), c.payload - 4) << c.what;
      EXPECT_EQ(folded_sum(got.data(), (c.ver_ihl & 0xF) * 4u), 0xFFFFu) << c.what;
    }
  }
  EXPECT_EQ(port_.delivered().size(), delivered);
  // A stated payload length beyond the buffer.
  Bytes buf = call(Bytes(24, 0));
  kdev::put_u32(buf.data() + 4, 4096);
  EXPECT_EQ(sm::ike_sock_recv_wrapper(&capture_, nullptr, buf.data(), 0, buf.size()), 0);
}

TEST_F(Port, OversizedPacketIsAnsweredWithFragmentationNeeded) {
  Bytes p = ipv4("10.0.0.1", "192.0.2.9", 17, 1400, 0x1234, 0x4000);
  p[1] = 0x10;
  sm::pkt_seg* seg = nullptr;
  std::memcpy(sm::pkt_alloc(&seg, 0, 0, 1400, 0), p.data(), 1400);
  sm::pkt_desc* d = sm::pkt_desc_alloc(seg, 0);
  d->port_id = 4242;  // stands for a queued packet
  d->port = &ports_;
  ASSERT_TRUE(sm::pkt_icmp_frag_needed(nullptr, d, 1300));
  // The original is dropped at its queue, the answer reaches the sender's stack.
  ASSERT_EQ(port_.verdicts().size(), 1u);
  EXPECT_FALSE(port_.verdicts()[0].passed);
  EXPECT_EQ(port_.verdicts()[0].id, 4242u);
  ASSERT_EQ(port_.delivered().size(), 1u);
  const Bytes m = port_.delivered()[0];
  ASSERT_EQ(m.size(), 576u);
  const Bytes head = {0x45, 0x10, 0x02, 0x40, 0x12, 0x34, 0x40, 0x00, 0xFF, 0x01};
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 10), head);
  EXPECT_EQ(Bytes(m.begin() + 12, m.begin() + 16), Bytes(p.begin() + 16, p.begin() + 20));
  EXPECT_EQ(Bytes(m.begin() + 16, m.begin() + 20), Bytes(p.begin() + 12, p.begin() + 16));
  EXPECT_EQ(folded_sum(m.data(), 20), 0xFFFFu);
  const Bytes icmp = {3, 4};
  EXPECT_EQ(Bytes(m.begin() + 20, m.begin() + 22), icmp);
  EXPECT_EQ(m[24] | m[25], 0);
  EXPECT_EQ(m[26] << 8 | m[27], 1300);
  EXPECT_EQ(folded_sum(m.data() + 20, 556), 0xFFFFu);
  EXPECT_EQ(Bytes(m.begin() + 28, m.end()), Bytes(p.begin(), p.begin() + 548));
  // A short packet is quoted whole.
  uint8_t out[576];
  const Bytes small = ipv4("10.0.0.1", "192.0.2.9", 6, 100, 1, 0x4000);
  EXPECT_EQ(sm::icmp_frag_needed_build(small.data(), 100, 68, out), 128u);
  EXPECT_EQ(sm::icmp_frag_needed_build(small.data(), 19, 68, out), 0u);
}

}  // namespace

namespace {

// A TCP packet of `data` bytes after a 20-byte header; its checksum full, or (partial) only the pseudo-header's
// sum, as the stack leaves it for the device.
Bytes tcp_packet(uint32_t data, bool partial, uint16_t frag = 0x4000) {
  Bytes p = ipv4("10.0.0.1", "10.0.0.2", 6, 40 + data, 9, frag);
  p[32] = 0x50;
  p[33] = 0x18;
  p[36] = p[37] = 0;
  Bytes pseudo(p.begin() + 12, p.begin() + 20);
  pseudo.insert(pseudo.end(), {0, 6, uint8_t((20 + data) >> 8), uint8_t(20 + data)});
  uint16_t c = uint16_t(folded_sum(pseudo.data(), pseudo.size()));
  if (!partial) {
    pseudo.insert(pseudo.end(), p.begin() + 20, p.end());
    c = uint16_t(~folded_sum(pseudo.data(), pseudo.size()));
  }
  p[36] = uint8_t(c >> 8);
  p[37] = uint8_t(c);
  return p;
}

bool transport_sum_ok(const Bytes& p) {
  const uint32_t h = (p[0] & 0xF) * 4u;
  Bytes check(p.begin() + 12, p.begin() + 20);
  check.insert(check.end(), {0, p[9], uint8_t((p.size() - h) >> 8), uint8_t(p.size() - h)});
  check.insert(check.end(), p.begin() + h, p.end());
  return folded_sum(check.data(), check.size()) == 0xFFFF;
}

sm::pkt_desc* desc_of(const std::vector<Bytes>& segments, uint32_t flags) {
  sm::pkt_seg* first = nullptr;
  sm::pkt_seg** at = &first;
  for (const Bytes& b : segments) {
    std::memcpy(sm::pkt_alloc(at, 0, 0, uint32_t(b.size()), 0), b.data(), b.size());
    at = &(*at)->next;
  }
  return sm::pkt_desc_alloc(first, flags);
}

}  // namespace

// Everything a captured packet became leaves in one release, its verdict first: a large segment from the queue is
// dropped and all its pieces follow (bytes on its verdict would keep its segment size) unless it passes as it
// came; a TCP segment out of IPsec goes to the stack behind its dropped original (other packets ride on their
// verdicts); packets of no captured one leave in one call.
TEST_F(Port, EverythingAPacketBecameLeavesInOneOrderedRelease) {
  using Kind = kapi::MemoryPacketPort::Left::Kind;
  const Bytes a = tcp_packet(100, false), b = tcp_packet(200, false), c = tcp_packet(300, false);
  const Bytes large = tcp_packet(4000, true);
  const Bytes u = ipv4("10.0.0.2", "10.0.0.1", 17, 300, 4);
  struct Case {
    const char* name;
    std::vector<Bytes> segments;
    uint32_t flags;
    bool captured;
    std::vector<std::pair<Kind, size_t>> trail;  // what left and its length (0: a dropped verdict)
  };
  const Case cases[] = {
      {"pieces of a packet",
       {a, b, c},
       0,
       true,
       {{Kind::kVerdict, a.size()}, {Kind::kSent, b.size()}, {Kind::kSent, c.size()}}},
      {"pieces of a large segment",
       {a, b, c},
       sm::kPktLargeCapture,
       true,
       {{Kind::kVerdict, 0}, {Kind::kSent, a.size()}, {Kind::kSent, b.size()}, {Kind::kSent, c.size()}}},
      {"a large segment as it came",
       {large},
       sm::kPktLargeCapture | sm::kPktLargeSend | sm::kPktL4Cksum,
       true,
       {{Kind::kVerdict, large.size()}}},
      {"a protected large segment", {b}, sm::kPktLargeCapture, true, {{Kind::kVerdict, 0}, {Kind::kSent, b.size()}}},
      {"pieces of no captured packet",
       {a, b, c},
       0,
       false,
       {{Kind::kSent, a.size()}, {Kind::kSent, b.size()}, {Kind::kSent, c.size()}}},
      {"a large segment changed coming in",
       {b},
       sm::kPktReceived | sm::kPktLargeCapture,
       true,
       {{Kind::kVerdict, 0}, {Kind::kDelivered, b.size()}}},
      {"a packet out of IPsec", {b}, sm::kPktReceived, true, {{Kind::kVerdict, 0}, {Kind::kDelivered, b.size()}}},
      {"a datagram out of IPsec", {u}, sm::kPktReceived, true, {{Kind::kVerdict, u.size()}}},
      {"a packet in clear coming in", {b}, sm::kPktReceived, true, {{Kind::kVerdict, b.size()}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const size_t calls = port_.calls(), left = port_.trail().size();
    sm::pkt_desc* d = desc_of(k.segments, k.flags);
    d->port = &ports_;
    d->large_len = uint32_t(large.size());
    d->sa_count = std::string_view(k.name).find("out of IPsec") != std::string_view::npos ? 1 : 0;
    if (k.captured) d->port_id = 500;
    EXPECT_TRUE(sm::pkt_exit(d));
    EXPECT_EQ(port_.calls() - calls, 1u);
    const auto trail = port_.trail();
    ASSERT_EQ(trail.size() - left, k.trail.size());
    for (size_t i = 0; i < k.trail.size(); ++i) {
      EXPECT_EQ(trail[left + i].kind, k.trail[i].first) << i;
      EXPECT_EQ(trail[left + i].data.size(), k.trail[i].second) << i;
      if (trail[left + i].kind == Kind::kVerdict) {
        EXPECT_EQ(trail[left + i].id, 500u);
      }
    }
  }
  // The large segment passed as it came: its checksum still the device's to fill (the kernel sums each segment).
  const auto verdicts = port_.verdicts();
  EXPECT_NE(std::find_if(verdicts.begin(), verdicts.end(), [&](const auto& v) { return v.data == large; }),
            verdicts.end());
}

// A checksum the stack left to the device is filled before the bytes go back changed, in and out, TCP and UDP;
// a large send that passes is left for the kernel to cut and sum.
TEST_F(Port, APartialChecksumIsFilledBeforeTheBytesGoBack) {
  struct Case {
    bool inbound, large;
    uint8_t proto;
    bool filled;
  };
  const Case cases[] = {{false, false, 6, true},
                        {true, false, 6, true},
                        {false, false, 17, true},
                        {true, true, 6, true},
                        {false, true, 6, false}};
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inbound << c.large << int(c.proto));
    Bytes p = tcp_packet(c.large ? 3000 : 600, true);
    if (c.proto == 17) {
      p[9] = 17;
      const uint32_t len = uint32_t(p.size()) - 20;
      p[24] = uint8_t(len >> 8);
      p[25] = uint8_t(len);
      Bytes pseudo(p.begin() + 12, p.begin() + 20);
      pseudo.insert(pseudo.end(), {0, 17, uint8_t(len >> 8), uint8_t(len)});
      const uint16_t s = uint16_t(folded_sum(pseudo.data(), pseudo.size()));
      p[26] = uint8_t(s >> 8);
      p[27] = uint8_t(s);
      p[10] = p[11] = 0;
      const uint16_t hc = sm::inet_cksum(p.data(), 20);
      p[10] = uint8_t(hc >> 8);
      p[11] = uint8_t(hc);
    }
    ASSERT_FALSE(transport_sum_ok(p));
    kapi::KPacket k;
    k.inbound = c.inbound;
    k.ifindex = 2;
    k.data = p.data();
    k.length = uint32_t(p.size());
    k.large = c.large;
    k.cksum_partial = true;
    port_.feed(k);
    ASSERT_TRUE(settle(++n));
    const auto v = port_.verdicts().back();
    ASSERT_TRUE(v.passed);
    ASSERT_EQ(v.data.size(), p.size());
    EXPECT_EQ(transport_sum_ok(v.data), c.filled);
    if (!c.filled) {
      EXPECT_EQ(v.data, p);
    }
  }
}
