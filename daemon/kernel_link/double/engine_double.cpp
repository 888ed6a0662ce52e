#include <engine_double.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <wire/hex.h>

namespace kernel_link_test {

std::vector<DoubleInterface> default_engine_interfaces() {
  return {
      {"kern_wrap", {"set_daemon_wrapper"}},
      {"kmain", {"kmain_drv_ver_wrapper"}},
      {"pcap_zoziduv", {"pcap_zoziduv_set_wrapper"}},
      {"klog_settings", {"verbose_log_level_change_wrapper", "system_log_level_set_wrapper"}},
      {"niid", {"niid_update_wrapper"}},
      {"ike_sock_recv", {"ike_sock_recv_wrapper"}},
      {"viz_sa",
       {"viz_sadb_clear_wrapper", "viz_sadb_add_sa_wrapper", "viz_sa_kill_wrapper", "viz_in_sa_kill_wrapper",
        "viz_out_sa_kill_wrapper", "viz_sadb_ike_sa_ref_update_wrapper", "viz_sadb_ike_sa_delete_wrapper",
        "viz_sadb_ike_sa_ref_has_any_wrapper", "viz_sadb_stop_dpd_wrapper", "viz_sadb_update_encap_wrapper",
        "viz_out_sadb_get_esp_udp_traffic_timestamp_wrapper", "viz_out_sa_exists_any_wrapper",
        "viz_sadb_set_esp_udp_local_port_wrapper", "viz_out_sadb_get_saref_traffic_timestamp_wrapper",
        "viz_sadb_check_may_rekey_wrapper"}},
      {"sa_stat", {"viz_out_sa_stat_get_wrapper", "viz_in_sa_stat_get_wrapper"}},
      {"filt",
       {"filt_activate_tmp_filters_wrapper", "filt_kill_tmp_filters_wrapper", "filt_push_static_filter_wrapper",
        "sfilt_kill_by_handle_wrapper", "sfilt_push_bundle_wrapper", "sfilt_push_tmp_bundle_wrapper",
        "dfilt_kill_by_handle_request_wrapper", "dfilt_kill_by_handle_wrapper", "dfilt_push_bundle_wrapper",
        "fw_loopback_get_orig_info"}},
      {"filt_stat", {"sfilt_stat_get_wrapper", "dfilt_stat_get_wrapper", "filth_stats_get_wrapper"}},
      {"disp_stat", {"disp_stat_get_wrapper"}},
      {"ldef", {"ldef_set_wrapper", "ldef_get_wrapper"}},
  };
}

std::string to_hex(const std::vector<uint8_t>& bytes) { return wire::to_hex(bytes); }

EngineDouble::EngineDouble(std::string path, std::vector<DoubleInterface> interfaces)
    : path_(std::move(path)), interfaces_(std::move(interfaces)) {}

EngineDouble::~EngineDouble() { stop(); }

bool EngineDouble::start() {
  sockaddr_un addr{};
  if (path_.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  unlink(path_.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_fd_, 16) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  acceptor_ = std::thread([this] { accept_main(); });
  return true;
}

void EngineDouble::accept_main() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != 0 && cred.uid != geteuid())) {
      ::close(fd);
      continue;
    }
    int size = int(kdev::kSocketBuffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    std::lock_guard lock(mu_);
    if (dead_) {
      ::close(fd);
      return;
    }
    auto* conn = new Conn;
    conn->fd = fd;
    conns_.push_back(conn);
    conn->thread = std::thread([this, conn] { conn_main(conn); });
  }
}

void EngineDouble::conn_main(Conn* conn) {
  std::vector<uint8_t> req(kdev::kMaxMessage);
  for (;;) {
    ssize_t n = recv(conn->fd, req.data(), req.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || size_t(n) > req.size()) break;
    if (!handle(conn, req.data(), size_t(n))) break;
  }
  std::lock_guard lock(mu_);
  detach(conn);
  ::close(conn->fd);
  conn->fd = -1;
}

