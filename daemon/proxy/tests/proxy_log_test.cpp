// Event records: tags, listener and connection texts, the request and response summaries and the full texts.
#include "parser_test_util.h"

#include <proxy/proxy_log.h>

#include <logsink/message.h>

#include <gtest/gtest.h>

using namespace proxy_test;

namespace {

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// The describe functions take a parser, not a text, so this runs a whole message through one and
// hands it back. The completeness check points at a broken test input before a summary gets
// compared.
HttpRequestParser request(const std::string& text) {
  HttpRequestParser parser;
  feed(parser, text);
  EXPECT_TRUE(parser.isComplete()) << text;
  return parser;
}

HttpResponseParser response(const std::string& text, bool noBody = false) {
  HttpResponseParser parser;
  parser.setNoBody(noBody);
  feed(parser, text);
  EXPECT_TRUE(parser.isComplete()) << text;
  return parser;
}

// Builds one event record and reads it back as text, so the expected strings cover how tag, event
// name and detail are joined.
std::string record(std::string_view tag, ProxyEvent event, std::string_view detail) {
  TLogMessage message(2, TLogMessage::kNeverWrite);
  proxy_build_event(message, tag, event, detail);
  std::string out;
  message.getText(out);
  return out;
}

TEST(ProxyLogTag, Layout) {
  ProxyLogTag tag;
  // The two leading numbers are padded to eight hex digits, so 0x2a shows as 0000002a; address
  // parts and ports are not padded.
  proxy_log_tag_format(tag, 0x2a, 0x01c3f5a0, ip(10, 0, 0, 5), 49811, ip(192, 168, 1, 7), 80);
  EXPECT_EQ(tag.view(), "(#0000002a.01c3f5a0) 10.0.0.5:49811 - 192.168.1.7:80");
  EXPECT_EQ(tag.id, 0x2au);

  // The widest values for each part: 20 characters in brackets, a blank, 21 for each address with
  // its port and 3 between them make 66. The terminating NUL must still fit behind them.
  proxy_log_tag_format(tag, 0xffffffff, 0xffffffff, 0xffffffff, 65535, 0xffffffff, 65535);
  EXPECT_EQ(tag.view(), "(#ffffffff.ffffffff) 255.255.255.255:65535 - 255.255.255.255:65535");
  EXPECT_EQ(tag.length, 66u);
  EXPECT_EQ(tag.text[66], '\0');
}

TEST(ProxyLogTexts, ListenerAndConnection) {
  // Only the low 32 bits of the number are shown, 0x1234abcd5678 giving abcd5678, and unlike in
  // the tag there is no padding: 0 stays a single digit.
  EXPECT_EQ(proxy_listener_text(0x1234abcd5678ull, ip(127, 0, 0, 1), 8080), "[#abcd5678] 127.0.0.1:8080");
  EXPECT_EQ(proxy_listener_text(0, 0, 3128), "[#0] 0.0.0.0:3128");
  EXPECT_EQ(proxy_connection_text(0x1f, ip(10, 0, 0, 1), 80, ip(10, 0, 0, 2), 5555),
            "[#1f] 10.0.0.1:80 - 10.0.0.2:5555");
}

TEST(ProxyLogTexts, RequestSummary) {
  const std::string uri100 = "/" + std::string(99, 'a');
  // 100 characters are printed whole; at 101 the middle goes. The first 40 (the slash and 39 a)
  // and the last 40 (all b) stay around the dots, and 21 characters drop out.
  const std::string uri101 = "/" + std::string(59, 'a') + std::string(41, 'b');
  EXPECT_EQ(proxy_describe_request(request("GET " + uri100 + " HTTP/1.1\r\nHost: h\r\n\r\n")),
            "GET " + uri100 + ", Host: h");
  EXPECT_EQ(proxy_describe_request(request("GET " + uri101 + " HTTP/1.1\r\nHost: h\r\n\r\n")),
            "GET /" + std::string(39, 'a') + "..." + std::string(40, 'b') + ", Host: h");
  EXPECT_EQ(proxy_describe_request(request("POST /p HTTP/1.1\r\nHost: h:81\r\nContent-Length: 2\r\n\r\nab")),
            "POST /p, Host: h:81, Content-Length: 2");
  // A chunked body is reported by its real size, 3 + 4 = 7, though no length field was sent. A
  // missing Host still leaves its label, while a request without a body gets no length at all.
  EXPECT_EQ(proxy_describe_request(request("PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                           "3\r\nabc\r\n4\r\nabcd\r\n0\r\n\r\n")),
            "PUT /c, Host: , Content-Length: 7");
  EXPECT_EQ(proxy_describe_request(request("GET http://user:secret@h/x HTTP/1.1\r\nHost: h\r\n\r\n")),
            "GET http://***@h/x, Host: h");
}

// Userinfo can only stand in the authority part, so an @ in the path or the query is left alone.
// The form without a scheme, host and port only, is masked as well.
TEST(ProxyLogTexts, MaskUserinfo) {
  EXPECT_EQ(proxy_mask_userinfo("http://u:p@host:8080/a@b"), "http://***@host:8080/a@b");
  EXPECT_EQ(proxy_mask_userinfo("http://host/a@b"), "http://host/a@b");
  EXPECT_EQ(proxy_mask_userinfo("/path?x=a@b"), "/path?x=a@b");
  EXPECT_EQ(proxy_mask_userinfo("u:p@host:443"), "***@host:443");
  EXPECT_EQ(proxy_mask_userinfo("host:443"), "host:443");
}

TEST(ProxyLogTexts, ResponseSummary) {
  EXPECT_EQ(proxy_describe_response(response("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")),
            "200 OK, Content-Length: 5");
  // Parsed as the answer to a HEAD: no body follows, so the announced 5 is not reported.
  EXPECT_EQ(proxy_describe_response(response("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true)), "200 OK");
  EXPECT_EQ(proxy_describe_response(response("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")), "404 Not Found");
  // One character over the limit: 64 are kept and the dots added.
  const std::string reason(65, 'r');
  EXPECT_EQ(proxy_describe_response(response("HTTP/1.1 500 " + reason + "\r\nContent-Length: 0\r\n\r\n")),
            "500 " + std::string(64, 'r') + "...");
}

TEST(ProxyLogTexts, RedirectIpsecAndSessionOpen) {
  const HttpRequestParser r = request("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(proxy_describe_redirect(ip(10, 1, 2, 3), 8080, 40, r),
            "redirect to: 10.1.2.3:8080, size: 40, GET /, Host: h");
  // Without an installed policy no rule has a name.
  EXPECT_EQ(proxy_describe_ipsec(7, 40, r), "rule name: unknown, size: 40, GET /, Host: h");
  EXPECT_EQ(proxy_describe_session_open(ip(10, 0, 0, 1), 5555, 0, 0), "orig=10.0.0.1:5555 - 0.0.0.0:0");
}

TEST(ProxyLogRecord, FullTexts) {
  ProxyLogTag tag;
  proxy_log_tag_format(tag, 0, 0, ip(10, 0, 0, 1), 3128, ip(10, 0, 0, 2), 5555);
  EXPECT_EQ(record(tag.view(), ProxyEvent::SessionOpen, proxy_describe_session_open(ip(10, 0, 0, 1), 5555, 0, 0)),
            "TODO\t(#00000000.00000000) 10.0.0.1:3128 - 10.0.0.2:5555 PROXY:SESSION_OPEN orig=10.0.0.1:5555 - "
            "0.0.0.0:0");
  // An empty detail still leaves the blank after the event name.
  EXPECT_EQ(record(proxy_listener_text(0x10, ip(127, 0, 0, 1), 80), ProxyEvent::ListenStart, ""),
            "TODO\t[#10] 127.0.0.1:80 PROXY:LISTEN_START ");
  // Client-chosen text cannot start or join a record.
  const HttpRequestParser r = request(
      "GET / HTTP/1.1\r\nHost: a\x01"
      "b\r\n\r\n");
  // The control byte must come out as the four visible characters \x01. The literal above is split
  // in two because \x01b would be read as one escape.
  const std::string text = record(tag.view(), ProxyEvent::ClientRequestPass, "size: 1, " + proxy_describe_request(r));
  EXPECT_EQ(text.find('\x01'), std::string::npos);
  EXPECT_NE(text.find("PROXY:CLIENT_REQUEST_PASS size: 1, GET /, Host: a\\x01b"), std::string::npos) << text;
}

TEST(ProxyLogRecord, SessionAndTargetDetails) {
  ProxyLogTag tag;
  proxy_log_tag_format(tag, 7, 0, ip(10, 0, 0, 1), 0, ip(10, 0, 0, 9), 80);
  const std::string t = "TODO\t(#00000007.00000000) 10.0.0.1:0 - 10.0.0.9:80 ";
  EXPECT_EQ(record(tag.view(), ProxyEvent::TargetSendDone, proxy_size_detail(120)),
            t + "PROXY:TARGET_SEND_DONE size: 120");
  EXPECT_EQ(record(tag.view(), ProxyEvent::ClientRequestError, proxy_text_size_detail(kTargetBusy, 75)),
            t + "PROXY:CLIENT_REQUEST_ERROR TODO: target busy, size: 75");
  EXPECT_EQ(record(tag.view(), ProxyEvent::TargetResponseError, proxy_text_size_detail("Read failed: CRLF", 17)),
            t + "PROXY:TARGET_RESPONSE_ERROR Read failed: CRLF, size: 17");
  EXPECT_EQ(record(tag.view(), ProxyEvent::SessionClose, kCloseTargetDisconnected),
            t + "PROXY:SESSION_CLOSE target disconnected");
  EXPECT_EQ(record(tag.view(), ProxyEvent::SessionFail, kSessionFailNoFilterMap),
            t + "PROXY:SESSION_FAIL no filter (map)");
  EXPECT_EQ(record(tag.view(), ProxyEvent::TargetClosed, ""), t + "PROXY:TARGET_CLOSED ");
}

TEST(ProxyLogRecord, EveryEventHasItsName) {
  // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare pointers.
  EXPECT_STREQ(proxy_event_name(ProxyEvent::BindOk), "PROXY:BIND_OK");
  EXPECT_STREQ(proxy_event_name(ProxyEvent::UnknownClose), "PROXY:UNKNOWN_CLOSE");
  EXPECT_STREQ(proxy_event_name(ProxyEvent::ClientRequestIpsec), "PROXY:CLIENT_REQUEST_IPSEC");
  EXPECT_STREQ(proxy_event_name(ProxyEvent::TargetResponseError), "PROXY:TARGET_RESPONSE_ERROR");
  EXPECT_STREQ(proxy_event_name(ProxyEvent::TargetClosed), "PROXY:TARGET_CLOSED");
}

}  // namespace
