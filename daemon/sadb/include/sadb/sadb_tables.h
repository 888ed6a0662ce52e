#pragma once
// The SA database: the records of the SA bundles loaded into the packet engine, the tables that index them, their
// locks and statistics, the bundle-id counter, the policy-reload flag, SPI and CPI allocation and the short texts
// the database's log messages are made of.
#include <sadb/export.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include <ike/helpers.h>
#include <ike/neighbour_types.h>
#include <lpcfg/idref.h>
#include <notifyhub/notifyhub.h>

namespace kernel_link {
struct lpsadb_sa_params;
struct SelectorBlock;
}  // namespace kernel_link

// Protocol slots of an SA pair inside its bundle and the protocol bytes of the SAs.
inline constexpr uint32_t LPSADB_SLOT_AH = 1, LPSADB_SLOT_ESP = 2, LPSADB_SLOT_IPCOMP = 3;
inline constexpr uint8_t LPSADB_PROTO_AH = 51, LPSADB_PROTO_ESP = 50, LPSADB_PROTO_IPCOMP = 108;
// Bundle ids keep the SA index (id << 3) within 32 bits.
inline constexpr uint32_t LPSADB_BUNDLE_ID_MASK = 0x1FFFFFFF;

inline constexpr uint32_t lpsadb_pair_id(uint32_t bundle_id, uint32_t slot) { return (bundle_id << 2) | slot; }
inline constexpr uint32_t lpsadb_sa_index(uint32_t pair_id, uint32_t direction) { return (pair_id << 1) | direction; }
inline constexpr uint32_t lpsadb_index_bundle(uint32_t sa_index) { return sa_index >> 3; }
inline constexpr uint32_t lpsadb_index_slot(uint32_t sa_index) { return (sa_index >> 1) & 3; }
inline constexpr uint32_t lpsadb_index_direction(uint32_t sa_index) { return sa_index & 1; }
inline constexpr uint32_t lpsadb_index_pair(uint32_t sa_index) { return sa_index >> 1; }

// Flags of an SA parameter record.
inline constexpr uint32_t LPSADB_SAF_OUTBOUND = 0x1;
inline constexpr uint32_t LPSADB_SAF_TCP_ENCAP = 0x10, LPSADB_SAF_UDP_ENCAP = 0x20, LPSADB_SAF_OLD_UDP_ENCAP = 0x40;
inline constexpr uint32_t LPSADB_SAF_BYTE_LIMIT = 0x200, LPSADB_SAF_TUNNEL = 0x400, LPSADB_SAF_COMPRESSION = 0x1000;
inline constexpr uint32_t LPSADB_SAF_MULTICORE = 0x8000, LPSADB_SAF_TOS_VALID = 0x80000;
inline constexpr uint32_t LPSADB_SAF_REPLAY_SHIFT = 28, LPSADB_SAF_COMBINED = 0x40000000u;
inline constexpr uint32_t LPSADB_SAF_SEPARATE_INTEG = 0x80000000u;

// Mode flags of a bundle: the low byte is the encapsulation mode.
inline constexpr uint32_t LPSADB_MODE_QUIET_FAILURE = 0x100, LPSADB_MODE_DPD = 0x200, LPSADB_MODE_TFC = 0x2000;

// An IKE endpoint: host-order address and port, transport protocol (17 UDP, 6 TCP).
struct lpsadb_endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
  uint8_t protocol = 17;
  bool operator==(const lpsadb_endpoint&) const = default;
};

struct lpsadb_mode {
  uint32_t flags = 0;
  lpsadb_endpoint local;
  lpsadb_endpoint remote;  // also the owner's remote endpoint
};

// The filter reference of a bundle (lpsadb_filter_ref) is shared with the IKE engine: ike/neighbour_types.h.

// One traffic selector as the engine reads it: a low and a high point of address, port (ICMP: the code in the
// second byte), ICMP type and protocol.
struct lpsadb_driver_point {
  uint32_t address;
  uint16_t port;
  uint8_t type;
  uint8_t protocol;
};
struct lpsadb_driver_range {
  lpsadb_driver_point low;
  lpsadb_driver_point high;
};
static_assert(sizeof(lpsadb_driver_range) == 16);

// The selectors of a bundle for the engine: the remote side's ranges, then the local side's.
struct lpsadb_selector_list {
  uint32_t remote_count = 0;
  std::vector<lpsadb_driver_range> ranges;
};

