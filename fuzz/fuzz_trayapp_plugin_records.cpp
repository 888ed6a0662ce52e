// The plug-in manager's listing replies as the front end reads them: a status and, on success, the plug-in or
// algorithm record, whose text fields are read only up to the end of their field. The first byte picks the reader.
#include "plugins/zpm_client.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  uint32_t status = 0;
  if (data[0] % 2 == 0) {
    ZPPluginInfo info;
    if (ZpmClient::readPluginReply(reply, status, info)) {
      size_t n = info.name().size() + info.company().size() + info.deviceName().size() + info.filePath().size();
      n += info.flags() + info.versionMajor() + info.versionMinor() + info.openedInstances() + info.generation();
      if (info.name().size() > 256 || info.company().size() > 256) __builtin_trap();
      (void)n;
    }
  } else {
    ZPAlgRecord record;
    if (ZpmClient::readAlgReply(reply, status, record)) {
      if (record.name().size() > 96) __builtin_trap();
      (void)(record.algId() + record.type() + record.mode() + record.flags());
    }
  }
  (void)ZpmClient::StatusToStr(status);
  return 0;
}
