// Listeners, sessions, target connections, tunnels and the relay between them.
#include "engine_objects.h"

#include <proxy/engine.h>
#include <proxy/request_rules.h>

#include <notifyhub/notifyhub.h>
#include <notifyhub/udp.h>
#include <optstore/listener.h>
#include <textutil/textutil.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

struct Gate {
  std::mutex lock;
  ProxyListener* listener = nullptr;
};

namespace {

constexpr std::string_view kCloseIdle = "idle timeout";
constexpr std::string_view kCloseBadRequest = "bad request";
constexpr std::string_view kCloseBadResponse = "bad response";
constexpr std::string_view kCloseRequestTimeout = "request timeout";
constexpr std::string_view kCloseBodyTimeout = "request body timeout";
constexpr std::string_view kBodyCutShort = "Request body cut short by the client's end";
constexpr std::string_view kAnswerBadGateway = "502 Bad Gateway";
constexpr std::string_view kAnswerRequestTimeout = "408 Request Timeout";
constexpr std::string_view kRefusedAtLimit = "connection limit";
constexpr std::string_view kDropOwnEndpoint = "Not Allowed: the proxy's own listener";
// Lookups in flight; a lookup whose request already had its answer at the deadline keeps its thread (the system's
// resolver cannot be cut short) and so its place until the resolver returns.
constexpr size_t kMaxPendingResolutions = 256;
// Requests of one client whose answers are not all out yet; beyond that its further requests wait unread.
constexpr size_t kMaxPipelinedRequests = 64;
// The event manager's status of a peer that closed its sending side (libuv's UV_EOF).
constexpr int32_t kStatusEndOfStream = -4095;

ProxyEngineServices g_services;

// Live sessions and targets: the sweep finds the sessions here, and the counts serve tests.
std::mutex g_registryLock;
std::set<ProxySession*> g_sessions;
std::atomic<size_t> g_targetCount{0};

// Descriptors held by sessions, targets and tunnels, kept within proxy_connection_bound().
std::atomic<size_t> g_descriptors{0};
// Set by the first refusal at the bound, cleared by the next descriptor taken: a flood of connections writes one
// record, not one each.
std::atomic<bool> g_refusing{false};

bool take_descriptor() {
  const size_t bound = proxy_connection_bound();
  size_t held = g_descriptors.load();
  do {
    if (held >= bound) return false;
  } while (!g_descriptors.compare_exchange_weak(held, held + 1));
  g_refusing.store(false);
  return true;
}

void give_descriptor() { g_descriptors.fetch_sub(1); }

// Whether this refusal is the first of its burst, the one that is written down.
bool first_refusal() { return !g_refusing.exchange(true); }

// The endpoints the proxy listens on, written by the configuration store's thread and read by the sessions'.
std::mutex g_endpointsLock;
std::map<const ProxyListener*, std::pair<uint32_t, uint16_t>> g_endpoints;

// Whether a connection to the address would be one to this host: the loopback network, 0.0.0.0 (which the system
// takes for this host) and the addresses of its interfaces. Without the list of interfaces it counts as this host.
bool address_of_this_host(uint32_t address) {
  if (address == INADDR_ANY || (address >> 24) == (INADDR_LOOPBACK >> 24)) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return true;
  bool found = false;
  for (const ifaddrs* a = list; a && !found; a = a->ifa_next)
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET)
      found = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr) == address;
  freeifaddrs(list);
  return found;
}

// A request sent to one of the proxy's own listeners comes back as a new session that sends it there again: every
// round holds two more descriptors, until the daemon has none left.
bool own_endpoint(uint32_t address, uint16_t port) {
  bool wildcard = false;
  {
    std::lock_guard<std::mutex> g(g_endpointsLock);
    for (const auto& [listener, endpoint] : g_endpoints) {
      if (endpoint.second != port) continue;
      if (endpoint.first == address) return true;
      wildcard = wildcard || endpoint.first == INADDR_ANY;
    }
  }
  return wildcard && address_of_this_host(address);
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int64_t now_milliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t low32(EM_TCP_HANDLE handle) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle.socket)); }

std::string listener_text(const ProxyListener* l) { return proxy_listener_text(low32(l->handle), l->address, l->port); }

void log_session(const ProxySession* s, ProxyEvent event, std::string_view detail = {}) {
  proxy_log_event(s->tag.view(), event, detail);
}

void log_target(const ProxyTarget* t, ProxyEvent event, std::string_view detail = {}) {
  proxy_log_event(t->tag.view(), event, detail);
}

bool session_open(const ProxySession* s) { return s->listener != nullptr; }

// ---- references ----

void session_free(ProxySession* s) {
  if (s->monitorKey) proxy_monitor_unregister(s->monitorKey);
  {
    std::lock_guard<std::mutex> g(g_registryLock);
    g_sessions.erase(s);
  }
  if (s->holdsDescriptor) give_descriptor();
  delete s;
}

void proxy_session_release(ProxySession* s) {
  bool last;
  {
    std::lock_guard<std::recursive_mutex> g(s->lock);
    last = --s->references == 0;
  }
  if (last) session_free(s);
}

void expire_filter(ProxyTarget* t) {
  if (t->proxyFilter.filter_id == 0) return;
  if (g_services.driver) g_services.driver->expireProxyFilter(t->proxyFilter);
  t->proxyFilter = {};
}

// Session lock held; the session keeps its client's reference, so it is never freed here.
void target_destroy_locked(ProxyTarget* t) {
  ProxySession* s = t->session;
  expire_filter(t);
  proxy_monitor_unregister(t->monitorKey);
  --s->references;
  --g_targetCount;
  give_descriptor();
  delete t;
}

// ---- output towards the client, a target and a tunnel ----

bool on_client_send_done(void* context, EM_TCP_HANDLE, em_status_t status, const void* data, uint64_t size);
bool on_target_send_done(void* context, EM_TCP_HANDLE, em_status_t status, const void* data, uint64_t size);
bool on_tunnel_send_done(void* context, EM_TCP_HANDLE, em_status_t status, const void* data, uint64_t size);

// Hands the pending bytes to the event manager when no send is under way; they stay untouched until it completes.
void flush_queue(ProxyOutQueue& q, EM_TCP_HANDLE handle, em_send_cb_t done) {
  if (q.busy || q.pending.empty() || !handle) return;
  q.sending.swap(q.pending);
  q.pending.clear();
  q.busy = true;
  if (!EM_TcpSocketSend(handle, q.sending.data(), q.sending.size(), done)) q.busy = false;
}

void flush_client(ProxySession* s) { flush_queue(s->clientOut, s->clientHandle, em_send_cb_t{on_client_send_done, s}); }

void resume_targets_if_drained(ProxySession* s);
void take_kept_bytes(ProxySession* s);

// Bytes for the client, after everything queued before them.
void queue_client(ProxySession* s, std::string_view bytes) {
  if (bytes.empty()) return;
  s->clientOut.pending.append(bytes);
  flush_client(s);
}

void flush_target(ProxyTarget* t) {
  if (t->connected && !t->closing) flush_queue(t->out, t->handle, em_send_cb_t{on_target_send_done, t});
}

void flush_tunnel(ProxyTunnel* u) {
  if (u->connected) flush_queue(u->out, u->handle, em_send_cb_t{on_tunnel_send_done, u});
}

// Session lock held: a client that ended its sending side has the server's side ended too, once everything it sent
// has gone out; the server's answer still comes back, and the session closes when the server ends.
void end_tunnel_sending_if_flushed(ProxySession* s) {
  ProxyTunnel* u = s->tunnel;
  if (!u || !s->clientEnded || !u->exchange || u->sendingEnded || !u->connected || u->out.busy ||
      !u->out.pending.empty())
    return;
  u->sendingEnded = true;
  EM_TcpSocketShutdown(u->handle);
}

size_t held_bytes(const ProxySession* s) {
  size_t total = 0;
  for (const auto& ex : s->exchanges) total += ex->held.size();
  return total;
}

// A client that sends requests and does not read their answers takes no more of the proxy's memory: its next
// request is read once the answers before it have drained.
bool answers_backlogged(const ProxySession* s) {
  return s->exchanges.size() >= kMaxPipelinedRequests || s->clientOut.waiting() + held_bytes(s) > kProxyReadPauseBytes;
}

