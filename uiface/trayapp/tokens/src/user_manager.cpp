/*
 * Runs the user's modules on the daemon's behalf. A module is loaded, announced with a handle, and
 * listed once the daemon accepts it; later requests carry that handle, which leads to the record
 * that performs them. The list lock is released before the daemon or a module is called, because
 * the daemon may call back in the meantime. The process-wide functions create one agent, start its
 * modules at attach, stop them at detach, and share one session pool and log forwarder.
 */
#include <p11agent/user_manager.h>

#include "session_pool.h"
#include "user_module.h"

#include <tokenhub/user_wire.h>
#include <tokenhub/wire.h>

#include <bridge/command_stream.h>
#include <dirmap/dirmap.h>

#include <algorithm>
#include <new>

namespace PKCS11 {

namespace {

// The process-wide agent and its helpers: created by UserManager_init, gone after UserManager_fini.
std::mutex g_instanceLock;
UserManager* g_manager = nullptr;
bool g_providersStarted = false;

UserSessionPool& Pool() {
  static UserSessionPool pool;
  return pool;
}

// Calling Pool() here constructs the pool first, so at exit it is destroyed after the forwarder
// that refers to it.
UserLogForwarder& Forwarder() {
  static UserLogForwarder forwarder(Pool());
  return forwarder;
}

std::string OwnUser() {
  const char* user = curproc_userName();
  return user != nullptr ? user : "";
}

std::string ProviderPayload(const ProviderInfo& info) {
  std::string payload;
  CommandStreamOut out(payload);
  WriteWire(out, info);
  return payload;
}

// Unlisted records are stopped without notice; listed ones tell the daemon first.
void StopRecord(UserModuleRecord& record, bool notify) {
  if (notify) Pool().Send(kStopNotice, ProviderPayload(record.info), nullptr);
  record.Stop();
}

}  // namespace

UserManager::UserManager() : CommandListener(kModuleId) {}

UserManager::~UserManager() {
  StopAll();
  bridge::client::DelCommandListener(this);
}

std::size_t UserManager::ModuleCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return records_.size();
}

// The description is marked as this user's module and its load state is reset. Handles count up
// from 1 under the lock, so no two records of this agent share one.
std::shared_ptr<UserModuleRecord> UserManager::NewRecord(const ProviderInfo& info) {
  ProviderInfo description = info;
  description.userModule = true;
  description.user = OwnUser();
  description.loaded = false;
  description.duplicate = false;
  std::lock_guard<std::mutex> g(lock_);
  return std::make_shared<UserModuleRecord>(description, nextHandle_++);
}

// Also searches records still being announced. The shared pointer keeps a record alive if it is
// unlisted after the lock is released.
std::shared_ptr<UserModuleRecord> UserManager::Find(uint64_t handle) const {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto* list : {&records_, &pending_}) {
    for (const auto& r : *list) {
      if (r->handle == handle) return r;
    }
  }
  return nullptr;
}

// True for one caller alone: whoever takes the record out of the list is the one to stop it, be it
// a Finalize or StopAll.
bool UserManager::Remove(const std::shared_ptr<UserModuleRecord>& record) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = std::find(records_.begin(), records_.end(), record);
  if (it == records_.end()) return false;
  records_.erase(it);
  return true;
}

// Returns true if the module ends up listed. The announcement carries the description followed by
// the handle.
bool UserManager::LoadModule(const std::shared_ptr<UserModuleRecord>& record) {
  if (!record->Load() || !record->info.loaded) return false;
  std::string payload = ProviderPayload(record->info);
  CommandStreamOut(payload).writeU64(record->handle);
  // The daemon calls back into the module before it answers: the handle must already name the record.
  {
    std::lock_guard<std::mutex> g(lock_);
    pending_.push_back(record);
  }
  std::string reply;
  bool accepted = Pool().Send(kAnnounce, payload, &reply, UserSessionPool::kAnnounceWait);
  if (accepted) {
    try {
      CommandStreamIn in(reply);
      // The reply is a byte, 1 for accepted, then the daemon's view of the module. That view is
      // adopted after it has been read whole; a short reply throws and counts as a refusal.
      accepted = in.readU8() == 1;
      ProviderInfo seen;
      ReadWire(in, seen);
      if (accepted) record->info = seen;
    } catch (const char*) {
      accepted = false;
    }
  }
  // A module the daemon marks as a duplicate is dropped like a refused one.
  const bool kept = accepted && !record->info.duplicate;
  if (kept && record->info.loaded) record->StartWatcher(Pool());
  // The daemon uses the module as soon as it has answered: an accepted record goes from the pending ones to the
  // listed ones in one step, so that no request in between finds neither.
  {
    std::lock_guard<std::mutex> g(lock_);
    pending_.erase(std::find(pending_.begin(), pending_.end(), record));
    if (kept) records_.push_back(record);
  }
  if (!kept) StopRecord(*record, false);
  return kept;
}

