// Received IKE_INTERMEDIATE requests through a responder's exchange on the real message path: the fuzzed inner
// payload chain is protected with the peer's keys, so that the SK decryption, the walk, IntAuth over the decrypted
// message, the KE intake and the response run; a second message (IKE_INTERMEDIATE or IKE_AUTH by the control byte)
// then reaches the hand-over and the renewed keys. The same chain also goes to an initiator's intake. Input:
// control byte (bit 0: a second message; bit 1: it is IKE_AUTH; bit 2: ADDKE3 negotiated too), the first inner
// payload type, then the chain. Both ends' keys are derived from the fixed shared secret once, before the first
// input; each input's SAs borrow them and hand them back, and are keyed again only after an input renewed them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bounds.h"
#include "crypto_core.h"
#include "ike/bindings.h"
#include "ike/crypto_adapter.h"
#include "ikev2/payloads/ike2_sk_wire.h"
#include "ike/ike_engine.h"
#include "ike/ike_receive.h"
#include "ike/in_message.h"
#include "ikev2/ike2_exchange_child.h"
#include "ikev2/ike2_exchange_init.h"
#include "ikev2/ike2_exchange_intermediate.h"
#include "ikev2/ike2_sa.h"
#include "ikev2/ike2_vuzaro.h"
#include "private_root.h"

namespace {

constexpr IkeAlgId kAesGcm = 0x64002F10, kSha256 = 0x07005000, kEcp256 = 0x01007400, kX25519 = 0x0100A000;
constexpr uint64_t kSpiI = 0x1111111111111111ull, kSpiR = 0x2222222222222222ull;

class FuzzAuth final : public Ike2Exchange {
public:
  FuzzAuth(Ike2Sa* sa, IkeRequest* request) : Ike2Exchange(sa, request) {}
  uint8_t wireType() const override { return IKE2_TYPE_AUTH; }
  uint8_t kind() const override { return IKE2_CLASS_AUTH; }
};

Ike2Exchange* make_auth(Ike2Sa& sa, IkeRequest* request) {
  FUZZ_REQUIRE(ike2_init_hand_over(sa) != nullptr);
  return new FuzzAuth(&sa, request);
}

// The initiator's exchange runs for a request.
class FuzzRequest final : public IkeRequest {
public:
  IkeEvent* clone() override { return nullptr; }
  uint32_t kind() const override { return IKE_REQ_CREATE_IPSEC_SA; }
};

bool drop_send(const IkeEndpointRecord&, const IkeEndpointRecord&, const uint8_t*, uint16_t) { return true; }

Ike2SkCipher* sa_cipher(IkeSa& sa) { return static_cast<Ike2Sa&>(sa).skCipher(); }

IkeEngine& fuzz_engine() {
  static IkeEngine engine;
  static bool ready = [] {
    fuzz_crypto::start();
    engine.state = IKE_ENGINE_ENABLED;
    // SPIs and nonces differ from call to call, so that both SAs of an input fit into the engine.
    engine.random = [](void* out, uint32_t length) {
      static uint64_t counter = 0x5A5A;
      ++counter;
      std::memset(out, 0x5A, length);
      std::memcpy(out, &counter, length < 8 ? length : 8);
    };
    engine.logLevel = 3;
    engine.log = [](uint32_t, const std::string&) {};
    engine.sadb.existsAnySa = [](uint64_t) { return false; };
    engine.sadb.updateSaRef = [](uint64_t, uint64_t) {};
    engine.sadb.deleteSaGroup = [](uint64_t, uint32_t) {};
    engine.sadb.checkForInTraffic = [](uint64_t) { return 0u; };
    engine.sadb.updateEncap = [](uint64_t, const IkeEndpoint&, const IkeEndpoint&, uint32_t, uint32_t) {};
    Ike2Sa::registerExchange(IKE2_CLASS_INTERMEDIATE, &ike2_make_intermediate_exchange);
    Ike2Sa::registerExchange(IKE2_CLASS_AUTH, &make_auth);
    ike_send_set_hooks(IkeSendHooks{drop_send, ike2_fragment_saved, ike_transport_tcp_connect});
    IkeReceiveHooks receive;
    receive.skCipher = &sa_cipher;
    ike2_set_message_codec();
    ike_receive_set_hooks(receive);
    return true;
  }();
  (void)ready;
  return engine;
}

const std::vector<uint8_t>& nonces() {
  static const std::vector<uint8_t> n = [] {
    std::vector<uint8_t> v(64);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7);
    return v;
  }();
  return n;
}

