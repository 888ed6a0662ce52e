/*
 * Implements the requests that create IPsec SAs, rekey an IKE SA and move an IKE SA to new
 * addresses. A request's execute either resolves an exchange class and starts an exchange through
 * run_base, or changes the SA directly, and its onComplete acts on the finished exchange. The
 * address update reaches rules and transport through a link of callbacks stored in the engine,
 * which must be set before the first update runs. An SA that cannot keep up with an address change
 * is marked dying instead of being left on stale addresses.
 */
#include <ike/bindings.h>
#include <ike/exchange.h>
#include <ike/ike_engine.h>
#include <ike/ike_receive.h>
#include <ike/ike_sa.h>
#include <ike/ike_sa_requests.h>
#include <ike/neighbours.h>

#include <optstore/groups.h>
#include <optstore/listener.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace {

constexpr uint32_t SUCCESS_LIMIT = 0x005D0000;
constexpr uint32_t REASON_ADDRESSES_CHANGED = 0x00220000;
constexpr uint8_t TCP = 6;
constexpr uint8_t UDP = 17;
constexpr uint32_t SA_FLAG_MOBIKE = 0x2000;
constexpr uint16_t SA_FLAG_UPDATE_EXCHANGE = 0x0010;

// Drops the low nibble for states up to 0xF0 and keeps higher ones whole: 0x17 becomes 0x10 and
// 0xE5 becomes 0xE0, while 0xF9 stays 0xF9.
uint8_t normalized(uint8_t state) { return state > 0xF0 ? state : static_cast<uint8_t>(state & 0xF0); }

// The fourth record field is always zero here and endpoint_of drops it, so address, port and
// protocol survive a round trip.
IkeEndpointRecord record_of(const IkeEndpoint& e) { return IkeEndpointRecord{e.address, e.port, e.protocol, 0}; }
IkeEndpoint endpoint_of(const IkeEndpointRecord& r) { return IkeEndpoint{r.address, r.port, r.protocol}; }

// The peer endpoint the SA is known by in the engine (its own while it is dying).
IkeEndpoint remote_address(IkeSa* sa) {
  if (sa->isDying()) {
    std::shared_lock<IkeSa> guard(*sa);
    return sa->peerEndpoint();
  }
  return sa->engine()->originalPeer(sa);
}

// Atomic because it can be replaced while rekey completions read it.
std::atomic<IkeRekeyFollowUp> g_rekey_follow_up{nullptr};

// The engine's link, handed over at its start (and again by a test); held for the length of one update.
std::shared_ptr<const IkeAddressUpdateLink> address_link(IkeEngine& engine) {
  // The shared pointer keeps this link alive for its holder even if the engine's link is replaced
  // or released meanwhile.
  std::shared_ptr<const IkeAddressUpdateLink> link = engine.addressUpdateLink.load();
  if (!link) {
    std::fprintf(stderr, "IKE: an SA's address update ran before the engine got its address-update link\n");
    std::abort();
  }
  return link;
}

// onHandlerDone runs even when no exchange could be created, and then receives null.
void run_base(IkeRequest& request, IkeSa* sa) {
  uint8_t cls = request.resolveExchangeClass(sa);
  IkeExchange* exchange = sa->createExchange(&request, cls);
  if (exchange != nullptr) sa->startExchange(exchange, &request);
  sa->onHandlerDone(exchange);
}

}  // namespace

bool ike_exchange_succeeded(const IkeExchange* exchange) {
  // Status values up to and including 0x005D0000 count as success, so 0x005D0001 fails. A null
  // exchange or one still at stage 0 has not succeeded either.
  return exchange != nullptr && exchange->status() <= SUCCESS_LIMIT && exchange->stage() != 0;
}

// ---- IPsec SA creation ----------------------------------------------------------------------------------------

IkeEvent* IkeRequestCreateIPsecSa::clone() {
  // A request already on the heap is handed back as it is; only one living elsewhere, such as on
  // the stack, is copied and marked.
  if (isHeapOwned()) return this;
  auto* copy = new IkeRequestCreateIPsecSa(*this);
  copy->markHeapCopy();
  return copy;
}

