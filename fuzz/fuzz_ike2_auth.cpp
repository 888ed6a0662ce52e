// Received IKE_AUTH messages through both roles of the exchange. One real IKE_SA_INIT between our two engines runs
// at start-up; what each side's IKE_SA_INIT hands over to IKE_AUTH (its messages, nonces, proposal, features and
// the SA's state) is kept, and every input starts from a new SA of the receiving role whose IKE_SA_INIT exchange is
// given that state and a fixed shared secret, so that the real hand-over derives the keys and makes IKE_AUTH without
// a key exchange per input. The first byte picks the role that receives (bit 0: the initiator gets a response to the
// request it sent) and the second names the first inner payload; the rest is the inner payload chain, sealed in SK
// with the sending peer's keys so that the readers (the first Child SA's SA, TSi, TSr and notifications among them),
// the AUTH checks and the answer's building see it. The sending peer is not run per input: its keys are derived
// from the same secret, nonces and SPIs once, and checked at start-up against a whole restored exchange. Both rules
// have an optional PPK, so that PPK_IDENTITY, NO_PPK_AUTH and the PPK steps are on the way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <wire/bytes.h>

#include "bounds.h"
#include "crypto_core.h"
#include "cm_services_table.h"
#include "private_root.h"
#include "ike/bindings.h"
#include "ike/cert_payloads.h"
#include "ike/crypto_adapter.h"
#include "ikev2/payloads/ike2_sk.h"
#include "ikev2/payloads/ike2_sk_wire.h"
#include "ike/in_message.h"
#include "ikev2/ike2_exchange_auth.h"
#include "ikev2/ike2_exchange_init.h"
#include "ikev2/ike2_vuzaro.h"
#include "ike2_test_support.h"
#include "optstore/groups.h"
#include "optstore/listener.h"
#include "service_doubles.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr IkeAlgId kAesGcm16_256 = 0x64002F20, kSha256Prf = 0x07005000, kEcp256 = 0x01007400;
const IkeEndpoint kAddrI{0x0A000001, 500, 17}, kAddrR{0x0A000002, 500, 17};

std::vector<Bytes> g_sent;
bool record_send(const IkeEndpointRecord&, const IkeEndpointRecord&, const uint8_t* bytes, uint16_t length) {
  g_sent.emplace_back(bytes, bytes + length);
  return true;
}

bool rule_proposals(Ike2Sa&, uint32_t, IkeSaProposal& out) {
  auto& set = static_cast<IkeSaSingleProposal&>(out);
  set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, kAesGcm16_256, false);
  set.add(SA_PROTO_IKE, SLOT_PRF, kSha256Prf, false);
  set.add(SA_PROTO_IKE, SLOT_KE, kEcp256, false);
  return true;
}

uint64_t g_psk = 0;
bool own_credential(Ike2Sa& sa, IkeIdentity& own, Ike2AuthCredential& credential) {
  const char* name = (sa.flags() & IKE_SA_RESPONDER) != 0 ? "gw.example" : "client.example";
  ike_id_assign(own, 5, reinterpret_cast<const uint8_t*>(name), static_cast<uint16_t>(std::strlen(name)));
  credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, g_psk};
  return true;
}
bool peer_credential(Ike2Sa&, const IkeIdentity& peer, Ike2AuthCredential& credential) {
  if (peer.length == 0) return false;
  credential = Ike2AuthCredential{IKE2_CRED_OWN_KEY, nullptr, g_psk};
  return true;
}

// The first Child SA: ESP with AES-GCM-256 between a host of ours and a network behind the gateway; the responder
// takes what it is offered. What reaches the installation must be a whole ESP record.
bool esp_proposals(Ike2Sa&, IkeSaSingleProposal& out) {
  out.add(SA_PROTO_ESP, SLOT_ENCRYPTION, kAesGcm16_256, false);
  out.add(SA_PROTO_ESP, SLOT_ESN, 1, false);
  return true;
}
bool esp_selectors(Ike2Sa&, IkeSelectorPair& out, bool& transport) {
  out = IkeSelectorPair{};
  ike_selector_set_single_addr(out, 0, kAddrI.address);
  out.remote.kind = 2;
  out.remote.first = 0x0A020000;
  out.remote.second = 0x0A02FFFF;
  transport = false;
  return true;
}
uint16_t esp_narrow(Ike2ExchangeAUTH&, const IkeSelectorPair& offered, bool& transport, IkeSelectorPair& answer) {
  if (offered.local.kind == 0 || offered.remote.kind == 0) return IKE2_N_TS_UNACCEPTABLE;
  answer = offered;
  transport = false;
  return 0;
}
bool esp_install(Ike2ExchangeAUTH& x) {
  const Ike2ChildSaRecord& esp = x.install.records[IKE2_CHILD_ESP];
  FUZZ_REQUIRE(esp.inSpi != 0 && esp.first == kAesGcm16_256);
  return true;
}

