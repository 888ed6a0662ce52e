// The IKE engine: owns every IKE SA through its table and indexes, counts references, decides whether the IKE
// machinery takes new work, and keeps the counters behind the IKE statistics.
#pragma once

#include <ike/engine_counters.h>
#include <ike/engine_requests.h>
#include <ike/ike_sa.h>
#include <ike/lock_order.h>
#include <ike/log_records.h>
#include <ike/tickets.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

inline constexpr uint32_t IKE_ENGINE_DISABLED = 0;
inline constexpr uint32_t IKE_ENGINE_NO_RESPOND = 1;
inline constexpr uint32_t IKE_ENGINE_ENABLED = 2;

inline constexpr size_t IKE_STATISTICS_WORDS = 165;

// Log message numbers of the refusals.
inline constexpr uint32_t IKE_MSG_IGNORED_PEER_REQUEST = 53;
inline constexpr uint32_t IKE_MSG_IGNORED_SYSTEM_REQUEST = 54;

// What the engine asks of the SA database about the IPsec SAs of an IKE SA (owner references are local SPIs or
// peer identity hashes). The engine's defaults go through the bindings.
struct IkeSadbLink {
  std::function<bool(uint64_t owner)> existsAnySa;
  std::function<void(uint64_t old_owner, uint64_t new_owner)> updateSaRef;
  std::function<void(uint64_t owner, uint32_t reason)> deleteSaGroup;
  std::function<uint32_t(uint64_t owner)> checkForInTraffic;
  // The UDP or TCP encapsulation of the owner's IPsec SAs: endpoints, NAT value and flags.
  std::function<void(uint64_t owner, const IkeEndpoint& local, const IkeEndpoint& peer, uint32_t nat, uint32_t flags)>
      updateEncap;
  // The owner's IPsec SAs as one SPI list per protocol (0 AH, 1 ESP, 2 IPcomp).
  std::function<void(uint64_t owner, std::vector<uint32_t> (&spis)[3])> getSaList;
  // Status of a live inbound IPsec SA of that protocol index and SPI (0: none).
  std::function<uint32_t(uint32_t protocol_index, uint32_t spi)> inSaStatus;
  // The failure report of an IPsec SA creation for the packet selector (16 bytes) and selector pair: wide (message
  // 423) or not (422), under the 16-byte SA reference.
  std::function<void(const void* packet_selector, const IkeSelectorPair& pair, bool wide, const IkeSaRef& ref)>
      logSelectorPair;
  // Seconds since ESP-in-UDP traffic last flowed between the two endpoints (0: the driver does not know).
  std::function<uint32_t(const IkeEndpoint& local, const IkeEndpoint& peer)> checkForOutTraffic;
};

// What redirects carry over from an SA to the SA made at the new gateway (only SAs with something to carry are
// listed), and how many SAs the engine sent to another gateway.
struct IkeRedirectRecords {
  struct Carried {
    uint32_t hops = 0;
    uint32_t pmpRule = 0;
  };
  std::atomic<uint32_t> count{0};
  std::mutex lock;
  std::map<const IkeSa*, Carried> carried;
};

class IkeCreationTable;
class IkeEngine;
struct IkeAddressUpdateLink;

// What adding an SA does when its peer SPI is already in the table under the same peer endpoint.
enum class IkePeerSpiTaken : uint8_t {
  // A retransmitted IKE_SA_INIT: the SA that has the SPI is handed back, referenced.
  ReturnExisting,
  // A rekey's successor: the add fails, for the SA that has the SPI is another one, never the new SA.
  Refuse,
};

// What a protocol layer keeps per engine beside the engine's own tables (its admission, secrets, policies): one
// kind per slot, made from the engine at its first use and ended with the engine.
class IkeEnginePart {
public:
  virtual ~IkeEnginePart() = default;
};
inline constexpr size_t IKE_ENGINE_PART_SLOTS = 12;

class IkeEngine {
public:
  IkeEngine();
  IkeEngine(const IkeEngine&) = delete;
  IkeEngine& operator=(const IkeEngine&) = delete;
  ~IkeEngine();

