// Loading and saving a settings group over the "Common" session, the settings file write and the change tracer.
#include <uilogic/client_params.h>
#include <uilogic/sessions_pool.h>

#include <ipclink/bridge_session.h>
#include <secret/secret_string.h>

namespace ZOZIDUV::Client {

namespace {

// Module 13 commands of the settings store.
constexpr uint32_t kSetGroup = 0;
constexpr uint32_t kGetGroup = 1;
constexpr uint32_t kWriteSettingsFile = 2;

// The tracer a settings dialog holds while it is open. Process-wide because saves anywhere in the front end count;
// the front end's user-interface thread is its only user.
TraceChanges_t* g_currentTracer = nullptr;

bool send(BridgeSession* session, uint32_t command, const std::string& payload, std::string* reply) {
  return session->__SendCommand(MODULE_LOCAL_SETTINGS, command, payload.data(), static_cast<uint32_t>(payload.size()),
                                reply);
}

}  // namespace

ParamGroup::~ParamGroup() { secret::wipe(snapshot); }

void ParamGroup::payload(std::string& out) const {
  CommandStreamOut stream(out, CommandStreamOut::WipeOnGrowth{});
  stream.writeCString(name);
  save(stream);
}

void ParamGroup::save(CommandStreamOut& out) const {
  for (Param* p : params) p->writeValue(out);
}

bool ParamGroup::load() {
  BridgeSession* session = SessionsPool::GetSession(SessionCommon);
  if (!session) return false;
  std::string request;
  CommandStreamOut(request).writeCString(name);
  secret::SecretString reply;
  if (!send(session, kGetGroup, request, &reply.str())) return false;
  CommandStreamIn in(reply.str());
  load(in);
  return true;
}

void ParamGroup::load(CommandStreamIn& in) {
  for (Param* p : params) p->readValue(in);
  secret::SecretString read;
  payload(read.str());
  secret::wipe(snapshot);
  snapshot = read.str();
}

bool ParamGroup::save() const {
  BridgeSession* session = SessionsPool::GetSession(SessionCommon);
  if (!session) return false;
  secret::SecretString current;
  payload(current.str());
  if (current.str() == snapshot) return true;
  if (!send(session, kSetGroup, current.str(), nullptr)) return false;
  traceChange();
  return true;
}

bool writeToDisk() {
  BridgeSession* session = SessionsPool::GetSession(SessionCommon);
  return session && send(session, kWriteSettingsFile, std::string(), nullptr);
}

TraceChanges_t::TraceChanges_t() : changed(false) { g_currentTracer = this; }

TraceChanges_t::~TraceChanges_t() { g_currentTracer = nullptr; }

void traceChange() {
  if (g_currentTracer) g_currentTracer->changed = true;
}

}  // namespace ZOZIDUV::Client
