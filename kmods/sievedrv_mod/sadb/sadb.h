#pragma once
// The driver's SA database: the IPsec SAs the daemon installs (AH, ESP, IPcomp, either direction), their IKE SA
// reference records, the daemon's `viz_sa` and `sa_stat` methods and the `sa_app` messages about them.
//
// `viz_sa` is the SA entry: what the filter database attaches to bundles. Find an SA with sadb_find_by_id or
// sadb_find_in (each returns it with a reference held) and give the reference back with sadb_release; a killed
// SA stays valid until its last reference goes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/drv.h"
#include "core/pkt_helpers.h"
#include "core/wrap.h"
#include "filter/chain.h"
#include "ipsec/xform.h"
#include "pcap/workers.h"
#include "plugin/zpm.h"

namespace sievedrv_mod {

// Flag bits of the common part (the transforms' own are in ipsec/xform.h).
inline constexpr uint32_t kSaDirMask = 0x3;  // 0 inbound, 1 outbound
inline constexpr uint32_t kSaEncapMask = 0x7C;
inline constexpr uint32_t kSaPeerFollows = 0x80;
inline constexpr uint32_t kSaLocalFollows = 0x100;
inline constexpr uint32_t kSaTunnelInner = 0x400;
inline constexpr uint32_t kSaAwaitFirstIn = 0x800;
inline constexpr uint32_t kSaInnerModeMask = 0x60000;

// The SA records carry the encapsulation kind as the value of bits 2-6 (the daemon's 0x10 TCP, 0x20 UDP, 0x40 UDP
// behind the zero marker); inside the engine the kind itself (4, 8, 16) sits under kSaEncapMask.
inline constexpr uint32_t sa_flags_from_record(uint32_t flags) {
  return (flags & ~kSaEncapMask) | ((flags & kSaEncapMask) >> 2);
}
inline constexpr uint32_t sa_flags_to_record(uint32_t flags) {
  return (flags & ~kSaEncapMask) | ((flags & kSaEncapMask) << 2 & kSaEncapMask);
}

struct sadb_ikeref;
struct sadb_pair;
struct sa_chain;
struct SadbState;
struct CoreState;

// An SA group (the daemon's bundle): its pairs in the order they joined.
inline constexpr uint8_t kGroupUnattached = 0x1;
inline constexpr uint8_t kGroupInRemoved = 0x2;
inline constexpr uint8_t kGroupOutRemoved = 0x4;
inline constexpr uint8_t kNotifySoft = 16;
inline constexpr uint8_t kNotifyHard = 32;
inline constexpr uint8_t kNotifyRecent = 64;
struct sadb_group {
  SadbState* owner = nullptr;  // the database it is in
  std::vector<sadb_pair*> pairs;
  sadb_ikeref* ikeref = nullptr;
  std::mutex mu;  // guards notify
  uint8_t notify = 0;
  uint8_t state = kGroupUnattached;
  bool on_retry = false;
};
struct sadb_pair {
  sadb_group* group = nullptr;
  struct viz_sa* in = nullptr;
  struct viz_sa* out = nullptr;
};

// One use of an SA by a chain: the chain and the entry's position in it.
struct sa_chain_use {
  sa_chain* chain;
  uint32_t pos;
};

// One selector range as the add record carries it (host order).
struct sa_range {
  uint32_t addr_lo, port_lo, addr_hi, port_hi;
};

struct viz_sa {
  SadbState* owner = nullptr;  // the database that read it
  xf_sa xf;                    // protocol part: algorithms, window, sequence and byte counters
  uint32_t flags;
  uint32_t proto;     // kProtoAh, kProtoEsp, kProtoIpcomp
  uint32_t spi_wire;  // SPI as on the wire (network order bytes read as a little-endian u32)
  uint32_t sa_id;
  uint64_t saref;
  std::string name;
  std::atomic<uint8_t> log;  // the record's level (0-3); bit 7 the verbose mark, switched while packets read it
  uint8_t tos;
  uint32_t dpd_idle;
  // The endpoints (network order) as the database reads and writes them, under its lock; sa_set_peer and
  // sa_set_local write them.
  uint32_t peer_addr, local_addr;
  uint16_t peer_port, local_port;
  // The same endpoints for the packet path, each address and its port in one word, so that a worker sees a NAT-T
  // peer's move whole (sa_peer, sa_local): a packet goes to the endpoint before the move or after it.
  std::atomic<uint64_t> peer_ep, local_ep;
  uint32_t icfg_addr, orig_src, orig_dst;
  uint32_t sel_first;  // the local side's ranges come first (a received packet's destination), then the peer's
  std::vector<sa_range> selectors;  // its length is fixed at the add; its ranges under selector_mu
  // A NAT-T peer's move rewrites the ranges that name its address while workers check packets against them.
  mutable std::shared_mutex selector_mu;
  std::atomic<uint32_t> refs;
  std::atomic<uint32_t> pmtu;
  // The packet path's counts: inbound the first seven, outbound the first three. The transform keeps the rest
  // (decompressed and compression bytes); the daemon reads all of them together (stat reply, destroy record).
  std::atomic<uint64_t> counters[8];
  uint8_t inactive;
  uint8_t await_first_in;
  sadb_ikeref* ikeref;
  // The instances that came as 8-byte handles: a refused add gives them back open to their owner.
  bool handle1, handle2;
  sadb_pair* pair;
  std::atomic<uint32_t> last_traffic;
  std::atomic<uint32_t> encap_kind;  // follows the record's endpoint updates for SAs with 0x80 or 0x100
  std::atomic<bool> live;            // still in the database's indexes
  std::atomic<uint8_t> soft_sent, hard_in, out_soft_sent;
  // The chains using this SA, under its own lock.
  std::shared_mutex chain_mu;
  std::vector<sa_chain_use> chains;
  // Set when the window bitmap follows the entry.
  std::vector<uint32_t> window_bits;
  replay_window window;
  // Packets waiting for their transform when the SA may not run on two processors at once (no kSaConcurrent).
  SaWorkQueue work;
};

// An SA's endpoint as one word holds it: the address in the low 32 bits, the port above it (both network order).
struct sa_endpoint {
  uint32_t addr;
  uint16_t port;
};
inline uint64_t sa_endpoint_word(uint32_t addr, uint16_t port) { return uint64_t(port) << 32 | addr; }
inline sa_endpoint sa_endpoint_of(uint64_t word) { return {uint32_t(word), uint16_t(word >> 32)}; }

// The endpoints as a worker holding the SA reads them, each in one load.
inline sa_endpoint sa_peer(const viz_sa* sa) { return sa_endpoint_of(sa->peer_ep.load(std::memory_order_relaxed)); }
inline sa_endpoint sa_local(const viz_sa* sa) { return sa_endpoint_of(sa->local_ep.load(std::memory_order_relaxed)); }
// Moves an endpoint: under the database's lock once the SA is in it.
inline void sa_set_peer(viz_sa* sa, uint32_t addr, uint16_t port) {
  sa->peer_addr = addr;
  sa->peer_port = port;
  sa->peer_ep.store(sa_endpoint_word(addr, port), std::memory_order_relaxed);
}
inline void sa_set_local(viz_sa* sa, uint32_t addr, uint16_t port) {
  sa->local_addr = addr;
  sa->local_port = port;
  sa->local_ep.store(sa_endpoint_word(addr, port), std::memory_order_relaxed);
}

using SadbOutKey = std::tuple<uint32_t, uint32_t, uint16_t>;  // SPI, peer address, peer port
using SadbPostObserver = void (*)(uint32_t method, const uint8_t* payload, size_t length, void* arg);

// An engine's SA database: its indexes and IKE SA reference records, the groups to check again, the plug-in
// manager whose instances its SAs open and take. Each SA and group knows the database it is in; the `viz_sa` and
// `sa_stat` handlers get it as their context, the dispatcher through its own state.
struct SadbState {
  SadbState() = default;
  SadbState(const SadbState&) = delete;
  SadbState& operator=(const SadbState&) = delete;