  std::atomic<uint32_t> state{IKE_ENGINE_DISABLED};
  // What its exchanges, messages and SAs counted.
  IkeExchangeCounters exchangeCounters;
  IkeStatCounters stats;
  std::atomic<uint32_t> paused{0};
  std::atomic<int32_t> logLevel{0};
  // Where the session resumption tickets peers gave us are kept.
  IkeTicketFolder ticketFolder;
  // Declared before the SA table: the SAs forget their records when the table ends them.
  IkeRedirectRecords redirects;

  // The engine's clock and timers.
  IkeTimerQueues timers;
  uint64_t now() const { return timers.now(); }
  IkeSadbLink sadb;
  // NAT keep-alive records, driven by timer queue 3.
  IkeAddressPairs addressPairs{timers};
  // Source of the SPIs drawn for new SAs.
  std::function<void(void*, uint32_t)> random;
  // Where refusals and other engine messages go (message number, text); logged at log level 2 or more.
  std::function<void(uint32_t, const std::string&)> log;

  std::atomic<uint32_t> saCount[3][2]{};
  std::atomic<uint32_t> halfOpen[3]{};
  std::atomic<uint32_t> established[2]{};
  // Non-successor SAs by version and role: created (they reached state 0xF7) and failed (removed before it).
  std::atomic<uint32_t> createdSas[3][2]{};
  std::atomic<uint32_t> failedSas[3][2]{};

  uint32_t pendingCount();
  // Work in progress: SAs not yet authenticated plus running exchanges.
  void addPending();
  void releasePending();
  // An SA that was not made by a rekey reached state 0xF7: counted as created for its version and role (and, made
  // by session resumption, as resumed).
  void countCreated(const IkeSa* sa);

  uint32_t clearingCount();
  // The key of the SA's peer identity entry (0 for the shared entry); table lock not held.
  uint64_t peerIdKey(IkeSa* sa);
  // The local SPIs a running clearing still waits for.
  [[nodiscard]] bool clearingWaitsFor(uint64_t spi);

  // Services the walks ask: whether the transport still serves a local endpoint, and the policy server's IKE
  // rule (kept by SavePmp clearings). Unset: every endpoint is served, no rule.
  std::function<bool(const IkeEndpoint&)> servesLocal;
  std::function<uint32_t()> pmpIkeRule;
  // The static request that a ChangeIP or NoIP clearing runs on an IKEv2 SA still served (unset: none).
  IkeEvent* additionalAddresses = nullptr;
  // Engine time of the last ChangeIP clearing, 0 after NoIP.
  std::atomic<uint64_t> lastAddressChange{0};
  // What an SA's address update asks of the policy and the transport (ike_address_update_set_link); null until
  // the engine's services are handed over.
  std::atomic<std::shared_ptr<const IkeAddressUpdateLink>> addressUpdateLink;

  // What other subsystems are told about SAs entering and leaving the table: the bridge listener learns a new
  // SA's SPI, the command listener forgets its records of a removed one, and the configuration client counts a
  // rekey's successor on the record of the internal address and drops a destroyed SA's hold on it (the record
  // by its key, IkeSa::cfgRecordKey). Unset: nobody is told.
  struct Notices {
    std::function<void(uint64_t local_spi)> saAdded;
    std::function<void(uint64_t local_spi)> saForgotten;
    std::function<void(uint64_t record_key, uint32_t internal_address)> internalAddressHeld;
    std::function<void(uint64_t record_key, uint32_t internal_address)> internalAddressReleased;
    // The command listener writes an SA's details from its accessor.
    std::function<void(class IkeSaInfoAccess& access)> writeSaDetails;
  } notices;
  // The IKE rule's text in the creation report (unset: its id).
  std::function<std::string(uint32_t rule_id)> ruleText;
  // The peer endpoint the SA entered the table with (its own once it left).
  IkeEndpoint originalPeer(IkeSa* sa);

  // Referenced live SAs of the table (hash 0), or of one peer identity; each must be released.
  void referenceSas(std::vector<IkeSa*>& out, uint64_t peer_hash = 0);

  // True from the start of the module's stop to the next start.
  [[nodiscard]] bool stopping();

  // The creations under way for requests no established SA could take.
  IkeCreationTable& creations() { return *creations_; }

