#include <kernel/nfq_port.h>
#include <kernel/cpu_relax.h>
#include <kernel/short_lock.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <bit>
#include <tuple>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>

#include <kernel/tun_join.h>
#include <wire/bytes.h>

#include "esp_receiver.h"

extern char** environ;

namespace kapi {

namespace {

// Runs a program without a shell; its exit status, or -1 when it could not run.
int run(const std::vector<std::string>& argv, bool quiet = true) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program that reads `input` on its standard input; its exit status, or -1.
int run_with_input(const std::vector<std::string>& argv, const std::string& input) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return -1;
  }
  // A program that stops reading early gets EPIPE here (SIGPIPE is ignored by the host), never a hang.
  for (size_t at = 0; at < input.size();) {
    const ssize_t n = write(fds[1], input.data() + at, input.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += size_t(n);
  }
  close(fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> ipt(std::initializer_list<std::string> args) {
  std::vector<std::string> v = {"iptables", "-w", "-t", "raw"};
  v.insert(v.end(), args);
  return v;
}

void write_sysctl(const std::string& path, const char* value) {
  std::ofstream f(path);
  if (f) f << value;
}

std::string hex_mark(uint32_t m) {
  char b[16];
  std::snprintf(b, sizeof(b), "0x%x", m);
  return b;
}

}  // namespace

// A packet's id: the queue's slot + 1 above the kernel's 32-bit packet id, and whether it came in.
constexpr uint64_t kInboundId = 1ull << 62;

struct NfqPacketPort::Queue {
  const KPacketSink* sink = nullptr;  // set before the reader starts, cleared after it stopped
  NfqPacketPort* port = nullptr;
  uint16_t number = 0;
  uint32_t slot = 0;
  nfq_handle* h = nullptr;
  nfq_q_handle* qh = nullptr;
  int fd = -1;
  // Packets that leave behind a verdict: they go once the verdicts before them reached the kernel.
  struct Extra {
    bool inbound = false;
    // A verdict that passes a packet precedes it in the batch: sent before it (a dropped one may wait).
    bool after_pass = false;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> lengths;
    void clear() {
      bytes.clear();
      lengths.clear();
    }
  };
  // Verdicts waiting for the system call of the thread that sends them (see `verdict`), and the packets that
  // follow some of them: `cuts[i]` leaves after the first `cuts[i].first` bytes of `batch`.
  ShortLock batch_mu;
  std::vector<char> batch;
  std::vector<std::pair<size_t, Extra>> cuts;
  std::vector<Extra> spare_extra;  // buffers for reuse
  bool passed_since_cut = false;   // a verdict that passes a packet was batched since the last cut
  bool sending = false;
  bool ordered = false;
  int64_t order_wait_ns = 0;
  // With ordered verdicts: the packets read and not yet released, in read order (under batch_mu). A slot's
  // message (and the packets behind it) waits there until every packet before it has its verdict.
  struct Slot {
    uint32_t id = 0;
    bool ready = false;
    bool pass = false;
    int64_t read_ns = 0;
    std::vector<char> msg;
    Extra extra;
  };
  std::deque<Slot> order;
  std::vector<Slot> spare;  // slots with buffers for reuse
  std::atomic<uint64_t> verdicts{0}, sends{0}, held{0}, overtaken{0}, large{0};
  std::thread thread;
  // The queue's sender: large batches go out on it while the worker that made them goes on with the next packets.
  std::thread sender;
  std::atomic<uint32_t> send_wake{0};
  bool stopping = false;  // under batch_mu
  // The release order of the packets read from the ESP ring: nothing of them waits in the kernel, so their
  // verdicts go nowhere and what passes goes up through the TUN device (fd is the device's while it is open).
  bool local = false;
  uint32_t next_id = 0;
};

namespace {

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<uint64_t> next_run{0};

// The queues whose batch waits for this thread's hold to end, in one run of a port.
struct Hold {
  uint64_t run = 0;
  uint32_t count = 0;
  NfqPacketPort::Queue* queues[8];
};
thread_local Hold t_hold;

// A packet's place in the release order, taken before anything can give its verdict (under batch_mu).
void take_place_locked(NfqPacketPort::Queue* q, uint32_t id) {
  if (q->spare.empty()) {
    q->order.emplace_back();
  } else {
    q->order.push_back(std::move(q->spare.back()));
    q->spare.pop_back();
  }
  NfqPacketPort::Queue::Slot& slot = q->order.back();
  slot.id = id;
  slot.ready = false;
  slot.pass = false;
  slot.read_ns = steady_ns();
}

void take_place(NfqPacketPort::Queue* q, uint32_t id) {
  std::lock_guard guard(q->batch_mu);
  take_place_locked(q, id);
}

// The place of a packet still waiting for its verdict, or null (under batch_mu). A queue numbers its packets one
// after another, so the place is found at once; the scan is for what breaks that (a wrapped or skipped number).
NfqPacketPort::Queue::Slot* find_place(NfqPacketPort::Queue* q, uint32_t id) {
  if (q->order.empty()) return nullptr;
  const uint32_t at = id - q->order.front().id;
  if (at < q->order.size()) {
    auto& s = q->order[at];
    if (s.id == id) return s.ready ? nullptr : &s;
  }
  for (auto& s : q->order)
    if (s.id == id && !s.ready) return &s;
  return nullptr;
}

void sender_main(NfqPacketPort::Queue* q);

int on_queued(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* data) {
  auto* q = static_cast<NfqPacketPort::Queue*>(data);
  nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (!ph) return 0;
  const uint32_t id = ntohl(ph->packet_id);
  unsigned char* payload = nullptr;
  const int len = nfq_get_payload(nfa, &payload);
  KPacket p;
  p.inbound = ph->hook == NF_INET_PRE_ROUTING;
  p.id = (p.inbound ? kInboundId : 0) | uint64_t(q->slot + 1) << 32 | id;
  p.ifindex = p.inbound ? nfq_get_indev(nfa) : nfq_get_outdev(nfa);
  p.data = payload;
  p.length = len > 0 ? uint32_t(len) : 0;
  const uint32_t info = nfq_get_skbinfo(nfa);
  p.large = info & NFQA_SKB_GSO;
  p.cksum_partial = info & NFQA_SKB_CSUMNOTREADY;
  if (p.large) q->large.fetch_add(1, std::memory_order_relaxed);
  if (q->ordered) take_place(q, id);
  if (q->sink->packet) q->sink->packet(q->sink->ctx, p);
  return 0;
}

}  // namespace

NfqPacketPort::NfqPacketPort(NfqOptions options) : opt_(std::move(options)) {}
NfqPacketPort::~NfqPacketPort() { stop(); }

bool NfqPacketPort::remove_rules(const NfqOptions& o) {
  for (const char* dir : {"_IN", "_OUT"}) {
    const std::string chain = o.chain + dir;
    const std::string hook = std::string(dir) == "_IN" ? "PREROUTING" : "OUTPUT";
    while (run(ipt({"-D", hook, "-j", chain})) == 0) {}
    run(ipt({"-F", chain}));
    run(ipt({"-X", chain}));
  }
  return run(ipt({"-S", o.chain + "_IN"})) != 0 && run(ipt({"-S", o.chain + "_OUT"})) != 0;
}

namespace {

std::string dotted(uint32_t a) {
  char b[16];
  std::snprintf(b, sizeof(b), "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return b;
}

// The prefix length when [lo, hi] is one CIDR block, else -1.
int block_bits(uint32_t lo, uint32_t hi) {
  const uint32_t span = hi - lo;
  if (lo > hi || (span & (span + 1)) != 0 || (lo & span) != 0) return -1;
  return span == 0xFFFFFFFF ? 0 : 32 - std::popcount(span);
}

bool any_address(uint32_t lo, uint32_t hi) { return lo == 0 && hi == 0xFFFFFFFF; }

std::string port_span(uint16_t lo, uint16_t hi) {
  return lo == hi ? std::to_string(lo) : std::to_string(lo) + ":" + std::to_string(hi);
}

// The match of one range in one direction: leaving, the local side is the source.
std::string range_match(const KProtectedRange& r, bool inbound) {
  const uint32_t src_lo = inbound ? r.remote_lo : r.local_lo, src_hi = inbound ? r.remote_hi : r.local_hi;
  const uint32_t dst_lo = inbound ? r.local_lo : r.remote_lo, dst_hi = inbound ? r.local_hi : r.remote_hi;
  std::string m;
  if (r.protocol) m += " -p " + std::to_string(r.protocol);
  std::string iprange;
  for (const auto& [flag, range, lo, hi] :
       {std::tuple{"-s", "--src-range", src_lo, src_hi}, std::tuple{"-d", "--dst-range", dst_lo, dst_hi}}) {
    if (any_address(lo, hi)) continue;
    const int bits = block_bits(lo, hi);
    if (bits >= 0)
      m += std::string(" ") + flag + " " + dotted(lo) + "/" + std::to_string(bits);
    else
      iprange += std::string(" ") + range + " " + dotted(lo) + "-" + dotted(hi);
  }
  if (!iprange.empty()) m += " -m iprange" + iprange;
  if (r.protocol == 6 || r.protocol == 17) {
    const uint16_t sp_lo = inbound ? r.remote_port_lo : r.local_port_lo,
                   sp_hi = inbound ? r.remote_port_hi : r.local_port_hi;
    const uint16_t dp_lo = inbound ? r.local_port_lo : r.remote_port_lo,
                   dp_hi = inbound ? r.local_port_hi : r.remote_port_hi;
    std::string ports;
    if (sp_lo != 0 || sp_hi != 0xFFFF) ports += " --sport " + port_span(sp_lo, sp_hi);
    if (dp_lo != 0 || dp_hi != 0xFFFF) ports += " --dport " + port_span(dp_lo, dp_hi);
    if (!ports.empty()) m += std::string(" -m ") + (r.protocol == 6 ? "tcp" : "udp") + ports;
  }
  return m;
}

bool covers(const KProtectedRange& a, const KProtectedRange& b) {
  return a.local_lo <= b.local_lo && b.local_hi <= a.local_hi && a.remote_lo <= b.remote_lo &&
         b.remote_hi <= a.remote_hi;
}

// The ranges as rules: at most kNfqMaxProtectedRules, or none and `all` set when even the merged ones are more.
std::vector<KProtectedRange> bounded(std::vector<KProtectedRange> ranges, bool* all) {
  *all = false;
  auto unique = [](std::vector<KProtectedRange>& v) {
    std::vector<KProtectedRange> out;
    for (const auto& r : v)
      if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    v = std::move(out);
  };
  unique(ranges);
  for (const auto& r : ranges)
    if (any_address(r.local_lo, r.local_hi) && any_address(r.remote_lo, r.remote_hi) && r.protocol == 0) {
      *all = true;
      return {};
    }
  if (ranges.size() <= kNfqMaxProtectedRules) return ranges;
  // Addresses only, each range inside another left out (of equal ones the first stays).
  for (auto& r : ranges) r = KProtectedRange{r.local_lo, r.local_hi, r.remote_lo, r.remote_hi};
  unique(ranges);
  std::vector<KProtectedRange> merged;
  for (size_t i = 0; i < ranges.size(); ++i) {
    bool inside = false;
    for (size_t j = 0; j < ranges.size() && !inside; ++j) inside = j != i && covers(ranges[j], ranges[i]);
    if (!inside) merged.push_back(ranges[i]);
  }
  if (merged.size() <= kNfqMaxProtectedRules) return merged;
  *all = true;
  return {};
}

}  // namespace

std::string nfq_rules_text(const NfqOptions& o, const std::vector<KProtectedRange>& ranges) {
  auto target = [&](uint32_t base) {
    std::string t = " -j NFQUEUE";
    if (o.queues > 1) {
      t += " --queue-balance " + std::to_string(base) + ":" + std::to_string(base + o.queues - 1);
      if (o.cpu_fanout) t += " --queue-cpu-fanout";
    } else {
      t += " --queue-num " + std::to_string(base);
    }
    return t;
  };
  const std::string queue = target(o.queue_base), udp_queue = target(uint32_t(o.queue_base) + o.queues);
  // UDP goes through the queues that take no large segments; a rule for every protocol gets a UDP rule first.
  auto queue_rule = [&](const std::string& chain, const std::string& match, uint8_t protocol, const char* tail) {
    std::string r;
    if (protocol == 0) r += "-A " + chain + " -p 17" + match + udp_queue + tail + "\n";
    r += "-A " + chain + match + (protocol == 17 ? udp_queue : queue) + tail + "\n";
    return r;
  };
  bool all = false;
  const std::vector<KProtectedRange> rules = o.bypass ? bounded(ranges, &all) : std::vector<KProtectedRange>{};
  const bool bypass = o.bypass && !all;
  const std::string mark = hex_mark(o.mark) + "/" + hex_mark(o.mark);
  const std::string in = o.chain + "_IN", out = o.chain + "_OUT";
  std::string text = "*raw\n:" + in + " - [0:0]\n:" + out + " - [0:0]\n";
  for (const bool inbound : {true, false}) {
    const std::string& chain = inbound ? in : out;
    const char* dev = inbound ? " -i " : " -o ";
    // The engine's own packets (every ESP packet it sends) are marked: that test comes first.
    text += "-A " + chain + " -m mark --mark " + mark + " -j RETURN\n";
    text += "-A " + chain + dev + "lo -j RETURN\n";
    text += "-A " + chain + dev + o.tun + " -j RETURN\n";
    // The ring has read it already.
    if (inbound && o.esp_ring) text += "-A " + chain + " -p esp -m addrtype --dst-type LOCAL -j DROP\n";
    for (const auto& r : rules) text += queue_rule(chain, range_match(r, inbound), r.protocol, "");
    text += queue_rule(chain, "", 0, bypass ? " --queue-bypass" : "");
  }
  return text + "COMMIT\n";
}

bool NfqPacketPort::fill_chains(std::string* error) {
  // The chains are declared, so restore empties them and fills them again in one commit: no packet ever meets a
  // chain without its queue rules.
  if (run_with_input({"iptables-restore", "-w", "--noflush"}, nfq_rules_text(opt_, protected_)) == 0) return true;
  if (error) *error = "cannot fill the queue chains " + opt_.chain + "_IN and " + opt_.chain + "_OUT";
  return false;
}

void NfqPacketPort::set_bypass(bool bypass) {
  std::lock_guard guard(rules_mu_);
  if (opt_.bypass == bypass) return;
  opt_.bypass = bypass;
  std::string error;
  if (running_.load() && !fill_chains(&error)) std::fprintf(stderr, "nfq: %s\n", error.c_str());
}

void NfqPacketPort::set_protected(const std::vector<KProtectedRange>& ranges) {
  std::lock_guard guard(rules_mu_);
  if (protected_ == ranges) return;
  protected_ = ranges;
  std::string error;
  if (running_.load() && !fill_chains(&error)) std::fprintf(stderr, "nfq: %s\n", error.c_str());
}

bool NfqPacketPort::install_rules(std::string* error) {
  // The chains a killed host left keep protecting until they are filled again here; only the jumps into them are
  // added when missing.
  if (!fill_chains(error)) return false;
  for (const auto& [hook, chain] :
       {std::pair{"PREROUTING", opt_.chain + "_IN"}, std::pair{"OUTPUT", opt_.chain + "_OUT"}}) {
    if (run(ipt({"-C", hook, "-j", chain})) == 0) continue;
    if (run(ipt({"-I", hook, "-j", chain})) != 0) {
      if (error) *error = std::string("cannot install the queue rules: the jump from ") + hook + " to " + chain;
      remove_rules(opt_);
      return false;
    }
  }
  return true;
}

bool NfqPacketPort::start(const KPacketSink& sink, std::string* error) {
  if (running_.load()) {
    if (error) *error = "the packet port runs already";
    return false;
  }
  sink_ = sink;
  run_.store(next_run.fetch_add(1) + 1);
  auto fail = [&](const std::string& what) {
    if (error) *error = what + (errno ? std::string(": ") + std::strerror(errno) : std::string());
    stop();
    return false;
  };
  running_.store(true);
  // Readers sleep until their socket or this descriptor wakes them: an idle port makes no timed wake-ups.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return fail("cannot make the port's wake-up descriptor");
  // The TUN device through which packets for this host that did not come from the queue reach the stack.
  tun_fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun_fd_ < 0) return fail("cannot open /dev/net/tun");
  ifreq ifr{};
  // Each packet written carries a virtio-net header: runs of TCP segments go in as one large segment.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, opt_.tun.c_str(), IFNAMSIZ - 1);
  if (ioctl(tun_fd_, TUNSETIFF, &ifr) < 0) return fail("cannot make the TUN device " + opt_.tun);
  int little = 1;
  if (ioctl(tun_fd_, TUNSETVNETLE, &little) < 0 && std::endian::native != std::endian::little)
    return fail("cannot set the TUN device's header to little-endian");
  {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq up{};
    std::strncpy(up.ifr_name, opt_.tun.c_str(), IFNAMSIZ - 1);
    const bool ok =
        s >= 0 && ioctl(s, SIOCGIFFLAGS, &up) == 0 && (up.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &up) == 0);
    if (s >= 0) close(s);
    if (!ok) return fail("cannot bring " + opt_.tun + " up");
  }
  // Its packets carry the sources of remote peers: reverse-path filtering must not judge them by this device.
  write_sysctl("/proc/sys/net/ipv4/conf/" + opt_.tun + "/rp_filter", "0");
  write_sysctl("/proc/sys/net/ipv4/conf/" + opt_.tun + "/accept_local", "1");

  raw_fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (raw_fd_ < 0) return fail("cannot open a raw IPv4 socket");
  if (setsockopt(raw_fd_, SOL_SOCKET, SO_MARK, &opt_.mark, sizeof(opt_.mark)) < 0) return fail("cannot set SO_MARK");

  // The queues that take large segments whole, then as many for UDP after them.
  for (uint16_t k = 0; k < 2 * opt_.queues; ++k) {
    auto q = std::make_unique<Queue>();
    q->sink = &sink_;
    q->port = this;
    q->number = uint16_t(opt_.queue_base + k);
    q->slot = k;
    q->ordered = opt_.ordered;
    q->order_wait_ns = int64_t(opt_.order_wait_ms) * 1000000;
    q->h = nfq_open();
    if (!q->h) return fail("cannot open the netfilter queue");
    queues_.push_back(std::move(q));
    Queue* qp = queues_.back().get();
    qp->qh = nfq_create_queue(qp->h, qp->number, on_queued, qp);
    if (!qp->qh) return fail("cannot bind netfilter queue " + std::to_string(qp->number));
    if (nfq_set_mode(qp->qh, NFQNL_COPY_PACKET, 0xFFFF) < 0) return fail("cannot set the queue's copy mode");
    // Large TCP sends come whole (the engine cuts those it protects; the kernel those it passes), and checksums
    // the device would fill stay unfilled: one queued packet instead of dozens. An older kernel queues segments.
    // A large UDP send is a run of datagrams whose size the queue does not tell: one whole would leave protected
    // as a single datagram of them all, so the UDP queues have the kernel cut it before it is queued.
    if (k < opt_.queues) nfq_set_queue_flags(qp->qh, NFQA_CFG_F_GSO, NFQA_CFG_F_GSO);
    nfq_set_queue_maxlen(qp->qh, opt_.queue_len);
    qp->fd = nfq_fd(qp->h);
    int size = 4 << 20;
    setsockopt(qp->fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    setsockopt(qp->fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size));
    int one = 1;
    setsockopt(qp->fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof(one));
  }
  link_fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl nl{};
  nl.nl_family = AF_NETLINK;
  nl.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (link_fd_ < 0 || bind(link_fd_, reinterpret_cast<sockaddr*>(&nl), sizeof(nl)) < 0)
    return fail("cannot follow the interfaces");
  report_adapters();
  if (opt_.esp_ring) {
    // Without the ring ESP comes through the queue as before.
    std::string why;
    if (!start_esp_ring(&why)) {
      std::fprintf(stderr, "nfq: ESP is read from the queue: %s\n", why.c_str());
      opt_.esp_ring = false;
    }
  }
  bool installed;
  {
    std::lock_guard guard(rules_mu_);
    installed = install_rules(error);
    rules_filled_ = installed;
  }
  if (!installed) {
    errno = 0;
    const std::string reason = error ? *error : std::string();
    stop();
    if (error) *error = reason;
    return false;
  }
  for (auto& q : queues_) {
    Queue* qp = q.get();
    qp->sender = std::thread(sender_main, qp);
    if (qp->local) continue;
    qp->thread = std::thread([this, qp] {
      char name[16];
      std::snprintf(name, sizeof(name), "nfq-%u", unsigned(qp->number));
      pthread_setname_np(pthread_self(), name);
      // Many queued packets per system call: one datagram each, up to kReadBatch at once.
      constexpr unsigned kReadBatch = 16, kSlot = 0x10000 + 512;
      std::vector<char> buf(size_t(kReadBatch) * kSlot);
      std::vector<iovec> iov(kReadBatch);
      std::vector<mmsghdr> msgs(kReadBatch);
      while (running_.load()) {
        pollfd p[2] = {{qp->fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int ready = poll(p, 2, stale_wait_ms(qp));
        if (qp->ordered) release_stale(qp);
        if (ready <= 0 || !(p[0].revents & POLLIN)) continue;
        // Everything the queue holds now, before polling again.
        for (int k = 0; k < 64; ++k) {
          for (unsigned i = 0; i < kReadBatch; ++i) {
            iov[i] = {buf.data() + size_t(i) * kSlot, kSlot};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
          }
          const int n = recvmmsg(qp->fd, msgs.data(), kReadBatch, MSG_DONTWAIT, nullptr);
          if (n <= 0) break;
          if (qp->sink->burst) qp->sink->burst(qp->sink->ctx, true);
          for (int i = 0; i < n; ++i)
            if (msgs[i].msg_len > 0) nfq_handle_packet(qp->h, buf.data() + size_t(i) * kSlot, int(msgs[i].msg_len));
          if (qp->sink->burst) qp->sink->burst(qp->sink->ctx, false);
          if (unsigned(n) < kReadBatch) break;
        }
      }
    });
  }
  link_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "nfq-links");
    link_watch();
  });
  return true;
}

