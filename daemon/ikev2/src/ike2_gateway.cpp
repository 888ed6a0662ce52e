// Gateway attempts and the acceptance of redirects.
#include <ikev2/ike2_gateway.h>

#include <optstore/groups.h>
#include <optstore/listener.h>

#include <cstdio>

namespace {

// The high byte of the value is the first octet. The longest text is 15 characters, which with its
// terminator fills the buffer.
std::string dotted(uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return text;
}

void log_unusable(const Ike2AttemptHooks& hooks, const Ike2AttemptEndpoint& remote) {
  if (hooks.log)
    hooks.log(132, "IKE\tPeer address " + dotted(remote.address) + " cannot be used (TCP encapsulation is disabled)");
}

}  // namespace

Ike2AttemptSettings ike2_attempt_settings() {
  const auto& ike = ZOZIDUV::server.IKE;
  Ike2AttemptSettings s;
  s.redirectPolicy = ike.REDIRECT_POLICY.get();
  s.redirectChain = ike.REDIRECT_CHAIN.get();
  s.redirectExtIp = ike.REDIRECT_EXTIP.get();
  s.nattPolicy = ike.NATT_POLICY.get();
  s.tcpEnabled = ike.IKETCP_ENABLED.get() != 0;
  s.engineIkePort = static_cast<uint16_t>(ike.IKE_PORT.get());
  s.engineNattPort = static_cast<uint16_t>(ike.NATT_PORT.get());
  s.defaults = {s.engineIkePort, s.engineNattPort, static_cast<uint16_t>(ike.IKETCP_PORT.get()), 0};
  return s;
}

// Picks the next attempt in three steps: the class to start from, then a port if local.port is 0,
// then the first class whose prepare hook accepts. The reference arguments carry the state on to
// the next call. False means that no attempt was prepared.
bool ike2_process_redirect(const Ike2FinishedAttempt* finished, Ike2GatewayAttempt& attempt,
                           Ike2AttemptEndpoint& remote, Ike2AttemptEndpoint& local, const Ike2AttemptSettings& settings,
                           const Ike2AttemptHooks& hooks, uint8_t& cls) {
  if (finished == nullptr) {
    cls = IKE2_CLASS_RESUME;
  } else {
    const Ike2FinishedAttempt& f = *finished;
    bool redirected = (f.status == 0 || f.status == IKE2_STATUS_REDIRECTED) && f.redirectAddress != 0;
    if (redirected) {
      std::string reason;
      bool defaults = false;
      // Policy 1 accepts a redirect only from a known peer. With a chain limit of 2, counts 0 and
      // 1 pass and the next redirect is refused.
      if (settings.redirectPolicy == 1 && !f.peerKnown) {
        reason = ": redirects from unauthenticated servers disabled by local policy";
      } else if (attempt.redirects >= settings.redirectChain) {
        reason = ": max allowed number of Redirects exceeded (" + std::to_string(attempt.redirects) + ")";
      } else if (!hooks.policyAllows || !hooks.policyAllows(f.redirectAddress)) {
        // A missing policyAllows hook counts as a refusal. Setting 0 then rejects the redirect, 1
        // lets a known peer through with the default ports, and other values accept it with the
        // ports still left in the attempt.
        if (settings.redirectExtIp == 0 || (settings.redirectExtIp == 1 && !f.peerKnown))
          reason = ": redirect IP not listed in local policy";
        else if (settings.redirectExtIp == 1)
          defaults = true;
      }
      if (!reason.empty()) {
        if (hooks.log)
          hooks.log(77, "IKE\tRedirect to IP " + dotted(f.redirectAddress) + " issued by " + f.peerIdentity +
                            " is rejected" + reason);
        return false;
      }
      if (defaults) {
        // The defaults bring back ports already used on the old gateway; the count is kept so that
        // the chain limit holds across gateways.
        const uint8_t count = attempt.redirects;
        attempt = settings.defaults;
        attempt.redirects = count;
        local.port = 0;
      }
      if (f.deleteReason == 0 && hooks.deleteOld) hooks.deleteOld(0x5A0000);
      ++attempt.redirects;
      remote = Ike2AttemptEndpoint{f.redirectAddress, 0, IKE2_TRANSPORT_UDP};
      // The new gateway is reached from whatever local address suits it.
      local.address = 0;
      local.port = 0;
      local.transport = 0;
      cls = IKE2_CLASS_RESUME;
    } else if (f.status == IKE2_STATUS_PORT_CHANGE) {
      // No port needs clearing here: the one just tried was zeroed when it was taken, so the
      // choice below moves on to the next.
      if (f.belowEstablishing) {
        local.port = 0;
      } else {
        // The SA had moved to the NAT-T port and timed out there: that port is used up, and the port choice goes
        // on to what is left (IKE over TCP), which a path that drops UDP may still let through.
        if (remote.port != attempt.nattPort) return false;
        attempt.nattPort = 0;
        local.port = 0;
      }
      cls = IKE2_CLASS_RESUME;
    } else {
      if (f.creatingClass > 7) return false;
      // Same endpoint, next class: if class 2 failed, the search goes on at 3, and a nonzero
      // local.port keeps the port choice from running.
      cls = static_cast<uint8_t>(f.creatingClass + 1);
    }
  }

  // Ports are tried in the order IKE, NAT-T, TCP. Each is zeroed as it is taken, even when the
  // policy then refuses it, so none comes up twice. A nattPolicy of 0x40 skips the IKE port and
  // allows NAT-T; 0 does the reverse.
  if (local.port == 0) {
    bool chosen = false;
    if (attempt.ikePort != 0) {
      remote.port = attempt.ikePort;
      attempt.ikePort = 0;
      if (settings.nattPolicy & 0x40) {
        log_unusable(hooks, remote);
      } else {
        local.port = settings.engineIkePort;
        chosen = true;
      }
    }
    if (!chosen && attempt.nattPort != 0) {
      remote.port = attempt.nattPort;
      attempt.nattPort = 0;
      if ((settings.nattPolicy & 0xFF) != 0) {
        local.port = settings.engineNattPort;
        chosen = true;
      } else {
        log_unusable(hooks, remote);
      }
    }
    if (!chosen && attempt.tcpPort != 0) {
      remote.port = attempt.tcpPort;
      attempt.tcpPort = 0;
      remote.transport = IKE2_TRANSPORT_TCP;
      local.transport = IKE2_TRANSPORT_TCP;
      if (settings.tcpEnabled) {
        chosen = true;
      } else {
        log_unusable(hooks, remote);
      }
    }
    if (!chosen) {
      remote.port = local.port = 0;
      remote.transport = local.transport = 0;
      return false;
    }
  }

  if (local.address == 0 && local.port != 0) {
    if (!hooks.pickLocal || !hooks.pickLocal(remote, local)) {
      if (hooks.log) hooks.log(131, "IKE\tCannot gel local IP address for peer " + dotted(remote.address));
      return false;
    }
  }
  if (remote.transport == 0) remote.transport = IKE2_TRANSPORT_UDP;
  if (local.transport == 0) local.transport = remote.transport;

  // Classes other than these two are passed over. On success cls stays at the accepted class.
  for (; cls < IKE2_CLASS_END; ++cls) {
    if ((cls == IKE2_CLASS_RESUME || cls == IKE2_CLASS_SA_INIT) && hooks.prepare && hooks.prepare(cls, remote, local))
      return true;
  }
  return false;
}