  // The engine's part of kind T (an IkeEnginePart made from the engine, in slot T::kEngineSlot), made at its first
  // use; lock-free once made.
  template <class T>
  T& part() {
    static_assert(T::kEngineSlot < IKE_ENGINE_PART_SLOTS);
    IkeEnginePart* made = parts_[T::kEngineSlot].load(std::memory_order_acquire);
    if (made == nullptr)
      made = makePart(T::kEngineSlot,
                      [](IkeEngine& engine) -> std::unique_ptr<IkeEnginePart> { return std::make_unique<T>(engine); });
    return static_cast<T&>(*made);
  }

private:
  IkeEnginePart* makePart(size_t slot, std::unique_ptr<IkeEnginePart> (*make)(IkeEngine&));

  friend class IkeSa;
  friend IkeSa* ike_engine_add_sa(IkeEngine&, IkeSa*, const IkeEndpoint&, const char*);
  friend IkeSa* ike_engine_add_sa(IkeEngine&, IkeSa*, const IkeEndpoint&, const char*, IkePeerSpiTaken);
  friend IkeSa* ike_engine_get_sa(IkeEngine&, uint64_t);
  friend void ike_engine_put_sa(IkeEngine&, IkeSa*);
  friend void ike_engine_set_peer_spi(IkeEngine&, IkeSa*, uint64_t);
  friend bool ike_engine_set_unique_peer_spi(IkeEngine&, IkeSa*, uint64_t);
  friend void ike_engine_set_peer_identity(IkeEngine&, IkeSa*, uint64_t);
  friend void ike_engine_rebind_endpoint(IkeEngine&, IkeSa*, const IkeEndpoint&);
  friend void ike_engine_list_spis(IkeEngine&, std::vector<uint64_t>&);
  friend bool ike_engine_rate_allow(IkeEngine&, uint32_t, uint32_t);
  friend const char* ike_engine_refusal_reason(IkeEngine&, char*, bool);
  friend bool ike_engine_is_only_sa_of_peer(IkeEngine&, const IkeSa*, uint64_t);
  friend bool ike_engine_no_other_sa_with_peer(IkeEngine&, const IkeSa*, uint64_t);
  friend size_t ike_engine_table_size(IkeEngine&);
  friend void ike_engine_kill_sa(IkeEngine&, IkeSa*, uint32_t);
  friend void ike_engine_mark_clearing(IkeEngine&, const std::vector<uint64_t>&);
  friend bool ike_engine_clear(IkeEngine&, uint32_t, IkeDoneCallback, const uint32_t&);
  friend void ike_engine_forget_spi(IkeEngine&, uint64_t);
  friend void ike_engine_begin_stop(IkeEngine&, std::chrono::milliseconds);
  friend void ike_engine_end_stop(IkeEngine&);
  friend bool ike_engine_pause(IkeEngine&, IkeDoneCallback);
  friend IkeSa* ike_engine_find_successor(IkeEngine&, IkeSa*, uint64_t);
  friend uint32_t ike_engine_collect_duplicate_sas(IkeEngine&, IkeSa*, uint64_t, uint32_t, bool*);
  friend IkeSa* ike_engine_find_sa_for_init(IkeEngine&, const IkeEndpoint&, uint64_t, uint64_t, uint32_t);
  friend IkeSa* ike_engine_find_sa_for_peer(IkeEngine&, const struct IkePeerDescriptor&, bool, uint8_t, uint8_t,
                                            uint32_t, bool*);
  friend void ike_engine_tcp_connection_lost(IkeEngine&, const IkeEndpoint&, const IkeEndpoint&);

  IkeSa* addSa(IkeSa* sa, const IkeEndpoint& peer, const char* message_text, IkePeerSpiTaken taken);
  // False when nothing changed: the SA is out of the table, or `unique` and another SA of its endpoint has the SPI.
  bool setPeerSpi(IkeSa* sa, uint64_t peer_spi, bool unique);
  [[nodiscard]] bool unlinkSa(IkeSa* sa);
  IkeSa* finishSa(IkeSa* sa, bool others_of_peer);

