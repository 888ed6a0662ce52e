// Received CREATE_CHILD_SA messages through the exchange: a request (REKEY_SA, SA, Nonce, KE, TSi/TSr) taken by a
// responder that then answers, or a response (refusals, CHILD_SA_NOT_FOUND, INVALID_KE_PAYLOAD, link data, KE)
// taken by the initiator of a Child SA rekey. Input: control byte (bit 0 response, bit 1 IKE SA rekey), the
// first payload type, then the inner payload chain.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bounds.h"
#include "leaks_at_exit.h"
#include "ike/ike_engine.h"
#include "ike/ike_requests.h"
#include "ikev2/ike2_exchange_child.h"
#include "ikev2/ike2_sa.h"

namespace {

// Every third outbound SPI is known and paired.
class Table final : public Ike2ChildSadb {
public:
  Ike2OutSaStatus outSaStatus(Ike2Sa&, uint32_t, uint32_t out) override {
    return out % 3 == 0 ? Ike2OutSaStatus::Active : out % 3 == 1 ? Ike2OutSaStatus::Rekeyed : Ike2OutSaStatus::None;
  }
  uint32_t inOfOut(Ike2Sa&, uint32_t, uint32_t out) override { return out % 3 == 0 ? out ^ 1 : 0; }
  uint32_t outOfIn(Ike2Sa&, uint32_t, uint32_t in) override { return in ^ 1; }
  void deleteOutSa(Ike2Sa&, uint32_t, uint32_t) override {}
  uint32_t deleteInPair(Ike2Sa&, uint32_t, uint32_t in, uint8_t) override { return in ^ 1; }
};

IkeEngine& fuzz_engine() {
  static IkeEngine engine;
  static bool ready = [] {
    engine.state = IKE_ENGINE_ENABLED;
    engine.random = [](void* out, uint32_t length) { std::memset(out, 0x5A, length); };
    static Table table;
    ike2_child_set_sadb(engine, &table);
    // A Child SA request's SA and TS payloads go through the policy's choice; nothing is installed.
    Ike2ChildSaPolicy policy;
    policy.proposals = [](Ike2Sa&, IkeSaSingleProposal& out) {
      out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, 0x64002F20, false);
      return true;
    };
    policy.install = [](Ike2ExchangeCHILD&) { return false; };
    ike2_child_set_sa_policy(engine, policy);
    return true;
  }();
  (void)ready;
  return engine;
}

Ike2Sa* fuzz_sa() {
  IkeEngine& engine = fuzz_engine();
  IkeSaSetup setup;
  setup.version = 0x20;
  setup.local = IkeEndpoint{0x0A000001, 500, 17};
  setup.peer = IkeEndpoint{0x0A000002, 500, 17};
  setup.flags = 0x16;
  auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
  if (sa != nullptr) sa->setState(0xF7);
  return sa;
}

// Runs the exchange as the SA's handler, so that what it posts to the SA (a request run again) runs after it.
template <typename F>
class Run final : public IkeEvent {
public:
  explicit Run(F& body) : body_(body) {}
  IkeEvent* clone() override { return nullptr; }
  void execute(IkeSa*) override { body_(); }

private:
  F& body_;
};

void check_chain(const Ike2ChildMessage& message) {
  std::vector<Ike2ChildMessage::Payload> payloads;
  FUZZ_REQUIRE(message.bytes.empty() || message.payloads(payloads));
}

}  // namespace

// What an input leaves (SAs and records the engine or the tables release later) would have libFuzzer scan the heap
// after nearly every input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_leaks::atExitOnly(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65538) return 0;
  Ike2ChildMessage received;
  received.first = data[1];
  received.bytes.assign(data + 2, data + size);
  Ike2Sa* sa = fuzz_sa();
  if (sa == nullptr) return 0;
  auto body = [&] {
    if ((data[0] & 1) == 0) {
      auto* responder = new Ike2ExchangeCHILD(sa, nullptr);
      responder->initFromRequest(sa, nullptr);
      if (responder->takeRequest(received) == 0) {
        FUZZ_REQUIRE(responder->purpose() >= IKE2_PURPOSE_REKEY_IKE_SA &&
                     responder->purpose() <= IKE2_PURPOSE_REKEY_CHILD_SA);
        check_chain(responder->buildResponse());
      }
      IkeExchange::destroy(responder);
    } else {
      const uint32_t spis[3] = {0x03000000, 0x06000000, 0};
      IkeRequestRekeyIPsecSa rekey(1, 1, spis, IkeBundleKey{}, IkeSelectorPair{});
      Ike2RequestRekeyIkeSa rekey_ike(0, 1);
      IkeRequest* request = (data[0] & 2) != 0 ? static_cast<IkeRequest*>(&rekey_ike) : &rekey;
      auto* initiator = new Ike2ExchangeCHILD(sa, request);
      initiator->initFromRequest(sa, request);
      if (initiator->prepare()) {
        check_chain(initiator->buildRequest());
        initiator->takeResponse(received);
      }
      IkeExchange::destroy(initiator);
    }
  };
  Run<decltype(body)> run(body);
  sa->runEvents(&run, 0);
  sa->markDying(0);
  ike_engine_put_sa(fuzz_engine(), sa);
  return 0;
}
