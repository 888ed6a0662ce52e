// TCP connection-state tracking: the states and lifetimes of whole connections, across the sequence wrap, the
// verbose state line and one record shared by several packet workers.
#include <kdev/frame.h>
#include <kernel/kapi.h>

#include <gtest/gtest.h>
#include <wire/bytes.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/pkt.h"
#include "core/pkt_life.h"
#include "filter/filt_db.h"
#include "fwproc/fwproc.h"
#include "fwproc/tcp_track.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;

namespace {

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;
// A row with this value makes the table test compare the lifetime with what it was before the
// segment, so it checks that the tracker wrote nothing.
constexpr uint32_t kKeep = 0xFFFFFFFF;  // the lifetime stays as it was

// One table row, both stimulus and expectation: the direction, flags, numbers and payload size
// build the packet, while the lifetime and the two states are what must hold afterwards. Helpers
// that only send a segment ignore the last three, so some tests leave them 0.
struct Seg {
  bool in;
  uint8_t flags;
  uint32_t seq, ack;
  uint32_t payload;
  uint32_t lifetime;  // after the segment
  uint16_t local, remote;
};

// A TCP segment in an IPv4 packet of one buffer, outgoing or incoming.
sm::pkt_desc* segment(const Seg& s) {
  // 20 bytes of IPv4 header and 20 of TCP without options; a payload of 10 gives a total length of
  // 50. Ports, addresses and checksums stay zero, which suffices because the tests hand the
  // tracker its record directly.
  const uint32_t len = 40 + s.payload;
  sm::pkt_seg* seg = nullptr;
  uint8_t* ip = sm::pkt_alloc(&seg, 0, 0, len, 0);
  if (!ip) return nullptr;
  std::memset(ip, 0, len);
  ip[0] = 0x45;
  wire::store_be16(ip + 2, uint16_t(len));
  ip[9] = 6;
  uint8_t* th = ip + 20;
  wire::store_be32(th + 4, s.seq);
  wire::store_be32(th + 8, s.ack);
  // The upper four bits count the header in 32-bit words: 5 words are 20 bytes.
  th[12] = 5 << 4;
  th[13] = s.flags;
  wire::store_be16(th + 14, 65535);
  return sm::pkt_desc_alloc(seg, s.in ? sm::kPktReceived : 0);
}

using sm::TCP_CLOSE_WAIT, sm::TCP_CLOSED, sm::TCP_ESTABLISHED, sm::TCP_FIN_WAIT, sm::TCP_LAST_ACK, sm::TCP_SYN_RCVD,
    sm::TCP_SYN_SENT, sm::TCP_TIME_WAIT;

// Handshake from local ISN l and remote ISN r, `data` bytes each way, then local closes first.
std::vector<Seg> whole_connection(uint32_t l, uint32_t r, uint32_t data) {
  // SYN and FIN each use up one sequence number. With l = 1000 and data = 10 the data starts at
  // 1001, the FIN is sent at 1011 and the peer acknowledges 1012, hence l + 2 + data. The sums are
  // unsigned and wrap: l = 0xFFFFFF00 with 0x200 bytes puts the FIN at 0x101.
  return {
      {false, SYN, l, 0, 0, 120, TCP_SYN_SENT, TCP_CLOSED},
      {false, SYN, l, 0, 0, kKeep, TCP_SYN_SENT, TCP_CLOSED},  // retransmitted: nothing changes
      {true, SYN | ACK, r, l + 1, 0, 60, TCP_SYN_SENT, TCP_SYN_RCVD},
      {false, ACK, l + 1, r + 1, 0, 7200, TCP_ESTABLISHED, TCP_SYN_RCVD},
      {false, PSH | ACK, l + 1, r + 1, data, 7200, TCP_ESTABLISHED, TCP_ESTABLISHED},
      {true, PSH | ACK, r + 1, l + 1 + data, data, 7200, TCP_ESTABLISHED, TCP_ESTABLISHED},
      {false, PSH | ACK, l + 1, r + 1, data, kKeep, TCP_ESTABLISHED, TCP_ESTABLISHED},  // old data
      {false, FIN | ACK, l + 1 + data, r + 1 + data, 0, 120, TCP_FIN_WAIT, TCP_ESTABLISHED},
      {true, ACK, r + 1 + data, l + 2 + data, 0, 1800, TCP_FIN_WAIT, TCP_CLOSE_WAIT},
      {true, FIN | ACK, r + 1 + data, l + 2 + data, 0, 30, TCP_FIN_WAIT, TCP_LAST_ACK},
      {false, ACK, l + 2 + data, r + 2 + data, 0, 120, TCP_TIME_WAIT, TCP_LAST_ACK},
  };
}

// Each test runs on one filter whose log level it may change, and a tap on the filter state
// gathers the log records that level lets through. The TCP record itself belongs to the test, so
// one test can use several.
class TcpTrack : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(sm::filt_db_init(filters()));
    sm::fwrap_set_tap(filters(), tap, this);
    filter_ = make_filter(3);
  }
  // Runs even when a fatal assertion stopped SetUp, so the filter may still be null. The tap holds
  // a pointer to this fixture and has to be taken off before the object goes away, since the
  // filter state belongs to the engine and not to the fixture.
  void TearDown() override {
    if (filter_) sm::filt_release(filter_);
    sm::fwrap_set_tap(filters(), nullptr, nullptr);
    sm::filt_full_flush(filters());
  }
  static sm::FilterState& filters() { return sm::test::engine().filter; }
  // A static filter of the given log level to run on (its log messages come to the tap).
  static sm::filt_obj* make_filter(uint8_t log) {
    sm::RangeSelector sel;
    sel.local_count = 1;
    sel.ranges = {{0, 6u << 24, 0xFFFFFFFF, 7u << 24}, {0, 6u << 24, 0xFFFFFFFF, 7u << 24}};
    sm::filt_obj* f = sm::filt_push_driver_filter(filters(), "tcp", sm::kFiltPass, 0, sel);
    if (f) {
      f->log = log;
      // This extra reference is the fixture's own; TearDown gives it back before it flushes the
      // filters.
      sm::filt_ref(f);
    }
    return f;
  }
  static void tap(uint32_t method, const uint8_t* p, uint32_t n, void* arg) {
    auto* self = static_cast<TcpTrack*>(arg);
    // The upper 16 bits of the method word tell the interface and the lower 16 the method within
    // it, so the masks keep every method of the two packet logs and drop all else.
    if ((method & ~0xFFFFu) != sm::kTapOutLog && (method & ~0xFFFFu) != sm::kTapInLog) return;
    std::lock_guard lock(self->mu_);
    // Stored by length, not as a C string: a record holds several NUL-terminated texts, and the
    // tests search across those NULs.
    self->lines_.emplace_back(reinterpret_cast<const char*>(p), n);
  }
  // Runs one segment through the record; the lifetime variable carries the connection's lifetime.
  void track(const Seg& s, sm::tcp_track* rec, uint32_t* lifetime) {
    sm::pkt_desc* d = segment(s);
    ASSERT_NE(d, nullptr);
    sm::pkt_selector sel{};
    sm::fwproc_ctx ctx{};
    ctx.packet = d;
    ctx.selector = &sel;
    ctx.filter = filter_;
    // Bit 7 of the log byte is masked off before the level is compared. Level 3 lowers the
    // threshold to 0, which lets the state line out; each other level gets 4, which holds it back.
    ctx.log_threshold = (filter_->log & 0x7F) == 3 ? 0 : 4;
    ctx.current_name = "tcp";
    sm::tcp_track_packet(&ctx, lifetime, nullptr, rec);
    sm::pkt_release(d);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  sm::filt_obj* filter_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(TcpTrack, ConnectionsMoveThroughTheirStatesAndLifetimes) {
  struct Case {
    const char* what;
    std::vector<Seg> segs;
  };
  // The reset rows differ in what makes a reset count. After a lone SYN it has sequence 0 and is
  // accepted for its acknowledgment of 1001; on an open connection it must carry the expected
  // number, 5001. One that is 0x40000000 ahead leaves both states and the lifetime alone.
  std::vector<Case> cases = {
      {"handshake, data and close", whole_connection(1000, 5000, 10)},
      {"local numbers across the wrap", whole_connection(0xFFFFFF00, 5000, 0x200)},
      {"remote numbers across the wrap", whole_connection(5000, 0xFFFFFF00, 0x200)},
      {"reset in the window",
       {{false, SYN, 1000, 0, 0, 120, TCP_SYN_SENT, TCP_CLOSED},
        {true, SYN | ACK, 5000, 1001, 0, 60, TCP_SYN_SENT, TCP_SYN_RCVD},
        {false, ACK, 1001, 5001, 0, 7200, TCP_ESTABLISHED, TCP_SYN_RCVD},
        {false, ACK, 1001, 5001, 0, 7200, TCP_ESTABLISHED, TCP_ESTABLISHED},
        {true, RST, 5001, 0, 0, 5, TCP_CLOSED, TCP_CLOSED}}},
      {"reset answering a SYN",
       {{false, SYN, 1000, 0, 0, 120, TCP_SYN_SENT, TCP_CLOSED},
        {true, RST | ACK, 0, 1001, 0, 5, TCP_CLOSED, TCP_CLOSED}}},
      {"no flags from a closed sender", {{false, 0, 1000, 0, 0, kKeep, TCP_CLOSED, TCP_CLOSED}}},
      // Off-path forgeries: a reset outside the server's window during an inbound handshake changes nothing, and a
      // data segment far ahead of the remote's numbers does not make the remote's own reset look old.
      {"reset outside the window in an inbound handshake",
       {{true, SYN, 5000, 0, 0, 120, TCP_CLOSED, TCP_SYN_SENT},
        {false, SYN | ACK, 1000, 5001, 0, 60, TCP_SYN_RCVD, TCP_SYN_SENT},
        {true, RST, 5001 + 0x40000000u, 0, 0, kKeep, TCP_SYN_RCVD, TCP_SYN_SENT},
        {true, RST | ACK, 5001 + 0x40000000u, 0xDEADBEEF, 0, kKeep, TCP_SYN_RCVD, TCP_SYN_SENT},
        {true, ACK, 5001, 1001, 0, 7200, TCP_SYN_RCVD, TCP_ESTABLISHED}}},
      {"reset after a forged segment far ahead",
       {{false, SYN, 1000, 0, 0, 120, TCP_SYN_SENT, TCP_CLOSED},
        {true, SYN | ACK, 5000, 1001, 0, 60, TCP_SYN_SENT, TCP_SYN_RCVD},
        {false, ACK, 1001, 5001, 0, 7200, TCP_ESTABLISHED, TCP_SYN_RCVD},
        {false, ACK, 1001, 5001, 0, 7200, TCP_ESTABLISHED, TCP_ESTABLISHED},
        {true, ACK, 5001 + 0x40000000u, 1001, 1, 7200, TCP_ESTABLISHED, TCP_ESTABLISHED},
        {true, RST, 5001, 0, 0, 5, TCP_CLOSED, TCP_CLOSED}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sm::tcp_track rec;
    // 77 is no lifetime of the table, so a segment that must change nothing, such as the one
    // without flags, shows up if it writes any of them.
    uint32_t lifetime = 77;
    for (size_t i = 0; i < c.segs.size(); ++i) {
      SCOPED_TRACE(i);
      const Seg& s = c.segs[i];
      // Taken before the call because rows of 7200 are followed by setting the variable to 50. The
      // old-data row comes right after such a row, so it must leave 50 in place.
      const uint32_t before = lifetime;
      track(s, &rec, &lifetime);
      EXPECT_EQ(lifetime, s.lifetime == kKeep ? before : s.lifetime);
      EXPECT_EQ(rec.local.state, s.local);
      EXPECT_EQ(rec.remote.state, s.remote);
      // An idle connection's pure ACK refreshes its lifetime.
      if (s.lifetime == 7200) lifetime = 50;
    }
  }
}

TEST_F(TcpTrack, StateChangesAreLoggedAtVerboseOnly) {
  sm::tcp_track rec;
  uint32_t lifetime = 0;
  // Besides SYN this sets PSH and ECE, so the expected line also checks how several flag names are
  // joined.
  track({false, SYN | 0x08 | 0x40, 1000, 0, 0, 0, 0, 0}, &rec, &lifetime);
  // The same SYN again changes nothing and says nothing.
  track({false, SYN, 1000, 0, 0, 0, 0, 0}, &rec, &lifetime);
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  const std::string expected =
      "[TCP STATE] pkt: SYN,PUSH,ECE seq=1000 ack=0 win=65535, src_st: CLOSED->SYN_SENT seq=1000 ack=0 "
      "win=65535, dst_st: CLOSED->CLOSED seq=0 ack=0 win=0, timeout: 120";
  EXPECT_NE(got[0].find(std::string("tcp\0", 4) + expected + '\0'), std::string::npos) << got[0];
  // Details (log level 2) leave the state line out.
  filter_->log = 2;
  // A fresh record goes through the same change from CLOSED to SYN_SENT, so only the lower log
  // level can explain the missing line; the first record would have been silent anyway.
  sm::tcp_track quiet;
  track({false, SYN, 1000, 0, 0, 0, 0, 0}, &quiet, &lifetime);
  EXPECT_EQ(lines().size(), 1u);
  // State 9 is the last with a name; 0 and 10 lie just outside the range on either side.
  EXPECT_STREQ(sm::tcp_state_name(9), "TIME_WAIT");
  EXPECT_STREQ(sm::tcp_state_name(0), "unknown");
  EXPECT_STREQ(sm::tcp_state_name(10), "unknown");
}

// The packet has 30 bytes, 20 of IPv4 header and only 10 of TCP. The tracker must log one warning
// and leave both the lifetime and the record as they were.
TEST_F(TcpTrack, ShortHeadersAreOnlyWarnedAbout) {
  filter_->log = 2;
  sm::pkt_seg* seg = nullptr;
  uint8_t* ip = sm::pkt_alloc(&seg, 0, 0, 30, 0);
  ASSERT_NE(ip, nullptr);
  std::memset(ip, 0, 30);
  ip[0] = 0x45;
  ip[3] = 30;
  ip[9] = 6;
  sm::pkt_desc* d = sm::pkt_desc_alloc(seg, 0);
  sm::pkt_selector sel{};
  sm::fwproc_ctx ctx{};
  ctx.packet = d;
  ctx.selector = &sel;
  ctx.filter = filter_;
  // Set by hand because track() would turn log level 2 into a threshold of 4.
  ctx.log_threshold = 2;
  ctx.current_name = "tcp";
  sm::tcp_track rec;
  uint32_t lifetime = 9;
  sm::tcp_track_packet(&ctx, &lifetime, nullptr, &rec);
  sm::pkt_release(d);
  EXPECT_EQ(lifetime, 9u);
  EXPECT_EQ(rec.local.state, TCP_CLOSED);
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("[TCP]: too small control packet without 20 bytes of TCP header"), std::string::npos);
}

// Eight packet workers on one connection's record: data both ways, some of it repeated.
TEST_F(TcpTrack, EightThreadsShareOneRecord) {
  sm::tcp_track rec;
  uint32_t lifetime = 0;
  filter_->log = 0;
  std::vector<Seg> opening = whole_connection(1000, 5000, 0);
  // The first six rows end with one data segment from each side, which is what brings the remote
  // state to ESTABLISHED as well.
  opening.resize(6);
  for (const Seg& s : opening) track(s, &rec, &lifetime);
  ASSERT_EQ(rec.local.state, TCP_ESTABLISHED);
  ASSERT_EQ(rec.remote.state, TCP_ESTABLISHED);
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([this, t, &rec] {
      // Each worker has its own lifetime variable, so the record is the only tracking state they
      // share.
      uint32_t mine = 0;
      const bool in = t % 2 == 1;
      for (uint32_t i = 0; i < 300; ++i) {
        const uint32_t base = in ? 5001 : 1001;
        // Even workers send and odd ones receive, four each way. Halving i sends every segment
        // twice in a row: i = 0 and 1 both start at the base, i = 298 and 299 both at base +
        // 14900.
        track({in, PSH | ACK, base + (i / 2) * 100, in ? 1001u : 5001u, 100, 0, 0, 0}, &rec, &mine);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(rec.local.state, TCP_ESTABLISHED);
  EXPECT_EQ(rec.remote.state, TCP_ESTABLISHED);
  // The end is the number of the last byte, not the one after it: 1001 + 14900 + 99 = 16000 here
  // and 20000 for the remote. A worker that lags behind with older segments must not pull it back.
  EXPECT_EQ(rec.local.seq_end, 1001u + 149 * 100 + 99);
  EXPECT_EQ(rec.remote.seq_end, 5001u + 149 * 100 + 99);
}

}  // namespace
