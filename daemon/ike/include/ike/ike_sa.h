// One IKE SA, whatever its protocol version: state byte, the per-SA event queue and its drain loop, parked
// requests and bit requests. The version's own SA class derives from it and supplies the pure operations.
#pragma once

#include <basekit/rwlock.h>
#include <ike/helpers.h>
#include <ike/ike_address_pair.h>
#include <ike/ike_event.h>
#include <ike/ike_timers.h>
#include <ike/lock_order.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class IkeEngine;

using IkeSpiIndex = std::map<uint64_t, IkeSa*>;
using IkePeerSpiIndex = std::multimap<std::pair<IkeEndpoint, uint64_t>, IkeSa*>;
using IkeEndpointIndex = std::multimap<IkeEndpoint, IkeSa*>;
using IkePeerIdIndex = std::multimap<uint64_t, IkeSa*>;

// An SA's information record as the IKE listeners send it byte for byte (little-endian, 208 bytes). When the
// state code is 0 only the first five words are written.
struct IkeSaInfoEndpoint {
  uint32_t address;
  uint16_t port;
  uint8_t protocol;
  uint8_t zero;
};
struct IkeSaInfoRecord {
  uint32_t responder;
  uint32_t major_version;
  uint8_t minor_version;
  uint8_t pad0[3];
  uint32_t kind;
  uint32_t state_code;
  uint32_t peer_type;
  uint32_t creation_exchange;
  uint32_t zero0;
  uint64_t created_at;
  uint64_t peer_id_key;
  uint64_t local_spi;
  uint64_t peer_spi;
  IkeSaInfoEndpoint local;
  IkeSaInfoEndpoint peer;
  uint32_t my_signature;
  uint32_t peer_signature;
  uint32_t my_auth_kind;
  uint32_t peer_auth_kind;
  uint32_t my_eap_type;
  uint32_t peer_eap_type;
  uint32_t nat_class;
  uint32_t redirect_address;
  uint32_t internal_address;
  uint32_t flags;
  uint32_t features;
  uint32_t cipher;
  uint32_t hash;
  uint32_t integrity;
  uint32_t prf;
  uint32_t key_exchange[8];
  uint32_t ike_rule;
  uint32_t log_level;
  uint32_t zero1;
  uint64_t expiry;
  uint64_t lifetime_bytes;
  uint32_t child_sa_limit;
  uint32_t message_limit;
};
static_assert(sizeof(IkeSaInfoRecord) == 208, "the listeners send the record as it is");

// SA kinds.
inline constexpr uint8_t IKE_SA_KIND_GENERIC = 0;
inline constexpr uint8_t IKE_SA_KIND_IPSEC = 1;
inline constexpr uint8_t IKE_SA_KIND_PMP = 4;
inline constexpr uint8_t IKE_SA_KIND_DIZO2 = 5;

// Flags word bits.
inline constexpr uint16_t IKE_SA_RESPONDER = 0x0001;
inline constexpr uint16_t IKE_SA_CLUSTER_SYNC = 0x0100;
inline constexpr uint16_t IKE_SA_SUCCESSOR = 0x0200;
inline constexpr uint16_t IKE_SA_RESUMED = 0x0400;

// The settings an SA is created with.
struct IkeSaSetup {
  uint8_t version = 0x20;
  uint8_t kind = IKE_SA_KIND_GENERIC;
  uint8_t creation_exchange = 0;
  uint64_t peer_spi = 0;
  IkeEndpoint local;
  IkeEndpoint peer;
  uint32_t ike_rule = 0;
  uint16_t flags = 0;
  uint32_t sa_flags = 0;
};

class IkeSa : public basekit::ReadWriteLockable {
public:
  static constexpr size_t QUEUE_BOUND = 1024;

  // A new SA of the given engine, owned by it once added to it.
  IkeSa(const IkeSaSetup& setup, IkeEngine* engine);
  // The successor of an IKE SA rekey: inherits the old SA's settings, state 0x60 until it is active.
  IkeSa(const IkeSa& old, uint64_t peer_spi, uint16_t role_bits);
  IkeSa(const IkeSa&) = delete;
  IkeSa& operator=(const IkeSa&) = delete;

