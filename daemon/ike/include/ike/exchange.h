// One IKE request/response exchange of an IKE SA, seen from one side, and the slot of the SA that hosts it.
// The version's exchanges derive from IkeExchange and override its operations; the base keeps the status, the
// start, the time-out and the report. Everything runs under the SA's serial event execution; the pending query
// is the one object another thread touches, always under the query's lock.
#pragma once

#include <ike/ike_event.h>
#include <ike/ike_timers.h>
#include <ike/log_text.h>
#include <ike/out_message.h>
#include <ike/reassembly.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class IkeInMessage;
class IkeAsyncQuery;
class IkeExchangeSlot;
struct IkePayloadEntry;
struct IkeQueryValue;

// Status codes (high half of the status word).
inline constexpr uint32_t IKE_XCHG_RUNNING = 0;
inline constexpr uint32_t IKE_XCHG_PARKED = 92;
inline constexpr uint32_t IKE_XCHG_NOT_STARTED = 93;
inline constexpr uint32_t IKE_XCHG_SA_DELETED = 94;
// "Internal error (sub, detail)"; as LP: the policy's, with its code as sub.
inline constexpr uint32_t IKE_XCHG_INTERNAL_ERROR = 97;
inline constexpr uint32_t IKE_XCHG_POLICY_ERROR = 98;
inline constexpr uint32_t IKE_XCHG_QUERY_FAILED = 101;
inline constexpr uint32_t IKE_XCHG_CRYPTO_FAILED = 102;
inline constexpr uint32_t IKE_XCHG_NO_PROPOSAL = 103;
inline constexpr uint32_t IKE_XCHG_TIMEOUT = 104;
inline constexpr uint32_t IKE_XCHG_PEER_ERROR = 105;
inline constexpr uint32_t IKE_XCHG_CANCELLED = 106;
inline constexpr uint32_t IKE_XCHG_AUTH_FAILED = 115;
inline constexpr uint32_t IKE_XCHG_INVALID_MESSAGE = 121;
// Sub codes of IKE_XCHG_INTERNAL_ERROR: a payload of the message could not be written; more writers waited for a
// later pass than the build cursor holds.
inline constexpr uint32_t IKE_XCHG_INTERNAL_BUILD = 1;
inline constexpr uint32_t IKE_XCHG_INTERNAL_DEFERRED = 2;
inline constexpr uint32_t ike_xchg_status(uint32_t code, uint32_t sub = 0) { return code << 16 | (sub & 0xFFFF); }

// Flags word bits.
inline constexpr uint32_t IKE_XCHG_RESPONDER = 1u << 16;
inline constexpr uint32_t IKE_XCHG_NOTIFY_SENT = 1u << 17;
inline constexpr uint32_t IKE_XCHG_RETRANSMITS = 1u << 18;
inline constexpr uint32_t IKE_XCHG_HOLDS_ANSWER = 1u << 19;
inline constexpr uint32_t IKE_XCHG_RESTART = 1u << 27;
inline constexpr uint32_t IKE_XCHG_STAGE_SHIFT = 28;
inline constexpr uint32_t IKE_XCHG_STAGE_MASK = 0xF0000000u;

// Names of exchange kinds (6, 8..13) and purposes (1..24); "Unknown" otherwise.
const char* ike_exchange_kind_name(uint32_t kind);
const char* ike_exchange_purpose_name(uint32_t purpose);
// The result text of an ending status (code and sub-code) with its detail.
std::string ike_exchange_result_text(uint32_t status, uint32_t detail);

class IkeExchange {
public:
  // A new exchange of the SA serving the request (null on the responder side).
  IkeExchange(IkeSa* sa, uint32_t flags, IkeRequest* request);
  // A follow-up of the other exchange: takes over its request and its flags, condition bytes, enabled features
  // and log level.
  explicit IkeExchange(IkeExchange& other);
  IkeExchange(const IkeExchange&) = delete;
  IkeExchange& operator=(const IkeExchange&) = delete;
  virtual ~IkeExchange();
  // Destroys an exchange: a pending query lets go of it first, so that no late delivery reaches members of a
  // derived exchange while they are being destroyed. Exchanges are destroyed this way, not with delete.
  static void destroy(IkeExchange* exchange);