// Called with mu_ held: the file goes away, and with it its side of the channel.
void EngineDouble::detach(Conn* conn) {
  if (!conn->attached) return;
  conn->attached = false;
  auto it = channels_.find(conn->channel);
  if (it == channels_.end()) return;
  if (it->second.writer == conn->fd) {
    it->second.writer = -1;
    it->second.closing = true;
    if (callback_channel_ == conn->channel) callback_channel_ = 0;
  }
  if (it->second.reader == conn->fd) it->second.reader = -1;
  if (it->second.writer < 0 && it->second.reader < 0) channels_.erase(it);
  cv_.notify_all();
}

bool EngineDouble::reply(int fd, uint32_t status, const uint8_t* out, size_t out_len) {
  std::vector<uint8_t> msg(4 + out_len);
  kdev::put_u32(msg.data(), status);
  if (out_len) std::memcpy(msg.data() + 4, out, out_len);
  return send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == ssize_t(msg.size());
}

bool EngineDouble::handle(Conn* conn, const uint8_t* req, size_t len) {
  if (len < kdev::kRequestHeaderSize) return reply(conn->fd, kdev::kStatusUnsuccessful);
  uint32_t code = kdev::get_u32(req);
  uint32_t out_size = kdev::get_u32(req + 4);
  const uint8_t* in = req + kdev::kRequestHeaderSize;
  size_t in_len = len - kdev::kRequestHeaderSize;
  std::unique_lock lock(mu_);
  if (refused_codes_.count(code)) return reply(conn->fd, kdev::kStatusUnsuccessful);
  switch (code) {
    case kdev::kIoctlBuildNumber: {
      if (out_size != 4 || in_len != 0) return reply(conn->fd, kdev::kStatusUnsuccessful);
      uint8_t out[4];
      kdev::put_u32(out, build_);
      return reply(conn->fd, kdev::kStatusSuccess, out, 4);
    }
    case kdev::kIoctlRegisterWriter: {
      if (in_len != 8 || conn->attached) return reply(conn->fd, kdev::kStatusUnsuccessful);
      uint64_t id = kdev::get_u64(in);
      if (channels_.count(id)) return reply(conn->fd, kdev::kStatusUnsuccessful);
      channels_[id].writer = conn->fd;
      conn->channel = id;
      conn->attached = true;
      return reply(conn->fd, kdev::kStatusSuccess);
    }
    case kdev::kIoctlPairReader: {
      if (in_len != 8 || conn->attached) return reply(conn->fd, kdev::kStatusUnsuccessful);
      auto it = channels_.find(kdev::get_u64(in));
      if (it == channels_.end() || it->second.reader >= 0 || it->second.closing)
        return reply(conn->fd, kdev::kStatusUnsuccessful);
      it->second.reader = conn->fd;
      conn->channel = it->first;
      conn->attached = true;
      return reply(conn->fd, kdev::kStatusSuccess);
    }
    case kdev::kIoctlPendingSize: {
      auto it = channels_.find(conn->channel);
      if (!conn->attached || it == channels_.end() || it->second.reader != conn->fd || out_size != 4)
        return reply(conn->fd, kdev::kStatusUnsuccessful);
      uint8_t out[4];
      kdev::put_u32(out, it->second.queue.empty() ? 0 : uint32_t(it->second.queue.front().size()));
      return reply(conn->fd, kdev::kStatusSuccess, out, 4);
    }
    case kdev::kRead: {
      if (!conn->attached || channels_.find(conn->channel) == channels_.end() ||
          channels_[conn->channel].reader != conn->fd)
        return reply(conn->fd, kdev::kStatusUnsuccessful);
      uint64_t id = conn->channel;
      cv_.wait(lock, [&] {
        auto it = channels_.find(id);
        return dead_ || it == channels_.end() || !it->second.queue.empty() || it->second.closing;
      });
      if (dead_) return false;
      auto it = channels_.find(id);
      if (it == channels_.end() || it->second.queue.empty()) return reply(conn->fd, kdev::kStatusSuccess);
      auto& msg = it->second.queue.front();
      if (msg.size() > out_size) return reply(conn->fd, kdev::kStatusBufferTooSmall);
      std::vector<uint8_t> out = std::move(msg);
      it->second.queue.pop_front();
      return reply(conn->fd, kdev::kStatusSuccess, out.data(), out.size());
    }
    case kdev::kIoctlCall: {
      auto it = channels_.find(conn->channel);
      if (!conn->attached || it == channels_.end() || it->second.writer != conn->fd)
        return reply(conn->fd, kdev::kStatusUnsuccessful);
      return handle_call(lock, conn, std::vector<uint8_t>(in, in + in_len), out_size);
    }
    default:
      return reply(conn->fd, kdev::kStatusUnsuccessful);
  }
}

