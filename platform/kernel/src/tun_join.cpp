#include <kernel/tun_join.h>

#include <endian.h>
#include <sys/uio.h>

#include <cstring>

#include <wire/bytes.h>

namespace kapi {

namespace {

constexpr uint32_t kMaxRun = 64;

// The virtio-net header before each packet (the system's header does not compile as C++); little-endian.
struct VnetHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t kNeedsCsum = 1, kGsoTcp4 = 1;
constexpr uint8_t kAck = 0x10, kPsh = 0x08;

struct Tcp {
  uint32_t ihl = 0, thl = 0, data = 0;
};

// The header lengths of a whole IPv4 TCP segment with data that no fragment bits cut; false for anything else.
bool tcp_of(const KPacketOut& p, Tcp* t) {
  const uint8_t* ip = p.data;
  if (p.length < 40 || (ip[0] >> 4) != 4 || ip[9] != 6 || (wire::load_be16(ip + 6) & 0x3FFF)) return false;
  t->ihl = (ip[0] & 0xFu) * 4;
  if (t->ihl < 20 || wire::load_be16(ip + 2) != p.length || p.length < t->ihl + 20) return false;
  t->thl = (ip[t->ihl + 12] >> 4) * 4u;
  if (t->thl < 20 || p.length < t->ihl + t->thl) return false;
  t->data = p.length - t->ihl - t->thl;
  return t->data > 0;
}

// One's-complement sum of the pseudo-header and the segment; 0xFFFF when its checksum is right.
uint32_t tcp_sum(const uint8_t* ip, uint32_t ihl, uint32_t tcp_len) {
  uint64_t sum = uint64_t(wire::load_be16(ip + 12)) + wire::load_be16(ip + 14) + wire::load_be16(ip + 16) +
                 wire::load_be16(ip + 18) + 6 + tcp_len;
  const uint8_t* t = ip + ihl;
  uint32_t i = 0;
  for (; i + 1 < tcp_len; i += 2) sum += wire::load_be16(t + i);
  if (i < tcp_len) sum += uint32_t(t[i]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint32_t(sum);
}

uint16_t fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

bool write_all(int fd, iovec* iov, int n, size_t total) { return writev(fd, iov, n) == ssize_t(total); }

}  // namespace

bool tun_segment_continues(const KPacketOut& last, const KPacketOut& next, uint32_t mss) {
  Tcp a, b;
  if (!tcp_of(last, &a) || !tcp_of(next, &b) || a.ihl != 20 || b.ihl != 20 || a.thl != b.thl) return false;
  const uint8_t *x = last.data, *y = next.data;
  // Only a full segment with nothing but ACK is followed; the next one may end the run with PSH.
  if (a.data != mss || b.data > mss || x[20 + 13] != kAck || (y[20 + 13] & ~kPsh) != kAck) return false;
  // The same addresses, type of service, DF and TTL; the same ports, acknowledgement, window and options.
  if (std::memcmp(x + 12, y + 12, 8) != 0 || x[1] != y[1] || x[6] != y[6] || x[8] != y[8]) return false;
  if (std::memcmp(x + 20, y + 20, 4) != 0 || std::memcmp(x + 28, y + 28, 4) != 0 ||
      std::memcmp(x + 34, y + 34, 2) != 0 || std::memcmp(x + 40, y + 40, a.thl - 20) != 0)
    return false;
  return wire::load_be32(x + 24) + a.data == wire::load_be32(y + 24);
}

bool tun_write_joined(int fd, const KPacketOut* packets, uint32_t count, TunWriteCount* counted) {
  bool ok = true;
  for (uint32_t at = 0; at < count;) {
    // The longest run from here whose segments' checksums are right (the stack checks none of a joined run).
    uint32_t n = 1;
    Tcp first;
    if (tcp_of(packets[at], &first) && first.ihl == 20 &&
        tcp_sum(packets[at].data, 20, packets[at].length - 20) == 0xFFFF) {
      uint32_t total = packets[at].length;
      while (n < kMaxRun && at + n < count && total + packets[at + n].length - 20 - first.thl <= 0xFFFF &&
             tun_segment_continues(packets[at + n - 1], packets[at + n], first.data) &&
             tcp_sum(packets[at + n].data, 20, packets[at + n].length - 20) == 0xFFFF) {
        total += packets[at + n].length - 20 - first.thl;
        ++n;
      }
    }
    VnetHeader vh{};
    iovec iov[kMaxRun + 2];
    bool written;
    if (n == 1) {
      iov[0] = {&vh, sizeof(vh)};
      iov[1] = {const_cast<uint8_t*>(packets[at].data), packets[at].length};
      written = write_all(fd, iov, 2, sizeof(vh) + packets[at].length);
    } else {
      // One header for the run, its length and flags those of the whole; the checksum left as a device leaves
      // it (the pseudo-header's sum), so that the stack takes the data as checked.
      const uint32_t hl = 20 + first.thl;
      uint8_t head[20 + 60];
      std::memcpy(head, packets[at].data, hl);
      uint32_t total = hl;
      for (uint32_t i = 0; i < n; ++i) total += packets[at + i].length - hl;
      wire::store_be16(head + 2, uint16_t(total));
      head[10] = head[11] = 0;
      uint64_t s = 0;
      for (uint32_t i = 0; i < 20; i += 2) s += wire::load_be16(head + i);
      wire::store_be16(head + 10, uint16_t(~fold(s)));
      head[20 + 13] = packets[at + n - 1].data[20 + 13];
      const uint32_t tcp_len = total - 20;
      const uint64_t pseudo = uint64_t(wire::load_be16(head + 12)) + wire::load_be16(head + 14) +
                              wire::load_be16(head + 16) + wire::load_be16(head + 18) + 6 + tcp_len;
      wire::store_be16(head + 20 + 16, fold(pseudo));
      vh.flags = kNeedsCsum;
      vh.gso_type = kGsoTcp4;
      // Little-endian fields (the device is set so).
      vh.hdr_len = htole16(uint16_t(hl));
      vh.gso_size = htole16(uint16_t(first.data));
      vh.csum_start = htole16(20);
      vh.csum_offset = htole16(16);
      iov[0] = {&vh, sizeof(vh)};
      iov[1] = {head, hl};
      for (uint32_t i = 0; i < n; ++i)
        iov[2 + i] = {const_cast<uint8_t*>(packets[at + i].data + hl), packets[at + i].length - hl};
      written = write_all(fd, iov, int(n + 2), sizeof(vh) + total);
    }
    if (written) counted->packets += n;
    ok = ok && written;
    ++counted->writes;
    at += n;
  }
  return ok;
}

}  // namespace kapi