void NfqPacketPort::link_watch() {
  std::vector<char> buf(16384);
  while (running_.load()) {
    pollfd p[2] = {{link_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) <= 0 || !(p[0].revents & POLLIN)) continue;
    if (recv(link_fd_, buf.data(), buf.size(), MSG_DONTWAIT) <= 0) continue;
    report_adapters();
    report_addresses();
  }
}

void NfqPacketPort::report_addresses() {
  if (!esp_) return;
  std::vector<uint32_t> local;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    local.push_back(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(list);
  esp_->set_local(std::move(local));
}

// The ring's packets get ids in a queue of their own, which keeps their release order like a netfilter queue's.
bool NfqPacketPort::start_esp_ring(std::string* error) {
  auto q = std::make_unique<Queue>();
  q->sink = &sink_;
  q->port = this;
  q->slot = uint32_t(queues_.size());
  q->ordered = opt_.ordered;
  q->order_wait_ns = int64_t(opt_.order_wait_ms) * 1000000;
  q->local = true;
  q->fd = tun_fd_;
  Queue* qp = q.get();
  queues_.push_back(std::move(q));
  esp_ = std::make_unique<EspReceiver>();
  esp_->set_ignored(if_nametoindex(opt_.tun.c_str()));
  report_addresses();
  auto handler = [qp](const KPacketOut* packets, const uint32_t* ifindexes, size_t count) {
    // The places of everything that arrived together first, in one hold of the lock the workers also take.
    const uint32_t first = qp->next_id + 1;
    qp->next_id += uint32_t(count);
    if (qp->ordered) {
      std::lock_guard guard(qp->batch_mu);
      for (size_t i = 0; i < count; ++i) take_place_locked(qp, first + uint32_t(i));
    }
    if (qp->sink->burst) qp->sink->burst(qp->sink->ctx, true);
    for (size_t i = 0; i < count; ++i) {
      KPacket p;
      p.inbound = true;
      p.id = kInboundId | uint64_t(qp->slot + 1) << 32 | (first + uint32_t(i));
      p.ifindex = ifindexes[i];
      p.data = packets[i].data;
      p.length = packets[i].length;
      p.header_checked = false;
      if (qp->sink->packet) qp->sink->packet(qp->sink->ctx, p);
    }
    if (qp->sink->burst) qp->sink->burst(qp->sink->ctx, false);
  };
  // Verdicts held behind a packet that never got its own go once it has waited too long.
  auto idle = [this, qp] {
    release_stale(qp);
    return stale_wait_ms(qp);
  };
  if (esp_->start(handler, idle, error)) return true;
  esp_.reset();
  queues_.pop_back();
  return false;
}

void NfqPacketPort::report_adapters() {
  std::vector<uint32_t> now;
  struct if_nameindex* names = if_nameindex();
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (struct if_nameindex* i = names; i && i->if_index; ++i) {
    KAdapterInfo a;
    a.name = i->if_name;
    a.ifindex = i->if_index;
    ifreq r{};
    std::strncpy(r.ifr_name, i->if_name, IFNAMSIZ - 1);
    if (s >= 0 && ioctl(s, SIOCGIFMTU, &r) == 0) a.mtu = uint32_t(r.ifr_mtu);
    if (s >= 0 && ioctl(s, SIOCGIFHWADDR, &r) == 0) std::memcpy(a.mac, r.ifr_hwaddr.sa_data, 6);
    if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &r) == 0) {
      a.up = r.ifr_flags & IFF_UP;
      a.running = r.ifr_flags & IFF_RUNNING;
    }
    now.push_back(a.ifindex);
    if (sink_.adapter) sink_.adapter(sink_.ctx, a, false);
  }
  if (s >= 0) close(s);
  if (names) if_freenameindex(names);
  for (uint32_t old : known_links_) {
    if (std::find(now.begin(), now.end(), old) != now.end()) continue;
    KAdapterInfo gone;
    gone.ifindex = old;
    if (sink_.adapter) sink_.adapter(sink_.ctx, gone, true);
  }
  known_links_ = now;
}

