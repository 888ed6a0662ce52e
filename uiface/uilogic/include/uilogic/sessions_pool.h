// The front end's cached command sessions to the daemon, one per kind of work, opened on first use.
#pragma once

#include <uilogic/export.h>

#include <ipclink/bridge_session.h>

#include <cstdint>

// The kind of work a session is asked for.
enum SessionId_t : uint32_t {
  SessionCommon = 0,  // the settings client
  SessionCertificates = 1,
  SessionTokens = 2,
  SessionLSP = 3,
  SessionMonitor = 4,
  SessionNetInterfaces = 5,
  SessionUpdate = 6,
};

// Four sessions serve the seven ids: "Common" (ids 0, 3, 5 and 6), "Certificates", "Tokens" and "Monitor". Used
// from the front end's main thread only; takes no lock. A session a slot holds belongs to the pool.
class SessionsPool {
public:
  // The healthy session of the id's slot, opened on demand; null when the daemon cannot be reached. Valid until
  // the next pool call on this thread: when some cached session has failed, the next GetSession closes them all.
  UILOGIC_API static BridgeSession* GetSession(SessionId_t id);
  // As GetSession, and the slot is emptied: the caller holds the session alone until it gives it back with
  // UnlockSession.
  UILOGIC_API static BridgeSession* LockSession(SessionId_t id);
  // Gives a locked session back: cached again when it is healthy and its slot is empty, otherwise closed.
  UILOGIC_API static void UnlockSession(SessionId_t id, BridgeSession* session);
  // Closes the id's cached session, if any.
  UILOGIC_API static void CloseSession(SessionId_t id);

  SessionsPool(const SessionsPool&) = delete;
  SessionsPool& operator=(const SessionsPool&) = delete;

private:
  enum Slot { SlotCommon, SlotCertificates, SlotTokens, SlotMonitor, SlotCount, SlotNone = SlotCount };

  SessionsPool() = default;
  ~SessionsPool();
  static SessionsPool& Instance();
  static Slot slotOf(SessionId_t id);
  void closeAll();

  BridgeSession* slots_[SlotCount] = {};
};
