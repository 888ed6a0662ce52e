// Until the engine's message reception is part of the build: received datagrams are dropped.
#include <ike/ike_receive.h>

#include <notifyhub/notifyhub.h>

#include <atomic>

namespace {
std::atomic<IkeNattPortReader> g_natt_reader{nullptr};
}

void ike_receive_datagram(const IkeEndpointRecord&, const IkeEndpointRecord&, void* datagram, uint32_t) {
  EM_FreeData(datagram);
}

void ike_receive_set_natt_port_reader(IkeNattPortReader reader) { g_natt_reader.store(reader); }

uint16_t ike_receive_natt_port() {
  const IkeNattPortReader reader = g_natt_reader.load();
  return reader != nullptr ? reader() : 4500;
}
