// Recording stand-ins of the transport's operations, in an object of their own: a program that links the real
// transport before the doubles keeps the transport's and still gets the other stand-ins.
#include "service_doubles.h"

#include <cstdint>
#include <string>

#include "ike/log_text.h"
#include "ike/services.h"

namespace {
int g_transport = 0;
}  // namespace

using ike_doubles::record;

void* ike_transport_object() { return &g_transport; }
void ike_transport_tcp_hold_op(void* transport, const IkeEndpointRecord& local, const IkeEndpointRecord&) {
  record(std::string("hold ") + (transport == &g_transport ? "T " : "? ") + std::to_string(local.port));
}
void ike_transport_tcp_release_op(void* transport, const IkeEndpointRecord& local, const IkeEndpointRecord&,
                                  bool force) {
  record(std::string("release-tcp ") + (transport == &g_transport ? "T " : "? ") +
         std::to_string(local.port) + (force ? " force" : ""));
}

static std::string endpoint(const IkeEndpointRecord& e) {
  return ike_ipv4_text(e.address) + ":" + std::to_string(e.port) + "/" + std::to_string(e.protocol);
}
bool ike_transport_send_op(void* transport, const IkeEndpointRecord& remote, const IkeEndpointRecord& local,
                           const uint8_t* bytes, uint16_t length) {
  record(std::string("send ") + (transport == &g_transport ? "T " : "? ") + endpoint(remote) + " " +
         endpoint(local) + " " + ike_doubles::show(bytes) + " " + std::to_string(length));
  return true;
}
void ike_transport_tcp_connect_op(void* transport, uint64_t sa, const IkeEndpointRecord& remote, uint32_t local) {
  record(std::string("connect ") + (transport == &g_transport ? "T " : "? ") + std::to_string(sa) + " " +
         endpoint(remote) + " " + ike_ipv4_text(local));
}
bool ike_transport_pick_local_endpoint_op(void* transport, const IkeEndpointRecord& remote, IkeEndpointRecord& local,
                                          bool* unreachable) {
  record(std::string("pick ") + (transport == &g_transport ? "T " : "? ") + endpoint(remote) + " " +
         endpoint(local) + " " + ike_doubles::show(unreachable));
  local.port = 500;
  return true;
}
bool ike_transport_has_endpoint_op(void* transport, const IkeEndpointRecord& local, const IkeEndpointRecord& remote) {
  record(std::string("has ") + (transport == &g_transport ? "T " : "? ") + endpoint(local) + " " +
         endpoint(remote));
  return false;
}
