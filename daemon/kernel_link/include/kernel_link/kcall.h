#pragma once
// The daemon's end of the packet driver's named-procedure channel: opening it with the build-number
// handshake, binding the driver's interfaces, registering the daemon's own for the driver's callbacks, the
// synchronous call and the reader thread that dispatches the driver's messages.
#include <kdev/pool.h>
#include <kernel_link/export.h>
#include <secret/secret_string.h>
#include <sievedrv/wrap.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kernel_link {

class KcallChannel;

inline constexpr uint32_t kUnbound = 0xDEADBEEF;

// Codes kcall_init gives the module table.
inline constexpr uint32_t kErrOther = 9;
inline constexpr uint32_t kErrNoDevice = 50;
inline constexpr uint32_t kErrBuildNumber = 60;
inline constexpr uint32_t kErrHandshake = 61;

// Call connections at most: calls from different threads are in flight at once on as many.
inline constexpr size_t kCallConnections = 4;

// Calling side: one static descriptor per driver interface the daemon calls. Method indices are the daemon's
// own, translated to the driver's by name when the interface is bound.
struct CallingMethod {
  const char* name;
  uint64_t flag;
};
struct CallingInterface {
  const char* name;
  const CallingMethod* methods;
  uint32_t method_count;
  uint32_t bound_index = kUnbound;
};

// Implementing side: one static descriptor per interface the daemon implements. A handler runs on the reader
// thread with the payload after the call word; it checks the length itself and returns quickly.
using WrapHandler = int (*)(KcallChannel* channel, const uint8_t* payload, uint32_t length);
struct ImplMethod {
  const char* name;
  WrapHandler handler;
  uint64_t flag;
};
struct ImplInterface {
  const char* name;
  uint64_t method_count;
  const ImplMethod* methods;
};

// A call buffer: the 12-byte header and capacity bytes, payload first. After a successful call the first u32
// is the reply length and the reply follows it.
class KERNEL_LINK_API CallBuffer {
public:
  explicit CallBuffer(uint32_t capacity) : bytes_(sievedrv::kCallHeaderSize + capacity) {
    kdev::put_u32(bytes_.data() + 8, capacity);
  }
  // A call may carry key material (an SA's crypto contexts): the buffer is overwritten before it is freed.
  ~CallBuffer() { secret::wipe(bytes_); }
  CallBuffer(const CallBuffer&) = delete;
  CallBuffer& operator=(const CallBuffer&) = delete;
  // Copies the payload in and sets the payload length; false when it does not fit the capacity.
  [[nodiscard]] bool set_payload(const void* data, size_t size);
  uint8_t* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  uint32_t capacity() const { return uint32_t(bytes_.size() - sievedrv::kCallHeaderSize); }
  uint32_t reply_length() const { return kdev::get_u32(bytes_.data()); }
  const uint8_t* reply() const { return bytes_.data() + 4; }

private:
  std::vector<uint8_t> bytes_;
};

// A group's init and fini routines, run by KcallChannel::init in table order and undone in reverse.
struct KcallGroup {
  bool (*init)(KcallChannel& channel);
  void (*fini)(KcallChannel& channel);
};

class KERNEL_LINK_API KcallChannel {
public:
  using DroppedCallback = void (*)(KcallChannel* channel, uint32_t count);
  // Called once, on the reader thread, when the channel ends other than by close(): the host went away or
  // refused a read. The text says why.
  using LostHook = std::function<void(const std::string& why)>;

  KcallChannel();
  ~KcallChannel();
  KcallChannel(const KcallChannel&) = delete;
  KcallChannel& operator=(const KcallChannel&) = delete;

  // The whole start: open, the groups' init routines, the reader thread and set_daemon_wrapper. On an open
  // failure *error becomes 50, 60 or 61, on a later one 9 when it was 0 (else it is left as it was).
  [[nodiscard]] bool init(const std::string& device_path, const std::vector<KcallGroup>& groups,
                          DroppedCallback dropped, uint32_t* error);
  // Closes the connections and ends the reader, then runs the groups' fini routines in reverse order; the
  // tables are cleared last. Returns after the reader thread has ended.
  void fini();

  // The connections and their handshakes, all within `limit`: a host that neither accepts nor answers fails it
  // with 50 or 61.
  [[nodiscard]] bool open(const std::string& device_path, DroppedCallback dropped, uint32_t* error,
                          std::chrono::milliseconds limit = kdev::kAnswerLimit);
  void close();
  [[nodiscard]] bool start_reader();

  [[nodiscard]] bool bind_interface(CallingInterface& desc);
  [[nodiscard]] bool register_interface(const ImplInterface& desc);
  // One synchronous call; buffer holds capacity + 12 bytes. True when the host ran it and the reply length
  // agrees with the bytes returned; the stub checks the reply length itself. Calls from different threads run at
  // once, each on a call connection of its own (set_daemon_wrapper on the channel's own writer, which it binds);
  // each waits kdev::kAnswerLimit at most.
  [[nodiscard]] bool call(const CallingInterface& desc, uint32_t method, uint8_t* buffer, size_t size);
  [[nodiscard]] bool call(const CallingInterface& desc, uint32_t method, CallBuffer& buffer) {
    return call(desc, method, buffer.data(), buffer.size());
  }

  void set_lost_hook(LostHook hook);
  DroppedCallback dropped_callback() const { return dropped_; }
  uint64_t id() const { return id_; }
  uint32_t receive_capacity() const { return receive_capacity_.load(); }
  size_t call_connections() const { return calls_.connections(); }
  bool reader_running() const { return reader_running_.load(); }

  static CallingInterface kern_wrap;
  static const ImplInterface app_wrap;

private:
  [[nodiscard]] bool lookup(const std::string& name, sievedrv::WrapInterfaceInfo& info);
  [[nodiscard]] bool ctl_call(uint32_t word, const std::vector<uint8_t>& payload, uint32_t capacity,
                              std::vector<uint8_t>* reply);
  [[nodiscard]] bool send_call(uint8_t* buffer, size_t size, size_t* returned, bool writer_only);
  void reader_main();
  void dispatch(const uint8_t* message, size_t length);
  // close() without clearing the tables: calls made meanwhile fail on the closed connections.
  void shut_down();
  void clear_tables();

  // The writer first (the channel's own), then connections registered as writers of channels of their own, which
  // carry calls only.
  kdev::CallPool calls_{kCallConnections};
  int read_fd_ = -1;
  uint64_t id_ = 0;
  std::thread reader_;
  std::atomic<bool> reader_running_{false};
  std::atomic<bool> closing_{false};
  std::atomic<uint32_t> receive_capacity_{0};
  std::vector<sievedrv::WrapInterfaceInfo> looked_up_;
  std::vector<std::vector<uint32_t>> maps_;
  std::vector<const ImplInterface*> implemented_;
  std::vector<KcallGroup> groups_;
  DroppedCallback dropped_ = nullptr;
  std::mutex hook_mutex_;
  LostHook lost_hook_;
};

// Path of the control device under the runtime folder: <run>/dev/SIEVEDRV.
KERNEL_LINK_API std::string kcall_device_path();

// Waits until a packet driver of our build answers on the device (a host started again after a loss), trying every
// `every`; false once `limit` has passed without one, or as soon as `stop` (when given) says so. Opens no channel:
// each try's connection is closed at once.
[[nodiscard]] KERNEL_LINK_API bool kcall_wait_for_driver(const std::string& device_path,
                                                         std::chrono::milliseconds limit,
                                                         std::chrono::milliseconds every,
                                                         const std::function<bool()>& stop = {});

}  // namespace kernel_link
