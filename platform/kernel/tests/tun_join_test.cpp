// Packets for this host written with a virtio-net header: runs of TCP segments that continue one another become
// one large segment (its header, length and checksum as a device leaves them); anything else goes alone.
#include <kernel/tun_join.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t sum16(const uint8_t* p, size_t n, uint32_t start = 0) {
  uint32_t s = start;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) s += uint32_t(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(s);
}

// An IPv4 TCP segment of `data` bytes with sequence number `seq`, flags `flags`, its checksums right (or the TCP
// one wrong).
Bytes segment(uint32_t seq, uint32_t data, uint8_t flags = 0x10, uint16_t sport = 5001, bool good = true) {
  Bytes p(20 + 32 + data);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  const uint8_t addrs[8] = {10, 6, 0, 1, 10, 7, 0, 1};
  std::memcpy(&p[12], addrs, 8);
  uint8_t* t = &p[20];
  t[0] = uint8_t(sport >> 8);
  t[1] = uint8_t(sport);
  t[3] = 80;
  for (int i = 0; i < 4; ++i) t[4 + i] = uint8_t(seq >> (24 - 8 * i));
  t[8] = 7;
  t[12] = 0x80;
  t[13] = flags;
  t[14] = 0x01;
  t[20] = 1;
  t[21] = 1;
  t[22] = 8;
  t[23] = 10;
  for (uint32_t i = 0; i < data; ++i) p[52 + i] = uint8_t(seq + i);
  const uint16_t hc = uint16_t(~sum16(p.data(), 20));
  p[10] = uint8_t(hc >> 8);
  p[11] = uint8_t(hc);
  Bytes pseudo(p.begin() + 12, p.begin() + 20);
  pseudo.insert(pseudo.end(), {0, 6, uint8_t((32 + data) >> 8), uint8_t(32 + data)});
  pseudo.insert(pseudo.end(), p.begin() + 20, p.end());
  const uint16_t c = uint16_t(~sum16(pseudo.data(), pseudo.size()) ^ (good ? 0 : 1));
  t[16] = uint8_t(c >> 8);
  t[17] = uint8_t(c);
  return p;
}

// What a pipe standing for the device received: one entry per write (a write of at most 64 KB is atomic).
std::vector<Bytes> writes_of(const std::vector<Bytes>& packets, kapi::TunWriteCount* n) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0);
  fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  std::vector<kapi::KPacketOut> out;
  for (const Bytes& p : packets) out.push_back({p.data(), uint32_t(p.size())});
  EXPECT_TRUE(kapi::tun_write_joined(fds[1], out.data(), uint32_t(out.size()), n));
  close(fds[1]);
  Bytes all(1 << 20);
  size_t got = 0;
  for (ssize_t r; (r = read(fds[0], all.data() + got, all.size() - got)) > 0;) got += size_t(r);
  close(fds[0]);
  // Split by the IPv4 total length behind each 10-byte header.
  std::vector<Bytes> writes;
  for (size_t at = 0; at + 10 + 4 <= got;) {
    const size_t len = size_t(all[at + 12]) << 8 | all[at + 13];
    writes.emplace_back(all.begin() + long(at), all.begin() + long(at + 10 + len));
    at += 10 + len;
  }
  return writes;
}

TEST(TunJoin, ARunOfSegmentsGoesInAsOneLargeSegment) {
  const uint32_t mss = 1000;
  std::vector<Bytes> run = {segment(100, mss), segment(1100, mss), segment(2100, 300, 0x18)};
  kapi::TunWriteCount n;
  const auto writes = writes_of(run, &n);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(n.packets, 3u);
  EXPECT_EQ(n.writes, 1u);
  const Bytes& w = writes[0];
  // Needs checksum, TCPv4 large segment, headers 52 bytes, segments of the first's size, checksum at 20 + 16.
  EXPECT_EQ(w[0], 1);
  EXPECT_EQ(w[1], 1);
  EXPECT_EQ(w[2] | w[3] << 8, 52);
  EXPECT_EQ(w[4] | w[5] << 8, int(mss));
  EXPECT_EQ(w[6] | w[7] << 8, 20);
  EXPECT_EQ(w[8] | w[9] << 8, 16);
  const uint8_t* ip = w.data() + 10;
  const uint32_t total = 52 + 2 * mss + 300;
  ASSERT_EQ(w.size(), 10 + total);
  EXPECT_EQ(uint32_t(ip[2]) << 8 | ip[3], total);
  EXPECT_EQ(sum16(ip, 20), 0xFFFF);
  EXPECT_EQ(ip[20 + 13], 0x18);  // the last segment's PSH
  // The checksum field holds the pseudo-header's sum, as a device expects it.
  const uint8_t pseudo[12] = {10, 6, 0, 1, 10, 7, 0, 1, 0, 6, uint8_t((total - 20) >> 8), uint8_t(total - 20)};
  EXPECT_EQ(uint32_t(ip[36]) << 8 | ip[37], sum16(pseudo, 12));
  Bytes data(ip + 52, ip + total), want;
  for (const Bytes& s : run) want.insert(want.end(), s.begin() + 52, s.end());
  EXPECT_EQ(data, want);
}

TEST(TunJoin, WhatDoesNotContinueGoesAlone) {
  const uint32_t mss = 800;
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    size_t writes;
  };
  const Case cases[] = {
      {"a gap in the sequence", {segment(0, mss), segment(mss + 1, mss)}, 2},
      {"another flow", {segment(0, mss), segment(mss, mss, 0x10, 5002)}, 2},
      {"a short segment first", {segment(0, mss - 1), segment(mss - 1, mss)}, 2},
      {"PSH before the end", {segment(0, mss, 0x18), segment(mss, mss)}, 2},
      {"a wrong checksum", {segment(0, mss), segment(mss, mss, 0x10, 5001, false), segment(2 * mss, mss)}, 3},
      {"a bare ACK", {segment(0, 0), segment(0, 0)}, 2},
      {"two runs", {segment(0, mss), segment(mss, mss), segment(0, mss, 0x10, 6000), segment(mss, mss, 0x10, 6000)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kapi::TunWriteCount n;
    const auto writes = writes_of(c.packets, &n);
    EXPECT_EQ(writes.size(), c.writes);
    EXPECT_EQ(n.packets, c.packets.size());
    // A packet alone goes as it came, behind an empty header.
    for (const Bytes& w : writes)
      if (w[1] == 0) {
        EXPECT_EQ(Bytes(w.begin(), w.begin() + 10), Bytes(10, 0));
      }
  }
}

}  // namespace
