// The IKE transport: UDP sockets per local address, TCP listeners and connections, reconfiguration.
#include <ike/transport.h>

#include <ike/ike_event.h>
#include <ike/neighbours.h>
#include <ike/tcp_stream.h>

#include <logsink/message.h>
#include <notifyhub/notifyhub.h>
#include <notifyhub/tcp.h>
#include <notifyhub/udp.h>
#include <optstore/listener.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

namespace {

constexpr uint8_t UDP = 17;
constexpr uint8_t TCP = 6;
constexpr uint32_t MODE_STOP = 0;
constexpr uint32_t MODE_CHANGE_CONFIG = 3;
constexpr uint32_t MODE_CHANGE_PORTS = 4;
constexpr uint32_t MODE_CHANGE_IP = 5;
constexpr uint32_t MODE_NO_IP = 6;

// Ports held on every address while client-only sockets take system-chosen ports, so that none of them is
// handed out.
constexpr uint16_t RESERVED_PORTS[] = {500, 4500, 848};

using PairKey = std::pair<IkeEndpoint, IkeEndpoint>;  // local, remote

struct TcpConnection {
  // Names this connection among every one the transport made: a peer that connects again may come back on the same
  // endpoints (after a reset there is no TIME_WAIT), and what was held or lost must not be taken for the new one.
  const uint64_t serial;
  EM_TCP_HANDLE handle;
  std::atomic<bool> established{false};
  uint64_t sa = 0;
  IkeEndpoint local{0, 0, TCP};
  IkeEndpoint remote{0, 0, TCP};
  IkeTcpStreamReader reader;
  // Held by the data callback while it reads; the tick only peeks.
  std::mutex readLock;
  std::atomic<uint16_t> holds{0};
  // Those of the holds that established IKE SAs have: only an authenticated peer's connection is spared the limits.
  // Changed under the shared table lock and the unheld lock, or the exclusive table lock.
  std::atomic<uint16_t> trusted{0};
  // Ticks since the connection joined the table or an IKE SA last took hold of it: what makes an unheld one an
  // orphan, whatever the peer sends (keep-alives alone keep nothing open).
  std::atomic<uint32_t> unheld{0};
  // Frame bytes given to the event manager and not yet sent.
  std::atomic<uint64_t> queued{0};
  bool incoming = false;  // accepted from a listener; set before the connection is entered
  std::atomic<bool> closing{false};

  TcpConnection(IkeTcpStreamReader::State initial, uint64_t number) : serial(number), reader(initial) {}
};

struct Listener {
  EM_TCP_HANDLE handle;
  IkeEndpoint endpoint;
  // Names this listener among every one the transport opened, for its removal after a failure: the record may be
  // gone by the time the removal runs, and a later listener of the endpoint is not the one that failed.
  uint64_t serial = 0;
  // Set at the first failure report: its removal is posted once, however often the accept fails meanwhile.
  std::atomic<bool> failed{false};
};

struct Transport {
  std::shared_mutex tableLock;
  std::vector<uint32_t> addresses;
  std::map<IkeEndpoint, int32_t> udp;
  uint16_t ikePort = 0;
  uint16_t nattPort = 0;
  std::map<PairKey, TcpConnection*> connections;
  // The incoming connections of the table that no established IKE SA uses, by serial (oldest first), in all and per
  // remote address: who goes when a limit is reached. A half-open SA's hold does not count: one IKE_SA_INIT costs
  // the peer nothing, and would otherwise buy a connection that no limit reaches. An incoming connection enters the
  // index as it is made and comes back, with its own age, only when the last established SA lets go of it while
  // half-open ones still hold it. Changed under the exclusive table lock, or under the shared one and the unheld lock
  // (an established SA's first hold).
  std::mutex unheldLock;
  std::map<uint64_t, TcpConnection*> unheldAll;
  std::map<uint32_t, std::map<uint64_t, TcpConnection*>> unheldFrom;

  std::shared_mutex listenerLock;
  std::map<IkeEndpoint, Listener*> listeners;

  std::mutex pendingLock;
  std::set<TcpConnection*> pending;

  std::atomic<uint64_t> lastSerial{0};

  std::atomic<bool> started{false};
  std::atomic<IkeDatagramSink> sink{nullptr};

  std::mutex configLock;
  std::shared_ptr<const IkeTransportConfig> config = std::make_shared<IkeTransportConfig>();

  // Modes asked of the reconfiguration timer and not yet run.
  std::mutex reconfigLock;
  std::deque<uint32_t> modes;
};

Transport g;

std::shared_ptr<const IkeTransportConfig> config() {
  std::lock_guard<std::mutex> guard(g.configLock);
  return g.config;
}

IkeEndpointRecord record_of(const IkeEndpoint& e) { return IkeEndpointRecord{e.address, e.port, e.protocol, 0}; }
IkeEndpoint endpoint_of(const IkeEndpointRecord& r) { return IkeEndpoint{r.address, r.port, r.protocol}; }

std::string address_text(uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, a >> 16 & 0xFF, a >> 8 & 0xFF, a & 0xFF);
  return text;
}

std::string endpoint_text(const IkeEndpoint& e) { return address_text(e.address) + ":" + std::to_string(e.port); }

