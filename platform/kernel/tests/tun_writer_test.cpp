// Runs of TCP segments joined into one large segment for the TUN device: what may join, and the joined headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <wire/bytes.h>

#include "../src/ip_sum.h"
#include "../src/tun_writer.h"

namespace {

using kapi::PacketView;
using Bytes = std::vector<uint8_t>;

struct Seg {
  uint32_t seq;
  uint32_t payload;
  uint8_t flags = 0x10;
  uint32_t src = 0x0A070001;
  uint16_t window = 500;
  bool bad_sum = false;
  uint8_t ts = 1;  // a byte of the timestamp option
};

// An IPv4 TCP segment with a 12-byte timestamp option and correct checksums.
Bytes segment(const Seg& s) {
  const uint32_t th = 32, total = 20 + th + s.payload;
  Bytes p(total, 0);
  p[0] = 0x45;
  wire::store_be16(p.data() + 2, uint16_t(total));
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  wire::store_be32(p.data() + 12, s.src);
  wire::store_be32(p.data() + 16, 0x0A060001);
  wire::store_be16(p.data() + 10, kapi::header_sum(p.data(), 20));
  uint8_t* t = p.data() + 20;
  wire::store_be16(t, 5201);
  wire::store_be16(t + 2, 40000);
  wire::store_be32(t + 4, s.seq);
  wire::store_be32(t + 8, 777);
  t[12] = uint8_t((th / 4) << 4);
  t[13] = s.flags;
  wire::store_be16(t + 14, s.window);
  t[20] = 1;
  t[21] = 1;
  t[22] = 8;
  t[23] = 10;
  t[27] = s.ts;
  for (uint32_t i = 0; i < s.payload; ++i) t[th + i] = uint8_t(s.seq + i);
  const uint16_t c = uint16_t(~kapi::ip_sum_fold(kapi::ip_sum_add(t, th + s.payload, kapi::pseudo_sum(p.data(), th + s.payload))));
  wire::store_be16(t + 16, uint16_t(s.bad_sum ? c ^ 1 : c));
  return p;
}

std::vector<size_t> runs(const std::vector<Seg>& segs) {
  std::vector<Bytes> packets;
  for (const auto& s : segs) packets.push_back(segment(s));
  std::vector<PacketView> views;
  for (const auto& p : packets) views.push_back({p.data(), uint32_t(p.size())});
  std::vector<size_t> out;
  for (size_t at = 0; at < views.size();) {
    const size_t n = kapi::tcp_run_length(views.data(), views.size(), at);
    out.push_back(n);
    at += n;
  }
  return out;
}

TEST(TunWriter, RunsJoinOnlyConsecutiveSegmentsOfOneFlowAndHeader) {
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    std::vector<size_t> runs;
  };
  const uint32_t m = 1400;
  const std::vector<Case> cases = {
      {"a stream", {{0, m}, {m, m}, {2 * m, m}, {3 * m, 100}}, {4}},
      {"a shorter segment ends the run", {{0, m}, {m, 200}, {m + 200, m}}, {2, 1}},
      {"push ends it and only the last may push", {{0, m}, {m, m, 0x18}, {2 * m, m}}, {2, 1}},
      {"a push first stands alone", {{0, m, 0x18}, {m, m}}, {1, 1}},
      {"a gap", {{0, m}, {2 * m, m}}, {1, 1}},
      {"another flow", {{0, m}, {m, m, 0x10, 0x0A070002}}, {1, 1}},
      {"another window", {{0, m}, {m, m, 0x10, 0x0A070001, 501}}, {1, 1}},
      {"other options", {{0, m}, {m, m, 0x10, 0x0A070001, 500, false, 2}}, {1, 1}},
      {"FIN, SYN, RST never join", {{0, m, 0x11}, {m, m, 0x10}, {2 * m, m, 0x14}}, {1, 1, 1}},
      {"a larger segment after the first", {{0, 1000}, {1000, m}}, {1, 1}},
      {"a bad checksum is not joined", {{0, m}, {m, m, 0x10, 0x0A070001, 500, true}}, {1, 1}},
      {"no payload", {{0, 0}, {0, 0}}, {1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(runs(c.segs), c.runs) << c.name;
  // At most 65,535 bytes joined: 50 segments of 1,400 go up as 46 and 4; at most 64 segments.
  std::vector<Seg> many, small;
  for (uint32_t i = 0; i < 50; ++i) many.push_back({i * m, m});
  EXPECT_EQ(runs(many), (std::vector<size_t>{46, 4}));
  for (uint32_t i = 0; i < 70; ++i) small.push_back({i * 100, 100});
  EXPECT_EQ(runs(small), (std::vector<size_t>{64, 6}));
}

TEST(TunWriter, TheJoinedHeadCarriesTheTotalTheLastFlagsAndTheOffload) {
  std::vector<Bytes> packets = {segment({1000, 1400}), segment({2400, 1400}), segment({3800, 300, 0x18})};
  std::vector<PacketView> views;
  for (const auto& p : packets) views.push_back({p.data(), uint32_t(p.size())});
  ASSERT_EQ(kapi::tcp_run_length(views.data(), views.size(), 0), 3u);
  uint8_t head[kapi::kMaxJoinedHead];
  ASSERT_EQ(kapi::joined_head(views.data(), views.size(), head), sizeof(kapi::VnetHeader) + 52);
  kapi::VnetHeader v;
  std::memcpy(&v, head, sizeof(v));
  EXPECT_EQ(v.gso_type, kapi::kVnetGsoTcpv4);
  EXPECT_EQ(v.flags, kapi::kVnetNeedsCsum);
  EXPECT_EQ(v.gso_size, 1400);
  EXPECT_EQ(v.hdr_len, 52);
  EXPECT_EQ(v.csum_start, 20);
  EXPECT_EQ(v.csum_offset, 16);
  const uint8_t* ip = head + sizeof(v);
  EXPECT_EQ(wire::load_be16(ip + 2), 52 + 3100);
  EXPECT_EQ(kapi::header_sum(ip, 20), 0) << "the header checksum holds";
  EXPECT_EQ(wire::load_be32(ip + 24), 1000u) << "the first segment's sequence number";
  EXPECT_EQ(ip[33], 0x18) << "the last segment's push";
  EXPECT_EQ(wire::load_be16(ip + 36), kapi::pseudo_sum(ip, 32 + 3100));
}

}  // namespace
