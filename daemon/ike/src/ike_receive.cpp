#include <ike/ike_receive.h>

#include <ike/ike_engine.h>
#include <ike/ike_sa.h>
#include <ike/in_message.h>
#include <ike/neighbours.h>
#include <logsink/network_limit.h>

#include <atomic>

namespace {

uint16_t default_natt_port() { return 4500; }

std::atomic<IkeNattPortReader> g_natt_reader{&default_natt_port};

inline constexpr int32_t LEVEL_DETAILS = 2;

}  // namespace

void ike_receive_set_natt_port_reader(IkeNattPortReader reader) {
  g_natt_reader.store(reader != nullptr ? reader : &default_natt_port);
}

uint16_t ike_receive_natt_port() { return g_natt_reader.load()(); }

void ike_receive_datagram(IkeEngine& engine, const IkeEndpointRecord& peer, const IkeEndpointRecord& local,
                          void* datagram, uint32_t length) {
  auto* bytes = static_cast<uint8_t*>(datagram);
  // NAT keep-alives and impossible sizes are not IKE messages.
  if (bytes == nullptr || (length == 1 && bytes[0] == 0xFF) || length >= 65536) {
    if (bytes != nullptr) ike_neighbours().dataBlocks.EM_FreeData(bytes);
    return;
  }
  IkeInMessage message(peer, local, bytes, length, &engine);
  if (message.checkHeader()) {
    if (IkeSa* sa = message.findTargetSa()) {
      sa->runEvents(&message, 0);
      ike_engine_put_sa(*sa->engine(), sa);
    }
    return;
  }
  // Anyone can send these: their records are limited.
  if (engine.logLevel.load() >= LEVEL_DETAILS && elog::network::admit(elog::network::record_kind_t::malformed_ike)) {
    IkeLogText scratch;
    const std::string reason = message.errorText(scratch);
    const std::string text = std::string("IKE\tRcvd invalid message: ") + message.summary + " \\\n\tReason: " + reason;
    if (ike_receive_hooks().log != nullptr)
      ike_receive_hooks().log(48, text);
    else if (engine.log)
      engine.log(48, text);
  }
}