void UserManager::StartProvider(const ProviderInfo& info) {
  // A start for another user's front end; an empty name is for every front end.
  if (!info.user.empty() && info.user != OwnUser()) return;
  LoadModule(NewRecord(info));
}

void UserManager::StartListed(const std::vector<ProviderInfo>& providers) {
  for (const ProviderInfo& info : providers) LoadModule(NewRecord(info));
}

void UserManager::StopAll() {
  std::vector<std::shared_ptr<UserModuleRecord>> taken;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The list is emptied under the lock but the records are stopped outside it: each notice waits
    // for the daemon, and a request arriving meanwhile needs the lock in Find.
    taken.swap(records_);
  }
  for (const auto& record : taken) StopRecord(*record, true);
}

bool UserManager::handleCommand(bridge::client::RecvSession*, uint32_t command, const std::string& payload,
                                std::string& reply) {
  reply.clear();
  try {
    CommandStreamIn in(payload);
    if (command == UserWire::StartModule) {
      ProviderInfo info;
      ReadWire(in, info);
      StartProvider(info);
      return true;
    }
    // Apart from StartModule, requests begin with a handle. IsAlive needs it in the payload too,
    // but does not look it up.
    const uint64_t handle = in.readU64();
    if (command == UserWire::IsAlive) return true;
    std::shared_ptr<UserModuleRecord> record = Find(handle);
    if (!record || !record->Enter()) return false;
    bool ok = false;
    // Caught here as well, so that Leave matches the successful Enter when the module's arguments
    // are cut short.
    try {
      ok = record->Dispatch(command, in, reply);
    } catch (const char*) {
      ok = false;
    }
    record->Leave();
    if (!ok) reply.clear();
    // Stopped after Leave, once this call is no longer inside the record. A record still pending
    // is not in the list, so LoadModule keeps charge of it.
    if (ok && command == UserWire::Finalize && Remove(record)) record->Stop();
    return ok;
  } catch (const char*) {
    // A request shorter than its fields.
    reply.clear();
    return false;
  }
}

// A second call changes nothing and returns true.
bool UserManager_init() {
  std::lock_guard<std::mutex> g(g_instanceLock);
  if (g_manager != nullptr) return true;
  Forwarder().Start();
  auto* manager = new (std::nothrow) UserManager();
  if (manager == nullptr) return false;
  try {
    bridge::client::AddCommandListener(manager);
  } catch (const char*) {
    delete manager;
    return false;
  }
  g_manager = manager;
  return true;
}

void UserManager_fini() {
  std::lock_guard<std::mutex> g(g_instanceLock);
  // The order matters: deleting the agent still sends stop notices through the pool, the forwarder
  // then hands back its session, and CloseAll closes what is idle.
  delete g_manager;
  g_manager = nullptr;
  g_providersStarted = false;
  Forwarder().Stop();
  Pool().CloseAll();
}

UserManager* UserManager_instance() {
  std::lock_guard<std::mutex> g(g_instanceLock);
  return g_manager;
}

// The flag is set whatever the daemon answered, so the next enumeration comes after a detach.
void UserManager_startProviders() {
  std::lock_guard<std::mutex> g(g_instanceLock);
  if (g_manager == nullptr || g_providersStarted) return;
  std::vector<ProviderInfo> providers;
  std::string reply;
  if (Pool().Send(kEnumProviders, std::string(), &reply)) {
    try {
      CommandStreamIn in(reply);
      in.readList(
          providers, [](CommandStreamIn& s, ProviderInfo& p) { ReadWire(s, p); }, 4 * 6 + 4 + 3 + 4);
    } catch (const char*) {
      // A malformed list is dropped whole, including entries already read.
      providers.clear();
    }
  }
  g_manager->StartListed(providers);
  g_providersStarted = true;
}

void UserManager_stopProviders() {
  std::lock_guard<std::mutex> g(g_instanceLock);
  // Before CloseAll, because the stop notices need a session.
  if (g_manager != nullptr) g_manager->StopAll();
  g_providersStarted = false;
  Pool().CloseAll();
}

std::string UserManager_logPayload(int level, int kind, const char* first, const char* second) {
  // For example, level 2, kind 20, "ab" and null give the words 1 and 1, then length 3 with "ab"
  // and its NUL, then length 1 with a lone NUL.
  const uint32_t type = kind == 30 ? 2 : kind == 20 ? 1 : 0;
  const uint32_t mapped = level == 1 ? 0 : level == 2 ? 1 : 2;
  std::string payload;
  CommandStreamOut out(payload);
  out.writeU32(type);
  out.writeU32(mapped);
  // Each text travels with its terminating NUL.
  for (const char* text : {first, second}) {
    const std::string_view t = text != nullptr ? std::string_view(text) : std::string_view();
    out.writeU32(static_cast<uint32_t>(t.size() + 1));
    out.target().append(t.data(), t.size());
    out.target().push_back('\0');
  }
  return payload;
}

void UserManager_moduleLog(int level, int kind, const char* first, const char* second) {
  Forwarder().Queue(UserManager_logPayload(level, kind, first, second));
}

}  // namespace PKCS11
