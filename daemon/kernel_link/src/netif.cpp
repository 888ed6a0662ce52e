// The network-interface table: refresh and adoption, the engine load, the lookups, bridge module 12 and the
// kernel's link and address notices.
#include <bridge/command_stream.h>
#include <kernel_link/netif.h>
#include <logsink/message.h>
#include <notifyhub/notifyhub.h>
#include <textutil/textutil.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <shared_mutex>

namespace kernel_link {

namespace {

// A collection without any address replaces the table only at this refresh in a row: a link that goes down for
// a moment must not make IKE drop its sockets.
constexpr uint32_t kEmptyRefreshesBeforeAdoption = 8;
// How long a burst of kernel notices may settle before the one refresh it causes.
constexpr int kNoticeSettleMs = 100;
// Notices read per drain; more wait for the next round, after the refresh.
constexpr int kNoticesPerDrain = 256;

std::string address_text(uint32_t host_order) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", host_order >> 24, (host_order >> 16) & 0xFF, (host_order >> 8) & 0xFF,
                host_order & 0xFF);
  return text;
}

std::string addresses_text(const std::vector<uint32_t>& list) {
  std::string text;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) text += ", ";
    text += address_text(list[i]);
  }
  return text;
}

bool tables_equal(const std::vector<NetInterfaceInfo>& a, const std::vector<NetInterfaceInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].ifIndex != b[i].ifIndex || a[i].name != b[i].name || a[i].mtu != b[i].mtu ||
        a[i].address != b[i].address || a[i].broadcast != b[i].broadcast)
      return false;
  }
  return true;
}

void unbound(const char* what) {
  std::fprintf(stderr, "network interface change not passed to %s: nothing handles it yet\n", what);
}

void netif_timer_tick(em_call_t* call) {
  if (call == nullptr || call->stop || call->data == nullptr) return;
  static_cast<RNetworkInterfacesManager*>(call->data)->netif_refresh();
}

}  // namespace

RNetworkInterfacesManager::RNetworkInterfacesManager(NetifSources sources, bool listen)
    : CommandListener(kNetifModuleId), sources_(std::move(sources)) {
  if (!sources_.collect)
    sources_.collect = [](std::vector<NetInterfaceInfo>& out, NetInterfaceInfoError* error) {
      return basekit::CollectNetInterfaceInfo(out, error);
    };
  if (!sources_.load) sources_.load = [](const std::vector<NiidInterface>& list) { return kcall_niid_update(list); };
  if (listen) {
    try {
      AddCommandListener(this);
      listening_ = true;
    } catch (...) {
      std::fprintf(stderr, "network interface table: bridge module %d is taken\n", kNetifModuleId);
    }
  }
}

RNetworkInterfacesManager::~RNetworkInterfacesManager() {
  stop();
  if (listening_) DelCommandListener(this);
}

RNetworkInterfacesManager& RNetworkInterfacesManager::instance() {
  static RNetworkInterfacesManager table;
  return table;
}

namespace {
// The daemon's table exists, and answers on the bridge, from the library's load on.
[[maybe_unused]] RNetworkInterfacesManager& g_daemon_table = RNetworkInterfacesManager::instance();
}  // namespace

uint32_t RNetworkInterfacesManager::netif_first_address() {
  std::shared_lock lock(*this);
  return local_addresses_.empty() ? 0 : local_addresses_.front();
}

bool RNetworkInterfacesManager::netif_find_by_address(uint32_t address, std::string& name, uint32_t& index,
                                                      uint32_t& metric) {
  std::shared_lock lock(*this);
  for (const NetInterfaceInfo& info : table_) {
    if (std::find(info.address.begin(), info.address.end(), address) == info.address.end()) continue;
    name = info.name;
    index = info.ifIndex;
    metric = info.metric;
    return true;
  }
  return false;
}

bool RNetworkInterfacesManager::netif_find_by_index(uint32_t index, std::string& name) {
  std::shared_lock lock(*this);
  for (const NetInterfaceInfo& info : table_) {
    if (info.ifIndex != index) continue;
    name = info.name;
    return true;
  }
  return false;
}

void RNetworkInterfacesManager::netif_append_addresses(std::vector<uint32_t>& list) {
  std::shared_lock lock(*this);
  list.insert(list.end(), local_addresses_.begin(), local_addresses_.end());
}

void RNetworkInterfacesManager::netif_copy_addresses(std::vector<uint32_t>& list) {
  std::shared_lock lock(*this);
  list.reserve(list.size() + local_addresses_.size());
  for (uint32_t address : local_addresses_) list.push_back(address);
}