// What one side's IKE_SA_INIT handed over to IKE_AUTH in the real exchange, and its SA's state at that moment.
struct Prepared {
  bool ready = false;
  uint32_t flags = 0, flags2 = 0, enabledFeatures = 0, announcedFeatures = 0;
  uint8_t conditions[6] = {};
  IkeSaChoice proposal{};
  Bytes nonces;
  uint32_t initiatorNonceLength = 0;
  Bytes request, response;
  uint32_t peerFeatures = 0;
  Bytes peerSignatureHashes;
  std::vector<Bytes> peerCertRequests;
  bool ppkMandatory = false, ppkAgreed = false;
  uint8_t state = 0, natState = 0;
  uint32_t saFlags = 0;
  IkeSa::Negotiated negotiated;
};
Prepared g_prepared[2];  // [0] initiator, [1] responder

Ike2Exchange* capture_auth(Ike2Sa& sa, IkeRequest* request) {
  const Ike2InitHandOver* record = ike2_init_hand_over(sa);
  FUZZ_REQUIRE(record != nullptr && record->init != nullptr);
  Prepared& p = g_prepared[record->responder ? 1 : 0];
  const Ike2ExchangeCreateIkeSa& init = *record->init;
  p.flags = init.flags;
  p.flags2 = init.flags2;
  p.enabledFeatures = init.enabledFeatures;
  p.announcedFeatures = init.announcedFeatures;
  std::memcpy(p.conditions, init.conditions, sizeof p.conditions);
  p.proposal = record->proposal;
  p.nonces = record->nonces;
  p.initiatorNonceLength = record->initiatorNonceLength;
  p.request = record->request;
  p.response = record->response;
  p.peerFeatures = record->peerFeatures;
  p.peerSignatureHashes = record->peerSignatureHashes;
  p.peerCertRequests = record->peerCertRequests;
  p.ppkMandatory = record->ppkMandatory;
  p.ppkAgreed = record->ppkAgreed;
  p.state = sa.state();
  p.natState = sa.natState();
  p.saFlags = sa.saFlags();
  p.negotiated = sa.negotiated();
  p.ready = true;
  return ike2_make_auth_exchange(sa, request);
}

// The shared secret that replaces the key exchange's, the same on both sides.
const uint8_t kInitSecret[32] = {0x5A};

// The SPI of the peer that an input's receiving SA talks to; that peer is not run.
constexpr uint64_t kPeerSpi = 0x0123456789ABCDEF;

// The engines' random source starts again for every input, so that an input meets the same SPIs, and so the same
// keys, whenever it runs.
uint64_t g_random = 0;
void draw_random(void* out, uint32_t length) {
  ++g_random;
  std::memcpy(out, &g_random, length < 8 ? length : 8);
}

// An SPI in the byte order of the wire, as the key derivation takes it.
uint64_t wire_spi(uint64_t spi) {
  uint8_t bytes[8];
  wire::store_be64(bytes, spi);
  uint64_t out = 0;
  std::memcpy(&out, bytes, sizeof out);
  return out;
}

