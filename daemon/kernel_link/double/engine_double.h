#pragma once
// A stand-in for the packet engine's control device: serves <run>/dev/SIEVEDRV with the real frame and channel,
// checks requests as the engine does, records every procedure call, can refuse a chosen request or call, and
// injects callbacks and raw messages into the channel that holds the callback role.
#include <sievedrv/wrap.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kernel_link_test {

struct DoubleInterface {
  std::string name;
  std::vector<std::string> methods;
};

struct RecordedCall {
  std::string interface;
  std::string method;
  uint32_t capacity = 0;
  std::vector<uint8_t> payload;
};

// The interfaces the engine implements, in its own order (its method order differs from the daemon's on
// purpose, so that binding by name is exercised).
std::vector<DoubleInterface> default_engine_interfaces();

std::string to_hex(const std::vector<uint8_t>& bytes);

class EngineDouble {
public:
  explicit EngineDouble(std::string path, std::vector<DoubleInterface> interfaces = default_engine_interfaces());
  ~EngineDouble();
  EngineDouble(const EngineDouble&) = delete;
  EngineDouble& operator=(const EngineDouble&) = delete;

  bool start();
  // Orderly end: pending reads end with 0 bytes, then every connection is closed.
  void stop();
  // Every connection drops at once, as when the host process dies.
  void kill();

  void set_build_number(uint32_t build);
  void refuse_code(uint32_t code);
  void refuse_method(const std::string& interface, const std::string& method);
  // Refuses the daemon's registration (WRAP_CTL_BIND) of the interface.
  void refuse_registration(const std::string& interface);
  // Refuses only the nth call of the method from now on (1 = the next one).
  void refuse_nth_call(const std::string& interface, const std::string& method, uint32_t nth);
  // Reports static filters destroyed as the engine does: a killed handle, the temporary filters when they are
  // killed, and the previous temporary-list filters when new ones are activated.
  void set_filter_reports(bool on);
  void set_reply(const std::string& interface, const std::string& method, std::vector<uint8_t> reply);
  // Replies given once each, in order, before the steady reply of set_reply.
  void queue_reply(const std::string& interface, const std::string& method, std::vector<uint8_t> reply);

  // Answers calls of the method with their own payload.
  void set_echo(const std::string& interface, const std::string& method);
  // Calls of the method wait for release_calls (or the double's end) before they are answered; held_calls counts
  // those waiting now.
  void hold_calls(const std::string& interface, const std::string& method);
  void release_calls();
  size_t held_calls();

  // Calls are recorded unless turned off (long runs).
  void set_recording(bool on);
  std::vector<RecordedCall> calls();
  std::string calls_json();
  // True once the daemon registered the interface with WRAP_CTL_BIND.
  bool daemon_registered(const std::string& interface);
  bool callback_channel_set();
  // Queues a callback to the daemon by its registered names; false when it did not register them.
  bool inject(const std::string& interface, const std::string& method, const std::vector<uint8_t>& payload);
  bool inject_raw(const std::vector<uint8_t>& message);
  size_t open_connections();
  size_t channels();
  bool wait_for(const std::function<bool()>& done, int ms = 5000);

private:
  struct Channel {
    int writer = -1;
    int reader = -1;
    bool closing = false;
    std::deque<std::vector<uint8_t>> queue;
  };
  struct Conn {
    int fd = -1;
    uint64_t channel = 0;
    bool attached = false;
    std::thread thread;
  };

  void accept_main();
  void conn_main(Conn* conn);
  // Answers one request; false ends the connection.
  bool handle(Conn* conn, const uint8_t* req, size_t len);
  bool reply(int fd, uint32_t status, const uint8_t* out = nullptr, size_t out_len = 0);
  bool handle_call(std::unique_lock<std::mutex>& lock, Conn* conn, std::vector<uint8_t> buf, uint32_t out_size);
  void detach(Conn* conn);
  void filter_report(const RecordedCall& call);
  void queue_destroyed(uint64_t handle);

  std::string path_;
  std::vector<DoubleInterface> interfaces_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool dead_ = false;
  bool recording_ = true;
  uint32_t build_ = sievedrv::kBuildNumber;
  std::set<uint32_t> refused_codes_;
  std::set<std::pair<std::string, std::string>> refused_methods_;
  std::set<std::string> refused_registrations_;
  std::map<std::pair<std::string, std::string>, uint32_t> refused_nth_;
  bool filter_reports_ = false;
  std::set<uint64_t> temporary_filters_, activated_filters_;
  std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> replies_;
  std::map<std::pair<std::string, std::string>, std::deque<std::vector<uint8_t>>> queued_;
  std::set<std::pair<std::string, std::string>> echoed_, held_methods_;
  size_t held_ = 0;
  std::vector<RecordedCall> calls_;
  std::map<uint64_t, Channel> channels_;
  uint64_t callback_channel_ = 0;
  // The daemon's interfaces: name -> {id, method name -> call word}.
  std::map<std::string, std::map<std::string, uint32_t>> daemon_;
  std::vector<Conn*> conns_;
};

}  // namespace kernel_link_test
