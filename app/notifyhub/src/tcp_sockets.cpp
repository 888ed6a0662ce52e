// TCP sockets on the loop thread: bind, listen, accept, (bound) connect, ordered delivery to the workers, sends
// without copies, stop and close, and the synchronous overloads.
#include "tcp_loop.h"

#include <notifyhub/notifyhub.h>
#include <notifyhub/tcp.h>

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

struct SyncConnect;

namespace {
// Bytes read and not yet handed to the owner above which a socket stops reading: a peer that sends faster than its
// owner consumes is held back by TCP itself rather than by our memory.
constexpr size_t kReadBacklogLimit = 256 * 1024;
}  // namespace

struct em_tcp_socket_t {
  uv_tcp_t handle{};
  bool handle_ready = false;  // uv_tcp_init done (loop thread)
  bool bind_first = false;    // a bound connect
  sockaddr_in target{};       // set by the creating thread before the first post
  // Written on the loop thread under lock, read there freely and elsewhere under lock.
  sockaddr_in local{};
  sockaddr_in peer{};
  em_connection_cb_t on_connection;
  em_data_cb_t on_data;
  em_close_cb_t on_close;
  char read_buffer[2048];
  // Guarded by lock: bytes read and not yet delivered, bytes being delivered, the view, the deferred status.
  std::mutex lock;
  std::string received;
  std::string delivered;
  em_buf_t view{};
  em_status_t deferred{};
  bool has_deferred = false;
  // Loop thread only.
  bool closed = false;
  bool close_requested = false;
  bool reading = false;          // uv_read_start done and no error or end of stream since
  bool read_paused = false;      // the owner asked for no more reads until it resumes them
  bool backlog_full = false;     // reading stopped until the deliveries drain what was read
  bool read_ended = false;       // an error or the end of stream stopped reading for good
  bool started_reading = false;  // the socket was accepted or connected and reads
  SyncConnect* sync = nullptr;
  // Writes posted and not yet handed to libuv: a close from the loop thread waits for them as a posted one does.
  std::atomic<uint32_t> writes_posted{0};
};

// A caller waiting on its own stack for work done on the loop thread.
struct Waiter {
  std::mutex lock;
  std::condition_variable cond;
  bool done = false;
  bool success = false;
  int status = 0;

  void finish(bool ok, int st) {
    std::lock_guard<std::mutex> lk(lock);
    done = true;
    success = ok;
    status = st;
    cond.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lk(lock);
    cond.wait(lk, [this] { return done; });
  }
  // Waits until the deadline; true when done.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(lock);
    return cond.wait_until(lk, deadline, [this] { return done; });
  }
};

struct SyncConnect : Waiter {
  em_tcp_socket_t* socket = nullptr;
  em_connection_cb_t caller_cb;
};

struct BindWork {
  em_tcp_socket_t* socket;
  Waiter waiter;
};

struct WriteRequest {
  uv_write_t req{};
  em_tcp_socket_t* socket;
  uv_buf_t buf;
  em_send_cb_t on_sent;
};

