// The IKE engine's bridge listeners: module 2 (statistics with a resettable baseline, per-session IKE SA lists,
// one IKE SA's details, the administrator's delete, rekey and clear) and module 16 (SNMP counters and the IKE SA
// table walked row by row).
#pragma once

#include <ike/engine_service.h>
#include <ike/ike_engine.h>

#include <bridge/ike_info.h>
#include <ipclink/server.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IkeSaInfoAccess;

// Asks the bridge's authoriser whether the session may run the command; the bridge's own by default.
using IkeBridgeAuthoriser = std::function<bool(BridgeSession* session, int32_t module, uint32_t command)>;

// The policy's names in the listeners' answers: an IKE rule's, and the policy's own name of an algorithm id
// (category 0 cipher, 1 hash and integrity, 4 key exchange and PRF). Unset: empty names.
struct IkePolicyNames {
  std::function<void(uint32_t rule_id, std::string& out)> rule;
  std::function<void(uint32_t algorithm, uint32_t category, std::string& out)> algorithm;
};

class IkeCommandListener final : public CommandListener {
public:
  // Registers itself with the bridge when `listen` is set.
  IkeCommandListener(IkeEngine& engine, IkeEngineService& service, bool listen = true);
  ~IkeCommandListener() override;
  IkeCommandListener(const IkeCommandListener&) = delete;
  IkeCommandListener& operator=(const IkeCommandListener&) = delete;

  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;
  void onSessionEnded(BridgeSession* session) override;

  // The engine's bookkeeping: a new SA in the table, an SA destroyed, an SA writing its details.
  void saAdded(uint64_t handle);
  void saRemoved(uint64_t handle);
  void writeSaDetails(IkeSaInfoAccess& access);

  IkeBridgeAuthoriser authorise;
  IkePolicyNames names;
  // Posts the rekey of an IKE SA (the IKEv2 SA's request); unset, rekeying is refused.
  std::function<void(IkeSa*)> postRekey;

private:
  struct SaList {
    std::vector<uint64_t> added;
    std::vector<uint64_t> removed;
  };
  [[nodiscard]] bool details(uint64_t handle, std::string& reply);

  IkeEngine& engine_;
  IkeEngineService& service_;
  bool registered_ = false;
  std::mutex lockA_;
  std::map<uint64_t, std::unique_ptr<std::string>> pending_;
  std::map<BridgeSession*, SaList> sessions_;
  std::mutex lockB_;
  IkeInfo baseline_{};
};

class IkeSnmpListener final : public CommandListener {
public:
  IkeSnmpListener(IkeEngine& engine, bool listen = true);
  IkePolicyNames names;
  ~IkeSnmpListener() override;
  IkeSnmpListener(const IkeSnmpListener&) = delete;
  IkeSnmpListener& operator=(const IkeSnmpListener&) = delete;

  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;

  // The word of the statistics record a counter code reads (codes 19 to 112), or -1.
  static int32_t counterWord(uint32_t command);

private:
  IkeEngine& engine_;
  bool registered_ = false;
  std::mutex lock_;
  double refreshed_ = 0;
  std::vector<uint64_t> rows_;
};
