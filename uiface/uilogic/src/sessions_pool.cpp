#include <uilogic/sessions_pool.h>

#include <ipclink/client.h>

namespace {

constexpr const char* kSlotNames[] = {"Common", "Certificates", "Tokens", "Monitor"};

bool healthy(const BridgeSession* session) { return session && session->errorState() == bridge::SessionErrorNone; }

}  // namespace

SessionsPool& SessionsPool::Instance() {
  static SessionsPool pool;
  return pool;
}

SessionsPool::~SessionsPool() { closeAll(); }

SessionsPool::Slot SessionsPool::slotOf(SessionId_t id) {
  switch (id) {
    case SessionCommon:
    case SessionLSP:
    case SessionNetInterfaces:
    case SessionUpdate:
      return SlotCommon;
    case SessionCertificates:
      return SlotCertificates;
    case SessionTokens:
      return SlotTokens;
    case SessionMonitor:
      return SlotMonitor;
  }
  return SlotNone;
}

void SessionsPool::closeAll() {
  for (BridgeSession*& session : slots_) {
    CommandSender::CloseSession(session);
    session = nullptr;
  }
}

BridgeSession* SessionsPool::GetSession(SessionId_t id) {
  const Slot slot = slotOf(id);
  if (slot == SlotNone) return nullptr;
  SessionsPool& pool = Instance();
  BridgeSession*& cached = pool.slots_[slot];
  if (healthy(cached)) return cached;
  // One broken session usually means the daemon went away: every cached one is replaced, so no caller keeps
  // talking to a dead connection. Sessions locked out by callers are theirs.
  if (cached) pool.closeAll();
  cached = CommandSender::Instance().OpenNewSession(kSlotNames[slot], kReadWriteModeTimed);
  return cached;
}

BridgeSession* SessionsPool::LockSession(SessionId_t id) {
  BridgeSession* session = GetSession(id);
  const Slot slot = slotOf(id);
  if (slot != SlotNone) Instance().slots_[slot] = nullptr;
  return session;
}

void SessionsPool::UnlockSession(SessionId_t id, BridgeSession* session) {
  if (!session) return;
  const Slot slot = slotOf(id);
  if (slot != SlotNone && healthy(session) && !Instance().slots_[slot]) {
    Instance().slots_[slot] = session;
    return;
  }
  CommandSender::CloseSession(session);
}

void SessionsPool::CloseSession(SessionId_t id) {
  const Slot slot = slotOf(id);
  if (slot == SlotNone) return;
  BridgeSession*& cached = Instance().slots_[slot];
  CommandSender::CloseSession(cached);
  cached = nullptr;
}
