#pragma once
// The proxy engine: listening endpoints, one session per accepted client connection, the target connections a
// session opens towards servers, CONNECT tunnels, and the services the engine takes from the packet engine and
// the filter database. Socket callbacks run on the event manager's threads (connection, send and close callbacks
// on the TCP loop thread, data callbacks on its workers); every session has one lock over all its state.
#include <proxy/rules.h>

#include <ike/neighbour_types.h>
#include <notifyhub/tcp.h>

#include <cstdint>
#include <memory>
#include <string>

// What the engine asks of the packet engine and the filter database.
class ProxyDriver {
public:
  virtual ~ProxyDriver() = default;
  // The connection as the client addressed it: key {remote address, remote port, 0, 6, local address, local port,
  // 0, 6} (host order) in, the requested connection out, with the redirecting filter's handle and the connection
  // number. False when the packet engine knows nothing of the connection (a client that addresses the proxy).
  virtual bool originalInfo(uint8_t key[16], uint64_t* filterHandle, uint64_t* connection) = 0;
  // The owner reference of an active filter, the empty reference when it is gone or inactive.
  virtual lpsadb_filter_ref filterRef(uint64_t handle) = 0;
  // The filter that lets one forwarded connection pass (in clear, or through the IPsec rule when not 0); the empty
  // reference when it could not be made.
  virtual lpsadb_filter_ref createProxyFilter(const lpsadb_filter_ref& owner, uint32_t ipsecRule, uint32_t localAddress,
                                              uint16_t localPort, uint32_t remoteAddress, uint16_t remotePort,
                                              uint8_t logLevel) = 0;
  virtual void expireProxyFilter(const lpsadb_filter_ref& ref) = 0;
};

// The daemon's: the packet engine's channel and the filter database.
ProxyDriver& proxy_daemon_driver();

// Resolves a host name to its first IPv4 address (host order); may block for as long as the system resolver does.
using ProxyResolveFn = bool (*)(const std::string& name, uint32_t* address);
// The system resolver, IPv4 only.
bool proxy_system_resolve(const std::string& name, uint32_t* address);

struct ProxyEngineServices {
  ProxyDriver* driver = nullptr;
  ProxyResolveFn resolve = proxy_system_resolve;
  // A name that has not resolved by then is an unknown host.
  uint32_t resolveTimeoutSeconds = 10;
};

// Bytes waiting to be sent to one side above which the other side's reading pauses.
inline constexpr size_t kProxyReadPauseBytes = 1u << 20;

// Every session, target and tunnel holds a descriptor. Together they stay within a bound taken from the process's
// descriptor limit, less a reserve for the rest of the daemon (half the limit when it is small): past it a new
// client connection is closed at once and a new server connection fails its request, so that idle clients cannot
// take the descriptors of the daemon's other sockets.
inline constexpr size_t kProxyMaxConnections = 4096;
inline constexpr size_t kProxyReservedDescriptors = 256;
size_t proxy_connection_bound();

// A request head still being received this long after its first byte (the first head: after the session opened;
// or after the idle timeout, when shorter) gets "408 Request Timeout" and its session closes: a client that trickles
// a head, or sends nothing, keeps no session for ever. The body of a request the proxy answered itself has as long to
// arrive, else the session closes. Time in which the proxy did not read the client does not count.
inline constexpr int64_t kProxyRequestHeadSeconds = 30;

// A client connection the proxy closes after its last answer has its sending side ended first, and what the client
// still sends is read and dropped until it ends its own, for this long and this many bytes at most: a close with
// input unread resets the connection, and the reset can take the answer from the client before it was read. The
// lingering session still counts against the connection bound; an error, the idle rule and a stop close at once.
inline constexpr int64_t kProxyLingerMilliseconds = 2000;
inline constexpr size_t kProxyLingerBytes = 64u << 10;

// Starts the engine with its services and its once-a-second sweep (idle sessions, request heads, name resolutions
// and lingering client connections past their time); the event manager must run. Stopped by proxy_engine_stop, after
// every listener was stopped.
void proxy_engine_start(const ProxyEngineServices& services);
void proxy_engine_stop();

struct ProxyListener;

// A listening endpoint (address and port in host order; port 0 asks the system for one).
ProxyListener* proxy_listener_create(uint32_t address, uint16_t port);
// Frees the listener; the caller stopped it first.
void proxy_listener_destroy(ProxyListener* listener);
bool proxy_listener_bind(ProxyListener* listener);
bool proxy_listener_listen(ProxyListener* listener);
// Closes the socket and every session, lingering ones at once; a stopped listener can be bound and listened again.
void proxy_listener_stop(ProxyListener* listener);
uint32_t proxy_listener_address(const ProxyListener* listener);
uint16_t proxy_listener_port(const ProxyListener* listener);
// Appends a filter's rules to the rule set kept for its id (made when there is none); only while not listening.
void proxy_listener_add_rules(ProxyListener* listener, const LPCFG::http_filter_t& filter);
size_t proxy_listener_filter_count(const ProxyListener* listener);
// Open sessions of the listener.
size_t proxy_listener_session_count(ProxyListener* listener);

// Sessions (open or still closing) and targets of the whole engine, for tests and the monitor.
size_t proxy_live_session_count();
size_t proxy_live_target_count();