// Writes the message to the event log (as the IKE engine's, without SA) and to the observer.
__attribute__((format(printf, 2, 3))) void emit(uint16_t id, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const auto cfg = config();
  if (cfg->observer) cfg->observer(id, text);
}

void log_set(const char* kind, uint32_t index, const IkeEndpoint& e) {
  const std::string address = address_text(e.address);
  TLogMessage(37).text(kind).u32(index).text(address).u32(e.port);
  emit(37, "Set %s socket [%u] on IP address %s:%u", kind, index, address.c_str(), e.port);
}

void log_del(const char* kind, uint32_t index, const IkeEndpoint& e) {
  const std::string address = address_text(e.address);
  TLogMessage(38).text(kind).u32(index).text(address).u32(e.port);
  emit(38, "Del %s socket [%u] for IP address %s:%u", kind, index, address.c_str(), e.port);
}

void log_failed(const char* kind, const IkeEndpoint& e, int32_t code) {
  const std::string address = address_text(e.address);
  TLogMessage(39).text(kind).text(address).u32(e.port).i32(code);
  emit(39, "Failed to set %s socket on IP address %s:%u. Error code %d", kind, address.c_str(), e.port, code);
}

// A socket or listener that did not open, logged and reported; `error` is its errno, 0 when unknown.
void open_failed(const char* kind, const IkeEndpoint& e, int32_t code, int error) {
  log_failed(kind, e, code);
  const auto cfg = config();
  if (!cfg->failed) return;
  std::string text = std::string("Failed to set ") + kind + " socket on IP address " + endpoint_text(e);
  if (error != 0) text += std::string(": ") + std::strerror(error);
  cfg->failed(text);
}

bool tcp_logging() {
  const auto cfg = config();
  return !cfg->logLevel || cfg->logLevel() > 0;
}

// Messages 133 to 135 and 137: two endpoints and, except 137, a text.
void log_tcp(uint16_t id, const IkeEndpoint& local, const IkeEndpoint& remote, const char* why) {
  if (!tcp_logging()) return;
  const std::string l = endpoint_text(local), r = endpoint_text(remote);
  static const char* const events[] = {"New TCP connection established", "TCP connection closed",
                                       "Broken TCP connection closed"};
  if (id == 137) {
    TLogMessage(id).text(l).text(r);
    emit(id, "Failed to send message using TCP: %s->%s", l.c_str(), r.c_str());
    return;
  }
  TLogMessage(id).text(l).text(r).text(why);
  emit(id, "%s: %s->%s (%s)", events[id - 133], l.c_str(), r.c_str(), why);
}

// ---- Settings -----------------------------------------------------------------------------------------------

bool client_only() { return ZOZIDUV::server.IKE.IKE_CLIENT.get(); }
uint16_t setting_ike_port() { return ZOZIDUV::server.IKE.IKE_PORT.get(); }
uint16_t setting_natt_port() { return ZOZIDUV::server.IKE.NATT_PORT.get(); }
uint32_t setting_tcp_mode() { return static_cast<uint32_t>(ZOZIDUV::server.IKE.IKETCP_ENABLED.get()); }
uint16_t setting_tcp_port() { return ZOZIDUV::server.IKE.IKETCP_PORT.get(); }

// ---- Posting to the engine ----------------------------------------------------------------------------------

struct Posted {
  std::function<void()> run;
};

void run_posted(em_call_t* call) {
  std::unique_ptr<Posted> posted(static_cast<Posted*>(call->data));
  if (call->stop == 0) posted->run();
}

void post(std::function<void()> run) { EM_AsyncCall(run_posted, new Posted{std::move(run)}); }

void post_connected(uint64_t sa, const IkeEndpoint& local, const IkeEndpoint& remote) {
  const auto cfg = config();
  if (!cfg->tcpConnected) return;
  post([cfg, sa, l = record_of(local), r = record_of(remote)] { cfg->tcpConnected(sa, l, r); });
}

// Posted once per connection, by whoever took it out of the table.
void post_lost(const TcpConnection* c) {
  const auto cfg = config();
  if (!cfg->tcpLost) return;
  post([cfg, l = record_of(c->local), r = record_of(c->remote)] { cfg->tcpLost(l, r); });
}

// ---- UDP ----------------------------------------------------------------------------------------------------

void udp_receive(em_call_t* call) {
  auto* packet = static_cast<em_udp_packet_t*>(call->data);
  const IkeDatagramSink sink = g.sink.load(std::memory_order_acquire);
  if (call->stop != 0 || sink == nullptr) {
    EM_FreeData(packet->data);
    return;
  }
  const IkeEndpointRecord peer{ntohl(packet->remote_addr), ntohs(packet->remote_port), UDP, 0};
  const IkeEndpointRecord local{ntohl(packet->local_addr), ntohs(packet->local_port), UDP, 0};
  sink(peer, local, packet->data, packet->length);
}

