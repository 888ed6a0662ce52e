/*
 * Turns filter selectors into address, protocol and port ranges, hands the set to the packet port
 * and mirrors it in a text record, so that this traffic stays kept back when the host dies or the
 * daemon goes. protect_publish starts from the held ranges, adds what `collect` gives and passes
 * on only a changed set. After a crash protect_hold_recorded reads the record into the held list,
 * protect_holds tests captured packets against it, and protect_activated empties it. Where both
 * locks are needed at once, publish_mu is taken before held_mu.
 */
#include "pcap/protect.h"

#include <wire/bytes.h>
#include <arpa/inet.h>
#include <basecore/utf8file.h>
#include <dirmap/dirmap.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "core/drv.h"

namespace sievedrv_mod {

namespace {

// A record larger than the most ranges could need is not one.
constexpr size_t kMaxRecordBytes = kMaxProtectedRanges * 96;

// The protocol byte of a port word and its 16-bit port (the words of other protocols carry no port).
uint8_t proto_of(uint32_t word) { return uint8_t(word >> 24); }
// The low 24 bits can exceed a port. A cast alone would turn 0x11010000 into port 0; the cap makes
// it 65535, so a range's end never falls below its start.
uint16_t port_of(uint32_t word) { return uint16_t(std::min<uint32_t>(word & 0xFFFFFF, 0xFFFF)); }

// The ports a record allows when it names one protocol; every port when it spans several.
void ports_of(const sel_range& r, uint16_t* lo, uint16_t* hi) {
  const bool one = proto_of(r.lo_port) == proto_of(r.hi_port);
  *lo = one ? port_of(r.lo_port) : 0;
  *hi = one ? port_of(r.hi_port) : 0xFFFF;
}

std::string dotted(uint32_t a) {
  const in_addr n{htonl(a)};
  char b[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &n, b, sizeof(b));
  return b;
}

bool parse_address(const std::string& s, uint32_t* out) {
  in_addr n{};
  if (inet_pton(AF_INET, s.c_str(), &n) != 1) return false;
  *out = ntohl(n.s_addr);
  return true;
}

// The whole string must be digits: "80x", "-1" and an empty field fail. *out can hold a value
// above `max` after a failure, so it counts only when the result is true.
bool parse_number(const std::string& s, uint32_t max, uint32_t* out) {
  const char* end = s.data() + s.size();
  auto [at, ec] = std::from_chars(s.data(), end, *out);
  return ec == std::errc() && at == end && !s.empty() && *out <= max;
}

// "first-last" of addresses, or of numbers up to `max`; first <= last.
bool parse_span(const std::string& s, bool address, uint32_t max, uint32_t* lo, uint32_t* hi) {
  const size_t dash = s.find('-');
  if (dash == std::string::npos) return false;
  const std::string a = s.substr(0, dash), b = s.substr(dash + 1);
  const bool ok =
      address ? parse_address(a, lo) && parse_address(b, hi) : parse_number(a, max, lo) && parse_number(b, max, hi);
  return ok && *lo <= *hi;
}

void record_write(DrvLog& log, const std::vector<kapi::KProtectedRange>& ranges) {
  const std::string path = protect_record_path();
  // An empty set has no file at all, so the next start finds nothing to hold. A failure is only
  // logged: the port already has the set by then.
  if (ranges.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      drv_debug_log(log, LOG_WARN, "sievedrv: cannot remove %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  const std::string text = protect_record_text(ranges);
  const UTF8File::SaveResult r = UTF8File::safe_save(path.c_str(), text.data(), text.size(), 0600);
  if (!r) drv_debug_log(log, LOG_WARN, "sievedrv: cannot write %s: %s\n", path.c_str(), std::strerror(r.err));
}

void release_held(ProtectState& ps) {
  bool had;
  {
    // The flag changes under the same lock as the list, so the two agree for whoever holds
    // held_mu. The port keeps these ranges until the next protect_publish leaves them out.
    std::unique_lock lock(ps.held_mu);
    had = !ps.held.empty();
    ps.held.clear();
    ps.holding.store(false);
  }
  if (had)
    drv_debug_log(*ps.log, LOG_CONT, "sievedrv: the daemon's policy is in force: the held ranges are released\n");
}

}  // namespace

void protect_ranges_add(const RangeSelector& sel, std::vector<kapi::KProtectedRange>& out) {
  for (const sel_range* l = sel.local_begin(); l != sel.local_end(); ++l) {
    for (const sel_range* r = sel.remote_begin(); r != sel.remote_end(); ++r) {
      if (l->lo_addr > l->hi_addr || r->lo_addr > r->hi_addr) continue;
      // A pair matches only protocols both sides allow, so the two spans are intersected. A local
      // side open to protocols 0 to 255 and a remote side with 0x11000035 at both ends give 17 and
      // 17: one range for protocol 17, local ports 0 to 65535, remote port 53.
      const uint8_t proto_lo = std::max(proto_of(l->lo_port), proto_of(r->lo_port));
      const uint8_t proto_hi = std::min(proto_of(l->hi_port), proto_of(r->hi_port));
      if (proto_lo > proto_hi) continue;
      kapi::KProtectedRange p;
      p.local_lo = l->lo_addr;
      p.local_hi = l->hi_addr;
      p.remote_lo = r->lo_addr;
      p.remote_hi = r->hi_addr;
      // Several protocols: the range stands for all of them, which only protects more.
      if (proto_lo == proto_hi) {
        p.protocol = proto_lo;
        ports_of(*l, &p.local_port_lo, &p.local_port_hi);
        ports_of(*r, &p.remote_port_lo, &p.remote_port_hi);
      }
      out.push_back(p);
    }
  }
}

// publish_mu is not recursive and stays locked through `collect` and the file write, so `collect`
// must not call a function that takes it, such as protect_hold_published.
void protect_publish(ProtectState& ps, const std::function<void(std::vector<kapi::KProtectedRange>&)>& collect) {
  std::lock_guard lock(ps.publish_mu);
  std::vector<kapi::KProtectedRange> ranges;
  {
    // The held ranges go in first, so a publish while they are still held cannot take them off the
    // port.
    std::shared_lock held(ps.held_mu);
    ranges = ps.held;
  }
  collect(ranges);
  if (ranges.size() > kMaxProtectedRanges) ranges = {kapi::KProtectedRange{}};
  // An equal set is not handed again, so a port wired after a publish would get nothing until the
  // set changes.
  if (ranges == ps.published) return;
  ps.published = ranges;
  if (ps.port) {
    ps.port->set_protected(ranges);
    record_write(*ps.log, ranges);
  }
}

void protect_reset(ProtectState& ps) {
  {
    std::lock_guard lock(ps.publish_mu);
    ps.published.clear();
  }
  std::unique_lock lock(ps.held_mu);
  ps.held.clear();
  ps.holding.store(false);
  ps.activations.store(0);
}

std::string protect_record_path() { return std::string(systemTmpDir()) + "sievedrv.protected"; }

// The longest line, with full addresses and five-digit ports, is 92 bytes with its newline, within
// the 96 that kMaxRecordBytes counts for each range.
std::string protect_record_text(const std::vector<kapi::KProtectedRange>& ranges) {
  std::string text;
  for (const auto& r : ranges) {
    text += dotted(r.local_lo) + "-" + dotted(r.local_hi) + " " + dotted(r.remote_lo) + "-" + dotted(r.remote_hi) +
            " " + std::to_string(r.protocol) + " " + std::to_string(r.local_port_lo) + "-" +
            std::to_string(r.local_port_hi) + " " + std::to_string(r.remote_port_lo) + "-" +
            std::to_string(r.remote_port_hi) + "\n";
  }
  return text;
}

// Fills a local list first, so *out keeps its old value on failure. An empty text is a valid
// record of no ranges, but a blank line is refused.
bool protect_record_parse(const std::string& text, std::vector<kapi::KProtectedRange>* out) {
  std::vector<kapi::KProtectedRange> ranges;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string local, remote, protocol, local_ports, remote_ports, extra;
    if (!(fields >> local >> remote >> protocol >> local_ports >> remote_ports) || (fields >> extra)) return false;
    kapi::KProtectedRange r;
    uint32_t proto = 0, llo = 0, lhi = 0, rlo = 0, rhi = 0;
    if (!parse_span(local, true, 0, &r.local_lo, &r.local_hi) ||
        !parse_span(remote, true, 0, &r.remote_lo, &r.remote_hi) || !parse_number(protocol, 255, &proto) ||
        !parse_span(local_ports, false, 0xFFFF, &llo, &lhi) || !parse_span(remote_ports, false, 0xFFFF, &rlo, &rhi))
      return false;
    r.protocol = uint8_t(proto);
    r.local_port_lo = uint16_t(llo);
    r.local_port_hi = uint16_t(lhi);
    r.remote_port_lo = uint16_t(rlo);
    r.remote_port_hi = uint16_t(rhi);
    if (ranges.size() == kMaxProtectedRanges) return false;
    ranges.push_back(r);
  }
  *out = std::move(ranges);
  return true;
}

size_t protect_hold_recorded(ProtectState& ps) {
  const std::string path = protect_record_path();
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::string text;
  // One byte more than the limit of 393216 is asked for, so a larger file shows by its size
  // without being read whole. A shorter file ends the read early, and gcount tells how much
  // arrived.
  text.resize(kMaxRecordBytes + 1);
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(size_t(in.gcount()));
  std::vector<kapi::KProtectedRange> ranges;
  if (text.size() > kMaxRecordBytes || !protect_record_parse(text, &ranges)) {
    // Which ranges the dead host protected is unknown: everything stays held rather than anything leaking.
    drv_debug_log(*ps.log, LOG_WARN, "sievedrv: %s is not a record of protected ranges: every packet is held\n",
                  path.c_str());
    ranges = {kapi::KProtectedRange{}};
  }
  if (ranges.empty()) return 0;
  {
    std::unique_lock lock(ps.held_mu);
    ps.held = ranges;
    ps.holding.store(true);
  }
  drv_debug_log(*ps.log, LOG_WARN,
                "sievedrv: the kernel host before this one stopped incorrectly; protected ranges held until the "
                "daemon's policy is in force: %zu\n",
                ranges.size());
  return ranges.size();
}

void protect_record_remove(DrvLog& log) {
  const std::string path = protect_record_path();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    drv_debug_log(log, LOG_WARN, "sievedrv: cannot remove %s: %s\n", path.c_str(), std::strerror(errno));
}

bool protect_holds(ProtectState& ps, const uint8_t* ip, uint32_t length, bool inbound) {
  // The flag is read without the lock; a stale true costs just the lock and a walk over an empty
  // list. The addresses read below end at offset 19, hence the 20 bytes.
  if (!ps.holding.load() || !ip || length < 20) return false;
  const uint32_t header = (ip[0] & 0xFu) * 4;
  const uint8_t protocol = ip[9];
  // The mask drops the flag bits and keeps the 13-bit fragment offset. Later fragments have
  // payload where the first has its TCP or UDP header, and would give false ports.
  const bool first = ((ip[6] & 0x1F) << 8 | ip[7]) == 0;
  const bool ported = (protocol == 6 || protocol == 17) && first && header >= 20 && length >= header + 4;
  const uint16_t sport = ported ? wire::load_be16(ip + header) : 0;
  const uint16_t dport = ported ? wire::load_be16(ip + header + 2) : 0;
  const uint32_t src = wire::load_be32(ip + 12), dst = wire::load_be32(ip + 16);
  const uint32_t local = inbound ? dst : src, remote = inbound ? src : dst;
  const uint16_t local_port = inbound ? dport : sport, remote_port = inbound ? sport : dport;
  std::shared_lock lock(ps.held_mu);
  for (const auto& r : ps.held) {
    if (local < r.local_lo || local > r.local_hi || remote < r.remote_lo || remote > r.remote_hi) continue;
    if (r.protocol != 0 && r.protocol != protocol) continue;
    // Ports narrow a match only when they were read and the range names a protocol. Otherwise the
    // addresses and protocol decide, which holds too much rather than too little.
    if (ported && r.protocol != 0 &&
        (local_port < r.local_port_lo || local_port > r.local_port_hi || remote_port < r.remote_port_lo ||
         remote_port > r.remote_port_hi))
      continue;
    return true;
  }
  return false;
}

std::vector<kapi::KProtectedRange> protect_held(ProtectState& ps) {
  std::shared_lock lock(ps.held_mu);
  return ps.held;
}

void protect_hold_published(ProtectState& ps) {
  std::lock_guard lock(ps.publish_mu);
  if (ps.published.empty()) return;
  {
    std::unique_lock held(ps.held_mu);
    // A publish starts from the held ranges, so the set that replaces them here still covers those
    // it saw.
    ps.held = ps.published;
    ps.holding.store(true);
  }
  drv_debug_log(*ps.log, LOG_WARN,
                "sievedrv: the daemon is gone; protected ranges held until a daemon's policy is in force: %zu\n",
                ps.published.size());
}

void protect_daemon_attached(ProtectState& ps) { ps.activations.store(0); }

void protect_activated(ProtectState& ps, bool with_filters) {
  // fetch_add returns the count before the addition, hence the 1. After an attach, a first
  // activation without filters gives 1 and keeps the ranges; the second gives 2 and releases them
  // either way.
  const uint32_t n = ps.activations.fetch_add(1) + 1;
  if (with_filters || n > 1) release_held(ps);
}

}  // namespace sievedrv_mod
