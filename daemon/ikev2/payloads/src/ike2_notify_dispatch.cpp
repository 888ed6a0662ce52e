#include <wire/bytes.h>
#include <ikev2/payloads/ike2_notify_dispatch.h>

#include <ike/exchange.h>
#include <ikev2/payloads/ike2_notify.h>
#include <ike/ike_engine.h>
#include <ike/ike_sa.h>
#include <ike/ike_sa_requests.h>
#include <ike/in_message.h>
#include <ike/vendor_ids.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

inline constexpr uint32_t SA_NAT_FORCED = 0x800000;
inline constexpr uint32_t SA_MOBIKE = 0x2000;
inline constexpr uint16_t SA_CREATED_HERE = 0x0010;
inline constexpr uint8_t PURPOSE_UPDATE_ADDRESS = 21;
inline constexpr uint8_t NAT_PEER_BEHIND = 0x40;
inline constexpr uint8_t NAT_HOST_BEHIND = 0x80;

struct Range {
  uint32_t first, last;
  Ike2NotifyRoute route;
};

// The types with a route of their own; every other type is unlisted.
constexpr Range kRoutes[] = {
    {1, 1, IKE2_ROUTE_ERROR},
    {4, 5, IKE2_ROUTE_ERROR},
    {7, 7, IKE2_ROUTE_ERROR},
    {9, 9, IKE2_ROUTE_INVALID_MESSAGE_ID},
    {11, 11, IKE2_ROUTE_EXCHANGE},  // protected INVALID_SPI: the SA database through the IKEv2 exchange
    {14, 14, IKE2_ROUTE_ERROR},
    {17, 17, IKE2_ROUTE_EXCHANGE},  // INVALID_KE_PAYLOAD: the exchange's key-exchange record
    {24, 24, IKE2_ROUTE_ERROR},
    {34, 38, IKE2_ROUTE_ERROR},
    {39, 39, IKE2_ROUTE_INVALID_SELECTORS},
    {40, 41, IKE2_ROUTE_PLAIN},
    {43, 44, IKE2_ROUTE_PLAIN},
    {47, 47, IKE2_ROUTE_PLAIN},
    {16384, 16384, IKE2_ROUTE_PLAIN},
    {16385, 16385, IKE2_ROUTE_WINDOW_SIZE},
    {16386, 16386, IKE2_ROUTE_PLAIN},
    {16387, 16387, IKE2_ROUTE_EXCHANGE},  // IPCOMP_SUPPORTED: the exchange's table of offered compressors
    {16388, 16388, IKE2_ROUTE_NAT_SOURCE},
    {16389, 16389, IKE2_ROUTE_NAT_DESTINATION},
    {16390, 16390, IKE2_ROUTE_PLAIN},
    {16391, 16391, IKE2_ROUTE_TRANSPORT_MODE},
    {16392, 16395, IKE2_ROUTE_PLAIN},
    {16396, 16400, IKE2_ROUTE_EXCHANGE},
    {16401, 16401, IKE2_ROUTE_PLAIN},
    {16402, 16402, IKE2_ROUTE_EXCHANGE},
    {16403, 16413, IKE2_ROUTE_PLAIN},
    {16418, 16418, IKE2_ROUTE_PLAIN},
    {16419, 16419, IKE2_ROUTE_EXCHANGE},
    {16420, 16421, IKE2_ROUTE_PLAIN},
    {16422, 16423, IKE2_ROUTE_EXCHANGE},
    {16430, 16431, IKE2_ROUTE_PLAIN},
    {16434, 16435, IKE2_ROUTE_PLAIN},
    {16436, 16436, IKE2_ROUTE_EXCHANGE},  // PPK_IDENTITY
    {16437, 16438, IKE2_ROUTE_PLAIN},
    {16441, 16441, IKE2_ROUTE_PLAIN},
    {50206, 50206, IKE2_ROUTE_PLAIN},
};