  // The SA's lock, with the engine's lock order checked in debug builds.
  void lock() const {
    ike_lock_order::acquiring(IkeLockLevel::Sa);
    ReadWriteLockable::lock();
  }
  void unlock() const {
    ReadWriteLockable::unlock();
    ike_lock_order::released(IkeLockLevel::Sa);
  }
  void lock_shared() const {
    ike_lock_order::acquiring(IkeLockLevel::Sa);
    ReadWriteLockable::lock_shared();
  }
  void unlock_shared() const {
    ReadWriteLockable::unlock_shared();
    ike_lock_order::released(IkeLockLevel::Sa);
  }
  // Drops queued events and rejects parked requests.
  virtual ~IkeSa();

  // --- operations the version's SA supplies ---
  virtual uint32_t lifetimeSeconds() const { return lifetimeSeconds_; }
  virtual void onLifetime(bool ipsec_sas_exist) = 0;
  virtual void armLifetimeTimer() = 0;
  [[nodiscard]] virtual bool canStart(IkeRequest* request, bool paused) = 0;
  // The exchange that serves a request of that class (request null: the next one the SA wants), or null.
  virtual IkeExchange* createExchange(IkeRequest* request, uint32_t exchange_class) = 0;
  virtual uint32_t exchangeCount() = 0;
  [[nodiscard]] virtual bool hasInitiatedExchange() = 0;
  virtual void getInfo(IkeSaInfoRecord& record);
  // The exchange base's share: start an exchange for an event, and settle one after a handler (true: the
  // exchange was destroyed after it timed out on an exchange that asks for a liveness check).
  virtual void startExchange(IkeExchange* exchange, IkeEvent* event) = 0;
  [[nodiscard]] virtual bool settleExchange(IkeExchange* exchange) = 0;
  [[nodiscard]] virtual bool exchangeReadyToStart(IkeExchange* exchange) = 0;
  // Moves every exchange deadline to now + seconds at the latest; true when one moved.
  [[nodiscard]] virtual bool shortenTimeouts(uint32_t seconds) = 0;
  virtual void onNoTcpConnection() = 0;
  // The outcome of the IKE-over-TCP connection this SA asked for (local address 0: it failed). A new SA waiting
  // for its first connection (state 0x10) takes it or dies; any other SA goes on with the new endpoints (those
  // it has after a failure) and starts its next exchange.
  virtual void onTcpConnected(const IkeEndpoint& local, const IkeEndpoint& remote);
  // Arms the liveness check unless traffic was checked recently or one is armed.
  virtual void delayLivenessCheck();
  // Base handling of the general (0) and liveness (2) timers.
  virtual void onTimer(uint16_t queue);
  // The SA database's answers about this SA's IPsec SAs: whether any exist under its SPI, and its inbound
  // traffic check.
  [[nodiscard]] virtual bool ipsecSasExist();
  virtual uint32_t inboundTrafficCheck();
  // Hands the accessor over this SA to the command listener's details writer (the engine's notice).
  virtual void writeSaDetails(class IkeSaInfoAccess& access);
  // An entry of the exchange window, as the information accessor shows it; false when there is none.
  struct WindowEntry {
    uint32_t words[2] = {};
    uint8_t flags = 0;
    uint8_t next = 0;
    bool has_exchange = false;
    bool pending_item = false;
  };
  [[nodiscard]] virtual bool windowEntry(uint32_t, WindowEntry&) { return false; }
  // Exchanges in progress as initiator (side 0) or responder (side 1).
  virtual uint32_t exchangesInProgress(uint32_t) { return 0; }
  // The exchange a received message belongs to (found or made by the version's SA), or null.
  virtual IkeExchange* messageInput(class IkeInMessage&) { return nullptr; }
  // An exchange left its slot.
  virtual void exchangeFinished(class IkeExchangeSlot*) {}

  // --- posting ---
  // Runs the event at once when the SA is idle (then everything queued behind it), else queues it.
  void runEvents(IkeEvent* event, int priority);
  bool postEvent(IkeEvent* event, int priority);
  // SA lock held exclusively.
  bool queueEvent(IkeEvent* event, int priority);

  // Parks a request that cannot start yet (the current handler is replaced by the dummy).
  void finishHandler(IkeRequest* request, bool to_front);
  void startNextExchange(uint32_t kind);
  void onHandlerDone(IkeExchange* exchange);
  void detachHandler(IkeEvent* event);
  // Hands the requests for Child SAs to the successor, parked there.
  void moveRequestsTo(IkeSa* successor);
  // Removes a queued timer event whose cancel came too late.
  void purgeTimerEvent(uint64_t timer_key);

