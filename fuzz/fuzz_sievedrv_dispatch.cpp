// The packet dispatcher over any sequence of received and sent packets, fragments included: an address of the
// host, a filter passing UDP and ICMP and an ESP SA (NULL cipher, ESP in UDP) let the bytes reach reassembly,
// the SA lookup, the transform and the filter action. Every packet is counted once in its direction, and the
// reassembly tables give their whole budget back once their datagrams expire.
#include "bounds.h"

#include <kernel_link/kcall_stubs.h>
#include <wire/bytes.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/drv.h"
#include "core/pkt.h"
#include "disp/disp.h"
#include "disp/reasm.h"
#include "filter/filt_db.h"
#include "filter/record.h"
#include "pcap/niid.h"
#include "pcap/port.h"
#include "pcap/workers.h"
#include "plugin/zpm.h"
#include "sadb/sadb.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;
namespace kl = kernel_link;

namespace {

sm::RangeSelector any(uint32_t proto) {
  sm::RangeSelector s;
  s.local_count = 1;
  s.ranges = {{0, proto, 0xFFFFFFFF, proto | 0xFFFFFF}, {0, proto, 0xFFFFFFFF, proto | 0xFFFFFF}};
  return s;
}

// The instances opened for the SAs (a plain array: it outlives the exit routine that closes them).
uint64_t g_ctxs[8] = {};
size_t g_ctx_count = 0;

// An ESP SA with the NULL cipher (id, SPI and flags; inbound with a window of 64). `serial` makes it one that may
// not run on two processors at once, so its packets go through its work queue.
void add_sa(uint32_t id, uint32_t spi, uint32_t flags, bool inbound, bool serial) {
  std::vector<uint8_t> req(sm::kZpOpenMinRecord, 0);
  const uint32_t type = sm::kAlgNull;
  std::memcpy(req.data(), &type, 4);
  uint32_t open_flags = 0;
  uint64_t ctx = 0;
  if (sm::zpm_open(sm::test::engine().plugins, req.data(), req.size(), uint32_t(req.size()), &open_flags, &ctx) != 1)
    return;
  if (g_ctx_count < 8) g_ctxs[g_ctx_count++] = ctx;
  static const kl::SelectorBlock sel = {1, {kl::Range16{}, kl::Range16{}}};
  kl::lpsadb_sa_params p;
  p.protocol = 50;
  p.flags = (inbound ? 0 : 1) | 0x10000000 | sm::kSaRunHead | flags;
  p.sa_index = id;
  p.spi = spi;
  p.name = "fuzz";
  p.log_level = 3;
  p.peer_address = inet_addr("10.0.0.2");
  p.local_address = inet_addr("10.0.0.1");
  p.peer_port = p.local_port = htons(4500);
  p.replay_window = inbound ? 64 : 0;
  p.selectors = inbound ? &sel : nullptr;
  p.transform[0] = 4;
  p.blob1.resize(8);
  std::memcpy(p.blob1.data(), &ctx, 8);
  std::vector<uint8_t> rec = *kl::kcall_sa_add_record(p);
  std::vector<uint8_t> buf(12 + rec.size() + 8);
  const uint32_t rec_len = uint32_t(rec.size());
  std::memcpy(buf.data() + 4, &rec_len, 4);
  const uint32_t cap = 4;
  std::memcpy(buf.data() + 8, &cap, 4);
  std::memcpy(buf.data() + 12, rec.data(), rec.size());
  sm::viz_sa_method(&sm::test::engine().sadb, nullptr, buf.data(), 0, buf.size());
  if (sm::viz_sa* sa = sm::sadb_find_by_id(sm::test::engine().sadb, id)) {
    sa->inactive = 0;
    if (serial) sa->flags &= ~sm::kSaConcurrent;
    sm::sadb_release(sa);
  }
}

bool setup() {
  if (!sm::pcap_wrap_init_(sm::test::engine().workers, 1, 64) ||
      !sm::pcap_wrap_threads_init(sm::test::engine().workers, nullptr, &sm::test::engine().disp))
    return false;
  // The worker stops and the tables empty before the process's globals go.
  std::atexit([] {
    sm::sadb_clear(sm::test::engine().sadb);
    // The instance handed over as a handle is its opener's to close.
    for (size_t i = 0; i < g_ctx_count; ++i) sm::zpm_close(sm::test::engine().plugins, g_ctxs[i]);
    sm::filt_full_flush(sm::test::engine().filter);
    sm::disp_fini(sm::test::engine().disp);
    sm::niid_free(sm::test::engine().niid);
    sm::pcap_wrap_fini(sm::test::engine().workers);
  });
  sm::niid_reset(sm::test::engine().niid, true);
  std::vector<uint8_t> list;
  wire::Writer(list).u32le(1);
  wire::Writer(list).u32le(1);
  wire::Writer(list).u32le(ntohl(inet_addr("10.0.0.1")));
  wire::Writer(list).u32le(4);
  list.insert(list.end(), {'e', 't', 'h', '0'});
  if (!sm::niid_update(sm::test::engine().niid, list.data(), list.size())) return false;
  if (!sm::filt_db_init(sm::test::engine().filter) || !sm::sadb_init(sm::test::engine().sadb) ||
      !sm::disp_init(sm::test::engine().disp, false))
    return false;
  sm::drv_log_level_set(sm::test::engine().core.log, 3);
  sm::filt_push_driver_filter(sm::test::engine().filter, "fuzz udp", sm::kFiltPass, 0, any(17u << 24));
  sm::filt_push_driver_filter(sm::test::engine().filter, "fuzz icmp", sm::kFiltApplyPass, 0, any(1u << 24));
  add_sa(1, 0x01020304, sm::kEncapUdp, true, false);
  add_sa(2, 0x01020305, 0, true, true);
  // Outbound: a tunnel SA of its own, and two tunnels where the inner one leaves the cutting to the split point.
  add_sa(3, 0x01020306, sm::kSaTunnelInner, false, true);
  add_sa(4, 0x01020307, sm::kSaTunnelInner | sm::kSaOuterFragments, false, false);
  add_sa(5, 0x01020308, sm::kSaTunnelInner, false, true);
  return true;
}

}  // namespace

