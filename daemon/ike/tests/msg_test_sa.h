// An IKE SA and exchange for the tests of message reception and the exchange base: the SA hands every received
// message to one exchange the test sets up, and notes what the exchange was asked.
#pragma once

#include <ike/exchange.h>
#include <ike/ike_engine.h>
#include <ike/ike_sa.h>
#include <ike/in_message.h>

#include <functional>
#include <string>
#include <vector>

namespace ike_msg_test {

class NoteExchange : public IkeExchange {
public:
  NoteExchange(IkeSa* sa, IkeRequest* request, uint8_t kind, uint8_t wire, std::vector<std::string>* notes)
      : IkeExchange(sa, 0, request), kind_(kind), wire_(wire), notes_(notes) {}
  // A follow-up exchange of the same kind.
  explicit NoteExchange(NoteExchange& other)
      : IkeExchange(other), kind_(other.kind_), wire_(other.wire_), notes_(other.notes_) {}
  uint8_t kind() const override { return kind_; }
  uint8_t wireType() const override { return wire_; }
  void processPayloads(IkeInMessage& message) override {
    note("process " + std::to_string(message.claims.size()));
    if (onProcess) onProcess(message);
  }
  void step(IkeEvent* event, uint32_t resume) override {
    if (table != nullptr) {
      IkeExchange::step(event, resume);
      return;
    }
    note(event != nullptr && event->isInMessage() != 0 ? "step message" : "step");
    markStarted();
  }
  bool invalidMessage(IkeInMessage& message) override {
    note("invalid " + std::to_string(message.errorCode()));
    return false;
  }
  void messageProcessed(IkeInMessage&) override { note("processed"); }
  void timeOut() override {
    IkeExchange::timeOut();
    note("timeout " + std::to_string(statusCode()));
  }
  void note(const std::string& line) {
    if (notes_ != nullptr) notes_->push_back(line);
  }
  std::function<void(IkeInMessage&)> onProcess;

private:
  uint8_t kind_;
  uint8_t wire_;
  std::vector<std::string>* notes_;
};

// An initiator-side request that outlives its exchanges.
class StaticTestRequest final : public IkeStaticRequest {
public:
  uint32_t kind() const override { return IKE_REQ_CHECK_LIVENESS; }
};

class MsgTestSa : public IkeSa {
public:
  MsgTestSa(const IkeSaSetup& setup, IkeEngine* engine) : IkeSa(setup, engine) {}
  ~MsgTestSa() override { IkeExchange::destroy(next); }

  void onLifetime(bool) override {}
  void armLifetimeTimer() override {}
  bool canStart(IkeRequest*, bool) override { return false; }
  IkeExchange* createExchange(IkeRequest*, uint32_t) override { return nullptr; }
  uint32_t exchangeCount() override { return 0; }
  bool hasInitiatedExchange() override { return false; }
  void startExchange(IkeExchange*, IkeEvent*) override {}
  bool settleExchange(IkeExchange* exchange) override {
    // Kept while it has started, not completed and still has work, as the version's SA does.
    if (exchange->started() && !exchange->completed() && exchange->hasWork()) return false;
    if (exchange == next) next = nullptr;
    ++settled;
    IkeExchange::destroy(exchange);
    return false;
  }
  bool exchangeReadyToStart(IkeExchange*) override { return true; }
  bool shortenTimeouts(uint32_t) override { return false; }
  void onNoTcpConnection() override { ++lostTcp; }
  IkeExchange* messageInput(IkeInMessage&) override { return next; }
  void exchangeFinished(IkeExchangeSlot*) override { ++finished; }

  // The exchange the next message goes to (owned until settled).
  IkeExchange* next = nullptr;
  uint32_t settled = 0;
  uint32_t finished = 0;
  uint32_t lostTcp = 0;
};

inline void quiet_sadb(IkeEngine& engine) {
  engine.sadb.existsAnySa = [](uint64_t) { return false; };
  engine.sadb.updateSaRef = [](uint64_t, uint64_t) {};
  engine.sadb.deleteSaGroup = [](uint64_t, uint32_t) {};
  engine.sadb.checkForInTraffic = [](uint64_t) { return 0u; };
  engine.sadb.updateEncap = [](uint64_t, const IkeEndpoint&, const IkeEndpoint&, uint32_t, uint32_t) {};
}

}  // namespace ike_msg_test
