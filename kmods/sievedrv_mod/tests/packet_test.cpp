// Packet buffers, the Internet checksum and the ICMP-error selector.
#include <vt_test/depth.h>
#include <vt_test/private_root.h>
#include <vt_test/python.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/cksum.h"
#include "core/pkt.h"
#include "core/pkt_helpers.h"

namespace sm = sievedrv_mod;

namespace {

using Bytes = std::vector<uint8_t>;

// Reference: the sum of the bytes laid out contiguously, pairing from the first byte in memory order.
uint16_t reference(const Bytes& b) {
  // Each pair puts its first byte in the low half, so {0x01, 0x02, 0x03} sums to 0x0201 + 0x03 =
  // 0x0204. The 64-bit accumulator keeps every carry until the fold at the end.
  uint64_t s = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) s += uint32_t(b[i]) | uint32_t(b[i + 1]) << 8;
  // An odd last byte counts as the low half of a pair whose other byte is zero.
  if (b.size() & 1) s += b.back();
  return sm::in_cksum_fold(s);
}

// The length comes from the low nibble of the first byte, in 4-byte words, so that byte must
// already be set. Bytes 10 and 11 must be zero, or the old checksum would enter the sum.
uint16_t header_cksum(const uint8_t* ip) {
  Bytes h(ip, ip + (ip[0] & 15) * 4);
  return uint16_t(~reference(h));
}

// An IPv4 header of `total` bytes at `ip` with fragment word `frag`, checksum set.
void ip_header(uint8_t* ip, uint32_t total, uint16_t frag, uint8_t proto = 17, uint32_t ihl = 5) {
  // Clears the options as well when ihl is above 5, and leaves the checksum field zero for the sum
  // taken below.
  std::memset(ip, 0, ihl * 4);
  ip[0] = uint8_t(0x40 | ihl);
  ip[2] = uint8_t(total >> 8);
  ip[3] = uint8_t(total);
  ip[4] = 0x12;
  ip[5] = 0x34;
  ip[6] = uint8_t(frag >> 8);
  ip[7] = uint8_t(frag);
  ip[8] = 64;
  ip[9] = proto;
  const uint8_t src[] = {192, 0, 2, 1}, dst[] = {198, 51, 100, 7};
  std::memcpy(ip + 12, src, 4);
  std::memcpy(ip + 16, dst, 4);
  // Has to follow every other field, since the sum covers the whole header.
  const uint16_t c = header_cksum(ip);
  std::memcpy(ip + 10, &c, 2);  // memory order, as the sum was taken
}

// Two fragments: the first with `a` payload bytes (MF set), the second with `b` at offset a.
sm::pkt_seg* fragments(uint32_t a, uint32_t b, Bytes* payload) {
  // The second header's offset field counts units of 8 bytes, so `a` should be a multiple of 8:
  // 1480 becomes 185.
  payload->resize(a + b);
  // The step of 7 is odd, so any 256 consecutive bytes are all different and a small shift of the
  // payload shows up in a comparison.
  for (size_t i = 0; i < payload->size(); ++i) (*payload)[i] = uint8_t(i * 7 + 3);
  sm::pkt_seg *first = nullptr, *second = nullptr;
  // Only the first segment gets spare room in front and behind; the second is allocated with none.
  uint8_t* ip = sm::pkt_alloc(&first, 128, 14, 20 + a, 128);
  ip_header(ip, 20 + a, 0x2000);
  std::memcpy(ip + 20, payload->data(), a);
  ip = sm::pkt_alloc(&second, 0, 0, 20 + b, 0);
  ip_header(ip, 20 + b, uint16_t(a / 8));
  std::memcpy(ip + 20, payload->data() + a, b);
  // The chain belongs to the caller, which releases it with one pkt_free on the head.
  first->next = second;
  return first;
}