// Input: packets, each a control byte (bit 0 received, bit 1 header checksum verified; for a sent packet bit 2
// straight to the IPsec MTU rules and the outbound SAs, bit 3 the two nested tunnels instead of one, bit 4 a large
// send with an MSS from bits 5-7), a two-byte length and that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setup();
  FUZZ_REQUIRE(ready);
  uint64_t in = 0, out = 0;
  const uint64_t in0 = sm::disp_stat_get(sm::test::engine().workers, sm::DISP_IN_STAT_CNT),
                 out0 = sm::disp_stat_get(sm::test::engine().workers, sm::DISP_OUT_STAT_CNT);
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t control = data[at];
    const uint32_t len = uint32_t(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (len == 0 || len > size - at) break;
    sm::pkt_seg* s = nullptr;
    uint8_t* ip = sm::pkt_alloc(&s, 64, 0, len, 64);
    if (!ip) break;
    std::memcpy(ip, data + at, len);
    at += len;
    const bool inbound = control & 1;
    sm::pkt_desc* d = sm::pkt_desc_alloc(s, (inbound ? sm::kPktReceived : 0) | ((control & 2) ? sm::kPktIpCksum : 0));
    if (!d) {
      sm::pkt_free(s);
      break;
    }
    if (!inbound && (control & 4)) {
      // Through the SAs, with a header the outbound checks would let by: counted by their own outcomes.
      const uint8_t* h = d->first->ip();
      if (len < 20 || (h[0] >> 4) != 4 || (h[0] & 0xF) < 5 || (h[0] & 0xF) * 4u > len ||
          (uint32_t(h[2]) << 8 | h[3]) != len) {
        sm::pkt_release(d);
        continue;
      }
      if (control & 16) {
        d->flags |= sm::kPktLargeSend | sm::kPktL4Cksum;
        d->lso_mss = 4u + (control >> 5) * 200u;
      }
      sm::viz_sa* sas[2] = {sm::sadb_find_by_id(sm::test::engine().sadb, (control & 8) ? 4 : 3),
                            sm::sadb_find_by_id(sm::test::engine().sadb, 5)};
      if (sas[0] && sas[1])
        sm::disp_out_protect(sm::test::engine().disp, sm::wrk_context(sm::test::engine().workers, 0), d, sas,
                             (control & 8) ? 2 : 1);
      else
        sm::pkt_release(d);
      for (sm::viz_sa* sa : sas) sm::sadb_release(sa);
      continue;
    }
    sm::disp_packet(sm::wrk_context(sm::test::engine().workers, 0), d);
    (inbound ? in : out) += 1;
  }
  FUZZ_REQUIRE(sm::disp_stat_get(sm::test::engine().workers, sm::DISP_IN_STAT_CNT) - in0 == in);
  FUZZ_REQUIRE(sm::disp_stat_get(sm::test::engine().workers, sm::DISP_OUT_STAT_CNT) - out0 == out);
  for (int t = 0; t < int(sm::kReasmLifetime); ++t) sm::reasm_expire_tick(sm::test::engine().disp.reasm);
  for (uint32_t t = 0; t < sm::kReasmTables; ++t) {
    FUZZ_REQUIRE(sm::reasm_datagrams(sm::test::engine().disp.reasm, t) == 0);
    FUZZ_REQUIRE(sm::reasm_budget_left(sm::test::engine().disp.reasm, t) == sm::kReasmBudget);
  }
  return 0;
}
