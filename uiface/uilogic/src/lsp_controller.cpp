// The policy controller: one request per command on the pool's policy session, under the controller's lock.
#include <uilogic/lsp_controller.h>

#include "lsp_texts.h"
#include "user_settings_file.h"

#include <uilogic/sessions_pool.h>
#include <uilogic/texts.h>

#include <bridge/ids.h>
#include <bridge/tuning.h>
#include <dirmap/dirmap.h>

#include <fstream>
#include <iterator>
#include <mutex>

namespace {

using namespace LSPcmd;
namespace usf = uilogic::user_settings;

// The listener's commands.
enum Command : uint32_t {
  kCmdGetPolicyInfo = 2,
  kCmdGetSettings = 3,
  kCmdSetSettings = 4,
  kCmdActivateCurrent = 5,
  kCmdActivateDdp = 6,
  kCmdActivateSystem = 7,
  kCmdViewCurrent = 9,
  kCmdActivateUser = 10,
  kCmdNoUserSettings = 12,
  kCmdGetUserSettings = 13,
  kCmdSetUserSettings = 14,
  kCmdAttachedUser = 15,
};

constexpr uint32_t kSourceFile = 1;

// Process-wide by design: every controller instance, on any thread, serialises on it, and the per-user file is
// touched only under it. Recursive, since the activations read the settings through commands that take it too.
std::recursive_mutex g_lock;

BridgeSession* policySession() { return SessionsPool::GetSession(SessionLSP); }

bool send(BridgeSession* session, Command command, const std::string& payload, std::string* reply) {
  return session &&
         session->__SendCommand(MODULE_POLICY, command, payload.data(), static_cast<uint32_t>(payload.size()), reply);
}

// Refused for want of administrator rights, with the connection itself sound.
bool refusedForRights(const BridgeSession* session) {
  return session->errorState() == bridge::SessionErrorNone &&
         session->lastResponseCode() == CommandResponse::AccessDenied;
}

// The whole file as bytes; nothing when it cannot be opened or read, or is larger than a request may carry.
bool readPolicyFile(const std::string& name, std::string& text) {
  text.clear();
  std::ifstream in(name, std::ios::binary);
  if (!in.is_open()) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || size > static_cast<std::streamoff>(bridge::tuning::kMaxRequestPayload)) return false;
  in.seekg(0, std::ios::beg);
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    text.clear();
    return false;
  }
  return true;
}

// The answer to a set of settings: the saved flag, then the daemon's text (read only when asked for).
void readSetReply(const std::string& reply, bool& saved, std::string* text) {
  CommandStreamIn in(reply);
  saved = in.readU8() == 1;
  if (text) in.readString(*text);
}

std::string textPayload(const std::string& text) {
  std::string payload;
  CommandStreamOut(payload).writeString(text);
  return payload;
}

}  // namespace

bool LSPController::cmdGetPolicyInfo(LSPinfo_t& info, LSPrequest_t& request, std::string* text, InfoType* type,
                                     bool detailed) {
  std::string reply;
  {
    std::lock_guard g(g_lock);
    if (!send(policySession(), kCmdGetPolicyInfo, {}, &reply)) {
      if (text) *text = getDisconnectString();
      if (type) *type = InfoNoService;
      return false;
    }
  }
  CommandStreamIn in(reply);
  request.read(in);
  info.read(in);
  uint32_t state = 0;
  if (text) {
    text->clear();
    if (detailed) {
      std::string diagnosis;
      state = uilogic::lsp_text::appendDetailed(info, request, *text, diagnosis);
      info.errorText = diagnosis;
    } else {
      state = uilogic::lsp_text::appendShort(info, request, *text);
    }
  } else {
    state = info.loading ? InfoLoading : info.errorText.empty() && info.applied ? InfoActive : InfoError;
  }
  if (type) *type = static_cast<InfoType>(state);
  return true;
}

bool LSPController::sameRequest(const LSPrequest_t& active, const LSPrequest_t& required) {
  return uilogic::lsp_text::sameRequest(active, required);
}

bool LSPController::cmdGetSettings(LSPsettings_t& settings) {
  std::lock_guard g(g_lock);
  std::string reply;
  if (!send(policySession(), kCmdGetSettings, {}, &reply)) return false;
  CommandStreamIn in(reply);
  settings.read(in);
  return true;
}

bool LSPController::cmdSetSettings(const LSPsettings_t& settings, bool& saved, std::string* text) {
  std::lock_guard g(g_lock);
  std::string payload, reply;
  CommandStreamOut out(payload);
  settings.write(out);
  if (!send(policySession(), kCmdSetSettings, payload, &reply)) return false;
  readSetReply(reply, saved, text);
  return true;
}

bool LSPController::holdsSettings(const LSPsettings_t& held, const LSPsettings_t& sent, bool user) {
  LSPsettings_t expected = sent;
  // Never stored: the daemon reads the word back as its default.
  expected.source.reserved = held.source.reserved;
  if (user) {
    // The driver default policy belongs to the machine; a user's entry keeps neither of its fields.
    expected.ddpMode = held.ddpMode;
    expected.ddpLogLevel = held.ddpLogLevel;
  } else {
    // The machine keeps no gates.
    expected.gates = held.gates;
  }
  return held == expected;
}

