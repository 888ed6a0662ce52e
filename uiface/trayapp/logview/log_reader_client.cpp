/*
 * Sends the viewer's requests to the daemon's event-log module and decodes the answers. The three
 * requests go through send, which opens the session when there is none and drops it after a
 * connection error, so that the next request starts on a new one. The mutex guards the session
 * pointer for the whole of a request.
 */
#include "log_reader_client.h"

#include <bridge/ids.h>
#include <ipclink/client.h>
#include <wire/bytes.h>

namespace {

enum EventLogCommand : uint32_t { kBackupAndClear = 0, kLineCount = 2, kOneLine = 3 };
constexpr char kSessionName[] = "logreader";

}  // namespace

LogReaderClient::~LogReaderClient() { closeSession(); }

void LogReaderClient::closeSession() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (!session_) return;
  CommandSender::CloseSession(session_);
  session_ = nullptr;
}

// The lock is recursive because closeSession takes it again while this method still holds it.
bool LogReaderClient::send(uint32_t command, const void* payload, uint32_t length, std::string* reply) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (!session_) session_ = CommandSender::Instance().OpenNewSession(kSessionName, kReadWriteModeTimed);
  if (!session_) return false;
  if (session_->__SendCommand(MODULE_EVENT_LOG, command, payload, length, reply)) return true;
  // A broken or silent connection is replaced by a fresh one on the next request; a refusal keeps it.
  if (session_->errorState() != bridge::SessionErrorNone) closeSession();
  return false;
}

int32_t LogReaderClient::lineCount() {
  std::string reply;
  // A reply under four bytes holds no count and is reported as a failure.
  if (!send(kLineCount, nullptr, 0, &reply) || reply.size() < 4) return -1;
  const uint32_t count = wire::load_le32(reinterpret_cast<const uint8_t*>(reply.data()));
  return count > uint32_t(INT32_MAX) ? -1 : int32_t(count);
}

bool LogReaderClient::readLine(uint32_t number, std::string& line) {
  uint8_t request[4];
  wire::store_le32(request, number);
  return send(kOneLine, request, sizeof request, &line);
}

bool LogReaderClient::clearLog() { return send(kBackupAndClear, nullptr, 0, nullptr); }