  // --- timers ---
  // Arms the general timer; restartTimer cancels it first (purging a fired event that came too late).
  void setTimer(uint32_t seconds);
  void restartTimer(uint32_t seconds);
  // Cancels the general timer the same way, arming nothing.
  void stopTimer();
  // An IKE SA deletion whose IPsec SAs go first waits parked in phase 3: the general timer ticks every second
  // until the parked deletion may start its exchange, and after `limit` seconds the SA ends with `reason`
  // without its own Delete, so that a peer that never answers cannot hold the deletion (and a clearing) for good.
  void awaitIpsecDeletion(uint32_t reason, uint32_t limit);
  int64_t expiryTime() const;
  uint32_t timerId();
  uint32_t livenessTimerId();
  void setLastCheckTime(uint32_t seconds);
  uint32_t lastCheckTime() const;

  // --- NAT keep-alives ---
  // (Re)binds the SA to the shared record of its address pair when this host is behind a NAT.
  void bindAddressPair(bool check_traffic);
  void unbindAddressPair();
  IkeAddressPair* addressPair();
  void setNatState(uint8_t nat_state);
  // What vendor-ID detection learned of the peer's product: the flags accumulate, and once the peer shows that
  // it runs this system its older family's flag (VIZ) no longer describes it.
  void addPeerProductFlags(uint32_t flags);
  void setPeerVersion(uint8_t version);
  // A finished exchange's condition bytes 0 to 3: the peer's version, the two bytes after it and the NAT state.
  void takeExchangeConditions(const uint8_t* conditions);
  void setAltEndpoints(const IkeEndpoint& local, const IkeEndpoint& peer);
  void setSaFlags(uint32_t flags);

  // --- address changes ---
  // New endpoints for the SA (address-update requests); on TCP the running requests of the exchanges other than
  // `except` are resent on them. The same TCP endpoints with another connection between them now move the SA's hold
  // to that connection.
  void updateAddresses(const IkeEndpoint& local, const IkeEndpoint& remote, IkeExchange* except);
  // The peer's new endpoint as the driver saw it; applied only behind a NAT without MOBIKE, unless forced.
  void updateRemoteAddress(const IkeEndpoint& remote, bool force);
  // A new SA's first TCP connection is up: state 0xF0, the connection held; with requests parked on the SA the
  // endpoints are taken as they are, the creation is logged and the parked requests start.
  void takeFirstTcpConnection(const IkeEndpoint& local, const IkeEndpoint& remote);
  // Hands the SA database the encapsulation of this SA's IPsec SAs.
  void pushEncap();
  // The endpoints the IPsec SAs use: the alternate pair when set, the ports 0 unless a NAT was seen, the local
  // port is the NAT traversal port or the transport is TCP.
  IkeEndpoint getLocalAddress();
  IkeEndpoint getPeerAddress();
  // The endpoints the SA's messages go between now (the alternate pair when set), ports and transport as they are.
  void currentEndpoints(IkeEndpoint& local, IkeEndpoint& peer);
  uint32_t peerAddressUpdates() const { return peerAddressUpdates_.load(); }
  uint32_t localAddressChanges() const { return localAddressChanges_.load(); }
  // The number of the transport's TCP connection this SA holds, 0 for none.
  uint64_t tcpConnection() const { return tcpConnection_.load(); }
  // The exchange base's share: resends the running requests of the exchanges but `except` on the new endpoints
  // (only those whose retransmission is armed); true when one was resent.
  [[nodiscard]] virtual bool resendOnNewEndpoints(IkeExchange* except, bool every_exchange);

  // --- negotiated values the information record reports ---
  struct Negotiated {
    uint32_t my_auth = 0;
    uint32_t peer_auth = 0;
    uint32_t peer_product_flags = 0;
    uint8_t peer_version = 0;
    // The two condition bytes that follow the peer's version in an exchange, kept with it.
    uint8_t peer_version_bytes[2] = {};
    uint32_t internal_address = 0;
    uint64_t lifetime_bytes = 0;
    uint32_t lifetime_seconds = 0;
    uint32_t child_sa_limit = 0;
    uint32_t message_limit = 0;
    int32_t log_level = 0;
    // Transform ids of the negotiated suite (0: none).
    uint32_t cipher = 0;
    uint32_t integrity = 0;
    uint32_t prf = 0;
    uint32_t key_exchange[8] = {};
  };
  void setNegotiated(const Negotiated& values);
  // A copy taken under the SA's shared lock.
  Negotiated negotiated();
  // The gateway's internal address, accepted by the configuration client, which now counts this SA on the record
  // of its local SPI; the SA gives that reference back when it goes.
  void setInternalAddress(uint32_t address);
  // The key of the configuration client's record the SA counts on: its own local SPI, or for a rekey's successor
  // the key its predecessor counted on (the record stays under the SPI that received the address).
  uint64_t cfgRecordKey() const { return cfgRecordKey_ != 0 ? cfgRecordKey_ : localSpi_; }
  // The SA's log level (0: it logs nothing), from the engine's at creation.
  int32_t logLevel();
  // The same with the SA's lock already held by the caller.
  int32_t logLevelLocked() const { return negotiated_.log_level; }

