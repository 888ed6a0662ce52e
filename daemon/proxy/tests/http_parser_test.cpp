// The request and response parsers: what they pick out, where a message ends, and the refusals of bad input.
#include "parser_test_util.h"

#include <gtest/gtest.h>

using namespace proxy_test;

namespace {

using Fields = std::vector<HttpHeaderField>;

// NEXT belongs to the following message, so consumed has to stop right after the blank line. Host
// is kept apart in host() and not in headers(), which is why that list is empty here.
TEST(HttpRequestParser, SimpleRequestLeavesFollowingBytes) {
  const std::string text = "GET / HTTP/1.1\r\nHost: a\r\n\r\nNEXT";
  const Outcome o = parse_request(text);
  EXPECT_TRUE(o.complete);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.method, "GET");
  EXPECT_EQ(o.uri, "/");
  EXPECT_EQ(o.host, "a");
  EXPECT_TRUE(o.headers.empty());
  EXPECT_EQ(o.contentLength, 0u);
  EXPECT_EQ(o.consumed, text.size() - 4);
}

// The one-block run is the reference, and Outcome's defaulted == compares consumed along with the
// rest. A token, CRLF or chunk size cut by a block border must be carried over inside the parser:
// in blocks of 1 the size 1a arrives as 1 and then a, and must still mean 26 bytes.
TEST(HttpRequestParser, SplitAtEveryByteGivesTheSameResult) {
  const std::string texts[] = {
      "GET /x?y HTTP/1.1\r\nHost: example.com:8080\r\nAccept: */*\r\nX-A: b \t\r\n\r\n",
      "POST /p HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
      "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n1a\r\n" + std::string(26, 'z') +
          "\r\n0\r\n\r\n",
      "GET / HTTP/1.1\r\nA:\r\n\r\n",
  };
  for (const std::string& text : texts) {
    const Outcome whole = parse_request(text);
    EXPECT_TRUE(whole.complete) << text;
    for (size_t block : {1, 2, 3, 7}) EXPECT_EQ(parse_request(text, block), whole) << text << " in " << block;
  }
}

TEST(HttpRequestParser, Fields) {
  // Names come back in lower case, blanks and tabs around a value are dropped, and the repeated
  // X-A stays as two entries in arrival order.
  const Outcome o = parse_request("HEAD /x HTTP/1.1\r\nX-A: b  \t\r\nAccept:\t text/html\r\nHost: h\r\nX-A: c\r\n\r\n");
  EXPECT_TRUE(o.complete);
  EXPECT_TRUE(o.head);
  EXPECT_EQ(o.host, "h");
  EXPECT_EQ(o.headers, (Fields{{"x-a", "b"}, {"accept", "text/html"}, {"x-a", "c"}}));
  EXPECT_FALSE(parse_request("head / HTTP/1.1\r\n\r\n").head);
}

TEST(HttpRequestParser, LongTokensStayWholeUpToTheLimit) {
  const std::string uri = "/" + std::string(299, 'u');
  Outcome o = parse_request("GET " + uri + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(o.complete);
  EXPECT_EQ(o.uri, uri);

  // A value of exactly kTokenLimit bytes must still pass; Refusals uses one byte more. Blocks of
  // 100 make the parser join it from pieces.
  const std::string value(HttpMessageParser::kTokenLimit, 'v');
  o = parse_request("GET / HTTP/1.1\r\nX-Long: " + value + "\r\n\r\n", 100);
  EXPECT_TRUE(o.complete);
  EXPECT_EQ(o.headers, (Fields{{"x-long", value}}));
}

TEST(HttpRequestParser, Bodies) {
  Outcome o = parse_request("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET");
  EXPECT_TRUE(o.complete);
  EXPECT_EQ(o.contentLength, 5u);
  // 17 bytes of request line, 19 of the length field, 2 for the blank line and 5 of body make 43.
  EXPECT_EQ(o.consumed, 43u);
  EXPECT_EQ(o.headers, (Fields{{"content-length", "5"}}));

  o = parse_request("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nX");
  EXPECT_TRUE(o.complete);
  // With no length field, contentLength() counts the body bytes taken out of the chunks.
  EXPECT_EQ(o.contentLength, 5u);
  EXPECT_EQ(o.headers, (Fields{{"transfer-encoding", "chunked"}}));

  // The largest 32-bit value must come through unchanged. Only three body bytes arrive, and
  // running out of input is not an error: the parser just stays incomplete.
  o = parse_request("POST / HTTP/1.1\r\nContent-Length: 4294967295\r\n\r\nabc");
  EXPECT_FALSE(o.complete);
  EXPECT_TRUE(o.headersComplete);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.contentLength, 4294967295u);
}

