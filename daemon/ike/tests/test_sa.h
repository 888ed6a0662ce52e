// A test IKE SA and exchange standing in for the version's own classes, and events that record what ran.
#pragma once

#include <ike/ike_engine.h>
#include <ike/ike_sa.h>
#include <ike/sa_info_access.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class IkeExchange {
public:
  uint32_t request_kind = 0;
  bool wants_liveness = false;
  IkeRequest* request = nullptr;  // the parked copy the exchange holds
};

namespace ike_test {

// Everything the SA and its events did, in order.
struct Journal {
  std::mutex lock;
  std::vector<std::string> lines;
  void add(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }
};

class TestSa : public IkeSa {
public:
  TestSa(const IkeSaSetup& setup, IkeEngine* engine, Journal* journal) : IkeSa(setup, engine), journal_(journal) {}
  TestSa(const TestSa& old, uint64_t peer_spi, Journal* journal) : IkeSa(old, peer_spi, 0), journal_(journal) {}

  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<uint32_t> executed{0};
  std::atomic<uint32_t> continues{0};
  bool exchangeTimesOut = false;

  void onLifetime(bool ipsec) override { note(ipsec ? "lifetime ipsec" : "lifetime"); }
  void armLifetimeTimer() override { note("arm lifetime"); }
  bool canStart(IkeRequest* request, bool paused) override {
    if (paused && request->kind() != IKE_REQ_DELETE_IKE_SA && request->kind() != IKE_REQ_DELETE_IPSEC_SA) return false;
    return request->isReadyFor(this);
  }
  IkeExchange* createExchange(IkeRequest* request, uint32_t cls) override {
    if (request == nullptr) return nullptr;
    if (!canStart(request, engine()->paused.load() != 0)) {
      note("park " + std::to_string(request->kind()));
      finishHandler(request, false);
      return nullptr;
    }
    // The deletion exchange ends the SA.
    if (request->kind() == IKE_REQ_DELETE_IKE_SA) markDying(static_cast<IkeRequestDeleteIkeSa*>(request)->reason());
    auto* exchange = new IkeExchange;
    exchange->request_kind = request->kind();
    exchange->wants_liveness = exchangeTimesOut;
    note("exchange " + std::to_string(request->kind()) + " class " + std::to_string(cls));
    return exchange;
  }
  uint32_t exchangeCount() override { return 0; }
  bool hasInitiatedExchange() override { return false; }
  void startExchange(IkeExchange* exchange, IkeEvent* event) override {
    // The exchange takes the request over, so the drain loop must not dispose of it.
    if (auto* request = dynamic_cast<IkeRequest*>(event)) {
      detachHandler(event);
      exchange->request = request->cloneParked();
    }
  }
  bool settleExchange(IkeExchange* exchange) override {
    if (exchange->request != nullptr) exchange->request->complete(exchange);
    bool liveness = exchange->wants_liveness;
    delete exchange;
    return liveness;
  }
  bool exchangeReadyToStart(IkeExchange*) override { return true; }
  bool shortenTimeouts(uint32_t seconds) override {
    note("shorten " + std::to_string(seconds));
    return false;
  }
  void onNoTcpConnection() override { note("no tcp"); }
  void delayLivenessCheck() override {
    note("delay liveness");
    IkeSa::delayLivenessCheck();
  }
  void onTimer(uint16_t queue) override {
    note("timer " + std::to_string(queue));
    IkeSa::onTimer(queue);
  }
  bool ipsecSasExist() override { return hasIpsec; }
  uint32_t inboundTrafficCheck() override { return inboundTraffic; }
  bool hasIpsec = false;
  uint32_t inboundTraffic = 0;
  void writeSaDetails(IkeSaInfoAccess& access) override {
    note("details");
    IkeSa::writeSaDetails(access);
  }