// Opens one IKE socket; port 0 asks the system, whose choice comes back through the endpoint.
int32_t open_udp(IkeEndpoint& e, bool natt) {
  const int32_t index = EM_SocketAddUdp(htonl(e.address), htons(e.port), udp_receive, natt ? 1 : 0);
  if (index < 0) {
    open_failed("UDP", e, index, index == EM_UDP_ERR_BIND ? errno : 0);
    return index;
  }
  if (index == 0) return index;  // the event manager is stopping
  if (e.port == 0) {
    uint16_t port = 0;
    if (EM_GetLocalAddrPort(index, nullptr, &port) == 0) e.port = ntohs(port);
  }
  log_set("UDP", static_cast<uint32_t>(index), e);
  return index;
}

// ---- TCP connections ----------------------------------------------------------------------------------------

void free_connection(void* context, EM_TCP_HANDLE) { delete static_cast<TcpConnection*>(context); }

// Closes once; the record goes when the event manager lets go of the socket.
void close_connection(TcpConnection* c) {
  if (c->closing.exchange(true)) return;
  if (c->handle)
    EM_TcpSocketClose(c->handle, em_close_cb_t{free_connection, c});
  else
    delete c;
}

// Takes the connection out of the unheld index, when it is there; exclusive table lock held, or the shared one and
// the unheld lock.
void forget_unheld_locked(const TcpConnection* c) {
  if (!c->incoming || g.unheldAll.erase(c->serial) == 0) return;
  const auto from = g.unheldFrom.find(c->remote.address);
  if (from == g.unheldFrom.end()) return;
  from->second.erase(c->serial);
  if (from->second.empty()) g.unheldFrom.erase(from);
}

// Takes the connection out of the table when it is still there; exclusive table lock held.
bool remove_locked(TcpConnection* c) {
  const auto it = g.connections.find(PairKey{c->local, c->remote});
  if (it == g.connections.end() || it->second != c) return false;
  g.connections.erase(it);
  forget_unheld_locked(c);
  return true;
}

bool remove_connection(TcpConnection* c) {
  std::unique_lock<std::shared_mutex> lock(g.tableLock);
  return remove_locked(c);
}

// The bound on the whole table: each connection costs a descriptor, and the listeners, the reconfiguration's
// sockets and the rest of the daemon need theirs.
size_t connection_bound() { return EM_TcpConnectionBound(kIkeTcpMaxConnections, kIkeTcpReservedDescriptors); }

// Takes an incoming connection that no established IKE SA uses out of the table for a newcomer and marks it
// closing, so that nothing it still sends is read; exclusive table lock held.
TcpConnection* displace_locked(TcpConnection* c) {
  g.connections.erase(PairKey{c->local, c->remote});
  forget_unheld_locked(c);
  c->closing.store(true);
  return c;
}

// Closes a connection already taken out of the table and marked closing.
void close_marked(TcpConnection* c) {
  if (c->handle)
    EM_TcpSocketClose(c->handle, em_close_cb_t{free_connection, c});
  else
    delete c;
}

// Enters the connection; false (and nothing entered) when the pair has one already, every connection of a full
// table is one an established SA uses or an outgoing one, or the transport stopped. A limit reached closes the
// connection unheld the longest to make room.
bool enter_connection(TcpConnection* c) {
  const size_t bound = connection_bound();
  std::vector<TcpConnection*> displaced;
  {
    std::unique_lock<std::shared_mutex> lock(g.tableLock);
    if (!g.started.load()) return false;
    const PairKey key{c->local, c->remote};
    if (g.connections.count(key) != 0) return false;
    // Established SAs' and outgoing connections are never displaced: when they fill the table the newcomer goes.
    if (g.connections.size() - g.unheldAll.size() >= bound) return false;
    if (c->incoming) {
      const auto from = g.unheldFrom.find(c->remote.address);
      if (from != g.unheldFrom.end() && from->second.size() >= kIkeTcpMaxIncomingPerAddress)
        displaced.push_back(displace_locked(from->second.begin()->second));
      if (g.unheldAll.size() >= kIkeTcpMaxIncoming) displaced.push_back(displace_locked(g.unheldAll.begin()->second));
    }
    while (g.connections.size() >= bound) displaced.push_back(displace_locked(g.unheldAll.begin()->second));
    g.connections.emplace(key, c);
    if (c->incoming) {
      g.unheldAll.emplace(c->serial, c);
      g.unheldFrom[c->remote.address].emplace(c->serial, c);
    }
  }
  for (TcpConnection* d : displaced) {
    log_tcp(135, d->local, d->remote, "orphan");
    // Half-open SAs on it must not go on with a connection that is gone.
    if (d->holds.load() != 0) post_lost(d);
    close_marked(d);
  }
  return true;
}

struct Delivery {
  TcpConnection* connection;
  IkeDatagramSink sink;
  std::shared_ptr<const IkeTransportConfig> config;
};

void deliver_message(void* context, uint8_t* message, uint16_t length) {
  auto* d = static_cast<Delivery*>(context);
  const IkeEndpoint& local = d->connection->local;
  const IkeEndpoint& remote = d->connection->remote;
  if (ike_tcp_message_is_ike(message, length)) {
    if (d->sink != nullptr) {
      d->sink(record_of(remote), record_of(local), message, length);
      return;
    }
  } else if (d->config->esp && length <= IKE_TCP_MAX_ESP) {
    uint8_t header[20];
    ike_tcp_esp_header(header, remote.address, local.address, length);
    d->config->esp(header, sizeof header, message, length);
  }
  EM_FreeData(message);
}