  PluginState* plugins = nullptr;
  CoreState* core = nullptr;
  // The indexes under their lock: SA insertion, removal, record merges and chain attachment take it exclusively.
  std::shared_mutex mu;
  std::map<uint32_t, viz_sa*> by_id;
  std::map<uint32_t, viz_sa*> in[3];
  std::multimap<SadbOutKey, viz_sa*> out[3];
  std::map<uint64_t, sadb_ikeref*> refs;
  bool verbose = false;  // the driver's verbose log level: every entry carries the mark (under mu)
  // The groups waiting to be checked again.
  std::mutex retry_mu;
  std::list<sadb_group*> retry;
  // What the chains call for their SAs (find carries this state), installed in the engine's chains.
  ChainSaOps chain_ops{};
  ChainState* chains = nullptr;
  std::atomic<uint16_t> esp_udp_port{0x9411};  // the daemon's ESP-in-UDP port (4500), in network order
  // The unknown-SPI reports of the current second (at most 1,000 a second).
  std::mutex spi_mu;
  uint32_t spi_second = 0;
  uint32_t spi_count = 0;
  // The thread that retries the groups still waiting to be checked.
  std::mutex thread_mu;
  DrvPeriodic* retry_thread = nullptr;
  // Sees what the database posts to the daemon (sadb_set_post_observer).
  std::mutex observer_mu;
  SadbPostObserver observer = nullptr;
  void* observer_arg = nullptr;
};

// Reads the SA add record (u8 protocol, u8 direction, the protocol part) into a new entry, opening or taking its
// algorithm instances; null when the record does not parse exactly to its end or its checks refuse it. A refused
// record leaves an 8-byte context handle open (its owner closes it) and closes what it opened itself.
viz_sa* sadb_read_record(SadbState& ss, const uint8_t* record, size_t length);
void sadb_free_entry(viz_sa* sa);

// Whether an inbound SA's selectors hold a packet's selector (oriented to the host): one of the local side's ranges
// and one of the peer's, with the port word or its protocol alone; an SA without selectors holds every packet.
bool sadb_in_selectors_hold(const viz_sa* sa, const pkt_selector& sel);

bool sadb_init(SadbState& ss);
void sadb_fini(SadbState& ss);

// Adds the entry read from an add record: false when its id or inbound SPI is taken; the entry is then freed,
// its handle instances given back open and the instances it opened itself closed.
bool sadb_add(viz_sa* sa);
bool sadb_kill(SadbState& ss, uint32_t sa_id);
// Inbound: the pair's outbound SPI (0 for none) into *out_spi; false when no SA has the SPI.
bool sadb_kill_in(SadbState& ss, uint32_t proto, uint32_t spi_wire, bool with_pair, uint32_t* out_spi);
// Outbound: every SA with the key; with one match, its pair's inbound SPI into *in_spi.
bool sadb_kill_out(SadbState& ss, uint32_t proto, uint32_t spi_wire, uint32_t peer_addr, uint16_t peer_port,
                   bool with_pair, uint32_t* in_spi);
bool sadb_rename(SadbState& ss, uint64_t old_ref, uint64_t new_ref);
bool sadb_delete_ref(SadbState& ss, uint64_t saref);
bool sadb_has_ref(SadbState& ss, uint64_t saref);
void sadb_clear(SadbState& ss);
size_t sadb_count(SadbState& ss);
// The verbose mark (log bit 7) on every entry, now and on those added while it is on.
void sadb_set_verbose(SadbState& ss, bool on);

viz_sa* sadb_find_by_id(SadbState& ss, uint32_t sa_id);
viz_sa* sadb_find_in(SadbState& ss, uint32_t proto, uint32_t spi_wire);
void sadb_release(viz_sa* sa);

// The method tables.
int viz_sa_method(void* ctx, WrapChannel* channel, uint8_t* buffer, uint32_t method, uint64_t total);
int sa_stat_method(void* ctx, WrapChannel* channel, uint8_t* buffer, uint32_t method, uint64_t total);

}  // namespace sievedrv_mod