bool LSPController::cmdActivateCurrent(std::string& /*text*/, const std::string& reason) {
  std::lock_guard g(g_lock);
  return send(policySession(), kCmdActivateCurrent, textPayload(reason), nullptr);
}

bool LSPController::cmdActivateDDP(const std::string& policyName) {
  std::lock_guard g(g_lock);
  usf::writeActiveMark(usf::userFolders(), false);
  return send(policySession(), kCmdActivateDdp, textPayload(policyName), nullptr);
}

bool LSPController::cmdActivateSystem(std::string& message, const std::string& reason) {
  std::string policy;
  LSPsettings_t settings;
  if (cmdGetSettings(settings) && settings.sourceKind == kSourceFile) (void)readPolicyFile(settings.fileName, policy);

  std::lock_guard g(g_lock);
  const usf::Folders folders = usf::userFolders();
  const bool wasUser = usf::readActiveMark(folders);
  if (wasUser) usf::writeActiveMark(folders, false);
  BridgeSession* session = policySession();
  if (!session) return false;
  std::string payload, reply;
  CommandStreamOut out(payload);
  out.writeString(reason);
  out.writeString(policy);
  if (send(session, kCmdActivateSystem, payload, &reply)) {
    CommandStreamIn in(reply);
    const bool ok = in.readU8() == 1;
    in.readString(message);
    return ok;
  }
  // Refused before anything changed: the user's policy is still the one the user chose.
  if (wasUser && refusedForRights(session)) usf::writeActiveMark(folders, true);
  return false;
}

bool LSPController::cmdViewCurrent(std::string& text) {
  std::lock_guard g(g_lock);
  std::string reply;
  if (!send(policySession(), kCmdViewCurrent, {}, &reply)) return false;
  text = std::move(reply);
  return true;
}

bool LSPController::cmdActivateUser(const std::string& userName, std::string& message, const std::string& reason) {
  using namespace uilogic::txt;
  std::string policy;
  LSPsettings_t settings;
  if (!cmdGetUserSettings(userName, settings)) {
    message.append(txt_can_t_get_user_lsp_settings).append("\n");
  } else if (settings.sourceKind == kSourceFile && !readPolicyFile(settings.fileName, policy)) {
    message.append(txt_can_t_read_user_lsp_file).append(": ").append(settings.fileName).append("\n");
  }

  std::lock_guard g(g_lock);
  const usf::Folders folders = usf::userFolders();
  usf::writeActiveMark(folders, true);
  BridgeSession* session = policySession();
  if (!session) {
    message.append(txt_can_t_open_bridge_session).append("\n");
    return false;
  }
  std::string payload, reply;
  CommandStreamOut out(payload);
  out.writeString(userName);
  out.writeString(reason);
  out.writeString(policy);
  if (send(session, kCmdActivateUser, payload, &reply)) {
    CommandStreamIn in(reply);
    const bool ok = in.readU8() == 1;
    message += in.readString();
    return ok;
  }
  if (refusedForRights(session))
    usf::writeActiveMark(folders, false);
  else
    message.append(txt_can_t_send_command).append("\n");
  return false;
}

bool LSPController::cmdGetUserSettings(const std::string& userName, LSPsettings_t& settings) {
  std::lock_guard g(g_lock);
  BridgeSession* session = policySession();
  std::string payload = textPayload(userName);
  // A daemon without settings for the session's own user takes over those the front end kept. A file that holds
  // only the mark this library writes keeps no settings: handing its defaults over would store them for the user
  // and ask for an administrator's login on every call.
  bool holdsSettings = false;
  if (userName.empty() && send(session, kCmdNoUserSettings, payload, nullptr) &&
      usf::readSettings(usf::userFolders(), settings, &holdsSettings) && holdsSettings) {
    CommandStreamOut out(payload);
    settings.write(out);
  }
  std::string reply;
  if (!send(session, kCmdGetUserSettings, payload, &reply)) return false;
  CommandStreamIn in(reply);
  settings.read(in);
  return true;
}

bool LSPController::cmdSetUserSettings(const std::string& userName, const LSPsettings_t& settings, bool& saved,
                                       std::string* text) {
  std::lock_guard g(g_lock);
  std::string payload = textPayload(userName), reply;
  CommandStreamOut out(payload);
  settings.write(out);
  if (!send(policySession(), kCmdSetUserSettings, payload, &reply)) return false;
  readSetReply(reply, saved, text);
  return true;
}

bool LSPController::cmdIsOtherUserLoggedIn(const std::string& userName, std::string& loggedInName) {
  std::lock_guard g(g_lock);
  std::string reply;
  if (!send(policySession(), kCmdAttachedUser, {}, &reply)) return false;
  CommandStreamIn in(reply);
  in.readString(loggedInName);
  const std::string self = userName.empty() ? std::string(curproc_userName()) : userName;
  return !loggedInName.empty() && loggedInName != self;
}

std::string LSPController::getDisconnectString() { return uilogic::txt::txt_Error_Service_isn_t_running; }

bool LSPController::requestIsUser() {
  std::lock_guard g(g_lock);
  return usf::readActiveMark(usf::userFolders());
}
