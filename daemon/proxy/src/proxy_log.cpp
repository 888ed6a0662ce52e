// Event records of the proxy and the texts they carry.
#include <proxy/proxy_log.h>

#include <logsink/message.h>
#include <policy/lsp_names.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

constexpr uint16_t kProxyMessageId = 2;
// The longest tag is 66 characters: 21 for the two ids, 21 for each address with port, and 3 for
// the dash. The text array needs one byte more than this capacity for the terminator.
constexpr size_t kTagCapacity = 67;
constexpr size_t kUriShownWhole = 100;
constexpr size_t kUriEdge = 40;
constexpr size_t kReasonShown = 64;

void append_address(std::string& out, uint32_t address, uint16_t port) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u:%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                address & 0xFF, port);
  out += buffer;
}

// Each piece gets room for 15 characters and a terminator; the whole stays within the tag's capacity.
void tag_append(ProxyLogTag& tag, const char* piece) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s", piece);
  for (const char* p = buffer; *p != '\0' && tag.length < kTagCapacity; ++p) tag.text[tag.length++] = *p;
  tag.text[tag.length] = '\0';
}

void tag_append_address(ProxyLogTag& tag, uint32_t address) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                address & 0xFF);
  tag_append(tag, buffer);
}

void tag_append_port(ProxyLogTag& tag, uint16_t port) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, ":%u", port);
  tag_append(tag, buffer);
}

// Masks before it shortens; the other way round, the cut could remove the '@' and leave part of
// the user info in view. A text of more than 100 bytes becomes 40 + 3 + 40 = 83.
std::string shown_uri(std::string_view uri) {
  std::string masked = proxy_mask_userinfo(uri);
  if (masked.size() <= kUriShownWhole) return masked;
  return masked.substr(0, kUriEdge) + "..." + masked.substr(masked.size() - kUriEdge);
}

// Indexed by the value of ProxyEvent, so a new event needs its name at the same position here.
constexpr const char* kEventNames[] = {
    "PROXY:BIND_OK",
    "PROXY:BIND_FAIL",
    "PROXY:LISTEN_START",
    "PROXY:LISTEN_FAIL",
    "PROXY:LISTEN_STOP",
    "PROXY:BIND_STOP",
    "PROXY:UNKNOWN_CLOSE",
    "PROXY:SESSION_FAIL",
    "PROXY:SESSION_OPEN",
    "PROXY:SESSION_CLOSE",
    "PROXY:CLIENT_REQUEST_PASS",
    "PROXY:CLIENT_REQUEST_DROP",
    "PROXY:CLIENT_REQUEST_REDIRECT",
    "PROXY:CLIENT_REQUEST_IPSEC",
    "PROXY:CLIENT_REQUEST_ERROR",
    "PROXY:CLIENT_RESPONSE_PASS",
    "PROXY:CLIENT_RESPONSE_DROP",
    "PROXY:CLIENT_SEND_DONE",
    "PROXY:CLIENT_SEND_ERROR",
    "PROXY:CLIENT_CLOSED",
    "PROXY:TARGET_BIND",
    "PROXY:TARGET_CONNECT",
    "PROXY:TARGET_CONNECT_ERROR",
    "PROXY:TARGET_DISCONNECT",
    "PROXY:TARGET_RESPONSE_ERROR",
    "PROXY:TARGET_SEND_DONE",
    "PROXY:TARGET_SEND_ERROR",
    "PROXY:TARGET_CLOSE",
    "PROXY:TARGET_CLOSED",
};
// Catches a missing or extra name, but not two names in the wrong order.
static_assert(std::size(kEventNames) == static_cast<size_t>(ProxyEvent::TargetClosed) + 1);

}  // namespace

void proxy_log_tag_format(ProxyLogTag& tag, uint32_t id1, uint32_t id2, uint32_t address1, uint16_t port1,
                          uint32_t address2, uint16_t port2) {
  char buffer[16];
  tag.id = id1;
  tag.length = 0;
  tag.text[0] = '\0';
  std::snprintf(buffer, sizeof buffer, "(#%08x", id1);
  tag_append(tag, buffer);
  // The ids are added in two pieces because together they take 21 characters and tag_append keeps
  // 15 of a piece.
  std::snprintf(buffer, sizeof buffer, ".%08x) ", id2);
  tag_append(tag, buffer);
  tag_append_address(tag, address1);
  tag_append_port(tag, port1);
  tag_append(tag, " - ");
  tag_append_address(tag, address2);
  tag_append_port(tag, port2);
}

