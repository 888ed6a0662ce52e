#pragma once
// Feeding the parsers whole or in blocks, and what a parse left, for comparisons.
#include <proxy/http_parser.h>

#include <algorithm>
#include <string>
#include <vector>

namespace proxy_test {

struct Outcome {
  bool complete = false;
  bool headersComplete = false;
  std::string error;  // empty while well formed
  uint32_t errorStatus = 0;
  size_t consumed = 0;
  std::string method, uri, host, reason;
  uint32_t status = 0;
  uint64_t contentLength = 0;
  bool head = false;
  std::vector<HttpHeaderField> headers;
  bool operator==(const Outcome&) const = default;
};

// Runs `parse` over `text` in blocks of `block` bytes (0: one block), as an owner does: after an error or at the
// end of the message it stops; a stop at the end of the header section continues.
template <class Parser>
Outcome feed(Parser& parser, const std::string& text, size_t block = 0) {
  Outcome o;
  size_t offset = 0;
  if (block == 0) block = std::max<size_t>(text.size(), 1);
  while (offset < text.size() || text.empty()) {
    const size_t n = std::min(block, text.size() - offset);
    HttpInputView view{text.data() + offset, text.data() + offset + n, text.data() + offset};
    do {
      parser.parse(view);
    } while (!parser.error() && !parser.isComplete() && view.cursor != view.end);
    offset += static_cast<size_t>(view.cursor - (text.data() + offset));
    if (parser.error() || parser.isComplete() || text.empty()) break;
  }
  o.complete = parser.isComplete();
  o.headersComplete = parser.headersComplete();
  o.error = parser.error() ? parser.error() : "";
  o.errorStatus = parser.errorStatus();
  o.consumed = offset;
  o.contentLength = parser.contentLength();
  o.headers = parser.headers();
  if constexpr (std::is_same_v<Parser, HttpRequestParser>) {
    o.method = parser.method();
    o.uri = parser.uri();
    o.host = parser.host();
    o.head = parser.isHead();
  } else {
    o.reason = parser.reason();
    o.status = parser.statusCode();
  }
  return o;
}

inline Outcome parse_request(const std::string& text, size_t block = 0) {
  HttpRequestParser parser;
  return feed(parser, text, block);
}

inline Outcome parse_response(const std::string& text, size_t block = 0, bool noBody = false) {
  HttpResponseParser parser;
  parser.setNoBody(noBody);
  return feed(parser, text, block);
}

}  // namespace proxy_test