// Checks the partial sum on fixed vectors, then on random data at even and odd addresses, because
// the caller of in_cksum_add has to undo the byte swap of an odd start.
TEST(Checksum, InCksumAddCases) {
  struct Case {
    Bytes bytes;
    uint16_t folded;  // after folding, in memory order
  };
  // RFC 1071 section 3: 00 01 f2 03 f4 f5 f6 f7 sums to 0xddf2 in network order.
  const Case cases[] = {
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0xf2dd},
      {{0x01, 0x02, 0x03}, 0x0204},
      {{}, 0},
      {{0xff, 0xff, 0xff, 0xff}, 0xffff},
  };
  // First case in memory order: 0x0100 + 0x03f2 + 0xf5f4 + 0xf7f6 = 0x1f2dc, and folding the carry
  // back gives 0xf2dd, the byte-swapped form of the RFC's 0xddf2. In the last case 0x1fffe folds
  // to 0xffff and not to zero.
  for (const auto& c : cases) EXPECT_EQ(sm::in_cksum_fold(sm::in_cksum_add(c.bytes.data(), c.bytes.size())), c.folded);
  alignas(4) const uint8_t three[4] = {1, 2, 3, 0};
  EXPECT_EQ(sm::in_cksum_add(three, 3), 0x0204u);
  EXPECT_EQ(sm::in_cksum_add(three, 0), 0u);
  // From an odd address the partial sum is byte-swapped.
  alignas(4) const uint8_t odd[8] = {0, 0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6};
  // Seven bytes whose contiguous sum is 0xfbdc; read from an odd address they fold to 0xdcfb, and
  // swapping the two halves restores the reference.
  const uint16_t s = sm::in_cksum_fold(sm::in_cksum_add(odd + 1, 7));
  EXPECT_EQ(uint16_t(s << 8 | s >> 8), reference(Bytes(odd + 1, odd + 8)));
  // Random buffers at every alignment against the reference.
  std::mt19937 rng(7);
  for (size_t n = 0; n < vt_test::cases(2000); ++n) {
    Bytes b(rng() % 300 + 1);
    for (auto& x : b) x = uint8_t(rng());
    // The extra leading byte moves the copy to an address of the other parity while its contents
    // stay the same.
    Bytes shifted(b.size() + 1);
    std::memcpy(shifted.data() + 1, b.data(), b.size());
    const uint16_t even = sm::in_cksum_fold(sm::in_cksum_add(b.data(), b.size()));
    uint16_t oddsum = sm::in_cksum_fold(sm::in_cksum_add(shifted.data() + 1, b.size()));
    // The real address decides whether to swap, so the check doesn't depend on how the vector's
    // storage happens to be aligned.
    if (reinterpret_cast<uintptr_t>(shifted.data() + 1) & 1) oddsum = uint16_t(oddsum << 8 | oddsum >> 8);
    ASSERT_EQ(even, reference(b));
    ASSERT_EQ(oddsum, reference(b));
  }
}