  // --- operations the version's exchanges override ---
  virtual uint8_t wireType() const { return 0; }
  virtual uint8_t kind() const { return 0; }
  virtual uint8_t purpose() const;
  virtual bool completed() const { return status_ > ike_xchg_status(IKE_XCHG_NOT_STARTED); }
  virtual uint32_t messageId() const;
  virtual const IkePayloadEntry* initialTable() const { return nullptr; }
  virtual void chooseFeatures() {}
  virtual void takeFeatures(IkeInMessage&) {}
  [[nodiscard]] virtual bool addFeatures(uint32_t mask);
  virtual void timeOut();
  virtual void messageProcessed(IkeInMessage&) {}
  [[nodiscard]] virtual bool invalidMessage(IkeInMessage&) { return false; }
  virtual void beforeBuild() {}
  [[nodiscard]] virtual bool versionAcceptable(IkeInMessage& message);
  virtual uint32_t compareWithRequest(IkeInMessage&) { return 0; }
  [[nodiscard]] virtual bool acceptMessage(IkeInMessage&) { return true; }
  // A protected message passed its integrity check: its message ID is the peer's for good.
  virtual void messageAuthenticated(IkeInMessage&) {}
  [[nodiscard]] virtual bool maySend(const void* /*out_message*/) { return true; }
  virtual void keyExchangeHook(uint32_t) {}
  [[nodiscard]] virtual bool concernsSpi(uint32_t, uint32_t) { return false; }
  virtual uint32_t value() { return 0; }
  virtual IkeEndpoint localEndpoint() const;
  virtual IkeEndpoint peerEndpoint() const;
  virtual void keepMessage(IkeInMessage& message);
  virtual uint8_t* takeKeptMessage(uint32_t& length);
  virtual uint8_t saCondition(uint32_t kind) const;
  // The payload table claims and processes a received message's payloads (errors go on the message).
  virtual void processPayloads(IkeInMessage& message);
  // Advances the exchange with an event (a received message, a request, a resumed query) and a resume code.
  virtual void step(IkeEvent* event, uint32_t resume);
  // Back to the first payload table.
  virtual void restartTable();
  // Values asked and offered through a query (the policy layer's view of the exchange).
  virtual uint32_t receivedCount(uint32_t) const { return 0; }
  virtual bool receivedValue(uint32_t, uint32_t, IkeQueryValue&) const { return false; }
  // Kind 1 index 1: the slot's outgoing message; 16: an empty record; 26: the SA's 64-bit value.
  virtual const void* storedValue(uint32_t kind, uint32_t index) const;
  // Kind 26 stores the 64-bit value in the SA.
  [[nodiscard]] virtual bool acceptValue(uint32_t kind, uint32_t index, const void* value);
  // Kind 15 fills the SA's value buffer once, with its marker (later values are ignored).
  [[nodiscard]] virtual bool acceptTyped(uint32_t kind, uint32_t marker, const uint8_t* bytes, uint32_t length);
  // Payload-table entries left or a query pending: the SA keeps the exchange after a handler.
  virtual bool hasWork() const;
  virtual void writeReport();
  virtual void startedHook() {}
  virtual void resultHook() {}

  // --- base operations ---
  void setStatus(uint32_t status, uint32_t detail);
  void markStarted();
  // False when the deadline is not after t.
  // Writes the current section's payloads into the message and, with an event, finishes and sends it.
  void transmit(IkeOutMessage& message, IkeEvent* event, uint32_t resume);
  bool shortenDeadline(uint64_t t);
  uint64_t retransmitDeadline() const;
  // Moves the SA to the NAT-T port once NAT detection asked for it (condition byte 3 of the message), or when
  // forced; true when the endpoints changed.
  bool selectPorts(IkeInMessage* message, bool force);
  // The peer's port for the NAT-T port switch of an SA this side created: the gateway's NAT-T port in the creating
  // request's port record, 4500 when it names none.
  virtual uint16_t requestPeerPort() const;
  // Sends the slot's message (or its fragments) once, arming the retransmission timer when asked; true when the
  // send failed.
  [[nodiscard]] bool sendMessage(IkeOutMessage& message, IkeExchangeSlot& slot, const IkeEndpoint& local,
                                 const IkeEndpoint& peer, bool start_timer);

