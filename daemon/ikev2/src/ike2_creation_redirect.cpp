#include <ikev2/ike2_creation_redirect.h>
#include <ikev2/ike2_engine_slots.h>
#include <ikev2/ike2_gateway.h>
#include <ikev2/ike2_sa.h>

#include <ike/bindings.h>
#include <ike/exchange.h>
#include <ike/ike_dispatch.h>
#include <ike/ike_engine.h>
#include <ike/ike_sa.h>
#include <ike/log_text.h>
#include <ike/neighbours.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

constexpr uint8_t STATE_ESTABLISHING = 0xF2;
constexpr uint8_t PHASE_REDIRECTED = 0x50;
constexpr uint32_t MSG_REDIRECT_REFUSED = 77;
constexpr uint32_t MSG_PORT_UNUSABLE = 132;

// An engine's picker: handed over at its start (and again by a test); copied for each creation.
struct LocalPicker final : IkeEnginePart {
  static constexpr size_t kEngineSlot = IKE2_ENGINE_SLOT_LOCAL_PICKER;
  explicit LocalPicker(IkeEngine&) {}
  std::mutex lock;
  Ike2LocalPicker picker;
};

Ike2LocalPicker local_picker(IkeEngine& engine) {
  LocalPicker& part = engine.part<LocalPicker>();
  std::lock_guard<std::mutex> guard(part.lock);
  return part.picker;
}

Ike2AttemptEndpoint attempt_endpoint(const IkeEndpoint& e) { return {e.address, e.port, e.protocol}; }
IkeEndpoint endpoint_of(const Ike2AttemptEndpoint& e) { return IkeEndpoint{e.address, e.port, e.transport}; }

// What a gateway attempt asks of the policy, the transport and the log; `level` is the log level that applies.
Ike2AttemptHooks attempt_hooks(IkeEngine& engine, uint32_t ipsec_rule, uint32_t ike_rule, int32_t level) {
  Ike2AttemptHooks hooks;
  hooks.policyAllows = [ipsec_rule, ike_rule](uint32_t address) {
    IkeEndpointRecord local_record{}, remote_record{address, 0, 17, 0};
    return ike_neighbours().rules.lp_rule_ipsec_select_tunnel(ipsec_rule, ike_rule, &local_record, &remote_record,
                                                              nullptr);
  };
  hooks.pickLocal = [picker = local_picker(engine)](const Ike2AttemptEndpoint& peer, Ike2AttemptEndpoint& mine) {
    if (!picker) {
      std::fprintf(stderr, "IKEv2: a redirect was followed before the engine got its local endpoint picker\n");
      std::abort();
    }
    IkeEndpoint local = endpoint_of(mine);
    if (!picker(endpoint_of(peer), local)) return false;
    mine.address = local.address;
    mine.port = local.port;
    return true;
  };
  // The attempt maker chooses resumption itself when a ticket for the gateway is held.
  hooks.prepare = [](uint8_t, const Ike2AttemptEndpoint&, const Ike2AttemptEndpoint&) { return true; };
  // The refused redirect shows above level 1, the unusable port above 0, the missing local address always.
  hooks.log = [&engine, level](uint32_t message, const std::string& text) {
    const int32_t above = message == MSG_REDIRECT_REFUSED ? 1 : message == MSG_PORT_UNUSABLE ? 0 : -1;
    if (level > above && engine.log) engine.log(message, text);
  };
  return hooks;
}

}  // namespace

void ike2_creation_set_local_picker(IkeEngine& engine, Ike2LocalPicker picker) {
  LocalPicker& part = engine.part<LocalPicker>();
  std::lock_guard<std::mutex> guard(part.lock);
  part.picker = std::move(picker);
}

bool ike2_transport_local_endpoint(const IkeEndpoint& remote, IkeEndpoint& local) {
  IkeEndpointRecord remote_record{remote.address, remote.port, remote.protocol, 0};
  IkeEndpointRecord local_record{local.address, local.port, local.protocol, 0};
  bool unreachable = false;
  if (!ike_transport_pick_local_endpoint(remote_record, local_record, &unreachable)) return false;
  local.address = local_record.address;
  local.port = local_record.port;
  return true;
}

