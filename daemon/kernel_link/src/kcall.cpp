#include <kernel_link/kcall.h>

#include <dirmap/dirmap.h>
#include <kdev/client.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>

namespace kernel_link {

namespace {

constexpr CallingMethod kKernWrapMethods[] = {{"set_daemon_wrapper", 1}};

int dropped_count_wrapper(KcallChannel* channel, const uint8_t* payload, uint32_t length) {
  if (length != 4) return 0;
  if (auto cb = channel->dropped_callback()) cb(channel, kdev::get_u32(payload));
  return 1;
}

constexpr ImplMethod kAppWrapMethods[] = {{"dropped_count_wrapper", dropped_count_wrapper, 0}};

using kdev::connect_device;
using kdev::Deadline;
using kdev::transact;
using kdev::Xfer;

Deadline answer_deadline() { return std::chrono::steady_clock::now() + kdev::kAnswerLimit; }

bool ioctl_u32(int fd, uint32_t code, uint32_t* value, Deadline deadline) {
  uint8_t out[4];
  uint32_t status = 0;
  size_t len = 0;
  if (transact(fd, code, nullptr, 0, 4, out, sizeof(out), &status, &len, deadline) != Xfer::ok) return false;
  if (status != kdev::kStatusSuccess || len != 4) return false;
  *value = kdev::get_u32(out);
  return true;
}

bool ioctl_id(int fd, uint32_t code, uint64_t id, Deadline deadline) {
  uint8_t in[8];
  kdev::put_u64(in, id);
  uint32_t status = 0;
  size_t len = 0;
  return transact(fd, code, in, sizeof(in), 0, nullptr, 0, &status, &len, deadline) == Xfer::ok &&
         status == kdev::kStatusSuccess;
}

uint64_t random_id() {
  uint64_t id = 0;
  while (id == 0) {
    if (getrandom(&id, sizeof(id), 0) != sizeof(id)) id = 0;
  }
  return id;
}

// A connection of our build registered as a writer under a fresh random id, as the channel's own writer is: the
// host then takes calls on it. -1 when any step fails.
int open_writer(const std::string& device_path, uint64_t id, Deadline deadline, uint32_t* error) {
  const int fd = connect_device(device_path, deadline);
  if (fd < 0) {
    *error = kErrNoDevice;
    return -1;
  }
  uint32_t build = 0;
  *error = !ioctl_u32(fd, kdev::kIoctlBuildNumber, &build, deadline) ? kErrHandshake
           : build != sievedrv::kBuildNumber                         ? kErrBuildNumber
           : !ioctl_id(fd, kdev::kIoctlRegisterWriter, id, deadline) ? kErrHandshake
                                                                     : 0;
  if (*error == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

bool CallBuffer::set_payload(const void* data, size_t size) {
  if (size > capacity()) return false;
  if (size) std::memcpy(bytes_.data() + sievedrv::kCallHeaderSize, data, size);
  kdev::put_u32(bytes_.data() + 4, uint32_t(size));
  return true;
}

CallingInterface KcallChannel::kern_wrap = {"kern_wrap", kKernWrapMethods, 1, kUnbound};
const ImplInterface KcallChannel::app_wrap = {"app_wrap", 1, kAppWrapMethods};

KcallChannel::KcallChannel() = default;

KcallChannel::~KcallChannel() { close(); }

std::string kcall_device_path() { return std::string(systemTmpDir()) + "dev/" + sievedrv::kDeviceName; }

bool kcall_wait_for_driver(const std::string& device_path, std::chrono::milliseconds limit,
                           std::chrono::milliseconds every, const std::function<bool()>& stop) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (stop && stop()) return false;
    // A host that does not accept keeps the connect waiting up to the limit; a stop still ends that wait.
    const int fd = connect_device(device_path, until, stop);
    if (fd >= 0) {
      uint32_t build = 0;
      // A host that took the connection answers at once; one that does not is tried again until the limit.
      const auto answer_by = std::max(until, std::chrono::steady_clock::now() + std::chrono::seconds(1));
      const bool ours = ioctl_u32(fd, kdev::kIoctlBuildNumber, &build, answer_by) && build == sievedrv::kBuildNumber;
      ::close(fd);
      if (ours) return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(every, until - now));
  }
}

void KcallChannel::set_lost_hook(LostHook hook) {
  std::lock_guard lock(hook_mutex_);
  lost_hook_ = std::move(hook);
}

void KcallChannel::clear_tables() {
  looked_up_.clear();
  maps_.clear();
  implemented_.clear();
}

bool KcallChannel::open(const std::string& device_path, DroppedCallback dropped, uint32_t* error,
                        std::chrono::milliseconds limit) {
  close();
  int write_fd = -1;
  auto fail = [&](uint32_t code) {
    if (write_fd >= 0) ::close(write_fd);
    if (read_fd_ >= 0) ::close(read_fd_);
    read_fd_ = -1;
    calls_.close();
    if (error && code) *error = code;
    return false;
  };
  const Deadline deadline = std::chrono::steady_clock::now() + limit;
  // The id only pairs our two connections; it is random so that nobody else can pair a reader with it.
  id_ = random_id();
  uint32_t code = 0;
  write_fd = open_writer(device_path, id_, deadline, &code);
  if (write_fd < 0) return fail(code);
  read_fd_ = connect_device(device_path, deadline);
  if (read_fd_ < 0) return fail(kErrNoDevice);
  if (!ioctl_id(read_fd_, kdev::kIoctlPairReader, id_, deadline)) return fail(kErrHandshake);
  // More call connections are opened as calls meet the others busy. Each is a writer of its own, with an id nobody
  // pairs a reader with; the host checks its user as it checked ours.
  calls_.start(write_fd, true, [device_path](Deadline until) {
    uint32_t ignored = 0;
    return open_writer(device_path, random_id(), until, &ignored);
  });
  write_fd = -1;

  clear_tables();
  closing_ = false;
  dropped_ = dropped;
  kern_wrap.bound_index = kUnbound;
  if (!bind_interface(kern_wrap) || (dropped && !register_interface(app_wrap))) {
    clear_tables();
    return fail(0);
  }
  return true;
}

bool KcallChannel::ctl_call(uint32_t word, const std::vector<uint8_t>& payload, uint32_t capacity,
                            std::vector<uint8_t>* reply) {
  if (payload.size() > capacity) return false;
  std::vector<uint8_t> buf(sievedrv::kCallHeaderSize + capacity);
  kdev::put_u32(buf.data(), word);
  kdev::put_u32(buf.data() + 4, uint32_t(payload.size()));
  kdev::put_u32(buf.data() + 8, capacity);
  if (!payload.empty()) std::memcpy(buf.data() + sievedrv::kCallHeaderSize, payload.data(), payload.size());
  size_t returned = 0;
  // Lookups and bindings belong to the channel: its own writer carries them.
  if (!send_call(buf.data(), buf.size(), &returned, true)) return false;
  if (reply) reply->assign(buf.begin() + 4, buf.begin() + 4 + kdev::get_u32(buf.data()));
  return true;
}

bool KcallChannel::send_call(uint8_t* buffer, size_t size, size_t* returned, bool writer_only) {
  if (size < sievedrv::kCallHeaderSize || size > sievedrv::kMaxCallBuffer) return false;
  if (kdev::get_u32(buffer + 8) != size - sievedrv::kCallHeaderSize) return false;
  uint32_t status = 0;
  size_t len = 0;
  if (calls_.transact(kdev::kIoctlCall, buffer, size, uint32_t(size), buffer, size, &status, &len, answer_deadline(),
                      writer_only) != Xfer::ok)
    return false;
  if (status != kdev::kStatusSuccess || len < 4) return false;
  *returned = len;
  return kdev::get_u32(buffer) + 4 == len;
}

bool KcallChannel::lookup(const std::string& name, sievedrv::WrapInterfaceInfo& info) {
  if (name.empty() || name.size() > sievedrv::kLookupNameMax) return false;
  std::vector<uint8_t> payload(name.begin(), name.end());
  payload.push_back(0);
  std::vector<uint8_t> reply;
  if (!ctl_call(sievedrv::WRAP_CTL_LOOKUP, payload, sievedrv::kLookupCapacity, &reply)) return false;
  auto decoded = sievedrv::decode_interface_info(reply.data(), reply.size());
  if (!decoded) return false;
  info = std::move(*decoded);
  return true;
}

bool KcallChannel::bind_interface(CallingInterface& desc) {
  const sievedrv::WrapInterfaceInfo* info = nullptr;
  for (const auto& known : looked_up_)
    if (known.name == desc.name) info = &known;
  if (!info) {
    sievedrv::WrapInterfaceInfo fresh;
    if (!lookup(desc.name, fresh)) return false;
    looked_up_.insert(looked_up_.begin(), std::move(fresh));
    info = &looked_up_.front();
  }
  std::vector<uint32_t> map;
  map.reserve(desc.method_count);
  for (uint32_t i = 0; i < desc.method_count; ++i) {
    size_t pos = 0;
    while (pos < info->methods.size() && info->methods[pos].name != desc.methods[i].name) ++pos;
    if (pos == info->methods.size() || pos > sievedrv::kMethodMask) return false;
    map.push_back(sievedrv::call_word(info->index, uint32_t(pos), desc.methods[i].flag != 0));
  }
  maps_.push_back(std::move(map));
  desc.bound_index = uint32_t(maps_.size() - 1);
  return true;
}

bool KcallChannel::register_interface(const ImplInterface& desc) {
  if (implemented_.size() >= sievedrv::kCtlInterface) return false;
  uint16_t index = uint16_t(implemented_.size());
  implemented_.push_back(&desc);
  sievedrv::WrapInterfaceInfo info;
  info.index = index;
  info.name = desc.name;
  for (uint64_t i = 0; i < desc.method_count; ++i)
    info.methods.push_back({desc.methods[i].name, uint8_t(desc.methods[i].flag != 0)});
  auto payload = sievedrv::encode_interface_info(info);
  if (payload.size() > sievedrv::kCtlCapacity) return false;
  return ctl_call(sievedrv::WRAP_CTL_BIND, payload, sievedrv::kCtlCapacity, nullptr);
}

bool KcallChannel::call(const CallingInterface& desc, uint32_t method, uint8_t* buffer, size_t size) {
  if (desc.bound_index >= maps_.size() || method >= maps_[desc.bound_index].size()) return false;
  if (size < sievedrv::kCallHeaderSize) return false;
  kdev::put_u32(buffer, maps_[desc.bound_index][method]);
  size_t returned = 0;
  // set_daemon_wrapper makes the calling channel the one the host calls back on: it goes on our own writer.
  return send_call(buffer, size, &returned, &desc == &kern_wrap);
}

bool KcallChannel::start_reader() {
  if (read_fd_ < 0 || reader_.joinable()) return false;
  try {
    reader_running_ = true;
    reader_ = std::thread([this] { reader_main(); });
  } catch (const std::system_error&) {
    reader_running_ = false;
    return false;
  }
  return true;
}

void KcallChannel::dispatch(const uint8_t* message, size_t length) {
  if (length < 4) return;
  uint32_t word = kdev::get_u32(message);
  uint32_t id = sievedrv::call_interface(word);
  uint32_t method = sievedrv::call_method(word);
  if (id >= implemented_.size() || method >= implemented_[id]->method_count) return;
  const ImplMethod& m = implemented_[id]->methods[method];
  if (m.handler) m.handler(this, message + 4, uint32_t(length - 4));
}

void KcallChannel::reader_main() {
  std::vector<uint8_t> buffer(sievedrv::kFirstReceiveCapacity);
  receive_capacity_ = uint32_t(buffer.size());
  std::string why;
  for (;;) {
    uint32_t status = 0;
    size_t len = 0;
    Xfer x = transact(read_fd_, kdev::kRead, nullptr, 0, uint32_t(buffer.size()), buffer.data(), buffer.size(), &status,
                      &len);
    if (x == Xfer::eof) {
      why = "the driver host closed the channel";
      break;
    }
    if (x == Xfer::error) {
      why = std::string("reading from the driver failed: ") + std::strerror(errno);
      break;
    }
    if (status != kdev::kStatusSuccess) {
      // Only a message larger than our buffer is worth another read; anything else would spin.
      uint32_t pending = 0;
      if (ioctl_u32(read_fd_, kdev::kIoctlPendingSize, &pending, answer_deadline()) && pending > buffer.size() &&
          pending <= sievedrv::kMaxCallBuffer) {
        try {
          buffer.assign(pending, 0);
          buffer.shrink_to_fit();
        } catch (const std::bad_alloc&) {
          why = "no memory for a driver message";
          break;
        }
        receive_capacity_ = uint32_t(buffer.size());
        continue;
      }
      why = "the driver refused a read";
      break;
    }
    if (len == 0) {
      // The host answers a pending read with 0 bytes when the channel closes: ours, or its own stop or detach.
      if (!closing_) why = "the driver host ended the channel";
      break;
    }
    dispatch(buffer.data(), len);
  }
  if (!why.empty() && !closing_) {
    // What this channel set up (its interfaces, filters, SAs) went with the engine: no call may go on to another
    // engine that serves the device by now (a service manager restarts one within a second), which would take
    // requests about things it never saw and report nothing for them. Calls fail until the channel opens again.
    calls_.close();
    LostHook hook;
    {
      std::lock_guard lock(hook_mutex_);
      hook = lost_hook_;
    }
    if (hook) hook(why);
  }
  reader_running_ = false;
}

void KcallChannel::close() {
  shut_down();
  clear_tables();
}

void KcallChannel::shut_down() {
  closing_ = true;
  // Calls in flight end now. The host marks the channel as closing once the writer goes and answers the pending
  // read with 0 bytes.
  calls_.close();
  if (reader_.joinable()) {
    // A host that never answers must not keep us here: after a grace period the read is cut off.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (reader_running_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (reader_running_) shutdown(read_fd_, SHUT_RDWR);
    reader_.join();
  }
  if (read_fd_ >= 0) ::close(read_fd_);
  read_fd_ = -1;
}

bool KcallChannel::init(const std::string& device_path, const std::vector<KcallGroup>& groups, DroppedCallback dropped,
                        uint32_t* error) {
  if (!open(device_path, dropped, error)) return false;
  groups_.clear();
  auto undo = [&] {
    fini();
    if (error && *error == 0) *error = kErrOther;
    return false;
  };
  for (const auto& g : groups) {
    if (g.init && !g.init(*this)) return undo();
    groups_.push_back(g);
  }
  if (!start_reader()) return undo();
  uint8_t empty[sievedrv::kCallHeaderSize] = {};
  if (!call(kern_wrap, 0, empty, sizeof(empty))) return undo();
  return true;
}

void KcallChannel::fini() {
  // The reader ends first: no handler may run on a group's state after its fini routine. The tables go last: a
  // group's own thread (the traffic watch) may call until its fini ends, and such a call now fails on the closed
  // connections.
  auto groups = std::move(groups_);
  groups_.clear();
  shut_down();
  for (auto it = groups.rbegin(); it != groups.rend(); ++it)
    if (it->fini) it->fini(*this);
  clear_tables();
}

}  // namespace kernel_link