void IkeRequestCreateIPsecSa::execute(IkeSa* sa) {
  if (option2_ != 0) return;
  run_base(*this, sa);
}

uint32_t IkeRequestCreateIPsecSa::targetAddress() const {
  const IkeTrafficSelector& remote = selectors_.remote;
  // A single host: an address, a range from it to itself, or an address with a full mask.
  constexpr uint8_t ADDRESS = 1, RANGE = 2, MASKED = 3;
  if (remote.kind == ADDRESS || (remote.kind == RANGE && remote.first == remote.second) ||
      (remote.kind == MASKED && remote.second == 0xFFFFFFFFu))
    return remote.first;
  return 0;
}

bool IkeRequestCreateIPsecSa::onComplete(IkeExchange* exchange) {
  if (option1_ != 0) return true;
  IkeSa* sa = exchange != nullptr ? exchange->sa() : nullptr;
  // Without an exchange there is no SA to ask, so the engine stored in the request is used.
  IkeEngine& engine = sa != nullptr ? *sa->engine() : *engine_;
  if (!engine.sadb.logSelectorPair) return true;
  // No exchange ever existed, so the reference carries just a kind and the engine's log level
  // instead of SPI, version and message id.
  if (exchange == nullptr) {
    IkeSaRef ref{};
    ref.kind = 1;
    ref.log_level = static_cast<uint16_t>(engine.logLevel.load());
    engine.sadb.logSelectorPair(packetSelector_.bytes, selectors_, true, ref);
    return true;
  }
  // Only failures are logged; a successful exchange ends here.
  if (ike_exchange_succeeded(exchange)) return true;
  const IkeSaRef ref = ike_make_sa_ref(sa->localSpi(), sa->majorVersion(), exchange->messageId(),
                                       static_cast<uint16_t>(sa->logLevel()), exchange->responder() ? 1 : 0);
  engine.sadb.logSelectorPair(packetSelector_.bytes, selectors_, sa->state() < 0xF8, ref);
  return true;
}

// ---- IKE SA rekey ---------------------------------------------------------------------------------------------

void ike_rekey_set_follow_up(IkeRekeyFollowUp follow_up) { g_rekey_follow_up = follow_up; }

// Copies what the rekey needs out of the old SA, keeping its SPI rather than a pointer, so
// completion can look the SA up again and cope with it being gone.
IkeRequestRekeyIkeSa::IkeRequestRekeyIkeSa(IkeSa* sa, uint32_t reason, bool delete_old)
    : oldSpi_(sa->localSpi()), reason_(reason), deleteOld_(delete_old) {
  {
    std::shared_lock<IkeSa> guard(*sa);
    saKind_ = sa->kind();
  }
  ikeRule_ = sa->ikeRule();
  versionFilter_ = sa->majorVersion();
  natPolicy_ = static_cast<uint8_t>(ZOZIDUV::server.IKE.NATT_POLICY.get());
}

IkeEvent* IkeRequestRekeyIkeSa::clone() {
  if (isHeapOwned()) return this;
  auto* copy = new IkeRequestRekeyIkeSa(*this);
  copy->markHeapCopy();
  return copy;
}

// An SA other than the old one is ready at once. The old SA is ready only in states 0xE5 to 0xEF:
// 0xE4 fails the nibble test, and 0xF5 is left whole by normalized and so differs from 0xE0.
bool IkeRequestRekeyIkeSa::isReadyFor(IkeSa* sa) const {
  if (sa->localSpi() != oldSpi_) return true;
  const uint8_t state = sa->state();
  return normalized(state) == 0xE0 && (state & 0x0F) >= 5;
}

