// Received IKE_SESSION_RESUME responses through a resuming initiator's exchange: the notification reader
// (TICKET_NACK, COOKIE, errors), the nonce reader and the end of the response with its retry after a COOKIE and
// its keying attempt (which, with no crypto core started in this process, ends in the key failure status), then a
// second datagram (the response to the retried request, or a repetition). The first byte picks the ticket's suite;
// the next two give the first datagram's length. Both datagrams get the SA's own SPI as the initiator SPI, so that
// they reach the exchange.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bounds.h"
#include "leaks_at_exit.h"
#include "ike/bindings.h"
#include "ikev2/payloads/ike2_sk_wire.h"
#include "ike/ike_engine.h"
#include "ike/ike_event.h"
#include "ike/in_message.h"
#include "ike/out_message.h"
#include "ikev2/ike2_exchange_resume.h"
#include "ikev2/ike2_sa.h"

namespace {

struct Suite {
  IkeAlgId encryption, integrity, prf;
};
// AES-CBC-128 with HMAC-SHA-256-128, AES-GCM-16 (no integrity).
constexpr Suite kSuites[] = {{0x02002F10, 0x67005000, 0x07005000}, {0x64002F20, 0, 0x07005100}};

class CreateRequest final : public IkeRequest {
public:
  IkeEvent* clone() override {
    if (isHeapOwned()) return this;
    auto* copy = new CreateRequest(*this);
    copy->markHeapCopy();
    return copy;
  }
  uint32_t kind() const override { return IKE_REQ_CREATE_IKE_SA; }
  uint32_t kindBit() const override { return 1u << (IKE_REQ_CREATE_IKE_SA - 0x81); }
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE2_CLASS_RESUME; }
  bool isReadyFor(IkeSa*) const override { return true; }
};

class RunEvent final : public IkeEvent {
public:
  explicit RunEvent(Ike2Sa* sa, IkeRequest* request) : sa_(sa), request_(request) {}
  IkeEvent* clone() override { return nullptr; }
  void execute(IkeSa*) override {
    IkeExchange* exchange = sa_->createExchange(request_, IKE2_CLASS_RESUME);
    if (exchange != nullptr) sa_->startExchange(exchange, request_);
  }

private:
  Ike2Sa* sa_;
  IkeRequest* request_;
};

const Suite* g_suite = &kSuites[0];

std::unique_ptr<Ike2TicketRecord> sample_record(const Suite& s) {
  auto r = std::make_unique<Ike2TicketRecord>();
  r->expiry = 5000;
  r->algs = {0, s.encryption, s.integrity, s.prf};
  r->keyId = {8, 7, 6, 5, 4, 3, 2, 1};
  r->created = 1000;
  r->roleWords = {0x00020001, 0x00010002};
  r->saExpiry = 86400;
  r->localIdType = 2;
  r->localId = {'r', 'o', 'a', 'd'};
  r->peerIdType = 1;
  r->peerId = {10, 0, 0, 2};
  r->skd.assign(32, 0xD5);
  r->ticket.assign(40, 0xA7);
  return r;
}

Ike2Exchange* make_resume(Ike2Sa& sa, IkeRequest* request) {
  if (request == nullptr) return nullptr;
  return new Ike2ExchangeResume(&sa, request, sample_record(*g_suite));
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
    Ike2Sa::registerExchange(IKE2_CLASS_RESUME, &make_resume);
    ike_send_set_hooks(IkeSendHooks{drop_send, ike2_fragment_saved, ike_transport_tcp_connect});
    return true;
  }();
  (void)ready;
  return engine;
}

void deliver(Ike2Sa* sa, std::vector<uint8_t>& bytes) {
  const uint64_t spi = sa->localSpi();
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(spi >> (56 - 8 * i));
  IkeInMessage message(IkeEndpointRecord{0x0A000002, 500, 17, 0}, IkeEndpointRecord{0x0A000001, 500, 17, 0},
                       bytes.data(), static_cast<uint32_t>(bytes.size()));
  message.conditionA |= IKE_MSG_HANDED_OVER;  // the buffer stays with the target
  if (!message.checkHeader()) return;
  sa->runEvents(&message, 0);
}

}  // namespace

// What an input leaves (SAs and records the engine or the tables release later) would have libFuzzer scan the heap
// after nearly every input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_leaks::atExitOnly(argc, argv);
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
  g_suite = &kSuites[control & 1];
  Ike2Sa* sa = ike2_new_initiator_sa(&engine, IKE_SA_KIND_IPSEC, IKE2_CLASS_RESUME, IkeEndpoint{0x0A000001, 500, 17},
                                     IkeEndpoint{0x0A000002, 500, 17}, 7);
  sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, sa, sa->peerEndpoint(), nullptr));
  if (sa == nullptr) return 0;
  CreateRequest request;
  RunEvent start(sa, &request);
  sa->runEvents(&start, 0);
  deliver(sa, first);
  if (second.size() >= 28) deliver(sa, second);
  if ((control & 2) != 0 && second.size() >= 28) deliver(sa, second);
  sa->markDying(0);
  sa->shutdown();
  ike_engine_put_sa(engine, sa);
  return 0;
}
