#pragma once
// The proxy's event records: one catalogue message with five text pieces (tag, blank, event name, blank, detail),
// the tags that name a session, target or tunnel, and the request and response summaries used in details.
// Every client-chosen text is shown with userinfo masked and control characters escaped.
#include <proxy/http_parser.h>

#include <cstdint>
#include <string>
#include <string_view>

class TLogMessage;

// The tag of a session, target connection or tunnel, rebuilt when its endpoints become known.
struct ProxyLogTag {
  uint32_t id = 0;
  char text[68] = {};
  uint64_t length = 0;

  std::string_view view() const { return {text, static_cast<size_t>(length)}; }
};

// "(#id1.id2) a1:p1 - a2:p2" with both ids as 8 lower-case hex digits; addresses in host order.
void proxy_log_tag_format(ProxyLogTag& tag, uint32_t id1, uint32_t id2, uint32_t address1, uint16_t port1,
                          uint32_t address2, uint16_t port2);

// "[#handle] a.b.c.d:port": the low 32 bits of the listener's handle (0 without one).
std::string proxy_listener_text(uint64_t handle, uint32_t address, uint16_t port);
// "[#handle] local:port - remote:port" of a connection that arrived with an error.
std::string proxy_connection_text(uint64_t handle, uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress,
                                  uint16_t remotePort);

// The URI as logs show it: userinfo replaced by "***".
std::string proxy_mask_userinfo(std::string_view uri);

// Summaries: "METHOD URI, Host: host[, Content-Length: n]" and "code reason[, Content-Length: n]".
std::string proxy_describe_request(const HttpRequestParser& request);
std::string proxy_describe_response(const HttpResponseParser& response);
// "rule name: NAME, size: N, <request summary>", the name of the policy's IPsec rule ("unknown" without one).
std::string proxy_describe_ipsec(uint32_t ipsecRuleId, uint64_t size, const HttpRequestParser& request);
// "redirect to: a.b.c.d:port, size: N, <request summary>".
std::string proxy_describe_redirect(uint32_t address, uint16_t port, uint64_t size, const HttpRequestParser& request);

// "orig=local:remotePort - requested:requestedPort" of SESSION_OPEN (0.0.0.0:0 when the driver reported none).
std::string proxy_describe_session_open(uint32_t localAddress, uint16_t remotePort, uint32_t requestedAddress,
                                        uint16_t requestedPort);

// "size: N" of the SEND_DONE events and of request and response details.
std::string proxy_size_detail(uint64_t size);
// "TEXT, size: N": a parser's error text, a status text or kTargetBusy, with the bytes concerned.
std::string proxy_text_size_detail(std::string_view text, uint64_t size);

// Details of the session events.
inline constexpr std::string_view kSessionFailNoFilterId = "no filter (id)";
inline constexpr std::string_view kSessionFailNoFilterMap = "no filter (map)";
inline constexpr std::string_view kCloseTargetDisconnected = "target disconnected";
inline constexpr std::string_view kCloseConnectError = "connect error";
inline constexpr std::string_view kCloseProxyStop = "proxy stop";
inline constexpr std::string_view kTargetBusy = "TODO: target busy";

enum class ProxyEvent : uint8_t {
  BindOk,
  BindFail,
  ListenStart,
  ListenFail,
  ListenStop,
  BindStop,
  UnknownClose,
  SessionFail,
  SessionOpen,
  SessionClose,
  ClientRequestPass,
  ClientRequestDrop,
  ClientRequestRedirect,
  ClientRequestIpsec,
  ClientRequestError,
  ClientResponsePass,
  ClientResponseDrop,
  ClientSendDone,
  ClientSendError,
  ClientClosed,
  TargetBind,
  TargetConnect,
  TargetConnectError,
  TargetDisconnect,
  TargetResponseError,
  TargetSendDone,
  TargetSendError,
  TargetClose,
  TargetClosed,
};

// "PROXY:SESSION_OPEN" and so on.
const char* proxy_event_name(ProxyEvent event);

// Fills a message of catalogue entry 2 with the five pieces; the detail's control characters are escaped.
void proxy_build_event(TLogMessage& message, std::string_view tag, ProxyEvent event, std::string_view detail);
// Writes one event at the configured level.
void proxy_log_event(std::string_view tag, ProxyEvent event, std::string_view detail);