// The keys of both ends as after IKE_SA_INIT with one fixed shared secret, derived once. An input's SA takes its
// end's key object (a swap: the handles change owner) with new SK_pi and SK_pr contexts over the kept key bytes,
// and gives the object back when it ends. An input that finished a key exchange renewed the SA's keys, which then
// come back as new handles (the core never hands out a handle twice): that end is derived again from the kept
// SKEYSEED before the next input borrows it, so that every input starts from the same keys.
class PreparedKeys {
public:
  PreparedKeys() {
    algs_.encryption = kAesGcm;
    algs_.prf = kSha256;
    algs_.keyExchange = kEcp256;
    Ike2Vuzaro& first = ends_[0].keys;
    FUZZ_REQUIRE(first.openProviders(algs_) == 0);
    const std::vector<uint8_t> gir(32, 0x5A);
    uint64_t secret = 0;
    FUZZ_REQUIRE(ike_zp_open_key_bytes(0, algs_.prf, IKE2_CTX_PRF, 0, gir.data(), 32, &secret) == 0);
    FUZZ_REQUIRE(first.computeSkeyseed(secret, noncesOf(), &skeyseed_) == 0);
    ike_zp_close(&secret);
    uint64_t skp[2] = {};
    derive(ends_[0], false, &skp);
    for (int k = 0; k < 2; ++k) {
      FUZZ_REQUIRE(ike_zp_prf_get_key(skp[k], &skpKeys_[k]) == 0);
      ike_zp_close(&skp[k]);
    }
    derive(ends_[1], true, nullptr);
  }
  ~PreparedKeys() {
    ike_zp_close(&skeyseed_);
    for (uint64_t& k : skpKeys_) ike_zp_close(&k);
  }
  PreparedKeys(const PreparedKeys&) = delete;
  PreparedKeys& operator=(const PreparedKeys&) = delete;

  // The SA's end of the keys, and SK_pi and SK_pr for its exchange's record.
  void lend(Ike2Sa& sa, bool responder, uint64_t (&skp)[2]) {
    sa.vuzaro().swap(ends_[responder ? 1 : 0].keys);
    for (int k = 0; k < 2; ++k) {
      FUZZ_REQUIRE(ike_zp_open_key_bytes(sa.vuzaro().provider(), algs_.prf, IKE2_CTX_PRF, 0, nullptr, 0, &skp[k]) == 0);
      FUZZ_REQUIRE(ike_zp_reinit(skp[k], skpKeys_[k]) == 0);
    }
  }

  // Called once the SA no longer sends or receives.
  void takeBack(Ike2Sa& sa, bool responder) {
    End& end = ends_[responder ? 1 : 0];
    end.keys.swap(sa.vuzaro());
    if (!end.unchanged()) derive(end, responder, nullptr);
  }

private:
  struct End {
    Ike2Vuzaro keys;
    uint64_t handles[6] = {};

    void read(uint64_t (&out)[6]) const {
      const uint64_t now[6] = {keys.provider(),   keys.skd(),     keys.integrity(0),
                               keys.integrity(1), keys.cipher(0), keys.cipher(1)};
      std::memcpy(out, now, sizeof now);
    }
    bool unchanged() const {
      uint64_t now[6];
      read(now);
      return std::memcmp(now, handles, sizeof now) == 0;
    }
  };

  static Ike2Nonces noncesOf() { return Ike2Nonces{nonces().data(), 64, 32}; }