// A key or context blob handed to the engine; the record does not own it.
struct lpsadb_blob {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

// One direction of one SA. Addresses, ports and the SPI are in network order.
struct lpsadb_sa_params {
  uint32_t flags = 0;
  uint8_t protocol = 0;
  uint8_t tunnel_entry = 0;
  uint32_t log_level = 0;
  uint32_t sa_index = 0;
  uint32_t spi = 0;
  const lpsadb_selector_list* selectors = nullptr;  // inbound, while the SA is being added
  const std::string* bundle_name = nullptr;
  uint32_t dst_address = 0;
  uint32_t ikecfg_address = 0;
  uint32_t dpd_idle = 0;
  uint64_t saref = 0;
  uint32_t orig_src = 0, orig_dst = 0;
  uint16_t dst_port = 0, src_port = 0;
  uint32_t src_address = 0;
  uint32_t soft_lifetime = 0, hard_lifetime = 0;
  uint64_t soft_bytes = 0, hard_bytes = 0;
  // AH: icv_length, integ_key. ESP: block_length, iv_length, icv_length, enc_key, integ_key (with the separate
  // integrity flag). IPcomp: context.
  uint16_t block_length = 0;
  uint16_t iv_length = 0;
  uint8_t icv_length = 0;
  lpsadb_blob enc_key, integ_key, context;
  uint32_t replay_window = 0;
};

// Counter blocks the engine reports when an SA is removed.
struct lpsadb_counters_in {
  uint64_t c[10];
};
struct lpsadb_counters_out {
  uint64_t c[8];
};

// Ring node: a node whose links are null is a ring of one.
template <class T>
struct lpsadb_ring {
  lpsadb_ring* next = nullptr;
  lpsadb_ring* prev = nullptr;
  T* item = nullptr;
};

struct lpsadb_bundle;
struct lpsadb_owner;

// A bundle's lifetime timer: the event manager's record first, so that the callback finds its bundle.
struct lpsadb_bundle_timer {
  em_timeshot_t shot{};
  lpsadb_bundle* bundle = nullptr;
};

struct lpsadb_sa_pair {
  lpsadb_sa_pair();
  ~lpsadb_sa_pair();
  lpsadb_sa_pair(const lpsadb_sa_pair&) = delete;
  lpsadb_sa_pair& operator=(const lpsadb_sa_pair&) = delete;

  uint32_t enc_transform = 0, integ_transform = 0, comp_transform = 0;
  lpsadb_bundle* bundle = nullptr;  // the owning bundle
  uint32_t rekey_of_spi = 0;
  uint32_t rekeyed_to_spi = 0;
  lpsadb_sa_params in, out;
  uint8_t in_dead = 0, out_dead = 0;
  int64_t created = 0;
  uint32_t pair_id = 0;
  std::unique_ptr<lpsadb_counters_in> final_in;
  std::unique_ptr<lpsadb_counters_out> final_out;
  std::string bundle_name;
  std::string alg_text;
  std::string integ_text;
  lpsadb_ring<lpsadb_sa_pair> rekey_ring;
  lpsadb_ring<lpsadb_sa_pair> out_spi_ring;
};

struct lpsadb_extra_ke {
  uint32_t id = 0;
  std::string text;
};

struct lpsadb_bundle {
  lpsadb_bundle();
  ~lpsadb_bundle();
  lpsadb_bundle(const lpsadb_bundle&) = delete;
  lpsadb_bundle& operator=(const lpsadb_bundle&) = delete;

  uint32_t id = 0;
  lpsadb_sa_pair* ah = nullptr;
  lpsadb_sa_pair* esp = nullptr;
  lpsadb_sa_pair* ipcomp = nullptr;  // may be owned by another bundle of the same IPcomp ring
  lpsadb_ring<lpsadb_bundle> ipcomp_ring;
  IkeSelectorPair selectors{};
  lpsadb_filter_ref filter;
  uint32_t ipsec_rule = 0;
  lpsadb_mode mode;
  uint32_t ke_method = 0;
  std::string filter_name;
  std::string rule_name;
  std::string ke_text;
  std::array<lpsadb_extra_ke, 7> extra_ke;
  uint32_t ikecfg_address = 0;
  uint32_t ikecfg_original = 0;
  int64_t created = 0;
  lpsadb_owner* owner = nullptr;
  uint32_t delete_reason = 0;
  lpsadb_ring<lpsadb_bundle> owner_ring;
  uint32_t soft_lifetime = 0, hard_lifetime = 0;
  uint64_t timer_key = 0;
  uint32_t soft_state = 0;  // 0, or the reason of the first soft expiry; changed only by compare-and-swap
  lpsadb_bundle_timer lifetime_timer;

