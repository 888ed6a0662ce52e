// The admission host on the IKE engine.
#include <ikev2/ike2_admission.h>

#include <ike/bindings.h>
#include <ikev2/payloads/ike2_notify.h>
#include <ike/ike_engine.h>
#include <ike/ike_event.h>
#include <ike/ike_sa.h>
#include <ike/in_message.h>
#include <ike/neighbours.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <mutex>
#include <vector>

namespace {

// Events a busy SA being set up may hold before retransmissions are dropped.
constexpr size_t kQueueLimit = 16;
constexpr uint8_t kStateAnswering = 0x60;
constexpr int32_t kLevelDetails = 2;
// At most four QCD notifications of 28 bytes.
constexpr size_t QCD_TOKENS_ROOM = 4 * 28;

IkeEndpoint endpoint_of(const IkeEndpointRecord& record) {
  IkeEndpoint e;
  e.address = record.address;
  e.port = record.port;
  e.protocol = record.protocol == 6 ? 6 : 17;
  return e;
}

// Whether one of the message's SPIs is the local SPI of an SA this engine holds. A message's Initiator flag says
// which SPI is ours, and nothing protects the flag: a copy of a live SA's message with the flag turned misses that
// SA by the one SPI and names it by the other.
bool names_live_sa(IkeEngine& engine, const IkeInMessage& message) {
  for (const uint64_t spi : {message.initiatorSpi(), message.responderSpi()}) {
    if (spi == 0) continue;
    if (IkeSa* sa = ike_engine_get_sa(engine, spi)) {
      ike_engine_put_sa(engine, sa);
      return true;
    }
  }
  return false;
}

}  // namespace

Ike2AdmissionHost::Settings Ike2EngineAdmissionHost::settings() {
  Settings s;
  const auto& ike = ZOZIDUV::server.IKE;
  s.ike2Enabled = ike.IKE2_STATUS.get() != 0;
  s.client = ike.IKE_CLIENT.get();
  s.maxHalfOpen = ike.MAX_HALFOPEN.get();
  s.puzzlesPolicy = static_cast<uint32_t>(ike.PUZZLES_POLICY.get());
  s.puzzlesDifficulty = ike.PUZZLES_DIFFICULTY.get();
  return s;
}

Ike2AdmissionHost::Pending Ike2EngineAdmissionHost::findBeingCreated(IkeInMessage& message, uint64_t local_spi,
                                                                     uint64_t peer_spi, IkeSa*& found) {
  IkeSa* sa = ike_engine_find_sa_for_init(engine_, endpoint_of(message.peerEndpoint()), local_spi, peer_spi, 0);
  if (sa == nullptr) return Pending::None;
  const uint8_t state = sa->state();
  if (state == kStateAnswering) {
    // The reply is still being built: the retransmission waits behind it instead of being answered twice.
    if (sa->queuedEvents() < kQueueLimit) {
      std::unique_lock<IkeSa> guard(*sa);
      if (!sa->isDying()) (void)sa->queueEvent(&message, -1);
    }
    ike_engine_put_sa(engine_, sa);
    return Pending::Consumed;
  }
  if ((state & 0xF0) == kStateAnswering && (state & 0x0F) < 4) {
    ike_engine_put_sa(engine_, sa);
    return Pending::Outside;
  }
  found = sa;
  return Pending::Found;
}

void Ike2EngineAdmissionHost::checkLivenessOfSpi(IkeInMessage& message, uint32_t spi) {
  IkeEndpointRecord peer = message.peerEndpoint();
  if (message.headerOffset() == 0) peer.port = 0;
  for (uint32_t protocol = 0; protocol < 2; ++protocol) {
    const uint64_t owner = ike_neighbours().sadb.sadbGetSaref(&peer, protocol, spi);
    if (owner == 0) continue;
    IkeSa* sa = ike_engine_get_sa(engine_, owner);
    if (sa == nullptr) continue;
    sa->runEvents(&IkeRequestCheckLiveness::instance(), 0);
    ike_engine_put_sa(engine_, sa);
    return;
  }
}

bool Ike2EngineAdmissionHost::accepting(IkeInMessage& message) {
  return ike_engine_accepting(engine_, message.summary);
}

uint32_t Ike2EngineAdmissionHost::halfOpenCount() { return ike_engine_half_open_ike2_count(engine_); }

bool Ike2EngineAdmissionHost::checkPayloadChain(IkeInMessage& message) {
  const uint32_t offset = message.headerOffset();
  if (message.length() < offset + IKE_HEADER_LENGTH) return false;
  return message.parsePayloadChain(message.header()[16], message.header() + IKE_HEADER_LENGTH,
                                   message.length() - offset - IKE_HEADER_LENGTH, IKE_CHAIN_OUTER, nullptr);
}