void connection_broken(TcpConnection* c, const char* why) {
  const bool removed = remove_connection(c);
  log_tcp(135, c->local, c->remote, why);
  if (!removed) return;
  if (c->holds.load() != 0) post_lost(c);
  close_connection(c);
}

bool on_data(void* context, EM_TCP_HANDLE, em_status_t status, const em_buf_t* buf) {
  auto* c = static_cast<TcpConnection*>(context);
  if (c->closing.load() || !status.ok() || buf == nullptr) return true;
  const char* error;
  {
    Delivery d{c, g.sink.load(std::memory_order_acquire), config()};
    std::lock_guard<std::mutex> guard(c->readLock);
    error = c->reader.read(buf->data, buf->length, deliver_message, &d);
  }
  if (error != nullptr) connection_broken(c, error);
  return true;
}

bool on_sent(void* context, EM_TCP_HANDLE, em_status_t status, const void* data, uint64_t size) {
  auto* c = static_cast<TcpConnection*>(context);
  const bool prefix = data == IKE_TCP_PREFIX;
  if (!prefix) c->queued.fetch_sub(size);
  if (status.ok()) {
    if (prefix)
      post_connected(c->sa, c->local, c->remote);
    else
      delete[] static_cast<const uint8_t*>(data);
    return true;
  }
  const bool removed = remove_connection(c);
  log_tcp(137, c->local, c->remote, nullptr);
  log_tcp(134, c->local, c->remote, "active");
  if (prefix) post_connected(c->sa, IkeEndpoint{0, 0, TCP}, c->remote);
  if (removed) close_connection(c);
  if (!prefix) delete[] static_cast<const uint8_t*>(data);
  return true;
}

bool take_pending(TcpConnection* c) {
  std::lock_guard<std::mutex> guard(g.pendingLock);
  return g.pending.erase(c) != 0;
}

bool on_status(void* context, EM_TCP_HANDLE handle, em_status_t status, uint32_t local_addr, uint16_t local_port,
               uint32_t, uint16_t) {
  auto* c = static_cast<TcpConnection*>(context);
  if (!handle) return true;  // the bound notice of an outgoing connection
  if (status.ok()) {
    if (c->established.exchange(true)) return true;
    c->local = IkeEndpoint{local_addr, local_port, TCP};
    log_tcp(133, c->local, c->remote, "active");
    if (!take_pending(c)) return true;
    if (!enter_connection(c)) {
      post_connected(c->sa, IkeEndpoint{0, 0, TCP}, c->remote);
      close_connection(c);
      return true;
    }
    EM_TcpSocketSend(c->handle, IKE_TCP_PREFIX, sizeof IKE_TCP_PREFIX, em_send_cb_t{on_sent, c});
    return true;
  }
  if (!c->established.load()) {
    if (!take_pending(c)) return true;
    if (tcp_logging()) {
      const std::string r = endpoint_text(c->remote);
      const char* why = EM_Status(status);
      TLogMessage(136).text(r).text(why);
      emit(136, "Failed to establish TCP connection with host %s (%s)", r.c_str(), why);
    }
    post_connected(c->sa, IkeEndpoint{0, 0, TCP}, c->remote);
    close_connection(c);
    return true;
  }
  // Not in the table any more: whoever took it out has reported it.
  if (!remove_connection(c)) return true;
  log_tcp(134, c->local, c->remote, "passive");
  if (c->holds.load() != 0) post_lost(c);
  close_connection(c);
  return true;
}

void free_listener(void* context, EM_TCP_HANDLE) { delete static_cast<Listener*>(context); }

// Removes a failed listener, when the table still has it; the next reconfiguration that wants it opens it again.
// Only the table's record is read: the failed one may have been closed and freed since.
void drop_listener(const IkeEndpoint& endpoint, uint64_t serial) {
  std::unique_lock<std::shared_mutex> lock(g.listenerLock);
  const auto it = g.listeners.find(endpoint);
  if (it == g.listeners.end() || it->second->serial != serial) return;
  Listener* l = it->second;
  g.listeners.erase(it);
  log_del("TCP", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(l->handle.socket)), l->endpoint);
  EM_TcpSocketClose(l->handle, em_close_cb_t{free_listener, l});
}

bool on_incoming(void* context, EM_TCP_HANDLE handle, em_status_t status, uint32_t local_addr, uint16_t local_port,
                 uint32_t remote_addr, uint16_t remote_port) {
  auto* l = static_cast<Listener*>(context);
  if (!handle) return true;
  if (!status.ok() || handle == l->handle) {
    // The record lives while its own callback runs; a failing accept reports again and again until it is closed.
    if (!l->failed.exchange(true)) post([e = l->endpoint, serial = l->serial] { drop_listener(e, serial); });
    return true;
  }
  auto* c = new TcpConnection(IkeTcpStreamReader::AWAIT_PREFIX, g.lastSerial.fetch_add(1) + 1);
  c->handle = handle;
  c->incoming = true;
  c->established.store(true);
  c->local = IkeEndpoint{local_addr, local_port, TCP};
  c->remote = IkeEndpoint{remote_addr, remote_port, TCP};
  // A second connection of a pair, or one for a table full of connections that stay, goes at once and silently.
  if (!enter_connection(c)) {
    close_connection(c);
    return true;
  }
  if (!EM_TcpSocketAccept(handle, em_connection_cb_t{on_status, c}, em_data_cb_t{on_data, c})) {
    if (remove_connection(c)) close_connection(c);
    return true;
  }
  log_tcp(133, c->local, c->remote, "passive");
  return true;
}