// Whether the source of the exchange's answer stops being read: the client's output is full, or the answer would
// be held behind earlier ones while the held answers are past the limit. The front exchange's bytes go out at
// once, so its source waits for the output alone and the answers held behind it always get their turn.
bool answer_must_wait(const ProxySession* s, const ProxyExchange* ex) {
  if (s->clientOut.waiting() > kProxyReadPauseBytes) return true;
  if (ex && !s->exchanges.empty() && s->exchanges.front().get() == ex) return false;
  return held_bytes(s) > kProxyReadPauseBytes;
}

const ProxyExchange* current_exchange(const ProxyTarget* t) {
  if (t->answering) return t->answering;
  return t->awaiting.empty() ? nullptr : t->awaiting.front();
}

void pause_client(ProxySession* s) {
  if (s->clientReadPaused || !s->clientHandle) return;
  s->clientReadPaused = true;
  s->readPausedAt = now_milliseconds();
  EM_TcpSocketReadPause(s->clientHandle);
}

void resume_client(ProxySession* s) {
  if (!s->clientReadPaused || !s->clientHandle) return;
  if (s->requestState == RequestState::Resolving || s->requestState == RequestState::Failed) return;
  if (s->bodyTarget && s->bodyTarget->out.waiting() > kProxyReadPauseBytes) return;
  if (s->tunnel && s->tunnel->out.waiting() > kProxyReadPauseBytes) return;
  // Between requests only: a body being received produces no answer of its own.
  if (!s->tunnel && s->requestState == RequestState::Headers && (!s->stash.empty() || answers_backlogged(s))) return;
  s->clientReadPaused = false;
  // The time reading stood still is not the client's: the clocks move on by that time, and only by that, so a client
  // that pauses now and then still has one limit in all.
  const int64_t now = now_milliseconds();
  for (int64_t* started : {&s->headStarted, &s->discardStarted})
    if (*started != 0) *started += now - std::max(s->readPausedAt, *started);
  EM_TcpSocketReadResume(s->clientHandle);
}

// The client's output or the held answers have grown too large: the source stops reading until they drain.
void pause_sources_if_full(ProxySession* s, ProxyTarget* source) {
  if (!answer_must_wait(s, current_exchange(source))) return;
  if (!source->readPaused && source->handle) {
    source->readPaused = true;
    EM_TcpSocketReadPause(source->handle);
  }
}

void resume_targets_if_drained(ProxySession* s) {
  if (s->clientOut.waiting() > kProxyReadPauseBytes) return;
  for (ProxyTarget* t : s->targets) {
    if (!t->readPaused || !t->handle) continue;
    if (answer_must_wait(s, current_exchange(t))) continue;
    t->readPaused = false;
    EM_TcpSocketReadResume(t->handle);
  }
  if (s->tunnel && s->tunnel->readPaused && s->tunnel->handle && !answer_must_wait(s, s->tunnel->exchange)) {
    s->tunnel->readPaused = false;
    EM_TcpSocketReadResume(s->tunnel->handle);
  }
}

// ---- exchanges ----

// The client receives the front exchange's bytes at once and the others' when their turn comes.
void deliver(ProxySession* s, ProxyExchange* ex, std::string_view bytes) {
  if (!s->exchanges.empty() && s->exchanges.front().get() == ex)
    queue_client(s, bytes);
  else
    ex->held.append(bytes);
}

void close_when_flushed(ProxySession* s, std::string_view reason);

// A client that ended its sending side still gets the answers to what it sent; then the session closes.
void close_if_ended(ProxySession* s) {
  if (s->clientEnded && s->exchanges.empty() && s->requestState != RequestState::Resolving)
    close_when_flushed(s, s->closeReason);
}

void advance_exchanges(ProxySession* s) {
  while (!s->exchanges.empty() && s->exchanges.front()->done) {
    // The client finds the end of that body only by the close: nothing may follow it.
    if (s->exchanges.front()->endsAtClose) {
      close_when_flushed(s, kCloseTargetDisconnected);
      return;
    }
    s->exchanges.pop_front();
    if (s->exchanges.empty()) break;
    ProxyExchange* next = s->exchanges.front().get();
    std::string held;
    held.swap(next->held);
    queue_client(s, held);
  }
  // A source paused behind the exchange just done may be the front one's now.
  resume_targets_if_drained(s);
  close_if_ended(s);
}

void answer_exchange(ProxySession* s, ProxyExchange* ex, std::string_view status, bool noBody) {
  ex->target = nullptr;
  deliver(s, ex, proxy_answer_bytes(status, noBody));
  ex->done = true;
  advance_exchanges(s);
}

ProxyExchange* new_exchange(ProxySession* s, bool head) {
  s->exchanges.push_back(std::make_unique<ProxyExchange>());
  ProxyExchange* ex = s->exchanges.back().get();
  ex->head = head;
  return ex;
}

void answer_new(ProxySession* s, std::string_view status, bool noBody) {
  answer_exchange(s, new_exchange(s, noBody), status, noBody);
}

// ---- closing ----

void on_client_closed(void* context, EM_TCP_HANDLE);
void on_target_closed(void* context, EM_TCP_HANDLE);
void on_tunnel_closed(void* context, EM_TCP_HANDLE);

// Session lock held.
void close_client(ProxySession* s) {
  if (s->clientHandle) EM_TcpSocketClose(s->clientHandle, em_close_cb_t{on_client_closed, s});
}

// Session lock held: the client's connection ends its sending side once the answers handed over are out, and what
// the client still sends is read and dropped until it ends its own or a limit of the linger is met.
void start_linger(ProxySession* s) {
  s->lingerStarted = now_milliseconds();
  s->lingerBytes = 0;
  s->stash.clear();
  EM_TcpSocketShutdown(s->clientHandle);
  if (s->clientReadPaused) {
    s->clientReadPaused = false;
    EM_TcpSocketReadResume(s->clientHandle);
  }
}

// Session lock held: the lingering client connection closes. A session the listener's stop took is left to it.
void end_linger(ProxySession* s) {
  ProxyListener* l = s->lingerListener;
  if (!l) return;
  {
    std::lock_guard<std::mutex> g(l->lock);
    auto it = std::find(l->lingering.begin(), l->lingering.end(), s);
    if (it == l->lingering.end()) return;
    l->lingering.erase(it);
  }
  s->lingerListener = nullptr;
  close_client(s);
}

// Session lock held: the servers' connections close; the client's closes too, or lingers when the session was put
// on its listener's lingering list.
void proxy_session_close(ProxySession* s) {
  s->listener = nullptr;
  proxy_monitor_set_owner(s->monitorKey, 0);
  while (!s->targets.empty()) {
    ProxyTarget* t = s->targets.front();
    s->targets.pop_front();
    t->closing = true;
    if (t->handle) {
      log_target(t, ProxyEvent::TargetClose);
      EM_TcpSocketClose(t->handle, em_close_cb_t{on_target_closed, t});
    } else {
      target_destroy_locked(t);
    }
  }
  if (s->tunnel && s->tunnel->handle) {
    proxy_log_event(s->tunnel->tag.view(), ProxyEvent::TargetClose, {});
    EM_TcpSocketClose(s->tunnel->handle, em_close_cb_t{on_tunnel_closed, s->tunnel});
  }
  if (s->lingerListener && s->clientHandle)
    start_linger(s);
  else
    close_client(s);
}

// Session lock held. `linger` after the session's last answer: a client that may still be sending gets it whole.
// A client that ended its sending side has nothing left unread, and one whose connection failed gets nothing more.
void proxy_session_remove_and_close(ProxySession* s, std::string_view reason, bool linger = false) {
  ProxyListener* l = s->listener;
  if (!l) return;
  linger = linger && s->clientHandle && !s->clientFailed && !s->clientInputEnded;
  {
    std::lock_guard<std::mutex> g(l->lock);
    auto it = std::find(l->sessions.begin(), l->sessions.end(), s);
    if (it == l->sessions.end()) return;
    l->sessions.erase(it);
    if (linger) l->lingering.push_back(s);
  }
  log_session(s, ProxyEvent::SessionClose, reason);
  if (linger) s->lingerListener = l;
  proxy_session_close(s);
}

// Closes once everything queued for the client has been sent, so that a last answer is not lost.
void close_when_flushed(ProxySession* s, std::string_view reason) {
  if (!session_open(s)) return;
  if (!s->clientOut.busy && s->clientOut.pending.empty()) {
    proxy_session_remove_and_close(s, reason, true);
    return;
  }
  s->closeWhenFlushed = true;
  s->closeReason = reason;
}

