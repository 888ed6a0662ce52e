#pragma once
// TCP sockets of the event manager: one libuv loop on a thread of its own. Connection, send and close callbacks
// run on the loop thread; data callbacks run on a worker (one delivery at a time per connection, in arrival order,
// an error or end of stream only after the last byte; a socket stops reading while 256 KiB read wait for their
// delivery, so a peer that sends faster than its owner consumes waits in TCP). Addresses and ports here are in host
// byte order.
// Several operations come in overloads (asynchronous, with a wait), so this interface has C++ linkage.
#include <notifyhub/export.h>

#include <cstddef>
#include <cstdint>

struct em_tcp_socket_t;

// Wraps one TCP socket; the null value means no socket.
struct EM_TCP_HANDLE {
  em_tcp_socket_t* socket = nullptr;
  explicit operator bool() const { return socket != nullptr; }
  friend bool operator==(EM_TCP_HANDLE, EM_TCP_HANDLE) = default;
};

// A libuv status: 0 success, otherwise a negative libuv error code (UV_ECONNREFUSED, UV_EOF, ...).
struct em_status_t {
  int32_t code = 0;
  bool ok() const { return code == 0; }
};

// Bytes delivered to a data callback; valid only during the call.
struct em_buf_t {
  uint64_t length;
  const uint8_t* data;
};

struct em_tcp_info_t {
  uint32_t local_addr;
  uint16_t local_port;
  uint32_t remote_addr;
  uint16_t remote_port;
};

// Seconds to wait for the outcome in the synchronous overloads.
struct em_wait_t {
  uint32_t seconds;
};

using em_connection_fn = bool (*)(void* context, EM_TCP_HANDLE handle, em_status_t status, uint32_t local_addr,
                                  uint16_t local_port, uint32_t remote_addr, uint16_t remote_port);
using em_data_fn = bool (*)(void* context, EM_TCP_HANDLE handle, em_status_t status, const em_buf_t* buf);
using em_send_fn = bool (*)(void* context, EM_TCP_HANDLE handle, em_status_t status, const void* data, uint64_t size);
using em_close_fn = void (*)(void* context, EM_TCP_HANDLE handle);

// A callback and its context; the context is always the callback's first argument.
template <typename Fn>
struct em_cb_t {
  Fn fn = nullptr;
  void* context = nullptr;
};
using em_connection_cb_t = em_cb_t<em_connection_fn>;
using em_data_cb_t = em_cb_t<em_data_fn>;
using em_send_cb_t = em_cb_t<em_send_fn>;
using em_close_cb_t = em_cb_t<em_close_fn>;

// Started by InitNotifyhub and ended by FreeNotifyhub; EM_TcpFini waits until every TCP socket is closed.
bool EM_TcpInit();
void EM_TcpFini();

// A socket bound to the local address and port, or null.
NOTIFYHUB_API EM_TCP_HANDLE EM_TcpSocketBind(uint32_t addr, uint16_t port);
// Listening with the connection callback, which gets each accepted connection (then reading nothing until
// EM_TcpSocketAccept) and the listening socket's errors.
NOTIFYHUB_API bool EM_TcpSocketListen(EM_TCP_HANDLE handle, em_connection_cb_t on_connection);
// Binds and listens; null on failure (nothing is left behind).
NOTIFYHUB_API EM_TCP_HANDLE EM_TcpSocketListen(uint32_t addr, uint16_t port, em_connection_cb_t on_connection);
// Sets the callbacks of an incoming connection and starts reading; false when the work could not be posted.
NOTIFYHUB_API bool EM_TcpSocketAccept(EM_TCP_HANDLE handle, em_connection_cb_t on_connection, em_data_cb_t on_data);
// Sets the data callback and starts reading; false when the work could not be posted.
bool EM_TcpSocketReadInit(EM_TCP_HANDLE handle, em_data_cb_t on_data);