// A finished IKE_SA_INIT of the SA as the real one left it, with the fixed shared secret from which the exchange's
// own hand-over derives the keys.
void restore_init(Ike2ExchangeINIT& x, Ike2Sa& sa, const Prepared& p) {
  x.flags = p.flags;
  x.flags2 = p.flags2;
  x.enabledFeatures = p.enabledFeatures;
  x.announcedFeatures = p.announcedFeatures;
  std::memcpy(x.conditions, p.conditions, sizeof x.conditions);
  x.choice() = p.proposal;
  const uint8_t* n = p.nonces.data();
  const auto total = static_cast<uint32_t>(p.nonces.size());
  FUZZ_REQUIRE(x.nonceStore().put(false, n, p.initiatorNonceLength) &&
               x.nonceStore().put(true, n + p.initiatorNonceLength, total - p.initiatorNonceLength));
  x.storedRequest = p.request;
  x.storedResponse = p.response;
  x.peerFeatures = p.peerFeatures;
  x.peerSignatureHashes = p.peerSignatureHashes;
  x.peerCertRequests = p.peerCertRequests;
  x.ppkMandatory = p.ppkMandatory;
  x.peerUsePpk = p.ppkAgreed;
  FUZZ_REQUIRE(
      ike_zp_open_key_bytes(0, kSha256Prf, IKE2_CTX_PRF, 0, kInitSecret, sizeof kInitSecret, &x.keState().secret) == 0);
  x.toEndSection();
  sa.setSaFlags(p.saFlags);
  sa.setNatState(p.natState);
  sa.setNegotiated(p.negotiated);
  sa.setState(p.state);
  FUZZ_REQUIRE(sa.state() == p.state);
  x.setStatus(0, 0);
}

// The IKE SA keys of the peer that sends an input's message: derived as its IKE_SA_INIT's hand-over would derive
// them, from the prepared proposal and nonces, the fixed shared secret and the SPIs, and kept while the SPIs stay.
class PeerKeys {
public:
  Ike2Vuzaro& of(bool responder, uint64_t initiator_spi, uint64_t responder_spi) {
    Slot& slot = slots_[responder ? 1 : 0];
    if (slot.keys == nullptr || slot.initiatorSpi != initiator_spi || slot.responderSpi != responder_spi) {
      slot.keys = derive(responder, initiator_spi, responder_spi);
      slot.initiatorSpi = initiator_spi;
      slot.responderSpi = responder_spi;
    }
    return *slot.keys;
  }

private:
  struct Slot {
    uint64_t initiatorSpi = 0, responderSpi = 0;
    std::unique_ptr<Ike2Vuzaro> keys;
  };

  static std::unique_ptr<Ike2Vuzaro> derive(bool responder, uint64_t initiator_spi, uint64_t responder_spi) {
    const Prepared& p = g_prepared[responder ? 1 : 0];
    const IkeSaParams& chosen = p.proposal.block[0];
    Ike2VuzaroAlgs algs;
    algs.encryption = chosen.values[SLOT_ENCRYPTION];
    algs.integrity = chosen.values[SLOT_INTEGRITY] > 1 ? chosen.values[SLOT_INTEGRITY] : 0;
    algs.prf = chosen.values[SLOT_PRF];
    algs.keyExchange = chosen.values[SLOT_KE];
    auto keys = std::make_unique<Ike2Vuzaro>();
    FUZZ_REQUIRE(keys->openProviders(algs) == 0);
    const Ike2Nonces nonces{p.nonces.data(), static_cast<uint32_t>(p.nonces.size()), p.initiatorNonceLength};
    uint64_t secret = 0, skeyseed = 0;
    FUZZ_REQUIRE(ike_zp_open_key_bytes(0, algs.prf, IKE2_CTX_PRF, 0, kInitSecret, sizeof kInitSecret, &secret) == 0);
    int32_t rc = keys->computeSkeyseed(secret, nonces, &skeyseed);
    if (rc == 0) {
      Ike2IkeKeyInput input;
      input.responder = responder;
      input.localSpi = wire_spi(responder ? responder_spi : initiator_spi);
      input.remoteSpi = wire_spi(responder ? initiator_spi : responder_spi);
      rc = keys->deriveIkeKeys(skeyseed, input, nonces);
    }
    ike_zp_close(&skeyseed);
    ike_zp_close(&secret);
    FUZZ_REQUIRE(rc == 0);
    return keys;
  }

  Slot slots_[2];
};