bool IkeRequestRekeyIkeSa::onComplete(IkeExchange* exchange) {
  // A failed exchange still goes on when rekeyed_ is set.
  if (exchange == nullptr || (!ike_exchange_succeeded(exchange) && !rekeyed_)) return true;
  IkeEngine& engine = *exchange->sa()->engine();
  // Each SA obtained here is given back with ike_engine_put_sa below; either lookup may yield
  // null.
  IkeSa* old = ike_engine_get_sa(engine, oldSpi_);
  IkeSa* successor = newSpi_ != 0 ? ike_engine_get_sa(engine, newSpi_) : nullptr;
  if (successor != nullptr) {
    if (old != nullptr) {
      {
        // The lock covers only the successor link and is released before the requests are moved.
        std::unique_lock<IkeSa> guard(*old);
        old->setSuccessorSpi(successor->localSpi());
      }
      old->moveRequestsTo(successor);
    }
    successor->runEvents(IkeBitRequest::forBit(IKE_BIT_SA_CREATED), 0);
    // Read once into a local, so the pointer tested is the pointer called. It runs only for major
    // version 2 and up.
    const IkeRekeyFollowUp follow_up = g_rekey_follow_up;
    if (follow_up != nullptr && successor->majorVersion() >= 2) follow_up(successor, reason_);
    ike_engine_put_sa(engine, successor);
  }
  if (old != nullptr) {
    // Deletion comes last, after the waiting requests have moved to the successor.
    if (deleteOld_) {
      IkeRequestDeleteIkeSa deletion(reason_);
      old->runEvents(&deletion, 0);
    }
    ike_engine_put_sa(engine, old);
  }
  return true;
}

// ---- Address switch -------------------------------------------------------------------------------------------

IkeEvent* IkeRequestSwitchIp::clone() {
  if (isHeapOwned()) return this;
  auto* copy = new IkeRequestSwitchIp(*this);
  copy->markHeapCopy();
  return copy;
}

bool IkeRequestSwitchIp::isReadyFor(IkeSa* sa) const { return sa->state() >= 0xF5; }

// ---- Address update -------------------------------------------------------------------------------------------

void ike_address_update_set_link(IkeEngine& engine, const IkeAddressUpdateLink& link) {
  // Stores a fresh copy, so updates already holding the previous link finish with it undisturbed.
  engine.addressUpdateLink.store(std::make_shared<const IkeAddressUpdateLink>(link));
}

void ike_address_update_release_link(IkeEngine& engine) { engine.addressUpdateLink.store(nullptr); }

IkeAddressUpdateLink ike_address_update_neighbour_link() {
  IkeAddressUpdateLink link;
  link.peerOverTcp = [](uint32_t rule, const IkeEndpoint& peer) {
    const IkeEndpointRecord record = record_of(peer);
    return ike_neighbours().rules.lp_ike_rule_peer_check(&rule, &record) == TCP;
  };
  link.hasConnection = [](const IkeEndpoint& local, const IkeEndpoint& peer) {
    return ike_transport_has_endpoint(record_of(local), record_of(peer));
  };
  link.tcpConnect = [](uint64_t sa, const IkeEndpoint& peer, const IkeEndpoint& local) {
    ike_transport_tcp_connect(sa, record_of(peer), local.address);
  };
  link.nattPort = ike_receive_natt_port;
  link.pickLocal = [](IkeEndpoint& peer, IkeEndpoint& local, bool& unreachable) {
    IkeEndpointRecord peer_record = record_of(peer);
    IkeEndpointRecord local_record = record_of(local);
    const bool picked = ike_transport_pick_local_endpoint(peer_record, local_record, &unreachable);
    // Both endpoints are written back whether or not a local one was picked, so the caller's peer
    // may change too.
    peer = endpoint_of(peer_record);
    local = endpoint_of(local_record);
    return picked;
  };
  link.allows = [](uint32_t rule, const IkeEndpoint& local, const IkeEndpoint& peer) {
    const IkeEndpointRecord l = record_of(local), p = record_of(peer);
    return ike_neighbours().rules.lp_ike_rule_allows_addresses(&rule, &l, &p);
  };
  return link;
}

