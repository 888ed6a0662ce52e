// XML tree reader. A document that reads must write, and what it writes must read back and write the same
// text again.
#include "bounds.h"

#include <basekit/xmldocument.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace {

bool readWrite(const std::string& text, std::string& out) {
  XMLDocument doc("Root");
  std::istringstream in(text);
  try {
    doc.Read(in);
  } catch (const XMLParserError&) {
    return false;
  } catch (const XMLHashError&) {
    return false;
  }
  std::ostringstream written;
  FUZZ_REQUIRE(doc.Write(written, 0));
  out = written.str();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string first, second, third;
  if (!readWrite(std::string(reinterpret_cast<const char*>(data), size), first)) return 0;
  FUZZ_REQUIRE(readWrite(first, second));  // the writer made a document its own reader refuses
  FUZZ_REQUIRE(readWrite(second, third) && third == second);
  return 0;
}
