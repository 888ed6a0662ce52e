#pragma once
// The daemon's filter database: the filter objects it loads into the packet engine, the selector format it hands
// over, the lists and the index, and pushing and withdrawing static filters.
#include <lp_cfg/selector.h>
#include <lpcfg/idref.h>
#include <sadb/export.h>

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A range entry: low key (bytes 0-7) and high key (8-15); address bytes 0-3 as a little-endian u32 whose most
// significant byte is the first octet, port 4-5, ICMP code 5, ICMP type 6, protocol 7.
using filt_range_entry = std::array<uint8_t, 16>;

// Eight bytes 0x00, eight bytes 0xFF.
SADB_API filt_range_entry filt_any_entry();

// P peer-side entries, then the local-side ones; either side holds at least one.
struct filt_selector_buffer {
  uint32_t peer = 0;
  std::vector<filt_range_entry> entries;

  uint32_t total() const { return static_cast<uint32_t>(entries.size()); }
  // {u32 P, u32 T, T entries}: 8 + 16 T bytes.
  SADB_API std::vector<uint8_t> bytes() const;
  bool operator==(const filt_selector_buffer&) const = default;
};

// The most entries one filter may carry: its record must fit the engine channel's largest message.
SADB_API uint64_t filt_max_entries();

// Entries of a selector list (at least 1); false when the count exceeds the limit.
SADB_API bool filt_count_selector_entries(const std::vector<SelectorRecord>& list, uint64_t limit, uint64_t* count);
// Appends the list's entries (one "any" entry when it yields none).
SADB_API void filt_expand_selectors(const std::vector<SelectorRecord>& list, std::vector<filt_range_entry>& out);
// The peer list's entries then the local list's; false (out untouched) when the filter would exceed the limit.
SADB_API bool filt_build_selector_buffer(const std::vector<SelectorRecord>& peer,
                                         const std::vector<SelectorRecord>& local, filt_selector_buffer& out);

enum : uint8_t { FILT_DROP = 1, FILT_PASS = 2, FILT_APPLY_DROP = 3, FILT_APPLY_PASS = 4, FILT_APPLY = 5 };
enum : uint16_t { FILT_F_FWPROC = 2, FILT_F_REFUSE_TCP = 4, FILT_F_SYSTEM = 8, FILT_F_APPLY = 32 };
enum : uint32_t { FILT_KIND_SYSTEM = 0, FILT_KIND_POLICY = 1, FILT_KIND_DYNAMIC = 2 };

// Walks a firewall-procedure list: texts each ending with NUL, one more NUL at the end.
class SADB_API filt_fwproc_iter {
public:
  explicit filt_fwproc_iter(const std::string* list) : list_(list) {}
  [[nodiscard]] bool first();
  [[nodiscard]] bool next();
  std::string current() const;

private:
  const std::string* list_;
  size_t at_ = 0;
};

struct filt_descriptor {
  uint64_t handle = 0;  // opaque and unique; the engine's name for the filter
  uint16_t flags = 0;
  uint8_t reserved = 0;
  uint8_t copied = 0;
  uint8_t action = 0;
  uint8_t log_level = 0;
  std::shared_ptr<const filt_selector_buffer> selectors;
};

enum class filt_list_id : uint8_t { none, static_list, policy, temporary, dynamic, deleted };

struct filt_filter {
  std::string name;
  std::string comment;
  idref owner{};
  int32_t id = 0;
  uint32_t kind = FILT_KIND_SYSTEM;
  uint8_t active = 0;
  // NUL-separated list before the push, comma text after it.
  std::optional<std::string> fwprocs;
  // Output then input selectors, kept when the engine's differ from the ones sent.
  std::optional<std::pair<filt_selector_buffer, filt_selector_buffer>> modified;
  bool borrowed_selectors = false;
  filt_descriptor desc;
  bool static_selectors = false;
  uint32_t rule_id = 0;

  // Membership, under the table lock.
  filt_list_id list = filt_list_id::none;
  std::list<filt_filter*>::iterator main_it{};
  bool on_apply = false;
  std::list<filt_filter*>::iterator apply_it{};
  // Dynamic filters bound to a static root, and proxy filters waiting to expire.
  bool on_bound = false;
  std::list<filt_filter*>::iterator bound_it{};
  bool on_expiry = false;
  int64_t expiry = 0;  // seconds since the epoch
  // A dynamic filter's parent as the engine reported it.
  uint64_t parent_handle = 0;
  uint8_t parent_dynamic = 0;
  // A dynamic filter's flags word from the engine's record.
  uint32_t record_flags = 0;
};

// A new handle: never 0, never given twice in the process.
SADB_API uint64_t filt_new_handle();

// Where the IKE autopass filters' lists come from: the peers and local ends the IKE rules let through, over UDP
// and over TCP (inbound and outbound). False: no such filter.
class FiltIkeAutopass {
public:
  virtual ~FiltIkeAutopass() = default;
  [[nodiscard]] virtual bool netset_build_ike_udp_autopass(std::vector<SelectorRecord>& peers,
                                                           std::vector<SelectorRecord>& locals) = 0;
  [[nodiscard]] virtual bool netset_build_ike_tcp_autopass(std::vector<SelectorRecord>& in_peers,
                                                           std::vector<SelectorRecord>& in_locals,
                                                           std::vector<SelectorRecord>& out_peers,
                                                           std::vector<SelectorRecord>& out_locals) = 0;
};

// The "filtdb" module, with the source of the IKE autopass lists (used until filtdb_module_fini).
SADB_API bool filtdb_module_init(FiltIkeAutopass& autopass);
SADB_API void filtdb_module_fini();

// Static filters; the caller holds the database lock.
SADB_API bool filt_push_static(filt_filter& filter);
SADB_API bool filt_withdraw_static(filt_filter& filter);
// The engine's report; an unknown handle is logged and ignored.
SADB_API void filt_on_static_destroyed(uint64_t handle);
// The engine channel went away: withdrawals waiting for reports are released as destroyed.
SADB_API void filt_on_channel_lost();

// The database lock (recursive: an operation may call another).
SADB_API void filt_db_lock();
SADB_API void filt_db_unlock();
struct filt_db_guard {
  filt_db_guard() { filt_db_lock(); }
  ~filt_db_guard() { filt_db_unlock(); }
  filt_db_guard(const filt_db_guard&) = delete;
  filt_db_guard& operator=(const filt_db_guard&) = delete;
};

// What the monitors and the tests read: one row per filter of a list, in list order.
struct filt_row {
  std::string name;
  int32_t id = 0;
  uint64_t handle = 0;
  uint8_t action = 0;
  uint16_t flags = 0;
  uint8_t log_level = 0;
  std::string fwprocs;
  bool modified = false;
  std::string comment;
};
SADB_API std::vector<filt_row> filt_rows(filt_list_id list);
struct filt_counts {
  uint32_t static_count = 0, policy = 0, temporary = 0, dynamic = 0, deleted = 0, apply = 0, bound = 0;
  size_t index = 0;
};
SADB_API filt_counts filt_get_counts();