  // Called by the test events around their work, to catch two handlers running at once.
  void enter() {
    if (running.fetch_add(1) != 0) overlapped = true;
    executed.fetch_add(1);
  }
  void leave() { running.fetch_sub(1); }
  void note(const std::string& line) {
    if (journal_ != nullptr) journal_->add(line);
  }

private:
  Journal* journal_;
};

// A plain event that notes its name when it runs.
class NoteEvent : public IkeEvent {
public:
  explicit NoteEvent(std::string name) : name_(std::move(name)) {}
  IkeEvent* clone() override {
    auto* copy = new NoteEvent(name_);
    copy->heap_ = true;
    return copy;
  }
  bool isHeapOwned() const override { return heap_; }
  void execute(IkeSa* sa) override {
    auto* test = static_cast<TestSa*>(sa);
    test->enter();
    test->note(name_);
    if (then) then(sa);
    test->leave();
  }
  void (*then)(IkeSa*) = nullptr;

private:
  std::string name_;
  bool heap_ = false;
};

// A request for Child SAs that notes how it completed.
class NoteRequest : public IkeRequest {
public:
  NoteRequest(uint32_t kind, Journal* journal, std::string name)
      : kind_(kind), journal_(journal), name_(std::move(name)) {}
  IkeEvent* clone() override {
    if (isHeapOwned()) return this;
    auto* copy = new NoteRequest(*this);
    copy->markHeapCopy();
    return copy;
  }
  uint32_t kind() const override { return kind_; }
  uint32_t kindBit() const override { return 1u << (kind_ - 0x81); }
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE_EXCHANGE_CLASS_CREATE; }
  bool onComplete(IkeExchange* exchange) override {
    journal_->add(name_ + (exchange == nullptr ? " completed without exchange" : " completed"));
    return true;
  }
  void execute(IkeSa* sa) override {
    auto* test = static_cast<TestSa*>(sa);
    test->enter();
    test->note(name_);
    IkeRequest::execute(sa);
    test->leave();
  }

private:
  uint32_t kind_;
  Journal* journal_;
  std::string name_;
};

// Draws that the test scripts; after the script, counting values from 1.
struct ScriptedRandom {
  std::vector<uint64_t> script;
  size_t next = 0;
  uint64_t counter = 0x1000;
  std::mutex lock;
  void operator()(void* out, uint32_t length) {
    std::lock_guard<std::mutex> guard(lock);
    uint64_t value = next < script.size() ? script[next++] : ++counter;
    std::memcpy(out, &value, length < 8 ? length : 8);
  }
};

// An SA database that holds IPsec SAs under the owners the test names and records what the engine asks of it.
struct RecordingSadb {
  std::mutex lock;
  std::set<uint64_t> owners;
  std::vector<std::string> calls;
  void install(IkeEngine& engine) {
    engine.sadb.existsAnySa = [this](uint64_t owner) {
      std::lock_guard<std::mutex> guard(lock);
      return owners.count(owner) != 0;
    };
    engine.sadb.updateSaRef = [this](uint64_t old_owner, uint64_t new_owner) {
      std::lock_guard<std::mutex> guard(lock);
      calls.push_back("update " + std::to_string(old_owner) + " " + std::to_string(new_owner));
      if (owners.erase(old_owner) != 0) owners.insert(new_owner);
    };
    engine.sadb.deleteSaGroup = [this](uint64_t owner, uint32_t reason) {
      std::lock_guard<std::mutex> guard(lock);
      calls.push_back("delete " + std::to_string(owner) + " " + std::to_string(reason));
      owners.erase(owner);
    };
    engine.sadb.checkForInTraffic = [](uint64_t) { return 0u; };
  }
};

// No IPsec SAs anywhere.
inline void use_empty_sadb(IkeEngine& engine) {
  engine.sadb.existsAnySa = [](uint64_t) { return false; };
  engine.sadb.updateSaRef = [](uint64_t, uint64_t) {};
  engine.sadb.deleteSaGroup = [](uint64_t, uint32_t) {};
  engine.sadb.checkForInTraffic = [](uint64_t) { return 0u; };
  engine.sadb.updateEncap = [](uint64_t, const IkeEndpoint&, const IkeEndpoint&, uint32_t, uint32_t) {};
}

inline IkeSaSetup setup_for(uint32_t peer_address, uint64_t peer_spi = 0, uint16_t flags = 0) {
  IkeSaSetup setup;
  setup.peer = IkeEndpoint{peer_address, 500, 17};
  setup.local = IkeEndpoint{0x0A000001, 500, 17};
  setup.peer_spi = peer_spi;
  setup.flags = flags;
  return setup;
}

}  // namespace ike_test