void on_client_closed(void* context, EM_TCP_HANDLE) {
  auto* s = static_cast<ProxySession*>(context);
  log_session(s, ProxyEvent::ClientClosed);
  {
    std::lock_guard<std::recursive_mutex> g(s->lock);
    s->clientHandle = EM_TCP_HANDLE{};
  }
  proxy_session_release(s);
}

void on_target_closed(void* context, EM_TCP_HANDLE) {
  auto* t = static_cast<ProxyTarget*>(context);
  ProxySession* s = t->session;
  log_target(t, ProxyEvent::TargetClosed);
  {
    std::lock_guard<std::recursive_mutex> g(s->lock);
    expire_filter(t);
    proxy_monitor_unregister(t->monitorKey);
    --g_targetCount;
    give_descriptor();
    delete t;
  }
  proxy_session_release(s);
}

void on_tunnel_closed(void* context, EM_TCP_HANDLE) {
  auto* u = static_cast<ProxyTunnel*>(context);
  ProxySession* s = u->session;
  proxy_log_event(u->tag.view(), ProxyEvent::TargetClosed, {});
  {
    std::lock_guard<std::recursive_mutex> g(s->lock);
    s->tunnel = nullptr;
    give_descriptor();
    delete u;
  }
  proxy_session_release(s);
}

// Session lock held: the proxy has answered the request, and what is left of its body is read and dropped, within
// a limit of its own.
void discard_body(ProxySession* s) {
  s->requestState = RequestState::BodyDiscard;
  s->discardStarted = now_milliseconds();
}

// Session lock held: the body being received has no server any more; the rest of it is read and dropped, also when
// the client's reading was paused for that server.
void drop_body_target(ProxySession* s, ProxyTarget* t) {
  if (s->bodyTarget != t) return;
  s->bodyTarget = nullptr;
  if (s->requestState == RequestState::BodyForward) discard_body(s);
  resume_client(s);
}

// Session lock held: the target leaves the session and its socket closes.
void unlink_and_close_target(ProxySession* s, ProxyTarget* t) {
  if (t->closing) return;  // the session's close already closes it
  auto it = std::find(s->targets.begin(), s->targets.end(), t);
  if (it != s->targets.end()) s->targets.erase(it);
  drop_body_target(s, t);
  t->closing = true;
  EM_TcpSocketClose(t->handle, em_close_cb_t{on_target_closed, t});
}

// Session lock held: requests that will get no response from the target are answered by the proxy. False when a
// response was already partly relayed: the client cannot be told any more, the session has to close.
bool answer_awaiting(ProxySession* s, ProxyTarget* t, std::string_view status) {
  bool clean = true;
  if (t->relayedSome && !t->awaiting.empty()) {
    clean = false;
    t->awaiting.pop_front();
  } else if (t->responseState == ResponseState::Discard && t->answering && !t->awaiting.empty() &&
             t->awaiting.front() == t->answering) {
    // The client has its refusal already; the rest of that response is not needed. Only the refused request is
    // settled so: one settled before (its body ran to the close) is out of `awaiting`, and the request behind it
    // still needs an answer of its own.
    ProxyExchange* ex = t->awaiting.front();
    t->awaiting.pop_front();
    ex->target = nullptr;
    ex->done = true;
    advance_exchanges(s);
  }
  while (!t->awaiting.empty()) {
    ProxyExchange* ex = t->awaiting.front();
    t->awaiting.pop_front();
    answer_exchange(s, ex, status, ex->head);
  }
  return clean;
}

// ---- send completions ----

bool on_client_send_done(void* context, EM_TCP_HANDLE, em_status_t status, const void*, uint64_t size) {
  auto* s = static_cast<ProxySession*>(context);
  std::lock_guard<std::recursive_mutex> g(s->lock);
  if (!status.ok()) {
    s->clientFailed = true;
    log_session(s, ProxyEvent::ClientSendError, proxy_text_size_detail(EM_Status(status), size));
  } else if (!s->tunnel) {
    log_session(s, ProxyEvent::ClientSendDone, proxy_size_detail(size));
  }
  s->clientOut.sending.clear();
  s->clientOut.busy = false;
  if (!session_open(s)) return true;
  s->lastActivity = now_seconds();
  flush_client(s);
  if (s->closeWhenFlushed && !s->clientOut.busy && s->clientOut.pending.empty()) {
    proxy_session_remove_and_close(s, s->closeReason, true);
    return true;
  }
  resume_targets_if_drained(s);
  take_kept_bytes(s);
  return true;
}

bool on_target_send_done(void* context, EM_TCP_HANDLE, em_status_t status, const void*, uint64_t size) {
  auto* t = static_cast<ProxyTarget*>(context);
  ProxySession* s = t->session;
  std::lock_guard<std::recursive_mutex> g(s->lock);
  if (!status.ok())
    log_target(t, ProxyEvent::TargetSendError, proxy_text_size_detail(EM_Status(status), size));
  else
    log_target(t, ProxyEvent::TargetSendDone, proxy_size_detail(size));
  t->out.sending.clear();
  t->out.busy = false;
  if (!session_open(s) || t->closing) return true;
  s->lastActivity = now_seconds();
  flush_target(t);
  resume_client(s);
  return true;
}

bool on_tunnel_send_done(void* context, EM_TCP_HANDLE, em_status_t, const void*, uint64_t) {
  auto* u = static_cast<ProxyTunnel*>(context);
  ProxySession* s = u->session;
  std::lock_guard<std::recursive_mutex> g(s->lock);
  u->out.sending.clear();
  u->out.busy = false;
  if (!session_open(s)) return true;
  flush_tunnel(u);
  end_tunnel_sending_if_flushed(s);
  resume_client(s);
  return true;
}

// ---- targets ----

bool on_target_event(void* context, EM_TCP_HANDLE handle, em_status_t status, uint32_t la, uint16_t lp, uint32_t ra,
                     uint16_t rp);
bool on_target_data(void* context, EM_TCP_HANDLE, em_status_t, const em_buf_t* buf);

ProxyMonitorRow target_row(const ProxyTarget* t, uint32_t la, uint16_t lp, uint32_t ra, uint16_t rp) {
  ProxyMonitorRow row;
  row.owner = t->session->monitorKey;
  row.handle = reinterpret_cast<uintptr_t>(t->handle.socket);
  row.localAddress = la;
  row.localPort = lp;
  row.remoteAddress = ra;
  row.remotePort = rp;
  row.id = t->session->id;
  row.name = t->session->ruleSet->name;
  return row;
}

// Null when the engine holds all the descriptors it may.
ProxyTarget* proxy_target_create(ProxySession* s, uint32_t address, uint16_t port, uint32_t ipsecRule) {
  if (!take_descriptor()) return nullptr;
  auto* t = new ProxyTarget;
  t->session = s;
  t->address = address;
  t->port = port;
  t->ipsecRule = ipsecRule;
  proxy_log_tag_format(t->tag, s->id, 0, s->localAddress, 0, address, port);
  t->monitorKey = proxy_monitor_register(ProxyMonitorKind::Target, target_row(t, s->localAddress, 0, address, port));
  s->targets.push_back(t);
  ++s->references;
  ++g_targetCount;
  return t;
}

ProxyTarget* find_or_create_target(ProxySession* s, uint32_t address, uint16_t port, uint32_t ipsecRule) {
  for (ProxyTarget* t : s->targets)
    if (t->address == address && t->port == port && t->ipsecRule == ipsecRule && !t->closing) return t;
  return proxy_target_create(s, address, port, ipsecRule);
}

// False when no connection could be made: the target's requests were answered and the target is gone.
[[nodiscard]] bool start_target(ProxySession* s, ProxyTarget* t) {
  if (t->started) return true;
  t->started = true;
  uint32_t local = s->localAddress;
  // A client that addresses the proxy, and a redirected request, leave from the address the system routes by.
  if (t->redirect || s->requestedAddress == 0) {
    // The event manager's UDP calls take and give network byte order.
    uint32_t routed = 0;
    uint16_t unusedPort = 0;
    if (EM_GetLocalAddrPortByConnect(&routed, &unusedPort, htonl(t->address), htons(t->redirect ? 80 : t->port)) == 0 &&
        routed != 0)
      local = ntohl(routed);
  }
  EM_TcpSocketBindAndConnect(&t->handle, local, 0, t->address, t->port, em_connection_cb_t{on_target_event, t},
                             em_data_cb_t{on_target_data, t});
  if (!t->handle) {
    log_target(t, ProxyEvent::TargetConnectError, "no socket");
    // Unlinked first: the answers may close the session, whose close would destroy a target still in its list.
    auto it = std::find(s->targets.begin(), s->targets.end(), t);
    if (it != s->targets.end()) s->targets.erase(it);
    answer_awaiting(s, t, kAnswerConnectError);
    drop_body_target(s, t);
    target_destroy_locked(t);
    return false;
  }
  return true;
}