std::array<Ike2NotifyHandler, 65536>& handlers() {
  static std::array<Ike2NotifyHandler, 65536> table{};
  return table;
}

bool is_protected(const IkeInMessage& m) { return m.state() >= IKE_MSG_STATE_PROTECTED; }

void log_at(IkeExchange& x, int32_t level, uint32_t id, const std::string& text) {
  IkeSa* sa = x.sa();
  if (sa->logLevel() < level) return;
  const IkeReceiveHooks& hooks = ike_receive_hooks();
  if (hooks.log != nullptr) {
    hooks.log(id, text);
    return;
  }
  if (sa->engine()->log) sa->engine()->log(id, text);
}

// SPI size 0, else error 147; a protocol above 1 about the IKE SA is only a flaw.
bool plain_checks(IkeInMessage& m, const uint8_t* p) {
  if (!ike2_check_notify_value(m, p)) return false;
  if (p[4] > 1) m.addFlaws(IKE_FLAW_NOTIFY_PROTOCOL);
  return true;
}

bool length_is(IkeInMessage& m, uint32_t length, uint32_t wanted) {
  if (length == wanted) return true;
  m.setError(IKE_MSG_BAD_PAYLOAD_LENGTH, IKE_NOTIFY_MALFORMED, IKE2_PAYLOAD_NOTIFY);
  return false;
}

void record_error(IkeExchange& x, IkeInMessage& m, uint32_t type) {
  const auto stored = static_cast<uint16_t>(type == 7 ? 16 : type);
  uint16_t* list = x.notifications;
  if (std::find(list, list + 4, stored) == list + 4) {
    std::memmove(list + 1, list, 3 * sizeof(uint16_t));
    list[0] = stored;
  }
  if (!x.responder() && !is_protected(m)) m.setState(IKE_MSG_STATE_IGNORE);
  IkeSa* sa = x.sa();
  if ((sa->state() & 0x0F) < 5)
    x.shortenDeadline(sa->engine()->now() + ZOZIDUV::server.IKE.SHORT_EXCHANGE_TIMEOUT.get());
}

// A MOBIKE client behind a NAT learns that the NAT mapped it anew only from the hash the gateway saw changing:
// then its SA moves to the addresses it has now. The first hash kept gives nothing to compare; an address update
// under way carries its own NAT detection.
void follow_host_mapping(IkeExchange& x, const uint8_t* p, const Ike2NotifyContext& context) {
  IkeSa* sa = x.sa();
  if (context.keepNatdHash == nullptr || (sa->flags() & SA_CREATED_HERE) == 0 || (sa->saFlags() & SA_MOBIKE) == 0)
    return;
  if (context.keepNatdHash(*sa, p + 8, 20) && x.purpose() != PURPOSE_UPDATE_ADDRESS)
    (void)sa->postEvent(&IkeRequestUpdateSaAddresses::instance(3), 0);
}

void nat_detection(IkeExchange& x, IkeInMessage& m, const uint8_t* p, bool destination,
                   const Ike2NotifyContext& context) {
  const IkeEndpointRecord& e = destination ? m.localEndpoint() : m.peerEndpoint();
  uint8_t hash[20];
  if (!ike2_natd_hash(m.header(), e.address, e.port, hash)) return;
  uint8_t& nat = m.conditions[3];
  const uint8_t bit = destination ? NAT_HOST_BEHIND : NAT_PEER_BEHIND;
  if (std::memcmp(hash, p + 8, 20) != 0) {
    if ((nat & (NAT_HOST_BEHIND | NAT_PEER_BEHIND)) == 0)
      log_at(x, 1, destination ? 71 : 70,
             destination ? "IKE\tPresence of NAT detected (host is behind NAT)" : "IKE\tPresence of NAT detected");
    nat |= bit;
    if (destination) follow_host_mapping(x, p, context);
  } else if (destination || (x.sa()->saFlags() & SA_NAT_FORCED) == 0) {
    nat = static_cast<uint8_t>(nat & ~bit);
  }
}

}  // namespace

