// Selector records to the engine's range entries, and the firewall-procedure list walker.
#include <sadb/filtdb_core.h>
#include <kdev/frame.h>
#include <sievedrv/wrap.h>

#include <cstring>

namespace {

// Expands selector records into the engine's 16-byte range entries and walks lists of firewall
// procedures. An entry keeps its lower bounds in bytes 0 to 7 and its upper bounds in bytes 8 to
// 15. A build first counts what both sides would need, without allocating, and expands them only
// when they fit one engine call together. Counting and expansion must treat empty fields and empty
// records alike, or the limit check no longer covers what is pushed.
void put_address(filt_range_entry& e, size_t at, uint32_t address) { kdev::put_u32(e.data() + at, address); }

// Saturating product: the caller only compares it with a limit far below 2^64.
uint64_t mul_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// A record with no field set adds no entry, although a single empty field means any value.
// Otherwise one blank record beside a narrow one would widen the whole list to everything.
bool record_empty(const SelectorRecord& r) {
  return r.ip.empty() && r.protocol.empty() && r.port.empty() && r.icmp_type.empty() && r.icmp_code.empty();
}

size_t at_least_one(size_t n) { return n == 0 ? 1 : n; }

}  // namespace

filt_range_entry filt_any_entry() {
  filt_range_entry e{};
  // Lower bounds stay 0 and upper bounds become all ones, so a field the expansion leaves alone
  // matches its whole range.
  std::memset(e.data() + 8, 0xFF, 8);
  return e;
}

std::vector<uint8_t> filt_selector_buffer::bytes() const {
  std::vector<uint8_t> b(8 + 16 * entries.size());
  const uint32_t t = total();
  for (int i = 0; i < 4; ++i) {
    b[i] = static_cast<uint8_t>(peer >> (8 * i));
    b[4 + i] = static_cast<uint8_t>(t >> (8 * i));
  }
  for (size_t i = 0; i < entries.size(); ++i) std::memcpy(b.data() + 8 + 16 * i, entries[i].data(), 16);
  return b;
}

uint64_t filt_max_entries() {
  // The static filter record: list byte, handle, flags, action, level, two counts, the entries, the name's
  // length and the procedure flag come to 28 bytes besides the entries; names and procedures are far smaller
  // than this margin.
  constexpr uint64_t kOverhead = 28 + 4096;
  return (sievedrv::kMaxCallBuffer - sievedrv::kCallHeaderSize - kOverhead) / 16;
}

bool filt_count_selector_entries(const std::vector<SelectorRecord>& list, uint64_t limit, uint64_t* count) {
  uint64_t n = 0;
  for (const auto& r : list) {
    if (record_empty(r)) continue;
    uint64_t k = at_least_one(r.ip.size());
    k = mul_sat(k, at_least_one(r.protocol.size()));
    k = mul_sat(k, at_least_one(r.port.size()));
    k = mul_sat(k, at_least_one(r.icmp_type.size()));
    k = mul_sat(k, at_least_one(r.icmp_code.size()));
    // Subtracting from the limit keeps the sum from wrapping, as k is known not to exceed it by
    // then. Two addresses and three ports make 2 * 3 = 6 entries, each empty field counting as 1.
    if (k > limit || n > limit - k) return false;
    n += k;
  }
  if (n == 0) n = 1;
  if (n > limit) return false;
  *count = n;
  return true;
}

void filt_expand_selectors(const std::vector<SelectorRecord>& list, std::vector<filt_range_entry>& out) {
  const size_t start = out.size();
  for (const auto& r : list) {
    if (record_empty(r)) continue;
    const size_t na = at_least_one(r.ip.size()), np = at_least_one(r.protocol.size()),
                 nport = at_least_one(r.port.size()), nt = at_least_one(r.icmp_type.size()),
                 nc = at_least_one(r.icmp_code.size());
    for (size_t a = 0; a < na; ++a)
      for (size_t p = 0; p < np; ++p)
        for (size_t o = 0; o < nport; ++o)
          for (size_t t = 0; t < nt; ++t)
            for (size_t c = 0; c < nc; ++c) {
              filt_range_entry e = filt_any_entry();
              if (!r.ip.empty()) {
                put_address(e, 0, r.ip[a].min_addr);
                put_address(e, 8, r.ip[a].max_addr);
              }
              if (!r.protocol.empty()) e[7] = e[15] = r.protocol[p];
              if (!r.port.empty()) {
                e[4] = static_cast<uint8_t>(r.port[o].min_port);
                e[5] = static_cast<uint8_t>(r.port[o].min_port >> 8);
                e[12] = static_cast<uint8_t>(r.port[o].max_port);
                e[13] = static_cast<uint8_t>(r.port[o].max_port >> 8);
                // The "any" entry has 255 here. With ports given, the ICMP type range becomes 0 to
                // 0 unless a type list sets it below.
                e[14] = 0;
              }
              if (!r.icmp_type.empty()) {
                e[6] = r.icmp_type[t].min;
                e[14] = r.icmp_type[t].max;
              }
              // Overwrites the high port byte: the code shares the port field.
              if (!r.icmp_code.empty()) {
                e[5] = r.icmp_code[c].min;
                e[13] = r.icmp_code[c].max;
              }
              out.push_back(e);
            }
  }
  if (out.size() == start) out.push_back(filt_any_entry());
}

bool filt_build_selector_buffer(const std::vector<SelectorRecord>& peer, const std::vector<SelectorRecord>& local,
                                filt_selector_buffer& out) {
  const uint64_t limit = filt_max_entries();
  uint64_t np = 0, nl = 0;
  if (!filt_count_selector_entries(peer, limit, &np) || !filt_count_selector_entries(local, limit, &nl) ||
      np + nl > limit)
    return false;
  out.entries.clear();
  out.entries.reserve(np + nl);
  filt_expand_selectors(peer, out.entries);
  // Taken between the two expansions, so it counts the peer entries alone: two peer and three
  // local entries give peer 2 and a total of 5.
  out.peer = out.total();
  filt_expand_selectors(local, out.entries);
  return true;
}

bool filt_fwproc_iter::first() {
  at_ = 0;
  return list_ && !list_->empty() && (*list_)[0] != '\0';
}

bool filt_fwproc_iter::next() {
  if (!list_) return false;
  const size_t end = list_->find('\0', at_);
  // An empty string ends the list, and the position then stays on the last procedure. With a, NUL,
  // b, NUL, NUL the first step finds the NUL at 1 and moves to 2; the second finds the NUL at 3
  // followed by another, and stops.
  if (end == std::string::npos || end + 1 >= list_->size() || (*list_)[end + 1] == '\0') return false;
  at_ = end + 1;
  return true;
}

std::string filt_fwproc_iter::current() const {
  if (!list_ || at_ >= list_->size()) return {};
  const size_t end = list_->find('\0', at_);
  return list_->substr(at_, end == std::string::npos ? std::string::npos : end - at_);
}
