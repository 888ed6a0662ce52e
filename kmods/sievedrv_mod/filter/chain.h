#pragma once
// SA chains (the daemon's bundles): the outbound SAs to apply in order and the inbound SAs expected in the same
// positions, with the chain's selector set. The SAs themselves belong to the SA database, reached through a small
// table of operations the engine's SA database installs; until it does, only chains without SAs can be built.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/selector.h"
#include "filter/limits.h"

namespace sievedrv_mod {

struct filt_obj;
struct sa_chain;

// What the chain needs of the SA database. Every SA the chain holds carries one reference taken by `find`.
struct ChainSaOps {
  // The SA with this id, referenced, and whether it is inbound; null when there is none. Gets `ctx`.
  void* (*find)(void* ctx, uint32_t id, bool* inbound);
  void (*release)(void* sa);
  // The SA may carry packets (its keys are in place).
  bool (*ready)(const void* sa);
  // The SA's flag word.
  uint32_t (*flags)(const void* sa);
  // Joins the chain's SAs into their groups and links the entries into the SAs' chain lists. False when the SAs
  // do not form a valid chain; `hard_expired` reports an SA past its hard limit whose entry stays unlinked.
  bool (*attach)(sa_chain* chain, bool* hard_expired);
  // Takes the chain's entries out of the SAs' chain lists (the chain is going).
  void (*detach)(sa_chain* chain);
  // The packet size after the SA's transform of `size` bytes with `extra` bytes of encapsulation header.
  uint32_t (*grown_size)(const void* sa, uint32_t size, uint32_t extra);
  // The SA's encapsulation kind (0, 4, 8 or 16), from its flags or, when it follows its peer, its peer word.
  uint32_t (*encap_kind)(const void* sa);
  // The path MTU learnt for the SA, 0 when none.
  uint32_t (*pmtu)(const void* sa);
  // Visits the chains in the SA's chain list under the SA's lock until `visit` returns true.
  void (*walk_chains)(void* sa, bool (*visit)(sa_chain* chain, void* arg), void* arg);
  // The database `find` looks in.
  void* ctx = nullptr;
};

// An engine's chains: the operations of its SA database and the count of live chains, bounded by the filter
// database's limits.
struct ChainState {
  std::atomic<const ChainSaOps*> ops{nullptr};
  std::atomic<uint32_t> live{0};
  const LiveLimits* limits = nullptr;
  // Reads an inbound SA's configured (IKE-config) inner address. The dispatcher, which rewrites the packets of a
  // chain to it, installs it; without it chains carry no inner address.
  std::atomic<uint32_t (*)(const void* sa)> icfg_addr{nullptr};
};
void chain_set_sa_ops(ChainState& cs, const ChainSaOps* ops);
const ChainSaOps* chain_sa_ops(const ChainState& cs);
void chain_set_icfg_reader(ChainState& cs, uint32_t (*icfg_addr)(const void* sa));

// Chain flag bit 0: the daemon marks the bundle dead.
inline constexpr uint32_t kChainDead = 0x1;

struct sa_chain {
  ChainState* state = nullptr;  // the engine's chains it counts in
  uint32_t n = 0;
  std::vector<void*> sas;  // n outbound, then n inbound
  // Guards the entries of `sas` against a half being released while another thread reads them; innermost.
  mutable std::mutex sas_mu;
  std::vector<uint32_t> ids;
  // Guards `selector` against the SA database moving an endpoint while a worker matches a packet; innermost.
  mutable std::shared_mutex selector_mu;
  RangeSelector selector;
  uint32_t flags = 0;
  bool dead = false;
  std::atomic<uint32_t> refs{3};
  std::atomic<uint32_t> out_users{1};
  std::atomic<uint32_t> in_users{1};
  // The configured inner address the chain's packets leave with as their source (network order), 0 for none:
  // that of the first inbound SA in inner-address mode 1, looked for through leading split transport SAs.
  uint32_t inner_addr = 0;
  std::atomic<uint64_t> mtu_info{0};
  std::atomic<uint32_t> mtu_for{0};  // the path MTU the cached figures were made for
  filt_obj* owner = nullptr;         // referenced while the chain lives
  // The owner's bundle list, newest first, and the ring of per-processor bundles with equal selectors.
  sa_chain* next = nullptr;
  sa_chain* ring_next = nullptr;
  std::atomic<bool> linked{false};
};

// Builds a chain from the record at [p, end); the record must end exactly at `end`. Null when refused (bad
// record, unknown SA or wrong direction, 2,000,000 chains live, no memory); no SA keeps a reference then.
sa_chain* chain_build(ChainState& cs, const uint8_t* p, const uint8_t* end);
// A chain that never went live: its SAs released and the chain freed (no owner reference is held yet).
void chain_discard(sa_chain* chain);
// Releases one half (0 outbound, 1 inbound) once, then one chain reference.
void chain_release_half(sa_chain* chain, int half);
void chain_ref(sa_chain* chain);
// Drops one reference; at zero the owner loses one reference and the chain is freed.
void chain_release(sa_chain* chain);
bool chain_has_sas(const sa_chain* chain);
// Whether SA removal has taken the chain's outbound SAs: such a chain protects nothing any more, and a packet on its
// selector needs a new bundle.
bool chain_out_gone(const sa_chain* chain);
// The chain's selector set against a packet selector: selector_in_range_lists (1 or 0), or with `partial`
// selector_match_partial (1 full, 2 partial, 0 none).
int chain_selector_match(const sa_chain* chain, const pkt_selector* sel, bool partial);
// Whether two chains have identical selector sets.
bool chain_same_selector(const sa_chain* a, const sa_chain* b);
// From the last outbound SA backwards: ready SAs, with the run-head rule of the SAs' flag 0x2000.
bool chain_usable(const sa_chain* chain);
// SA flags the MTU figures read.
inline constexpr uint32_t kSaRunHead = 0x2000;
inline constexpr uint32_t kSaTunnel = 0x400;
inline constexpr uint32_t kSaSplit = 0x4000;
inline constexpr uint32_t kSaFollowsPmtu = 0x1000;
inline constexpr uint32_t kSaOptional = 0x1000;  // an inbound SA a packet may have passed without
inline constexpr uint32_t kSaOuterFragments = 1u << 20;
inline constexpr uint32_t kSaDecides = 1u << 23;
// Inner-address mode (bits 17-18 of an inbound SA); mode 1 is an address the peer configured for the host.
inline constexpr uint32_t kSaInnerModeBits = 0x60000;
inline constexpr uint32_t kSaInnerConfigured = 0x20000;
// The largest packet of more than `header` bytes that still fits `limit` after the outbound SAs [from, to).
uint32_t chain_fit(const sa_chain* chain, uint32_t from, uint32_t to, uint32_t header, uint32_t limit);
// The packed figures for an inner header of `header` bytes and the path MTU `mtu`: bits 0-7 header / 4, 16-31 the
// largest inner packet (L1), 32-47 the largest packet entering the outer part (L2), 48-63 the largest inner
// packet the inner part keeps within 65,535 bytes (L3). Cached in the chain until the path MTU changes.
uint64_t chain_mtu_info(sa_chain* chain, uint32_t header, uint32_t mtu);
// The position where the chain's outer part begins (its split point) and the header size in front of it; false
// when the chain has none.
bool chain_split_point(const sa_chain* chain, uint32_t header, uint32_t* at, uint32_t* outer_header);
// The first path MTU learnt walking back from the last outbound SA while the SAs follow it; else `iface_mtu`.
uint32_t chain_path_mtu(const sa_chain* chain, uint32_t iface_mtu);
// A new path MTU on one of the chain's SAs.
inline void chain_mtu_forget(sa_chain* chain) { chain->mtu_info.store(0); }

uint32_t chain_live_count(const ChainState& cs);
void chain_reset_count(ChainState& cs);

}  // namespace sievedrv_mod