struct World {
  IkeEngine engineI, engineR;
  PeerKeys peerKeys;
  Bytes authRequest;  // the initiator's IKE_AUTH request of the real exchange
  World() {
    fuzz_crypto::start();
    for (IkeEngine* e : {&engineI, &engineR}) {
      ike2_test::quiet_engine(*e);
      e->random = &draw_random;
    }
    ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.set(60);
    ZOZIDUV::server.IKE.NATT_POLICY.set(1);
    ike_doubles::reset();
    ike_doubles::real_data_blocks() = true;
    ike_send_set_hooks(IkeSendHooks{record_send, ike2_fragment_saved, ike_transport_tcp_connect});
    ike2_test::use_sk_cipher();
    Ike2InitPolicy init;
    init.proposals = &rule_proposals;
    init.ruleFacts = [](uint32_t) {
      Ike2InitRuleFacts facts;
      facts.ppkCount = 1;
      facts.hasPpk = true;
      return facts;
    };
    for (IkeEngine* e : {&engineI, &engineR}) ike2_init_set_policy(*e, init);
    CM::SetPresharedKey("ppk-one", "a post-quantum preshared key for fuzzing");
    Ike2AuthPolicy auth;
    auth.ownCredential = &own_credential;
    auth.peerCredential = &peer_credential;
    auth.ppks = [](Ike2Sa&, Ike2AuthPpks& out) {
      const std::string id = "ppk-one";
      out.entries = {{10, std::vector<uint8_t>(id.begin(), id.end()), id}};
      return true;
    };
    for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_policy(*e, auth);
    Ike2AuthChildPolicy child;
    child.proposals = &esp_proposals;
    child.selectors = &esp_selectors;
    child.narrow = &esp_narrow;
    child.install = &esp_install;
    for (IkeEngine* e : {&engineI, &engineR}) ike2_auth_set_child_policy(*e, child);
    ike2_register_init_exchange();
    const char secret[] = "a fuzzing secret";
    FUZZ_REQUIRE(ike_zp_open_key_bytes(0, kSha256Prf, IKE2_CTX_PRF, 0, secret, sizeof secret - 1, &g_psk) == 0);
    prepare();
    ike2_register_auth_exchange();
    checkRestored();
  }

  // The one real IKE_SA_INIT, up to the responder's hand-over to IKE_AUTH.
  void prepare();
  // A whole IKE_AUTH between two restored SAs, and the derived peer keys against theirs.
  void checkRestored();
};

class CreateRequest : public IkeRequest {
public:
  explicit CreateRequest(bool restore) : restore_(restore) {}
  IkeEvent* clone() override {
    if (isHeapOwned()) return this;
    auto* copy = new CreateRequest(*this);
    copy->markHeapCopy();
    return copy;
  }
  uint32_t kind() const override { return IKE_REQ_CREATE_IPSEC_SA; }
  uint32_t kindBit() const override { return 1u << (IKE_REQ_CREATE_IPSEC_SA - 0x81); }
  bool isReadyFor(IkeSa*) const override { return true; }
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE2_CLASS_INIT; }
  // Restoring: the SA's IKE_SA_INIT gets the prepared state instead of starting, and ends at once; its end hands
  // the request over to IKE_AUTH, which sends its request.
  void execute(IkeSa* sa) override {
    if (!restore_) return IkeRequest::execute(sa);
    IkeExchange* exchange = sa->createExchange(this, resolveExchangeClass(sa));
    FUZZ_REQUIRE(exchange != nullptr);
    restore_init(static_cast<Ike2ExchangeINIT&>(*exchange), static_cast<Ike2Sa&>(*sa), g_prepared[0]);
    // As after the sent request: the SA lets go of the request, the exchange keeps it parked.
    sa->detachHandler(this);
    markParked();
    sa->onHandlerDone(exchange);
  }

private:
  bool restore_;
};

template <typename F>
class Run final : public IkeEvent {
public:
  explicit Run(F& body) : body_(body) {}
  IkeEvent* clone() override { return nullptr; }
  void execute(IkeSa*) override { body_(); }

private:
  F& body_;
};

void deliver(Ike2Sa* sa, Bytes bytes) {
  const bool to_initiator = (sa->flags() & IKE_SA_RESPONDER) == 0;
  const IkeEndpoint from = to_initiator ? kAddrR : kAddrI, to = to_initiator ? kAddrI : kAddrR;
  IkeInMessage m(IkeEndpointRecord{from.address, from.port, 17, 0}, IkeEndpointRecord{to.address, to.port, 17, 0},
                 bytes.data(), static_cast<uint32_t>(bytes.size()));
  m.conditionA |= IKE_MSG_HANDED_OVER;
  if (m.checkHeader()) sa->runEvents(&m, 0);
}

