#pragma once
// The life of the SAs after they are loaded: kills and the engine's removal reports, the engine's SA events
// (soft and hard expiry, dead-peer detection, a moved ESP-in-UDP peer, unknown SPIs), the bundles' lifetime
// timers, the queue of delayed inbound kills and the clearing of the SA database.
//
// The daemon never takes an SA out of its tables on its own: it asks the engine to kill it and waits for the
// engine's removal report, which alone removes pairs, bundles and owners.
#include <sadb/export.h>
#include <sadb/sadb_tables.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <lpcfg/idref.h>

namespace kernel_link {
struct KcallBindings;
}

// One entry of an engine event's SA list: the SPI as stored (network order) and the protocol byte.
struct lpsadb_sa_entry {
  uint32_t spi = 0;
  uint8_t protocol = 0;
};

// The owner reference of the messages about an IKE SA's SAs: {saref, 0, level -1, kind 1, role 0}.
SADB_API idref lpsadb_saref_owner(uint64_t saref);

// Asks the engine to remove the SA; the tables are untouched (the removal report does that). The outcome is
// only logged (verbose). owner may be null. Takes no lock.
SADB_API void lpsadb_sa_kill(uint32_t sa_index, const char* caller, const idref* owner);
// Applies one removal report of the engine (88 bytes: type, SA index, final counters).
SADB_API void lp_sadb_delete_sa_pair(const uint8_t* report);
// The shared IPcomp pair when pair `removed` of bundle `bundle` has gone (exclusive lock held).
SADB_API void lp_sadb_bundle_release_ipcomp_(lpsadb_bundle* bundle, lpsadb_sa_pair* removed, const idref* owner);
// Destroys every bundle without a word to the engine and ignores later removal reports (module end).
SADB_API void lpsadb_release_all();

// The engine's SA events (driver-channel reader thread).
SADB_API void LPSADB_sa_soft_lifetime_expired(uint64_t saref, const std::vector<lpsadb_sa_entry>& in,
                                              const std::vector<lpsadb_sa_entry>& out, uint32_t in_sa_id);
SADB_API void LPSADB_sa_soft_trf_expired(uint64_t saref, const std::vector<lpsadb_sa_entry>& in,
                                         const std::vector<lpsadb_sa_entry>& out, uint32_t in_sa_id);
SADB_API void LPSADB_sa_soft_seq_number_overflow(uint64_t saref, const std::vector<lpsadb_sa_entry>& in,
                                                 const std::vector<lpsadb_sa_entry>& out, uint32_t in_sa_id);
SADB_API void LPSADB_sa_hard_lifetime_expired(uint64_t saref, const std::vector<lpsadb_sa_entry>& in,
                                              const std::vector<lpsadb_sa_entry>& out);
SADB_API void LPSADB_sa_hard_trf_expired(uint64_t saref, const std::vector<lpsadb_sa_entry>& in,
                                         const std::vector<lpsadb_sa_entry>& out);
SADB_API void LPSADB_sa_seq_overflow(uint64_t saref, const std::vector<lpsadb_sa_entry>& in,
                                     const std::vector<lpsadb_sa_entry>& out);
SADB_API void LPSADB_sa_start_dpd(uint64_t saref);
// address and port in network order.
SADB_API void LPSADB_sa_esp_udp_peer_changed(uint64_t saref, uint32_t address, uint16_t port);
// Endpoints with addresses and ports in network order.
SADB_API void lpsadb_on_invalid_spi(uint32_t peer_address, uint16_t peer_port, uint32_t local_address,
                                    uint16_t local_port, uint8_t protocol, uint32_t spi);

// Fills the SA handlers of the engine's callback bindings (the SA events and the removal report).
SADB_API void lpsadb_fill_sa_bindings(kernel_link::KcallBindings& bindings);

// The bundle's lifetime timer: armed for the soft lifetime when the bundle has a hard lifetime; the removal of
// the bundle stops it.
SADB_API void lpsadb_start_lifetime_timer(lpsadb_bundle* bundle);
SADB_API uint32_t lpsadb_soft_lifetime_timer_cb(em_timeshot_t* shot);
SADB_API uint32_t lpsadb_hard_lifetime_timer_cb(em_timeshot_t* shot);

// Queues the kill of an SA for IPSEC_DELAYED_DELETE_IN_SA seconds (at once when 0). A queued kill of
// paired_index (non-zero) is carried out at once.
SADB_API void process_task_by_idx(uint32_t sa_index, uint32_t paired_index, const char* name, const idref& owner);
SADB_API size_t lpsadb_queued_tasks();
// Drops the queued kills, marks every SA dead and empties the engine's SA database; no bundle leaves the tables.
SADB_API void lpsadb_clear();

// Kills every SA of the IKE SA at once. log_context: the owner reference (an idref) or null.
SADB_API void sadbDeleteSaGroup(uint64_t saref, uint32_t reason, void* log_context);
// Deletes an SA bundle: with a non-zero mode the IKE engine is asked first to delete each SA with the peer, and the
// AH and ESP SAs it does not take over are marked dead and killed; mode 0 kills them all here without the peer's
// knowledge. False when the bundle is gone and not all were taken over.
SADB_API bool lp_delete_ipsec_sa_group(uint32_t bundle_id, uint32_t mode, const char* reason);

// Listeners told of each removed bundle, after the tables let go of it.
SADB_API void lpsadb_set_sa_removed_listener(std::function<void(const lpsadb_bundle&)> listener);
