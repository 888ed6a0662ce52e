// Control devices as AF_UNIX SOCK_SEQPACKET sockets: one connection is one open file, one datagram one request.
#include <dirmap/dirmap.h>
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <svc/svc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kapi {

namespace {

struct Conn {
  KFile file;
  std::thread thread;
  std::atomic<bool> alerted{false};
  std::atomic<bool> done{false};
};

std::mutex g_names_mu;
std::set<std::string> g_names;
// Devices that other modules may look up, with their references; guarded by g_names_mu.
std::map<std::string, KDevice*> g_devices;
std::condition_variable g_released;

}  // namespace

struct KDevice {
  std::string name;
  std::string path;
  KDeviceOps ops;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread acceptor;
  std::mutex mu;
  bool stopping = false;
  std::list<Conn*> conns;
  int references = 0;  // other modules' references, guarded by g_names_mu

  void accept_main();
  void conn_main(Conn* conn);
  bool serve(Conn* conn, std::vector<uint8_t>& req, size_t len);
};

std::string device_folder() {
  std::string run = systemTmpDir();
  return run + "dev";
}

namespace {

bool send_reply(int fd, uint32_t status, const uint8_t* out, size_t out_len) {
  uint8_t head[kdev::kReplyHeaderSize];
  kdev::put_u32(head, status);
  iovec iov[2] = {{head, sizeof(head)}, {const_cast<uint8_t*>(out), out_len}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = out_len ? 2 : 1;
  ssize_t n;
  do {
    n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == ssize_t(sizeof(head) + out_len);
}

}  // namespace

KDevice* device_create(const char* name, const KDeviceOps& ops) {
  if (!name || !svc::valid_name(name) || !ops.ioctl || !ops.read) return nullptr;
  {
    std::lock_guard lock(g_names_mu);
    if (!g_names.insert(name).second) return nullptr;
  }
  auto unname = [name] {
    std::lock_guard lock(g_names_mu);
    g_names.erase(name);
  };
  std::string run = systemTmpDir();
  if (run.size() > 1 && run.back() == '/') run.pop_back();
  const std::string dev = device_folder();
  // The runtime folder stays traversable (the daemon's bridge sockets live below it); the device folder is
  // ours alone.
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = run.find('/', pos + 1);
    const std::string partial = run.substr(0, pos);
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return unname(), nullptr;
  }
  if (::mkdir(dev.c_str(), 0700) != 0 && errno != EEXIST) return unname(), nullptr;
  if (!agent_fs_private_dir(dev.c_str())) return unname(), nullptr;
  auto* d = new KDevice;
  d->name = name;
  d->path = dev + "/" + name;
  d->ops = ops;
  sockaddr_un addr{};
  if (d->path.size() >= sizeof(addr.sun_path)) {
    delete d;
    return unname(), nullptr;
  }
  // The socket listens under a passing name and is renamed into place: a client that sees the device's name can
  // connect at once.
  const std::string passing = d->path + kdev::kListenSuffix;
  if (passing.size() >= sizeof(addr.sun_path)) {
    delete d;
    return unname(), nullptr;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, passing.data(), passing.size());
  ::unlink(d->path.c_str());
  ::unlink(passing.c_str());
  d->listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  mode_t old = umask(0177);
  bool ok = d->listen_fd >= 0 && bind(d->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  umask(old);
  ok = ok && ::chmod(passing.c_str(), 0600) == 0 && listen(d->listen_fd, 64) == 0 && pipe2(d->wake, O_CLOEXEC) == 0 &&
       ::rename(passing.c_str(), d->path.c_str()) == 0;
  if (!ok) {
    if (d->listen_fd >= 0) ::close(d->listen_fd);
    for (int fd : d->wake)
      if (fd >= 0) ::close(fd);
    ::unlink(passing.c_str());
    ::unlink(d->path.c_str());
    delete d;
    return unname(), nullptr;
  }
  d->acceptor = std::thread([d] { d->accept_main(); });
  {
    std::lock_guard lock(g_names_mu);
    g_devices[d->name] = d;
  }
  return d;
}

void KDevice::accept_main() {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred) ||
        (cred.uid != 0 && cred.uid != geteuid())) {
      ::close(fd);
      continue;
    }
    int size = int(kdev::kSocketBuffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    std::lock_guard lock(mu);
    // Connections whose files are gone are reaped here, so a long-running host keeps no dead threads.
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        ::close((*it)->file.fd);
        delete *it;
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    if (stopping) {
      ::close(fd);
      return;
    }
    auto* conn = new Conn;
    conn->file.fd = fd;
    conn->file.host = conn;
    conn->file.uid = cred.uid;
    conn->file.pid = uint32_t(cred.pid);
    conns.push_back(conn);
    conn->thread = std::thread([this, conn] { conn_main(conn); });
  }
}

void KDevice::conn_main(Conn* conn) {
  if (ops.create) ops.create(ops.ctx, &conn->file);
  std::vector<uint8_t> req(kdev::kMaxMessage);
  for (;;) {
    ssize_t n = recv(conn->file.fd, req.data(), req.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A datagram longer than any request ends the file: its tail is lost, so nothing sensible can answer it.
    if (size_t(n) > req.size()) break;
    const bool served = serve(conn, req, size_t(n));
    // Requests carry key bytes (a key opened for the engine): none stays behind for the connection's life.
    explicit_bzero(req.data(), size_t(n));
    if (!served) break;
  }
  explicit_bzero(req.data(), req.size());
  if (ops.cleanup) ops.cleanup(ops.ctx, &conn->file);
  if (ops.close) ops.close(ops.ctx, &conn->file);
  // The peer sees the end now; the descriptor itself goes when the thread is reaped, so nobody else can be
  // handed its number while we might still touch it.
  shutdown(conn->file.fd, SHUT_RDWR);
  conn->done = true;
}

bool KDevice::serve(Conn* conn, std::vector<uint8_t>& req, size_t len) {
  if (len < kdev::kRequestHeaderSize) return send_reply(conn->file.fd, STATUS_UNSUCCESSFUL, nullptr, 0);
  const uint32_t code = kdev::get_u32(req.data());
  const uint64_t out_size = kdev::get_u32(req.data() + 4);
  const uint64_t in_len = len - kdev::kRequestHeaderSize;
  // No answer may exceed one datagram.
  if (out_size + kdev::kReplyHeaderSize > kdev::kMaxMessage)
    return send_reply(conn->file.fd, STATUS_UNSUCCESSFUL, nullptr, 0);
  std::vector<uint8_t> buf(size_t(std::max(in_len, out_size)));
  if (in_len) std::memcpy(buf.data(), req.data() + kdev::kRequestHeaderSize, size_t(in_len));
  uint32_t info = 0;
  NTSTATUS st;
  if (code == kdev::kRead) {
    st = in_len ? STATUS_UNSUCCESSFUL : ops.read(ops.ctx, &conn->file, buf.data(), uint32_t(out_size), &info);
  } else {
    st = ops.ioctl(ops.ctx, &conn->file, code, buf.data(), uint32_t(in_len), uint32_t(out_size), &info);
  }
  if (st != STATUS_SUCCESS || info > out_size) info = 0;
  const bool sent = send_reply(conn->file.fd, st, buf.data(), info);
  // Not every handler wipes the request it was handed.
  if (!buf.empty()) explicit_bzero(buf.data(), buf.size());
  return sent;
}

bool file_alerted(KFile* file) {
  if (!file) return true;
  auto* conn = static_cast<Conn*>(file->host);
  if (conn && conn->alerted.load()) return true;
  pollfd p{file->fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return true;
  return false;
}

void device_delete(KDevice* d) {
  if (!d) return;
  {
    // No new reference once the device is going; the ones held are waited for, as they may be in a request.
    std::unique_lock lock(g_names_mu);
    g_devices.erase(d->name);
    g_released.wait(lock, [d] { return d->references == 0; });
  }
  {
    std::lock_guard lock(d->mu);
    d->stopping = true;
  }
  char c = 1;
  (void)!::write(d->wake[1], &c, 1);
  if (d->acceptor.joinable()) d->acceptor.join();
  ::close(d->listen_fd);
  ::unlink(d->path.c_str());
  std::list<Conn*> conns;
  {
    std::lock_guard lock(d->mu);
    conns.swap(d->conns);
  }
  for (auto* conn : conns) {
    conn->alerted = true;
    shutdown(conn->file.fd, SHUT_RDWR);
  }
  for (auto* conn : conns) {
    if (conn->thread.joinable()) conn->thread.join();
    ::close(conn->file.fd);
    delete conn;
  }
  for (int fd : d->wake)
    if (fd >= 0) ::close(fd);
  {
    std::lock_guard lock(g_names_mu);
    g_names.erase(d->name);
  }
  delete d;
}

KDevice* device_reference(const char* name) {
  if (!name) return nullptr;
  std::lock_guard lock(g_names_mu);
  auto it = g_devices.find(name);
  if (it == g_devices.end()) return nullptr;
  ++it->second->references;
  return it->second;
}

void device_release(KDevice* d) {
  if (!d) return;
  std::lock_guard lock(g_names_mu);
  --d->references;
  g_released.notify_all();
}

NTSTATUS device_internal_request(KDevice* d, uint32_t code, uint8_t* out, uint32_t out_len, uint32_t* info) {
  if (info) *info = 0;
  if (!d || !info || (out_len && !out)) return STATUS_UNSUCCESSFUL;
  if (!d->ops.internal) return STATUS_NOT_IMPLEMENTED;
  const NTSTATUS st = d->ops.internal(d->ops.ctx, code, out, out_len, info);
  if (st != STATUS_SUCCESS || *info > out_len) *info = 0;
  return st;
}

}  // namespace kapi