Ike2NotifyRoute ike2_notify_route(uint32_t type, bool own_product) {
  if (type == 50100) return own_product ? IKE2_ROUTE_PLAIN : IKE2_ROUTE_UNLISTED;
  for (const Range& r : kRoutes)
    if (type >= r.first && type <= r.last) return r.route;
  return IKE2_ROUTE_UNLISTED;
}

bool ike2_notify_register(uint32_t type, Ike2NotifyHandler handler) {
  if (type > 0xFFFF || ike2_notify_route(type, false) != IKE2_ROUTE_EXCHANGE) return false;
  handlers()[type] = handler;
  return true;
}

bool ike2_process_notify(IkeExchange& x, IkeInMessage& m, const uint8_t* p, uint32_t filter,
                         Ike2NotifyContext& context) {
  const uint32_t length = wire::load_be16(p + 2);
  if (ike2_protocol_kind(m, p[4], p[5]) == IKE2_KIND_REFUSED) return false;
  const uint32_t type = wire::load_be16(p + 6);
  if (filter == IKE2_NOTIFY_ERRORS ? type > IKE2_NOTIFY_ERRORS : filter != IKE2_NOTIFY_ALL && filter != type)
    return false;
  const bool own_product = (m.peerVendorFlags & IKE_VID_OWN_PRODUCT) != 0;
  switch (ike2_notify_route(type, own_product)) {
    case IKE2_ROUTE_ERROR:
      if (filter != IKE2_NOTIFY_ERRORS) return false;
      if (plain_checks(m, p)) record_error(x, m, type);
      return true;
    case IKE2_ROUTE_INVALID_MESSAGE_ID:
      if (plain_checks(m, p) && context.informational) length_is(m, length, 12);
      return true;
    case IKE2_ROUTE_INVALID_SELECTORS:
      return true;
    case IKE2_ROUTE_PLAIN:
      plain_checks(m, p);
      return true;
    case IKE2_ROUTE_WINDOW_SIZE:
      if (plain_checks(m, p) && length_is(m, length, 12)) {
        const uint32_t size = wire::load_be32(p + 8);
        if (size < context.outstandingRequests)
          m.addFlaws(IKE_FLAW_WINDOW_REDUCED);
        else
          context.windowSize = std::max(context.windowSize, size);
      }
      return true;
    case IKE2_ROUTE_TRANSPORT_MODE:
      if (plain_checks(m, p) && length_is(m, length, 8)) context.mode = 2;
      return true;
    case IKE2_ROUTE_NAT_SOURCE:
    case IKE2_ROUTE_NAT_DESTINATION:
      if (plain_checks(m, p) && length_is(m, length, 28)) nat_detection(x, m, p, type == 16389, context);
      return true;
    case IKE2_ROUTE_EXCHANGE:
      if (Ike2NotifyHandler handler = handlers()[type]) return handler(x, m, p, length, context);
      plain_checks(m, p);
      return true;
    case IKE2_ROUTE_UNLISTED:
      break;
  }
  if (type <= IKE2_NOTIFY_ERRORS) {
    if (plain_checks(m, p)) {
      record_error(x, m, type);
      if (!x.responder() && is_protected(m)) x.setStatus(ike_xchg_status(IKE_XCHG_PEER_ERROR), type);
    }
    return true;
  }
  log_at(x, 2, 59, "IKE\tReceived unknown Status Notification (" + std::to_string(type) + "), ignored");
  return true;
}

bool ike2_process_error_notifies(IkeExchange& x, IkeInMessage& m, const uint8_t* p, bool keep_state,
                                 Ike2NotifyContext& context) {
  if (!ike2_process_notify(x, m, p, IKE2_NOTIFY_ERRORS, context)) return false;
  if (!keep_state) {
    context.remarks.clear();
    context.restart = 0;
    if (!x.responder() && is_protected(m)) x.setStatus(ike_xchg_status(IKE_XCHG_PEER_ERROR), wire::load_be16(p + 6));
  }
  return true;
}