void tcp_tick(em_call_t* call) {
  if (call != nullptr && call->stop != 0) return;
  ike_transport_tcp_tick();
}

void close_all_connections() {
  std::vector<TcpConnection*> all;
  {
    std::unique_lock<std::shared_mutex> lock(g.tableLock);
    for (auto& [key, c] : g.connections) all.push_back(c);
    g.connections.clear();
    g.unheldAll.clear();
    g.unheldFrom.clear();
  }
  {
    std::lock_guard<std::mutex> guard(g.pendingLock);
    all.insert(all.end(), g.pending.begin(), g.pending.end());
    g.pending.clear();
  }
  for (TcpConnection* c : all) close_connection(c);
}

// ---- Reconfiguration timer ----------------------------------------------------------------------------------

void reconfigure_timer(em_call_t* call) {
  if (call != nullptr && call->stop != 0) return;
  std::deque<uint32_t> modes;
  {
    std::lock_guard<std::mutex> guard(g.reconfigLock);
    modes.swap(g.modes);
  }
  for (uint32_t mode : modes) {
    if (!g.started.load()) return;
    const uint32_t asked = mode;
    const bool changed = ike_transport_reconfigure(mode);
    // ChangeConfig changes no socket but must still clear (IKEv2 switched off, say).
    if (changed || asked == MODE_CHANGE_CONFIG) {
      const auto cfg = config();
      if (cfg->clear) cfg->clear(mode);
    }
  }
}

}  // namespace

// ---- Reconfiguration ----------------------------------------------------------------------------------------

bool ike_transport_reconfigure(uint32_t& mode) {
  const bool client = client_only();
  const auto cfg = config();
  std::set<IkeEndpoint> wanted;
  bool build = true;
  switch (mode) {
    case MODE_STOP:
      build = false;
      break;
    case MODE_CHANGE_IP: {
      std::vector<uint32_t> now;
      if (cfg->addresses) cfg->addresses(now);
      {
        std::unique_lock<std::shared_mutex> lock(g.tableLock);
        if (now == g.addresses) return false;
        g.addresses = now;
      }
      if (now.empty()) mode = MODE_NO_IP;
      break;
    }
    case MODE_CHANGE_PORTS:
      break;
    default:
      if (cfg->refreshFilters) cfg->refreshFilters();
      return false;
  }
  if (mode != MODE_STOP) {
    TLogMessage message(36);
    emit(36, "Initializing IKE sockets");
  }
  if (client) build = false;

  std::vector<uint32_t> addresses;
  {
    std::shared_lock<std::shared_mutex> lock(g.tableLock);
    addresses = g.addresses;
  }
  if (build && mode != MODE_STOP) {
    const uint16_t ike = setting_ike_port();
    const uint16_t natt = setting_natt_port();
    {
      std::unique_lock<std::shared_mutex> lock(g.tableLock);
      g.ikePort = ike;
      g.nattPort = natt;
    }
    const uint32_t tcp_mode = setting_tcp_mode();
    const uint16_t tcp_port = setting_tcp_port();
    for (uint32_t a : addresses) {
      wanted.insert(IkeEndpoint{a, ike, UDP});
      wanted.insert(IkeEndpoint{a, natt, UDP});
      if (tcp_mode != 0) wanted.insert(IkeEndpoint{a, tcp_port, TCP});
    }
  }

  bool changed = false;
  {
    std::unique_lock<std::shared_mutex> lock(g.tableLock);
    for (auto it = g.udp.begin(); it != g.udp.end();) {
      if (wanted.count(it->first) != 0) {
        ++it;
        continue;
      }
      if (it->second >= 0) {
        log_del("UDP", static_cast<uint32_t>(it->second), it->first);
        EM_SocketDel(it->second);
      }
      it = g.udp.erase(it);
      changed = true;
    }
    if (!client || mode == MODE_STOP) {
      const uint16_t natt = setting_natt_port();
      for (const IkeEndpoint& e : wanted) {
        if (e.protocol != UDP || g.udp.count(e) != 0) continue;
        IkeEndpoint opened = e;
        g.udp[e] = open_udp(opened, e.port == natt);
        changed = true;
      }
      if (mode == MODE_STOP) {
        g.ikePort = 0;
        g.nattPort = 0;
      }
    } else {
      g.ikePort = 0;
      g.nattPort = 0;
      for (uint32_t a : addresses) {
        int32_t held[std::size(RESERVED_PORTS)];
        for (size_t i = 0; i < std::size(RESERVED_PORTS); ++i)
          held[i] = EM_SocketAddUdp(htonl(a), htons(RESERVED_PORTS[i]), nullptr, 0);
        IkeEndpoint ike{a, g.ikePort, UDP};
        const int32_t ike_index = open_udp(ike, false);
        g.udp[ike] = ike_index;
        if (g.ikePort == 0 && ike_index > 0) g.ikePort = ike.port;
        IkeEndpoint natt{a, g.nattPort, UDP};
        const int32_t natt_index = open_udp(natt, true);
        g.udp[natt] = natt_index;
        if (g.nattPort == 0 && natt_index > 0) g.nattPort = natt.port;
        for (int32_t index : held)
          if (index > 0) EM_SocketDel(index);
        changed = true;
      }
    }
  }

  {
    std::unique_lock<std::shared_mutex> lock(g.listenerLock);
    for (auto it = g.listeners.begin(); it != g.listeners.end();) {
      if (wanted.count(it->first) != 0) {
        ++it;
        continue;
      }
      Listener* l = it->second;
      log_del("TCP", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(l->handle.socket)), l->endpoint);
      EM_TcpSocketClose(l->handle, em_close_cb_t{free_listener, l});
      it = g.listeners.erase(it);
      changed = true;
    }
    if (!client) {
      for (const IkeEndpoint& e : wanted) {
        if (e.protocol != TCP || g.listeners.count(e) != 0) continue;
        auto* l = new Listener{EM_TCP_HANDLE{}, e};
        l->serial = g.lastSerial.fetch_add(1) + 1;
        l->handle = EM_TcpSocketBind(e.address, e.port);
        if (!l->handle || !EM_TcpSocketListen(l->handle, em_connection_cb_t{on_incoming, l})) {
          if (l->handle)
            EM_TcpSocketClose(l->handle, em_close_cb_t{free_listener, l});
          else
            delete l;
          open_failed("TCP", e, -1, 0);
          continue;
        }
        g.listeners[e] = l;
        log_set("TCP", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(l->handle.socket)), e);
        changed = true;
      }
    }
  }
  if (cfg->refreshFilters) cfg->refreshFilters();
  return changed;
}