  // --- identities and statistics ---
  enum IdentitySlot { MY_ID = 0, PEER_ID = 1, MY_EAP_ID = 2, PEER_EAP_ID = 3 };
  bool setIdentity(IdentitySlot slot, uint16_t kind, const uint8_t* data, uint16_t length);
  // Copies into an initialised record (the caller frees it with ike_id_free).
  void copyIdentity(IdentitySlot slot, IkeIdentity& out);
  // The SA's own record, for readers serialised with its handlers.
  const IkeIdentity& identityInPlace(IdentitySlot slot) const { return identities_[slot]; }
  void setIkeRule(uint32_t rule);
  virtual const IkeIdentity& ppkId() const;
  // Value buffer that an exchange fills once for the policy layer (its kind field holds the marker).
  IkeIdentity& valueBuffer() { return valueBuffer_; }
  uint64_t& value64() { return value64_; }
  struct Statistics {
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
    uint64_t encrypted_sent = 0;
    uint64_t encrypted_received = 0;
    uint32_t messages_sent = 0;
    uint32_t messages_received = 0;
    uint32_t reserved[2] = {};
    // Exchanges initiated and responded to, those unsuccessful, IPsec exchanges (each initiated then
    // responded), messages retransmitted, old and invalid messages received, peer address updates and local
    // address changes.
    uint32_t exchanges[2] = {};
    uint32_t failed_exchanges[2] = {};
    uint32_t ipsec_exchanges[2] = {};
    uint32_t retransmitted = 0;
    uint32_t old_messages = 0;
    uint32_t invalid_messages = 0;
    uint32_t peer_address_updates = 0;
    uint32_t local_address_changes = 0;
  };
  // The traffic counters the version's SA keeps; the SA's own counters are filled in by statistics().
  void setTraffic(const Statistics& values);
  Statistics statistics();

  // --- reports ---
  // Message 88, the start of the creation (a non-zero predecessor is stored first).
  void logKindAndOrigin(uint64_t predecessor_spi, uint32_t attempt);
  // Message 89, the creation report; twin names the SA that won over this superfluous one.
  void logReport(uint64_t twin_spi, uint32_t attempt);
  // Messages 90 to 92, the removal, when the SA has a delete reason; run before the SA is destroyed.
  void logRemoved();
  // Version-specific lines of the creation report.
  virtual void appendReport(std::string&) {}
  // Text of a delete reason code.
  static std::string reasonText(uint32_t code, uint64_t successor_spi, uint32_t redirect_address);
  // The peer type code and the NAT traversal class of the information record.
  static uint32_t peerTypeCode(uint32_t product_flags, uint8_t peer_version);
  static uint32_t natClass(uint8_t nat_state, bool forced);
  virtual uint32_t redirectAddress() const { return 0; }
  // An exchange of one side (0 this side, 1 the peer) in progress whose request kind bit is in the mask (this
  // side) and that concerns the IPsec SA of that protocol index and SPI.
  [[nodiscard]] virtual bool hasExchangeFor(uint32_t side, uint32_t kind_mask, uint32_t protocol, uint32_t spi);
  // A parked or queued request whose kind bit is in the mask and that concerns that IPsec SA.
  [[nodiscard]] bool hasChildSaRequest(uint32_t kind_mask, uint32_t protocol, uint32_t spi);
  // Keeps a request until the rekey of the IPsec SAs it concerns has ended (an IPsec SA deletion at the end of
  // their lifetime, which the SA database sends once); a heap copy that is the running handler is kept as it is.
  // False when nothing was kept: the SA keeps as many as its queue holds.
  bool keepUntilRekeyEnds(IkeRequest* request);
  // Hands over the kept requests that concern one of the IPsec SAs named by protocol index (SPI 0: none).
  std::vector<IkeRequest*> takeKeptForRekey(const uint32_t (&spis)[3]);
  // The version's SA may move to another local address without MOBIKE's address update.
  virtual bool canSwitchAddress() const { return false; }
  // No local address reaches the peer: the version's SA retries later.
  virtual void retryAddressLater() {}

