#include <wire/bytes.h>
#include <ikev2/payloads/ike2_wire_types.h>
#include <ikev2/ike2_setup_notify.h>

#include <ike/ike_engine.h>
#include <ike/ike_receive.h>
#include <ike/in_message.h>
#include <ike/out_message.h>
#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/ike2_engine_slots.h>
#include <ikev2/ike2_exchange_init_decisions.h>
#include <ikev2/ike2_gateway.h>
#include <ikev2/ike2_redirect.h>
#include <ikev2/ike2_sa.h>

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// NAT-T state of the SA: IKEv2 detection done, the peer or this host behind a NAT.
inline constexpr uint8_t NAT_IKEV2 = 2, NAT_PEER = 0x40, NAT_SELF = 0x80;

// What an engine's set-up exchanges count.
struct SetupCounters final : IkeEnginePart {
  static constexpr size_t kEngineSlot = IKE2_ENGINE_SLOT_INIT_COUNTERS;
  explicit SetupCounters(IkeEngine&) {}
  std::atomic<uint64_t> redirects{0};
};

Ike2ExchangeCreateIkeSa& setup(IkeExchange& x) { return static_cast<Ike2ExchangeCreateIkeSa&>(x); }

void append_notify(IkeOutMessage& m, uint16_t type, const uint8_t* data, uint32_t length) {
  uint8_t* at = ike2_build_notify(m, type, length);
  // Out of room: the message goes without it, as the builder's length checks decide.
  if (at != nullptr && length != 0) std::memcpy(at, data, length);
}

bool is_notify(const uint8_t* payload, uint16_t type) {
  return payload != nullptr && wire::load_be16(payload + 6) == type;
}

uint8_t nat_state(const Ike2NatResult& nat) {
  return static_cast<uint8_t>(NAT_IKEV2 | (nat.peerBehindNat ? NAT_PEER : 0) | (nat.selfBehindNat ? NAT_SELF : 0));
}

bool detection_ran(const Ike2ExchangeCreateIkeSa& x) {
  return (x.flags2 & IKE2_INIT2_NAT_DETECTION) != 0 && x.natDestinationSeen;
}

}  // namespace

std::array<uint8_t, 20> ike2_nat_hash_of(IkeExchange& x, uint16_t type, bool with_responder_spi) {
  IkeSa* sa = x.sa();
  const bool created_here = (sa->flags() & IKE_SA_RESPONDER) == 0;
  const uint64_t spi_i = created_here ? sa->localSpi() : sa->peerSpi();
  const uint64_t spi_r = created_here ? sa->peerSpi() : sa->localSpi();
  const IkeEndpoint e = type == IKE2_N_NAT_DETECTION_SOURCE_IP ? x.localEndpoint() : x.peerEndpoint();
  return ike2_nat_detection_hash(spi_i, with_responder_spi ? spi_r : 0, e.address, e.port);
}

bool ike2_setup_write_nat_hash(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t type, uint32_t) {
  const auto hash = ike2_nat_hash_of(x, type, x.responder());
  append_notify(m, type, hash.data(), static_cast<uint32_t>(hash.size()));
  return true;
}

bool ike2_setup_write_empty_notify(IkeExchange&, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t type, uint32_t) {
  append_notify(m, type, nullptr, 0);
  return true;
}

bool ike2_setup_write_redirect_supported(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t type,
                                         uint32_t) {
  if (x.sa()->redirectAddress() == 0) append_notify(m, type, nullptr, 0);
  return true;
}

bool ike2_setup_write_redirected_from(IkeExchange& x, IkeOutMessage& m, uint32_t, IkeEvent*, uint16_t type, uint32_t) {
  const uint32_t from = x.sa()->redirectAddress();
  if (from == 0) return true;
  uint8_t notify[IKE2_REDIRECTED_FROM_LENGTH];
  ike2_build_redirected_from(type, from, notify);
  append_notify(m, type, notify + 8, IKE2_REDIRECTED_FROM_LENGTH - 8);
  return true;
}

