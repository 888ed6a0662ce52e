// The one description of a bridge session for log records.
#include <logsink/message.h>
#include <logsink/session_text.h>

#include <ipclink/bridge_session.h>

#include <cstdint>

#include <wire/bytes.h>
#include <wire/hex.h>

namespace elog {

std::string session_text(const BridgeSession& session) {
  uint8_t serial[8];
  wire::store_le64(serial, session.serial());
  std::string text = wire::to_hex(serial, wire::HexCase::Upper);
  // The server end knows its peer from the kernel, not from what the peer said.
  const bridge::AppInfo& app = session.isServerEnd() ? session.peer().app : session.appInfo();
  // The name is the client's own choice and the program's path a file name it chose: shown so that neither can
  // make or join a record.
  text += "[";
  text += caller_text(session.sessionName());
  text += "] ";
  text += caller_text(app.exePath);
  text += " (#";
  text += caller_text(app.processId);
  text += ")";
  text += " user: ";
  text += caller_text(app.userName);
  return text;
}

}  // namespace elog