  // The end's keys by prf+ from SKEYSEED (a derivation leaves nothing pending in its context).
  void derive(End& end, bool responder, uint64_t (*skp)[2]) {
    Ike2IkeKeyInput input;
    input.responder = responder;
    input.localSpi = responder ? kSpiR : kSpiI;
    input.remoteSpi = responder ? kSpiI : kSpiR;
    FUZZ_REQUIRE(end.keys.openProviders(algs_) == 0);
    FUZZ_REQUIRE(end.keys.deriveIkeKeys(skeyseed_, input, noncesOf(), skp) == 0);
    end.read(end.handles);
  }

  Ike2VuzaroAlgs algs_;
  uint64_t skeyseed_ = 0;
  End ends_[2];               // [0] initiator, [1] responder
  uint64_t skpKeys_[2] = {};  // SK_pi, SK_pr
};

PreparedKeys& prepared_keys() {
  static PreparedKeys keys;
  return keys;
}

Ike2Sa* add_sa(bool responder) {
  IkeSaSetup setup;
  setup.version = 0x20;
  setup.local = IkeEndpoint{responder ? 0x0A000002u : 0x0A000001u, 500, 17};
  setup.peer = IkeEndpoint{responder ? 0x0A000001u : 0x0A000002u, 500, 17};
  setup.flags = 0x16 | (responder ? IKE_SA_RESPONDER : 0);
  IkeEngine& engine = fuzz_engine();
  auto* sa = static_cast<Ike2Sa*>(ike_engine_add_sa(engine, new Ike2Sa(setup, &engine), setup.peer, nullptr));
  if (sa != nullptr) sa->setState(0xF3);
  return sa;
}

// Ends the SA; its keys go back when it has borrowed them.
void drop(Ike2Sa* sa, bool keyed) {
  if (sa == nullptr) return;
  sa->markDying(0);
  sa->shutdown();
  if (keyed) prepared_keys().takeBack(*sa, (sa->flags() & IKE_SA_RESPONDER) != 0);
  ike_engine_put_sa(fuzz_engine(), sa);
}

// A request from the initiator: the header, then SK around the chain, protected with the initiator's keys.
std::vector<uint8_t> request(Ike2Sa& from, Ike2Sa& to, uint8_t type, uint32_t mid, uint8_t first,
                             const std::vector<uint8_t>& chain) {
  Ike2Vuzaro& keys = from.vuzaro();
  const uint32_t iv = keys.ivLength(), icv = keys.icvLength();
  std::vector<uint8_t> m(28, 0);
  for (int k = 0; k < 8; ++k) {
    m[k] = static_cast<uint8_t>(to.peerSpi() >> (56 - 8 * k));
    m[8 + k] = static_cast<uint8_t>(to.localSpi() >> (56 - 8 * k));
  }
  m[16] = IKE2_PAYLOAD_SK;
  m[17] = 0x20;
  m[18] = type;
  m[19] = 0x08;
  for (int k = 0; k < 4; ++k) m[20 + k] = static_cast<uint8_t>(mid >> (24 - 8 * k));
  m.push_back(first);
  m.push_back(0);
  m.resize(32 + iv, 0);
  m.insert(m.end(), chain.begin(), chain.end());
  m.push_back(0);  // pad length
  const auto sk_length = static_cast<uint32_t>(m.size() - 28 + icv);
  m[30] = static_cast<uint8_t>(sk_length >> 8);
  m[31] = static_cast<uint8_t>(sk_length);
  const auto plain = static_cast<uint32_t>(m.size());
  m.resize(plain + icv, 0);
  for (int k = 0; k < 4; ++k) m[24 + k] = static_cast<uint8_t>(m.size() >> (24 - 8 * k));
  if (keys.protectOutbound(m.data(), 32, plain) != 0) return {};
  return m;
}

void deliver(Ike2Sa* sa, std::vector<uint8_t>& bytes) {
  IkeInMessage message(IkeEndpointRecord{0x0A000001, 500, 17, 0}, IkeEndpointRecord{0x0A000002, 500, 17, 0},
                       bytes.data(), static_cast<uint32_t>(bytes.size()));
  message.conditionA |= IKE_MSG_HANDED_OVER;  // the buffer stays with the target
  if (!message.checkHeader()) return;
  sa->runEvents(&message, 0);
}