// The full checksum at every alignment, and the incremental updates against a recomputation.
TEST(Checksum, FullAndIncrementalAgree) {
  // Here the first byte of a pair is the high half, as in network order, and an odd last byte is a
  // high half too. The result is complemented, so it is the checksum as a number, to be stored
  // high byte first.
  auto be_reference = [](const uint8_t* p, size_t n) {
    uint64_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1) s += uint32_t(p[n - 1]) << 8;
    return uint16_t(~sm::in_cksum_fold(s));
  };
  // The empty sum is 0 and its complement 0xFFFF; with length zero a null pointer is accepted.
  EXPECT_EQ(sm::inet_cksum(nullptr, 0), 0xFFFF);
  std::mt19937 rng(11);
  for (size_t n = 0; n < vt_test::cases(2000); ++n) {
    // At least 24 bytes, so that the words changed below, up to offset 15, exist in each buffer.
    Bytes b(rng() % 200 + 24);
    for (auto& x : b) x = uint8_t(rng());
    Bytes shifted(b.size() + 1);
    std::memcpy(shifted.data() + 1, b.data(), b.size());
    const uint16_t full = be_reference(b.data(), b.size());
    ASSERT_EQ(sm::inet_cksum(b.data(), uint32_t(b.size())), full);
    // Unlike in_cksum_add, inet_cksum gives the same value from an odd address, with no swap left
    // to the caller.
    ASSERT_EQ(sm::inet_cksum(shifted.data() + 1, uint32_t(b.size())), full);
    // The sum with the checksum stored at 10 is zero: change words and update.
    Bytes c = b;
    c[10] = c[11] = 0;
    const uint16_t ck = be_reference(c.data(), c.size());
    c[10] = uint8_t(ck >> 8);
    c[11] = uint8_t(ck);
    // The old word must be read before it is overwritten, because the incremental update works
    // from the old and the new value and not from the data.
    const uint16_t word = uint16_t(c[2] << 8 | c[3]);
    const uint16_t now = uint16_t(rng());
    c[2] = uint8_t(now >> 8);
    c[3] = uint8_t(now);
    // Patches the checksum at offset 10 in place, which is why it is read back afterwards as
    // `stored`.
    sm::ip_cksum_update(c.data(), word, now);
    const uint8_t addr[4] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    const uint16_t stored = uint16_t(c[10] << 8 | c[11]);
    // This update returns the new checksum instead of storing it. It reads the old four bytes
    // through its second argument, so it must run before the new address is copied over them.
    // Starting from `stored` chains it onto the first update.
    const uint16_t updated = sm::cksum_update32(stored, c.data() + 12, addr);
    std::memcpy(c.data() + 12, addr, 4);
    c[10] = uint8_t(updated >> 8);
    c[11] = uint8_t(updated);
    Bytes check = c;
    check[10] = check[11] = 0;
    const uint16_t want = be_reference(check.data(), check.size());
    // RFC 1624 gives the recomputed value but for the two forms of zero.
    if (want != 0 && want != 0xFFFF) {
      ASSERT_EQ(updated, want);
    }
  }
}

TEST(PacketBuffers, AllocCopyAndSumAcrossFragments) {
  sm::pkt_seg* s = nullptr;
  uint8_t* ip = sm::pkt_alloc(&s, 128, 14, 60, 128);
  ASSERT_TRUE(ip);
  // 128 + 14 = 142 is not a multiple of 4, but 130 + 14 = 144 is: two bytes of padding keep the IP
  // header aligned behind a 14-byte link header.
  EXPECT_EQ(s->headroom, 130u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ip) % 4, reinterpret_cast<uintptr_t>(s->data()) % 4);
  EXPECT_EQ((ip - s->data()) % 4, 0);
  sm::pkt_free(s);

  Bytes payload;
  sm::pkt_seg* p = fragments(1480, 520, &payload);
  // 20 + 1480 + 520: the header of the second fragment isn't counted. Offsets given to pkt_copy
  // and pkt_cksum run over this joined view.
  ASSERT_EQ(sm::pkt_length(p), 2020u);
  // Ten bytes across the two fragments: the end of the first, the start of the second's payload.
  uint8_t ten[10];
  // Offset 1495 leaves 5 bytes in the first segment, which ends at 1500, and the other 5 come from
  // just after the second header. The last argument is 0 to read and 1 to write.
  ASSERT_TRUE(sm::pkt_copy(p, 20 + 1475, ten, 10, 0));
  EXPECT_EQ(Bytes(ten, ten + 10), Bytes(payload.begin() + 1475, payload.begin() + 1485));
  // 2015 + 10 is 5 past the end, and a range that doesn't fit is refused.
  EXPECT_FALSE(sm::pkt_copy(p, 2015, ten, 10, 0));
  // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10, which would look like a valid end, so the range
  // check must not rely on that sum.
  EXPECT_FALSE(sm::pkt_copy(p, 0xFFFFFFF0, ten, 0x20, 0));
  // Writes land in the right fragment too.
  const uint8_t mark[4] = {0xde, 0xad, 0xbe, 0xef};
  // Two bytes land in each fragment. The cast is needed because one pointer parameter serves both
  // directions.
  ASSERT_TRUE(sm::pkt_copy(p, 20 + 1478, const_cast<uint8_t*>(mark), 4, 1));
  std::memcpy(payload.data() + 1478, mark, 4);

  // Sums from odd and even offsets in either segment equal the contiguous sum.
  Bytes flat(2020);
  ASSERT_TRUE(sm::pkt_copy(p, 0, flat.data(), 2020, 0));
  std::mt19937 rng(11);
  for (size_t n = 0; n < vt_test::cases(3000); ++n) {
    const uint32_t off = rng() % 2020;
    // The + 1 lets a range reach exactly to the end of the packet, and also lets it be empty.
    const uint32_t len = rng() % (2020 - off + 1);
    uint32_t sum = 0;
    ASSERT_TRUE(sm::pkt_cksum(p, off, len, &sum));
    // No swap is needed here: pkt_cksum pairs from `off` even when the range starts on an odd byte
    // or the second segment begins in the middle of a pair.
    ASSERT_EQ(sm::in_cksum_fold(sum), reference(Bytes(flat.begin() + off, flat.begin() + off + len)))
        << off << " " << len;
  }
  uint32_t sum = 0;
  // Starts one byte into the second payload, so the first segment contributes nothing; the next
  // range ends at 2021, one byte too far.
  EXPECT_TRUE(sm::pkt_cksum(p, 1501, 301, &sum));
  EXPECT_FALSE(sm::pkt_cksum(p, 2000, 21, &sum));
  sm::pkt_free(p);
}