namespace {

using namespace notifyhub;

EM_TCP_HANDLE handle_of(em_tcp_socket_t* s) { return EM_TCP_HANDLE{s}; }
uv_stream_t* stream_of(em_tcp_socket_t* s) { return reinterpret_cast<uv_stream_t*>(&s->handle); }
uv_handle_t* uv_handle_of(em_tcp_socket_t* s) { return reinterpret_cast<uv_handle_t*>(&s->handle); }

sockaddr_in make_addr(uint32_t host_addr, uint16_t host_port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(host_addr);
  sa.sin_port = htons(host_port);
  return sa;
}

uint32_t host_addr(const sockaddr_in& sa) { return ntohl(sa.sin_addr.s_addr); }
uint16_t host_port(const sockaddr_in& sa) { return ntohs(sa.sin_port); }

em_tcp_socket_t* new_socket() {
  auto* s = new em_tcp_socket_t;
  s->handle.data = s;
  return s;
}

// Loop thread: the socket's local and peer names as the system reports them (0 when unreadable).
int read_local_name(em_tcp_socket_t* s) {
  sockaddr_in sa{};
  int len = sizeof sa;
  const int r = uv_tcp_getsockname(&s->handle, reinterpret_cast<sockaddr*>(&sa), &len);
  std::lock_guard<std::mutex> lk(s->lock);
  s->local = r == 0 ? sa : sockaddr_in{};
  return r;
}

void read_peer_name(em_tcp_socket_t* s) {
  sockaddr_in sa{};
  int len = sizeof sa;
  const int r = uv_tcp_getpeername(&s->handle, reinterpret_cast<sockaddr*>(&sa), &len);
  std::lock_guard<std::mutex> lk(s->lock);
  s->peer = r == 0 ? sa : sockaddr_in{};
}

bool call_connection(em_tcp_socket_t* s, EM_TCP_HANDLE h, int status) {
  if (!s->on_connection.fn) return true;
  return s->on_connection.fn(s->on_connection.context, h, em_status_t{status}, host_addr(s->local), host_port(s->local),
                             host_addr(s->peer), host_port(s->peer));
}

bool delivery_pending_locked(const em_tcp_socket_t* s) { return !s->received.empty() || !s->delivered.empty(); }

// Loop thread: an error reaches the connection callback only after every byte already read was delivered.
void report_status(em_tcp_socket_t* s, int status) {
  {
    std::lock_guard<std::mutex> lk(s->lock);
    s->deferred = em_status_t{status};
    s->has_deferred = true;
    if (delivery_pending_locked(s)) return;
    s->has_deferred = false;
  }
  call_connection(s, handle_of(s), status);
}

// Loop thread: frees the record once no delivery holds it; the close callback runs just before.
void finish_close(em_tcp_socket_t* s) {
  {
    std::lock_guard<std::mutex> lk(s->lock);
    if (delivery_pending_locked(s)) return;
  }
  if (s->on_close.fn) s->on_close.fn(s->on_close.context, handle_of(s));
  delete s;
}

void on_closed(uv_handle_t* handle) {
  auto* s = static_cast<em_tcp_socket_t*>(handle->data);
  s->closed = true;
  if (s->close_requested) finish_close(s);
  tcp::check_shutdown();
}

// Loop thread: stop reading and close the libuv handle, unless that is under way.
void close_handle(em_tcp_socket_t* s) {
  if (!s->handle_ready) {
    s->closed = true;
    return;
  }
  if (uv_is_closing(uv_handle_of(s))) return;
  uv_read_stop(stream_of(s));
  uv_close(uv_handle_of(s), on_closed);
}

// ---- delivery ----

void end_delivery(void* arg);
int start_reading(em_tcp_socket_t* s);

// A worker (or, when the event manager is absent or stopping, the thread that queued it).
void deliver(em_call_t* call) {
  auto* s = static_cast<em_tcp_socket_t*>(call->data);
  const em_buf_t* view;
  {
    std::lock_guard<std::mutex> lk(s->lock);
    s->received.swap(s->delivered);
    s->view = em_buf_t{s->delivered.size(), reinterpret_cast<const uint8_t*>(s->delivered.data())};
    view = &s->view;
  }
  if (s->on_data.fn) s->on_data.fn(s->on_data.context, handle_of(s), em_status_t{0}, view);
  if (!tcp::post(end_delivery, s)) tcp::delivery_ended();
}

void queue_delivery(em_tcp_socket_t* s) {
  tcp::delivery_started();
  EM_AsyncCall(deliver, s);
}

// Loop thread, after the data callback returned.
void end_delivery(void* arg) {
  auto* s = static_cast<em_tcp_socket_t*>(arg);
  tcp::delivery_ended();
  if (s->closed || (s->handle_ready && uv_is_closing(uv_handle_of(s)))) {
    {
      std::lock_guard<std::mutex> lk(s->lock);
      s->received.clear();
      s->delivered.clear();
    }
    if (s->close_requested && s->closed) finish_close(s);
    return;
  }
  bool more;
  bool drained;
  bool report = false;
  em_status_t status;
  {
    std::lock_guard<std::mutex> lk(s->lock);
    s->delivered.clear();
    more = !s->received.empty();
    drained = s->received.size() < kReadBacklogLimit;
    if (!more && s->has_deferred) {
      report = true;
      status = s->deferred;
      s->has_deferred = false;
    }
  }
  if (s->backlog_full && drained) {
    s->backlog_full = false;
    // An owner's pause outlasts the backlog: start_reading leaves a paused socket alone.
    const int r = start_reading(s);
    if (r != 0) report_status(s, r);
  }
  if (more)
    queue_delivery(s);
  else if (report)
    call_connection(s, handle_of(s), status.code);
}

void on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  auto* s = static_cast<em_tcp_socket_t*>(handle->data);
  buf->base = s->read_buffer;
  buf->len = sizeof s->read_buffer;
}

