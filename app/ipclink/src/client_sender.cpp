#include "hello.h"
#include "wire.h"

#include <bridge/command_stream.h>
#include <ipclink/client.h>

#include <thread>

namespace bridge::detail {

std::string helloPayload(uint32_t kind, const std::string& name, const AppInfo& app) {
  std::string payload;
  CommandStreamOut out(payload);
  out.writeCString(kProtocolVersion);
  out.writeU32(kind);
  out.writeString(name);
  out.writeAppInfo(app);
  return payload;
}

}  // namespace bridge::detail

CommandSender& CommandSender::Instance() {
  static CommandSender sender;
  return sender;
}

namespace {
// Constructed when the library is loaded.
[[maybe_unused]] CommandSender& g_loadTimeSender = CommandSender::Instance();
}  // namespace

BridgeSession* CommandSender::OpenNewSession(const char* sessionName, ReadWriteMode_t mode) {
  BridgeSession* session;
  {
    std::lock_guard<std::mutex> g(lock_);
    session = bridge::wire::clientConnect(mode);
  }
  if (!session) return nullptr;
  const std::string hello =
      bridge::detail::helloPayload(bridge::SessionKindCommand, sessionName ? sessionName : "", bridge::AppInfo::get());
  // A failed hello shows in the session's error state and makes later requests fail.
  session->__SendCommand(MODULE_BRIDGE, bridge::SessionKindCommand, hello.data(), static_cast<uint32_t>(hello.size()),
                         nullptr);
  return session;
}

void CommandSender::CloseSession(BridgeSession* session) { bridge::wire::destroy(session); }

bool BridgeSession::__SendCommand(ModuleIdType module, uint32_t command, const void* payload, uint32_t length,
                                  std::string* reply) {
  return __SendCommand(module, command, payload, length, reply, 0);
}

bool BridgeSession::__SendCommand(ModuleIdType module, uint32_t command, const void* payload, uint32_t length,
                                  std::string* reply, int seconds) {
  using namespace bridge::wire;
  const auto moduleId = static_cast<uint32_t>(module);
  if (!writeRequest(this, moduleId, command, payload, length, seconds)) {
    lastResponseCode_ = CommandResponse::IoFailure;
    return false;
  }
  for (;;) {
    const uint32_t code = readResponse(this, reply, seconds);
    lastResponseCode_ = code;
    if (code != CommandResponse::AccessDenied) return code == CommandResponse::Success;
    // A refusal is always followed by a second header with code 4; anything else means the stream is lost.
    uint32_t length2 = 0;
    if (readResponseHeader(this, length2, seconds) != CommandResponse::HandlerFailed) {
      closePipe(this);
      return false;
    }
    CommandSender& sender = CommandSender::Instance();
    BridgeAdminAuthHandler* handler = sender.adminAuthHandler.load();
    if (!handler) return false;
    const bool loggedIn = handler->handleAccessDenied(this, module, command, payload, length);
    sender.lastLoginResult = loggedIn;
    if (!loggedIn) {
      // The handler's own login request has overwritten the code; the request itself ended refused.
      lastResponseCode_ = CommandResponse::AccessDenied;
      return false;
    }
    if (!writeRequest(this, moduleId, command, payload, length, seconds)) {
      lastResponseCode_ = CommandResponse::IoFailure;
      return false;
    }
  }
}

bool SendCommandProgress::DoWork() {
  if (!session) return false;
  return session->__SendCommand(static_cast<ModuleIdType>(moduleId), command, payload.data(),
                                static_cast<uint32_t>(payload.size()), &reply);
}

bool SendCommandProgress::Execute() {
  if (!session) return false;
  running = true;
  result = false;
  std::thread worker;
  try {
    worker = std::thread([this] {
      const bool r = DoWork();
      result = r;
      running = false;
    });
  } catch (const std::system_error&) {
    running = false;
    return false;
  }
  if (idleLoop) idleLoop->OnExecuteCommand(*this);
  worker.join();
  return result;
}

namespace {

BridgeSession* openTimedSession(const char* name) {
  return CommandSender::Instance().OpenNewSession(name, kReadWriteModeTimed);
}

bool sendOnSession(BridgeSession* session, ModuleIdType module, uint32_t command, const void* payload, uint32_t length,
                   std::string* reply) {
  return session && session->__SendCommand(module, command, payload, length, reply);
}

const BridgeFunctions g_functions = {&openTimedSession, &CommandSender::CloseSession, &sendOnSession};

}  // namespace

const BridgeFunctions* Bridge_GetFunctions() { return &g_functions; }
