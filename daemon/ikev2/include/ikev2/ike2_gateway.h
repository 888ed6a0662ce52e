// Gateway attempts of an initiator IKE SA: after a redirect, a failure or a port change, whether another attempt
// is made, toward which endpoint, from which local endpoint, over which transport and with which creating exchange
// (resumption first, then IKE_SA_INIT). Redirects are followed only within REDIRECT_POLICY, REDIRECT_CHAIN and
// REDIRECT_EXTIP.
#pragma once

#include <ikev2/ike2_classes.h>
#include <ikev2_mob/export.h>

#include <cstdint>
#include <functional>
#include <string>

inline constexpr uint8_t IKE2_CLASS_SA_INIT = 8;
inline constexpr uint8_t IKE2_CLASS_END = 18;
inline constexpr uint8_t IKE2_TRANSPORT_TCP = 6;
inline constexpr uint8_t IKE2_TRANSPORT_UDP = 17;
inline constexpr uint32_t IKE2_STATUS_REDIRECTED = 90;
inline constexpr uint32_t IKE2_STATUS_PORT_CHANGE = 104;

// Candidate ports of the creating request (0 when used up or absent) and the redirects followed so far.
struct Ike2GatewayAttempt {
  uint16_t ikePort = 0;
  uint16_t nattPort = 0;
  uint16_t tcpPort = 0;
  uint8_t redirects = 0;
};

struct Ike2AttemptEndpoint {
  uint32_t address = 0;  // host order, 0 unset
  uint16_t port = 0;
  uint8_t transport = 0;
};

// What the finished attempt's IKE SA tells.
struct Ike2FinishedAttempt {
  uint32_t status = 0;
  uint8_t creatingClass = 0;
  bool belowEstablishing = false;  // the SA had not reached state 0xF2
  uint32_t redirectAddress = 0;
  bool peerKnown = false;  // the gateway's identity was authenticated
  std::string peerIdentity;
  uint32_t deleteReason = 0;
};

struct Ike2AttemptSettings {
  uint32_t redirectPolicy = 2;
  uint32_t redirectChain = 5;
  uint32_t redirectExtIp = 2;
  uint32_t nattPolicy = 1;
  bool tcpEnabled = true;
  uint16_t engineIkePort = 500;
  uint16_t engineNattPort = 4500;
  Ike2GatewayAttempt defaults{500, 4500, 4500, 0};  // ports of a fresh request
};
// REDIRECT_POLICY, REDIRECT_CHAIN, REDIRECT_EXTIP, NATT_POLICY and IKETCP_ENABLED of the settings, IKE_PORT and
// NATT_PORT as the engine's and the request's default ports.
IKEV2_MOB_API Ike2AttemptSettings ike2_attempt_settings();

struct Ike2AttemptHooks {
  // Whether the policy lets the rule use the address.
  std::function<bool(uint32_t address)> policyAllows;
  // A local address for the remote endpoint (local.port is set); false when none.
  std::function<bool(const Ike2AttemptEndpoint& remote, Ike2AttemptEndpoint& local)> pickLocal;
  // Whether an attempt of the class (6 resumption, 8 IKE_SA_INIT) can be prepared for the endpoints.
  std::function<bool(uint8_t cls, const Ike2AttemptEndpoint& remote, const Ike2AttemptEndpoint& local)> prepare;
  // Ends the redirected SA (reason 0x5A0000).
  std::function<void(uint32_t reason)> deleteOld;
  // Log messages 77, 131 and 132 with their filled text.
  std::function<void(uint32_t message, const std::string& text)> log;
};

// True when the request got its endpoints and class `cls` and must run again.
IKEV2_MOB_API bool ike2_process_redirect(const Ike2FinishedAttempt* finished, Ike2GatewayAttempt& attempt,
                                         Ike2AttemptEndpoint& remote, Ike2AttemptEndpoint& local,
                                         const Ike2AttemptSettings& settings, const Ike2AttemptHooks& hooks,
                                         uint8_t& cls);