void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t*) {
  auto* s = static_cast<em_tcp_socket_t*>(stream->data);
  if (nread > 0) {
    bool idle;
    bool full;
    {
      std::lock_guard<std::mutex> lk(s->lock);
      idle = !delivery_pending_locked(s);
      s->received.append(s->read_buffer, static_cast<size_t>(nread));
      full = s->received.size() >= kReadBacklogLimit;
    }
    if (full) {
      uv_read_stop(stream);
      s->reading = false;
      s->backlog_full = true;
    }
    if (idle) queue_delivery(s);
  } else if (nread < 0) {
    uv_read_stop(stream);
    s->reading = false;
    s->read_ended = true;
    report_status(s, static_cast<int>(nread));  // UV_EOF when the peer closed
  }
}

int start_reading(em_tcp_socket_t* s) {
  if (!s->handle_ready) return UV_EINVAL;
  s->started_reading = true;
  if (s->read_paused || s->backlog_full || s->read_ended || s->reading) return 0;
  const int r = uv_read_start(stream_of(s), on_alloc, on_read);
  s->reading = r == 0;
  return r;
}

void read_pause_work(void* arg) {
  auto* s = static_cast<em_tcp_socket_t*>(arg);
  s->read_paused = true;
  if (!s->reading || s->closed || uv_is_closing(uv_handle_of(s))) return;
  uv_read_stop(stream_of(s));
  s->reading = false;
}

void read_resume_work(void* arg) {
  auto* s = static_cast<em_tcp_socket_t*>(arg);
  s->read_paused = false;
  if (s->closed || !s->handle_ready || uv_is_closing(uv_handle_of(s))) return;
  // Reading starts only where it had started before (an accepted or connected socket).
  if (!s->started_reading) return;
  const int r = start_reading(s);
  if (r != 0) report_status(s, r);
}

// ---- bind, listen, accept ----

void bind_work(void* arg) {
  auto* w = static_cast<BindWork*>(arg);
  em_tcp_socket_t* s = w->socket;
  int r = uv_tcp_init(tcp::loop(), &s->handle);
  if (r != 0) {
    delete s;
    w->waiter.finish(false, r);
    return;
  }
  s->handle_ready = true;
  r = uv_tcp_bind(&s->handle, reinterpret_cast<const sockaddr*>(&s->target), 0);
  if (r == 0) r = read_local_name(s);
  if (r != 0) {
    s->close_requested = true;
    close_handle(s);
  }
  w->waiter.finish(r == 0, r);
}

