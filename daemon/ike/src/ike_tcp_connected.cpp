// The outcome of an outgoing IKE-over-TCP connection on its IKE SA, and the first connection of a new SA.
#include <ike/ike_engine.h>
#include <ike/ike_sa.h>
#include <ike/ike_tcp_connected.h>
#include <ike/bindings.h>
#include <ike/services.h>

#include <mutex>
#include <shared_mutex>

namespace {

constexpr uint8_t STATE_WAIT_TCP = 0x10;
constexpr uint8_t STATE_NEW = 0xF0;
constexpr uint8_t STATE_ESTABLISHED = 0xF9;
constexpr uint8_t STATE_LATE = 0xF5;

}  // namespace

// Lets a stack-built outcome, as in ike_tcp_connected, be turned into a heap copy.
IkeEvent* IkeRequestTcpConnected::clone() {
  if (isHeapOwned()) return this;
  auto* copy = new IkeRequestTcpConnected(*this);
  copy->markHeapCopy();
  return copy;
}

void IkeRequestTcpConnected::execute(IkeSa* sa) { sa->onTcpConnected(local_, remote_); }

void ike_tcp_connected(IkeEngine& engine, uint64_t sa_handle, const IkeEndpoint& local, const IkeEndpoint& remote) {
  IkeSa* sa = ike_engine_get_sa(engine, sa_handle);
  // The SA may have gone while the connection was being made; its outcome is then dropped.
  if (sa == nullptr) return;
  IkeRequestTcpConnected outcome(local, remote);
  sa->runEvents(&outcome, 0);
  ike_engine_put_sa(engine, sa);
}

void IkeSa::onTcpConnected(const IkeEndpoint& local, const IkeEndpoint& remote) {
  // Saved first, since setState below overwrites it and the last step still needs the earlier
  // value.
  const uint8_t before = state();
  if (before == STATE_WAIT_TCP) {
    // A new SA whose first connection failed has nothing to carry on.
    if (local.address == 0) {
      // The SA is killed only if markDying returns true.
      if (markDying(0)) ike_engine_kill_sa(*engine_, this, 0);
      return;
    }
    takeFirstTcpConnection(local, remote);
    return;
  }
  IkeEndpoint new_local = local;
  IkeEndpoint new_remote = remote;
  // A zero local address means the connection failed. An SA past its first connection then carries
  // on with its stored endpoints.
  if (local.address == 0) {
    std::shared_lock<IkeSa> guard(*this);
    new_local = localEndpoint_;
    new_remote = peerEndpoint_;
  }
  setState(STATE_NEW);
  updateAddresses(new_local, new_remote, nullptr);
  pushEncap();
  startNextExchange(0);
  // Judged by the state on entry: 0xF0 runs the event, 0xF5 and above do not.
  if (before < STATE_LATE) runEvents(IkeBitRequest::forBit(IKE_BIT_START_NEXT_EXCHANGE), 0);
}

void IkeSa::takeFirstTcpConnection(const IkeEndpoint& local, const IkeEndpoint& remote) {
  setState(STATE_NEW);
  bool waiting;
  {
    // Sampled under the lock. With nothing parked, only the addresses are updated and no exchange
    // is started here.
    std::shared_lock<IkeSa> guard(*this);
    waiting = !parked_.empty();
  }
  if (!waiting) {
    updateAddresses(local, remote, nullptr);
    return;
  }
  IkeEndpoint old_remote;
  {
    std::unique_lock<IkeSa> guard(*this);
    // Must be read before the overwrite, as it decides whether the engine's endpoint binding has
    // to follow.
    old_remote = peerEndpoint_;
    localEndpoint_ = local;
    peerEndpoint_ = remote;
  }
  holdTcpConnection(local, remote);
  if (!(remote == old_remote)) ike_engine_rebind_endpoint(*engine_, this, remote);
  // Passes true only if the state reads exactly 0xF9 at this point.
  bindAddressPair(state() == STATE_ESTABLISHED);
  logKindAndOrigin(0, 0);
  // The creation's request parked on the SA starts its first exchange.
  startNextExchange(0);
}
