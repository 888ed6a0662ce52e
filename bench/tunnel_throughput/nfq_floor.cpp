// The floor a netfilter queue sets: the least a reader can do with every packet, read it and give it back with
// its bytes (what an engine that changes packets must do), on one queue. Run in a namespace whose packets the
// caller queues to QUEUE; --gso asks the kernel for large segments as they are (no segmenting before the queue).
//   nfq_floor QUEUE [--gso]       (until SIGTERM or SIGINT; prints "packets bytes" at the end)
// The C library's address types first: the kernel's headers then leave them alone.
#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;
uint64_t g_packets = 0, g_bytes = 0;

void on_signal(int) { g_stop = 1; }

uint32_t sum16(const uint8_t* p, uint32_t n, uint32_t sum) {
  for (uint32_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}

// A packet given back with its bytes loses the kernel's note that its checksum is still to be made (the device
// would have made it): the TCP or UDP checksum is made here, over a large segment too (a veth peer takes the
// segment whole and checks that sum).
void fill_checksum(uint8_t* ip, uint32_t len) {
  const uint32_t hl = (ip[0] & 0xFu) * 4;
  if (len < hl + 8 || (ip[9] != 6 && ip[9] != 17)) return;
  const uint32_t at = hl + (ip[9] == 6 ? 16 : 6), l4 = len - hl;
  if (len < at + 2) return;
  ip[at] = ip[at + 1] = 0;
  uint32_t sum = sum16(ip + 12, 8, 0) + ip[9] + l4;
  sum = sum16(ip + hl, l4, sum);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  uint16_t c = uint16_t(~sum);
  if (c == 0 && ip[9] == 17) c = 0xFFFF;
  ip[at] = uint8_t(c >> 8);
  ip[at + 1] = uint8_t(c);
}

int on_packet(nfq_q_handle* qh, nfgenmsg*, nfq_data* nfa, void*) {
  const nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (!ph) return 0;
  unsigned char* payload = nullptr;
  const int len = nfq_get_payload(nfa, &payload);
  ++g_packets;
  if (len > 0) g_bytes += uint64_t(len);
  const uint32_t info = nfq_get_skbinfo(nfa);
  if (len > 20 && (info & NFQA_SKB_CSUMNOTREADY)) fill_checksum(payload, uint32_t(len));
  return nfq_set_verdict(qh, ntohl(ph->packet_id), NF_ACCEPT, len > 0 ? uint32_t(len) : 0, payload);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: nfq_floor QUEUE [--gso]\n");
    return 2;
  }
  const auto queue = uint16_t(std::strtoul(argv[1], nullptr, 10));
  const bool gso = argc > 2 && std::strcmp(argv[2], "--gso") == 0;
  nfq_handle* h = nfq_open();
  nfq_q_handle* qh = h ? nfq_create_queue(h, queue, on_packet, nullptr) : nullptr;
  if (!qh || nfq_set_mode(qh, NFQNL_COPY_PACKET, 0xFFFF) < 0) {
    std::fprintf(stderr, "nfq_floor: cannot bind queue %u\n", queue);
    return 1;
  }
  if (gso && nfq_set_queue_flags(qh, NFQA_CFG_F_GSO, NFQA_CFG_F_GSO) < 0) {
    std::fprintf(stderr, "nfq_floor: the kernel refuses large segments on the queue\n");
    return 1;
  }
  nfq_set_queue_maxlen(qh, 4096);
  const int fd = nfq_fd(h);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
  int one = 1;
  setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof(one));
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::vector<char> buf(0x10000 + 4096);
  std::printf("ready\n");
  std::fflush(stdout);
  while (!g_stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) nfq_handle_packet(h, buf.data(), int(n));
  }
  nfq_destroy_queue(qh);
  nfq_close(h);
  std::printf("%llu %llu\n", static_cast<unsigned long long>(g_packets), static_cast<unsigned long long>(g_bytes));
  return 0;
}
