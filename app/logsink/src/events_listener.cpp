// Bridge module 14 of the event log.
#include "events_listener.h"

#include "lifecycle.h"
#include "log_access.h"
#include "log_file.h"

#include <bridge/command_stream.h>
#include <logsink/message.h>
#include <logsink/session_text.h>

namespace elog {

VpnEventsLogger::~VpnEventsLogger() { DelCommandListener(this); }

// Reading the log and writing into it are not for every local user. Commands 0 and 1 are guarded commands of the
// authoriser; root and the log readers group read without asking it. Refused: the authoriser has sent code 5.
bool VpnEventsLogger::allowed(BridgeSession* session, uint32_t command) {
  const bool reading = command == 2 || command == 3;
  if (reading && access::reads_system_logs(*session)) return true;
  if (!_BridgeServerSide_AuthSession(session, MODULE_EVENT_LOG, command)) return false;
  access::admit(session);
  return true;
}

bool VpnEventsLogger::handleCommand(BridgeSession* session, uint32_t command, const std::string& payload,
                                    std::string& reply) {
  if (command > 3) return false;
  // Asked before the file lock is taken: the authoriser answers a refused client itself.
  if (!allowed(session, command)) return false;
  if (command == 0) {
    schedule_backup();
    return true;
  }
  if (command == 1) {
    log_configured_levels();
    return true;
  }
  log_file_t& file = log_file();
  std::lock_guard<std::mutex> g(file.lock());
  if (readers_.insert(session).second) TLogMessage(31).text(session_text(*session));
  CommandStreamOut out(reply);
  switch (command) {
    case 2:
      out.writeU32(file.published_count_locked());
      return true;
    case 3: {
      CommandStreamIn in(payload);
      const uint32_t number = in.readU32();
      std::string line;
      switch (file.fetch_line_locked(number, line)) {
        case log_file_t::FETCH_BEYOND:
          return true;
        case log_file_t::FETCH_FAILED:
          return false;
        case log_file_t::FETCH_OK:
          reply = std::move(line);
          return true;
      }
      return false;
    }
    default:
      return false;
  }
}

void VpnEventsLogger::onSessionEnded(BridgeSession* session) {
  access::forget(session);
  std::lock_guard<std::mutex> g(log_file().lock());
  readers_.erase(session);
}

}  // namespace elog