// parse() returns at the blank line even though the body is already in the view. The caller has to
// call it again with the same view, whose cursor marks where the body starts.
TEST(HttpRequestParser, StopsAtTheEndOfTheHeaderSectionBeforeABody) {
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
  const std::string text = head + "abc";
  HttpRequestParser parser;
  HttpInputView view{text.data(), text.data() + text.size(), text.data()};
  parser.parse(view);
  EXPECT_TRUE(parser.headersComplete());
  EXPECT_FALSE(parser.isComplete());
  EXPECT_EQ(view.cursor - view.begin, static_cast<std::ptrdiff_t>(head.size()));
  parser.parse(view);
  EXPECT_TRUE(parser.isComplete());
  EXPECT_EQ(view.cursor, view.end);
}

TEST(HttpRequestParser, PipelinedRequestsParseInOrder) {
  const std::string text =
      "GET /one HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /two HTTP/1.1\r\nHost: b\r\nContent-Length: 3\r\n\r\nxyz"
      "GET /three HTTP/1.1\r\nHost: c\r\n\r\n";
  // Block 0 hands over the whole text; 1 and 5 make messages end at different places within a
  // block. The parser lives outside the loop over the blocks because a message may span several of
  // them.
  for (size_t block : {0, 1, 5}) {
    std::vector<std::string> seen;
    HttpRequestParser parser;
    size_t offset = 0;
    const size_t step = block == 0 ? text.size() : block;
    while (offset < text.size()) {
      const size_t end = std::min(text.size(), offset + step);
      HttpInputView view{text.data() + offset, text.data() + end, text.data() + offset};
      while (view.cursor != view.end) {
        parser.parse(view);
        // This has to be an ASSERT: a failed parser consumes nothing more, so going on would loop
        // forever.
        ASSERT_EQ(parser.error(), nullptr);
        if (parser.isComplete()) {
          seen.push_back(parser.uri() + "@" + parser.host());
          // Needed before the next parse(), since a parser that is done answers further input with
          // an error.
          parser.reset();
        }
      }
      offset = end;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"/one@a", "/two@b", "/three@c"})) << block;
  }
}

TEST(HttpRequestParser, ParseAfterDoneIsAnError) {
  HttpRequestParser parser;
  const std::string text = "GET / HTTP/1.1\r\n\r\nGET";
  HttpInputView view{text.data(), text.data() + text.size(), text.data()};
  parser.parse(view);
  ASSERT_TRUE(parser.isComplete());
  parser.parse(view);
  EXPECT_STREQ(parser.error(), "Unexpected state");
}

struct ErrorCase {
  const char* name;
  // A std::string because one case holds a NUL byte, which would end a C string early.
  std::string text;
  const char* error;
  uint32_t status;
};

