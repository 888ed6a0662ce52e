/*
 * Holds one session to the daemon for a command's lifetime and turns failures into messages and
 * exit statuses. open() must have returned true before send() is called; on failure send() hands
 * back a code for refused(), and the destructor closes the session.
 */
#include "daemon_link.h"

#include <ipclink/tuning.h>

#include <cstdio>

namespace admintool {

DaemonLink::~DaemonLink() {
  if (session_) CommandSender::CloseSession(session_);
}

bool DaemonLink::open() {
  // A daemon that does not answer at once is not running: no point in the bridge's long connect wait.
  bridge::tuning::setConnectWaitMs(2000);
  session_ = CommandSender::Instance().OpenNewSession("admintool", kReadWriteModeTimed);
  if (session_ == nullptr) std::fprintf(stderr, "admintool: the daemon cannot be reached (is tunneld running?)\n");
  return session_ != nullptr;
}

bool DaemonLink::send(ModuleIdType module, uint32_t command, const std::string& payload, std::string& reply,
                      uint32_t& code) {
  if (session_->__SendCommand(module, command, payload.data(), uint32_t(payload.size()), &reply)) return true;
  // Set only on failure; after a true return the caller's value is unchanged and means nothing.
  code = session_->lastResponseCode();
  return false;
}

int refused(const char* what, uint32_t code) {
  if (code == CommandResponse::AccessDenied)
    std::fprintf(stderr, "admintool: %s: the daemon wants an administrator (run as root)\n", what);
  else
    std::fprintf(stderr, "admintool: %s: the daemon did not answer (code %u)\n", what, code);
  return kFailed;
}

}  // namespace admintool