void RNetworkInterfacesManager::netif_policy_hint(const void*) {}

void RNetworkInterfacesManager::netif_for_each(bool (*visitor)(const NetInterfaceInfo& info, void* argument),
                                               void* argument) {
  std::shared_lock lock(*this);
  for (const NetInterfaceInfo& info : table_)
    if (visitor(info, argument)) break;
}

void RNetworkInterfacesManager::netif_write_xml(std::string& text) {
  std::shared_lock lock(*this);
  text += "<netif-table>\n";
  for (const NetInterfaceInfo& info : table_) {
    text += "<netif-info name=\"" + xml_escape(info.name) + "\" address=\"" + addresses_text(info.address) +
            "\" broadcast=\"" + addresses_text(info.broadcast) + "\" />\n";
  }
  text += "</netif-table>\n";
}

std::string RNetworkInterfacesManager::list_text(const std::vector<NetInterfaceInfo>& table) {
  std::string text;
  for (const NetInterfaceInfo& info : table) {
    text += "\\\n\t [";
    text += info.name.empty() ? "???" : info.name;
    text += "]: ";
    text += info.address.empty() ? "none" : addresses_text(info.address);
  }
  return text;
}

void RNetworkInterfacesManager::set_bindings(NetifBindings bindings) {
  std::lock_guard lock(hooks_mutex_);
  bindings_ = std::move(bindings);
}

void RNetworkInterfacesManager::observe(const TLogMessage& message) {
  // Fixed at construction: read without a lock.
  if (!sources_.observer) return;
  std::string text;
  message.getText(text);
  sources_.observer(message.id, text);
}

void RNetworkInterfacesManager::load_driver() {
  loaded_copy_ = table_;
  std::vector<NiidInterface> list;
  list.reserve(loaded_copy_.size());
  for (const NetInterfaceInfo& info : loaded_copy_) list.push_back({info.name, info.address});
  bool ok = false;
  try {
    ok = sources_.load(list);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "network interface table: loading it into the engine failed: %s\n", e.what());
  }
  loaded_ = ok;
  TLogMessage message(ok ? 687 : 686);
  message.text(list_text(loaded_copy_));
  observe(message);
}

void RNetworkInterfacesManager::netif_refresh() {
  std::lock_guard serial(refresh_mutex_);
  std::vector<NetInterfaceInfo> fresh;
  NetInterfaceInfoError error{};
  bool collected = false;
  try {
    collected = sources_.collect(fresh, &error);
  } catch (const std::bad_alloc&) {
    error = {0, ENOMEM};
  }
  if (!collected) {
    TLogMessage message(5);
    message.text("CollectNetInterfaceInfo failed, error: ")
        .u32(static_cast<uint32_t>(error.error))
        .text(", line: ")
        .u32(error.line)
        .text("");
    observe(message);
    return;
  }
  bool any_address = false;
  for (NetInterfaceInfo& info : fresh) {
    for (uint32_t& a : info.address) a = ntohl(a);
    for (uint32_t& b : info.broadcast) b = ntohl(b);
    any_address = any_address || !info.address.empty();
  }
  if (any_address) empty_count_ = 0;

  bool reload_only = false;
  {
    std::shared_lock lock(*this);
    const bool equal = tables_equal(fresh, table_);
    if (equal && loaded_) return;
    reload_only = equal;
  }
  {
    std::unique_lock lock(*this);
    if (reload_only) {
      load_driver();
      return;
    }
    // The local-address list follows only an adopted table, so that IKE never keeps an empty list while the
    // table still holds the addresses.
    if (!any_address && ++empty_count_ < kEmptyRefreshesBeforeAdoption) return;
    empty_count_ = 0;
    table_ = std::move(fresh);
    local_addresses_.clear();
    for (const NetInterfaceInfo& info : table_)
      local_addresses_.insert(local_addresses_.end(), info.address.begin(), info.address.end());
    {
      TLogMessage message(685);
      observe(message);
    }
    load_driver();
  }

  NetifBindings bindings;
  {
    std::lock_guard lock(hooks_mutex_);
    bindings = bindings_;
  }
  if (bindings.ip_changed)
    bindings.ip_changed();
  else
    unbound("IKE");
  std::vector<uint32_t> broadcasts;
  {
    std::shared_lock lock(*this);
    for (const NetInterfaceInfo& info : loaded_copy_)
      broadcasts.insert(broadcasts.end(), info.broadcast.begin(), info.broadcast.end());
  }
  if (bindings.broadcasts_changed)
    bindings.broadcasts_changed(broadcasts);
  else
    unbound("the filter database");
}

