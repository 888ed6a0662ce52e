// The console monitor's proxy table as it reads the daemon's replies: any bytes decode or throw the bridge's stream
// error, and a decoded row always advances its generation.
#include <monitor/proxy_table.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    if (data[0] & 1) {
      const MON::PROXY::ListReply list = MON::PROXY::decode_list(reply);
      if (list.keys.size() * 8 > reply.size()) std::abort();
    } else {
      PROXY_CmdLineData row;
      MON::PROXY::decode_item(row, reply);
      if (row.generation != 1) std::abort();
      (void)MON::PROXY::row_texts(row);
    }
  } catch (const char* error) {
    if (std::strcmp(error, CommandStreamError) != 0) std::abort();
  }
  return 0;
}
