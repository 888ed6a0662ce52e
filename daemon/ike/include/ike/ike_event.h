// Events and requests that run on one IKE SA, and the rules of who owns each object.
// A producer builds its event on its own stack and posts it to the SA (IkeSa::runEvents); the SA's queue keeps a
// heap clone, static events are queued as they are, and bit requests only set a bit in the SA's pending bits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class IkeSa;
class IkeExchange;
class IkeRequest;

// A peer or local endpoint: host-order IPv4 address, port and transport protocol (17 UDP, 6 TCP).
struct IkeEndpoint {
  uint32_t address = 0;
  uint16_t port = 0;
  uint8_t protocol = 17;

  // Ordered by address, then protocol, then port.
  friend bool operator<(const IkeEndpoint& a, const IkeEndpoint& b) {
    if (a.address != b.address) return a.address < b.address;
    if (a.protocol != b.protocol) return a.protocol < b.protocol;
    return a.port < b.port;
  }
  friend bool operator==(const IkeEndpoint& a, const IkeEndpoint& b) {
    return a.address == b.address && a.port == b.port && a.protocol == b.protocol;
  }
};

// Kind codes: bit requests 1 to 64, requests 0x81 to 0x9F.
enum IkeRequestKind : uint32_t {
  IKE_BIT_NO_TCP_CONNECTION = 0x01,
  IKE_BIT_SA_CREATED = 0x02,
  IKE_BIT_START_NEXT_EXCHANGE = 0x04,
  IKE_BIT_SHORTEN_TIMEOUT = 0x08,
  IKE_BIT_CONTINUE = 0x10,
  IKE_BIT_DELAY_CHECK_LIVENESS = 0x20,
  IKE_BIT_ACCESS_SA_INFO = 0x40,
  IKE_REQ_CREATE_IKE_SA = 0x81,
  IKE_REQ_DELETE_IKE_SA = 0x82,
  IKE_REQ_SEND_QCD_TOKEN = 0x86,
  IKE_REQ_SET_WINDOW_SIZE = 0x87,
  IKE_REQ_REKEY_IKE_SA = 0x88,
  IKE_REQ_AKE = 0x89,
  IKE_REQ_CREATE_IPSEC_SA = 0x8A,
  IKE_REQ_REKEY_IPSEC_SA = 0x8B,
  IKE_REQ_DELETE_IPSEC_SA = 0x8C,
  IKE_REQ_INITIATE_PMP_SESSION = 0x8D,
  IKE_REQ_TRANSACTION = 0x8E,
  IKE_REQ_CHECK_LIVENESS = 0x90,
  IKE_REQ_NOTIFY_PEER = 0x92,
  IKE_REQ_REDIRECT_SA = 0x94,
  IKE_REQ_REQUEST_TICKET = 0x95,
  IKE_REQ_TCP_CONNECTED = 0x96,
  IKE_REQ_UPDATE_SA_ADDRESSES = 0x9B,
  IKE_REQ_ADDITIONAL_ADDRESSES = 0x9C,
  IKE_REQ_CHECK_NAT = 0x9D,
  IKE_REQ_RR_CHECK = 0x9E,
  IKE_REQ_SWITCH_IP = 0x9F,
};

// Exchange classes a request asks its SA for.
inline constexpr uint8_t IKE_EXCHANGE_CLASS_CREATE = 10;
inline constexpr uint8_t IKE_EXCHANGE_CLASS_INFORMATIONAL = 11;

// Delete reason words carry the code in the high 16 bits.
inline constexpr uint32_t ike_reason(uint32_t code) { return code << 16; }

// The unit of work run on one IKE SA.
class IkeEvent {
public:
  IkeEvent() = default;
  IkeEvent(const IkeEvent&) = default;
  IkeEvent& operator=(const IkeEvent&) = default;
  virtual ~IkeEvent() = default;

  // True lets the event into a queue that is already at its bound (timer events).
  virtual bool isQueueLimitExempt() const { return false; }
  // What the queue keeps: a heap copy, the event itself when it is heap-owned or static, or null (bit requests).
  virtual IkeEvent* clone() = 0;
  virtual bool isHeapOwned() const { return false; }
  virtual void execute(IkeSa* sa) = 0;
  // Called on the holder's copy after the event ran.
  virtual void dispose() { delete this; }
  // Called on the queue's copy when the queue is full.
  virtual void drop() { dispose(); }
  // Called instead of queuing when the SA is dying.
  virtual void reject(IkeSa*) {}
  virtual IkeSa* findTargetSa() { return nullptr; }
  virtual bool matchesTimer(uint64_t) const { return false; }
  virtual void setTimerOwner(void*) {}
  // Non-zero for received messages, which are checked against queued duplicates.
  virtual uint32_t isInMessage() const { return 0; }
  virtual bool isDuplicateOf(const IkeEvent*, IkeSa*) const { return false; }
  virtual uint32_t kind() const { return 0; }
  virtual IkeRequest* asChildRequest() { return nullptr; }
};