void NfqPacketPort::stop() {
  const bool was = running_.exchange(false);
  run_.store(0);
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));  // a full counter wakes the readers just as well
  }
  if (esp_) esp_->stop();
  if (link_thread_.joinable()) link_thread_.join();
  for (auto& q : queues_)
    if (q->thread.joinable()) q->thread.join();
  for (auto& q : queues_) {
    if (!q->sender.joinable()) continue;
    {
      std::lock_guard guard(q->batch_mu);
      q->stopping = true;
    }
    q->send_wake.fetch_add(1, std::memory_order_release);
    q->send_wake.notify_one();
    q->sender.join();
  }
  if (was) {
    std::lock_guard guard(rules_mu_);
    if (rules_filled_) remove_rules(opt_);
    rules_filled_ = false;
  }
  for (auto& q : queues_) {
    {
      std::lock_guard guard(q->batch_mu);
      q->fd = -1;
    }
    std::lock_guard guard(stats_mu_);
    done_.verdicts += q->verdicts.load();
    done_.verdict_sends += q->sends.load();
    done_.held_back += q->held.load();
    done_.overtaken += q->overtaken.load();
    done_.large += q->large.load();
    if (q->qh) nfq_destroy_queue(q->qh);
    if (q->h) nfq_close(q->h);
  }
  queues_.clear();
  if (esp_) {
    std::lock_guard guard(stats_mu_);
    done_.esp_ring += esp_->packets();
    done_.esp_ring_lost += esp_->dropped();
  }
  esp_.reset();
  for (int* fd : {&raw_fd_, &tun_fd_, &link_fd_, &wake_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  sink_ = KPacketSink{};
  known_links_.clear();
}

namespace {

constexpr size_t kBatchBytes = 128 * 1024;
static_assert(kMaxVerdictBytes == 0xFFFF - NLA_HDRLEN);

size_t nl_align(size_t n) { return (n + 3) & ~size_t(3); }

void put_attr(std::vector<char>& out, uint16_t type, const void* data, uint32_t length) {
  const size_t at = out.size();
  out.resize(at + nl_align(NLA_HDRLEN + length));
  nlattr a{uint16_t(NLA_HDRLEN + length), type};
  std::memcpy(out.data() + at, &a, sizeof(a));
  if (length) std::memcpy(out.data() + at + NLA_HDRLEN, data, length);
}

// One verdict message appended to `out`: nlmsghdr, nfgenmsg, the verdict header and the new bytes if any.
void put_verdict(std::vector<char>& out, uint16_t queue, uint32_t id, bool accept, const uint8_t* data,
                 uint32_t length) {
  const size_t at = out.size();
  out.resize(at + NLMSG_HDRLEN + nl_align(sizeof(nfgenmsg)));
  nfgenmsg g{};
  g.nfgen_family = AF_UNSPEC;
  g.version = NFNETLINK_V0;
  g.res_id = htons(queue);
  std::memcpy(out.data() + at + NLMSG_HDRLEN, &g, sizeof(g));
  nfqnl_msg_verdict_hdr v{htonl(accept ? NF_ACCEPT : NF_DROP), htonl(id)};
  put_attr(out, NFQA_VERDICT_HDR, &v, sizeof(v));
  if (data) put_attr(out, NFQA_PAYLOAD, data, length);
  nlmsghdr h{};
  h.nlmsg_len = uint32_t(out.size() - at);
  h.nlmsg_type = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_VERDICT;
  h.nlmsg_flags = NLM_F_REQUEST;
  std::memcpy(out.data() + at, &h, sizeof(h));
}

using Queue = NfqPacketPort::Queue;

// A verdict's packets behind it, copied into a buffer of the queue's own (under batch_mu).
void fill_extra(Queue::Extra& e, bool inbound, const uint8_t* first, uint32_t first_len, const KPacketOut* extra,
                uint32_t count) {
  e.clear();
  e.inbound = inbound;
  auto add = [&](const uint8_t* data, uint32_t length) {
    e.bytes.insert(e.bytes.end(), data, data + length);
    e.lengths.push_back(length);
  };
  if (first) add(first, first_len);
  for (uint32_t i = 0; i < count; ++i) add(extra[i].data, extra[i].length);
}

Queue::Extra take_extra(Queue* q) {
  Queue::Extra e;
  if (!q->spare_extra.empty()) {
    e = std::move(q->spare_extra.back());
    q->spare_extra.pop_back();
  }
  return e;
}

// Packets that follow the verdicts now at the end of the batch; `e` keeps a buffer for its next use.
void cut_batch(Queue* q, Queue::Extra& e) {
  if (e.lengths.empty()) return;
  Queue::Extra taken = take_extra(q);
  std::swap(taken, e);
  taken.after_pass = q->passed_since_cut;
  q->passed_since_cut = false;
  q->cuts.emplace_back(q->batch.size(), std::move(taken));
}

// Moves the verdicts that may go now from the release order into the batch: those at its front that have their
// verdict; a packet at the front that has waited too long (or too many behind it) loses its place.
void release_ordered(Queue* q, int64_t now_ns) {
  constexpr size_t kMaxHeld = 8192;
  while (!q->order.empty()) {
    Queue::Slot& front = q->order.front();
    if (front.ready) {
      q->batch.insert(q->batch.end(), front.msg.begin(), front.msg.end());
      q->passed_since_cut = q->passed_since_cut || front.pass;
      cut_batch(q, front.extra);
    } else if (now_ns - front.read_ns > q->order_wait_ns || q->order.size() > kMaxHeld) {
      // Its verdict, when it comes, goes straight out.
      q->overtaken.fetch_add(1, std::memory_order_relaxed);
    } else {
      break;
    }
    if (q->spare.size() < 1024) {
      front.msg.clear();
      front.extra.clear();
      q->spare.push_back(std::move(front));
    }
    q->order.pop_front();
  }
}

// Whole verdict messages of out[at, end) to the kernel, at most kBatchBytes per call (a single larger one alone).
void send_verdicts(Queue* q, int fd, const std::vector<char>& out, size_t at, size_t end) {
  if (q->local) return;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  while (at < end) {
    size_t upto = at;
    while (upto < end) {
      nlmsghdr h;
      std::memcpy(&h, out.data() + upto, sizeof(h));
      const size_t next = upto + nl_align(h.nlmsg_len);
      if (upto > at && next - at > kBatchBytes) break;
      upto = next;
    }
    while (sendto(fd, out.data() + at, upto - at, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0 &&
           errno == EINTR) {}
    q->sends.fetch_add(1, std::memory_order_relaxed);
    at = upto;
  }
}

// The thread that finds nobody sending becomes the sender and sends what has gathered, again and again, until
// nothing is left; verdicts given meanwhile on other threads are only appended. The packets behind a verdict go
// right after the call that carried it. Called and returns with the lock.
void send_batches(Queue* q, std::unique_lock<ShortLock>& lock) {
  if (q->sending || q->batch.empty()) return;
  q->sending = true;
  std::vector<char> out;
  std::vector<std::pair<size_t, Queue::Extra>> cuts;
  std::vector<KPacketOut> packets;
  while (!q->batch.empty() && q->fd >= 0) {
    out.swap(q->batch);
    q->batch.clear();
    cuts.swap(q->cuts);
    q->cuts.clear();
    const int fd = q->fd;
    lock.unlock();
    size_t at = 0;
    auto gather = [&](const Queue::Extra& e) {
      size_t from = 0;
      for (const uint32_t n : e.lengths) {
        packets.push_back(KPacketOut{e.bytes.data() + from, n});
        from += n;
      }
    };
    // Packets behind verdicts that only drop go out together: the verdicts before them wait for the next one
    // that passes a packet (which must not overtake them) or for the end.
    packets.clear();
    for (auto& [upto, e] : cuts) {
      if (e.inbound) continue;
      if (e.after_pass) {
        if (!packets.empty()) q->port->leave(false, packets.data(), uint32_t(packets.size()));
        packets.clear();
        send_verdicts(q, fd, out, at, upto);
        at = upto;
      }
      gather(e);
    }
    if (!packets.empty()) q->port->leave(false, packets.data(), uint32_t(packets.size()));
    send_verdicts(q, fd, out, at, out.size());
    // Packets for this host go in together, in their order, after the verdicts that may drop their originals:
    // segments of one flow that several queued packets brought become one.
    packets.clear();
    for (auto& cut : cuts)
      if (cut.second.inbound) gather(cut.second);
    if (!packets.empty()) q->port->leave(true, packets.data(), uint32_t(packets.size()));
    out.clear();
    lock.lock();
    for (auto& cut : cuts) {
      if (q->spare_extra.size() >= 64) break;
      cut.second.clear();
      q->spare_extra.push_back(std::move(cut.second));
    }
    cuts.clear();
  }
  q->sending = false;
}

// Packets behind the batch's verdicts that make it worth the sender's wake-up (a lone packet goes at once).
constexpr size_t kSenderPackets = 8;

bool worth_sender(const Queue* q) {
  if (!q->sender.joinable()) return false;
  size_t packets = 0;
  for (const auto& cut : q->cuts) packets += cut.second.lengths.size();
  return packets >= kSenderPackets;
}

// Sends on the calling thread, or leaves a large batch to the queue's sender (under batch_mu).
void send_or_hand_over(Queue* q, std::unique_lock<ShortLock>& lock) {
  if (q->sending || q->batch.empty()) return;
  if (!worth_sender(q)) return send_batches(q, lock);
  q->send_wake.fetch_add(1, std::memory_order_release);
  q->send_wake.notify_one();
}

// The sender of one queue: what workers hand over, until the port stops.
void sender_main(Queue* q) {
  char name[16];
  std::snprintf(name, sizeof(name), "nfq-send-%u", unsigned(q->slot));
  pthread_setname_np(pthread_self(), name);
  uint32_t seen = q->send_wake.load(std::memory_order_acquire);
  for (;;) {
    {
      std::unique_lock lock(q->batch_mu);
      if (q->stopping) return;
      send_batches(q, lock);
    }
    // A flow's next batch usually follows within microseconds: looking for it costs less than a wake-up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    bool more = false;
    for (int k = 0; !more; ++k) {
      more = q->send_wake.load(std::memory_order_acquire) != seen;
      if ((k & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
      cpu_relax();
    }
    if (!more) q->send_wake.wait(seen, std::memory_order_acquire);
    seen = q->send_wake.load(std::memory_order_acquire);
  }
}

}  // namespace

void NfqPacketPort::verdict(uint64_t id, const uint8_t* data, uint32_t length) {
  release(id, id & kInboundId, data, length, nullptr, 0);
}

NfqPacketPort::Queue* NfqPacketPort::queue_of(uint64_t id) const {
  const uint32_t slot = uint32_t(id >> 32) & 0xFFFF;
  return slot == 0 || slot > queues_.size() ? nullptr : queues_[slot - 1].get();
}

void NfqPacketPort::accept(uint64_t id, const uint8_t* data, uint32_t length) {
  // A packet of the ring waits in no queue of the kernel: passing it is writing its bytes up.
  if (const Queue* q = queue_of(id); q && q->local) return give(id, true, data, length, nullptr, 0, nullptr, 0, true);
  give(id, true, nullptr, 0, nullptr, 0, nullptr, 0, id & kInboundId);
}

void NfqPacketPort::release(uint64_t id, bool inbound, const uint8_t* data, uint32_t length, const KPacketOut* extra,
                            uint32_t count) {
  if (data && length > kMaxVerdictBytes) {
    // Too large to ride back on its verdict: the queued packet is dropped and the new bytes lead the packets that
    // leave behind it.
    give(id, false, nullptr, 0, extra, count, data, length, inbound);
    return;
  }
  give(id, data != nullptr, data, length, extra, count, nullptr, 0, inbound);
}

// Verdicts go to the kernel many per system call (see send_batches); one packet alone is sent at once, so
// batching adds no wait. With ordered verdicts a verdict and the packets behind it wait for the verdicts of the
// packets read before it.
void NfqPacketPort::give(uint64_t id, bool accept, const uint8_t* data, uint32_t length, const KPacketOut* extra,
                         uint32_t count, const uint8_t* lead, uint32_t lead_len, bool inbound) {
  Queue* q = queue_of(id);
  if (!q) return;
  if (q->local) {
    // Nothing of a ring's packet waits in the kernel: what passes goes up through the TUN device behind the
    // verdicts before it.
    if (accept && data) {
      lead = data;
      lead_len = length;
    }
    accept = false;
    data = nullptr;
    length = 0;
    inbound = true;
  }
  std::unique_lock lock(q->batch_mu);
  if (q->fd < 0) return;
  q->verdicts.fetch_add(1, std::memory_order_relaxed);
  Queue::Slot* place = find_place(q, uint32_t(id));
  if (!place) {
    put_verdict(q->batch, q->number, uint32_t(id), accept, data, length);
    q->passed_since_cut = q->passed_since_cut || accept;
    if (count || lead) {
      Queue::Extra e = take_extra(q);
      fill_extra(e, inbound, lead, lead_len, extra, count);
      cut_batch(q, e);
      e.clear();
      q->spare_extra.push_back(std::move(e));
    }
  } else {
    put_verdict(place->msg, q->number, uint32_t(id), accept, data, length);
    place->pass = accept;
    if (count || lead) fill_extra(place->extra, inbound, lead, lead_len, extra, count);
    place->ready = true;
    if (place != &q->order.front()) q->held.fetch_add(1, std::memory_order_relaxed);
    release_ordered(q, steady_ns());
  }
  if (held_back(q)) return;
  send_or_hand_over(q, lock);
}

// Whether what was just added to the queue's batch waits for the calling thread's hold to end: while the thread
// holds, until the batch is large (under batch_mu).
bool NfqPacketPort::held_back(Queue* q) {
  const uint64_t run = run_.load(std::memory_order_relaxed);
  if (t_hold.run == 0 || t_hold.run != run) return false;
  if (q->cuts.size() >= 32 || q->batch.size() >= kBatchBytes / 2) return false;
  for (uint32_t i = 0; i < t_hold.count; ++i)
    if (t_hold.queues[i] == q) return true;
  if (t_hold.count == std::size(t_hold.queues)) return false;
  t_hold.queues[t_hold.count++] = q;
  return true;
}

void NfqPacketPort::hold(bool on) {
  const uint64_t run = run_.load(std::memory_order_relaxed);
  if (on) {
    if (t_hold.run != run) t_hold.count = 0;
    t_hold.run = run;
    return;
  }
  Hold held = t_hold;
  t_hold.run = 0;
  t_hold.count = 0;
  if (held.run == 0 || held.run != run) return;
  for (uint32_t i = 0; i < held.count; ++i) {
    Queue* q = held.queues[i];
    std::unique_lock lock(q->batch_mu);
    if (q->fd >= 0) send_or_hand_over(q, lock);
  }
}

// How long a reader may sleep: while packets of its queue wait for their verdicts, until the first of them has
// waited too long; else until something arrives.
int NfqPacketPort::stale_wait_ms(Queue* q) {
  if (!q->ordered) return -1;
  std::lock_guard guard(q->batch_mu);
  return q->order.empty() ? -1 : int(std::clamp<uint32_t>(opt_.order_wait_ms, 1, 100));
}

// Verdicts held behind a packet that never got its own go once it has waited too long.
void NfqPacketPort::release_stale(Queue* q) {
  std::unique_lock lock(q->batch_mu);
  if (q->fd < 0 || q->order.empty()) return;
  release_ordered(q, steady_ns());
  send_batches(q, lock);
}

NfqPacketPort::Stats NfqPacketPort::stats() const {
  Stats s;
  {
    std::lock_guard guard(stats_mu_);
    s = done_;
  }
  for (const auto& q : queues_) {
    s.verdicts += q->verdicts.load(std::memory_order_relaxed);
    s.verdict_sends += q->sends.load(std::memory_order_relaxed);
    s.held_back += q->held.load(std::memory_order_relaxed);
    s.overtaken += q->overtaken.load(std::memory_order_relaxed);
    s.large += q->large.load(std::memory_order_relaxed);
  }
  if (esp_) {
    s.esp_ring += esp_->packets();
    s.esp_ring_lost += esp_->dropped();
  }
  s.packets_sent = packets_sent_.load(std::memory_order_relaxed);
  s.packet_sends = packet_sends_.load(std::memory_order_relaxed);
  return s;
}

namespace {

// The path MTU towards an address as the routing table gives it; 0 when unknown.
uint32_t route_mtu(const sockaddr_in& to) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in at = to;
  at.sin_port = htons(9);
  int mtu = 0;
  socklen_t len = sizeof(mtu);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 &&
                  getsockopt(s, IPPROTO_IP, IP_MTU, &mtu, &len) == 0;
  close(s);
  return ok && mtu > 0 ? uint32_t(mtu) : 0;
}

uint16_t header_sum(const uint8_t* h, uint32_t n) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i + 1 < n; i += 2) sum += wire::load_be16(h + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

sockaddr_in destination(const uint8_t* ip) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr, ip + 16, 4);
  return to;
}

}  // namespace

bool NfqPacketPort::send(const uint8_t* data, uint32_t length) {
  if (raw_fd_ < 0 || length < 20) return false;
  packet_sends_.fetch_add(1, std::memory_order_relaxed);
  const sockaddr_in to = destination(data);
  if (sendto(raw_fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == ssize_t(length)) {
    packets_sent_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return errno == EMSGSIZE && send_fragments(data, length);
}

// A raw socket that writes its own header never fragments: a packet over the route's MTU that may be fragmented
// leaves in fragments made here, as the stack would have sent it (DF packets stay refused).
bool NfqPacketPort::send_fragments(const uint8_t* data, uint32_t length) {
  const uint32_t hl = (data[0] & 0xFu) * 4;
  const uint32_t frag = wire::load_be16(data + 6);
  if ((frag & 0x4000) || hl < 20 || hl > length) return false;
  const sockaddr_in to = destination(data);
  const uint32_t mtu = route_mtu(to);
  if (mtu < hl + 8) return false;
  const uint32_t step = (mtu - hl) & ~7u;
  const uint32_t base = (frag & 0x1FFF) * 8;
  const bool more_after = frag & 0x2000;
  std::vector<uint8_t> piece(hl + step);
  for (uint32_t at = hl; at < length; at += step) {
    const uint32_t n = std::min(step, length - at);
    std::memcpy(piece.data(), data, hl);
    std::memcpy(piece.data() + hl, data + at, n);
    const uint32_t total = hl + n;
    const uint32_t off = (base + at - hl) / 8 | ((at + n < length || more_after) ? 0x2000 : 0);
    piece[2] = uint8_t(total >> 8);
    piece[3] = uint8_t(total);
    piece[6] = uint8_t(off >> 8);
    piece[7] = uint8_t(off);
    piece[10] = piece[11] = 0;
    const uint16_t c = header_sum(piece.data(), hl);
    piece[10] = uint8_t(c >> 8);
    piece[11] = uint8_t(c);
    packet_sends_.fetch_add(1, std::memory_order_relaxed);
    if (sendto(raw_fd_, piece.data(), total, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != ssize_t(total))
      return false;
  }
  packets_sent_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Outbound, many packets per system call (sendmmsg); a packet the call refuses as too long goes on its own,
// fragmented when it may be. Inbound, one TUN write per packet or per run of TCP segments joined.
uint32_t NfqPacketPort::leave(bool inbound, const KPacketOut* packets, uint32_t count) {
  if (inbound) {
    if (tun_fd_ < 0) return 0;
    TunWriteCount n;
    tun_write_joined(tun_fd_, packets, count, &n);
    packet_sends_.fetch_add(n.writes, std::memory_order_relaxed);
    packets_sent_.fetch_add(n.packets, std::memory_order_relaxed);
    return uint32_t(n.packets);
  }
  if (raw_fd_ < 0) return 0;
  constexpr uint32_t kBatch = 64;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in to[kBatch];
  uint32_t left = 0;
  for (uint32_t at = 0; at < count;) {
    uint32_t n = 0;
    for (; n < kBatch && at + n < count; ++n) {
      const KPacketOut& p = packets[at + n];
      if (p.length < 20) break;
      to[n] = destination(p.data);
      iov[n] = {const_cast<uint8_t*>(p.data), p.length};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_name = &to[n];
      msgs[n].msg_hdr.msg_namelen = sizeof(to[n]);
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
    }
    if (n == 0) {
      ++at;  // too short to be a packet
      continue;
    }
    int done;
    while ((done = sendmmsg(raw_fd_, msgs, n, 0)) < 0 && errno == EINTR) {}
    packet_sends_.fetch_add(1, std::memory_order_relaxed);
    if (done > 0) {
      packets_sent_.fetch_add(uint64_t(done), std::memory_order_relaxed);
      left += uint32_t(done);
      at += uint32_t(done);
      continue;
    }
    // The first one failed: alone, as send would.
    const KPacketOut& p = packets[at];
    if (errno == EMSGSIZE && send_fragments(p.data, p.length)) ++left;
    ++at;
  }
  return left;
}

bool NfqPacketPort::deliver_local(const uint8_t* data, uint32_t length) {
  const KPacketOut p{data, length};
  return leave(true, &p, 1) == 1;
}

}  // namespace kapi
