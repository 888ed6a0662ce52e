// Received IKE_SA_INIT requests through a fresh responder SA's IKE_SA_INIT exchange, then a second datagram (the
// next request: IKE_AUTH, a retry after INVALID_KE_PAYLOAD, a repetition) through the same SA. The first byte
// picks whether the admission demanded a puzzle; the next two give the first datagram's length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <wire/bytes.h>

#include "bounds.h"
#include "leaks_at_exit.h"
#include "ike/bindings.h"
#include "ikev2/payloads/ike2_sk_wire.h"
#include "ike/ike_engine.h"
#include "ike/in_message.h"
#include "ike/out_message.h"
#include "ikev2/ike2_exchange.h"
#include "ikev2/ike2_exchange_init.h"
#include "ikev2/ike2_sa.h"

namespace {

class FuzzAuth final : public Ike2Exchange {
public:
  FuzzAuth(Ike2Sa* sa, IkeRequest* request) : Ike2Exchange(sa, request) {}
  uint8_t wireType() const override { return IKE2_TYPE_AUTH; }
  uint8_t kind() const override { return IKE2_CLASS_AUTH; }
};

Ike2Exchange* make_auth(Ike2Sa& sa, IkeRequest* request) {
  // What IKE_SA_INIT hands over is there while the maker runs.
  FUZZ_REQUIRE(ike2_init_hand_over(sa) != nullptr);
  return new FuzzAuth(&sa, request);
}

bool rule_proposals(Ike2Sa&, uint32_t, IkeSaProposal& out) {
  auto& set = static_cast<IkeSaSingleProposal&>(out);
  set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, 0x64002F20, false);
  set.add(SA_PROTO_IKE, SLOT_PRF, 0x07005000, false);
  set.add(SA_PROTO_IKE, SLOT_KE, 0x01007400, false);
  set.add(SA_PROTO_IKE, SLOT_KE, 0x01006300, false);
  return true;
}

bool drop_send(const IkeEndpointRecord&, const IkeEndpointRecord&, const uint8_t*, uint16_t) { return true; }

IkeEngine& fuzz_engine() {
  static IkeEngine engine;
  static bool ready = [] {
    engine.state = IKE_ENGINE_ENABLED;
    engine.random = [](void* out, uint32_t length) { std::memset(out, 0x5A, length); };
    engine.logLevel = 3;
    engine.log = [](uint32_t, const std::string&) {};
    engine.sadb.existsAnySa = [](uint64_t) { return false; };
    engine.sadb.updateSaRef = [](uint64_t, uint64_t) {};
    engine.sadb.deleteSaGroup = [](uint64_t, uint32_t) {};
    engine.sadb.checkForInTraffic = [](uint64_t) { return 0u; };
    engine.sadb.updateEncap = [](uint64_t, const IkeEndpoint&, const IkeEndpoint&, uint32_t, uint32_t) {};
    ike2_register_init_exchange();
    Ike2Sa::registerExchange(IKE2_CLASS_AUTH, &make_auth);
    Ike2InitPolicy policy;
    policy.proposals = &rule_proposals;
    policy.ruleFacts = [](uint32_t) { return Ike2InitRuleFacts{}; };
    ike2_init_set_policy(engine, policy);
    ike_send_set_hooks(IkeSendHooks{drop_send, ike2_fragment_saved, ike_transport_tcp_connect});
    return true;
  }();
  (void)ready;
  return engine;
}

void deliver(Ike2Sa* sa, std::vector<uint8_t>& bytes) {
  IkeInMessage message(IkeEndpointRecord{0x0A000002, 500, 17, 0}, IkeEndpointRecord{0x0A000001, 500, 17, 0},
                       bytes.data(), static_cast<uint32_t>(bytes.size()));
  message.conditionA |= IKE_MSG_HANDED_OVER;  // the buffer stays with the target
  if (!message.checkHeader()) return;
  sa->runEvents(&message, 0);
}

}  // namespace

// What an input leaves (SAs and records the engine or the tables release later) would have libFuzzer scan the heap
// after nearly every input. The engine is made before the first input, so that its coverage is not taken for that
// input's.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_leaks::atExitOnly(argc, argv);
  fuzz_engine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 + 28 || size > 65536) return 0;
  const uint8_t control = data[0];
  const size_t first_length = std::min<size_t>(static_cast<size_t>(data[1]) << 8 | data[2], size - 3);
  std::vector<uint8_t> first(data + 3, data + 3 + first_length);
  std::vector<uint8_t> second(data + 3 + first_length, data + size);
  if (first.size() < 28) return 0;

  IkeEngine& engine = fuzz_engine();
  const IkeEndpoint local{0x0A000001, 500, 17}, remote{0x0A000002, 500, 17};
  Ike2Sa* sa = ike2_new_responder_sa(&engine, 0x20, IKE2_CLASS_INIT, wire::load_be64(first.data()), local, remote, 0);
  sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, sa, remote, nullptr));
  if (sa == nullptr) return 0;
  // A puzzle the admission demanded: PRF HMAC-SHA-256, a small difficulty.
  if ((control & 1) != 0) sa->handedOnWord = 5u << 8 | 2u << 24;
  deliver(sa, first);
  if (second.size() >= 28) deliver(sa, second);
  if ((control & 2) != 0 && second.size() >= 28) deliver(sa, second);
  sa->markDying(0);
  sa->shutdown();
  ike_engine_put_sa(engine, sa);
  return 0;
}