bool proxy_target_on_bound(ProxyTarget* t, uint32_t la, uint16_t lp, uint32_t ra, uint16_t rp) {
  ProxySession* s = t->session;
  std::lock_guard<std::recursive_mutex> g(s->lock);
  proxy_log_tag_format(t->tag, s->id, 0, la, lp, ra, rp);
  proxy_monitor_update(t->monitorKey, target_row(t, la, lp, ra, rp));
  log_target(t, ProxyEvent::TargetBind);
  if (!session_open(s) || t->closing) return false;
  lpsadb_filter_ref owner;
  owner.filter_id = s->ruleSet->owner.filter_id;
  owner.spare = s->ruleSet->owner.spare;
  owner.second = s->id;
  if (g_services.driver)
    t->proxyFilter = g_services.driver->createProxyFilter(owner, t->ipsecRule, la, lp, ra, rp,
                                                          static_cast<uint8_t>(s->ruleSet->logLevel));
  if (t->proxyFilter.filter_id != 0) return true;
  // Without its filter the connection cannot pass the packet engine: the requests get their answer now.
  log_target(t, ProxyEvent::TargetConnectError, "no proxy filter");
  answer_awaiting(s, t, kAnswerConnectError);
  unlink_and_close_target(s, t);
  take_kept_bytes(s);
  return false;
}

bool on_target_event(void* context, EM_TCP_HANDLE handle, em_status_t status, uint32_t la, uint16_t lp, uint32_t ra,
                     uint16_t rp) {
  auto* t = static_cast<ProxyTarget*>(context);
  if (!handle) return proxy_target_on_bound(t, la, lp, ra, rp);
  ProxySession* s = t->session;
  std::lock_guard<std::recursive_mutex> g(s->lock);
  if (status.ok()) {
    t->connected = true;
    proxy_log_tag_format(t->tag, s->id, low32(t->handle), la, lp, ra, rp);
    proxy_monitor_update(t->monitorKey, target_row(t, la, lp, ra, rp));
    log_target(t, ProxyEvent::TargetConnect);
    flush_target(t);
    return true;
  }
  if (!t->connected) {
    log_target(t, ProxyEvent::TargetConnectError, EM_Status(status));
    if (session_open(s) && !t->closing) {
      answer_awaiting(s, t, kAnswerConnectError);
      unlink_and_close_target(s, t);
      take_kept_bytes(s);
    }
    return false;
  }
  log_target(t, ProxyEvent::TargetDisconnect, EM_Status(status));
  if (!session_open(s) || t->closing) return true;
  // A body that runs to the close ends here.
  if ((t->responseState == ResponseState::Relay || t->responseState == ResponseState::Discard) &&
      t->response.finishAtClose() && t->answering && !t->awaiting.empty() && t->awaiting.front() == t->answering) {
    ProxyExchange* ex = t->answering;
    t->answering = nullptr;
    t->awaiting.pop_front();
    ex->done = true;
    ex->endsAtClose = t->responseState == ResponseState::Relay;
    t->relayedSome = false;
    advance_exchanges(s);
    if (!session_open(s)) return true;
  }
  const bool clean = answer_awaiting(s, t, kAnswerBadGateway);
  unlink_and_close_target(s, t);
  // The last target gone ends the session, but not while a later request still waits for its answer (its name
  // may still be resolving, so its own target does not exist yet).
  if (!clean)
    close_when_flushed(s, kCloseTargetDisconnected);
  else if (s->targets.empty() && s->clientHandle && !s->tunnel && s->exchanges.empty() &&
           s->requestState != RequestState::Resolving)
    close_when_flushed(s, kCloseTargetDisconnected);
  take_kept_bytes(s);
  return true;
}

// Session lock held: a refused response whose body runs to its server's close. The refusal settles its request now,
// not at that close, which the server may put off for ever while it trickles bytes; and the connection goes, as
// nothing after that body can be read from it: the requests already sent on it get a 502, later ones a new
// connection.
void settle_refusal_before_close(ProxySession* s, ProxyTarget* t, ProxyExchange* ex) {
  t->answering = nullptr;
  std::erase(t->awaiting, ex);
  ex->target = nullptr;
  ex->done = true;
  advance_exchanges(s);
  if (!session_open(s)) return;
  answer_awaiting(s, t, kAnswerBadGateway);
  if (session_open(s)) unlink_and_close_target(s, t);
}

// Session lock held: the response's header section is complete.
void decide_response(ProxySession* s, ProxyTarget* t) {
  ProxyExchange* ex = t->answering;
  const uint64_t size = t->responseHead.size() + (t->response.chunked() ? 0 : t->response.contentLength());
  if (!ex) {
    // A response nobody asked for: this connection's responses can no longer be paired with its requests, so the
    // requests sent on it since are answered here and the connection closes.
    log_session(s, proxy_response_event(ProxyResponseVerdict::MissingRule),
                proxy_response_detail(ProxyResponseVerdict::MissingRule, size, t->response));
    t->responseState = ResponseState::Failed;
    answer_awaiting(s, t, kAnswerBadGateway);
    if (session_open(s)) unlink_and_close_target(s, t);
    return;
  }
  // An interim response (100 Continue, early hints) meets the same conditions as a final one: its header fields and
  // preload links reach the client only as the rule allows.
  const ProxyResponseVerdict verdict = proxy_response_verdict(ex->rule, t->response);
  log_session(s, proxy_response_event(verdict), proxy_response_detail(verdict, size, t->response));
  if (verdict == ProxyResponseVerdict::Pass) {
    deliver(s, ex, t->responseHead);
    t->relayedSome = true;
    t->responseState = ResponseState::Relay;
    return;
  }
  t->responseState = ResponseState::Discard;
  // A refused interim response is left out; the request's answer is still its final response, decided on its own:
  // a refusal sent here would give the request two answers.
  if (t->response.isInterim()) return;
  deliver(s, ex, proxy_answer_bytes(kAnswerNotAllowed, t->response.noBody()));
  if (t->response.bodyRunsToClose()) settle_refusal_before_close(s, t, ex);
}

// Session lock held: the response settles the request it was received for, the target's oldest.
void finish_response(ProxySession* s, ProxyTarget* t) {
  const bool interim = t->response.isInterim();
  ProxyExchange* ex = t->answering;
  t->answering = nullptr;
  if (ex && !interim && !t->awaiting.empty() && t->awaiting.front() == ex) {
    t->awaiting.pop_front();
    ex->done = true;
    advance_exchanges(s);
  }
  t->response.reset();
  t->responseHead.clear();
  t->relayedSome = false;
  t->responseState = ResponseState::Head;
}

void target_bytes(ProxySession* s, ProxyTarget* t, const char* data, size_t size) {
  HttpInputView view{data, data + size, data};
  while (view.cursor != view.end && session_open(s) && !t->closing) {
    if (t->responseState == ResponseState::Head && !t->response.headersComplete()) {
      if (t->responseHead.empty()) t->answering = t->awaiting.empty() ? nullptr : t->awaiting.front();
      t->response.setNoBody(t->answering && t->answering->head);
    }
    const char* start = view.cursor;
    t->response.parse(view);
    const std::string_view consumed(start, static_cast<size_t>(view.cursor - start));
    if (t->response.error()) {
      log_target(t, ProxyEvent::TargetResponseError, proxy_text_size_detail(t->response.error(), size));
      const bool clean = answer_awaiting(s, t, kAnswerBadGateway);
      t->responseState = ResponseState::Failed;
      unlink_and_close_target(s, t);
      if (!clean) close_when_flushed(s, kCloseBadResponse);
      return;
    }
    switch (t->responseState) {
      case ResponseState::Head:
        t->responseHead.append(consumed);
        if (t->response.headersComplete()) decide_response(s, t);
        break;
      case ResponseState::Relay:
        if (t->answering) deliver(s, t->answering, consumed);
        break;
      default:
        break;
    }
    if (t->closing || !session_open(s)) return;
    if (t->response.isComplete()) finish_response(s, t);
    if (consumed.empty() && !t->response.isComplete()) break;
  }
  if (session_open(s) && !t->closing) pause_sources_if_full(s, t);
}

