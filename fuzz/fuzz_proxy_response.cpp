// The proxy's HTTP response parser over a stream of pipelined messages. The first byte picks the block size;
// the same bytes fed in one block must give the same messages, and the cursor must stay inside each block.
#include "bounds.h"

#include <proxy/http_parser.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Parser = HttpResponseParser;

struct Seen {
  std::vector<std::string> messages;
  uint32_t errorStatus = 0;
  bool failed = false;
};

std::string describe(const Parser& p) {
  std::string out;
  out = std::to_string(p.statusCode()) + ' ' + p.reason() + ' ' + std::to_string(p.contentLength());
  if (p.isInterim()) out += " interim";
  for (const HttpHeaderField& f : p.headers()) out += '\n' + f.name + ':' + f.value;
  return out;
}

Seen run(const char* data, size_t size, size_t block) {
  Seen seen;
  Parser parser;
  size_t offset = 0;
  while (offset < size && !parser.error()) {
    const size_t end = offset + block < size ? offset + block : size;
    HttpInputView view{data + offset, data + end, data + offset};
    while (view.cursor != view.end && !parser.error()) {
      const char* before = view.cursor;
      parser.parse(view);
      FUZZ_REQUIRE(view.cursor >= before && view.cursor <= view.end);
      FUZZ_REQUIRE(parser.error() == nullptr || parser.errorStatus() != 0);
      if (parser.isComplete()) {
        seen.messages.push_back(describe(parser));
        parser.reset();
      }
    }
    offset = end;
  }
  if (!parser.error() && parser.finishAtClose()) seen.messages.push_back(describe(parser));
  seen.failed = parser.error() != nullptr;
  seen.errorStatus = parser.errorStatus();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  const size_t block = 1 + data[0] % 17;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const Seen whole = run(text, size - 1, size);
  const Seen split = run(text, size - 1, block);
  FUZZ_REQUIRE(whole.messages == split.messages);
  FUZZ_REQUIRE(whole.failed == split.failed && whole.errorStatus == split.errorStatus);
  return 0;
}
