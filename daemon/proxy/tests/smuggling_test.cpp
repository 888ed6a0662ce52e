// Request smuggling probes: every one is refused with 400 before any request completes, so the proxy and the
// server can never count different requests in the same bytes.
#include "parser_test_util.h"

#include <gtest/gtest.h>

using namespace proxy_test;

namespace {

struct Probe {
  const char* name;
  // A std::string and not a C string, because one probe contains a NUL byte.
  std::string text;
};

// Requests that complete before the parser stopped, fed as an owner feeds them.
size_t completed_requests(const std::string& text, size_t block, HttpRequestParser& parser) {
  size_t complete = 0;
  size_t offset = 0;
  // An error ends the feeding, as nothing after it can be framed. The block size must not be 0, or
  // the offset would never advance.
  while (offset < text.size() && !parser.error()) {
    // The last block may be shorter, and the minimum keeps the view inside the text.
    const size_t end = std::min(text.size(), offset + block);
    HttpInputView view{text.data() + offset, text.data() + end, text.data() + offset};
    // One block can hold several requests, so parsing goes on from where the cursor stopped until
    // the block is used up.
    while (view.cursor != view.end && !parser.error()) {
      parser.parse(view);
      if (parser.isComplete()) {
        ++complete;
        // The reset prepares the parser for the next request in the same bytes. It runs only after
        // a complete request, so an error remains for the caller to inspect.
        parser.reset();
      }
    }
    offset = end;
  }
  return complete;
}

TEST(RequestSmuggling, EveryProbeIsRefusedWith400) {
  // The header section is left open: each probe adds its own fields and the blank line that ends
  // them.
  const std::string post = "POST / HTTP/1.1\r\nHost: a\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  // The large numbers are chosen to wrap: 4294967296 and chunk size 100000000 (hex) become 0 in 32
  // bits, and 18446744073709551622 becomes 6 in 64 bits. A parser that wrapped would take the
  // bytes after them for a new request. The NUL probe passes its length of 10 explicitly, since
  // the string would otherwise end after "X".
  const Probe probes[] = {
      {"CL then TE", post + "Content-Length: 6\r\n" + chunked + "\r\n0\r\n\r\nGET /x HTTP/1.1\r\n\r\n"},
      {"TE then CL", post + chunked + "Content-Length: 6\r\n\r\n0\r\n\r\nGET /x HTTP/1.1\r\n\r\n"},
      {"differing lengths", post + "Content-Length: 0\r\nContent-Length: 22\r\n\r\nGET /x HTTP/1.1\r\n\r\n"},
      {"empty and set length", post + "Content-Length:\r\nContent-Length: 5\r\n\r\nGET /x HTTP/1.1\r\n\r\n"},
      {"length past 32 bits", post + "Content-Length: 4294967296\r\n\r\nGET /x HTTP/1.1\r\n\r\n"},
      {"length past 64 bits", post + "Content-Length: 18446744073709551622\r\n\r\nGET /x HTTP/1.1\r\n\r\n"},
      {"length list", post + "Content-Length: 0, 22\r\n\r\nGET /x HTTP/1.1\r\n\r\n"},
      {"chunk size past 32 bits", post + chunked + "\r\n100000000\r\nGET /x HTTP/1.1\r\n\r\n"},
      {"chunk size with sign", post + chunked + "\r\n-1\r\nGET /x HTTP/1.1\r\n\r\n"},
      {"chunk size in 0x form", post + chunked + "\r\n0x5\r\nhello\r\n0\r\n\r\n"},
      {"chunk size with blank", post + chunked + "\r\n 5\r\nhello\r\n0\r\n\r\n"},
      {"empty chunk size line", post + chunked + "\r\n\r\nGET /x HTTP/1.1\r\n\r\n"},
      {"chunk longer than size", post + chunked + "\r\n1\r\nGET /x HTTP/1.1\r\n\r\n0\r\n\r\n"},
      {"chunk lines ended by LF", post + chunked + "\r\n5\nhello\n0\n\n"},
      {"TE with another coding", post + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n"},
      {"TE in capitals", post + "Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n"},
      {"TE twice", post + chunked + chunked + "\r\n0\r\n\r\n"},
      {"TE with space before colon", post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n"},
      {"CL with space before colon", post + "Content-Length : 22\r\n\r\nGET /x HTTP/1.1\r\n\r\n"},
      {"folded TE", post + "X-A: b\r\n Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"bare CR hides a field", post + "X-A: b\rContent-Length: 22\r\n\r\nGET /x HTTP/1.1\r\n\r\n"},
      {"bare LF ends a field", post + "Content-Length: 22\n\r\nGET /x HTTP/1.1\r\n\r\n"},
      {"bare LF request", "GET / HTTP/1.1\nHost: a\n\nGET /x HTTP/1.1\n\n"},
      {"request line in the target", "GET /\r\nGET /x HTTP/1.1\r\n\r\n"},
      {"NUL in a field name", post + std::string("X\0A: 1\r\n\r\n", 10)},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: allowed\r\nHost: other\r\n\r\n"},
      {"leading blank line", "\r\nGET / HTTP/1.1\r\n\r\n"},
  };
  for (const Probe& p : probes) {
    // Whole and byte by byte, because the refusal must not depend on how the network splits the
    // text.
    for (size_t block : {p.text.size(), size_t{1}}) {
      HttpRequestParser parser;
      EXPECT_EQ(completed_requests(p.text, block, parser), 0u) << p.name;
      // An ASSERT, since the next check prints the error text and needs it to be there.
      ASSERT_NE(parser.error(), nullptr) << p.name << " in " << block;
      EXPECT_EQ(parser.errorStatus(), 400u) << p.name << ": " << parser.error();
    }
  }
}

// The counterpart to "differing lengths": repeated but equal values leave no doubt about where the
// body ends, so "abc" is taken as its 3 bytes and exactly one request completes.
TEST(RequestSmuggling, SameLengthTwiceIsOneRequest) {
  HttpRequestParser parser;
  const std::string text = "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc";
  EXPECT_EQ(completed_requests(text, text.size(), parser), 1u);
  EXPECT_EQ(parser.error(), nullptr);
}

}  // namespace