TEST(PacketBuffers, PullupJoinsFragmentsIntoAValidDatagram) {
  Bytes payload;
  sm::pkt_seg* p = fragments(1480, 520, &payload);
  sm::pkt_seg* single = nullptr;
  sm::pkt_alloc(&single, 0, 0, 40, 0);
  ip_header(single->ip(), 40, 0);
  // An unfragmented packet gives null although it holds more than the 20 bytes asked for. The
  // segment stays with the caller, who still frees it.
  EXPECT_EQ(sm::pkt_pullup(&single, 20, false), nullptr);
  sm::pkt_free(single);
  // One byte more than the chain holds: refused, with the chain left intact for the next call.
  EXPECT_EQ(sm::pkt_pullup(&p, 2021, false), nullptr);
  // Asking for 20 bytes still joins the entire chain, and `p` is updated to the single segment
  // that results.
  uint8_t* ip = sm::pkt_pullup(&p, 20, false);
  ASSERT_TRUE(ip);
  EXPECT_EQ(p->next, nullptr);
  EXPECT_EQ(p->ip_len, 2020u);
  EXPECT_EQ(ip[2] << 8 | ip[3], 2020);
  // 0x3F covers the more-fragments bit and the upper five bits of the offset; the don't-fragment
  // bit is left out of the check.
  EXPECT_EQ(ip[6] & 0x3F, 0);
  EXPECT_EQ(ip[7], 0);
  EXPECT_EQ(reference(Bytes(ip, ip + 20)), 0xFFFF);  // the header sums to all ones
  EXPECT_EQ(Bytes(ip + 20, ip + 2020), payload);

  // An independent reader of IPv4: scapy parses the datagram and checks length and checksum.
  const std::string py = vt_test::python();
  // Runs only where a Python with scapy is found; elsewhere the checks above stand alone.
  if (!py.empty() && std::system((py + " -c 'import scapy' 2>/dev/null").c_str()) == 0) {
    const std::string file = "/tmp/pullup_" + std::to_string(getpid()) + ".bin";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before Python opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(ip), 2020);
    // The script is passed to the shell inside double quotes, so it must not contain a double
    // quote, a dollar sign or a backtick. Deleting chksum makes scapy compute it afresh when the
    // packet is rebuilt.
    const std::string script =
        "import sys\n"
        "from scapy.all import IP, raw\n"
        "d = open(sys.argv[1], 'rb').read()\n"
        "p = IP(d)\n"
        "c = p.chksum; del p.chksum\n"
        "q = IP(raw(p))\n"
        "assert p.len == 2020 and len(d) == 2020 and p.flags == 0 and p.frag == 0, p.summary()\n"
        "assert q.chksum == c, (hex(q.chksum), hex(c))\n"
        "assert len(p.payload) == 2000\n";
    const std::string cmd = py + " -c \"" + script + "\" " + file;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::remove(file.c_str());
  }
  sm::pkt_free(p);
}