  // --- state ---
  void setState(uint8_t target);
  // True when the SA was alive, is now dying and nobody holds it: the caller has the engine remove it.
  bool markDying(uint32_t reason);
  bool stateAtLeast(uint8_t threshold) const;
  [[nodiscard]] bool markAcked();
  void setKind(uint8_t kind);
  uint8_t state() const;
  bool isDying() const { return state() < 0x10; }
  uint32_t deleteReason() const;
  // Records a failure reason (low half cleared) unless a reason that is not above it is recorded.
  void noteLowestReason(uint32_t code);
  // The creating request's count when this attempt ended: 1 plus its attempts still running (low half of the
  // delete reason).
  void recordAttempts(uint16_t count);
  static uint32_t publicStateCode(uint8_t state);

  // --- plain accessors ---
  uint64_t localSpi() const { return localSpi_; }
  uint64_t peerSpi() const { return peerSpi_; }
  uint64_t predecessorSpi() const { return predecessorSpi_; }
  // A resumed SA names the SA its ticket came from, so that the engine can find and finish that one.
  void setPredecessorSpi(uint64_t spi) { predecessorSpi_ = spi; }
  uint64_t successorSpi() const { return successorSpi_; }
  void setSuccessorSpi(uint64_t spi) { successorSpi_ = spi; }
  uint8_t version() const { return version_; }
  uint8_t majorVersion() const { return static_cast<uint8_t>(version_ >> 4); }
  uint8_t kind() const { return kind_; }
  // The exchange class the SA was made to start (or answer) first.
  uint8_t creationExchange() const { return creationExchange_; }
  uint16_t flags() const { return flags_; }
  uint8_t role() const { return flags_ & IKE_SA_RESPONDER ? 1 : 0; }
  uint32_t ikeRule() const { return ikeRule_; }
  uint32_t createdAt() const { return createdAt_; }
  // Address updates change the endpoints under the exclusive lock: another thread reads them under the shared
  // lock, or takes the peer from the engine's endpoint index.
  const IkeEndpoint& localEndpoint() const { return localEndpoint_; }
  const IkeEndpoint& peerEndpoint() const { return peerEndpoint_; }
  uint64_t peerIdHash() const { return peerIdHash_; }
  void setPeerIdHash(uint64_t hash) { peerIdHash_ = hash; }
  uint32_t refCount();
  uint32_t saFlags();
  IkeEngine* engine() const { return engine_; }
  uint32_t oldMessagesReceived() const { return oldMessages_.load(); }
  void addStaleMessage() { staleMessageCount_.fetch_add(1); }
  uint32_t staleMessages() const { return staleMessageCount_.load(); }
  // A received message's bytes, and an invalid one.
  void countReceived(uint32_t bytes);
  void countInvalid();
  // A sent message or fragment of that many bytes; with retransmission, only one more retransmission.
  void countSent(uint32_t bytes, bool fragment, bool retransmission);
  uint32_t largestMessageSent() const { return largestSent_.load(); }
  uint32_t fragmentsSent() const { return fragmentsSent_.load(); }
  // Exchanges started on one side (0 initiator, 1 responder), and those that failed.
  void countExchange(uint32_t side, int32_t in_progress_delta, bool started, bool failed);
  uint32_t exchangesRunning(uint32_t side) const { return exchangesRunning_[side & 1].load(); }
  uint8_t natState() const { return natState_; }
  uint8_t peerVersion() const { return negotiated_.peer_version; }
  uint8_t peerVersionByte(size_t index) const { return negotiated_.peer_version_bytes[index & 1]; }
  uint32_t peerProductFlags();
  size_t queuedEvents();
  size_t parkedRequests();
  // Whether a request of that kind waits in the parked list.
  bool hasParked(uint32_t kind);
  uint32_t pendingBits();

protected:
  void setLifetimeSeconds(uint32_t seconds) { lifetimeSeconds_ = seconds; }

private:
  friend class IkeEngine;
  friend class IkeTimerQueues;
  friend IkeSa* ike_engine_add_sa(IkeEngine&, IkeSa*, const IkeEndpoint&, const char*);
  friend bool ike_sa_try_ref(IkeSa*);
  friend void ike_engine_put_sa(IkeEngine&, IkeSa*);
  friend void ike_engine_kill_sa(IkeEngine&, IkeSa*, uint32_t);
  friend void ike_engine_set_peer_spi(IkeEngine&, IkeSa*, uint64_t);
  friend void ike_engine_set_peer_identity(IkeEngine&, IkeSa*, uint64_t);
  friend void ike_engine_rebind_endpoint(IkeEngine&, IkeSa*, const IkeEndpoint&);
  void drain(IkeEvent* to_dispose);
  void onIpsecDeletionTick();
  // Moves the hold to the connection the unchanged TCP endpoints have now, when that is another one.
  void followTcpConnection(const IkeEndpoint& local, const IkeEndpoint& remote);
  // The SA's hold of its TCP connection. An established SA's hold is marked so in the transport: only those spare
  // a connection the limits of unheld ones, which a peer that has not authenticated must stay within. Taking a hold
  // gives back the one held before, on the same endpoints; releasing gives back the one held on those endpoints.
  void holdTcpConnection(const IkeEndpoint& local, const IkeEndpoint& remote);
  void releaseTcpConnection(const IkeEndpoint& local, const IkeEndpoint& remote);
  // Marks the hold of an SA that has just become established.
  void markTcpConnectionEstablished();
  [[nodiscard]] bool establishedForTcp() const;

