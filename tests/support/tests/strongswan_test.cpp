// The parts of the strongSwan harness that read what charon and tcpdump leave behind.
#include <vt_test/strongswan.h>
#include <wire/bytes.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace ss = vt_test::strongswan;

namespace {

using Bytes = std::vector<uint8_t>;

struct DumpCase {
  const char* name;
  std::string log;
  std::string label;
  std::vector<Bytes> expected;
};

TEST(StrongSwanHarness, LoggedDumps) {
  const std::string row16 = "00[IKE]    0: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  ................\n";
  const std::vector<DumpCase> cases = {
      {"one row",
       "00[IKE] Sk_ei secret => 4 bytes @ 0x7f\n00[IKE]    0: DE AD BE EF  AB..\n",
       "Sk_ei secret",
       {{0xDE, 0xAD, 0xBE, 0xEF}}},
      // The printable column starts with what looks like hex: it is not taken.
      {"two rows",
       "x Sk_er secret => 18 bytes @ 0x1\n" + row16 + "00[IKE]   16: AA BB  AB\nnext line\n",
       "Sk_er secret",
       {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xAA, 0xBB}}},
      {"every occurrence",
       "shared Diffie Hellman secret => 2 bytes @ 0\n 0: 01 02  ..\nshared Diffie Hellman secret => 1 bytes @ 0\n"
       " 0: 03  .\n",
       "shared Diffie Hellman secret",
       {{1, 2}, {3}}},
      // A dump cut short keeps what it has; the next mark is still found.
      {"cut short", "k => 8 bytes @ 0\nno row\nk => 1 bytes @ 0\n 0: 7F  .\n", "k", {{}, {0x7F}}},
      {"absent", "Sk_ai secret => 2 bytes @ 0\n 0: 01 02\n", "Sk_ei secret", {}},
      {"bad count", "Sk_ei secret => lots\n 0: 01\n", "Sk_ei secret", {}},
  };
  for (const DumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ss::loggedDumps(c.log, c.label), c.expected);
    EXPECT_EQ(ss::loggedBytes(c.log, c.label), c.expected.empty() ? Bytes{} : c.expected.front());
  }
}

// An Ethernet frame with IPv4 protocol `proto` and a UDP header and payload.
Bytes frame(uint8_t proto, uint16_t sport, uint16_t dport, const Bytes& payload) {
  Bytes f(12, 0x11);
  wire::Writer w(f);
  w.u16(0x0800);
  const size_t udp_length = 8 + payload.size(), total = 20 + udp_length;
  w.bytes(Bytes{0x45, 0});
  w.u16(static_cast<uint16_t>(total));
  w.bytes(Bytes{0, 0, 0, 0, 64, proto, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2});
  w.u16(sport);
  w.u16(dport);
  w.u16(static_cast<uint16_t>(udp_length));
  w.u16(0);
  w.bytes(payload);
  return f;
}

TEST(StrongSwanHarness, ReadsUdpOfAPcapFile) {
  Bytes file;
  wire::Writer w(file);
  w.u32le(0xA1B2C3D4);
  w.bytes(Bytes{2, 0, 4, 0});
  w.u32le(0);
  w.u32le(0);
  w.u32le(65535);
  w.u32le(1);
  const std::vector<Bytes> frames = {frame(17, 500, 4500, {1, 2, 3}), frame(6, 1, 2, {9}), frame(17, 4500, 500, {}),
                                     frame(17, 7, 8, {4, 5})};
  for (const Bytes& f : frames) {
    w.u32le(0);
    w.u32le(0);
    w.u32le(static_cast<uint32_t>(f.size()));
    w.u32le(static_cast<uint32_t>(f.size()));
    w.bytes(f);
  }
  file.resize(file.size() - 1);  // the last record is cut short
  const std::string path = "/tmp/vt_strongswan_pcap_" + std::to_string(getpid());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  const auto datagrams = ss::readPcapUdp(path);
  unlink(path.c_str());
  ASSERT_EQ(datagrams.size(), 2u);  // TCP passed over, the cut record not read
  EXPECT_EQ(datagrams[0].source, 0xC0000201u);
  EXPECT_EQ(datagrams[0].destination, 0xC0000202u);
  EXPECT_EQ(datagrams[0].sourcePort, 500);
  EXPECT_EQ(datagrams[0].destinationPort, 4500);
  EXPECT_EQ(datagrams[0].payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(datagrams[1].sourcePort, 4500);
  EXPECT_TRUE(datagrams[1].payload.empty());
  EXPECT_TRUE(ss::readPcapUdp(path).empty());  // no file
}

}  // namespace