bool on_target_data(void* context, EM_TCP_HANDLE, em_status_t, const em_buf_t* buf) {
  auto* t = static_cast<ProxyTarget*>(context);
  ProxySession* s = t->session;
  std::lock_guard<std::recursive_mutex> g(s->lock);
  if (!session_open(s) || t->closing || t->responseState == ResponseState::Failed) return true;
  s->lastActivity = now_seconds();
  target_bytes(s, t, reinterpret_cast<const char*>(buf->data), static_cast<size_t>(buf->length));
  take_kept_bytes(s);
  return true;
}

// ---- tunnels ----

// Session lock held: the tunnel's exchange is settled with its last bytes (its refusal, or nothing); the session
// closes once the answers before it are out too.
void end_tunnel_exchange(ProxySession* s, ProxyExchange* ex, std::string_view last, std::string_view reason) {
  if (!ex) {
    close_when_flushed(s, reason);
    return;
  }
  deliver(s, ex, last);
  ex->done = true;
  s->clientEnded = true;
  s->closeReason = reason;
  advance_exchanges(s);
}

bool on_tunnel_event(void* context, EM_TCP_HANDLE handle, em_status_t status, uint32_t la, uint16_t lp, uint32_t ra,
                     uint16_t rp) {
  if (!handle) return true;
  auto* u = static_cast<ProxyTunnel*>(context);
  ProxySession* s = u->session;
  std::lock_guard<std::recursive_mutex> g(s->lock);
  if (status.ok()) {
    u->connected = true;
    proxy_log_tag_format(u->tag, s->id, low32(u->handle), la, lp, ra, rp);
    proxy_log_event(u->tag.view(), ProxyEvent::TargetConnect, {});
    if (!session_open(s)) return true;
    if (u->exchange) deliver(s, u->exchange, proxy_answer_bytes(kAnswerTunnelOpen, true));
    flush_tunnel(u);
    end_tunnel_sending_if_flushed(s);
    return true;
  }
  if (!u->connected) {
    proxy_log_event(u->tag.view(), ProxyEvent::TargetConnectError, EM_Status(status));
    if (session_open(s))
      end_tunnel_exchange(s, std::exchange(u->exchange, nullptr), proxy_answer_bytes(kAnswerTunnelError, true),
                          kCloseConnectError);
    return false;
  }
  proxy_log_event(u->tag.view(), ProxyEvent::TargetDisconnect, EM_Status(status));
  if (session_open(s)) end_tunnel_exchange(s, std::exchange(u->exchange, nullptr), {}, kCloseTargetDisconnected);
  return true;
}

bool on_tunnel_data(void* context, EM_TCP_HANDLE, em_status_t, const em_buf_t* buf) {
  auto* u = static_cast<ProxyTunnel*>(context);
  ProxySession* s = u->session;
  std::lock_guard<std::recursive_mutex> g(s->lock);
  if (!session_open(s) || !u->exchange) return true;
  s->lastActivity = now_seconds();
  deliver(s, u->exchange, std::string_view(reinterpret_cast<const char*>(buf->data), static_cast<size_t>(buf->length)));
  if (answer_must_wait(s, u->exchange) && !u->readPaused) {
    u->readPaused = true;
    EM_TcpSocketReadPause(u->handle);
  }
  return true;
}

// Session lock held, session open: the CONNECT's exchange stays in its place among the session's exchanges.
void open_tunnel(ProxySession* s, ProxyExchange* ex, uint32_t address, uint16_t port) {
  if (own_endpoint(address, port)) {
    log_session(s, ProxyEvent::ClientRequestDrop, kDropOwnEndpoint);
    answer_exchange(s, ex, kAnswerNotAllowed, ex->head);
    return;
  }
  const bool room = take_descriptor();
  if (!room && first_refusal()) log_session(s, ProxyEvent::TargetConnectError, kRefusedAtLimit);
  bool connecting = false;
  if (room) {
    ++s->references;
    auto* u = new ProxyTunnel;
    u->session = s;
    u->exchange = ex;
    proxy_log_tag_format(u->tag, s->id, 0, 0, 0, address, port);
    s->tunnel = u;
    EM_TcpSocketBindAndConnect(&u->handle, 0, 0, address, port, em_connection_cb_t{on_tunnel_event, u},
                               em_data_cb_t{on_tunnel_data, u});
    connecting = static_cast<bool>(u->handle);
    if (!connecting) {
      proxy_log_event(u->tag.view(), ProxyEvent::TargetConnectError, "no socket");
      s->tunnel = nullptr;
      delete u;
      give_descriptor();
      --s->references;
    }
  }
  if (!connecting) {
    // What the client sent after the CONNECT was meant for the tunnel: none of it is read as a request.
    s->requestState = RequestState::Failed;
    s->stash.clear();
    end_tunnel_exchange(s, ex, proxy_answer_bytes(kAnswerTunnelError, true), kCloseConnectError);
  }
}

void tunnel_bytes(ProxySession* s, std::string_view bytes) {
  ProxyTunnel* u = s->tunnel;
  u->out.pending.append(bytes);
  flush_tunnel(u);
  if (u->out.waiting() > kProxyReadPauseBytes) pause_client(s);
}

// ---- requests ----

void client_bytes(ProxySession* s, const char* data, size_t size);
void refuse_body_cut_short(ProxySession* s);

// Session lock held: the request goes to the target for (address, port, rule); its body follows as it arrives.
void forward_request(ProxySession* s, ProxyExchange* ex, const ProxyRule* rule, uint32_t address, uint16_t port,
                     uint32_t ipsecRule) {
  if (own_endpoint(address, port)) {
    log_session(s, ProxyEvent::ClientRequestDrop, kDropOwnEndpoint);
    answer_exchange(s, ex, kAnswerNotAllowed, ex->head);
    s->requestBytes.clear();
    discard_body(s);
    return;
  }
  ProxyTarget* t = find_or_create_target(s, address, port, ipsecRule);
  if (!t) {
    // No descriptor for one more server connection: the request fails as one the server refused.
    if (first_refusal()) log_session(s, ProxyEvent::TargetConnectError, kRefusedAtLimit);
    answer_exchange(s, ex, kAnswerConnectError, ex->head);
    s->requestBytes.clear();
    discard_body(s);
    return;
  }
  if (rule && rule->action.kind == HttpActionKind::Redirect && !t->started) t->redirect = true;
  ex->target = t;
  ex->rule = rule;
  t->awaiting.push_back(ex);
  t->out.pending.append(s->requestBytes);
  s->requestBytes.clear();
  if (!s->request.isComplete()) {
    s->requestState = RequestState::BodyForward;
    s->bodyTarget = t;
  }
  if (!start_target(s, t)) return;
  flush_target(t);
  if (t->out.waiting() > kProxyReadPauseBytes) pause_client(s);
}

struct Resolution {
  std::mutex lock;
  bool finished = false;
  ProxySession* session = nullptr;
  ProxyExchange* exchange = nullptr;
  const ProxyRule* rule = nullptr;
  uint32_t ipsecRule = 0;
  uint16_t port = 0;
  bool tunnel = false;
  int64_t deadline = 0;
};

std::mutex g_resolutionsLock;
std::list<std::shared_ptr<Resolution>> g_resolutions;
size_t g_resolverThreads = 0;  // under g_resolutionsLock

void resolver_thread_ended() {
  std::lock_guard<std::mutex> g(g_resolutionsLock);
  --g_resolverThreads;
}

void resolution_done(const std::shared_ptr<Resolution>& r, bool ok, uint32_t address) {
  {
    std::lock_guard<std::mutex> g(r->lock);
    if (r->finished) return;
    r->finished = true;
  }
  {
    std::lock_guard<std::mutex> g(g_resolutionsLock);
    g_resolutions.remove(r);
  }
  ProxySession* s = r->session;
  {
    std::lock_guard<std::recursive_mutex> g(s->lock);
    if (session_open(s) && s->requestState == RequestState::Resolving) {
      if (s->request.isComplete())
        s->requestState = RequestState::Headers;
      else
        discard_body(s);
      if (!ok || address == 0) {
        answer_exchange(s, r->exchange, kAnswerUnknownHost, r->exchange->head);
        s->requestBytes.clear();
      } else if (r->tunnel) {
        s->requestBytes.clear();
        open_tunnel(s, r->exchange, address, r->port);
      } else {
        forward_request(s, r->exchange, r->rule, address, r->port, r->ipsecRule);
      }
      if (s->request.isComplete()) {
        s->request.reset();
        if (s->requestState != RequestState::Failed) s->requestState = RequestState::Headers;
      }
      std::string stash;
      stash.swap(s->stash);
      if (session_open(s)) {
        if (s->tunnel && !stash.empty())
          tunnel_bytes(s, stash);
        else if (!stash.empty())
          client_bytes(s, stash.data(), stash.size());
        refuse_body_cut_short(s);
        resume_client(s);
      }
    }
  }
  proxy_session_release(s);
}