// ---- Start and stop -----------------------------------------------------------------------------------------

void ike_transport_start(IkeTransportConfig cfg) {
  {
    std::lock_guard<std::mutex> guard(g.configLock);
    g.sink.store(cfg.deliver, std::memory_order_release);
    g.config = std::make_shared<const IkeTransportConfig>(std::move(cfg));
  }
  {
    std::unique_lock<std::shared_mutex> lock(g.tableLock);
    g.addresses.clear();
  }
  EM_SetTimer(EM_TIMER_FIXED_RATE, 1, tcp_tick, 0);
  g.started.store(true);
  uint32_t mode = MODE_CHANGE_IP;
  ike_transport_reconfigure(mode);
}

void ike_transport_stop() {
  if (!g.started.exchange(false)) return;
  EM_DelTimer(reconfigure_timer);
  {
    std::lock_guard<std::mutex> guard(g.reconfigLock);
    g.modes.clear();
  }
  uint32_t mode = MODE_STOP;
  ike_transport_reconfigure(mode);
  EM_DelTimer(tcp_tick);
  close_all_connections();
  std::unique_lock<std::shared_mutex> lock(g.tableLock);
  g.addresses.clear();
}

bool ike_transport_running() { return g.started.load(); }

bool ike_transport_reachable() {
  std::shared_lock<std::shared_mutex> lock(g.tableLock);
  if (g.addresses.empty()) return true;
  for (const auto& [e, index] : g.udp)
    if (index > 0) return true;
  return false;
}

void ike_transport_schedule_reconfigure(uint32_t mode, uint32_t delay_seconds) {
  if (!g.started.load()) return;
  {
    std::lock_guard<std::mutex> guard(g.reconfigLock);
    if (g.modes.empty() || g.modes.back() != mode) g.modes.push_back(mode);
  }
  EM_SetTimer(EM_TIMER_ONCE, delay_seconds, reconfigure_timer, mode);
}

void ike_transport_ports_in_use(uint16_t& ike, uint16_t& natt) {
  std::shared_lock<std::shared_mutex> lock(g.tableLock);
  ike = g.ikePort;
  natt = g.nattPort;
}

std::vector<IkeEndpointRecord> ike_transport_udp_endpoints() {
  std::vector<IkeEndpointRecord> out;
  std::shared_lock<std::shared_mutex> lock(g.tableLock);
  for (const auto& [e, index] : g.udp)
    if (index > 0) out.push_back(record_of(e));
  return out;
}

std::vector<IkeEndpointRecord> ike_transport_tcp_listeners() {
  std::vector<IkeEndpointRecord> out;
  std::shared_lock<std::shared_mutex> lock(g.listenerLock);
  for (const auto& [e, l] : g.listeners) out.push_back(record_of(e));
  return out;
}

size_t ike_transport_tcp_connection_count() {
  std::shared_lock<std::shared_mutex> lock(g.tableLock);
  return g.connections.size();
}