void ike2_creation_redirects(IkeEngine& engine, uint32_t ipsec_rule, uint32_t ike_rule, uint8_t kind,
                             IkeCreationLink& link) {
  link.redirect = [&engine, ipsec_rule, ike_rule](IkeSa* sa, IkeExchange* exchange, uint8_t& redirects,
                                                  IkeEndpoint& local, IkeEndpoint& remote, IkeTunnelPorts& ports) {
    Ike2FinishedAttempt finished;
    finished.status = exchange != nullptr ? exchange->status() >> 16 : 0;
    finished.redirectAddress = sa->redirectAddress();
    const uint8_t state = sa->state();
    // A redirect is followed; a gateway that never answered is tried again on its next port (the NAT-T port,
    // then IKE over TCP); other failures go on to the next tunnel. (An attempt that was itself redirected holds
    // the gateway it came from in the same field.)
    const bool redirected = finished.redirectAddress != 0 && (finished.status == IKE2_STATUS_REDIRECTED ||
                                                              (state <= 0xF0 && (state & 0xF0) == PHASE_REDIRECTED) ||
                                                              (sa->deleteReason() >> 16) == IKE2_STATUS_REDIRECTED);
    const bool timed_out = !redirected && finished.status == IKE2_STATUS_PORT_CHANGE;
    if (!redirected && !timed_out) return false;
    if (timed_out) finished.redirectAddress = 0;
    finished.creatingClass = sa->creationExchange();
    finished.belowEstablishing = state < STATE_ESTABLISHING;
    // A redirect whose exchange completed came in the IKE_AUTH response, which takes it only once the gateway's
    // AUTH verified (RFC 5685 section 6); the answer to IKE_SA_INIT ends its exchange as redirected (90).
    finished.peerKnown = (state & 0x0F) >= 5 || (redirected && exchange != nullptr && exchange->status() == 0);
    finished.peerIdentity = ike_peer_identity_text(sa);
    finished.deleteReason = sa->deleteReason();
    const Ike2AttemptSettings settings = ike2_attempt_settings();
    // A redirect starts the new gateway on the default ports; a time-out goes on with the slot's ports.
    Ike2GatewayAttempt attempt =
        redirected ? settings.defaults : Ike2GatewayAttempt{ports.ike, ports.natt, ports.tcp, 0};
    attempt.redirects = redirects;
    Ike2AttemptEndpoint to = attempt_endpoint(remote), from = attempt_endpoint(local);
    Ike2AttemptHooks hooks = attempt_hooks(engine, ipsec_rule, ike_rule, sa->logLevel());
    hooks.deleteOld = [sa](uint32_t reason) { sa->markDying(reason); };
    uint8_t cls = 0;
    if (!ike2_process_redirect(&finished, attempt, to, from, settings, hooks, cls)) return false;
    redirects = attempt.redirects;
    ports = IkeTunnelPorts{attempt.ikePort, attempt.nattPort, attempt.tcpPort};
    remote = endpoint_of(to);
    local = endpoint_of(from);
    return true;
  };
  // A tunnel's first attempt: the tunnel's port record gives the gateway's ports (a tunnel without one: its port,
  // or the engine's); the first usable of them, the transport and the local endpoint are chosen as after a
  // redirect, so the attempt sends from a local IKE socket, or connects over TCP when only the TCP port is left.
  link.prepare = [&engine, ipsec_rule, ike_rule](IkeEndpoint& local, IkeEndpoint& remote, IkeTunnelPorts& ports) {
    const Ike2AttemptSettings settings = ike2_attempt_settings();
    Ike2GatewayAttempt attempt = settings.defaults;
    if (ports.ike != 0 || ports.natt != 0 || ports.tcp != 0)
      attempt = Ike2GatewayAttempt{ports.ike, ports.natt, ports.tcp, 0};
    else if (remote.port != 0)
      attempt.ikePort = remote.port;
    Ike2AttemptEndpoint to{remote.address, remote.port, 0}, from{local.address, local.port, 0};
    const Ike2AttemptHooks hooks = attempt_hooks(engine, ipsec_rule, ike_rule, engine.logLevel.load());
    uint8_t cls = 0;
    if (!ike2_process_redirect(nullptr, attempt, to, from, settings, hooks, cls)) return false;
    ports = IkeTunnelPorts{attempt.ikePort, attempt.nattPort, attempt.tcpPort};
    remote = endpoint_of(to);
    local = endpoint_of(from);
    return true;
  };
  auto make = ike2_attempt_maker(engine, ike_rule, kind);
  link.redirected = [make](const IkeEndpoint& local, const IkeEndpoint& remote, uint32_t from) -> IkeSa* {
    IkeSa* sa = make(local, remote);
    // Its IKE_SA_INIT names the gateway that sent it here.
    if (sa != nullptr) static_cast<Ike2Sa*>(sa)->setRedirectAddress(from);
    return sa;
  };
}
