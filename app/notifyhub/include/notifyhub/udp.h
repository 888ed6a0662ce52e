#pragma once
// UDP sockets of the event manager: a table of up to 999 IPv4 sockets that the socket thread polls; every
// datagram is handed to a worker as a task. Addresses and ports here are in network byte order.
#include <notifyhub/export.h>
#include <notifyhub/notifyhub.h>

#include <cstdint>

extern "C" {

// The data of the em_call_t a receive callback gets. The descriptor is valid during the call; the bytes belong to
// the callback, which frees them with EM_FreeData.
struct em_udp_packet_t {
  uint8_t* data;
  uint32_t length;
  uint32_t socket_index;
  uint32_t local_addr;
  uint16_t local_port;
  uint32_t remote_addr;
  uint16_t remote_port;
};

// Results of EM_SocketAddUdp below 0.
enum : int32_t {
  EM_UDP_ERR_SOCKET = -1,
  EM_UDP_ERR_REUSE = -2,  // never returned: sockets do not ask for address reuse
  EM_UDP_ERR_BIND = -3,
  EM_UDP_ERR_RCVBUF = -4,
  EM_UDP_ERR_NAME = -5,
  EM_UDP_ERR_EVENT = -6,
  EM_UDP_ERR_FULL = -7,
};

// Index 1..999 of the new socket; below 0 on failure (see above; after EM_UDP_ERR_BIND errno tells why); 0 when the
// event manager is absent or stopping.
// A null callback makes a socket that holds its port but is never read. The option byte is kept with the socket.
NOTIFYHUB_API int32_t EM_SocketAddUdp(uint32_t addr, uint16_t port, em_callback_t callback, uint8_t option);
// Closes and frees the socket of that index, if any. -1; 0 when absent.
NOTIFYHUB_API int32_t EM_SocketDel(int32_t index);
// 1 sent (or dropped because the send buffer is full); 0 no such socket or send error, or absent.
NOTIFYHUB_API int32_t EM_SocketSendTo(int32_t index, uint32_t addr, uint16_t port, const void* data, uint32_t length);
// 0 connected; 1 no such socket; 3 connect failed; 4 local name unreadable; 5 event registration failed; 2 absent.
int32_t EM_SocketConnect(int32_t index, uint32_t addr, uint16_t port);
// Local address of the socket; 0xFFFFFFFF when the index names no socket; 0 when absent.
uint32_t EM_GetLocalAddr(int32_t index);
// Local port of the socket; 0xFFFF when the index names no socket; 0 when absent.
NOTIFYHUB_API uint16_t EM_GetLocalPort(int32_t index);
// Fills the given outputs (either may be null); 0 done; -1 when the index names no socket or absent (outputs
// untouched).
NOTIFYHUB_API int32_t EM_GetLocalAddrPort(int32_t index, uint32_t* addr, uint16_t* port);
// The local address and port the system uses to reach the remote end: 0 success; 1 no UDP socket could be made;
// 3 the remote end is unreachable; 4 the local name could not be read.
NOTIFYHUB_API int32_t EM_GetLocalAddrPortByConnect(uint32_t* local_addr, uint16_t* local_port, uint32_t remote_addr,
                                                   uint16_t remote_port);
// Lowest index of a socket bound to that local address and port; -1 when none; 0 when absent.
int32_t EM_SocketGetHandle(uint32_t addr, uint16_t port);

}  // extern "C"