void ike_transport_tcp_tick() {
  const uint32_t receive_timeout = ZOZIDUV::server.IKE.IKETCP_RECV_TIMEOUT.get();
  const uint32_t idle_timeout = ZOZIDUV::server.IKE.IKETCP_IDLE_TIMEOUT.get();
  std::vector<std::pair<TcpConnection*, bool>> chosen;  // connection, timed out (else orphan)
  {
    std::unique_lock<std::shared_mutex> lock(g.tableLock);
    for (auto it = g.connections.begin(); it != g.connections.end();) {
      TcpConnection* c = it->second;
      const uint32_t idle = c->reader.idle.fetch_add(1) + 1;
      const uint32_t unheld = c->unheld.fetch_add(1) + 1;
      // A connection being read right now is not stalled.
      bool inside = false;
      if (c->readLock.try_lock()) {
        inside = c->reader.insideMessage();
        c->readLock.unlock();
      }
      int verdict = 0;
      if (inside && idle > receive_timeout)
        verdict = 1;
      else if (c->holds.load() == 0 && unheld > idle_timeout)
        verdict = 2;
      if (verdict == 0) {
        ++it;
        continue;
      }
      c->closing.store(true);
      chosen.emplace_back(c, verdict == 1);
      forget_unheld_locked(c);
      it = g.connections.erase(it);
    }
  }
  for (auto& [c, timed_out] : chosen) {
    log_tcp(135, c->local, c->remote, timed_out ? "receive timeout" : "orphan");
    if (timed_out) post_lost(c);
    // Marked closing above so that no data is read any more; close it now.
    close_marked(c);
  }
}

// ---- The engine's transport operations ----------------------------------------------------------------------

namespace {

// The engine's transport operations on the process's one transport.
class DaemonTransport final : public IkeTransportOps {
public:
  uint64_t ike_transport_tcp_hold_op(const IkeEndpointRecord& local, const IkeEndpointRecord& peer) override;
  bool ike_transport_tcp_established_op(const IkeEndpointRecord& local, const IkeEndpointRecord& peer,
                                        uint64_t connection) override;
  void ike_transport_tcp_release_op(const IkeEndpointRecord& local, const IkeEndpointRecord& peer, uint64_t connection,
                                    bool only_if_unused, bool established) override;
  uint64_t ike_transport_tcp_connection_op(const IkeEndpointRecord& local, const IkeEndpointRecord& peer) override;
  bool ike_transport_send_op(const IkeEndpointRecord& remote, const IkeEndpointRecord& local, const uint8_t* bytes,
                             uint16_t length) override;
  void ike_transport_tcp_connect_op(uint64_t sa, const IkeEndpointRecord& remote, uint32_t local_address) override;
  bool ike_transport_pick_local_endpoint_op(const IkeEndpointRecord& remote, IkeEndpointRecord& local,
                                            bool* unreachable) override;
  bool ike_transport_has_endpoint_op(const IkeEndpointRecord& local, const IkeEndpointRecord& remote) override;
};

}  // namespace

IkeTransportOps& ike_transport_ops() {
  static DaemonTransport instance;
  return instance;
}

uint64_t DaemonTransport::ike_transport_tcp_hold_op(const IkeEndpointRecord& local, const IkeEndpointRecord& peer) {
  if (local.protocol != TCP) return 0;
  std::shared_lock<std::shared_mutex> lock(g.tableLock);
  const auto it = g.connections.find(PairKey{endpoint_of(local), endpoint_of(peer)});
  if (it == g.connections.end()) return 0;
  // Not an orphan while held; still one a newcomer may push out until an established SA uses it.
  it->second->holds.fetch_add(1);
  it->second->unheld.store(0);
  return it->second->serial;
}

bool DaemonTransport::ike_transport_tcp_established_op(const IkeEndpointRecord& local, const IkeEndpointRecord& peer,
                                                       uint64_t connection) {
  if (local.protocol != TCP) return false;
  std::shared_lock<std::shared_mutex> lock(g.tableLock);
  const auto it = g.connections.find(PairKey{endpoint_of(local), endpoint_of(peer)});
  if (it == g.connections.end() || it->second->serial != connection) return false;
  std::lock_guard<std::mutex> guard(g.unheldLock);
  // An authenticated peer's from now on: no newcomer may push it out.
  if (it->second->trusted.fetch_add(1) == 0) forget_unheld_locked(it->second);
  return true;
}

uint64_t DaemonTransport::ike_transport_tcp_connection_op(const IkeEndpointRecord& local,
                                                          const IkeEndpointRecord& peer) {
  if (local.protocol != TCP) return 0;
  std::shared_lock<std::shared_mutex> lock(g.tableLock);
  const auto it = g.connections.find(PairKey{endpoint_of(local), endpoint_of(peer)});
  return it == g.connections.end() ? 0 : it->second->serial;
}

void DaemonTransport::ike_transport_tcp_release_op(const IkeEndpointRecord& local, const IkeEndpointRecord& peer,
                                                   uint64_t connection, bool only_if_unused, bool established) {
  if (local.protocol != TCP) return;
  TcpConnection* closed = nullptr;
  {
    std::unique_lock<std::shared_mutex> lock(g.tableLock);
    const auto it = g.connections.find(PairKey{endpoint_of(local), endpoint_of(peer)});
    if (it == g.connections.end()) return;
    TcpConnection* c = it->second;
    // A hold of a connection that is gone says nothing about a later one on the same endpoints.
    if (!only_if_unused && c->serial != connection) return;
    const uint16_t holds = c->holds.load();
    if (only_if_unused ? holds != 0 : holds > 1) {
      if (only_if_unused) return;
      c->holds.fetch_sub(1);
      // Only half-open SAs left on it: it is one of the unheld again, as old as it is.
      if (established && c->trusted.load() != 0 && c->trusted.fetch_sub(1) == 1 && c->incoming) {
        g.unheldAll.emplace(c->serial, c);
        g.unheldFrom[c->remote.address].emplace(c->serial, c);
      }
      return;
    }
    g.connections.erase(it);
    forget_unheld_locked(c);
    closed = c;
  }
  log_tcp(134, closed->local, closed->remote, "active");
  close_connection(closed);
}