void on_incoming(uv_stream_t* server, int status) {
  auto* ls = static_cast<em_tcp_socket_t*>(server->data);
  if (status < 0) {
    report_status(ls, status);
    return;
  }
  em_tcp_socket_t* s = new_socket();
  if (uv_tcp_init(tcp::loop(), &s->handle) != 0) {
    delete s;
    return;
  }
  s->handle_ready = true;
  if (uv_accept(server, stream_of(s)) != 0) {
    s->close_requested = true;
    close_handle(s);
    return;
  }
  s->on_connection = ls->on_connection;
  read_local_name(s);
  read_peer_name(s);
  // The new connection reads nothing until its owner accepts it.
  call_connection(s, handle_of(s), 0);
}

struct ListenWork {
  em_tcp_socket_t* socket;
  Waiter waiter;
};

void listen_work(void* arg) {
  auto* w = static_cast<ListenWork*>(arg);
  em_tcp_socket_t* s = w->socket;
  const int r = s->handle_ready ? uv_listen(stream_of(s), 0x7FFFFFFF, on_incoming) : UV_EINVAL;
  w->waiter.finish(r == 0, r);
}

void start_read_work(void* arg) {
  auto* s = static_cast<em_tcp_socket_t*>(arg);
  const int r = start_reading(s);
  if (r != 0) report_status(s, r);
}

// ---- connect ----

void finish_sync(em_tcp_socket_t* s, bool success, int status) {
  SyncConnect* w = s->sync;
  s->sync = nullptr;
  s->on_connection = w->caller_cb;
  w->finish(success, status);
}

// The connection callback of a synchronous connect: accepts the bound notification; any other report during the
// wait is the connect's failure.
bool sync_connection(void* context, EM_TCP_HANDLE h, em_status_t status, uint32_t, uint16_t, uint32_t, uint16_t) {
  auto* w = static_cast<SyncConnect*>(context);
  if (!h && status.ok()) return true;
  finish_sync(w->socket, false, status.ok() ? UV_ECANCELED : status.code);
  return true;
}

void on_connected(uv_connect_t* req, int status) {
  auto* s = static_cast<em_tcp_socket_t*>(req->data);
  delete req;
  const bool closing = uv_is_closing(uv_handle_of(s));
  if (s->sync) {
    bool ok = status == 0 && !closing;
    if (ok) {
      read_local_name(s);
      read_peer_name(s);
      status = start_reading(s);
      ok = status == 0;
    }
    finish_sync(s, ok, closing && status == 0 ? UV_ECANCELED : status);
    return;
  }
  if (closing) return;
  if (status != 0) {
    report_status(s, status);
    return;
  }
  read_local_name(s);
  read_peer_name(s);
  call_connection(s, handle_of(s), 0);
  const int r = start_reading(s);
  if (r != 0) report_status(s, r);
}

void connect_work(void* arg) {
  auto* s = static_cast<em_tcp_socket_t*>(arg);
  int r = uv_tcp_init(tcp::loop(), &s->handle);
  if (r != 0) {
    report_status(s, r);
    return;
  }
  s->handle_ready = true;
  if (s->bind_first) {
    r = uv_tcp_bind(&s->handle, reinterpret_cast<const sockaddr*>(&s->local), 0);
    if (r != 0) {
      report_status(s, r);
      return;
    }
    r = read_local_name(s);
    if (r != 0) {
      report_status(s, r);
      return;
    }
    // The bound notification: a null handle, the actual local end and the target.
    if (s->on_connection.fn &&
        !s->on_connection.fn(s->on_connection.context, EM_TCP_HANDLE{}, em_status_t{0}, host_addr(s->local),
                             host_port(s->local), host_addr(s->target), host_port(s->target)))
      return;
  }
  auto* req = new uv_connect_t;
  req->data = s;
  r = uv_tcp_connect(req, &s->handle, reinterpret_cast<const sockaddr*>(&s->target), on_connected);
  if (r != 0) {
    delete req;
    if (s->sync)
      finish_sync(s, false, r);
    else
      report_status(s, r);
  }
}