TEST(PacketBuffers, RoomTrimAndMakeRoom) {
  sm::pkt_seg* s = nullptr;
  uint8_t* ip = sm::pkt_alloc(&s, 128, 14, 100, 128);
  ip_header(ip, 100, 0);
  // Each payload byte holds its own offset, so the checks below can tell where it moved.
  for (int i = 20; i < 100; ++i) ip[i] = uint8_t(i);
  // Marks the 14 link-header bytes, which have to travel with the IP header whenever it moves.
  std::memset(ip - 14, 0xAA, 14);
  sm::pkt_seg* before = s;
  // 8 front bytes after a 20-byte header and 16 tail bytes fit the room.
  uint8_t* n = sm::pkt_open_room(&s, 20, 8, 16);
  ASSERT_TRUE(n);
  EXPECT_EQ(s, before);
  EXPECT_EQ(s->ip_len, 124u);
  EXPECT_EQ(n[-1], 0xAA);
  EXPECT_EQ(n[0], 0x45);
  EXPECT_EQ(n[28], 20);
  EXPECT_EQ(n[28 + 79], 99);
  // More front room than the headroom holds: a new segment.
  n = sm::pkt_open_room(&s, 20, 400, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(s->ip_len, 524u);
  EXPECT_EQ(n[-14], 0xAA);
  EXPECT_EQ(n[20 + 400 + 8], 20);
  EXPECT_EQ(n[20 + 400 + 8 + 79], 99);
  // A header longer than the 524-byte packet and a cut larger than it are both refused, and the
  // segment stays usable.
  EXPECT_EQ(sm::pkt_open_room(&s, 600, 0, 0), nullptr);
  EXPECT_EQ(sm::pkt_open_room(&s, 20, 0, -600), nullptr);
  // A negative tail cuts the packet.
  n = sm::pkt_make_room(&s, 20, 0, -24, false);
  ASSERT_TRUE(n);
  EXPECT_EQ(s->ip_len, 500u);
  sm::pkt_free(s);

  Bytes payload;
  sm::pkt_seg* p = fragments(1480, 520, &payload);
  // Trimming can't lengthen: 3000 exceeds the 2020 bytes present.
  EXPECT_EQ(sm::pkt_trim(p, 3000), nullptr);
  // The first segment holds 1500 bytes, so 1600 keeps 100 of the second's payload. The return
  // value is the segment where the packet now ends.
  sm::pkt_seg* last = sm::pkt_trim(p, 1600);
  ASSERT_EQ(last, p->next);
  EXPECT_EQ(sm::pkt_length(p), 1600u);
  last = sm::pkt_trim(p, 1000);
  EXPECT_EQ(last, p);
  EXPECT_EQ(p->next, nullptr);
  EXPECT_EQ(p->ip_len, 1000u);
  sm::pkt_free(p);

  p = fragments(1480, 520, &payload);
  // A fragmented packet is joined before the room is opened: 2020 + 8 + 4 = 2032, with the payload
  // at 20 + 8.
  n = sm::pkt_make_room(&p, 20, 8, 4, false);
  ASSERT_TRUE(n);
  EXPECT_EQ(p->next, nullptr);
  EXPECT_EQ(p->ip_len, 2032u);
  EXPECT_EQ(Bytes(n + 28, n + 28 + 2000), payload);
  sm::pkt_free(p);
}

TEST(IcmpErrorSelector, QuotedPacketCases) {
  struct Case {
    const char* what;
    uint8_t proto;
    uint32_t quoted_ihl;
    // Must hold exactly the 8 bytes that are copied behind the quoted header.
    Bytes l4;
    bool received;
    bool truncate;
    int ok;
    // Compared only when ok is nonzero. A port value carries the protocol in its top byte; for
    // ICMP, the type sits in bits 16 to 23 and an echo's identifier in the low half.
    sm::pkt_selector sel;
  };
  // The source and destination that ip_header writes, as host-order numbers.
  const uint32_t a = 0xC0000201, b = 0xC6336407;
  const Case cases[] = {
      {"udp",
       17,
       5,
       {0x12, 0x34, 0x00, 0x35, 0, 0, 0, 0},
       true,
       false,
       1,
       {a, 17u << 24 | 0x1234, b, 17u << 24 | 0x35}},
      {"tcp in an error this host sends",
       6,
       5,
       {0x12, 0x34, 0x01, 0xBB, 0, 0, 0, 0},
       false,
       false,
       1,
       {b, 6u << 24 | 0x1BB, a, 6u << 24 | 0x1234}},
      {"tcp with options",
       6,
       7,
       {0x00, 0x50, 0x01, 0xBB, 0, 0, 0, 0},
       true,
       false,
       1,
       {a, 6u << 24 | 0x50, b, 6u << 24 | 0x1BB}},
      {"echo request",
       1,
       5,
       {8, 0, 0xFF, 0xFF, 0x01, 0x02, 0, 1},
       true,
       false,
       1,
       {a, 1u << 24 | 8u << 16 | 0x0102, b, 1u << 24 | 8u << 16 | 0x0102}},
      {"echo reply",
       1,
       5,
       {0, 0, 0xFF, 0xFF, 0x01, 0x02, 0, 1},
       true,
       false,
       1,
       {a, 1u << 24 | 0x0102, b, 1u << 24 | 0x0102}},
      {"other icmp",
       1,
       5,
       {3, 4, 0, 0, 0, 0, 0, 0},
       true,
       false,
       1,
       {a, 1u << 24 | 3u << 16 | 4u << 8, b, 1u << 24 | 3u << 16 | 4u << 8}},
      {"other protocol", 50, 5, {1, 2, 3, 4, 5, 6, 7, 8}, true, false, 1, {a, 50u << 24, b, 50u << 24}},
      {"too short", 17, 5, {1, 2, 3, 4, 5, 6, 7, 8}, true, true, 0, {}},
      {"options too short", 6, 7, {1, 2, 3, 4, 5, 6, 7, 8}, true, true, 0, {}},
  };
  for (const auto& c : cases) {
    const uint32_t qlen = c.quoted_ihl * 4 + 8;
    // For the UDP case 20 + 8 + 28 = 56. Truncation takes one byte off the end, leaving 7 of the 8
    // transport bytes, which must be refused.
    const uint32_t total = 20 + 8 + qlen - (c.truncate ? 1 : 0);
    // Outer header in the first fragment, ICMP and quoted packet split over two segments.
    sm::pkt_seg *first = nullptr, *second = nullptr;
    // 30 bytes hold the outer header, the 8 ICMP bytes and 2 bytes of the quoted header, so the
    // selector has to read that header across the segment boundary.
    uint8_t* ip = sm::pkt_alloc(&first, 0, 0, 30, 0);
    Bytes body(8 + qlen);
    body[0] = 3;
    ip_header(body.data() + 8, qlen, 0, c.proto, c.quoted_ihl);
    std::memcpy(body.data() + 8 + c.quoted_ihl * 4, c.l4.data(), 8);
    // Built whole and shortened afterwards, so a truncated case loses just its last byte.
    body.resize(total - 20);
    ip_header(ip, 30, 0x2000, 1);
    std::memcpy(ip + 20, body.data(), 10);
    uint8_t* ip2 = sm::pkt_alloc(&second, 0, 0, 20 + uint32_t(body.size()) - 10, 0);
    ip_header(ip2, 20 + uint32_t(body.size()) - 10, 10 / 8, 1);
    std::memcpy(ip2 + 20, body.data() + 10, body.size() - 10);
    first->next = second;
    // The flag decides which end is local: in a received error the quoted packet was sent by this
    // host, so its source is local; in an error this host sends, its destination is.
    sm::pkt_desc d{first, c.received ? sm::kPktReceived : 0u};
    sm::pkt_selector sel{};
    EXPECT_EQ(sm::icmp_error_inner_selector(&d, ip, &sel), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(sel.local_addr, c.sel.local_addr) << c.what;
      EXPECT_EQ(sel.local_port, c.sel.local_port) << c.what;
      EXPECT_EQ(sel.remote_addr, c.sel.remote_addr) << c.what;
      EXPECT_EQ(sel.remote_port, c.sel.remote_port) << c.what;
    }
    sm::pkt_free(first);
  }
}

}  // namespace
