// The front ends' client of the daemon's policy listener (bridge module 5): the state of the active policy and its
// printable texts, the policy-source settings of the machine and of users, activations, and the user's "Active"
// mark kept in the per-user settings file in step with them.
#pragma once

#include <uilogic/export.h>
#include <uilogic/lsp_records.h>

#include <cstdint>
#include <string>

// Every command sends one request on the pool's policy session under one process-wide recursive lock, and returns
// true when the request was carried and answered with success. A reply shorter than its fields throws
// CommandStreamError. The class holds no state: instances are interchangeable.
class UILOGIC_API LSPController {
public:
  enum InfoType : uint32_t {
    InfoNoService = 0,  // the daemon cannot be reached
    InfoLoading = 1,    // a new policy is being loaded
    InfoActive = 2,     // a policy is active without error
    InfoError = 3,      // the policy failed or carries a diagnosis
  };

  // The requested policy into `request`, the active one into `info`; with `text`, the short or the detailed text
  // (the detailed one also replaces info.errorText by the diagnosis); with `type`, the state's type.
  bool cmdGetPolicyInfo(LSPcmd::LSPinfo_t& info, LSPcmd::LSPrequest_t& request, std::string* text, InfoType* type,
                        bool detailed);
  bool cmdGetSettings(LSPcmd::LSPsettings_t& settings);
  // `saved`: the daemon saved its settings. With `text`, the daemon's text: why they were not saved, or the setting
  // it refused. A refused record is answered like one applied but not written (`saved` false, true returned):
  // `holdsSettings` on what is read back tells the two apart.
  bool cmdSetSettings(const LSPcmd::LSPsettings_t& settings, bool& saved, std::string* text = nullptr);
  // Activates the current policy settings again; `text` is left as it was.
  bool cmdActivateCurrent(std::string& text, const std::string& reason);
  // Clears the user's "Active" mark and activates the default driver policy.
  bool cmdActivateDDP(const std::string& policyName);
  // Activates the machine's policy (a file source is read here and sent); `message` gets the daemon's text.
  bool cmdActivateSystem(std::string& message, const std::string& reason);
  // The text of the active policy.
  bool cmdViewCurrent(std::string& text);
  // Activates a user's policy and marks it active; the daemon's text and the library's own lines are appended to
  // `message`.
  bool cmdActivateUser(const std::string& userName, std::string& message, const std::string& reason);
  // An empty name means the user of this front end's session; that user's locally kept settings are handed to a
  // daemon that holds none.
  bool cmdGetUserSettings(const std::string& userName, LSPcmd::LSPsettings_t& settings);
  // As cmdSetSettings, for a user (empty: the user of this front end's session).
  bool cmdSetUserSettings(const std::string& userName, const LSPcmd::LSPsettings_t& settings, bool& saved,
                          std::string* text = nullptr);
  // True when the daemon's attached user is another than `userName` (empty: this process's user).
  bool cmdIsOtherUserLoggedIn(const std::string& userName, std::string& loggedInName);

  // The current text of "Error: Service isn't running.".
  static std::string getDisconnectString();
  // The per-user settings file marks the user policy as active.
  static bool requestIsUser();
  // The active request names the same policy as the required one: the same source kind, and the same user, file or
  // policy-server credential where the kind has one.
  static bool sameRequest(const LSPcmd::LSPrequest_t& active, const LSPcmd::LSPrequest_t& required);
  // The settings read back from the daemon (`held`) hold what was sent, in every field the daemon keeps for the
  // machine (`user` false) or for a user.
  static bool holdsSettings(const LSPcmd::LSPsettings_t& held, const LSPcmd::LSPsettings_t& sent, bool user);
};
