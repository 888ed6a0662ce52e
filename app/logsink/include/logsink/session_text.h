#pragma once
#include <logsink/export.h>
// How a bridge session is named in the log: "<16 hex digits>[<session name>] <executable> (#<pid>) user: <user>".
// The digits are the session's serial number, least significant byte first, never an address; the fields are the
// peer as the kernel reports it on the server end, and every text a client chose is escaped in full.
#include <string>

class BridgeSession;

namespace elog {

LOGSINK_API std::string session_text(const BridgeSession& session);

}  // namespace elog
