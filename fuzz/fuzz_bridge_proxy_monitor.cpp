// Module 30 of the bridge as the daemon reads it: any payload of commands 1, 2 and others is answered or refused
// (a short item request throws the bridge's stream error), and a refused row key leaves no reply behind.
#include <proxy/monitor.h>

#include <bridge/command_stream.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static proxy::CmdListener listener;
  static const uint64_t key = proxy_monitor_register(ProxyMonitorKind::Listener, ProxyMonitorRow{});
  (void)key;
  if (size < 1) return 0;
  const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string reply;
  try {
    const bool ok = listener.handleCommand(nullptr, data[0] % 4, payload, reply);
    if (!ok && !reply.empty()) std::abort();
  } catch (const char* error) {
    if (std::strcmp(error, CommandStreamError) != 0 || payload.size() >= 8) std::abort();
  }
  return 0;
}
