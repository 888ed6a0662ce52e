#pragma once
// Module 5: the front ends' policy commands: the active policy's state, the machine's and each user's policy-source
// settings, activation requests, the active policy's text and the user a user policy was activated for.
#include <ipclink/server.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

struct LSPsettings_t;
struct LSPrequest_t;
struct LSPinfo_t;

class LSPCmdListener : public CommandListener {
public:
  LSPCmdListener();
  ~LSPCmdListener() override;
  LSPCmdListener(const LSPCmdListener&) = delete;
  LSPCmdListener& operator=(const LSPCmdListener&) = delete;

  // Codes 2 to 15; a payload cut short leaves with CommandStreamError (answered with code 4 by the bridge).
  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;
  void onSessionOpened(BridgeSession* session) override;
  void onSessionEnded(BridgeSession* session) override;

  // A console session ended: the user attached from it is switched off.
  void consoleDisconnected(uint32_t sessionId);
  std::string attachedUser();

private:
  bool activateSystem(BridgeSession* session, const std::string& payload, std::string& reply);
  bool activateUser(BridgeSession* session, const std::string& payload, std::string& reply);
  bool setSettings(BridgeSession* session, const std::string& payload, std::string& reply);
  bool getUserSettings(BridgeSession* session, const std::string& payload, std::string& reply);
  bool setUserSettings(BridgeSession* session, const std::string& payload, std::string& reply);
  bool noUserSettings(BridgeSession* session, const std::string& payload);
  bool userLoggedIn(const std::string& user);  // under lock_

  std::recursive_mutex lock_;
  std::set<BridgeSession*> sessions_;
  std::string attachedUser_;
  std::string attachedSession_;
  bool registered_ = false;
};

// Made and registered at LP start; deleted first when the daemon stops.
void lsp_cmd_listener_create();
void lsp_cmd_listener_destroy();
void lsp_on_console_disconnect(uint32_t sessionId);

// Command 2's records as a caller who is no administrator sees them: the policy file and the policy server's
// parameters (servers, identity, certificate, preshared key name) are emptied in each record that is not a user
// policy of `user`, and so is the policy server's certificate of such an active policy.
void lsp_hide_source_details(LSPrequest_t& latest, LSPinfo_t& active, const std::string& user);