// Called with mu_ held, which a held call lets go of while it waits.
bool EngineDouble::handle_call(std::unique_lock<std::mutex>& lock, Conn* conn, std::vector<uint8_t> buf,
                               uint32_t out_size) {
  auto refuse = [&] { return reply(conn->fd, kdev::kStatusUnsuccessful); };
  if (buf.size() < sievedrv::kCallHeaderSize || out_size != buf.size()) return refuse();
  uint32_t word = kdev::get_u32(buf.data());
  uint32_t payload_len = kdev::get_u32(buf.data() + 4);
  uint32_t capacity = kdev::get_u32(buf.data() + 8);
  if (capacity != buf.size() - sievedrv::kCallHeaderSize || payload_len > capacity) return refuse();
  const uint8_t* payload = buf.data() + sievedrv::kCallHeaderSize;
  std::vector<uint8_t> answer;

  if (word == sievedrv::WRAP_CTL_LOOKUP) {
    if (payload_len < 2 || payload[payload_len - 1] != 0) return refuse();
    std::string name(reinterpret_cast<const char*>(payload), payload_len - 1);
    if (name.find('\0') != std::string::npos) return refuse();
    size_t i = 0;
    while (i < interfaces_.size() && interfaces_[i].name != name) ++i;
    if (i == interfaces_.size()) return refuse();
    sievedrv::WrapInterfaceInfo info;
    info.index = uint16_t(i);
    info.name = name;
    for (const auto& m : interfaces_[i].methods) info.methods.push_back({m, 1});
    answer = sievedrv::encode_interface_info(info);
  } else if (word == sievedrv::WRAP_CTL_BIND) {
    auto info = sievedrv::decode_interface_info(payload, payload_len);
    if (!info || refused_registrations_.count(info->name)) return refuse();
    auto& words = daemon_[info->name];
    words.clear();
    for (size_t m = 0; m < info->methods.size(); ++m)
      words[info->methods[m].name] = sievedrv::call_word(info->index, uint32_t(m), info->methods[m].flag != 0);
  } else {
    uint32_t iface = sievedrv::call_interface(word);
    uint32_t method = sievedrv::call_method(word);
    if (iface >= interfaces_.size() || method >= interfaces_[iface].methods.size()) return refuse();
    RecordedCall rec{interfaces_[iface].name, interfaces_[iface].methods[method], capacity,
                     std::vector<uint8_t>(payload, payload + payload_len)};
    if (recording_) calls_.push_back(rec);
    cv_.notify_all();
    if (refused_methods_.count({rec.interface, rec.method})) return refuse();
    if (auto n = refused_nth_.find({rec.interface, rec.method}); n != refused_nth_.end() && --n->second == 0) {
      refused_nth_.erase(n);
      return refuse();
    }
    if (held_methods_.count({rec.interface, rec.method})) {
      ++held_;
      cv_.notify_all();
      // As the host does, a held call notices that its caller went away.
      bool gone = false;
      while (!dead_ && !gone && held_methods_.count({rec.interface, rec.method})) {
        cv_.wait_for(lock, std::chrono::milliseconds(20));
        pollfd p{conn->fd, POLLRDHUP, 0};
        gone = poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
      }
      --held_;
      if (dead_ || gone) return false;
    }
    if (echoed_.count({rec.interface, rec.method})) answer = rec.payload;
    if (filter_reports_) filter_report(rec);
    if (rec.interface == "kern_wrap") {
      if (callback_channel_ != 0 && callback_channel_ != conn->channel) return refuse();
      callback_channel_ = conn->channel;
    }
    auto q = queued_.find({rec.interface, rec.method});
    auto r = replies_.find({rec.interface, rec.method});
    if (q != queued_.end() && !q->second.empty()) {
      answer = std::move(q->second.front());
      q->second.pop_front();
    } else if (r != replies_.end()) {
      answer = r->second;
    }
  }
  if (answer.size() > size_t(capacity) + 8) return refuse();
  std::vector<uint8_t> out(4 + answer.size());
  kdev::put_u32(out.data(), uint32_t(answer.size()));
  if (!answer.empty()) std::memcpy(out.data() + 4, answer.data(), answer.size());
  return reply(conn->fd, kdev::kStatusSuccess, out.data(), out.size());
}