// Connects; the outcome arrives through the connection callback. Null when the work could not be posted.
NOTIFYHUB_API EM_TCP_HANDLE EM_TcpSocketConnect(uint32_t addr, uint16_t port, em_connection_cb_t on_connection,
                                                em_data_cb_t on_data);
// Waits up to the given seconds: a connected socket that reads, or null.
NOTIFYHUB_API EM_TCP_HANDLE EM_TcpSocketConnect(uint32_t addr, uint16_t port, em_connection_cb_t on_connection,
                                                em_data_cb_t on_data, em_wait_t wait);
// Connects from the given local address and port. When either is not 0 the connection callback first gets a
// "bound" notification (null handle, status 0, the actual local address and port); returning false there leaves
// the socket unconnected until its owner closes it.
EM_TCP_HANDLE EM_TcpSocketBindAndConnect(uint32_t local_addr, uint16_t local_port, uint32_t addr, uint16_t port,
                                         em_connection_cb_t on_connection, em_data_cb_t on_data);
// The same; the handle is stored through the pointer before any callback can run (null when none was made).
NOTIFYHUB_API void EM_TcpSocketBindAndConnect(EM_TCP_HANDLE* out, uint32_t local_addr, uint16_t local_port,
                                              uint32_t addr, uint16_t port, em_connection_cb_t on_connection,
                                              em_data_cb_t on_data);
EM_TCP_HANDLE EM_TcpSocketBindAndConnect(uint32_t local_addr, uint16_t local_port, uint32_t addr, uint16_t port,
                                         em_connection_cb_t on_connection, em_data_cb_t on_data, em_wait_t wait);

// Sends the bytes without copying them: they must stay valid until the send callback runs.
NOTIFYHUB_API bool EM_TcpSocketSend(EM_TCP_HANDLE handle, const void* data, uint64_t size, em_send_cb_t on_sent);
// True when all bytes were sent within the wait.
NOTIFYHUB_API bool EM_TcpSocketSend(EM_TCP_HANDLE handle, const void* data, uint64_t size, em_wait_t wait);

// Nothing to do in normal use: a delivery ends when the data callback returns. Never starts a second delivery.
void EM_TcpSocketReadDone(EM_TCP_HANDLE handle, const em_buf_t* buf);
// Reading pauses (a delivery under way still ends) until resumed; a socket that has not started reading yet
// starts paused. The owner uses it to hold a fast sender back while what it sent waits to be forwarded.
NOTIFYHUB_API void EM_TcpSocketReadPause(EM_TCP_HANDLE handle);
NOTIFYHUB_API void EM_TcpSocketReadResume(EM_TCP_HANDLE handle);
// Ends the sending side once the sends handed over before it have gone out (the peer reads the end of stream);
// reading goes on until the peer ends too or the socket is closed.
NOTIFYHUB_API void EM_TcpSocketShutdown(EM_TCP_HANDLE handle);
// Closes the connection and keeps the record until EM_TcpSocketClose.
void EM_TcpSocketStop(EM_TCP_HANDLE handle);
// Closes the connection and frees the record; the close callback runs once just before that.
NOTIFYHUB_API void EM_TcpSocketClose(EM_TCP_HANDLE handle);
NOTIFYHUB_API void EM_TcpSocketClose(EM_TCP_HANDLE handle, em_close_cb_t on_close);
// Local and remote address and port (0 where not known yet).
NOTIFYHUB_API void EM_TcpSocketInfo(EM_TCP_HANDLE handle, em_tcp_info_t* info);

// How many TCP connections one owner keeps at most: `cap`, or fewer when the process's descriptor limit is low,
// `reserved` descriptors staying for the rest of the process (half the limit when the limit is at most twice that),
// since a listener or a reconfiguration's socket that meets the limit fails.
NOTIFYHUB_API size_t EM_TcpConnectionBound(size_t cap, size_t reserved);

// "Ok" for 0, "UV_<name> - <message>" for a libuv error code, "unknown" for anything else.
NOTIFYHUB_API const char* EM_Status(em_status_t status);