// The inner chain sealed in SK under the sender's keys, behind the header of an IKE_AUTH request.
Bytes sealed(const Bytes& request, bool response, Ike2Vuzaro& sender, uint8_t first, const uint8_t* inner,
             size_t length) {
  Bytes message(request.begin(), request.begin() + IKE_HEADER_LENGTH);
  message[19] = response ? 0x20 : 0x08;
  Ike2VuzaroSkCipher cipher(sender);
  const uint32_t sk = ike2_sk_start(message, 16, cipher);
  message[sk] = first;
  message.insert(message.end(), inner, inner + length);
  if (ike2_sk_close(message, sk, cipher, false) != 0) return {};
  return message;
}

void drop(IkeEngine& engine, Ike2Sa* sa) {
  sa->markDying(0);
  sa->shutdown();
  ike_engine_put_sa(engine, sa);
}

void World::prepare() {
  Ike2Sa::registerExchange(IKE2_CLASS_AUTH, &capture_auth);
  g_sent.clear();
  Ike2Sa* i = ike2_new_initiator_sa(&engineI, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, kAddrI, kAddrR, 7);
  i = static_cast<Ike2Sa*>(ike_engine_add_sa(engineI, i, kAddrR, nullptr));
  auto* request = static_cast<IkeRequest*>(CreateRequest(false).clone());
  request->setExchangeClass(IKE2_CLASS_INIT);
  i->runEvents(request, 0);
  FUZZ_REQUIRE(g_sent.size() == 1);
  Ike2Sa* r =
      ike2_new_responder_sa(&engineR, 0x20, IKE2_CLASS_INIT, wire::load_be64(g_sent[0].data()), kAddrR, kAddrI, 0);
  r = static_cast<Ike2Sa*>(ike_engine_add_sa(engineR, r, kAddrI, nullptr));
  deliver(r, g_sent[0]);
  FUZZ_REQUIRE(g_sent.size() == 2);
  deliver(i, g_sent[1]);
  FUZZ_REQUIRE(g_sent.size() == 3);  // the initiator's IKE_AUTH request
  deliver(r, g_sent[2]);
  FUZZ_REQUIRE(g_prepared[0].ready && g_prepared[1].ready);
  authRequest = g_sent[2];
  drop(engineI, i);
  drop(engineR, r);
}

Ike2Sa* new_initiator(World& world) {
  Ike2Sa* i = ike2_new_initiator_sa(&world.engineI, IKE_SA_KIND_IPSEC, IKE2_CLASS_INIT, kAddrI, kAddrR, 7);
  i = static_cast<Ike2Sa*>(ike_engine_add_sa(world.engineI, i, kAddrR, nullptr));
  FUZZ_REQUIRE(i != nullptr);
  return i;
}

// The initiator where the prepared IKE_SA_INIT left it with the responder of that SPI: it sends its IKE_AUTH request.
void send_auth_request(World& world, Ike2Sa* i, uint64_t responder_spi) {
  ike_engine_set_peer_spi(world.engineI, i, responder_spi);
  auto* request = static_cast<IkeRequest*>(CreateRequest(true).clone());
  request->setExchangeClass(IKE2_CLASS_INIT);
  i->runEvents(request, 0);
}

// A new responder to the initiator of that SPI where the prepared IKE_SA_INIT left it: its exchange waits for the
// IKE_AUTH request.
Ike2Sa* parked_responder(World& world, uint64_t initiator_spi) {
  Ike2Sa* r = ike2_new_responder_sa(&world.engineR, 0x20, IKE2_CLASS_INIT, initiator_spi, kAddrR, kAddrI, 0);
  r = static_cast<Ike2Sa*>(ike_engine_add_sa(world.engineR, r, kAddrI, nullptr));
  FUZZ_REQUIRE(r != nullptr);
  auto parked = [r] {
    auto* x = static_cast<Ike2ExchangeINIT*>(Ike2Sa::exchangeMaker(IKE2_CLASS_INIT)(*r, nullptr));
    FUZZ_REQUIRE(r->peerWindow.acceptRequestId(x, 0) == Ike2MessageWindow::ACCEPTED);
    x->setAddresses(kAddrR, kAddrI);
    x->initFromRequest(r, nullptr);
    restore_init(*x, *r, g_prepared[1]);
    x->setStatus(ike_xchg_status(IKE_XCHG_PARKED), 0);
    r->restartTimer(static_cast<uint32_t>(ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.get()));
  };
  Run<decltype(parked)> run(parked);
  r->runEvents(&run, 0);
  return r;
}

