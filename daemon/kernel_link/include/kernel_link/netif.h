#pragma once
// The daemon's table of the host's network interfaces and their IPv4 addresses: refreshed every second and on
// the kernel's link and address notices, loaded into the packet engine when it changes, read by the IKE
// transport, the policy-server client and the configuration client, and served to front ends as bridge module 12.
#include <basekit/netif.h>
#include <basekit/rwlock.h>
#include <ipclink/server.h>
#include <kernel_link/export.h>
#include <kernel_link/kcall_stubs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TLogMessage;

namespace kernel_link {

inline constexpr int32_t kNetifModuleId = 12;

// The table's operations as the rest of the daemon reaches them.
class KERNEL_LINK_API VNetworkInterfacesManager {
public:
  virtual ~VNetworkInterfacesManager() = default;
  // The first local address (host order), 0 when there is none.
  virtual uint32_t netif_first_address() = 0;
  // The first interface holding the address: its name, interface index and route metric.
  [[nodiscard]] virtual bool netif_find_by_address(uint32_t address, std::string& name, uint32_t& index,
                                                   uint32_t& metric) = 0;
  [[nodiscard]] virtual bool netif_find_by_index(uint32_t index, std::string& name) = 0;
  // Appends the local addresses (host order, interface order, duplicates kept) to the list.
  virtual void netif_append_addresses(std::vector<uint32_t>& list) = 0;
  virtual void netif_copy_addresses(std::vector<uint32_t>& list) = 0;
  virtual void netif_refresh() = 0;
  virtual void netif_policy_hint(const void* policy) = 0;
  // Calls the visitor for each interface in order until it returns true.
  virtual void netif_for_each(bool (*visitor)(const NetInterfaceInfo& info, void* argument), void* argument) = 0;
  // Appends the XML dump of the table.
  virtual void netif_write_xml(std::string& text) = 0;
};

// Where the table gets the interfaces and where it loads them; the defaults are the system's list and the
// engine's niid_update_wrapper. Collected addresses are in network byte order, as the system gives them.
// `observer` sees every message the table writes (id and text), besides the event log (a test's or a tool's table).
struct NetifSources {
  std::function<bool(std::vector<NetInterfaceInfo>& out, NetInterfaceInfoError* error)> collect;
  std::function<bool(const std::vector<NiidInterface>& interfaces)> load;
  std::function<void(uint16_t id, const std::string& text)> observer;
};

// Who hears of an adopted change: the IKE module (its reconfiguration on address change) and the filter
// database (its broadcast pass filters, host-order addresses). An unset binding is reported and dropped.
struct NetifBindings {
  std::function<void()> ip_changed;
  std::function<void(const std::vector<uint32_t>& broadcasts)> broadcasts_changed;
};

class KERNEL_LINK_API RNetworkInterfacesManager : public VNetworkInterfacesManager,
                                                  public CommandListener,
                                                  public basekit::ReadWriteLockable {
public:
  // `listen`: registers itself as bridge module 12 (the daemon's instance does; a test's need not).
  explicit RNetworkInterfacesManager(NetifSources sources = {}, bool listen = true);
  ~RNetworkInterfacesManager() override;

  static RNetworkInterfacesManager& instance();

  uint32_t netif_first_address() override;
  bool netif_find_by_address(uint32_t address, std::string& name, uint32_t& index, uint32_t& metric) override;
  bool netif_find_by_index(uint32_t index, std::string& name) override;
  void netif_append_addresses(std::vector<uint32_t>& list) override;
  void netif_copy_addresses(std::vector<uint32_t>& list) override;
  void netif_refresh() override;
  void netif_policy_hint(const void* policy) override;
  void netif_for_each(bool (*visitor)(const NetInterfaceInfo& info, void* argument), void* argument) override;
  void netif_write_xml(std::string& text) override;

  // Module 12: 0 and 1 the interface records, 1000 the XML document; other codes fail.
  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;

  void set_bindings(NetifBindings bindings);

  // The "pcap" row: one refresh, then the one-second timer and the kernel's notices drive it.
  int32_t start();
  // Stops both; returns once no refresh runs any more.
  void stop();

  // The load messages' list: per interface "\\\n\t [name]: a.b.c.d, ..." ("???" for no name, "none" for no address).
  static std::string list_text(const std::vector<NetInterfaceInfo>& table);

private:
  // Hands a message about to be written to the observer.
  void observe(const TLogMessage& message);
  void load_driver();  // exclusive lock held
  void watch_main();
  [[nodiscard]] bool start_watch();
  void stop_watch();

  NetifSources sources_;
  bool listening_ = false;
  uint32_t empty_count_ = 0;  // refresh_mutex_ guards it
  std::vector<NetInterfaceInfo> table_;
  std::vector<NetInterfaceInfo> loaded_copy_;
  std::vector<uint32_t> local_addresses_;
  bool loaded_ = false;
  std::mutex refresh_mutex_;  // one refresh at a time: the timer and the notices both run it
  std::mutex hooks_mutex_;
  NetifBindings bindings_;
  std::mutex run_mutex_;
  bool timer_armed_ = false;
  std::thread watcher_;
  int watch_fd_ = -1;
  int wake_fd_ = -1;
};

// The "pcap" row of the module table, on the daemon's table.
KERNEL_LINK_API int32_t netif_start();
KERNEL_LINK_API void netif_stop_timer();

}  // namespace kernel_link
