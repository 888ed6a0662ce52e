// Received Notify payloads: one dispatcher checks the protocol and SPI fields, filters by type and runs the handler
// of the type. Error types are recorded in the exchange's error list; the engine's own handlers read window size,
// transport mode and NAT detection; the types whose handlers belong to the IKEv2 exchanges (IPComp, INVALID_KE,
// protected INVALID_SPI, MOBIKE, QCD, synchronisation, COOKIE, PPK_IDENTITY) are routed to the handlers they
// register. Unlisted error types are recorded; unlisted status types are logged and ignored.
#pragma once

#include <cstdint>
#include <string>

class IkeExchange;
class IkeInMessage;
class IkeSa;

// How the dispatcher treats a type.
enum Ike2NotifyRoute : uint8_t {
  IKE2_ROUTE_ERROR,  // listed error: recorded under the error filter only
  IKE2_ROUTE_INVALID_MESSAGE_ID,
  IKE2_ROUTE_INVALID_SELECTORS,  // accepted without effect
  IKE2_ROUTE_PLAIN,              // accepted after the plain checks
  IKE2_ROUTE_WINDOW_SIZE,
  IKE2_ROUTE_TRANSPORT_MODE,
  IKE2_ROUTE_NAT_SOURCE,
  IKE2_ROUTE_NAT_DESTINATION,
  IKE2_ROUTE_EXCHANGE,  // a handler the IKEv2 exchanges register
  IKE2_ROUTE_UNLISTED,
};

// The route of a type; SWITCH_TO_IP_ADDRESS (50100) is plain only from our own product.
Ike2NotifyRoute ike2_notify_route(uint32_t type, bool own_product);

// Filters: every type, error types only, or one type (any other value).
inline constexpr uint32_t IKE2_NOTIFY_ALL = 0;
inline constexpr uint32_t IKE2_NOTIFY_ERRORS = 16383;

// What the handlers read and write beyond the exchange's error list, status and deadline: kept by the IKEv2
// exchange.
struct Ike2NotifyContext {
  // In: the number of requests the IKE SA has outstanding; whether the exchange is INFORMATIONAL.
  uint32_t outstandingRequests = 0;
  bool informational = false;
  // In: where the IKE SA keeps the last NAT_DETECTION_DESTINATION_IP hash it received (the IKEv2 SA holds it; null:
  // not kept). It stores the hash and is true only when a previous one was kept and differs.
  bool (*keepNatdHash)(IkeSa& sa, const uint8_t* hash, uint32_t length) = nullptr;
  // Out: the peer's window size (the larger value wins), the mode (2: transport), the restart state (2: restart
  // the exchange), and the exchange's remarks.
  uint32_t windowSize = 1;
  uint8_t mode = 0;
  uint8_t restart = 0;
  std::string remarks;
};

// A handler of the IKEv2 exchanges: true when it took the payload.
using Ike2NotifyHandler = bool (*)(IkeExchange& exchange, IkeInMessage& message, const uint8_t* payload,
                                   uint32_t length, Ike2NotifyContext& context);
// Registers the handler of an exchange-routed type (null removes it); set up before the engine runs. A type
// without handler is accepted after the plain checks. False for a type that is not routed to the exchanges.
[[nodiscard]] bool ike2_notify_register(uint32_t type, Ike2NotifyHandler handler);

// Runs the handler of one structurally checked Notify payload (generic header included). False when the protocol
// check refused it or it did not pass the filter; true when a handler ran. Problems of the payload go to the
// message (first error stays), outcomes to the exchange and the context.
[[nodiscard]] bool ike2_process_notify(IkeExchange& exchange, IkeInMessage& message, const uint8_t* payload,
                                       uint32_t filter, Ike2NotifyContext& context);

// The dispatcher under the error filter; after a successful run without `keep_state` the remarks and the restart
// state are cleared, and an initiator whose message was protected ends the exchange with "Peer reported error".
[[nodiscard]] bool ike2_process_error_notifies(IkeExchange& exchange, IkeInMessage& message, const uint8_t* payload,
                                               bool keep_state, Ike2NotifyContext& context);
