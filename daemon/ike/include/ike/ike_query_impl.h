// The engine's side of the query interface: the synchronous query an exchange's writer or reader builds on its
// stack, and the asynchronous copy the policy layer keeps when it answers later. The copy is the one object that
// other threads touch: its pointer to the exchange is read and cleared under its own lock on both sides.
#pragma once

#include <ike/ike_event.h>
#include <ike/ike_query.h>

#include <cstdint>
#include <mutex>

class IkeExchange;

// Called for every typed value delivered instead of the exchange's own acceptance.
using IkeQueryDelivery = bool (*)(IkeExchange& exchange, uint32_t kind, uint16_t item, uint32_t type,
                                  const uint8_t* bytes, uint32_t length);

class IkeSyncQuery : public IkeQuery {
public:
  IkeSyncQuery(IkeExchange* exchange, IkeQueryDelivery delivery, uint16_t item, uint16_t resume);
  IkeSyncQuery(const IkeSyncQuery&) = delete;
  IkeSyncQuery& operator=(const IkeSyncQuery&) = delete;

  IkeQuery* asyncCopy() override;
  bool alive() const override { return true; }
  uint64_t saHandle() const override;
  uint8_t majorVersion() const override;
  uint32_t purpose() const override;
  uint32_t exchangeKind() const override;
  bool isResponder() const override;
  IkeEndpointRecord localEndpoint() const override;
  IkeEndpointRecord peerEndpoint() const override;
  const IkeIdentity& peerIdentity() const override;
  const idref& logReference() const override { return ref_; }
  uint64_t ownerId() const override { return ref_.id; }
  const uint32_t& ikeRuleId() const override { return rule_; }
  uint32_t credentialType() const override { return 0; }
  uint32_t authMethod() const override { return 0; }
  void complete(uint32_t step, uint32_t error) override;
  uint32_t receivedCount(uint32_t kind) const override;
  bool receivedValue(uint32_t kind, uint32_t index, IkeQueryValue& value) const override;
  const void* storedValue(uint32_t kind) const override;
  bool offerValue(uint32_t kind, const void* value) override;
  bool offerTyped(uint32_t kind, uint32_t type, const uint8_t* bytes, uint32_t length) override;

  uint16_t item() const { return item_; }
  uint16_t resume() const { return resume_; }

protected:
  IkeSyncQuery(const IkeSyncQuery& other, int);

  IkeExchange* exchange_;
  IkeQueryDelivery delivery_;
  uint16_t item_;
  uint16_t resume_;
  idref ref_{};
  uint32_t rule_ = 0;
};

// The heap copy: answers nothing of the context, delivers while its exchange is attached, and on completion
// resumes the exchange on its SA's thread with the result it stored.
class IkeAsyncQuery final : public IkeSyncQuery, public IkeEvent {
public:
  explicit IkeAsyncQuery(const IkeSyncQuery& query);

  IkeQuery* asyncCopy() override { return nullptr; }
  bool alive() const override;
  uint64_t saHandle() const override { return 0; }
  uint8_t majorVersion() const override { return 0; }
  uint32_t purpose() const override { return 0; }
  uint32_t exchangeKind() const override { return 0; }
  bool isResponder() const override { return false; }
  IkeEndpointRecord localEndpoint() const override { return IkeEndpointRecord{0, 0, 0, 0}; }
  IkeEndpointRecord peerEndpoint() const override { return IkeEndpointRecord{0, 0, 0, 0}; }
  const IkeIdentity& peerIdentity() const override;
  void complete(uint32_t step, uint32_t error) override;
  uint32_t receivedCount(uint32_t) const override { return 0; }
  bool receivedValue(uint32_t, uint32_t, IkeQueryValue&) const override { return false; }
  const void* storedValue(uint32_t) const override { return nullptr; }
  bool offerValue(uint32_t kind, const void* value) override;
  bool offerTyped(uint32_t kind, uint32_t type, const uint8_t* bytes, uint32_t length) override;

  // IkeEvent: the resumption on the SA.
  IkeEvent* clone() override { return this; }
  bool isHeapOwned() const override { return true; }
  void execute(IkeSa* sa) override;
  void dispose() override { release(); }
  void reject(IkeSa*) override { release(); }

  // The exchange is being destroyed: it lets go of the query.
  void exchangeGone(IkeExchange* exchange);

private:
  ~IkeAsyncQuery() override = default;
  // Drops the answering side's hold (after the resumption ran, or without one).
  void release();
  // Deletes the query once neither holds it; call with the lock held, and touch nothing after true.
  bool lastHoldGone() const { return !exchangeHold_ && !answerHold_; }

  mutable std::mutex lock_;
  // The exchange holds the query until it takes the answer or goes; the answering side until it completes (then
  // its posted resumption holds it until it ran).
  bool exchangeHold_ = true;
  bool answerHold_ = true;
  uint32_t step_ = 0;
  uint32_t error_ = 0;
};