// Two restored SAs run IKE_AUTH to its end: the restored keys and IKE_SA_INIT messages sign and check as the real
// ones. Then each side opens what the other's derived keys sealed, so that the inputs' messages, sealed under
// derived keys, reach the readers behind the decryption.
void World::checkRestored() {
  g_sent.clear();
  Ike2Sa* i = new_initiator(*this);
  Ike2Sa* r = parked_responder(*this, i->localSpi());
  send_auth_request(*this, i, r->localSpi());
  FUZZ_REQUIRE(g_sent.size() == 1);
  const Bytes request = g_sent[0];
  deliver(r, request);
  FUZZ_REQUIRE(r->state() >= 0xF9 && g_sent.size() == 2);
  deliver(i, g_sent[1]);
  FUZZ_REQUIRE(i->state() >= 0xF9);
  const uint8_t notify[] = {0, 0, 0, 8, 0, 0, 0x40, 0x00};
  for (const bool to_initiator : {false, true}) {
    Bytes message = sealed(request, to_initiator, peerKeys.of(to_initiator, i->localSpi(), r->localSpi()), 41, notify,
                           sizeof notify);
    FUZZ_REQUIRE(!message.empty());
    Ike2VuzaroSkCipher cipher((to_initiator ? i : r)->vuzaro());
    const Ike2SkOpened opened =
        ike2_sk_open(message.data(), static_cast<uint32_t>(message.size()), IKE_HEADER_LENGTH, cipher);
    FUZZ_REQUIRE(opened.error == 0 && opened.status == 0 && opened.firstType == 41 &&
                 opened.innerLength == sizeof notify &&
                 std::memcmp(message.data() + opened.innerOffset, notify, sizeof notify) == 0);
  }
  drop(engineI, i);
  drop(engineR, r);
}

// Made before the first input, so that the start-up exchanges' coverage is not taken for the first input's.
World& the_world() {
  static World world;
  return world;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  fuzz_root::enter(*argv);
  the_world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4000) return 0;
  World& world = the_world();
  g_sent.clear();
  g_random = 0;
  const bool to_initiator = (data[0] & 1) != 0;
  Ike2Sa* receiver = nullptr;
  if (to_initiator) {
    // The initiator sends its request; the response is sealed under the responder's keys.
    receiver = new_initiator(world);
    send_auth_request(world, receiver, kPeerSpi);
    FUZZ_REQUIRE(g_sent.size() == 1);  // our own IKE_AUTH request
    const Bytes own_request = g_sent[0];
    Ike2Vuzaro& keys = world.peerKeys.of(true, receiver->localSpi(), kPeerSpi);
    deliver(receiver, sealed(own_request, true, keys, data[1], data + 2, size - 2));
  } else {
    // The request comes from the initiator of kPeerSpi, with the header of the real one.
    receiver = parked_responder(world, kPeerSpi);
    Bytes head(world.authRequest.begin(), world.authRequest.begin() + IKE_HEADER_LENGTH);
    wire::store_be64(head.data(), kPeerSpi);
    wire::store_be64(head.data() + 8, receiver->localSpi());
    Ike2Vuzaro& keys = world.peerKeys.of(false, kPeerSpi, receiver->localSpi());
    deliver(receiver, sealed(head, false, keys, data[1], data + 2, size - 2));
  }
  // An SA is established only by an exchange that saw the peer's identity.
  if (receiver->state() >= 0xF9) FUZZ_REQUIRE(receiver->identityInPlace(IkeSa::PEER_ID).length != 0);

  drop(to_initiator ? world.engineI : world.engineR, receiver);
  return 0;
}