// A request from the system or from the SA itself that runs through an exchange.
class IkeRequest : public IkeEvent {
public:
  static constexpr uint8_t FLAG_HEAP = 0x01;
  static constexpr uint8_t FLAG_COMPLETED = 0x40;
  static constexpr uint8_t FLAG_PARKED = 0x80;

  bool isHeapOwned() const override { return (flags_ & FLAG_HEAP) != 0; }
  // Asks the SA for an exchange of the request's class and starts it; the SA settles what follows.
  void execute(IkeSa* sa) override;
  void dispose() override;
  void reject(IkeSa*) override { complete(nullptr); }
  IkeRequest* asChildRequest() override { return kind() >= IKE_REQ_CREATE_IPSEC_SA ? this : nullptr; }

  virtual uint32_t kindBit() const { return 0; }
  // Established SAs (0xF7 and above) take requests.
  virtual bool isReadyFor(IkeSa* sa) const;
  virtual IkeRequest* cloneParked();
  // The exchange that ran the request ended (with it), or the request ends without one (null).
  virtual void complete(IkeExchange* exchange);
  [[nodiscard]] virtual bool onComplete(IkeExchange*) { return true; }
  virtual void setResultCode(uint16_t) {}
  virtual void setExchangeClass(uint8_t cls) { exchangeClass_ = cls; }
  virtual uint32_t defaultExchangeClass(IkeSa*) const { return 0; }
  // The request concerns the IPsec SA of that protocol index and SPI.
  virtual bool concernsSpi(uint32_t, uint32_t) const { return false; }
  // An exchange that waits outside the SA's window and goes on with this request (a CREATE_CHILD_SA exchange
  // running its additional key exchanges), or null.
  virtual IkeExchange* carriedExchange() const { return nullptr; }

  uint8_t flags() const { return flags_; }
  uint8_t exchangeClass() const { return exchangeClass_; }
  // Runs of a Child SA or IKE SA request made again after the peer asked for another KE method or lost the state
  // of its additional key exchanges, and the KE method the request asks for (0: none).
  uint16_t retryCount = 0;
  uint16_t pfsMethod = 0;
  // A parked copy that is queued again is a plain heap copy.
  void clearParked() { flags_ = static_cast<uint8_t>(flags_ & ~FLAG_PARKED); }
  // The class execute would use on this SA.
  uint8_t resolveExchangeClass(IkeSa* sa);

protected:
  IkeRequest() = default;
  IkeRequest(const IkeRequest&) = default;
  // For clone: the copy is heap-owned and not parked or completed.
  void markHeapCopy() { flags_ = FLAG_HEAP; }
  void markParked() { flags_ = static_cast<uint8_t>(flags_ | FLAG_PARKED); }

private:
  uint8_t flags_ = 0;
  uint8_t exchangeClass_ = 0;
};

// Requests that live as static singletons: never copied, deleted or completed.
class IkeStaticRequest : public IkeRequest {
public:
  IkeEvent* clone() override { return this; }
  IkeRequest* cloneParked() override { return this; }
  bool isHeapOwned() const override { return false; }
  void dispose() override {}
  void complete(IkeExchange*) override {}
  void setExchangeClass(uint8_t) override {}
};

// Stands in as the handler to dispose of after a non-heap event, and as the current handler after a parking.
class IkeEventDummy final : public IkeEvent {
public:
  IkeEvent* clone() override { return this; }
  void execute(IkeSa*) override {}
  void dispose() override {}
  static IkeEventDummy& instance();
};

// Internal wake-ups: posting one only sets its bit, so postings before it runs merge into one run.
class IkeBitRequest : public IkeEvent {
public:
  IkeEvent* clone() override { return nullptr; }
  void dispose() override {}
  uint32_t kind() const override { return bit_; }
  // The static instance for a bit (0x01 to 0x40), null for any other value.
  static IkeBitRequest* forBit(uint32_t bit);

protected:
  explicit IkeBitRequest(uint32_t bit) : bit_(bit) {}

private:
  uint32_t bit_;
};