bool Ike2EngineAdmissionHost::sendUnprotectedError(IkeInMessage& message, uint32_t type, uint8_t payload_type) {
  std::vector<uint8_t> tokens;
  const QcdTokens make_tokens = qcdTokens_.load();
  // The tokens of the SA the peer lost: over the SPI pair of its message, one per secret. A token over the pair of
  // an SA that is alive would let whoever holds it end that SA with one unprotected answer: none goes out then.
  if (type == IKE_NOTIFY_INVALID_IKE_SPI && make_tokens != nullptr && !names_live_sa(engine_, message)) {
    uint8_t spi_i[8], spi_r[8];
    const uint64_t initiator = message.initiatorSpi(), responder = message.responderSpi();
    for (int i = 0; i < 8; ++i) {
      spi_i[i] = static_cast<uint8_t>(initiator >> (56 - 8 * i));
      spi_r[i] = static_cast<uint8_t>(responder >> (56 - 8 * i));
    }
    tokens.resize(QCD_TOKENS_ROOM);
    tokens.resize(make_tokens(spi_i, spi_r, tokens.data(), tokens.size()));
  }
  return ike2_send_unprotected_error(engine_, message, type, payload_type,
                                     static_cast<uint32_t>(ZOZIDUV::server.IKE.ERRNTF_POLICY.get()), nullptr, tokens);
}

bool Ike2EngineAdmissionHost::send(IkeInMessage& message, const uint8_t* bytes, uint32_t length) {
  // Behind the same non-ESP marker as the request.
  std::vector<uint8_t> datagram(message.headerOffset(), 0);
  datagram.insert(datagram.end(), bytes, bytes + length);
  if (datagram.size() > 0xFFFF) return false;
  return ike_transport_send(message.peerEndpoint(), message.localEndpoint(), datagram.data(),
                            static_cast<uint16_t>(datagram.size()));
}

IkeSa* Ike2EngineAdmissionHost::createResponderSa(IkeInMessage& message, uint32_t creating_class, uint32_t puzzle) {
  if (factory_ == nullptr) return nullptr;
  IkeSa* sa = factory_(engine_, message, creating_class, puzzle);
  if (sa == nullptr) return nullptr;
  return ike_engine_add_sa(engine_, sa, endpoint_of(message.peerEndpoint()), message.summary);
}

bool Ike2EngineAdmissionHost::logEnabled() { return engine_.logLevel.load() >= kLevelDetails; }

void Ike2EngineAdmissionHost::log(uint32_t id, const std::string& text) {
  if (!logEnabled()) return;
  const IkeReceiveHooks& hooks = ike_receive_hooks();
  if (hooks.log != nullptr) {
    hooks.log(id, text);
  } else if (engine_.log) {
    engine_.log(id, text);
  }
}

void Ike2EngineAdmissionHost::countIgnored() { engine_.stats.count(IkeStat::RequestsDenied); }

void Ike2EngineAdmissionHost::countCookieReply() { engine_.stats.count(IkeStat::CookiesRequested); }

uint32_t Ike2EngineAdmissionHost::ignoredRequests() const { return engine_.stats.read(IkeStat::RequestsDenied); }

uint32_t Ike2EngineAdmissionHost::cookieReplies() const { return engine_.stats.read(IkeStat::CookiesRequested); }

bool Ike2EngineAdmissionHost::ownProduct(IkeInMessage& message) { return (message.features & 1) != 0; }

Ike2EngineAdmissionHost& ike2_engine_admission_host(IkeEngine& engine) {
  return engine.part<Ike2EngineAdmission>().host;
}

IkeSa* ike2_find_sa_for_message(IkeEngine& engine, Ike2Admission& admission, IkeInMessage& message) {
  if (message.length() < message.headerOffset() + IKE_HEADER_LENGTH) return nullptr;
  const bool from_initiator = (message.headerFlags() & 0x08) != 0;
  const uint64_t local_spi = from_initiator ? message.responderSpi() : message.initiatorSpi();
  if (local_spi != 0) {
    if (IkeSa* sa = ike_engine_get_sa(engine, local_spi)) {
      // The initiator uses our SPI only once it has our IKE_SA_INIT reply: the SA is no longer half-open.
      if (from_initiator && sa->role() == 1) ike_engine_acknowledge_sa(engine, sa);
      return sa;
    }
  }
  return admission.accept(message);
}

IkeSa* ike2_find_sa_for_message(IkeInMessage& message) {
  IkeEngine* engine = message.engine();
  if (engine == nullptr) return nullptr;
  Ike2EngineAdmission& part = engine->part<Ike2EngineAdmission>();
  Ike2Admission admission(part.host, part.secrets);
  return ike2_find_sa_for_message(*engine, admission, message);
}