TEST(HttpRequestParser, Refusals) {
  const std::string longTarget(HttpMessageParser::kTokenLimit + 1, 'u');
  const std::string longValue(HttpMessageParser::kTokenLimit + 1, 'v');
  std::string bigSection = "GET / HTTP/1.1\r\n";
  // A hundred values of 700 bytes add up to 70,000, so the sum breaks the section limit while no
  // single field is refused for its own length.
  for (int i = 0; i < 100; ++i) bigSection += "X-Field-" + std::to_string(i) + ": " + std::string(700, 'v') + "\r\n";
  std::string manyFields = "GET / HTTP/1.1\r\nHost: h\r\n";
  // The loop starts at 1 because the Host line already is one field. That gives exactly
  // kFieldCountLimit fields, which must pass; the last row adds one more and must fail.
  for (size_t i = 1; i < HttpMessageParser::kFieldCountLimit; ++i) manyFields += "a:\r\n";
  EXPECT_TRUE(parse_request(manyFields + "\r\n").complete);
  const ErrorCase cases[] = {
      {"method separator", "GE(T / HTTP/1.1\r\n\r\n", "Read failed: http_token_, ' '", 400},
      {"empty method", " / HTTP/1.1\r\n\r\n", "Read failed: http_token_, ' '", 400},
      {"version", "GET / HTTP/2.0\r\n\r\n", "Read failed: \"HTTP/1.\"", 400},
      {"request line end", "GET / HTTP/1.1 \r\n\r\n", "Read failed: CRLF", 400},
      {"space before colon", "GET / HTTP/1.1\r\nX-A : b\r\n\r\n", "Read failed: http_name_to_locase_, ':'", 400},
      {"folded line", "GET / HTTP/1.1\r\nX-A: b\r\n c\r\n\r\n", "Read failed: http_name_to_locase_, ':'", 400},
      {"tab in name", "GET / HTTP/1.1\r\nX\tA: b\r\n\r\n", "Read failed: http_name_to_locase_, ':'", 400},
      {"non-ASCII name", "GET / HTTP/1.1\r\nX\xc3\xa9: b\r\n\r\n", "Read failed: http_name_to_locase_, ':'", 400},
      {"empty name", "GET / HTTP/1.1\r\n: b\r\n\r\n", "Read failed: http_name_to_locase_, ':'", 400},
      {"bare LF ends a field", "GET / HTTP/1.1\r\nX-A: b\n\r\n", "Read failed: http_value_, CRLF", 400},
      {"bare CR in a value", "GET / HTTP/1.1\r\nX-A: b\rc\r\n\r\n", "Read failed: http_value_, CRLF", 400},
      {"CR CR", "GET / HTTP/1.1\r\nX-A: b\r\r\n\r\n", "Read failed: http_value_, CRLF", 400},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nX-A: b\0c\r\n\r\n", 29), "Read failed: http_value_, CRLF", 400},
      {"blank inside length", "GET / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", "Content-Length malformed", 400},
      {"sign in length", "GET / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", "Content-Length malformed", 400},
      {"gzip", "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "Transfer-Encoding malformed or unsupported", 400},
      {"chunk extension", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\n\r\n",
       "Read failed: CRLF", 400},
      {"trailer", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n", "Read failed: CRLF", 400},
      {"chunk without end", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       "Read failed: CRLF", 400},
      {"empty chunk size", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", "Read failed: chunk size", 400},
      {"control in target", "GET /a\tb HTTP/1.1\r\n\r\n", "Read failed: request target", 400},
      {"DEL in target", "GET /a\x7f HTTP/1.1\r\n\r\n", "Read failed: request target", 400},
      {"empty target", "GET  HTTP/1.1\r\n\r\n", "Read failed: request target", 400},
      {"target too long", "GET " + longTarget + " HTTP/1.1\r\n\r\n", "Request target too long", 414},
      {"field too long", "GET / HTTP/1.1\r\nX-A: " + longValue + "\r\n\r\n", "Header field too long", 431},
      {"header section too long", bigSection + "\r\n", "Header section too long", 431},
      {"too many fields", manyFields + "a:\r\n\r\n", "Too many header fields", 431},
  };
  for (const ErrorCase& c : cases) {
    // Whole and byte by byte must give the same text, so these errors may not depend on where a
    // block ends.
    for (size_t block : {0, 1}) {
      const Outcome o = parse_request(c.text, block);
      EXPECT_EQ(o.error, c.error) << c.name << " in " << block;
      EXPECT_EQ(o.errorStatus, c.status) << c.name;
      EXPECT_FALSE(o.complete) << c.name;
    }
  }
}

TEST(HttpRequestParser, CrAtTheStartOfAFieldLine) {
  // Within one block the CR is read again as a field name; across blocks it can no longer be.
  const std::string text = "GET / HTTP/1.1\r\n\rX: 1\r\n\r\n";
  // The two splits give different texts, so this input cannot be a row of Refusals, where both
  // must match.
  EXPECT_EQ(parse_request(text).error, "Read failed: http_name_to_locase_, ':'");
  EXPECT_EQ(parse_request(text, 1).error, "Check failed: CRLF");
}

TEST(HttpRequestParser, ErrorStopsAfterTheOffendingByte) {
  const std::string text = "GET / HTTP/1.1\r\nX A: b\r\n\r\n";
  HttpRequestParser parser;
  HttpInputView view{text.data(), text.data() + text.size(), text.data()};
  parser.parse(view);
  ASSERT_NE(parser.error(), nullptr);
  // 16 bytes of request line, the X and the blank that cannot be part of a name: the cursor stops
  // behind the refused byte, not in front of it.
  EXPECT_EQ(view.cursor - view.begin, 18);
  // A failed parser stays failed and consumes nothing more.
  const char* before = view.cursor;
  parser.parse(view);
  EXPECT_EQ(view.cursor, before);
}

TEST(HttpResponseParser, StatusLineAndFields) {
  // Unlike the request parser, this one keeps trailing blanks in the reason and in the X-A value.
  // Content-Length still comes back as a bare 0.
  const Outcome o = parse_response("HTTP/1.1 200 OK  \r\nX-A: b \t\r\nContent-Length: 0 \r\n\r\nHTTP");
  EXPECT_TRUE(o.complete);
  EXPECT_EQ(o.status, 200u);
  EXPECT_EQ(o.reason, "OK  ");
  EXPECT_EQ(o.headers, (Fields{{"x-a", "b \t"}, {"content-length", "0"}}));
  EXPECT_EQ(o.consumed, 51u);
  for (size_t block : {1, 3})
    EXPECT_EQ(parse_response("HTTP/1.1 200 OK  \r\nX-A: b \t\r\nContent-Length: 0 \r\n\r\nHTTP", block), o);
}

TEST(HttpResponseParser, Framing) {
  struct Case {
    const char* name;
    std::string text;
    bool noBody;
    bool complete;
    size_t consumed;
  };
  const std::string cl100 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  // The rows go through what can end a response: a length, the last chunk, or the header section
  // itself for HEAD, 204, 304 and 100, even where a length is announced. With none of these only
  // the close ends it, so the last row takes all 29 bytes and stays incomplete.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP", false, true, 41},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nX", false, true, 60},
      {"HEAD", cl100, true, true, cl100.size()},
      {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\nHTTP", false, true, 47},
      {"304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\nHTTP", false, true, 49},
      {"100", "HTTP/1.1 100 Continue\r\n\r\nHTTP", false, true, 25},
      {"to the close", "HTTP/1.0 200 OK\r\n\r\nbody bytes", false, false, 29},
  };
  for (const Case& c : cases) {
    const Outcome o = parse_response(c.text, 0, c.noBody);
    EXPECT_EQ(o.error, "") << c.name;
    EXPECT_EQ(o.complete, c.complete) << c.name;
    EXPECT_EQ(o.consumed, c.consumed) << c.name;
  }
}

TEST(HttpResponseParser, InterimAndCloseDelimited) {
  HttpResponseParser parser;
  std::string text = "HTTP/1.1 100 Continue\r\n\r\n";
  HttpInputView view{text.data(), text.data() + text.size(), text.data()};
  parser.parse(view);
  EXPECT_TRUE(parser.isInterim());

  parser.reset();
  text = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n";
  // The view holds raw pointers into text, and assigning a new string may move its buffer, so the
  // view is rebuilt after each assignment.
  view = {text.data(), text.data() + text.size(), text.data()};
  parser.parse(view);
  EXPECT_TRUE(parser.isComplete());
  EXPECT_FALSE(parser.isInterim());

  parser.reset();
  text = "HTTP/1.1 200 OK\r\n\r\nsome body";
  view = {text.data(), text.data() + text.size(), text.data()};
  parser.parse(view);
  // The first call stops after the headers; this one takes the body.
  parser.parse(view);
  EXPECT_FALSE(parser.isComplete());
  EXPECT_EQ(view.cursor, view.end);
  EXPECT_TRUE(parser.finishAtClose());

  // A close inside a message with a length does not complete it.
  parser.reset();
  text = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab";
  view = {text.data(), text.data() + text.size(), text.data()};
  parser.parse(view);
  parser.parse(view);
  EXPECT_FALSE(parser.finishAtClose());
}

TEST(HttpResponseParser, Refusals) {
  std::string manyFields;
  // Counting from 0 up to and including the limit gives one field too many. No blank line follows,
  // so the refusal has to come from the count, not from the end of the section.
  for (size_t i = 0; i <= HttpMessageParser::kFieldCountLimit; ++i) manyFields += "Set-Cookie: a=b\r\n";
  // Each row expects 502, even the field limit that gives a request 431. The first status digit
  // must be 1 to 9, which refuses 099, and a length together with chunked is refused because the
  // two could disagree on where the body ends.
  const ErrorCase cases[] = {
      {"status 2x0", "HTTP/1.1 2x0 OK\r\n\r\n", "Read failed: RANGE_('0', '9')", 502},
      {"status 099", "HTTP/1.1 099 OK\r\n\r\n", "Read failed: RANGE_('1', '9')", 502},
      {"no space", "HTTP/1.1 200\r\n\r\n", "Read failed: \" \"", 502},
      {"version", "HTTP/2 200 OK\r\n\r\n", "Read failed: \"HTTP/1.\"", 502},
      {"bare CR in reason", "HTTP/1.1 200 O\rK\r\n\r\n", "Read failed: http_value_, CRLF", 502},
      {"length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "Content-Length with Transfer-Encoding", 502},
      {"too many fields", "HTTP/1.1 200 OK\r\n" + manyFields, "Too many header fields", 502},
  };
  for (const ErrorCase& c : cases) {
    const Outcome o = parse_response(c.text);
    EXPECT_EQ(o.error, c.error) << c.name;
    EXPECT_EQ(o.errorStatus, c.status) << c.name;
  }
}

}  // namespace