  IkeOrderedSharedMutex<IkeLockLevel::Table> tableLock_;
  IkeOrderedSharedMutex<IkeLockLevel::Endpoints> endpointLock_;
  IkeSpiIndex spiIndex_;
  IkePeerSpiIndex peerSpiIndex_;
  IkeEndpointIndex endpointIndex_;
  IkePeerIdIndex peerIdIndex_;
  IkePeerIdIndex::iterator peerIdZero_;

  std::mutex clearingLock_;
  std::condition_variable clearingDone_;
  std::set<uint64_t> clearingSpis_;
  // Set by the stop (under clearingLock): clearings wait for their deletions until the deadline only.
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stopDeadline_{};

  IkeDoneCallback clearCallback_ = nullptr;
  IkeDoneCallback pauseCallback_ = nullptr;
  std::mutex pendingLock_;
  std::condition_variable pendingDone_;
  uint32_t pendingCount_ = 0;

  std::mutex rateLock_;
  uint64_t rateSecond_ = 0;
  uint32_t rateCounts_[6]{};

  // Ended after the SAs, whose attempts report to it, and before the rest, which its requests' ends may use.
  std::unique_ptr<IkeCreationTable> creations_;

  // The protocol layers' parts: the destructor ends the SAs and creations that use them first.
  std::mutex partsLock_;
  std::unique_ptr<IkeEnginePart> ownedParts_[IKE_ENGINE_PART_SLOTS];
  std::atomic<IkeEnginePart*> parts_[IKE_ENGINE_PART_SLOTS]{};
};

// Acceptance of a peer's request to create a new IKE SA; the text names the message in the log.
[[nodiscard]] bool ike_engine_accepting(IkeEngine& engine, const char* message_text);
// Acceptance of a request from the system.
[[nodiscard]] bool ike_engine_check_request(IkeEngine& engine);
// The reason for a refusal (written into the 48-byte buffer when it is the clearing count), or null.
const char* ike_engine_refusal_reason(IkeEngine& engine, char* buffer, bool as_responder);

// Adds an SA (taking over the object) with a fresh local SPI and returns it referenced; null when refused (the SA
// is destroyed). A duplicate peer SPI hands back the SA that already has it, referenced.
IkeSa* ike_engine_add_sa(IkeEngine& engine, IkeSa* sa, const IkeEndpoint& peer, const char* message_text);
// The same with what a peer SPI already in the table under that endpoint does (the add above: ReturnExisting).
IkeSa* ike_engine_add_sa(IkeEngine& engine, IkeSa* sa, const IkeEndpoint& peer, const char* message_text,
                         IkePeerSpiTaken taken);
// The alive SA of that local SPI, referenced; null for none or a dying one.
IkeSa* ike_engine_get_sa(IkeEngine& engine, uint64_t local_spi);
[[nodiscard]] bool ike_sa_try_ref(IkeSa* sa);
// Releases a reference; the last one of a dying SA removes it.
void ike_engine_put_sa(IkeEngine& engine, IkeSa* sa);
void ike_engine_set_peer_spi(IkeEngine& engine, IkeSa* sa, uint64_t peer_spi);
// The same, refused (false, nothing changed) when another SA of the SA's peer endpoint already has that peer SPI
// or the SA is out of the table.
[[nodiscard]] bool ike_engine_set_unique_peer_spi(IkeEngine& engine, IkeSa* sa, uint64_t peer_spi);
void ike_engine_set_peer_identity(IkeEngine& engine, IkeSa* sa, uint64_t hash);
void ike_engine_rebind_endpoint(IkeEngine& engine, IkeSa* sa, const IkeEndpoint& peer);
void ike_engine_list_spis(IkeEngine& engine, std::vector<uint64_t>& spis);
// Half-open IKEv2 SAs this side responds to (the peers' not yet finished SA setups).
uint32_t ike_engine_half_open_ike2_count(IkeEngine& engine);
size_t ike_engine_table_size(IkeEngine& engine);
// True when no SA other than `sa` of that peer identity is in the table.
[[nodiscard]] bool ike_engine_is_only_sa_of_peer(IkeEngine& engine, const IkeSa* sa, uint64_t hash);
// The initial-contact check: true when no live SA other than `sa` is with its peer, by the peer identity's hash
// when it is not 0, else by the SA's peer address (an initiator that has not learnt the peer's identity yet).
[[nodiscard]] bool ike_engine_no_other_sa_with_peer(IkeEngine& engine, const IkeSa* sa, uint64_t peer_hash);
// Marks the SA dying and removes it at once when nobody holds it.
void ike_engine_kill_sa(IkeEngine& engine, IkeSa* sa, uint32_t reason);