em_tcp_socket_t* make_connect(uint32_t addr, uint16_t port, em_connection_cb_t on_connection, em_data_cb_t on_data) {
  em_tcp_socket_t* s = new_socket();
  s->target = make_addr(addr, port);
  s->on_connection = on_connection;
  s->on_data = on_data;
  return s;
}

void make_bound(em_tcp_socket_t* s, uint32_t local_addr, uint16_t local_port) {
  s->local = make_addr(local_addr, local_port);
  s->peer = s->target;
  s->bind_first = local_addr != 0 || local_port != 0;
}

EM_TCP_HANDLE post_connect(em_tcp_socket_t* s) {
  if (tcp::post(connect_work, s)) return handle_of(s);
  delete s;
  return EM_TCP_HANDLE{};
}

EM_TCP_HANDLE connect_and_wait(em_tcp_socket_t* s, em_wait_t wait) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait.seconds);
  SyncConnect w;
  w.socket = s;
  w.caller_cb = s->on_connection;
  s->on_connection = em_connection_cb_t{sync_connection, &w};
  s->sync = &w;
  if (!tcp::post(connect_work, s)) {
    delete s;
    return EM_TCP_HANDLE{};
  }
  const EM_TCP_HANDLE h = handle_of(s);
  if (!w.wait_until(deadline)) {
    // Closing the handle cancels the connect; its completion still tells us.
    EM_TcpSocketStop(h);
    w.wait();
    EM_TcpSocketClose(h);
    return EM_TCP_HANDLE{};
  }
  if (!w.success) {
    EM_TcpSocketClose(h);
    return EM_TCP_HANDLE{};
  }
  return h;
}

// ---- send ----

void on_written(uv_write_t* req, int status) {
  auto* w = static_cast<WriteRequest*>(req->data);
  em_tcp_socket_t* s = w->socket;
  bool keep = true;
  if (w->on_sent.fn)
    keep = w->on_sent.fn(w->on_sent.context, handle_of(s), em_status_t{status}, w->buf.base, w->buf.len);
  if (!keep) report_status(s, status != 0 ? status : UV_ECANCELED);
  delete w;
}

void write_work(void* arg) {
  auto* w = static_cast<WriteRequest*>(arg);
  em_tcp_socket_t* s = w->socket;
  s->writes_posted.fetch_sub(1, std::memory_order_relaxed);
  w->req.data = w;
  const int r = s->handle_ready ? uv_write(&w->req, stream_of(s), &w->buf, 1, on_written) : UV_EBADF;
  if (r == 0) return;
  bool keep = true;
  if (w->on_sent.fn) keep = w->on_sent.fn(w->on_sent.context, handle_of(s), em_status_t{r}, w->buf.base, w->buf.len);
  if (!keep) report_status(s, r);
  delete w;
}

bool sync_sent(void* context, EM_TCP_HANDLE, em_status_t status, const void*, uint64_t) {
  static_cast<Waiter*>(context)->finish(status.ok(), status.code);
  return true;
}

// ---- shutdown, stop, close, read-done ----

void on_shut_down(uv_shutdown_t* req, int) { delete req; }

void shutdown_work(void* arg) {
  auto* s = static_cast<em_tcp_socket_t*>(arg);
  if (!s->handle_ready || s->closed || uv_is_closing(uv_handle_of(s))) return;
  // libuv ends the sending side after the writes queued before it; a close first cancels it.
  auto* req = new uv_shutdown_t;
  if (uv_shutdown(req, stream_of(s), on_shut_down) != 0) delete req;
}

void stop_work(void* arg) { close_handle(static_cast<em_tcp_socket_t*>(arg)); }

void close_work(void* arg) {
  auto* s = static_cast<em_tcp_socket_t*>(arg);
  s->close_requested = true;
  if (s->closed) {
    finish_close(s);
    return;
  }
  close_handle(s);
  if (s->closed) finish_close(s);  // there was no libuv handle to wait for
}