bool DaemonTransport::ike_transport_send_op(const IkeEndpointRecord& remote, const IkeEndpointRecord& local,
                                            const uint8_t* bytes, uint16_t length) {
  if (remote.protocol != TCP) {
    std::shared_lock<std::shared_mutex> lock(g.tableLock);
    const auto it = g.udp.find(IkeEndpoint{local.address, local.port, UDP});
    if (it == g.udp.end() || it->second <= 0) return false;
    return EM_SocketSendTo(it->second, htonl(remote.address), htons(remote.port), bytes, length) == 1;
  }
  // The u16 length field counts itself: 65534 and 65535 bytes do not fit; dropped, as a lost datagram would be.
  if (length > IKE_TCP_MAX_MESSAGE) return true;
  std::shared_lock<std::shared_mutex> lock(g.tableLock);
  const auto it = g.connections.find(PairKey{endpoint_of(local), endpoint_of(remote)});
  if (it == g.connections.end()) return false;
  TcpConnection* c = it->second;
  const uint32_t size = static_cast<uint32_t>(length) + 2;
  // A peer that stops reading must not make us keep every frame for it: past the limit a frame is dropped, as a
  // lost datagram would be (IKE retransmits, ESP copes).
  if (c->queued.fetch_add(size) + size > kIkeTcpMaxQueuedBytes) {
    c->queued.fetch_sub(size);
    return true;
  }
  auto* frame = new uint8_t[size];
  frame[0] = static_cast<uint8_t>(size >> 8);
  frame[1] = static_cast<uint8_t>(size);
  if (length != 0) std::memcpy(frame + 2, bytes, length);
  if (!EM_TcpSocketSend(c->handle, frame, size, em_send_cb_t{on_sent, c})) {
    c->queued.fetch_sub(size);
    delete[] frame;
    return false;
  }
  return true;
}

void DaemonTransport::ike_transport_tcp_connect_op(uint64_t sa, const IkeEndpointRecord& remote,
                                                   uint32_t local_address) {
  auto* c = new TcpConnection(IkeTcpStreamReader::READ_LENGTH, g.lastSerial.fetch_add(1) + 1);
  c->sa = sa;
  c->local = IkeEndpoint{local_address, 0, TCP};
  c->remote = IkeEndpoint{remote.address, remote.port, TCP};
  std::lock_guard<std::mutex> guard(g.pendingLock);
  if (!g.started.load()) {
    post_connected(sa, IkeEndpoint{0, 0, TCP}, c->remote);
    delete c;
    return;
  }
  g.pending.insert(c);
  EM_TcpSocketBindAndConnect(&c->handle, local_address, 0, remote.address, remote.port,
                             em_connection_cb_t{on_status, c}, em_data_cb_t{on_data, c});
  if (!c->handle) {
    g.pending.erase(c);
    post_connected(sa, IkeEndpoint{0, 0, TCP}, c->remote);
    delete c;
  }
}

bool DaemonTransport::ike_transport_pick_local_endpoint_op(const IkeEndpointRecord& remote, IkeEndpointRecord& local,
                                                           bool* unreachable) {
  local.protocol = UDP;
  uint32_t address = 0;
  uint16_t port = 0;
  const int32_t status = EM_GetLocalAddrPortByConnect(&address, &port, htonl(remote.address), htons(remote.port));
  if (status == 1) {
    log_failed("UDP", endpoint_of(local), -1);
    return false;
  }
  if (status != 0) {
    if (status == 3 && unreachable != nullptr) *unreachable = true;
    local.address = 0;
    return false;
  }
  local.address = ntohl(address);
  std::shared_lock<std::shared_mutex> lock(g.tableLock);
  if (g.udp.count(IkeEndpoint{local.address, local.port, UDP}) != 0) return true;
  local.address = 0;
  return false;
}

bool ike_transport_offers_tcp(uint32_t local_address) {
  std::shared_lock<std::shared_mutex> lock(g.listenerLock);
  return std::any_of(g.listeners.begin(), g.listeners.end(),
                     [local_address](const auto& listener) { return listener.first.address == local_address; });
}

bool ike_transport_serves_local(const IkeEndpointRecord& local) {
  if (local.protocol == TCP) return true;
  std::shared_lock<std::shared_mutex> lock(g.tableLock);
  return g.udp.count(IkeEndpoint{local.address, local.port, UDP}) != 0;
}

bool DaemonTransport::ike_transport_has_endpoint_op(const IkeEndpointRecord& local, const IkeEndpointRecord& remote) {
  std::shared_lock<std::shared_mutex> lock(g.tableLock);
  if (local.protocol == TCP) return g.connections.count(PairKey{endpoint_of(local), endpoint_of(remote)}) != 0;
  return g.udp.count(IkeEndpoint{local.address, local.port, UDP}) != 0;
}
