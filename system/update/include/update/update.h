// The update service: its state as the policy-server client reports it, the status document, and the update
// commands the server sends. Nothing is fetched or run: no update format is defined that could be verified, so
// check, download and install are refused and an unknown command is reported as such.
#pragma once

#include <update/export.h>

#include <cstdint>
#include <string>
#include <vector>

struct idref;

namespace update {

// Filled by the daemon: [0] posts a status report (command id, status document), true when queued; [1] announces
// an update check, true when the server took it.
struct callbacks_t {
  bool (*status)(const std::string& commandId, const std::string& statusDocument) = nullptr;
  bool (*check)() = nullptr;
};

UPDATE_API void init();
// Waits for the commands in progress; later commands are dropped.
UPDATE_API void fini();
UPDATE_API callbacks_t& callbacks();

// "update_state=" + the state and, with an error, "update_msg=" + its text; both stay empty when nothing changed
// since the last report, unless full is set.
UPDATE_API void get_status(std::string& state, std::string& message, bool full);
// The front ends' view of the state: a stamp that grows with every change (0 while no update command has come) and
// the text of the last refusal. Returns the current stamp; `refusal` is filled only when the stamp is not `since`.
UPDATE_API uint64_t get_client_status(uint64_t since, std::string& refusal);
// Appends the status document: state, message and last command id.
UPDATE_API void get_status_xml(std::string& out);
// Queues the command (0 check, 1 download, 2 install, 5 unknown) on the event manager.
UPDATE_API void process_async(uint32_t command, const std::vector<std::string>& addresses, const std::string& commandId,
                              uint16_t version, const std::string& agent, const std::string& cookie,
                              const idref* context);

}  // namespace update
