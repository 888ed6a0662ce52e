// IKE over TCP on an IKEv2 SA: the outcome of a connection it asked for, and the loss of its connection.
#include <ike/bindings.h>
#include <ike/exchange.h>
#include <ike/ike_engine.h>
#include <ike/ike_receive.h>
#include <ike/out_message.h>
#include <ike/services.h>
#include <ikev2/ike2_mid_sync_sa.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/ike2_work.h>

#include <algorithm>
#include <cstdint>
#include <shared_mutex>

namespace {

constexpr uint16_t ROLE_INITIATOR_BIT = 0x10;
constexpr uint8_t STATE_WAIT_TCP = 0x10;
constexpr uint8_t UDP = 17;

bool late_state(uint8_t state) { return (state | 0xF0) >= IKE2_WORK_READY_STATE; }

IkeEndpointRecord record_of(const IkeEndpoint& e) { return IkeEndpointRecord{e.address, e.port, e.protocol, 0}; }
IkeEndpoint endpoint_of(const IkeEndpointRecord& r) { return IkeEndpoint{r.address, r.port, r.protocol}; }

// Calls the function with every request of this side in both windows that went out (or tried to); false when the
// windows hold no exchange at all.
template <typename Visit>
bool for_each_sent_request(Ike2Sa& sa, Visit visit) {
  bool any = false;
  for (Ike2MessageWindow* window : {&sa.ownWindow, &sa.peerWindow}) {
    for (uint32_t i = 0; Ike2WindowSlot* slot = window->slotAt(i); ++i) {
      IkeExchange* exchange = slot->exchange();
      if (exchange == nullptr) continue;
      any = true;
      if (exchange->responder() || (slot->out.flags & IkeOutMessage::SENT) == 0) continue;
      visit(*exchange, *slot);
    }
  }
  return any;
}

// Sends the request again, with the exchange's endpoints.
void resend(IkeExchange& exchange, Ike2WindowSlot& slot) {
  // A failed send is logged there and tried again by the retransmission timer.
  (void)exchange.sendMessage(slot.out, slot, exchange.localEndpoint(), exchange.peerEndpoint(), true);
}

}  // namespace

void Ike2Sa::onTcpConnected(const IkeEndpoint& local, const IkeEndpoint& remote) {
  const uint8_t before = state();
  const bool initiator = (flags() & ROLE_INITIATOR_BIT) != 0;
  const bool reconnect = before != STATE_WAIT_TCP && late_state(before);
  if (local.address == 0 && reconnect) {
    uint32_t delay = 0;
    if (ike2_tcp_connect_failed(before, initiator, tcpRetryTimer_ != 0, tcpRetries, delay) ==
        Ike2TcpFailure::RetryLater) {
      if (delay != 0) armTimer(IKE2_TIMER_TCP_RETRY, delay);
      return;
    }
    // Retries used up (or a responder, which waits for the peer): the pending exchanges go on to their deadlines.
    // Resending them now would only connect again at once, over and over until then.
  }
  if (before != STATE_WAIT_TCP) {
    tcpRetries = 0;
    cancelTimer(IKE2_TIMER_TCP_RETRY);
  }
  IkeSa::onTcpConnected(local, remote);
  if (!reconnect || isDying()) return;
  if (local.address == 0) {
    // A request whose send asked for the connection has no timer yet: without one it would wait for good.
    const uint64_t now = engine()->now();
    (void)for_each_sent_request(*this, [now](IkeExchange& exchange, Ike2WindowSlot& slot) {
      if (slot.timerArmed()) return;
      const uint64_t deadline = exchange.retransmitDeadline();
      slot.startTimer(static_cast<uint32_t>(std::min<uint64_t>(deadline > now ? deadline - now : 1, UINT32_MAX)));
    });
    return;
  }
  // After a reconnection the peer may have lost messages of ours or we of its: agree on the message IDs again (that
  // restarts the windows). Otherwise the requests that waited for the connection, or went down with the old one, go
  // out over the new one.
  if (initiator && ike2_start_mid_sync(*this)) return;
  (void)for_each_sent_request(*this, resend);
}

void Ike2Sa::onNoTcpConnection() {
  const bool initiator = (flags() & ROLE_INITIATOR_BIT) != 0;
  IkeEndpoint local, peer;
  {
    std::shared_lock<IkeSa> guard(*this);
    local = localEndpoint();
    peer = peerEndpoint();
  }
  if (initiator && (saFlags() & IKE2_SA_MOBIKE) != 0) {
    // Over UDP only from the same local address; otherwise the SA stays on TCP and reconnects.
    const uint16_t natt = ike_receive_natt_port();
    IkeEndpointRecord udp_peer{peer.address, natt, UDP, 0};
    IkeEndpointRecord udp_local{0, natt, UDP, 0};
    bool unreachable = false;
    if (natt == 0 || !ike_transport_pick_local_endpoint(udp_peer, udp_local, &unreachable) ||
        udp_local.address != local.address)
      return;
    local = endpoint_of(udp_local);
    peer = endpoint_of(udp_peer);
  } else {
    // No connection: the next send over TCP connects again.
    local.port = 0;
  }
  updateAddresses(local, peer, nullptr);
  pushEncap();
  if (!initiator) return;
  const bool any = for_each_sent_request(*this, [this](IkeExchange& exchange, Ike2WindowSlot& slot) {
    // The first send without a connection asks for one; the rest go out once it is up.
    if ((state() & 0xF0) != STATE_WAIT_TCP) resend(exchange, slot);
  });
  if (!any) postEvent(&IkeRequestCheckLiveness::instance(), 0);
}

void ike2_tcp_reconnect(Ike2Sa& sa) {
  IkeEndpoint local, peer;
  {
    std::shared_lock<IkeSa> guard(sa);
    local = sa.localEndpoint();
    peer = sa.peerEndpoint();
  }
  ike_send_tcp_connect(sa.localSpi(), record_of(peer), local.address);
}
