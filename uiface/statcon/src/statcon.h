// statcon: the administrator's console monitor. One run executes one command against tunneld over the command
// bridge and prints its result on the console.
#pragma once

#include <ipclink/client.h>

#include <cstdint>
#include <string>

// Exit statuses of a run (the process keeps their low eight bits: 0, 255, 23 and 22).
inline constexpr int kStatconDone = 0;
inline constexpr int kStatconUsage = -1;
inline constexpr int kStatconBridgeError = -1001;
inline constexpr int kStatconBridgeTimeout = -1002;

// The whole run: language, bridge hooks, localization, command tree, one command. Returns the exit status.
int statcon_main(int argc, char** argv);

// The bridge client's failure callbacks: they print their text and end the process.
void statcon_bridge_error();
void statcon_bridge_timeout();

// Asks the console for an administrator login and password when the daemon refuses a request for lack of rights.
class CLI_AdminAuthHandler final : public BridgeAdminAuthHandler {
public:
  bool handleAccessDenied(BridgeSession* session, ModuleIdType module, uint32_t command, const void* payload,
                          uint32_t length) override;
};

// The policy commands -p and -pp.
void statcon_policy_info();
void statcon_policy_details();
const char* statcon_policy_kind_name(uint32_t kind);

// Text from the daemon as it may be printed: on a terminal, control characters and bytes that are no UTF-8 show
// as visible escapes, so that the text cannot steer the terminal; elsewhere the bytes stay as they came.
std::string statcon_printable(const std::string& text, bool terminal);

// The line that ends a command whose reply was shorter than its fields.
void statcon_malformed_reply();