// The record IKE_SA_INIT would hand over, with the SA's SK_pi and SK_pr.
void fill_record(Ike2InitHandOver& record, uint64_t (&skp)[2], bool addke3) {
  record.nonces = nonces();
  record.initiatorNonceLength = 32;
  record.proposal.block[0].values[SLOT_AKE1] = kX25519;
  if (addke3) record.proposal.block[0].values[SLOT_AKE1 + 2] = kEcp256;
  for (int k = 0; k < 2; ++k) std::swap(record.skp[k], skp[k]);
}

template <typename F>
class Run final : public IkeEvent {
public:
  explicit Run(F& body) : body_(body) {}
  IkeEvent* clone() override { return nullptr; }
  void execute(IkeSa*) override { body_(); }

private:
  F& body_;
};

}  // namespace

// The engine, the crypto core (with its self-tests) and the keys are made before the first input, so that their
// coverage is not taken for that input's.
extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  fuzz_root::enter(*argv);
  fuzz_engine();
  nonces();
  prepared_keys();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 16384) return 0;
  const uint8_t control = data[0];
  const uint8_t first = data[1];
  const std::vector<uint8_t> chain(data + 2, data + size);
  const bool addke3 = (control & 4) != 0;

  Ike2Sa* initiator = add_sa(false);
  Ike2Sa* responder = add_sa(true);
  if (initiator == nullptr || responder == nullptr) {
    drop(initiator, false);
    drop(responder, false);
    return 0;
  }
  uint64_t skp_i[2] = {}, skp_r[2] = {};
  prepared_keys().lend(*initiator, false, skp_i);
  prepared_keys().lend(*responder, true, skp_r);
  ike_engine_set_peer_spi(fuzz_engine(), initiator, responder->localSpi());
  ike_engine_set_peer_spi(fuzz_engine(), responder, initiator->localSpi());

  // The responder's exchange, as IKE_SA_INIT's hand-over makes it (in the first slot of the peer's window).
  Ike2InitHandOver record_r;
  fill_record(record_r, skp_r, addke3);
  Ike2Exchange* exchange = ike2_init_make_next(*responder, &ike2_make_intermediate_exchange, nullptr, record_r);
  if (responder->peerWindow.acceptRequestId(exchange, 0) == Ike2MessageWindow::ACCEPTED) {
    exchange->setMessageId(0);
    exchange->setAddresses(responder->localEndpoint(), responder->peerEndpoint());
    exchange->initFromRequest(responder, nullptr);
    std::vector<uint8_t> first_request = request(*initiator, *responder, IKE2_TYPE_INTERMEDIATE, 0, first, chain);
    if (!first_request.empty()) deliver(responder, first_request);
    if ((control & 1) != 0) {
      // The next request: the responder hands over (new keys, the next exchange by the type) before it reads
      // the message, which the initiator, without the responder's shared secret, protected with the old keys.
      const uint8_t type = (control & 2) != 0 ? IKE2_TYPE_AUTH : IKE2_TYPE_INTERMEDIATE;
      std::vector<uint8_t> next = request(*initiator, *responder, type, 1, first, chain);
      if (!next.empty()) deliver(responder, next);
    }
  } else {
    IkeExchange::destroy(exchange);
  }

  // The initiator's intake of the same chain as a response, after it built its own KE payload.
  Ike2InitHandOver record_i;
  fill_record(record_i, skp_i, addke3);
  FuzzRequest create;
  auto body = [&] {
    auto* own = static_cast<Ike2ExchangeIntermediate*>(
        ike2_init_make_next(*initiator, &ike2_make_intermediate_exchange, &create, record_i));
    own->buildMessage();
    Ike2ChildMessage received;
    received.first = first;
    received.bytes = chain;
    own->takeMessage(received);
    IkeExchange::destroy(own);
  };
  Run<decltype(body)> run(body);
  initiator->runEvents(&run, 0);
  drop(responder, true);
  drop(initiator, true);
  return 0;
}
