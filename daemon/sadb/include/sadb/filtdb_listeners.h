#pragma once
// The filter database as the front ends read it over the command bridge: module 4 for the monitors (filter lists
// with incremental updates, details, counters, hash-cache statistics, deleting a dynamic filter) and module 17 for
// the SNMP agent's filter table. Every reply field is wire format read by other programs.
#include <ipclink/server.h>
#include <sadb/export.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

inline constexpr int32_t kFiltDbMonitorModule = MODULE_FILTER_DB;
inline constexpr int32_t kFiltDbSnmpModule = MODULE_SNMP_FILTER_DB;

// Sizes of the records the replies carry.
inline constexpr size_t kFiltStatisticsSize = 32;
inline constexpr size_t kFiltHashStatsSize = 120;
inline constexpr size_t kFiltCounterSize = 80;

// Module 4. Constructing one makes it the listener the filter index reports its changes to (the last one made
// wins); it does not register itself with the bridge.
class SADB_API FiltDBMonitorListener : public CommandListener {
public:
  FiltDBMonitorListener();
  ~FiltDBMonitorListener() override;
  FiltDBMonitorListener(const FiltDBMonitorListener&) = delete;
  FiltDBMonitorListener& operator=(const FiltDBMonitorListener&) = delete;

  // Codes 1 list, 2 details by key, 3 details by index path, 4 statistics, 5 hash-cache statistics, 6 delete a
  // dynamic filter (administrators only). A malformed payload or an unknown key, path or code gives false.
  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;
  void onSessionEnded(BridgeSession* session) override;

  // The filter index changed (the table lock is held exclusively). `dynamic` is the key's flag.
  void noteIndexChange(uint64_t handle, uint8_t dynamic, bool added);
  // Sessions that hold a cursor (tests).
  size_t cursorCount();

  struct Cursor;

private:
  [[nodiscard]] bool list(BridgeSession* session, std::string& reply);

  std::mutex lock_;
  std::map<BridgeSession*, std::unique_ptr<Cursor>> cursors_;
};

// Module 17: codes 39-41 the three counts; any other code reads one column of the row after the given index.
class SADB_API FiltDbSnmpListener : public CommandListener {
public:
  FiltDbSnmpListener() : CommandListener(kFiltDbSnmpModule) {}
  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;
};

// The listeners the "filtdb" module registered; null outside its init and fini.
SADB_API FiltDBMonitorListener* filt_monitor_listener();
SADB_API FiltDbSnmpListener* filt_snmp_listener();
