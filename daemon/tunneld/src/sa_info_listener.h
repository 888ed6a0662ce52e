#pragma once
// Modules 3 and 18: the SA bundles of the SA database and the packet dispatcher's counters for the monitors
// (counts, statistics with a baseline and per-second rates, incremental bundle lists per session, a bundle's
// details, deleting and rekeying a bundle) and the SNMP agent's table walk over the SAs.
#include <ike/listeners.h>
#include <ipclink/server.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

inline constexpr size_t kDispatcherCounters = 24;  // 13 outbound, then 11 inbound
using DispatcherRecord = std::array<uint64_t, kDispatcherCounters>;

// Module 3. Bundle details (command 16), the layout the monitors read:
//   u64 owner's IKE SA handle; [full] string owner name; 20-byte endpoint block: u32 bundle mode flags, u32 local
//   address, u16 local port, u8 local transport, u8 0, u32 remote address, u16 remote port, u8 remote transport,
//   u8 0 (host order, little-endian); [full] remote selector list, local selector list (u32 count, 16-byte entries),
//   u32 IKE-CFG address, string key exchange texts joined " +\n", string filter name, string rule name, u32 bits
//   17-18 of the first SA's flags (the monitors show them as the DF-bit handling), u16 0xFF00 (no outer type of
//   service is set); then per AH, ESP, IPcomp: u8
//   present and the section. A section: [full] u32 row index, string SA name, u32 inbound SPI, u32 outbound SPI,
//   u32 SPI of the SA that replaced it, u64 creation time; always u64 lifetime word (hard lifetime in seconds in the
//   high half, soft in the low half); [full] u64 soft and u64 hard byte limit (0: none), u32 log level; u8 + 80
//   bytes inbound counters, u8 + 64 bytes outbound counters, u32 inbound state, u32 outbound state (0 live,
//   1 deleted, 2 none); [full] u32 inbound SA flags, then AH: u32 replay window, string integrity; ESP: u32
//   outbound SA flags, u32 replay window, string cipher, string integrity, the endpoint block; IPcomp: string its
//   name. No key material is ever sent.
class IPsecSAInfoCmdListener : public CommandListener {
public:
  IPsecSAInfoCmdListener();
  ~IPsecSAInfoCmdListener() override;
  IPsecSAInfoCmdListener(const IPsecSAInfoCmdListener&) = delete;
  IPsecSAInfoCmdListener& operator=(const IPsecSAInfoCmdListener&) = delete;

  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;
  void onSessionEnded(BridgeSession* session) override;

  // The SA database created a bundle / released a bundle's SAs: every session that has polled hears of it.
  void queueSaAdded(uint32_t bundleId);
  void queueSaRemoved(uint32_t bundleId);

  // Command 20's text from a dispatcher record read now, at that steady second (tests give both). A second before
  // the last snapshot's leaves the snapshots as they are.
  void statisticsJson(const DispatcherRecord& current, uint64_t second, std::string& out);

  // Entries a session's poll record holds before it is coalesced (tests set a smaller one).
  void setChangeLimit(size_t limit);

private:
  using Poll = SessionChanges<uint32_t>;
  void poll(BridgeSession* session, std::string& reply);
  bool details(const std::string& payload, std::string& reply);
  void rekey(uint32_t bundleId);
  // statisticsJson with statsLock_ held by the caller.
  void statisticsJsonLocked(const DispatcherRecord& current, uint64_t second, std::string& out);

  std::mutex sessionLock_;
  std::map<BridgeSession*, Poll> polls_;
  size_t changeLimit_ = kSessionChangeLimit;
  std::mutex statsLock_;
  DispatcherRecord baseline_{};
  DispatcherRecord last_{}, previous_{};
  uint64_t lastSecond_ = 0, previousSecond_ = 0;
  bool registered_ = false;
};

// Module 18: 301 to 304 the counts; 279 to 300 one column of the first SA row at or after the given index.
class SnmpIPsecSAInfoCmdListener : public CommandListener {
public:
  SnmpIPsecSAInfoCmdListener();
  ~SnmpIPsecSAInfoCmdListener() override;
  SnmpIPsecSAInfoCmdListener(const SnmpIPsecSAInfoCmdListener&) = delete;
  SnmpIPsecSAInfoCmdListener& operator=(const SnmpIPsecSAInfoCmdListener&) = delete;
  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;

private:
  bool registered_ = false;
};

// Made and registered at LP start, deleted (18 first) at LP stop; the SA database's hooks follow them.
void sa_info_listeners_create();
void sa_info_listeners_destroy();
IPsecSAInfoCmdListener* sa_info_listener();
