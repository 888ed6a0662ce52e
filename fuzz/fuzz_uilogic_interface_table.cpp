// The interface controller's reader of the daemon's interface table: a read either throws CommandStreamError or
// gives rows that are written back as exactly the bytes read, and whose addresses print as text.
#include "bounds.h"

#include "interf_table.h"

#include <uilogic/interf_controller.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CommandStreamIn in(data, size);
  std::vector<NetInterfaceInfo> table(2);  // a read replaces what the table held
  try {
    uilogic::readInterfaceTable(in, table);
  } catch (const char*) {
    return 0;
  }
  std::string written;
  CommandStreamOut out(written);
  out.writeU32(static_cast<uint32_t>(table.size()));
  for (const NetInterfaceInfo& info : table) {
    out.writeString(info.name);
    out.writeString(info.hwAddress);
    out.writeString(info.description);
    out.writeList(info.address);
    out.writeList(info.broadcast);
    out.writeU32(info.mtu);
    std::string text;
    InterfController::getLocalAddresses(info, text);
    // Each address prints as at most "255.255.255.255", the ones after the first behind ", ".
    FUZZ_REQUIRE(text.size() <= info.address.size() * 17);
    FUZZ_REQUIRE(info.address.empty() == text.empty());
  }
  FUZZ_REQUIRE(written.size() == in.position());
  FUZZ_REQUIRE(written.compare(0, std::string::npos, reinterpret_cast<const char*>(data), written.size()) == 0);
  return 0;
}
