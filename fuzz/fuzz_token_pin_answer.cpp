// A front end's answer to a PIN request: taken only whole and accepted, and then what it carried is what was read.
#include "bounds.h"
#include "token_password.h"

#include <bridge/command_stream.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  std::string pin = "before";
  bool save = false;
  if (!token_pin_parse_answer(answer, pin, save)) {
    FUZZ_REQUIRE(pin == "before");
    return 0;
  }
  FUZZ_REQUIRE(size >= 6 && data[0] == 1);
  std::string again;
  CommandStreamOut out(again);
  out.writeU8(1);
  out.writeString(pin);
  out.writeBool(save);
  FUZZ_REQUIRE(again.size() <= size);
  FUZZ_REQUIRE(answer.compare(0, again.size() - 1, again, 0, again.size() - 1) == 0);
  return 0;
}