void read_done_work(void* arg) {
  // A delivery ends when its data callback returns; outside one, only a status still held back is due.
  auto* s = static_cast<em_tcp_socket_t*>(arg);
  em_status_t status;
  {
    std::lock_guard<std::mutex> lk(s->lock);
    if (delivery_pending_locked(s) || !s->has_deferred) return;
    status = s->deferred;
    s->has_deferred = false;
  }
  call_connection(s, handle_of(s), status.code);
}

}  // namespace

EM_TCP_HANDLE EM_TcpSocketBind(uint32_t addr, uint16_t port) {
  BindWork w{new_socket(), {}};
  w.socket->target = make_addr(addr, port);
  if (!tcp::post(bind_work, &w)) {
    delete w.socket;
    return EM_TCP_HANDLE{};
  }
  w.waiter.wait();
  return w.waiter.success ? handle_of(w.socket) : EM_TCP_HANDLE{};
}

bool EM_TcpSocketListen(EM_TCP_HANDLE handle, em_connection_cb_t on_connection) {
  if (!handle) return false;
  handle.socket->on_connection = on_connection;
  ListenWork w{handle.socket, {}};
  if (!tcp::post(listen_work, &w)) return false;
  w.waiter.wait();
  return w.waiter.success;
}

EM_TCP_HANDLE EM_TcpSocketListen(uint32_t addr, uint16_t port, em_connection_cb_t on_connection) {
  const EM_TCP_HANDLE h = EM_TcpSocketBind(addr, port);
  if (!h) return h;
  if (!EM_TcpSocketListen(h, on_connection)) {
    EM_TcpSocketClose(h);
    return EM_TCP_HANDLE{};
  }
  return h;
}

bool EM_TcpSocketAccept(EM_TCP_HANDLE handle, em_connection_cb_t on_connection, em_data_cb_t on_data) {
  if (!handle) return false;
  handle.socket->on_connection = on_connection;
  handle.socket->on_data = on_data;
  return tcp::post(start_read_work, handle.socket);
}

bool EM_TcpSocketReadInit(EM_TCP_HANDLE handle, em_data_cb_t on_data) {
  if (!handle) return false;
  handle.socket->on_data = on_data;
  return tcp::post(start_read_work, handle.socket);
}

EM_TCP_HANDLE EM_TcpSocketConnect(uint32_t addr, uint16_t port, em_connection_cb_t on_connection,
                                  em_data_cb_t on_data) {
  return post_connect(make_connect(addr, port, on_connection, on_data));
}

EM_TCP_HANDLE EM_TcpSocketConnect(uint32_t addr, uint16_t port, em_connection_cb_t on_connection, em_data_cb_t on_data,
                                  em_wait_t wait) {
  return connect_and_wait(make_connect(addr, port, on_connection, on_data), wait);
}

EM_TCP_HANDLE EM_TcpSocketBindAndConnect(uint32_t local_addr, uint16_t local_port, uint32_t addr, uint16_t port,
                                         em_connection_cb_t on_connection, em_data_cb_t on_data) {
  em_tcp_socket_t* s = make_connect(addr, port, on_connection, on_data);
  make_bound(s, local_addr, local_port);
  return post_connect(s);
}

void EM_TcpSocketBindAndConnect(EM_TCP_HANDLE* out, uint32_t local_addr, uint16_t local_port, uint32_t addr,
                                uint16_t port, em_connection_cb_t on_connection, em_data_cb_t on_data) {
  em_tcp_socket_t* s = make_connect(addr, port, on_connection, on_data);
  make_bound(s, local_addr, local_port);
  if (out) *out = handle_of(s);
  const EM_TCP_HANDLE h = post_connect(s);
  if (out && !h) *out = h;
}

EM_TCP_HANDLE EM_TcpSocketBindAndConnect(uint32_t local_addr, uint16_t local_port, uint32_t addr, uint16_t port,
                                         em_connection_cb_t on_connection, em_data_cb_t on_data, em_wait_t wait) {
  em_tcp_socket_t* s = make_connect(addr, port, on_connection, on_data);
  make_bound(s, local_addr, local_port);
  return connect_and_wait(s, wait);
}

