/*
 * Sends IPv4 packets to the host's stack through a TUN device, with one writev for a lone packet
 * or a whole run of TCP segments. TunWriter::write walks the batch: tcp_run_length decides how
 * many packets from the current one go together, joined_head builds one header for them, and the
 * payloads are gathered from the packets' own memory. The run rules carry the safety of the later
 * steps, since joined_head and write trust the sizes without checking them again. The descriptor
 * is a plain member, so open and close must not overlap a write on another thread.
 */
#include "tun_writer.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <wire/bytes.h>

#include "ip_sum.h"

namespace kapi {

namespace {

constexpr uint32_t kMaxIp = 65535;
constexpr uint8_t kAck = 0x10, kPsh = 0x08;

struct Segment {
  uint32_t ip_len = 0, hl = 0, th = 0, payload = 0, seq = 0;
  uint8_t flags = 0;
};

// The parts of a plain TCP segment that decide whether it may join others; false for anything else.
bool tcp_segment(const PacketView& p, Segment* s) {
  const uint8_t* ip = p.data;
  // 40 bytes cover the fixed IP and TCP headers read below; 0x45 means IPv4 without options, so
  // TCP starts at byte 20.
  if (p.length < 40 || ip[0] != 0x45 || ip[9] != 6) return false;
  s->ip_len = wire::load_be16(ip + 2);
  // The mask keeps the more-fragments bit and the offset but drops DF, so fragments are refused
  // and DF is left to same_header.
  if (s->ip_len != p.length || (wire::load_be16(ip + 6) & 0x3FFF) != 0) return false;
  s->hl = 20;
  s->th = (ip[32] >> 4) * 4u;
  if (s->th < 20 || s->hl + s->th > s->ip_len) return false;
  s->payload = s->ip_len - s->hl - s->th;
  s->seq = wire::load_be32(ip + 24);
  s->flags = ip[33];
  // Only ACK, with or without PSH, passes: SYN, FIN, RST or URG must reach the stack in a segment
  // of its own.
  if (s->payload == 0 || (s->flags & ~kPsh) != kAck) return false;
  // The joined segment goes up as checked: each part's own checksum must hold.
  return ip_sum_fold(ip_sum_add(ip + 20, s->ip_len - 20, pseudo_sum(ip, s->ip_len - 20))) == 0xFFFF;
}

// Everything but the lengths, identification, checksums and sequence number must be the same: addresses, ports,
// TOS, DF, TTL, acknowledgement, window and every option.
bool same_header(const PacketView& a, const PacketView& b, const Segment& sa, const Segment& sb) {
  const uint8_t *x = a.data, *y = b.data;
  // The last compare starts at the urgent pointer (byte 38) and runs to the end of the options:
  // with th = 32 that is 14 bytes, 2 plus 12.
  return sa.th == sb.th && x[1] == y[1] && x[6] == y[6] && x[8] == y[8] && std::memcmp(x + 12, y + 12, 8) == 0 &&
         std::memcmp(x + 20, y + 20, 4) == 0 && std::memcmp(x + 28, y + 28, 4) == 0 &&
         std::memcmp(x + 34, y + 34, 2) == 0 && std::memcmp(x + 38, y + 38, sa.th - 18) == 0;
}

}  // namespace

size_t tcp_run_length(const PacketView* packets, size_t count, size_t at) {
  Segment first;
  if (at >= count || !tcp_segment(packets[at], &first) || (first.flags & kPsh)) return at < count ? 1 : 0;
  // Unsigned arithmetic lets next wrap past 2^32 just as TCP sequence numbers do.
  uint32_t total = first.ip_len, next = first.seq + first.payload;
  size_t n = 1;
  while (at + n < count && n < kMaxJoined) {
    Segment s;
    const PacketView& p = packets[at + n];
    if (!tcp_segment(p, &s) || !same_header(packets[at], p, first, s) || s.seq != next || s.payload > first.payload ||
        total + s.payload > kMaxIp)
      break;
    // Only the payload is added, as the headers go up once: payloads of 1000, 1000 and 300 behind
    // 52 header bytes give 1052, 2052, then 2352.
    total += s.payload;
    next += s.payload;
    ++n;
    // A shorter segment or a push ends the run.
    if (s.payload < first.payload || (s.flags & kPsh)) break;
  }
  return n;
}

size_t joined_head(const PacketView* run, size_t n, uint8_t* head) {
  const uint8_t* ip = run[0].data;
  const uint32_t th = (ip[32] >> 4) * 4u, hdrs = 20 + th;
  uint32_t payload = 0;
  for (size_t i = 0; i < n; ++i) payload += run[i].length - hdrs;
  const uint32_t total = hdrs + payload;
  VnetHeader v;
  v.flags = kVnetNeedsCsum;
  v.gso_type = kVnetGsoTcpv4;
  v.hdr_len = uint16_t(hdrs);
  // The first segment's payload is the size of every part but the last, which may be shorter.
  v.gso_size = uint16_t(run[0].length - hdrs);
  v.csum_start = 20;
  v.csum_offset = 16;
  std::memcpy(head, &v, sizeof(v));
  uint8_t* h = head + sizeof(v);
  std::memcpy(h, ip, hdrs);
  wire::store_be16(h + 2, uint16_t(total));
  // The copied checksum must be zero before summing, or it would count towards the new one.
  h[10] = h[11] = 0;
  wire::store_be16(h + 10, header_sum(h, 20));
  // The flags of the last segment (its PSH), and the checksum left for the stack to finish from the pseudo-header.
  h[33] = run[n - 1].data[33];
  wire::store_be16(h + 36, pseudo_sum(h, total - 20));
  return sizeof(v) + hdrs;
}

TunWriter::~TunWriter() { close(); }

bool TunWriter::open(const std::string& name, std::string* error) {
  close();
  fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) {
    if (error) *error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
    return false;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  // At most 15 characters are copied, and the zeroed ifr supplies the terminator.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int size = sizeof(VnetHeader);
  if (ioctl(fd_, TUNSETIFF, &ifr) < 0 || ioctl(fd_, TUNSETVNETHDRSZ, &size) < 0) {
    // The reason is built before close(), which could change errno.
    if (error) *error = "cannot make the TUN device " + name + ": " + std::strerror(errno);
    close();
    return false;
  }
  return true;
}

void TunWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TunWriter::write(const PacketView* packets, size_t count) {
  if (fd_ < 0) return false;
  bool ok = true;
  static const VnetHeader kPlain{};
  uint8_t head[kMaxJoinedHead];
  iovec iov[kMaxJoined + 1];
  for (size_t at = 0; at < count;) {
    // At least 1 here, because at < count, so the loop moves on each time.
    const size_t n = tcp_run_length(packets, count, at);
    int parts = 0;
    size_t expect = 0;
    if (n == 1) {
      iov[parts++] = {const_cast<VnetHeader*>(&kPlain), sizeof(kPlain)};
      iov[parts++] = {const_cast<uint8_t*>(packets[at].data), packets[at].length};
      expect = sizeof(kPlain) + packets[at].length;
    } else {
      const size_t head_len = joined_head(packets + at, n, head);
      const size_t hdrs = head_len - sizeof(VnetHeader);
      iov[parts++] = {head, head_len};
      expect = head_len;
      for (size_t i = 0; i < n; ++i) {
        // One header length fits the whole run, since same_header demands equal TCP header
        // lengths.
        iov[parts++] = {const_cast<uint8_t*>(packets[at + i].data) + hdrs, packets[at + i].length - hdrs};
        expect += packets[at + i].length - hdrs;
      }
      joined_.fetch_add(n, std::memory_order_relaxed);
    }
    ssize_t w;
    while ((w = writev(fd_, iov, parts)) < 0 && errno == EINTR) {}
    // A failed or short write is remembered, but the packets after it are still tried.
    ok = w == ssize_t(expect) && ok;
    writes_.fetch_add(1, std::memory_order_relaxed);
    at += n;
  }
  return ok;
}

}  // namespace kapi