// Adds local SPIs to the set a clearing waits for.
void ike_engine_mark_clearing(IkeEngine& engine, const std::vector<uint64_t>& spis);

void ike_engine_read_statistics(IkeEngine& engine, uint32_t (&record)[IKE_STATISTICS_WORDS]);
// Allows `limit` events of a kind (0 to 5) per engine second.
[[nodiscard]] bool ike_engine_rate_allow(IkeEngine& engine, uint32_t kind, uint32_t limit);

// Clearing of the IKE SA table in a mode (IkeClearMode); blocks until the SAs it deletes are gone. False when a
// clearing already runs. The rule id (0: all) selects the SAs of Smart and SavePmp.
[[nodiscard]] bool ike_engine_clear(IkeEngine& engine, uint32_t mode, IkeDoneCallback done, const uint32_t& rule_id);
const char* ike_clear_mode_name(uint32_t mode);
void ike_engine_forget_spi(IkeEngine& engine, uint64_t local_spi);
// The module's stop begins: deletions go straight to the IKE SA's Delete, and a clearing (running or to come)
// waits for its deletions at most `limit` from now; the SAs still there then are marked dying, as a Rough
// clearing does. An unreachable peer thus never holds the stop for a whole exchange time-out.
void ike_engine_begin_stop(IkeEngine& engine, std::chrono::milliseconds limit);
// A new start: clearings wait for their deletions without limit again.
void ike_engine_end_stop(IkeEngine& engine);
// Blocks until no SA negotiates and no exchange runs; false when already paused or clearing.
[[nodiscard]] bool ike_engine_pause(IkeEngine& engine, IkeDoneCallback done);
void ike_engine_resume(IkeEngine& engine);
// The best other established SA of the removed SA's peer identity, referenced; null for none.
IkeSa* ike_engine_find_successor(IkeEngine& engine, IkeSa* removed, uint64_t peer_hash);
// Retires the older established SAs of the new SA's peer identity; SAs that may still be in use (another local
// address, created within SHORT_EXCHANGE_TIMEOUT) are spared and set the flag. Returns the number retired.
uint32_t ike_engine_collect_duplicate_sas(IkeEngine& engine, IkeSa* new_sa, uint64_t peer_hash, uint32_t reason,
                                          bool* spared);
// Posts a liveness check to every other live SA of the SA's peer identity.
void ike_engine_check_peer_sas(IkeEngine& engine, IkeSa* sa);

// Lookup for a received IKE_SA_INIT: by local SPI (mode other than 2; marks the first answer acknowledged), else
// by peer endpoint and peer SPI. Referenced.
IkeSa* ike_engine_find_sa_for_init(IkeEngine& engine, const IkeEndpoint& peer, uint64_t local_spi, uint64_t peer_spi,
                                   uint32_t mode);
// The peer answered the SA's first message: 0xF0 becomes 0xF2 and 0xF1 becomes 0xF3, and a responder SA that
// moved leaves the half-open count.
void ike_engine_acknowledge_sa(IkeEngine& engine, IkeSa* sa);

// Who a request is for: a known SA, or a peer by identity or endpoint.
struct IkePeerDescriptor {
  IkeEndpoint peer;
  uint64_t local_spi = 0;
  uint64_t identity_hash = 0;
};
// The best established SA for a peer, referenced; `filtered` is set when an established SA of the peer's endpoint
// failed the version, kind or rule filter (peer-SPI walk only).
IkeSa* ike_engine_find_sa_for_peer(IkeEngine& engine, const IkePeerDescriptor& peer, bool by_peer_spi,
                                   uint8_t version_filter, uint8_t sa_kind, uint32_t ike_rule, bool* filtered);
// Tells the SAs of a closed IKE-over-TCP connection.
void ike_engine_tcp_connection_lost(IkeEngine& engine, const IkeEndpoint& local, const IkeEndpoint& remote);