bool EM_TcpSocketSend(EM_TCP_HANDLE handle, const void* data, uint64_t size, em_send_cb_t on_sent) {
  if (!handle || (!data && size != 0)) return false;
  auto* w = new WriteRequest;
  w->socket = handle.socket;
  // The whole size goes to libuv (its length is size_t here), so nothing is cut off above 4 GiB.
  w->buf.base = static_cast<char*>(const_cast<void*>(data));
  w->buf.len = size;
  w->on_sent = on_sent;
  handle.socket->writes_posted.fetch_add(1, std::memory_order_relaxed);
  if (tcp::post(write_work, w)) return true;
  handle.socket->writes_posted.fetch_sub(1, std::memory_order_relaxed);
  delete w;
  return false;
}

bool EM_TcpSocketSend(EM_TCP_HANDLE handle, const void* data, uint64_t size, em_wait_t wait) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait.seconds);
  Waiter w;
  if (!EM_TcpSocketSend(handle, data, size, em_send_cb_t{sync_sent, &w})) return false;
  if (w.wait_until(deadline)) return w.success;
  // Closing the handle cancels the write; the record stays for EM_TcpSocketClose.
  EM_TcpSocketStop(handle);
  w.wait();
  return false;
}

void EM_TcpSocketReadDone(EM_TCP_HANDLE handle, const em_buf_t*) {
  if (handle) tcp::post(read_done_work, handle.socket);
}

void EM_TcpSocketReadPause(EM_TCP_HANDLE handle) {
  if (handle) tcp::post(read_pause_work, handle.socket);
}

void EM_TcpSocketReadResume(EM_TCP_HANDLE handle) {
  if (handle) tcp::post(read_resume_work, handle.socket);
}

void EM_TcpSocketShutdown(EM_TCP_HANDLE handle) {
  if (handle) tcp::post(shutdown_work, handle.socket);
}

void EM_TcpSocketStop(EM_TCP_HANDLE handle) {
  if (handle) tcp::post(stop_work, handle.socket);
}

void EM_TcpSocketClose(EM_TCP_HANDLE handle) { EM_TcpSocketClose(handle, em_close_cb_t{}); }

void EM_TcpSocketClose(EM_TCP_HANDLE handle, em_close_cb_t on_close) {
  if (!handle) return;
  em_tcp_socket_t* s = handle.socket;
  s->on_close = on_close;
  // From an owner's callback the descriptor goes at once: a listener's callback that closes connections while
  // libuv accepts a burst of them would otherwise keep every one open until the burst ends, and run the process
  // out of descriptors. The record still goes by the posted close, after the work posted for it before; a write
  // posted before goes out first, as it would before a posted close.
  if (tcp::on_loop_thread() && s->handle_ready && s->writes_posted.load(std::memory_order_relaxed) == 0)
    close_handle(s);
  if (tcp::post(close_work, handle.socket)) return;
  // The TCP layer has ended, and it ends only once no libuv handle is left: the record is free to go here.
  if (on_close.fn) on_close.fn(on_close.context, handle);
  delete handle.socket;
}

void EM_TcpSocketInfo(EM_TCP_HANDLE handle, em_tcp_info_t* info) {
  if (!info) return;
  *info = em_tcp_info_t{};
  if (!handle) return;
  em_tcp_socket_t* s = handle.socket;
  std::lock_guard<std::mutex> lk(s->lock);
  *info = em_tcp_info_t{host_addr(s->local), host_port(s->local), host_addr(s->peer), host_port(s->peer)};
}

size_t EM_TcpConnectionBound(size_t cap, size_t reserved) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return cap;
  const rlim_t descriptors = limit.rlim_cur;
  const rlim_t usable = descriptors > 2 * reserved ? descriptors - reserved : descriptors / 2;
  return std::min<size_t>(cap, usable);
}