// Only the low 32 bits of the handle are shown, without leading zeros, so the prefix is at most 12
// characters.
std::string proxy_listener_text(uint64_t handle, uint32_t address, uint16_t port) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "[#%x] ", static_cast<uint32_t>(handle));
  std::string out = buffer;
  append_address(out, address, port);
  return out;
}

std::string proxy_connection_text(uint64_t handle, uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress,
                                  uint16_t remotePort) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "[#%x] ", static_cast<uint32_t>(handle));
  std::string out = buffer;
  append_address(out, localAddress, localPort);
  out += " - ";
  append_address(out, remoteAddress, remotePort);
  return out;
}

std::string proxy_mask_userinfo(std::string_view uri) {
  // The authority follows "scheme://" in an absolute form and starts the text in the authority form of CONNECT.
  size_t start = 0;
  const size_t scheme = uri.find("://");
  if (scheme != std::string_view::npos && uri.substr(0, scheme).find_first_of("/?#") == std::string_view::npos) {
    start = scheme + 3;
  } else if (!uri.empty() && (uri[0] == '/' || uri[0] == '*')) {
    return std::string(uri);
  }
  // Without a path, query or fragment the search gives npos, and min turns that into the end of
  // the text.
  const size_t authorityEnd = std::min(uri.find_first_of("/?#", start), uri.size());
  const size_t at = uri.substr(0, authorityEnd).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(uri);
  std::string out(uri.substr(0, start));
  out += "***";
  out += uri.substr(at);
  return out;
}

// Gives "GET /a, Host: h" and adds the length only when it is not 0. For a chunked request that
// length is the total of the chunk sizes read so far.
std::string proxy_describe_request(const HttpRequestParser& request) {
  std::string out = request.method();
  out += ' ';
  out += shown_uri(request.uri());
  out += ", Host: ";
  out += request.host();
  if (request.contentLength() != 0) out += ", Content-Length: " + std::to_string(request.contentLength());
  return out;
}

std::string proxy_describe_response(const HttpResponseParser& response) {
  std::string out = std::to_string(response.statusCode());
  out += ' ';
  const std::string& reason = response.reason();
  // A reason of exactly 64 bytes is shown whole; from 65 on, the first 64 are followed by dots.
  if (reason.size() > kReasonShown) {
    out.append(reason, 0, kReasonShown);
    out += "...";
  } else {
    out += reason;
  }
  // The length is left out when the response has no body, as a length field may still be present
  // there.
  if (!response.noBody() && response.contentLength() != 0)
    out += ", Content-Length: " + std::to_string(response.contentLength());
  return out;
}

// Puts the rule's name and the size before the request text, as in "rule name: r, size: 10, GET
// /a, Host: h".
std::string proxy_describe_ipsec(uint32_t ipsecRuleId, uint64_t size, const HttpRequestParser& request) {
  std::string name;
  lsp_rule_ipsec_name(ipsecRuleId, name);
  std::string out = "rule name: " + name + ", " + proxy_size_detail(size) + ", ";
  out += proxy_describe_request(request);
  return out;
}

std::string proxy_describe_redirect(uint32_t address, uint16_t port, uint64_t size, const HttpRequestParser& request) {
  std::string out = "redirect to: ";
  append_address(out, address, port);
  out += ", " + proxy_size_detail(size) + ", ";
  out += proxy_describe_request(request);
  return out;
}

std::string proxy_describe_session_open(uint32_t localAddress, uint16_t remotePort, uint32_t requestedAddress,
                                        uint16_t requestedPort) {
  std::string out = "orig=";
  append_address(out, localAddress, remotePort);
  out += " - ";
  append_address(out, requestedAddress, requestedPort);
  return out;
}

std::string proxy_size_detail(uint64_t size) { return "size: " + std::to_string(size); }

std::string proxy_text_size_detail(std::string_view text, uint64_t size) {
  std::string out(text);
  out += ", ";
  out += proxy_size_detail(size);
  return out;
}

// Indexes the table without a range check, so the event must be a declared value up to
// TargetClosed.
const char* proxy_event_name(ProxyEvent event) { return kEventNames[static_cast<size_t>(event)]; }

// Writes tag, event name and detail with single spaces between them into a message the caller
// owns. Only the detail goes through caller_text; the space before it is written even when it is
// empty.
void proxy_build_event(TLogMessage& message, std::string_view tag, ProxyEvent event, std::string_view detail) {
  message.text(tag);
  message.text(" ");
  message.text(proxy_event_name(event));
  message.text(" ");
  message.text(elog::caller_text(detail));
}

void proxy_log_event(std::string_view tag, ProxyEvent event, std::string_view detail) {
  TLogMessage message(kProxyMessageId, TLogMessage::kGlobalLevel);
  proxy_build_event(message, tag, event, detail);
}