// Session lock held: the destination is the Host header's name, resolved away from the event manager's threads.
void start_resolution(ProxySession* s, ProxyExchange* ex, const ProxyRequestDecision& d) {
  auto r = std::make_shared<Resolution>();
  r->session = s;
  r->exchange = ex;
  r->rule = d.rule;
  r->ipsecRule = d.ipsecRuleId;
  r->port = d.port;
  r->tunnel = d.tunnel;
  r->deadline = now_seconds() + g_services.resolveTimeoutSeconds;
  bool full;
  {
    std::lock_guard<std::mutex> g(g_resolutionsLock);
    full = g_resolutions.size() >= kMaxPendingResolutions || g_resolverThreads >= kMaxPendingResolutions;
    if (!full) {
      g_resolutions.push_back(r);
      ++g_resolverThreads;
    }
  }
  if (full) {
    answer_exchange(s, ex, kAnswerUnknownHost, ex->head);
    s->requestBytes.clear();
    discard_body(s);
    return;
  }
  ++s->references;
  s->requestState = RequestState::Resolving;
  pause_client(s);
  const ProxyResolveFn resolve = g_services.resolve;
  std::string name = d.host.name;
  try {
    std::thread([r, resolve, name] {
      uint32_t address = 0;
      const bool ok = resolve && resolve(name, &address);
      resolution_done(r, ok, address);
      resolver_thread_ended();
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the sweep fails the resolution at its deadline.
    resolver_thread_ended();
  }
}

// Session lock held: the request's header section is complete.
void decide_request(ProxySession* s) {
  (void)proxy_cut_absolute_uri(s->requestBytes, s->request, s->requestedAddress);  // false: nothing to cut
  const uint64_t size = s->requestBytes.size() + (s->request.chunked() ? 0 : s->request.contentLength());
  const ProxyRequestDecision d =
      proxy_decide_request(*s->ruleSet, s->request, s->requestedAddress, s->requestedPort, size);
  log_session(s, d.event, d.detail);
  const bool head = s->request.isHead();
  switch (d.verdict) {
    case ProxyRequestVerdict::Refuse:
      answer_new(s, kAnswerNotAllowed, head);
      s->requestBytes.clear();
      discard_body(s);
      return;
    case ProxyRequestVerdict::UnknownHost:
      answer_new(s, kAnswerUnknownHost, head);
      s->requestBytes.clear();
      discard_body(s);
      return;
    case ProxyRequestVerdict::BadRequest:
      answer_new(s, proxy_refusal_status_text(400), head);
      s->requestBytes.clear();
      discard_body(s);
      return;
    case ProxyRequestVerdict::Forward:
      forward_request(s, new_exchange(s, head), d.rule, d.address, d.port, d.ipsecRuleId);
      return;
    case ProxyRequestVerdict::Resolve:
      start_resolution(s, new_exchange(s, head), d);
      return;
  }
}

// Session lock held: the request being received cannot be read to its end (it is malformed, or the client ended
// its sending side inside its body). Nothing more is read from the client.
void refuse_unreadable_request(ProxySession* s, std::string_view refusal) {
  s->requestState = RequestState::Failed;
  pause_client(s);
  bool clean = true;
  if (ProxyTarget* t = s->bodyTarget) {
    // The head already went to the server: its connection closes, so the server never sees the rest as a
    // request of its own. The request gets the refusal, those sent before it on that connection a 502. A
    // response to it that has begun settles it like the others.
    ProxyExchange* current = t->awaiting.empty() ? nullptr : t->awaiting.back();
    if (current && t->awaiting.size() == 1 && (t->relayedSome || t->responseState == ResponseState::Discard))
      current = nullptr;
    if (current) t->awaiting.pop_back();
    clean = answer_awaiting(s, t, kAnswerBadGateway);
    if (current) answer_exchange(s, current, refusal, false);
    unlink_and_close_target(s, t);
  } else {
    answer_new(s, refusal, false);
  }
  if (!clean) {
    close_when_flushed(s, kCloseBadRequest);  // a response was cut short: the client cannot be told more
    return;
  }
  // The answers to the requests before this one still go out, then the session closes.
  s->clientEnded = true;
  s->closeReason = kCloseBadRequest;
  close_if_ended(s);
}

// Session lock held: a body the client ended its sending side in (also one whose bytes were kept while a name
// resolved or the answers drained) can never be complete, and its server would wait for the rest for as long as
// it waits.
void refuse_body_cut_short(ProxySession* s) {
  if (!session_open(s) || !s->clientInputEnded || s->requestState != RequestState::BodyForward || !s->bodyTarget ||
      !s->stash.empty())
    return;
  log_session(s, ProxyEvent::ClientRequestError,
              proxy_text_size_detail(kBodyCutShort, s->request.chunked() ? 0 : s->request.contentLength()));
  refuse_unreadable_request(s, proxy_refusal_status_text(400));
}

// Session lock held: client bytes that are not tunnel bytes.
void client_bytes(ProxySession* s, const char* data, size_t size) {
  HttpInputView view{data, data + size, data};
  while (view.cursor != view.end && session_open(s) && !s->tunnel) {
    if (s->requestState == RequestState::Failed) return;
    if (s->requestState == RequestState::Resolving) {
      s->stash.append(view.cursor, static_cast<size_t>(view.end - view.cursor));
      return;
    }
    if (s->requestState == RequestState::Headers && answers_backlogged(s)) {
      s->stash.append(view.cursor, static_cast<size_t>(view.end - view.cursor));
      pause_client(s);
      return;
    }
    const char* start = view.cursor;
    s->request.parse(view);
    const std::string_view consumed(start, static_cast<size_t>(view.cursor - start));
    if (s->request.error()) {
      log_session(s, ProxyEvent::ClientRequestError, proxy_text_size_detail(s->request.error(), size));
      refuse_unreadable_request(s, proxy_refusal_status_text(s->request.errorStatus()));
      return;
    }
    switch (s->requestState) {
      case RequestState::Headers:
        if (s->headStarted == 0 && !consumed.empty()) s->headStarted = now_milliseconds();
        s->requestBytes.append(consumed);
        if (s->request.headersComplete()) {
          s->headStarted = 0;
          decide_request(s);
        }
        break;
      case RequestState::BodyForward:
        if (s->bodyTarget) {
          s->bodyTarget->out.pending.append(consumed);
          flush_target(s->bodyTarget);
          if (s->bodyTarget->out.waiting() > kProxyReadPauseBytes) pause_client(s);
        }
        break;
      default:
        break;
    }
    if (s->requestState == RequestState::Resolving) continue;
    if (s->request.isComplete()) {
      s->request.reset();
      s->requestBytes.clear();
      s->bodyTarget = nullptr;
      if (s->requestState != RequestState::Failed) s->requestState = RequestState::Headers;
    } else if (consumed.empty()) {
      break;
    }
  }
  if (s->tunnel && view.cursor != view.end)
    tunnel_bytes(s, std::string_view(view.cursor, static_cast<size_t>(view.end - view.cursor)));
  else if (session_open(s) && !s->tunnel && s->requestState == RequestState::Headers && answers_backlogged(s))
    pause_client(s);
  refuse_body_cut_short(s);
}

// Session lock held: the bytes kept while the client's answers piled up are read once those have drained, before
// anything the client sends later.
void take_kept_bytes(ProxySession* s) {
  if (!session_open(s) || s->tunnel || s->requestState == RequestState::Resolving || answers_backlogged(s)) return;
  if (!s->stash.empty()) {
    std::string kept;
    kept.swap(s->stash);
    client_bytes(s, kept.data(), kept.size());
  }
  resume_client(s);
}

bool on_client_data(void* context, EM_TCP_HANDLE, em_status_t, const em_buf_t* buf) {
  auto* s = static_cast<ProxySession*>(context);
  std::lock_guard<std::recursive_mutex> g(s->lock);
  if (!session_open(s)) {
    // A client that goes on sending while its connection lingers ends the linger at the byte limit.
    if (s->lingerListener) {
      s->lingerBytes += static_cast<size_t>(buf->length);
      if (s->lingerBytes > kProxyLingerBytes) end_linger(s);
    }
    return true;
  }
  s->lastActivity = now_seconds();
  const auto* data = reinterpret_cast<const char*>(buf->data);
  const auto size = static_cast<size_t>(buf->length);
  if (s->tunnel) {
    tunnel_bytes(s, std::string_view(data, size));
    return true;
  }
  if (!s->stash.empty()) {
    // Received while the reading was being paused: after the bytes kept before it.
    s->stash.append(data, size);
    take_kept_bytes(s);
    return true;
  }
  client_bytes(s, data, size);
  return true;
}

bool on_client_event(void* context, EM_TCP_HANDLE handle, em_status_t status, uint32_t, uint16_t, uint32_t, uint16_t) {
  if (!handle) return true;
  auto* s = static_cast<ProxySession*>(context);
  if (status.ok()) {
    std::lock_guard<std::recursive_mutex> g(s->lock);
    s->accepted = true;
    return true;
  }
  std::lock_guard<std::recursive_mutex> g(s->lock);
  if (!s->accepted) return false;
  if (!session_open(s)) {
    end_linger(s);  // the client ended its sending side too, or the connection failed
    return true;
  }
  // An answer may still be on its way out even when none is pending, and bytes for a tunnel's server too.
  if (status.code == kStatusEndOfStream) {
    s->clientEnded = true;
    s->clientInputEnded = true;
    s->closeReason = EM_Status(status);
    if (s->tunnel) {
      end_tunnel_sending_if_flushed(s);
    } else {
      refuse_body_cut_short(s);
      close_if_ended(s);
    }
    return true;
  }
  proxy_session_remove_and_close(s, EM_Status(status));
  return true;
}

// ---- listeners ----

bool proxy_session_open(ProxyListener* l, EM_TCP_HANDLE handle, uint32_t la, uint16_t lp, uint32_t ra, uint16_t rp) {
  uint8_t key[16] = {};
  const auto put = [&key](size_t at, uint32_t address, uint16_t port) {
    std::memcpy(key + at, &address, 4);
    std::memcpy(key + at + 4, &port, 2);
    key[at + 6] = 0;
    key[at + 7] = 6;
  };
  put(0, ra, rp);
  put(8, la, lp);
  uint64_t filterHandle = 0;
  uint64_t connection = 0;
  const bool known = g_services.driver && g_services.driver->originalInfo(key, &filterHandle, &connection);
  auto* s = new ProxySession;
  s->localAddress = la;
  s->clientHandle = handle;
  s->accepted = true;
  s->lastActivity = now_seconds();
  // The first head's clock counts the wait for its first byte too: a client that connects and sends nothing holds
  // a descriptor no longer than one that trickles a head.
  s->headStarted = now_milliseconds();
  if (known) {
    s->id = static_cast<uint32_t>(connection);
    proxy_log_tag_format(s->tag, s->id, low32(handle), la, lp, ra, rp);
    const lpsadb_filter_ref owner = g_services.driver->filterRef(filterHandle);
    if (owner.filter_id == 0) {
      log_session(s, ProxyEvent::SessionFail, kSessionFailNoFilterId);
      delete s;
      return false;
    }
    std::lock_guard<std::mutex> g(l->lock);
    auto it = l->ruleSets.find(owner.filter_id);
    if (it == l->ruleSets.end()) {
      log_session(s, ProxyEvent::SessionFail, kSessionFailNoFilterMap);
      delete s;
      return false;
    }
    s->ruleSet = it->second;
    std::memcpy(&s->requestedAddress, key, 4);
    std::memcpy(&s->requestedPort, key + 4, 2);
  } else {
    proxy_log_tag_format(s->tag, 0, low32(handle), la, lp, ra, rp);
    std::lock_guard<std::mutex> g(l->lock);
    if (!l->ruleSets.empty()) s->ruleSet = l->ruleSets.begin()->second;
  }
  // A listener no section names refuses every request: the empty rule set's default action.
  if (!s->ruleSet) s->ruleSet = std::make_shared<ProxyRuleSet>();
  {
    std::lock_guard<std::mutex> g(g_registryLock);
    g_sessions.insert(s);
  }
  std::unique_lock<std::recursive_mutex> sg(s->lock);
  bool stopped;
  {
    std::lock_guard<std::mutex> g(l->lock);
    stopped = l->stopped;
    if (!stopped) {
      s->listener = l;
      l->sessions.push_back(s);
      s->holdsDescriptor = true;  // given back when the session is freed, after its client's close
    }
  }
  if (stopped) {
    sg.unlock();
    session_free(s);
    return false;
  }
  ProxyMonitorRow row;
  row.owner = l->monitorKey;
  row.handle = reinterpret_cast<uintptr_t>(handle.socket);
  row.localAddress = la;
  row.localPort = lp;
  row.remoteAddress = ra;
  row.remotePort = rp;
  row.id = s->id;
  row.name = s->ruleSet->name;
  s->monitorKey = proxy_monitor_register(ProxyMonitorKind::Client, row);
  log_session(s, ProxyEvent::SessionOpen, proxy_describe_session_open(la, rp, s->requestedAddress, s->requestedPort));
  if (!EM_TcpSocketAccept(handle, em_connection_cb_t{on_client_event, s}, em_data_cb_t{on_client_data, s})) {
    proxy_session_remove_and_close(s, "accept failed");
  }
  return true;
}

bool on_listener_connection(void* context, EM_TCP_HANDLE handle, em_status_t status, uint32_t la, uint16_t lp,
                            uint32_t ra, uint16_t rp) {
  auto* gate = static_cast<Gate*>(context);
  std::lock_guard<std::mutex> g(gate->lock);
  ProxyListener* l = gate->listener;
  if (!handle) return true;
  if (!status.ok()) {
    // A failed accept comes with the listener's own handle: it goes on listening, and only its stop closes it (a
    // close here left the stop closing a freed record).
    proxy_log_event(proxy_connection_text(low32(handle), la, lp, ra, rp), ProxyEvent::UnknownClose, EM_Status(status));
    return true;
  }
  if (!l) {
    proxy_log_event(proxy_connection_text(low32(handle), la, lp, ra, rp), ProxyEvent::UnknownClose, EM_Status(status));
    EM_TcpSocketClose(handle);
    return true;
  }
  if (!take_descriptor()) {
    if (first_refusal())
      proxy_log_event(proxy_connection_text(low32(handle), la, lp, ra, rp), ProxyEvent::SessionFail, kRefusedAtLimit);
    EM_TcpSocketClose(handle);
    return true;
  }
  if (!proxy_session_open(l, handle, la, lp, ra, rp)) {
    give_descriptor();
    EM_TcpSocketClose(handle);
  }
  return true;
}

void on_listener_closed(void* context, EM_TCP_HANDLE) { delete static_cast<Gate*>(context); }

// ---- the sweep: idle sessions, request heads, resolutions and lingering clients past their time ----

// Session lock held: the request head has been open too long. Nothing more is read; the answers to the requests
// before it go out, then the 408, then the session closes.
void time_out_request_head(ProxySession* s) {
  log_session(s, ProxyEvent::ClientRequestError, proxy_text_size_detail(kCloseRequestTimeout, s->requestBytes.size()));
  s->headStarted = 0;
  s->requestBytes.clear();
  s->requestState = RequestState::Failed;
  pause_client(s);
  answer_new(s, kAnswerRequestTimeout, false);
  s->clientEnded = true;
  s->closeReason = kCloseRequestTimeout;
  close_if_ended(s);
}

// Session lock held: the body of a request the proxy answered is still arriving past its limit. Its answer is on its
// way already; nothing more is read and the session closes once the answers are out.
void time_out_discarded_body(ProxySession* s) {
  log_session(s, ProxyEvent::ClientRequestError,
              proxy_text_size_detail(kCloseBodyTimeout, s->request.chunked() ? 0 : s->request.contentLength()));
  s->discardStarted = 0;
  s->requestState = RequestState::Failed;
  pause_client(s);
  s->clientEnded = true;
  s->closeReason = kCloseBodyTimeout;
  close_if_ended(s);
}

void sweep(em_call_t* call) {
  if (call && call->stop) return;
  const int64_t now = now_seconds();
  std::vector<std::shared_ptr<Resolution>> late;
  {
    std::lock_guard<std::mutex> g(g_resolutionsLock);
    for (const auto& r : g_resolutions)
      if (r->deadline <= now) late.push_back(r);
  }
  for (const auto& r : late) resolution_done(r, false, 0);

  const int64_t idle = ZOZIDUV::server.PROXY.HTTP_IDLE_TIMEOUT.get();
  // Bytes that trickle in keep a session from being idle, so a head being received, and the body of a request the
  // proxy answered, have a limit of their own.
  const int64_t headLimit = std::min<int64_t>(idle, kProxyRequestHeadSeconds) * 1000;
  const int64_t nowMs = now_milliseconds();
  std::vector<ProxySession*> sessions;
  {
    std::lock_guard<std::mutex> g(g_registryLock);
    for (ProxySession* s : g_sessions) {
      std::lock_guard<std::recursive_mutex> sg(s->lock);
      if (s->references == 0 || (!session_open(s) && !s->lingerListener)) continue;
      ++s->references;
      sessions.push_back(s);
    }
  }
  for (ProxySession* s : sessions) {
    {
      std::lock_guard<std::recursive_mutex> g(s->lock);
      if (s->lingerListener) {
        if (nowMs - s->lingerStarted >= kProxyLingerMilliseconds) end_linger(s);
      } else if (session_open(s) && s->requestState != RequestState::Resolving) {
        // A head whose bytes wait in the stash, or that the proxy stopped reading while the answers before it
        // drain, is not one the client trickles.
        if (s->requestState == RequestState::Headers && !s->tunnel && s->headStarted != 0 && !s->clientReadPaused &&
            s->stash.empty() && nowMs - s->headStarted > headLimit)
          time_out_request_head(s);
        else if (s->requestState == RequestState::BodyDiscard && !s->tunnel && s->discardStarted != 0 &&
                 !s->clientReadPaused && nowMs - s->discardStarted > headLimit)
          time_out_discarded_body(s);
        else if (now - s->lastActivity > idle)
          proxy_session_remove_and_close(s, kCloseIdle);
      }
    }
    proxy_session_release(s);
  }
}

}  // namespace

size_t proxy_connection_bound() { return EM_TcpConnectionBound(kProxyMaxConnections, kProxyReservedDescriptors); }

bool proxy_system_resolve(const std::string& name, uint32_t* address) {
  ip4_addrinfo_t it;
  ip4_addrinfo_open(&it, name.c_str());
  const bool ok = ip4_addrinfo_next(&it, address);
  ip4_addrinfo_close(&it);
  return ok;
}

void proxy_engine_start(const ProxyEngineServices& services) {
  g_services = services;
  EM_SetTimer(EM_TIMER_AFTER_RUN, 1, sweep, 0);
}

void proxy_engine_stop() {
  EM_DelTimer(sweep);
  std::vector<std::shared_ptr<Resolution>> pending;
  {
    std::lock_guard<std::mutex> g(g_resolutionsLock);
    pending.assign(g_resolutions.begin(), g_resolutions.end());
  }
  for (const auto& r : pending) resolution_done(r, false, 0);
}

namespace {

ProxyMonitorRow listener_row(const ProxyListener* l) {
  ProxyMonitorRow row;
  row.handle = reinterpret_cast<uintptr_t>(l->handle.socket);
  row.localAddress = l->address;
  row.localPort = l->port;
  return row;
}

}  // namespace

ProxyListener* proxy_listener_create(uint32_t address, uint16_t port) {
  auto* l = new ProxyListener;
  l->address = address;
  l->port = port;
  l->monitorKey = proxy_monitor_register(ProxyMonitorKind::Listener, listener_row(l));
  return l;
}

void proxy_listener_destroy(ProxyListener* listener) {
  {
    std::lock_guard<std::mutex> g(g_endpointsLock);
    g_endpoints.erase(listener);
  }
  proxy_monitor_unregister(listener->monitorKey);
  delete listener;
}

bool proxy_listener_bind(ProxyListener* l) {
  if (l->handle) return true;
  l->handle = EM_TcpSocketBind(l->address, l->port);
  if (!l->handle) {
    proxy_log_event(proxy_listener_text(0, l->address, l->port), ProxyEvent::BindFail, {});
    return false;
  }
  em_tcp_info_t info{};
  EM_TcpSocketInfo(l->handle, &info);
  l->address = info.local_addr;
  l->port = info.local_port;
  proxy_monitor_update(l->monitorKey, listener_row(l));
  proxy_log_event(listener_text(l), ProxyEvent::BindOk, {});
  return true;
}

bool proxy_listener_listen(ProxyListener* l) {
  if (l->listening) return true;
  {
    std::lock_guard<std::mutex> g(l->lock);
    l->stopped = false;
  }
  auto* gate = new Gate;
  gate->listener = l;
  const em_connection_cb_t cb{on_listener_connection, gate};
  if (l->handle) {
    l->listening = EM_TcpSocketListen(l->handle, cb);
  } else {
    l->handle = EM_TcpSocketListen(l->address, l->port, cb);
    l->listening = static_cast<bool>(l->handle);
    if (l->handle) {
      em_tcp_info_t info{};
      EM_TcpSocketInfo(l->handle, &info);
      l->address = info.local_addr;
      l->port = info.local_port;
    }
  }
  if (!l->listening) {
    delete gate;
    proxy_log_event(listener_text(l), ProxyEvent::ListenFail, {});
    return false;
  }
  l->gate = gate;
  {
    std::lock_guard<std::mutex> g(g_endpointsLock);
    g_endpoints[l] = {l->address, l->port};
  }
  proxy_monitor_update(l->monitorKey, listener_row(l));
  proxy_log_event(listener_text(l), ProxyEvent::ListenStart, {});
  return true;
}

void proxy_listener_stop(ProxyListener* l) {
  if (!l->handle) return;
  proxy_log_event(listener_text(l), l->listening ? ProxyEvent::ListenStop : ProxyEvent::BindStop, {});
  {
    std::lock_guard<std::mutex> g(g_endpointsLock);
    g_endpoints.erase(l);
  }
  if (l->gate) {
    {
      std::lock_guard<std::mutex> g(l->gate->lock);
      l->gate->listener = nullptr;
    }
    EM_TcpSocketClose(l->handle, em_close_cb_t{on_listener_closed, l->gate});
    l->gate = nullptr;
  } else {
    EM_TcpSocketClose(l->handle);
  }
  l->handle = EM_TCP_HANDLE{};
  l->listening = false;
  proxy_monitor_update(l->monitorKey, listener_row(l));
  std::list<ProxySession*> sessions;
  std::list<ProxySession*> lingering;
  {
    std::lock_guard<std::mutex> g(l->lock);
    l->stopped = true;
    // A session in these lists cannot close on its own any more (it is no longer linked): it stays until below.
    sessions.swap(l->sessions);
    lingering.swap(l->lingering);
  }
  for (ProxySession* s : sessions) {
    std::lock_guard<std::recursive_mutex> g(s->lock);
    if (!session_open(s)) continue;
    log_session(s, ProxyEvent::SessionClose, kCloseProxyStop);
    proxy_session_close(s);
  }
  // A stop does not wait for clients: their lingering connections close now.
  for (ProxySession* s : lingering) {
    std::lock_guard<std::recursive_mutex> g(s->lock);
    if (!s->lingerListener) continue;
    s->lingerListener = nullptr;
    close_client(s);
  }
}

uint32_t proxy_listener_address(const ProxyListener* listener) { return listener->address; }
uint16_t proxy_listener_port(const ProxyListener* listener) { return listener->port; }

void proxy_listener_add_rules(ProxyListener* listener, const LPCFG::http_filter_t& filter) {
  std::lock_guard<std::mutex> g(listener->lock);
  std::shared_ptr<ProxyRuleSet>& set = listener->ruleSets[filter.id];
  ProxyRuleSet compiled = proxy_compile_rules(filter);
  if (!set) {
    set = std::make_shared<ProxyRuleSet>(std::move(compiled));
    return;
  }
  set->owner = compiled.owner;
  set->name = compiled.name;
  set->logLevel = compiled.logLevel;
  for (ProxyRule& rule : compiled.rules) set->rules.push_back(std::move(rule));
}

size_t proxy_listener_filter_count(const ProxyListener* listener) { return listener->ruleSets.size(); }

size_t proxy_listener_session_count(ProxyListener* listener) {
  std::lock_guard<std::mutex> g(listener->lock);
  return listener->sessions.size();
}

size_t proxy_live_session_count() {
  std::lock_guard<std::mutex> g(g_registryLock);
  return g_sessions.size();
}

size_t proxy_live_target_count() { return g_targetCount.load(); }
