#pragma once
// The policy-source settings of the machine or of one user as the front ends exchange them (module 5 commands 3,
// 4, 13 and 14): the bridge form, and their place in the settings store (the POLICY group, a user's entry).
#include <policy/export.h>
#include <policy/lsp_types.h>

#include <cstdint>
#include <string>
#include <vector>

class CommandStreamIn;
class CommandStreamOut;
namespace ZOZIDUV::Server {
class USER_t;
}

struct LspGateEntry {
  std::string address;   // GATE_ADDRESS
  std::string subject;   // CERT_SUBJECT
  std::string selector;  // DST_SELECTOR
  bool operator==(const LspGateEntry&) const = default;
};

struct LSPsettings_t {
  uint32_t source = SOURCE_DDP;
  uint32_t ddp = DDP_PASS_ALL;
  uint32_t ddp_log_level = 0;
  std::string file;
  LspSourceRecord record;
  std::vector<LspGateEntry> gates;

  // The bridge form: source, ddp, file, the source record, ddp log level, the gates. A payload too short for a
  // field throws CommandStreamError; a gate count the rest cannot hold throws before anything is allocated.
  void read(CommandStreamIn& in);
  void write(CommandStreamOut& out) const;
};

// The name of the first setting whose value the store cannot keep (a text with a line break or NUL, an enumerated
// value it does not know, a time-out below its minimum), or null when every value fits. `user` picks the user
// entry's keys in place of the POLICY group's.
POLICY_API const char* lsp_settings_invalid_key(const LSPsettings_t& settings, bool user);

// The POLICY group (ddp stays as it is: the driver holds it; the gates are not kept).
POLICY_API void lsp_settings_from_machine(LSPsettings_t& settings);
POLICY_API void lsp_settings_to_machine(const LSPsettings_t& settings);

// A user's entry (ddp and its log level are not kept). The caller holds the user list's lock when the entry is
// in the shared list. Storing replaces the entry's gate list.
POLICY_API void lsp_settings_from_user(ZOZIDUV::Server::USER_t& user, LSPsettings_t& settings);
POLICY_API void lsp_settings_to_user(const LSPsettings_t& settings, ZOZIDUV::Server::USER_t& user);
