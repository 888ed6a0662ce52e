#pragma once
// The filter database's tables and locks, shared by its sources.
#include <sadb/filtdb_core.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

struct filt_key {
  uint64_t handle = 0;
  uint8_t dynamic = 0;
  bool operator<(const filt_key& o) const { return dynamic != o.dynamic ? dynamic < o.dynamic : handle < o.handle; }
};

struct filt_database {
  std::recursive_mutex db_lock;
  std::shared_mutex table_lock;
  std::list<filt_filter*> static_list, policy_list, temporary_list, dynamic_list, deleted_list, apply_list;
  std::map<filt_key, filt_filter*> index;
  // Dynamic filters bound to a static root (newest first); proxy filters in the order of their release.
  std::list<filt_filter*> bound_list, proxy_expiry_list;
  // Withdrawn filters by handle: killed temporary filters never entered the index.
  std::unordered_map<uint64_t, filt_filter*> deleted_by_handle;
  std::mutex wait_lock;
  std::condition_variable wait_cv;
  uint32_t waiters_one = 0, waiters_all = 0;
  // Set when the channel is lost; reports will not come until a push succeeds again.
  bool channel_lost = false;
  // How long a withdrawal waits for the engine's destroyed report before it releases the filter itself.
  std::chrono::milliseconds withdraw_limit{60000};
};

filt_database& filt_db();

// Under the table lock held exclusively.
std::list<filt_filter*>& filt_list_of(filt_database& db, filt_list_id id);
void filt_list_insert_head(filt_database& db, filt_filter& f, filt_list_id id);
void filt_list_append(filt_database& db, filt_filter& f, filt_list_id id);
void filt_list_remove(filt_database& db, filt_filter& f);
void filt_move_to_deleted(filt_database& db, filt_filter& f);
void filt_index_add(filt_database& db, filt_filter& f);
void filt_index_remove(filt_database& db, const filt_key& key);
// The filter of a handle, static (dynamic 0) or dynamic (1); null when none (table lock held).
filt_filter* filt_find_locked(filt_database& db, uint64_t handle, uint8_t dynamic);
// Tells the monitor sessions of an index change (the table lock is held exclusively).
void filt_monitor_note(const filt_key& key, bool added);
// Bridge modules 4 and 17, from the module's init to its fini.
void filt_listeners_register();
// The source of the IKE autopass lists from filtdb_module_init to filtdb_module_fini (null: none).
void filt_use_ike_autopass(FiltIkeAutopass* autopass);
void filt_listeners_unregister();
// The engine call; the table lock is held. nullopt-equivalent false when refused or the channel failed.
struct filt_push_reply {
  filt_selector_buffer outbound, inbound;  // peer side first
  std::optional<std::string> generated;
};
bool filt_engine_push(const filt_filter& f, uint8_t mode, bool auxiliary, filt_push_reply* reply);
// A text the engine generated, up to and including its ending empty text (added when missing); nullopt when it
// holds no text.
std::optional<std::string> filt_generated_list(const std::string& text);
// Every NUL followed by a non-empty text becomes ","; the ending NULs go.
std::string filt_join_fwprocs(const std::string& list);
// Called on the engine's destroyed report (and for releases after a channel loss) with the table lock held.
// Returns the filter to free, if any.
filt_filter* filt_destroyed_locked(filt_database& db, filt_filter& f);
void filt_wake_waiters(filt_database& db, bool deleted_empty);