  uint32_t status() const { return status_; }
  uint32_t statusCode() const { return status_ >> 16; }
  uint32_t statusDetail() const { return statusDetail_; }
  bool responder() const { return (flags & IKE_XCHG_RESPONDER) != 0; }
  uint32_t stage() const { return flags >> IKE_XCHG_STAGE_SHIFT; }
  bool started() const { return status_ != ike_xchg_status(IKE_XCHG_NOT_STARTED); }
  IkeSa* sa() const { return sa_; }
  IkeRequest* request() const { return request_; }
  IkeExchangeSlot* slot() const { return slot_; }
  const std::string& headerText() const { return headerText_; }
  const std::string& reportText() const { return reportText_; }
  uint64_t startTime() const { return startTime_; }
  uint64_t deadline() const { return deadline_; }

  uint8_t stateToApply = 0;
  // Whether the report hands the exchange's feature flags and NAT state to the SA. Exchanges that set what they
  // negotiate on the SA while they run turn it off: their copy, taken at their start, would undo it.
  bool reportTakesOver = true;
  uint8_t conditions[6] = {};
  uint16_t notifications[4] = {};
  uint32_t flags = 0;
  uint32_t flags2 = 0;
  uint32_t enabledFeatures = 0;
  uint32_t announcedFeatures = 0;
  // The current payload table and the index of the current entry in it.
  const IkePayloadEntry* table = nullptr;
  uint32_t tablePosition = 0;
  // The query the exchange waits for (guarded by the query's lock).
  IkeAsyncQuery* pendingQuery = nullptr;
  IkeLogText text;
  // Attempts of the request so far (shown in the header).
  uint32_t attempt = 0;
  IkeBuildCursor cursor;
  // The received fragments of the message being collected (IKEv2 fragmentation).
  std::unique_ptr<IkeReassembly> reassembly;

protected:
  friend class IkeExchangeSlot;
  void composeHeader();

  IkeSa* sa_;
  IkeRequest* request_;
  IkeExchangeSlot* slot_ = nullptr;
  uint32_t status_;
  uint32_t statusDetail_ = 0;
  uint64_t startTime_;
  uint64_t deadline_;
  uint8_t* kept_ = nullptr;
  uint32_t keptLength_ = 0;
  bool keptIsDatagram_ = false;
  std::string headerText_;
  std::string reportText_;
  bool counted_ = false;
  uint8_t countedIndex_ = 0;

  // The SA's and the engine's counts of running exchanges let go of this one (once).
  void releaseCount(bool success);
};

class IkeExchangeSlot : public IkeTimerHolder {
public:
  explicit IkeExchangeSlot(IkeSa* sa) : sa_(sa) {}
  IkeExchangeSlot(const IkeExchangeSlot&) = delete;
  IkeExchangeSlot& operator=(const IkeExchangeSlot&) = delete;
  ~IkeExchangeSlot() { cancelTimer(); }

  void bind(IkeExchange* exchange);
  void bindClosing(IkeExchange* exchange);
  IkeExchange* unbind();
  // Takes over the other slot's exchange, timer, message and numbers; the other is left without exchange and
  // timer.
  void moveFrom(IkeExchangeSlot& other);
  // Ends a running exchange with the SA's reason (clear) and always drops the timer.
  void cancel(bool clear);

  // The slot's timer in its exchange-timer queue (seconds from now); a fired timer that comes too late is
  // purged from the SA's queue.
  void startTimer(uint32_t seconds);
  void cancelTimer();
  bool timerArmed() const { return timerKey != 0; }
  // Engine time at which the timer fires (0: none).
  uint64_t timerDue() const;
  // The timer fired: retransmit, or time the exchange out at its deadline.
  void onTimer();

  IkeSa* timerSa() override { return sa_; }
  void onTimeout(IkeSa*) override { onTimer(); }

  IkeSa* sa() const { return sa_; }
  IkeExchange* exchange() const { return exchange_; }
  uint32_t exchangeNumber = 0;
  uint32_t messageId = 0;
  uint32_t timerKey = 0;
  uint8_t kindRole = 0;
  uint8_t purpose = 0;
  IkeOutMessage out;

private:
  IkeSa* sa_;
  IkeExchange* exchange_ = nullptr;
};