  IkeEngine* engine_;
  IkeEvent* currentHandler_ = nullptr;
  uint32_t refCount_ = 1;
  uint32_t pendingBits_ = 0;
  uint32_t deleteReason_ = 0;
  uint32_t timerId_ = 0;
  uint64_t ipsecDeletionDeadline_ = 0;
  uint32_t ipsecDeletionReason_ = 0;
  uint32_t livenessTimerId_ = 0;
  uint32_t lastCheckTime_ = 0;
  IkeAddressPair* addressPairRef_ = nullptr;
  uint8_t natState_ = 0;
  Negotiated negotiated_;
  IkeIdentity identities_[4];
  IkeIdentity valueBuffer_;
  uint64_t value64_ = 0;
  Statistics traffic_;
  IkeEndpoint altLocalEndpoint_;
  IkeEndpoint altPeerEndpoint_;
  std::atomic<uint32_t> staleMessageCount_{0};
  std::atomic<uint32_t> oldMessages_{0};
  std::atomic<uint32_t> peerAddressUpdates_{0};
  std::atomic<uint32_t> localAddressChanges_{0};
  std::atomic<uint32_t> exchangesRunning_[2]{};
  std::atomic<uint32_t> largestSent_{0};
  std::atomic<uint32_t> fragmentsSent_{0};
  std::atomic<uint64_t> tcpConnection_{0};  // the transport's TCP connection this SA holds (its number), 0: none
  bool tcpEstablished_ = false;             // that hold is marked as an established SA's
  std::mutex tcpHoldLock_;                  // the two change together; the transport never calls back under it

  // Entries in the engine's indexes, valid while the SA is in the table.
  bool indexed_ = false;
  IkeSpiIndex::iterator spiEntry_;
  IkePeerSpiIndex::iterator peerSpiEntry_;
  IkePeerIdIndex::iterator peerIdEntry_;
  IkeEndpointIndex::iterator endpointEntry_;

  std::deque<IkeEvent*> eventQueue_;
  std::deque<IkeRequest*> parked_;
  std::deque<IkeRequest*> keptForRekey_;

  uint8_t version_;
  uint8_t creationExchange_;
  uint16_t flags_;
  uint8_t kind_;
  std::atomic<uint8_t> state_;  // written under the exclusive lock, read without it
  uint32_t saFlags_;
  uint64_t localSpi_ = 0;
  uint64_t peerSpi_;
  IkeEndpoint localEndpoint_;
  IkeEndpoint peerEndpoint_;
  uint32_t ikeRule_;
  uint32_t lifetimeSeconds_ = 0;
  uint64_t predecessorSpi_ = 0;
  uint64_t successorSpi_ = 0;
  uint32_t createdAt_;
  uint64_t peerIdHash_ = 0;
  uint64_t cfgRecordKey_ = 0;  // 0: the own local SPI
};