bool RNetworkInterfacesManager::handleCommand(BridgeSession*, uint32_t command, const std::string&,
                                              std::string& reply) {
  try {
    CommandStreamOut out(reply);
    switch (command) {
      case 0: {
        std::string records;
        uint32_t count = 0;
        struct Walk {
          CommandStreamOut out;
          uint32_t* count;
        } walk{CommandStreamOut(records), &count};
        netif_for_each(
            [](const NetInterfaceInfo& info, void* argument) {
              auto* w = static_cast<Walk*>(argument);
              w->out.writeString(info.name);
              w->out.writeString(info.hwAddress);
              w->out.writeString(info.description);
              std::vector<uint32_t> network;
              for (uint32_t a : info.address) network.push_back(htonl(a));
              w->out.writeList(network);
              w->out.writeU32(0);
              w->out.writeU32(0);
              ++*w->count;
              return false;
            },
            &walk);
        out.writeU32(count);
        reply += records;
        return true;
      }
      case 1: {
        std::shared_lock lock(*this);
        out.writeU32(static_cast<uint32_t>(table_.size()));
        for (const NetInterfaceInfo& info : table_) {
          out.writeString(info.name);
          out.writeString(info.hwAddress);
          out.writeString(info.description);
          out.writeList(info.address);
          out.writeList(info.broadcast);
          out.writeU32(info.mtu);
        }
        return true;
      }
      case 1000: {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        netif_write_xml(xml);
        out.writeString(xml);
        return true;
      }
      default:
        return false;
    }
  } catch (...) {
    return false;
  }
}

// ---- Timer and kernel notices -----------------------------------------------------------------------------

bool RNetworkInterfacesManager::start_watch() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return false;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const int saved = errno;
    close(fd);
    if (wake >= 0) close(wake);
    errno = saved;
    return false;
  }
  watch_fd_ = fd;
  wake_fd_ = wake;
  // The watcher takes no signals: the daemon waits for SIGINT and SIGTERM on a thread of its choice.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  bool started = true;
  try {
    watcher_ = std::thread([this] { watch_main(); });
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) {
    close(watch_fd_);
    close(wake_fd_);
    watch_fd_ = wake_fd_ = -1;
  }
  return started;
}

void RNetworkInterfacesManager::stop_watch() {
  if (!watcher_.joinable()) return;
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) != sizeof one)
    std::fprintf(stderr, "network interface table: cannot wake the notice watcher: %s\n", std::strerror(errno));
  watcher_.join();
  close(watch_fd_);
  close(wake_fd_);
  watch_fd_ = wake_fd_ = -1;
}

void RNetworkInterfacesManager::watch_main() {
  std::vector<char> buffer(16 * 1024);
  // Reads what is queued; the notices' contents do not matter, the refresh reads the whole list. False when the
  // socket broke (an overflowed queue is still a change, not an error).
  const auto drain = [&] {
    for (int i = 0; i < kNoticesPerDrain; ++i) {
      const ssize_t n = recv(watch_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR || errno == ENOBUFS) continue;
      std::fprintf(stderr, "network interface table: kernel notices end: %s\n", std::strerror(errno));
      return false;
    }
    return true;
  };
  for (;;) {
    pollfd fds[2] = {{watch_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "network interface table: waiting for kernel notices failed: %s\n", std::strerror(errno));
      return;
    }
    if (fds[1].revents) return;
    if (!drain()) return;
    // One change gives several notices (link, then each address): let the burst settle, then refresh once.
    pollfd wake = {wake_fd_, POLLIN, 0};
    if (poll(&wake, 1, kNoticeSettleMs) > 0) return;
    if (!drain()) return;
    netif_refresh();
  }
}

int32_t RNetworkInterfacesManager::start() {
  netif_refresh();
  std::lock_guard lock(run_mutex_);
  EM_SetTimer(EM_TIMER_AFTER_RUN, 1, netif_timer_tick, reinterpret_cast<uintptr_t>(this));
  timer_armed_ = true;
  // Without the notices the timer alone keeps the table within a second or two of the system.
  if (!watcher_.joinable() && !start_watch())
    std::fprintf(stderr, "network interface table: no kernel notices, the timer alone refreshes: %s\n",
                 std::strerror(errno));
  return 0;
}

void RNetworkInterfacesManager::stop() {
  std::lock_guard lock(run_mutex_);
  stop_watch();
  if (timer_armed_) EM_DelTimer(netif_timer_tick);
  timer_armed_ = false;
}

int32_t netif_start() { return RNetworkInterfacesManager::instance().start(); }

void netif_stop_timer() { RNetworkInterfacesManager::instance().stop(); }

}  // namespace kernel_link