IkeRequestUpdateSaAddresses& IkeRequestUpdateSaAddresses::instance(size_t index) {
  // Built once and shared by all SAs, so an instance must hold no per-SA state. An index of 5 or
  // more falls back to instance 0.
  static IkeRequestUpdateSaAddresses instances[5] = {{0, 0}, {1, 0}, {1, 0}, {0, 1}, {0, 1}};
  return instances[index < 5 ? index : 0];
}

void IkeRequestUpdateSaAddresses::execute(IkeSa* sa) {
  uint8_t state;
  uint16_t flags;
  uint32_t sa_flags;
  IkeEndpoint local, peer;
  {
    // State, flags and endpoints are taken under one lock so they belong together; the decisions
    // below use this snapshot.
    std::shared_lock<IkeSa> guard(*sa);
    state = sa->state();
    flags = sa->flags();
    local = sa->localEndpoint();
    peer = sa->peerEndpoint();
  }
  sa_flags = sa->saFlags();
  // Tests the low nibble alone: 0xF5 gives 5 and the SA is marked dying, 0xF9 gives 9 and the
  // update continues.
  if ((state & 0x0F) < 7) {
    sa->markDying(REASON_ADDRESSES_CHANGED);
    return;
  }
  if (option2_ != 0) {
    run_base(*this, sa);
    return;
  }
  const std::shared_ptr<const IkeAddressUpdateLink> held = address_link(*sa->engine());
  const IkeAddressUpdateLink& link = *held;
  IkeEndpoint new_local;
  bool unreachable = false;
  bool over_tcp = peer.protocol == TCP && link.peerOverTcp(sa->ikeRule(), remote_address(sa));
  if (over_tcp) {
    if (!link.hasConnection(local, peer)) {
      // The connection comes first; its outcome releases the parked instance.
      sa->finishHandler(&instance(1), false);
      // Set before connecting, because onTcpConnected chooses its path by the state it finds.
      sa->setState(0x10);
      link.tcpConnect(sa->localSpi(), peer, IkeEndpoint{0, 0, UDP});
      return;
    }
    new_local = local;
  } else {
    new_local = IkeEndpoint{0, link.nattPort(), local.protocol};
    // A zero NAT-T port skips the pick, and a failed pick clears the address; both lead to the
    // waiting branch below.
    if (new_local.port != 0 && !link.pickLocal(peer, new_local, unreachable)) new_local.address = 0;
  }
  if ((sa_flags & SA_FLAG_MOBIKE) == 0) {
    sa->markDying(REASON_ADDRESSES_CHANGED);
    return;
  }
  if (new_local.address == 0) {
    // No usable local address: the SA waits without one.
    sa->updateAddresses(new_local, peer, nullptr);
    sa->pushEncap();
    sa->setState(0x10);
    if (unreachable) sa->retryAddressLater();
    return;
  }
  // An unchanged local endpoint needs no work unless option1_ forces the update.
  if (new_local == local && option1_ == 0) return;
  // Checked against the peer from remote_address, not the local copy that pickLocal may have
  // altered.
  if (!link.allows(sa->ikeRule(), new_local, remote_address(sa))) {
    sa->markDying(REASON_ADDRESSES_CHANGED);
    return;
  }
  // With this flag the change is carried by an exchange, started once the new addresses are in
  // place; otherwise a switch request is posted.
  if ((flags & SA_FLAG_UPDATE_EXCHANGE) != 0) {
    if (normalized(state) == 0x10) sa->setState(0xF0);
    sa->updateAddresses(new_local, peer, nullptr);
    run_base(*this, sa);
    return;
  }
  if (!sa->canSwitchAddress()) {
    sa->markDying(REASON_ADDRESSES_CHANGED);
    return;
  }
  // Carries the old local endpoint, captured before updateAddresses replaces it.
  IkeRequestSwitchIp announce(local);
  if (normalized(state) == 0x10) sa->setState(0xF0);
  sa->updateAddresses(new_local, peer, nullptr);
  sa->pushEncap();
  sa->postEvent(&announce, 0);
}
