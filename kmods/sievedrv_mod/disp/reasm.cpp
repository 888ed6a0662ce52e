#include "disp/reasm.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "core/drv.h"
#include "disp/disp.h"
#include "pcap/port.h"
#include "pcap/wire.h"
#include "pcap/workers.h"
#include "sadb/pkt_helpers.h"

namespace sievedrv_mod {

namespace {

constexpr uint32_t kMaxDatagram = 65535;
constexpr uint32_t kDispInDrop = 13 + 4;
constexpr uint32_t kDispOutDrop = 4;

// A held fragment: its payload bytes from `offset` on (trimmed of what other fragments already hold) and the
// charge it costs.
struct Frag {
  uint32_t offset = 0;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> header;  // its IPv4 header, for the first fragment's and the expiry events
  bool more = false;
  uint32_t charge = 0;
};

struct Datagram {
  std::map<uint32_t, Frag> frags;  // by offset
  uint32_t ticks = kReasmLifetime;
  uint32_t charge = 0;
  bool have_last = false;
  uint32_t end = 0;  // known once the last fragment came
};

using Key = std::tuple<uint16_t, uint8_t, uint32_t, uint32_t>;

struct Table {
  std::mutex mu;
  std::map<Key, Datagram> datagrams;
  int64_t budget = kReasmBudget;
  uint32_t context_size = 96;
};

Table* g_tables = nullptr;

// The expiry thread; a process that ends without reasm_fini stops it on the way out.
struct ExpiryThread {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
  void halt() {
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    thread.join();
  }
  ~ExpiryThread() { halt(); }
};
ExpiryThread g_expiry;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void fix_header_cksum(uint8_t* ip, uint32_t h) {
  ip[10] = ip[11] = 0;
  put16(ip + 10, inet_cksum(ip, h));
}

// One expired-drop event for a fragment, with a summary of its header.
void expired_event(uint32_t table, const Frag& f) {
  pkt_seg* seg = nullptr;
  uint8_t* ip = pkt_alloc(&seg, 0, 0, uint32_t(f.header.size()), 0);
  if (!ip) return;
  std::memcpy(ip, f.header.data(), f.header.size());
  pkt_desc d{};
  d.first = seg;
  d.flags = table < kReasmFirstOut ? kPktReceived : 0;
  disp_reasm_expired_event(table < kReasmFirstOut, &d);
  pkt_free(seg);
}

// Joins the fragments of a complete datagram into one segment.
pkt_seg* join(const Datagram& dg) {
  const Frag& first = dg.frags.begin()->second;
  const uint32_t h = uint32_t(first.header.size());
  pkt_seg* seg = nullptr;
  uint8_t* ip = pkt_alloc(&seg, 64, 0, h + dg.end, 64);
  if (!ip) return nullptr;
  std::memcpy(ip, first.header.data(), h);
  for (const auto& [off, f] : dg.frags) std::memcpy(ip + h + off, f.payload.data(), f.payload.size());
  put16(ip + 2, uint16_t(h + dg.end));
  ip[6] &= 0x40;  // DF stays, MF and the offset go
  ip[7] = 0;
  fix_header_cksum(ip, h);
  return seg;
}

// True when the fragments cover [0, end) and the last one came.
bool complete(const Datagram& dg) {
  if (!dg.have_last) return false;
  uint32_t at = 0;
  for (const auto& [off, f] : dg.frags) {
    if (off != at) return false;
    at += uint32_t(f.payload.size());
  }
  return at == dg.end;
}

void expiry_loop() {
  std::unique_lock lock(g_expiry.mu);
  while (!g_expiry.stop) {
    if (g_expiry.cv.wait_for(lock, std::chrono::seconds(1), [] { return g_expiry.stop; })) break;
    lock.unlock();
    reasm_expire_tick();
    lock.lock();
  }
}

}  // namespace

uint32_t reasm_table_in(uint8_t protocol, bool udp_to_host) {
  switch (protocol) {
    case 17:
      return udp_to_host ? 0 : 6;
    case 50:
      return 1;
    case 51:
      return 2;
    case 108:
      return 3;
    case 1:
      return 4;
    case 6:
      return 5;
    default:
      return 7;
  }
}

uint32_t reasm_table_out(uint8_t protocol) {
  switch (protocol) {
    case 1:
      return 8;
    case 17:
      return 9;
    case 6:
      return 10;
    default:
      return 11;
  }
}

bool reasm_init(bool expiry_thread) {
  if (g_tables) return false;
  g_tables = new (std::nothrow) Table[kReasmTables];
  if (!g_tables) return false;
  for (uint32_t t = kReasmFirstOut; t < kReasmTables; ++t) g_tables[t].context_size = 40;
  if (expiry_thread) {
    g_expiry.stop = false;
    try {
      g_expiry.thread = std::thread(expiry_loop);
    } catch (...) {
      delete[] g_tables;
      g_tables = nullptr;
      return false;
    }
  }
  return true;
}

void reasm_fini() {
  g_expiry.halt();
  delete[] g_tables;
  g_tables = nullptr;
}

ReasmResult reasm_add(uint32_t table, const uint8_t* ip, uint32_t len, pkt_seg** whole, uint32_t* fragments) {
  *whole = nullptr;
  *fragments = 0;
  if (!g_tables || table >= kReasmTables || len < 20) return ReasmResult::invalid;
  const uint32_t h = (ip[0] & 0xF) * 4u;
  const uint32_t total = get16(ip + 2);
  if (h < 20 || total < h || total > len) return ReasmResult::invalid;
  const uint16_t frag_word = get16(ip + 6);
  const uint32_t offset = (frag_word & 0x1FFF) * 8u;
  const uint32_t payload = total - h;
  const bool more = frag_word & 0x2000;
  // A datagram cannot be longer than its total-length field can state.
  if (payload == 0 || (more && payload % 8) || h + offset + payload > kMaxDatagram) return ReasmResult::invalid;

  Table& tb = g_tables[table];
  const Key key{get16(ip + 4), ip[9], uint32_t(ip[12]) << 24 | ip[13] << 16 | ip[14] << 8 | ip[15],
                uint32_t(ip[16]) << 24 | ip[17] << 16 | ip[18] << 8 | ip[19]};
  const uint32_t charge = total + kReasmNodeCharge;
  std::lock_guard lock(tb.mu);
  auto it = tb.datagrams.find(key);
  // The joined datagram takes the header of its fragment at offset 0, options included: with it no byte may end
  // past 65,535 either, or the joined total length would wrap.
  if (it != tb.datagrams.end() && !it->second.frags.empty()) {
    const auto& held = it->second.frags;
    const auto& [last_off, last] = *std::prev(held.end());
    const uint32_t held_end = last_off + uint32_t(last.payload.size());
    // The header that will head the datagram, when it is known (0: not yet).
    const uint32_t head = offset == 0 ? h : held.begin()->first == 0 ? uint32_t(held.begin()->second.header.size()) : 0;
    if (head && head + std::max(held_end, offset + payload) > kMaxDatagram) return ReasmResult::invalid;
  }
  const uint32_t cost = charge + (it == tb.datagrams.end() ? tb.context_size + kReasmDatagramCharge : kReasmNodeCharge);
  if (tb.budget - int64_t(cost) < 0) {
    if (it != tb.datagrams.end()) {
      tb.budget += it->second.charge;
      tb.datagrams.erase(it);
    }
    return ReasmResult::nomem;
  }
  bool created = false;
  if (it == tb.datagrams.end()) {
    it = tb.datagrams.emplace(key, Datagram{}).first;
    created = true;
  }
  Datagram& dg = it->second;

  uint32_t start = offset, end = offset + payload;
  // Past the end the last fragment set, or a last fragment short of bytes already held.
  if (dg.have_last && end > dg.end) return ReasmResult::duplicate;
  if (!more && !dg.frags.empty() &&
      std::prev(dg.frags.end())->second.offset + std::prev(dg.frags.end())->second.payload.size() > end) {
    if (created) tb.datagrams.erase(it);
    return ReasmResult::duplicate;
  }
  // Trim what the neighbours already hold; a fragment wholly covered is a duplicate.
  auto succ = dg.frags.upper_bound(start);
  if (succ != dg.frags.begin()) {
    const Frag& pred = std::prev(succ)->second;
    const uint32_t pred_end = pred.offset + uint32_t(pred.payload.size());
    if (pred_end > start) start = std::min(pred_end, end);
  }
  if (succ != dg.frags.end() && succ->first < end) end = std::max(succ->first, start);
  if (start >= end) return ReasmResult::duplicate;

  Frag f;
  f.offset = start;
  f.payload.assign(ip + h + (start - offset), ip + h + (end - offset));
  f.header.assign(ip, ip + h);
  f.more = more;
  f.charge = cost;
  dg.frags.emplace(start, std::move(f));
  dg.charge += cost;
  tb.budget -= cost;
  if (!more) {
    dg.have_last = true;
    dg.end = offset + payload;
  }
  if (!complete(dg)) return ReasmResult::keep;
  // The piece at offset 0 began there, so its header (options included) heads the datagram.
  pkt_seg* seg = join(dg);
  const uint32_t n = uint32_t(dg.frags.size());
  tb.budget += dg.charge;
  tb.datagrams.erase(it);
  if (!seg) return ReasmResult::nomem;
  *whole = seg;
  *fragments = n;
  return ReasmResult::whole;
}

uint32_t reasm_expire_tick() {
  if (!g_tables) return 0;
  uint32_t dropped = 0;
  for (uint32_t t = 0; t < kReasmTables; ++t) {
    Table& tb = g_tables[t];
    std::vector<Datagram> expired;
    {
      std::lock_guard lock(tb.mu);
      for (auto it = tb.datagrams.begin(); it != tb.datagrams.end();) {
        if (--it->second.ticks == 0) {
          tb.budget += it->second.charge;
          expired.push_back(std::move(it->second));
          it = tb.datagrams.erase(it);
        } else {
          ++it;
        }
      }
    }
    uint32_t n = 0;
    for (const Datagram& dg : expired) {
      for (const auto& [off, f] : dg.frags) {
        if (drv_log_level() > 1) expired_event(t, f);
        ++n;
      }
    }
    if (n) disp_stat_add(t < kReasmFirstOut ? kDispInDrop : kDispOutDrop, n);
    dropped += n;
  }
  return dropped;
}

uint32_t reasm_datagrams(uint32_t table) {
  if (!g_tables || table >= kReasmTables) return 0;
  std::lock_guard lock(g_tables[table].mu);
  return uint32_t(g_tables[table].datagrams.size());
}

int64_t reasm_budget_left(uint32_t table) {
  if (!g_tables || table >= kReasmTables) return 0;
  std::lock_guard lock(g_tables[table].mu);
  return g_tables[table].budget;
}

int ip_fragment(pkt_seg** pkt, uint32_t mtu, bool cksum_offload, uint32_t* made) {
  *made = 0;
  pkt_seg* s = *pkt;
  if (!s || s->next || s->ip_len < 20) return -1;
  uint8_t* ip = s->ip();
  const uint32_t h = (ip[0] & 0xF) * 4u;
  const uint32_t total = get16(ip + 2);
  if (h < 20 || total < h || total > s->ip_len) return -1;
  if (total <= mtu) return 0;
  if (mtu < h + 8) return -1;
  const uint32_t slice = (mtu - h) & ~7u;
  const uint16_t frag_word = get16(ip + 6);
  const uint32_t base = (frag_word & 0x1FFF) * 8u;
  const bool more_after = frag_word & 0x2000;  // the packet is itself a non-last fragment
  const uint32_t payload = total - h;
  pkt_seg* head = nullptr;
  pkt_seg** tail = &head;
  uint32_t count = 0;
  for (uint32_t at = slice; at < payload; at += slice) {
    const uint32_t n = std::min(slice, payload - at);
    pkt_seg* f = nullptr;
    uint8_t* fip = pkt_alloc(&f, s->headroom, s->link_len, h + n, 0);
    if (!fip) {
      pkt_free(head);
      return -1;
    }
    std::memcpy(fip - s->link_len, ip - s->link_len, s->link_len + h);
    std::memcpy(fip + h, ip + h + at, n);
    put16(fip + 2, uint16_t(h + n));
    const bool last = at + n >= payload;
    put16(fip + 6, uint16_t(((base + at) / 8) | ((!last || more_after) ? 0x2000 : 0)));
    if (cksum_offload)
      fip[10] = fip[11] = 0;
    else
      fix_header_cksum(fip, h);
    *tail = f;
    tail = &f->next;
    ++count;
  }
  put16(ip + 2, uint16_t(h + slice));
  put16(ip + 6, uint16_t((base / 8) | 0x2000));
  if (cksum_offload)
    ip[10] = ip[11] = 0;
  else
    fix_header_cksum(ip, h);
  s->ip_len = h + slice;
  s->next = head;
  *made = count;
  return 0;
}

namespace {

void tcp_cksum_fill(uint8_t* ip, uint32_t h, uint32_t len) {
  uint8_t* tcp = ip + h;
  tcp[16] = tcp[17] = 0;
  const uint16_t c = transport_cksum(ip, h, len);
  std::memcpy(tcp + 16, &c, 2);
}

}  // namespace

int tcp_segment(pkt_seg** pkt, uint32_t mss, bool ip_cksum_offload, bool tcp_cksum, uint32_t* made) {
  *made = 0;
  pkt_seg* s = *pkt;
  if (!s || s->next || s->ip_len < 20 || mss < 8) return -1;
  uint8_t* ip = s->ip();
  const uint32_t h = (ip[0] & 0xF) * 4u;
  const uint32_t total = get16(ip + 2);
  if (ip[9] != 6 || h < 20 || total > s->ip_len || (get16(ip + 6) & 0x3FFF) || total < h + 20) return -1;
  const uint32_t th = (ip[h + 12] >> 4) * 4u;
  if (th < 20 || total < h + th) return -1;
  const uint32_t hdrs = h + th;
  const uint32_t data = total - hdrs;
  const uint32_t seq = uint32_t(ip[h + 4]) << 24 | ip[h + 5] << 16 | ip[h + 6] << 8 | ip[h + 7];
  const uint8_t flags = ip[h + 13];
  constexpr uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;
  auto finish = [&](uint8_t* p, uint32_t n, bool first, bool last) {
    put16(p + 2, uint16_t(hdrs + n));
    uint8_t f = flags;
    if (!last) f &= uint8_t(~(kFin | kPsh));
    if (!first) f &= uint8_t(~kCwr);
    p[h + 13] = f;
    if (ip_cksum_offload)
      p[10] = p[11] = 0;
    else
      fix_header_cksum(p, h);
    if (tcp_cksum) tcp_cksum_fill(p, h, th + n);
  };
  pkt_seg* head = nullptr;
  pkt_seg** tail = &head;
  uint32_t count = 0;
  for (uint32_t at = mss; at < data; at += mss) {
    const uint32_t n = std::min(mss, data - at);
    pkt_seg* f = nullptr;
    uint8_t* fip = pkt_alloc(&f, s->headroom, s->link_len, hdrs + n, 0);
    if (!fip) {
      pkt_free(head);
      return -1;
    }
    std::memcpy(fip - s->link_len, ip - s->link_len, s->link_len + hdrs);
    std::memcpy(fip + hdrs, ip + hdrs + at, n);
    const uint32_t sn = seq + at;
    const uint8_t b[4] = {uint8_t(sn >> 24), uint8_t(sn >> 16), uint8_t(sn >> 8), uint8_t(sn)};
    std::memcpy(fip + h + 4, b, 4);
    finish(fip, n, false, at + n >= data);
    *tail = f;
    tail = &f->next;
    ++count;
  }
  const uint32_t first_len = std::min(mss, data);
  finish(ip, first_len, true, count == 0);
  s->ip_len = hdrs + first_len;
  s->next = head;
  *made = count;
  return 0;
}

}  // namespace sievedrv_mod
