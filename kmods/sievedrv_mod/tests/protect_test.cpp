// The record of protected ranges a host leaves for the next one, and which captured packets the held ranges keep.
#include <kernel/packet_port.h>
#include <vt_test/private_root.h>

#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pcap/protect.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;

namespace {

using Bytes = std::vector<uint8_t>;

// Checks that protected ranges survive a round trip through their text record, and that the ranges
// read back from it decide which captured packets are held. Small builders make ranges and raw
// IPv4 packets. Each test writes a record file, loads it into the fixture's state with
// protect_hold_recorded and then queries that state. Writing the file alone holds nothing, so the
// load has to come before a held packet can be expected.
kapi::KProtectedRange range(uint32_t local_lo, uint32_t local_hi, uint32_t remote_lo, uint32_t remote_hi,
                            uint8_t protocol = 0, uint16_t remote_port_lo = 0, uint16_t remote_port_hi = 0xFFFF) {
  kapi::KProtectedRange r;
  r.local_lo = local_lo;
  r.local_hi = local_hi;
  r.remote_lo = remote_lo;
  r.remote_hi = remote_hi;
  r.protocol = protocol;
  r.remote_port_lo = remote_port_lo;
  r.remote_port_hi = remote_port_hi;
  return r;
}

void write_record(const std::string& text) {
  // An ofstream does not create missing directories, so the parent has to exist first. The
  // temporary stream closes at the end of its statement, so the text is on disk before a test
  // loads it.
  std::filesystem::create_directories(std::filesystem::path(sm::protect_record_path()).parent_path());
  std::ofstream(sm::protect_record_path(), std::ios::binary | std::ios::trunc) << text;
}

// An IPv4 packet with a transport header's ports; `frag` is the flags and offset word.
Bytes packet(const char* src, const char* dst, uint8_t protocol, uint16_t sport, uint16_t dport, uint16_t frag = 0) {
  // 20 bytes of IPv4 header and 8 for the start of the transport header. The checksums stay zero.
  Bytes p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  // The offset counts units of 8 bytes: a `frag` of 100 stores 0 and 100, which is byte offset 800
  // with no flags set.
  p[6] = uint8_t(frag >> 8);
  p[7] = uint8_t(frag);
  p[8] = 64;
  p[9] = protocol;
  const uint32_t s = inet_addr(src), d = inet_addr(dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  p[20] = uint8_t(sport >> 8);
  p[21] = uint8_t(sport);
  p[22] = uint8_t(dport >> 8);
  p[23] = uint8_t(dport);
  return p;
}

class Protect : public ::testing::Test {
protected:
  void TearDown() override {
    sm::protect_reset(ps_);
    // The record is a file and outlives the fixture; left behind, it would break the check that
    // nothing is held without one.
    sm::protect_record_remove(sm::test::engine().core.log);
  }
  sm::test::EngineProtect ps_;
};

TEST_F(Protect, TheRecordReadsBackAndRefusesWhatIsNotARange) {
  const std::vector<kapi::KProtectedRange> ranges = {
      range(0x0A060000, 0x0A0600FF, 0, 0xFFFFFFFF),
      range(0, 0xFFFFFFFF, 0x0A070001, 0x0A070001, 17, 500, 500),
      range(0x0A000005, 0x0A000009, 0xC0000201, 0xC0000210, 6, 1024, 2047),
  };
  const std::string text = sm::protect_record_text(ranges);
  EXPECT_EQ(text.substr(0, text.find('\n')), "10.6.0.0-10.6.0.255 0.0.0.0-255.255.255.255 0 0-65535 0-65535");
  std::vector<kapi::KProtectedRange> back;
  ASSERT_TRUE(sm::protect_record_parse(text, &back));
  EXPECT_EQ(back, ranges);
  // `back` still has three ranges here, so this also shows that parsing replaces the old contents.
  ASSERT_TRUE(sm::protect_record_parse("", &back));
  EXPECT_TRUE(back.empty());

  const char* refused[] = {
      "10.6.0.0-10.6.0.255 0.0.0.0-255.255.255.255 0 0-65535",
      "10.6.0.0-10.6.0.255 0.0.0.0-255.255.255.255 0 0-65535 0-65535 0-1",
      "10.6.0.255-10.6.0.0 0.0.0.0-255.255.255.255 0 0-65535 0-65535",
      "10.6.0.0-10.6.0.256 0.0.0.0-255.255.255.255 0 0-65535 0-65535",
      "10.6.0.0 0.0.0.0-255.255.255.255 0 0-65535 0-65535",
      "10.6.0.0-10.6.0.255 0.0.0.0-255.255.255.255 256 0-65535 0-65535",
      "10.6.0.0-10.6.0.255 0.0.0.0-255.255.255.255 17 0-65536 0-65535",
      "10.6.0.0-10.6.0.255 0.0.0.0-255.255.255.255 17 80 0-65535",
      "10.6.0.0-10.6.0.255 0.0.0.0-255.255.255.255 17 +1-80 0-65535",
      "10.6.0.0-10.6.0.255 0.0.0.0-255.255.255.255 17 90-80 0-65535",
  };
  // Each bad line follows three good ones, so a single unreadable line must refuse the whole text.
  for (const char* line : refused) EXPECT_FALSE(sm::protect_record_parse(text + line + "\n", &back)) << line;

  // Without a record nothing is held; with one that cannot be read, everything is.
  EXPECT_EQ(sm::protect_hold_recorded(ps_), 0u);
  EXPECT_TRUE(sm::protect_held(ps_).empty());
  write_record(text + refused[0] + "\n");
  // One range, not three: the good lines before the bad one are not held on their own.
  EXPECT_EQ(sm::protect_hold_recorded(ps_), 1u);
  EXPECT_EQ(sm::protect_held(ps_), (std::vector<kapi::KProtectedRange>{kapi::KProtectedRange{}}));
}

TEST_F(Protect, HeldRangesKeepPacketsByDirectionProtocolAndPorts) {
  // 10.6.0.0/24 with anything, every protocol; anything with 10.7.0.1, UDP to or from its port 500.
  write_record(sm::protect_record_text(
      {range(0x0A060000, 0x0A0600FF, 0, 0xFFFFFFFF), range(0, 0xFFFFFFFF, 0x0A070001, 0x0A070001, 17, 500, 500)}));
  const Bytes outside = packet("10.6.0.1", "10.7.0.1", 1, 0, 0);
  EXPECT_FALSE(sm::protect_holds(ps_, outside.data(), uint32_t(outside.size()), false)) << "nothing held yet";
  ASSERT_EQ(sm::protect_hold_recorded(ps_), 2u);
  struct Case {
    const char* what;
    Bytes ip;
    bool inbound;
    bool held;
  };
  const Case cases[] = {
      {"leaving the protected net", packet("10.6.0.1", "10.7.0.1", 1, 0, 0), false, true},
      {"coming in to it", packet("10.7.0.1", "10.6.0.5", 6, 80, 4000), true, true},
      {"coming in from it", packet("10.6.0.5", "10.8.0.1", 6, 80, 4000), true, false},
      {"another protocol to the port range's peer", packet("10.5.0.1", "10.7.0.1", 1, 0, 0), false, false},
      {"to the peer's port", packet("10.5.0.1", "10.7.0.1", 17, 4000, 500), false, true},
      {"to another port of the peer", packet("10.5.0.1", "10.7.0.1", 17, 4000, 501), false, false},
      {"from the peer's port", packet("10.7.0.1", "10.5.0.1", 17, 500, 4000), true, true},
      {"from another port of the peer", packet("10.7.0.1", "10.5.0.1", 17, 4000, 500), true, false},
      {"a later fragment to the peer", packet("10.5.0.1", "10.7.0.1", 17, 1, 1, 100), false, true},
      {"a header cut short", Bytes(12, 0x45), false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sm::protect_holds(ps_, c.ip.data(), uint32_t(c.ip.size()), c.inbound), c.held) << c.what;
}

}  // namespace