bool ike2_setup_take_notify(IkeExchange&, IkeInMessage&, const uint8_t* payload, uint16_t type) {
  return is_notify(payload, type);
}

bool ike2_setup_take_nat_hash(IkeExchange& x, IkeInMessage&, const uint8_t* payload, uint16_t type) {
  if (!is_notify(payload, type)) return false;
  Ike2ExchangeCreateIkeSa& e = setup(x);
  std::vector<uint8_t> hash(payload + 8, payload + wire::load_be16(payload + 2));
  if (type == IKE2_N_NAT_DETECTION_SOURCE_IP) {
    e.natSourceHashes.push_back(std::move(hash));
  } else {
    e.natDestinationHash = std::move(hash);
    e.natDestinationSeen = true;
  }
  return true;
}

bool ike2_setup_take_redirect(IkeExchange& x, IkeInMessage& m, const uint8_t* payload, uint16_t type,
                              const uint8_t* own_nonce, uint32_t own_nonce_length) {
  if (!is_notify(payload, type)) return false;
  if (x.responder()) return true;
  const Ike2RedirectTaken t =
      ike2_take_redirect(payload, wire::load_be16(payload + 2), own_nonce, own_nonce_length, Ike2Resolver());
  if (!t.handled) return false;
  if (t.error != 0) {
    m.setError(t.error >> 16, t.error & 0xFFFF, t.detail);
    return true;
  }
  if (t.address == 0) return true;
  Ike2Sa* sa = setup(x).ikeSa();
  sa->setRedirectAddress(t.address);
  if (x.text.verbosity != 0) x.text.text += t.report;
  sa->engine()->part<SetupCounters>().redirects.fetch_add(1, std::memory_order_relaxed);
  sa->engine()->stats.count(IkeStat::RedirectsReceived);
  // The exchange's step ends here: nothing of the response is taken further.
  x.flags &= ~IKE_XCHG_STAGE_MASK;
  x.setStatus(ike_xchg_status(IKE2_STATUS_REDIRECTED), 0);
  return true;
}

void ike2_setup_detect_nat_in_request(Ike2ExchangeCreateIkeSa& x, const IkeInMessage& request) {
  if (!detection_ran(x)) return;
  const IkeEndpointRecord& peer = request.peerEndpoint();
  const IkeEndpointRecord& local = request.localEndpoint();
  const Ike2NatResult nat = ike2_nat_detect(x.sa()->peerSpi(), 0, peer.address, peer.port, local.address, local.port,
                                            x.natSourceHashes, x.natDestinationHash);
  const uint8_t state = nat_state(nat);
  x.sa()->setNatState(state);
  x.conditions[3] = state;
}

void ike2_setup_detect_nat_in_response(Ike2ExchangeCreateIkeSa& x, IkeInMessage& response) {
  if (!detection_ran(x)) return;
  IkeSa* sa = x.sa();
  const IkeEndpointRecord& peer = response.peerEndpoint();
  const IkeEndpointRecord& local = response.localEndpoint();
  const Ike2NatResult nat = ike2_nat_detect(sa->localSpi(), response.responderSpi(), peer.address, peer.port,
                                            local.address, local.port, x.natSourceHashes, x.natDestinationHash);
  const uint8_t state = nat_state(nat);
  // The exchange's condition byte 3 is the NAT state its report gives the SA.
  sa->setNatState(state);
  response.conditions[3] = x.conditions[3] = state;
  if (ike2_switch_to_natt(sa->peerEndpoint().protocol == 6, sa->localEndpoint().port, ike_receive_natt_port(), nat))
    x.selectPorts(&response, false);
}

uint64_t ike2_init_redirects(IkeEngine& engine) {
  return engine.part<SetupCounters>().redirects.load(std::memory_order_relaxed);
}