  lpsadb_sa_pair* pair(uint32_t slot) const {
    return slot == LPSADB_SLOT_AH ? ah : slot == LPSADB_SLOT_ESP ? esp : slot == LPSADB_SLOT_IPCOMP ? ipcomp : nullptr;
  }
};

struct lpsadb_owner {
  uint64_t saref = 0;
  uint64_t identity_value = 0;
  lpsadb_endpoint remote;
  std::string identity_text;
  lpsadb_ring<lpsadb_bundle>* bundles = nullptr;  // the owner-ring node of its first bundle
  uint64_t bundle_count = 0;
};

struct lpsadb_stats {
  uint32_t esp_pairs = 0;
  uint32_t ah_pairs = 0;
  uint32_t ipcomp_pairs = 0;
  uint32_t bundles_now = 0;
  uint64_t bundles_created = 0;
};

enum lpsadb_delete_reason : uint32_t {
  LPSADB_DEL_FORCED = 1,
  LPSADB_DEL_TIME_EXPIRED,
  LPSADB_DEL_TRAFFIC_EXCEEDED,
  LPSADB_DEL_SN_OVERFLOW,
  LPSADB_DEL_AUTH_ERRORS,
  LPSADB_DEL_FAIL_TO_CREATE,
  LPSADB_DEL_DELETE_IKE_SA,
  LPSADB_DEL_DELETE_PAYLOAD,
  LPSADB_DEL_INITIAL_CONTACT,
  LPSADB_DEL_OUT_OF_SYNC,
  LPSADB_DEL_DPD,
  LPSADB_DEL_COLLISION,
};

// The tables. One object for the program; every member but the reload flag is guarded by `lock`.
struct lpsadb_db {
  std::shared_mutex lock;
  std::shared_mutex reload_lock;
  std::map<uint32_t, lpsadb_sa_pair*> in_index[3];   // AH, ESP, IPcomp
  std::map<uint32_t, lpsadb_sa_pair*> out_index[3];  // the first pair of each outbound-SPI ring
  std::map<uint64_t, std::unique_ptr<lpsadb_owner>> owners;
  std::map<uint32_t, std::unique_ptr<lpsadb_bundle>> bundles;
  std::map<uint32_t, lpsadb_bundle*> ipcomp_handover;
  std::set<std::tuple<uint32_t, uint64_t, uint32_t>> by_filter;  // filter id, second part, bundle id
  lpsadb_stats stats;
  uint32_t last_bundle_id = 0;
  uint8_t reload_in_progress = 0;
  uint8_t released = 0;
};

SADB_API lpsadb_db& lpsadb_tables();

using lpsadb_shared_guard = std::shared_lock<std::shared_mutex>;
using lpsadb_exclusive_guard = std::unique_lock<std::shared_mutex>;
SADB_API void lpsadb_lock_shared(lpsadb_shared_guard& guard);
SADB_API void lpsadb_lock_exclusive(lpsadb_exclusive_guard& guard);

// Table operations; the caller holds the lock as noted in each.
SADB_API lpsadb_bundle* lpsadb_find_bundle(uint32_t id);
SADB_API void lpsadb_list_bundle_ids(std::vector<uint32_t>& out);
SADB_API void lpsadb_list_filter_bundles(const lpsadb_filter_ref& ref, std::vector<uint32_t>& out);
SADB_API lpsadb_sa_pair* lpsadb_find_in_sa_pair(uint8_t protocol, uint32_t spi);
// A nonzero owner saref finds only the pairs of that IKE SA's bundles.
SADB_API lpsadb_sa_pair* lpsadb_find_out_sa_pair(uint8_t protocol, uint32_t spi, const lpsadb_endpoint& remote,
                                                 uint64_t owner_saref = 0);
SADB_API void lpsadb_index_sa_pair(lpsadb_sa_pair* pair);
SADB_API lpsadb_owner* lpsadb_bundle_owner(const lpsadb_bundle* bundle);
SADB_API lpsadb_owner* lpsadb_find_owner(uint64_t saref);
// The 16 bytes of a filter reference as the IKE engine and the filters carry them (an owner reference) and back.
SADB_API idref lpsadb_filter_ref_to_idref(const lpsadb_filter_ref& ref);
SADB_API lpsadb_filter_ref lpsadb_filter_ref_from_idref(const idref& owner);
SADB_API const std::string& lpsadb_bundle_owner_name(const lpsadb_bundle* bundle);
// 0 when every id is taken.
SADB_API uint32_t lpsadb_next_bundle_id();
SADB_API bool lpsadb_collect_saref_pairs(uint64_t saref, uint32_t reason, std::vector<uint32_t>& out);
// The SA indexes of the pair's live directions (not dead, still in the engine), inbound first; with mark_dead they
// are marked dead as they are taken (exclusive lock held then). A null pair adds nothing.
SADB_API void lpsadb_collect_live_sas(lpsadb_sa_pair* pair, bool mark_dead, std::vector<uint32_t>& out);
// The same for the pair's outbound SA alone.
SADB_API void lpsadb_collect_live_out_sa(lpsadb_sa_pair* pair, bool mark_dead, std::vector<uint32_t>& out);
SADB_API bool lpsadb_saref_has_live_sa(uint64_t saref);
SADB_API void lpsadb_mark_all_dead();
// Enters a bundle that has its id, pairs and owner fields filled: the bundle map, the by-filter set, its owner's ring
// (the owner record is created from `owner` when the saref has none) and the statistics (exclusive lock held).
SADB_API lpsadb_bundle* lpsadb_insert_bundle(std::unique_ptr<lpsadb_bundle> bundle, const lpsadb_owner& owner);
// Empties every table and the statistics of pairs and bundles now (exclusive lock held).
SADB_API void lpsadb_clear_tables();

template <class T>
void lpsadb_ring_join(lpsadb_ring<T>* a, lpsadb_ring<T>* b) {
  if (a == b) return;
  if (!a->next) a->next = a->prev = a;
  if (!b->next) b->next = b->prev = b;
  for (auto* n = b->next; n != b; n = n->next)
    if (n == a) return;  // already one ring
  auto* a_next = a->next;
  auto* b_prev = b->prev;
  a->next = b;
  b->prev = a;
  b_prev->next = a_next;
  a_next->prev = b_prev;
}
template <class T>
void lpsadb_ring_unlink(lpsadb_ring<T>* node) {
  if (!node->next) return;
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = nullptr;
}

// Calls f with each bundle of the owner's ring, in ring order; f may unlink the bundle it is given.
template <class F>
void lpsadb_for_each_owner_bundle(const lpsadb_owner* owner, F&& f) {
  if (!owner->bundles) return;
  auto* start = owner->bundles;
  auto* node = start;
  do {
    auto* next = node->next;
    f(node->item);
    node = next;
  } while (node && node != start);
}

// The policy-reload flag (its own lock, never taken with the table lock).
SADB_API void lpsadb_set_reload_in_progress();
SADB_API void lpsadb_clear_reload_in_progress();
SADB_API bool lpsadb_reload_in_progress();

// SPIs (kind 0 AH, 1 ESP) in network order; CPIs (release kind 2) as the two network-order bytes in the low half.
// 0 when no value could be drawn.
SADB_API uint32_t lpsadb_alloc_spi(uint32_t kind);
SADB_API void lpsadb_release_spi(uint32_t kind, uint32_t spi);
SADB_API bool lpsadb_spi_in_use(uint8_t protocol, uint32_t spi);
SADB_API uint32_t lpsadb_alloc_cpi();
SADB_API bool lpsadb_cpi_in_use(uint32_t cpi);
inline constexpr uint32_t LPSADB_CPI_MIN = 256, LPSADB_CPI_MAX = 61439;

// Texts.
SADB_API const char* lpsadb_proto_name(uint8_t protocol);
SADB_API const char* lpsadb_delete_reason_name(uint32_t reason);
SADB_API void lpsadb_log_append_sa_params(std::string& text, const lpsadb_sa_params& params);
// The local side, " -- ", the remote side.
SADB_API std::string lpsadb_bundle_selectors_text(const IkeSelectorPair& selectors);
// counters: a final-counters block (at least seven counters).
SADB_API void lpsadb_log_append_error_counts(std::string& text, const uint64_t* counters);

// Selectors for the engine.
SADB_API lpsadb_driver_range lpsadb_selector_to_range(const IkeTrafficSelector& selector);
// The 16 bytes of a range as the engine's range entries hold them.
SADB_API std::array<uint8_t, 16> lpsadb_range_bytes(const lpsadb_driver_range& range);
SADB_API lpsadb_selector_list lpsadb_build_selector_list(const IkeSelectorPair& selectors);

// The engine's SA add record from one SA parameter record: the IKE peer is the source of an inbound SA and the
// destination of an outbound one; the selectors go local side first. False for an unknown protocol byte.
SADB_API bool lpsadb_fill_add_record(const lpsadb_sa_params& params, kernel_link::lpsadb_sa_params& record,
                                     kernel_link::SelectorBlock& selectors);
// Sends the record to the engine and keeps the multicore flag it settled.
SADB_API bool lpsadb_add_sa(lpsadb_sa_params& params);