void EngineDouble::set_build_number(uint32_t build) {
  std::lock_guard lock(mu_);
  build_ = build;
}

void EngineDouble::refuse_code(uint32_t code) {
  std::lock_guard lock(mu_);
  refused_codes_.insert(code);
}

void EngineDouble::refuse_method(const std::string& interface, const std::string& method) {
  std::lock_guard lock(mu_);
  refused_methods_.insert({interface, method});
}

void EngineDouble::refuse_registration(const std::string& interface) {
  std::lock_guard lock(mu_);
  refused_registrations_.insert(interface);
}

void EngineDouble::refuse_nth_call(const std::string& interface, const std::string& method, uint32_t nth) {
  std::lock_guard lock(mu_);
  if (nth == 0) return;
  refused_nth_[{interface, method}] = nth;
}

void EngineDouble::set_filter_reports(bool on) {
  std::lock_guard lock(mu_);
  filter_reports_ = on;
}

// Called with mu_ held.
void EngineDouble::queue_destroyed(uint64_t handle) {
  auto i = daemon_.find("fwrap");
  if (i == daemon_.end()) return;
  auto m = i->second.find("sfilt_destroyed_wrapper");
  auto it = channels_.find(callback_channel_);
  if (m == i->second.end() || callback_channel_ == 0 || it == channels_.end()) return;
  std::vector<uint8_t> msg(12);
  kdev::put_u32(msg.data(), m->second);
  kdev::put_u64(msg.data() + 4, handle);
  it->second.queue.push_back(std::move(msg));
  cv_.notify_all();
}

// Called with mu_ held. The static filter record starts with the list byte (1 temporary, 2 static) and the handle.
void EngineDouble::filter_report(const RecordedCall& call) {
  if (call.interface != "filt") return;
  if (call.method == "filt_push_static_filter_wrapper" && call.payload.size() >= 9) {
    if (call.payload[0] == 1) temporary_filters_.insert(kdev::get_u64(call.payload.data() + 1));
  } else if (call.method == "sfilt_kill_by_handle_wrapper" && call.payload.size() == 8) {
    const uint64_t handle = kdev::get_u64(call.payload.data());
    temporary_filters_.erase(handle);
    activated_filters_.erase(handle);
    queue_destroyed(handle);
  } else if (call.method == "filt_kill_tmp_filters_wrapper") {
    for (uint64_t h : temporary_filters_) queue_destroyed(h);
    temporary_filters_.clear();
  } else if (call.method == "filt_activate_tmp_filters_wrapper") {
    for (uint64_t h : activated_filters_) queue_destroyed(h);
    activated_filters_ = std::move(temporary_filters_);
    temporary_filters_.clear();
  }
}

void EngineDouble::set_reply(const std::string& interface, const std::string& method, std::vector<uint8_t> reply) {
  std::lock_guard lock(mu_);
  replies_[{interface, method}] = std::move(reply);
}