class IkeBitRequestNoTcpConnection final : public IkeBitRequest {
public:
  IkeBitRequestNoTcpConnection() : IkeBitRequest(IKE_BIT_NO_TCP_CONNECTION) {}
  void execute(IkeSa* sa) override;
};
class IkeBitRequestSaCreated final : public IkeBitRequest {
public:
  IkeBitRequestSaCreated() : IkeBitRequest(IKE_BIT_SA_CREATED) {}
  void execute(IkeSa* sa) override;
};
class IkeBitRequestStartNextExchange final : public IkeBitRequest {
public:
  IkeBitRequestStartNextExchange() : IkeBitRequest(IKE_BIT_START_NEXT_EXCHANGE) {}
  void execute(IkeSa* sa) override;
};
class IkeBitRequestShortenTimeout final : public IkeBitRequest {
public:
  IkeBitRequestShortenTimeout() : IkeBitRequest(IKE_BIT_SHORTEN_TIMEOUT) {}
  void execute(IkeSa* sa) override;
};
class IkeBitRequestContinue final : public IkeBitRequest {
public:
  IkeBitRequestContinue() : IkeBitRequest(IKE_BIT_CONTINUE) {}
  void execute(IkeSa* sa) override;
};
class IkeBitRequestDelayCheckLiveness final : public IkeBitRequest {
public:
  IkeBitRequestDelayCheckLiveness() : IkeBitRequest(IKE_BIT_DELAY_CHECK_LIVENESS) {}
  void execute(IkeSa* sa) override;
};
class IkeBitRequestAccessSaInfo final : public IkeBitRequest {
public:
  IkeBitRequestAccessSaInfo() : IkeBitRequest(IKE_BIT_ACCESS_SA_INFO) {}
  void execute(IkeSa* sa) override;
};

// Deletes the IKE SA with the peer. Like timer events it is never dropped from a full queue: a clearing waits
// for the SA it deletes, and a lost deletion would keep it waiting for good.
class IkeRequestDeleteIkeSa final : public IkeRequest {
public:
  explicit IkeRequestDeleteIkeSa(uint32_t reason) : reason_(reason) {}
  IkeEvent* clone() override;
  bool isQueueLimitExempt() const override { return true; }
  uint32_t kind() const override { return IKE_REQ_DELETE_IKE_SA; }
  uint32_t kindBit() const override { return 1u << (IKE_REQ_DELETE_IKE_SA - 0x81); }
  bool isReadyFor(IkeSa*) const override { return true; }
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE_EXCHANGE_CLASS_INFORMATIONAL; }
  // The phased deletion: IPsec SAs first, in batches, then the SA itself.
  void execute(IkeSa* sa) override;
  uint32_t reason() const { return reason_; }

private:
  uint32_t reason_;
};

// Checks that the peer is alive (one static instance).
class IkeRequestCheckLiveness final : public IkeStaticRequest {
public:
  uint32_t kind() const override { return IKE_REQ_CHECK_LIVENESS; }
  uint32_t kindBit() const override { return 1u << (IKE_REQ_CHECK_LIVENESS - 0x81); }
  bool isReadyFor(IkeSa* sa) const override;
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE_EXCHANGE_CLASS_INFORMATIONAL; }
  // An exchange of ours still running proves the peer alive or times out by itself.
  void execute(IkeSa* sa) override;
  static IkeRequestCheckLiveness& instance();
};

// Reads an SA's information record for a reader that waits on its own stack object. The reader is released only
// once the engine no longer touches the request: at once when the request ran on the reader's own thread, else
// when the holder disposes of it (after it ran, or when it is dropped or rejected without running).
struct IkeSaInfoRecord;
struct IkeSaFullInfo;
class IkeRequestAccessSaInfo final : public IkeEvent {
public:
  explicit IkeRequestAccessSaInfo(IkeSaInfoRecord* record);
  // The record with the identities, counters and exchange counts.
  explicit IkeRequestAccessSaInfo(IkeSaFullInfo* full);
  IkeRequestAccessSaInfo(const IkeRequestAccessSaInfo&) = delete;
  IkeRequestAccessSaInfo& operator=(const IkeRequestAccessSaInfo&) = delete;

  IkeEvent* clone() override { return this; }
  void execute(IkeSa* sa) override;
  void dispose() override { release(); }
  void reject(IkeSa*) override { release(); }
  // Blocks until released; true when the record was filled.
  [[nodiscard]] bool wait();

private:
  void release();

  IkeSaInfoRecord* record_;
  IkeSaFullInfo* full_ = nullptr;
  std::thread::id reader_;
  bool filled_ = false;  // written by the running thread before release
  bool released_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
};

// The peer's new address and port, reported for the SA; the SA applies them when it is behind a NAT.
class IkeRequestUpdateRemoteIpPort final : public IkeEvent {
public:
  explicit IkeRequestUpdateRemoteIpPort(const IkeEndpoint& peer) : peer_(peer) {}
  IkeEvent* clone() override;
  bool isHeapOwned() const override { return heap_; }
  void execute(IkeSa* sa) override;
  const IkeEndpoint& peer() const { return peer_; }

private:
  IkeEndpoint peer_;
  bool heap_ = false;
};
