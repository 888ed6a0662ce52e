// An engine, an IKEv2 SA and a concrete exchange for the tests of the windows, the SA and the exchange base.
#pragma once

#include <ike/bindings.h>
#include <ikev2/payloads/ike2_sk_wire.h>
#include <ike/ike_engine.h>
#include <ike/ike_event.h>
#include <ike/in_message.h>
#include <ike/out_message.h>
#include <ikev2/ike2_creation_redirect.h>
#include <ikev2/ike2_exchange.h>
#include <ikev2/ike2_exchange_info.h>
#include <ikev2/ike2_sa.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ike2_test {

// Where destroyed exchanges leave their final status, by message ID.
struct Endings {
  std::vector<std::pair<uint32_t, uint32_t>> list;  // (message ID, status)
  std::set<const void*> gone;
};

class TestExchange : public Ike2Exchange {
public:
  TestExchange(Ike2Sa* sa, IkeRequest* request, uint8_t type = IKE2_TYPE_INFORMATIONAL, uint8_t cls = IKE2_CLASS_INFO,
               Endings* endings = nullptr)
      : Ike2Exchange(sa, request), type_(type), class_(cls), endings_(endings) {}
  ~TestExchange() override {
    if (endings_ == nullptr) return;
    endings_->list.emplace_back(messageId(), status());
    endings_->gone.insert(this);
  }
  uint8_t wireType() const override { return type_; }
  uint8_t kind() const override { return class_; }
  void initFromRequest(Ike2Sa*, IkeRequest* request) override { initialised = request; }
  IkeRequest* initialised = nullptr;

private:
  uint8_t type_;
  uint8_t class_;
  Endings* endings_;
};

class TestCreateSa : public Ike2ExchangeCreateSa {
public:
  using Ike2ExchangeCreateSa::Ike2ExchangeCreateSa;
  uint8_t wireType() const override { return IKE2_TYPE_CREATE_CHILD_SA; }
  uint8_t kind() const override { return IKE2_CLASS_CHILD; }
};

class TestCreateIkeSa : public Ike2ExchangeCreateIkeSa {
public:
  using Ike2ExchangeCreateIkeSa::Ike2ExchangeCreateIkeSa;
  uint8_t wireType() const override { return IKE2_TYPE_SA_INIT; }
  uint8_t kind() const override { return IKE2_CLASS_INIT; }
  bool isSetupStep() const override { return true; }
};

// The exchange got a message of the peer that opened under the SA's keys (as the SK payload's reception tells it).
inline void authenticate(Ike2Exchange& exchange) {
  uint8_t header[IKE_HEADER_LENGTH] = {};
  IkeInMessage message(IkeEndpointRecord{}, IkeEndpointRecord{}, header, sizeof header);
  message.conditionA |= IKE_MSG_HANDED_OVER;
  exchange.messageAuthenticated(message);
}

// A request for Child SAs that counts its completions (on the engine's workers, while a test may poll the count).
class CountRequest : public IkeRequest {
public:
  explicit CountRequest(uint32_t kind, std::atomic<int>* completions = nullptr)
      : kind_(kind), completions_(completions) {}
  IkeEvent* clone() override {
    if (isHeapOwned()) return this;
    auto* copy = new CountRequest(*this);
    copy->markHeapCopy();
    return copy;
  }
  uint32_t kind() const override { return kind_; }
  uint32_t kindBit() const override { return 1u << (kind_ - 0x81); }
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE_EXCHANGE_CLASS_INFORMATIONAL; }
  bool onComplete(IkeExchange*) override {
    if (completions_ != nullptr) ++*completions_;
    return true;
  }

private:
  uint32_t kind_;
  std::atomic<int>* completions_;
};

inline void quiet_engine(IkeEngine& engine) {
  engine.state = IKE_ENGINE_ENABLED;
  engine.random = [](void* out, uint32_t length) {
    static std::mutex lock;
    static uint64_t counter = 0x1234;
    std::lock_guard<std::mutex> guard(lock);
    ++counter;
    std::memcpy(out, &counter, length < 8 ? length : 8);
  };
  engine.sadb.existsAnySa = [](uint64_t) { return false; };
  engine.sadb.updateSaRef = [](uint64_t, uint64_t) {};
  engine.sadb.deleteSaGroup = [](uint64_t, uint32_t) {};
  engine.sadb.checkForInTraffic = [](uint64_t) { return 0u; };
  engine.sadb.updateEncap = [](uint64_t, const IkeEndpoint&, const IkeEndpoint&, uint32_t, uint32_t) {};
}

// A received IKE_AUTH request of one IKE header: where a payload reader called on its own leaves its errors.
struct ReceivedMessage {
  std::vector<uint8_t> bytes = make_header();
  IkeInMessage m{IkeEndpointRecord{0x0A000002, 500, 17, 0}, IkeEndpointRecord{0x0A000001, 500, 17, 0}, bytes.data(),
                 static_cast<uint32_t>(bytes.size())};
  ReceivedMessage() { m.conditionA |= IKE_MSG_HANDED_OVER; }
  IkeInMessage& get() { return m; }
  static std::vector<uint8_t> make_header() {
    std::vector<uint8_t> h(28, 0);
    h[7] = 1;
    h[17] = 0x20;
    h[18] = 35;
    h[19] = 0x08;
    h[27] = 28;
    return h;
  }
};

inline IkeSaSetup initiator_setup() {
  IkeSaSetup setup;
  setup.version = 0x20;
  setup.kind = IKE_SA_KIND_IPSEC;
  setup.local = IkeEndpoint{0x0A000001, 500, 17};
  setup.peer = IkeEndpoint{0x0A000002, 500, 17};
  setup.flags = 0x16;
  return setup;
}

}  // namespace ike2_test

namespace ike2_test {

// Runs a function as the SA's handler, so that what it posts runs after it on the SA's event thread.
class RunEvent : public IkeEvent {
public:
  explicit RunEvent(std::function<void(IkeSa*)> body) : body_(std::move(body)) {}
  IkeEvent* clone() override { return nullptr; }
  void execute(IkeSa* sa) override { body_(sa); }

private:
  std::function<void(IkeSa*)> body_;
};

inline void run_on(IkeSa* sa, std::function<void(IkeSa*)> body) {
  RunEvent event(std::move(body));
  sa->runEvents(&event, 0);
}

// The reception decrypts and the sending encrypts with the IKEv2 SA's keys; the other receive hooks stay.
inline void use_sk_cipher() {
  IkeReceiveHooks hooks = ike_receive_hooks();
  hooks.skCipher = &ike2_sa_sk_cipher;
  ike2_set_message_codec();
  ike_receive_set_hooks(hooks);
}

// Messages go out, and a redirect's local endpoint is chosen, through the transport's own operations (the service
// doubles' where the test links them).
inline void use_transport(IkeEngine& engine) {
  ike_send_set_hooks(IkeSendHooks{ike_transport_send, ike2_fragment_saved, ike_transport_tcp_connect});
  ike2_creation_set_local_picker(engine, ike2_transport_local_endpoint);
}
inline void release_transport(IkeEngine& engine) {
  ike_send_release_hooks();
  ike2_creation_set_local_picker(engine, nullptr);
}

}  // namespace ike2_test
