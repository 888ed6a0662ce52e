// The IKE transport: one UDP socket for the IKE port and one for the NAT-T port on every local IPv4 address, and
// with IKE over TCP one listener per address and the TCP connections of the stream format in <ike/tcp_stream.h>.
// It sends the engine's messages through the socket or connection of an endpoint pair, hands every received
// datagram to a sink, and rebuilds its sockets when the addresses or the port settings change.
// Endpoints are in host byte order. There is one transport per process.
#pragma once

#include <ike/ike_receive.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Takes the event-manager data block over.
using IkeDatagramSink = void (*)(const IkeEndpointRecord& peer, const IkeEndpointRecord& local, void* datagram,
                                 uint32_t length);

struct IkeTransportConfig {
  // The local IPv4 addresses in the provider's order.
  std::function<void(std::vector<uint32_t>& addresses)> addresses;
  // Received IKE datagrams and IKE messages from TCP.
  IkeDatagramSink deliver = nullptr;
  // Clears the IKE SAs of every rule in that mode after the sockets changed.
  std::function<void(uint32_t mode)> clear;
  // The filter database reopens its passes for the IKE ports.
  std::function<void()> refreshFilters;
  // An ESP packet received over TCP, behind its IPv4 header, for the packet driver.
  std::function<bool(const uint8_t* header, size_t header_length, const uint8_t* packet, size_t length)> esp;
  // Outcome of an outgoing connection for the IKE SA that asked (local address 0: failed); run on a pool thread.
  std::function<void(uint64_t sa, const IkeEndpointRecord& local, const IkeEndpointRecord& remote)> tcpConnected;
  // A connection that IKE SAs hold was lost; run on a pool thread.
  std::function<void(const IkeEndpointRecord& local, const IkeEndpointRecord& remote)> tcpLost;
  // The IKE log level: the TCP messages are written above 0.
  std::function<int32_t()> logLevel;
  // Sees every message the transport writes (number and text), besides the event log.
  std::function<void(uint16_t id, const std::string& text)> observer;
  // A socket or listener that could not be opened, with the system's reason when known: the operator must see it
  // (the port taken by another program, the address gone), not only the event log.
  std::function<void(const std::string& text)> failed;
};

// Incoming TCP connections that no established IKE SA uses, kept from one remote address and in all. A new
// connection over either limit closes the one of that address (or of all) that has gone unheld the longest, as an
// orphan (its half-open SAs, if any, see it lost): a peer that opens connections and sends nothing, or only
// IKE_SA_INIT, only ever pushes out its own kind, never a connection an authenticated peer's IKE SA uses.
inline constexpr size_t kIkeTcpMaxIncomingPerAddress = 64;
inline constexpr size_t kIkeTcpMaxIncoming = 512;
// All TCP connections, used by established IKE SAs or not. Each carries the IKE SA of one peer that could not use UDP,
// and TCP is only the way out for those: 4096 is several times what one gateway carries over it, and the cost is one
// descriptor each. Lower still when the process's descriptor limit is: 256 descriptors stay for the daemon's sockets,
// files and pipes, since a listener that meets the limit fails and is closed. At the bound a newcomer closes the oldest
// incoming connection no established IKE SA uses, or is closed itself when there is none.
inline constexpr size_t kIkeTcpMaxConnections = 4096;
inline constexpr size_t kIkeTcpReservedDescriptors = 256;
// Frame bytes one TCP connection may have waiting to be sent; a frame beyond it is dropped.
inline constexpr uint64_t kIkeTcpMaxQueuedBytes = 1u << 20;

// Opens the sockets of the current addresses and arms the TCP tick. The event manager must run.
void ike_transport_start(IkeTransportConfig config);
// Closes every socket, listener and connection.
void ike_transport_stop();
[[nodiscard]] bool ike_transport_running();
// False when there are local addresses and not one IKE UDP socket could be opened on them: no peer can reach IKE.
[[nodiscard]] bool ike_transport_reachable();

// Arms the one reconfiguration timer: when it fires it runs every mode asked for since, in arrival order, and
// clears the IKE SAs after each that changed something (ChangeConfig always clears). Nothing while stopped.
void ike_transport_schedule_reconfigure(uint32_t mode, uint32_t delay_seconds = 0);
// Rebuilds the sockets for the mode (0 Stop, 3 ChangeConfig, 4 ChangePorts, 5 ChangeIP); an empty address list
// turns ChangeIP into NoIP. True when a socket or listener was opened or closed.
bool ike_transport_reconfigure(uint32_t& mode);

// The IKE and NAT-T ports in use (the system's choice in client-only mode); 0 while none is open.
void ike_transport_ports_in_use(uint16_t& ike, uint16_t& natt);
// The UDP endpoints with an open socket, and the TCP listeners.
std::vector<IkeEndpointRecord> ike_transport_udp_endpoints();
std::vector<IkeEndpointRecord> ike_transport_tcp_listeners();
// The TCP connections in the table.
size_t ike_transport_tcp_connection_count();
// Whether an IKE SA on this local endpoint still has its way out, as the engine's clearings ask: a UDP endpoint
// while its socket is in the table; a TCP one always (a connection's loss reaches its SA on its own).
[[nodiscard]] bool ike_transport_serves_local(const IkeEndpointRecord& local);
// Whether IKE over TCP is offered from a local address (an IKE SA's, towards its peer): a TCP listener there.
[[nodiscard]] bool ike_transport_offers_tcp(uint32_t local_address);
// One run of the TCP tick (the transport's timer calls it every second).
void ike_transport_tcp_tick();

// The engine's operations on this transport, the neighbour the daemon gives the engine at start.
class IkeTransportOps;
IkeTransportOps& ike_transport_ops();