void EngineDouble::queue_reply(const std::string& interface, const std::string& method, std::vector<uint8_t> reply) {
  std::lock_guard lock(mu_);
  queued_[{interface, method}].push_back(std::move(reply));
}

void EngineDouble::set_echo(const std::string& interface, const std::string& method) {
  std::lock_guard lock(mu_);
  echoed_.insert({interface, method});
}

void EngineDouble::hold_calls(const std::string& interface, const std::string& method) {
  std::lock_guard lock(mu_);
  held_methods_.insert({interface, method});
}

void EngineDouble::release_calls() {
  std::lock_guard lock(mu_);
  held_methods_.clear();
  cv_.notify_all();
}

size_t EngineDouble::held_calls() {
  std::lock_guard lock(mu_);
  return held_;
}

void EngineDouble::set_recording(bool on) {
  std::lock_guard lock(mu_);
  recording_ = on;
}

std::vector<RecordedCall> EngineDouble::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

std::string EngineDouble::calls_json() {
  std::lock_guard lock(mu_);
  std::string s = "[";
  for (size_t i = 0; i < calls_.size(); ++i) {
    if (i) s += ",";
    s += "{\"interface\":\"" + calls_[i].interface + "\",\"method\":\"" + calls_[i].method +
         "\",\"capacity\":" + std::to_string(calls_[i].capacity) + ",\"payload\":\"" + to_hex(calls_[i].payload) +
         "\"}";
  }
  return s + "]";
}

bool EngineDouble::daemon_registered(const std::string& interface) {
  std::lock_guard lock(mu_);
  return daemon_.count(interface) != 0;
}

bool EngineDouble::callback_channel_set() {
  std::lock_guard lock(mu_);
  return callback_channel_ != 0;
}

bool EngineDouble::inject(const std::string& interface, const std::string& method,
                          const std::vector<uint8_t>& payload) {
  uint32_t word = 0;
  {
    std::lock_guard lock(mu_);
    auto i = daemon_.find(interface);
    if (i == daemon_.end()) return false;
    auto m = i->second.find(method);
    if (m == i->second.end()) return false;
    word = m->second;
  }
  std::vector<uint8_t> msg(4 + payload.size());
  kdev::put_u32(msg.data(), word);
  if (!payload.empty()) std::memcpy(msg.data() + 4, payload.data(), payload.size());
  return inject_raw(msg);
}

bool EngineDouble::inject_raw(const std::vector<uint8_t>& message) {
  std::lock_guard lock(mu_);
  auto it = channels_.find(callback_channel_);
  if (callback_channel_ == 0 || it == channels_.end()) return false;
  it->second.queue.push_back(message);
  cv_.notify_all();
  return true;
}

size_t EngineDouble::open_connections() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto* c : conns_)
    if (c->attached) ++n;
  return n;
}

size_t EngineDouble::channels() {
  std::lock_guard lock(mu_);
  return channels_.size();
}

bool EngineDouble::wait_for(const std::function<bool()>& done, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void EngineDouble::kill() {
  {
    std::lock_guard lock(mu_);
    dead_ = true;
    for (auto* c : conns_)
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    cv_.notify_all();
  }
  stop();
}

void EngineDouble::stop() {
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!write(wake_[1], &c, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Orderly: held calls are answered, every channel is closing, pending reads end with 0 bytes, then the
    // connections go.
    held_methods_.clear();
    for (auto& [id, ch] : channels_) ch.closing = true;
    cv_.notify_all();
  }
  std::vector<Conn*> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
    // Each connection's thread closes its own socket once its reads end.
    for (auto* c : conns)
      if (c->fd >= 0) shutdown(c->fd, SHUT_RD);
  }
  for (auto* c : conns) {
    if (c->thread.joinable()) c->thread.join();
    delete c;
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    unlink(path_.c_str());
  }
}

}  // namespace kernel_link_test
