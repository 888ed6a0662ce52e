// The FTP text readers, the in-packet rewrite of PORT and 227 address texts and the sequence adjustment that
// follows a rewrite, on packets held as the driver holds them.
#include <gtest/gtest.h>
#include <wire/bytes.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/cksum.h"
#include "core/pkt.h"
#include "core/pkt_life.h"
#include "fwproc/ftp_fix.h"

namespace sm = sievedrv_mod;

namespace {

using Bytes = std::vector<uint8_t>;

// An IPv4 TCP segment with `payload`, both checksums right.
Bytes segment(const char* src, const char* dst, uint32_t seq, uint32_t ack, const std::string& payload) {
  // The 40 bytes are a 20-byte IPv4 header and a 20-byte TCP header, both without options, so the
  // tests can use fixed offsets: TCP starts at 20 and the payload at 40. Bytes not set below stay
  // zero, among them both checksum fields, which must be zero while their sums are taken.
  Bytes p(40, 0);
  p[0] = 0x45;
  p[8] = 64;
  p[9] = 6;
  // inet_addr gives network order and store_be32 takes a host value, so ntohl goes between them.
  wire::store_be32(p.data() + 12, ntohl(inet_addr(src)));
  wire::store_be32(p.data() + 16, ntohl(inet_addr(dst)));
  wire::store_be16(p.data() + 20, 40000);
  wire::store_be16(p.data() + 22, 21);
  wire::store_be32(p.data() + 24, seq);
  wire::store_be32(p.data() + 28, ack);
  // The high nibble is the TCP header length in 32-bit words, 5 for 20 bytes. The flags in the
  // next byte, 0x18, are PSH and ACK.
  p[32] = 0x50;
  p[33] = 0x18;
  wire::store_be16(p.data() + 34, 65535);
  p.insert(p.end(), payload.begin(), payload.end());
  wire::store_be16(p.data() + 2, uint16_t(p.size()));
  // This has to follow the total length at offset 2, which the header sum covers.
  wire::store_be16(p.data() + 10, sm::inet_cksum(p.data(), 20));
  // The two checksum helpers differ in byte order: the inet_cksum result is stored big-endian,
  // while this one is already in packet order and is copied as it is. The TCP sum has to come
  // after the payload is in place.
  const uint16_t c = sm::transport_cksum(p.data(), 20, uint32_t(p.size() - 20));
  std::memcpy(p.data() + 36, &c, 2);
  return p;
}

// Owns one packet descriptor for the length of a test scope. Code under test works on d, and the
// destructor releases it on every way out, a failed ASSERT included.
struct Held {
  sm::pkt_desc* d = nullptr;
  explicit Held(const Bytes& p, uint32_t flags) {
    sm::pkt_seg* s = nullptr;
    uint8_t* ip = sm::pkt_alloc(&s, 0, 0, uint32_t(p.size()), 0);
    std::memcpy(ip, p.data(), p.size());
    d = sm::pkt_desc_alloc(s, flags);
  }
  ~Held() { sm::pkt_release(d); }
  // Goes through d->first and its ip_len on each call instead of a pointer kept from construction,
  // so a rewrite that changes the packet's length is seen in full.
  Bytes bytes() const { return Bytes(d->first->ip(), d->first->ip() + d->first->ip_len); }
};

std::string payload_of(const Bytes& p) { return std::string(p.begin() + 40, p.end()); }

// Summing an IPv4 header with its checksum in place gives 0 when it is right. The TCP checksum is
// computed again on a copy with the field cleared, since the sum covers that field, and compared
// as raw bytes.
bool checksums_right(const Bytes& p) {
  if (sm::inet_cksum(p.data(), 20) != 0) return false;
  Bytes copy = p;
  copy[36] = copy[37] = 0;
  const uint16_t c = sm::transport_cksum(copy.data(), 20, uint32_t(copy.size() - 20));
  return std::memcmp(&c, p.data() + 36, 2) == 0;
}

// The four readers differ in what may follow the sixth number. The plain host-port reader stops
// there and accepts a trailing 'x', the 227 reader needs both parentheses, the CR LF reader needs
// the line end, and the line reader refuses even one trailing space.
TEST(FtpFix, TextReaders) {
  struct Case {
    const char* text;
    int form;  // 0 hostport, 1 227 reply, 2 PORT with CR LF, 3 PORT line
    bool ok;
    uint32_t addr;
    // The last two numbers are the high and low byte of the port: 19,137 is 19 * 256 + 137 = 5001,
    // and 200,10 is 51210.
    uint16_t port;
  } const cases[] = {
      {"10,0,0,5,4,1", 0, true, 0x0A000005, 0x0401},
      {"10,0,0,5,4,1x", 0, true, 0x0A000005, 0x0401},
      {"10,0,0,256,4,1", 0, false, 0, 0},
      {"10,0,0,,4,1", 0, false, 0, 0},
      {"10,0,0,5,4", 0, false, 0, 0},
      {"1000,0,0,5,4,1", 0, false, 0, 0},
      {"Entering Passive Mode (192,0,2,5,19,137)", 1, true, 0xC0000205, 5001},
      {"Entering Passive Mode (192,0,2,5,19)", 1, false, 0, 0},
      {"Entering Passive Mode 192,0,2,5,19,137", 1, false, 0, 0},
      {"Entering Passive Mode (192,0,2,5,19,137", 1, false, 0, 0},
      {"10,0,0,5,200,10\r\n", 2, true, 0x0A000005, 51210},
      {"10,0,0,5,200,10", 2, false, 0, 0},
      {"10,0,0,5,200,10", 3, true, 0x0A000005, 51210},
      {"10,0,0,5,200,10 ", 3, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sm::ftp_hostport hp;
    const bool ok = c.form == 0   ? sm::ftp_parse_hostport(c.text, &hp)
                    : c.form == 1 ? sm::ftp_parse_pasv_reply(c.text, &hp)
                    : c.form == 2 ? sm::ftp_parse_port_crlf(c.text, &hp)
                                  : sm::ftp_parse_port_line(c.text, &hp);
    EXPECT_EQ(ok, c.ok);
    // The result is looked at only after success, so these cases set no rule for what a refused
    // text leaves in hp.
    if (ok) {
      EXPECT_EQ(hp.addr, c.addr);
      EXPECT_EQ(hp.port, c.port);
    }
  }
}

// The packet-level finders match case-sensitively and look at the payload length: PASV is taken
// only as the exact command with its CR LF, and a 14-byte PORT payload is refused before its
// numbers matter.
TEST(FtpFix, FindingCommandsInPackets) {
  struct Case {
    std::string payload;
    int kind;  // 0 PORT, 1 227, 2 PASV
    bool found;
  } const cases[] = {
      {"PORT 10,0,0,5,4,1\r\n", 0, true},
      {"PORT 1,2,3,4,5,6\r\n", 0, true},
      {"PORT 1,2,3,4\r\n", 0, false},  // 14 bytes
      {"port 10,0,0,5,4,1\r\n", 0, false},
      {"227 Entering Passive Mode (192,0,2,5,19,137)\r\n", 1, true},
      {"227 Entering\r\n", 1, false},
      {"PASV\r\n", 2, true},
      {"PASV 1\r\n", 2, false},
      {"PASV", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Held h(segment("10.0.0.1", "192.0.2.21", 1, 1, c.payload), 0);
    const Bytes p = h.bytes();
    // One buffer serves both the PORT and the 227 search, so it has the size meant for the 227
    // reply.
    char buf[sm::kFtpPasvBuffer];
    bool found = false;
    if (c.kind == 0) found = sm::ftp_find_port_cmd(h.d, 20, 20, uint32_t(p.size()), buf) != nullptr;
    if (c.kind == 1) found = sm::ftp_find_pasv_reply(h.d, 20, 20, uint32_t(p.size()), buf) != nullptr;
    if (c.kind == 2) found = sm::ftp_is_pasv_cmd(h.d, 20, 20, uint32_t(p.size()));
    EXPECT_EQ(found, c.found);
  }
  // A PORT text longer than the 30 bytes read loses its CR LF and is not taken.
  Held h(segment("10.0.0.1", "192.0.2.21", 1, 1, "PORT 100,200,100,200,100,200 \r\n"), 0);
  char buf[sm::kFtpPortBuffer];
  const char* text = sm::ftp_find_port_cmd(h.d, 20, 20, uint32_t(h.bytes().size()), buf);
  // The finder still succeeds here and the refusal comes from the parser. The payload is 5 + 23 +
  // 1 + 2 = 31 bytes, so 30 bytes end at the CR and the LF is missing.
  ASSERT_NE(text, nullptr);
  sm::ftp_hostport hp;
  EXPECT_FALSE(sm::ftp_parse_port_crlf(text, &hp));
}

TEST(FtpFix, RewritesChangeLengthAndKeepChecksums) {
  struct Case {
    const char* payload;
    const char* to;
    // Selects the call: true replaces all six numbers, address and port, through a context; false
    // replaces the address alone and leaves the port text as it stands.
    bool hostport;
    uint16_t port;
    const char* expect;
    // Growth of the payload in bytes, negative when it shrinks. 1,0,0,5 has 7 characters and
    // 192,168,100,200 has 15, hence 8.
    int32_t change;
  } const cases[] = {
      {"PORT 1,0,0,5,4,1\r\n", "192.168.100.200", false, 0, "PORT 192,168,100,200,4,1\r\n", 8},
      {"PORT 192,168,100,200,4,1\r\n", "1.0.0.5", false, 0, "PORT 1,0,0,5,4,1\r\n", -8},
      {"PORT 10,0,0,5,4,1\r\n", "10.0.0.6", false, 0, "PORT 10,0,0,6,4,1\r\n", 0},
      {"227 Entering Passive Mode (10,0,0,5,4,1).\r\n", "203.0.113.1", true, 51000,
       "227 Entering Passive Mode (203,0,113,1,199,56).\r\n", 6},
  };
  for (const Case& c : cases) {
    for (const bool offload : {false, true}) {
      SCOPED_TRACE(std::string(c.payload) + (offload ? " with checksum offload" : ""));
      Bytes p = segment("10.0.0.5", "192.0.2.21", 1000, 1, c.payload);
      const std::string text = c.payload;
      // Payload offset of the first digit: just past the parenthesis in a 227 reply, or past the 5
      // characters of "PORT ".
      const size_t start = c.hostport ? text.find('(') + 1 : 5;
      sm::ftp_hostport hp;
      ASSERT_TRUE(sm::ftp_parse_hostport(text.c_str() + start, &hp));
      if (offload) {
        // The field holds only the pseudo-header sum, as a device completing it expects.
        const uint32_t sum = wire::load_be16(p.data() + 12) + wire::load_be16(p.data() + 14) +
                             wire::load_be16(p.data() + 16) + wire::load_be16(p.data() + 18) + 6 +
                             uint32_t(p.size() - 20);
        wire::store_be16(p.data() + 36, sm::in_cksum_fold(sum));
      }
      // The flag tells the rewrite which kind of checksum it finds in the field, a full one or
      // only the pseudo-header part.
      Held h(p, offload ? sm::kPktL4Cksum : 0);
      const uint32_t new_addr = ntohl(inet_addr(c.to));
      // No case expects 99, so the row with a change of 0 passes only if the call really writes
      // its result.
      int32_t change = 99;
      // The rewrite takes the old text by its end, as an offset from the start of the IP header,
      // and its length. The parser's offsets count from the first digit, so the 40 header bytes
      // and start are added.
      const uint32_t end = 40 + uint32_t(start) + (c.hostport ? hp.end : hp.addr_end);
      const uint32_t old_len = c.hostport ? hp.end : hp.addr_end;
      bool ok;
      if (c.hostport) {
        sm::fwproc_ctx ctx{};
        ctx.packet = h.d;
        ctx.log_threshold = 4;
        ok = sm::ftp_rewrite_hostport(&ctx, uint32_t(p.size()), new_addr, c.port, old_len, end, &change);
      } else {
        ok = sm::ftp_rewrite_addr(h.d, uint32_t(p.size()), new_addr, old_len, end, &change);
      }
      ASSERT_TRUE(ok);
      EXPECT_EQ(change, c.change);
      const Bytes after = h.bytes();
      EXPECT_EQ(payload_of(after), c.expect);
      EXPECT_EQ(wire::load_be16(after.data() + 2), after.size());
      // A negative change turns into a huge size_t, and the unsigned addition wraps back to the
      // right size: 66 bytes with -8 gives 58.
      EXPECT_EQ(after.size(), p.size() + size_t(int64_t(c.change)));
      if (offload) {
        EXPECT_EQ(sm::inet_cksum(after.data(), 20), 0);
        // The pseudo-header includes the TCP length, so even an offloaded packet needs its field
        // updated when the text changes size. The expected value is therefore built from the
        // packet after the rewrite.
        const uint32_t sum = wire::load_be16(after.data() + 12) + wire::load_be16(after.data() + 14) +
                             wire::load_be16(after.data() + 16) + wire::load_be16(after.data() + 18) + 6 +
                             uint32_t(after.size() - 20);
        EXPECT_EQ(wire::load_be16(after.data() + 36), sm::in_cksum_fold(sum));
      } else {
        EXPECT_TRUE(checksums_right(after));
      }
    }
  }
}

// A rewrite that would take the datagram past 65535 bytes is refused, the packet left as it was (the callers drop it).
TEST(FtpFix, RewritePastTheLargestDatagramIsRefused) {
  const std::string text = "PORT 10,0,0,7,156,65\r\n";
  // 10,0,0,7 becomes 203,0,113,7, which is 3 characters longer. 65532 + 3 = 65535 still fits the
  // 16-bit total length, while 65533 would give 65536.
  for (const uint32_t size : {65532u, 65533u, 65534u}) {
    SCOPED_TRACE(size);
    const Bytes p = segment("10.0.0.7", "198.51.100.9", 1000, 1, text + std::string(size - 40 - text.size(), 'x'));
    Held h(p, 0);
    sm::ftp_hostport hp;
    ASSERT_TRUE(sm::ftp_parse_hostport(text.c_str() + 5, &hp));
    int32_t change = 99;
    const bool ok = sm::ftp_rewrite_addr(h.d, uint32_t(p.size()), ntohl(inet_addr("203.0.113.7")), hp.addr_end,
                                         40 + 5 + hp.addr_end, &change);
    EXPECT_EQ(ok, size == 65532u);
    const Bytes after = h.bytes();
    EXPECT_EQ(wire::load_be16(after.data() + 2), after.size());
    EXPECT_TRUE(checksums_right(after));
    if (!ok) {
      // A refusal must report no growth, because a caller could otherwise shift sequence numbers
      // for bytes that were never added.
      EXPECT_EQ(change, 0);
      EXPECT_EQ(after, p);
    }
  }
}

namespace {

// One segment of a control connection between 10.0.0.5 (the local side) and 192.0.2.21, and the delta it gets.
struct SeqStep {
  const char* what;
  bool inbound;
  // Numbers as they arrive, before adjustment: outbound seq is in the local side's own count, and
  // inbound ack is in the peer's count, which includes the added bytes.
  uint32_t seq, ack;
  uint32_t length;
  // Used by outbound steps only; the inbound call takes no resize.
  int32_t resize;
  // What the call returns for this segment. A rewritten segment gets the delta from before its own
  // growth, since its first byte has not moved.
  uint32_t delta;
};

// The steps share the state in a, so their order is part of the test: each expected delta depends
// on the rewrites recorded earlier.
void run_seq_steps(sm::seq_adjust& a, std::initializer_list<SeqStep> steps) {
  for (const SeqStep& s : steps) {
    SCOPED_TRACE(s.what);
    const Bytes p = s.inbound ? segment("192.0.2.21", "10.0.0.5", s.seq, s.ack, std::string(s.length, 'x'))
                              : segment("10.0.0.5", "192.0.2.21", s.seq, s.ack, std::string(s.length, 'x'));
    const uint32_t delta = s.inbound ? sm::seq_adjust_in(&a, p.data() + 20)
                                     : sm::seq_adjust_out(&a, 20, uint32_t(p.size()), p.data() + 20, s.resize);
    EXPECT_EQ(delta, s.delta);
  }
}

// Starts the state from an outbound segment without payload, so the local side's numbering is
// known from seq at once. The last argument is true only where the first segment came from the
// peer.
void started_at(sm::seq_adjust& a, uint32_t seq) {
  const Bytes first = segment("10.0.0.5", "192.0.2.21", seq, 1, "");
  sm::seq_adjust_init(&a, first.data() + 20, false);
}

}  // namespace

// The delta of each segment after a PORT rewrite grew the local side's stream by 8 bytes at sequence 1020.
TEST(FtpFix, SequenceAdjustmentTable) {
  sm::seq_adjust a;
  started_at(a, 1000);
  // The PORT fills 1020 to 1038, so the next command starts at 1039 locally and at 1047 for the
  // peer. An ACK of 1047 therefore needs 8 taken off, while one of 1020 lies before the growth and
  // needs nothing.
  run_seq_steps(a, {
                       {"USER before the rewrite", false, 1000, 1, 20, 0, 0},
                       {"the rewritten PORT", false, 1020, 1, 19, 8, 0},
                       {"its retransmission keeps the old delta", false, 1020, 1, 19, 8, 0},
                       {"the next command", false, 1039, 1, 6, 0, 8},
                       {"an ACK of bytes before the PORT", true, 1, 1020, 0, 0, 0},
                       {"an ACK after it", true, 1, 1047, 0, 0, 8},
                       {"a bare ACK from us", false, 1045, 1, 0, 0, 8},
                       {"a retransmission from before the PORT", false, 1000, 1, 20, 0, 0},
                   });
}

// A rewritten PORT retransmitted with the next command joined to it is numbered as it was first sent and grows
// the stream once; with two rewrites in flight, the peer's acknowledgements are told apart at the second rewrite
// as the peer numbered it.
TEST(FtpFix, SequenceAdjustmentAcrossJoinedRetransmissionsAndTwoRewrites) {
  {
    SCOPED_TRACE("joined retransmission");
    sm::seq_adjust a;
    started_at(a, 1000);
    // The second send covers 1000 to 1031 and reports 8 again, but the total must stay 8 and not
    // reach 16. The peer's final ACK shows it: 1032 + 6 + 8 = 1046.
    run_seq_steps(a, {
                         {"the rewritten PORT, lost behind us", false, 1000, 1, 26, 8, 0},
                         {"resent with LIST joined, rewritten again", false, 1000, 1, 32, 8, 0},
                         {"the next command", false, 1032, 1, 6, 0, 8},
                         {"the peer's ACK of everything", true, 1, 1046, 0, 0, 8},
                     });
  }
  {
    SCOPED_TRACE("two rewrites");
    sm::seq_adjust a;
    started_at(a, 1000);
    // The second PORT starts at 1026 locally and at 1034 for the peer. Comparing the ACK of 1034
    // with 1026 would wrongly give 12; compared with 1034 it gives 8, which is 1026 again. The
    // last ACK is 1026 + 26 + 12 = 1064.
    run_seq_steps(a, {
                         {"the first PORT, +8", false, 1000, 1, 26, 8, 0},
                         {"the second PORT, +4", false, 1026, 1, 26, 4, 8},
                         {"the peer's ACK of the first", true, 1, 1034, 0, 0, 8},
                         {"the peer's ACK of the second", true, 1, 1064, 0, 0, 12},
                     });
  }
}

// A connection first seen by the client's SYN (no acknowledgement number): the local side's numbers start with its
// first segment, wherever they lie in the sequence space.
TEST(FtpFix, SequenceAdjustmentStartedByAClientsSyn) {
  // The starts cover a low number, one in the upper half where a signed comparison with zero goes
  // wrong, and one that wraps: 0xFFFFFFF0 + 48 is 0x20.
  for (const uint32_t isn : {0x00001000u, 0x90000000u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(isn);
    sm::seq_adjust a;
    Bytes syn = segment("192.0.2.9", "10.0.0.5", 7000, 0, "");
    // Leaves SYN as the only flag, so the header carries no valid acknowledgement from which the
    // local side's numbering could be taken.
    syn[33] = 0x02;
    sm::seq_adjust_init(&a, syn.data() + 20, true);
    const std::string reply(47, 'x');
    const Bytes synack = segment("10.0.0.5", "192.0.2.9", isn, 7001, "");
    EXPECT_EQ(sm::seq_adjust_out(&a, 20, uint32_t(synack.size()), synack.data() + 20, 0), 0u);
    // The SYN takes one sequence number, so data starts at isn + 1. These 47 bytes end at isn + 48
    // locally and, grown by 3, at isn + 51 for the client.
    const Bytes pasv = segment("10.0.0.5", "192.0.2.9", isn + 1, 7001, reply);
    EXPECT_EQ(sm::seq_adjust_out(&a, 20, uint32_t(pasv.size()), pasv.data() + 20, 3), 0u);
    const Bytes ack = segment("10.0.0.5", "192.0.2.9", isn + 48, 7009, "");
    EXPECT_EQ(sm::seq_adjust_out(&a, 20, uint32_t(ack.size()), ack.data() + 20, 0), 3u);
    const Bytes client = segment("192.0.2.9", "10.0.0.5", 7001, isn + 51, "TYPE I\r\n");
    EXPECT_EQ(sm::seq_adjust_in(&a, client.data() + 20), 3u);
  }
}

TEST(FtpFix, ApplyingADeltaKeepsTheChecksum) {
  for (const bool inbound : {false, true}) {
    SCOPED_TRACE(inbound ? "inbound" : "outbound");
    const Bytes p = segment("10.0.0.5", "192.0.2.21", 1000, 5000, "QUIT\r\n");
    // The received flag alone sets the direction here; the addresses are the same in both runs.
    Held h(p, inbound ? sm::kPktReceived : 0);
    sm::fwproc_ctx ctx{};
    ctx.packet = h.d;
    ctx.log_threshold = 4;
    ASSERT_TRUE(sm::seq_apply(&ctx, 8));
    const Bytes after = h.bytes();
    // Outbound, the delta is added to the sequence number; inbound, it is subtracted from the
    // acknowledgement, 5000 - 8 = 4992. The other field must stay as it was.
    EXPECT_EQ(wire::load_be32(after.data() + 24), inbound ? 1000u : 1008u);
    EXPECT_EQ(wire::load_be32(after.data() + 28), inbound ? 4992u : 5000u);
    EXPECT_TRUE(checksums_right(after));
  }
}

}  // namespace
