// Daemon side of the command bridge: listeners by module id, session service and the authoriser hook.
#pragma once

#include <ipclink/export.h>
#include <ipclink/bridge_session.h>

#include <bridge/user_budgets.h>

#include <sys/types.h>

#include <cstdint>
#include <string>

// Base of every daemon-side listener. The derived class sets `moduleId` before registering and removes itself
// with DelCommandListener before it is destroyed (the base destructor does not).
class IPCLINK_API CommandListener {
public:
  explicit CommandListener(int32_t module = 0) : moduleId(module) {}
  virtual ~CommandListener() = default;

  // Runs on the session's server thread. `payload` is read with CommandStreamIn, `reply` filled with
  // CommandStreamOut. True answers code 0 with the reply, false answers code 4.
  virtual bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload,
                             std::string& reply) = 0;
  virtual void onSessionOpened(BridgeSession*) {}
  virtual void onSessionEnded(BridgeSession*) {}
  virtual void reserved1() {}
  virtual void reserved2() {}
  // The last command session of a user name has ended.
  virtual void onUserGone(BridgeSession*) {}

  int32_t moduleId;
};

// A duplicate module id throws the character pointer "Dup mod" and changes nothing.
IPCLINK_API void AddCommandListener(CommandListener* listener);
// Returns only after every running call into listeners has returned.
IPCLINK_API void DelCommandListener(CommandListener* listener);

IPCLINK_API void BridgeServerSide_init();
// Stops the server and the receiver pool.
IPCLINK_API void BridgeServerSide_finit();

// The user of the client whose command session the calling thread serves (the kernel's word, not the client's).
// False on every other thread: the daemon's own work.
IPCLINK_API bool BridgeServerSide_CallingUid(uid_t& uid);

// Asks the authoriser (the listener of module 21) whether the session may run the command. On a refusal the
// session has been sent a code-5 header; the caller must then return false so that code 4 follows.
IPCLINK_API bool _BridgeServerSide_AuthSession(BridgeSession* session, ModuleIdType module, uint32_t command);

// The budgets of what users other than root and administrators may ask (bridge/user_budgets.h). The daemon's start
// installs them; without them nothing is limited.
class IPCLINK_API CallerLimits {
public:
  virtual ~CallerLimits() = default;
  // True when the session may run the request now (its user's budget paid for it); false, with the refusal noted,
  // when the budget is spent.
  virtual bool mayRun(BridgeSession* session, int32_t module, uint32_t command, bridge::RequestCost cost) = 0;
  // Whether the session's user is outside every budget: root, or an administrator logged in now. The bridge knows
  // only root; the daemon's budgets know the logins.
  virtual bool exempt(BridgeSession* session) { return session != nullptr && session->peer().uid == 0; }
};

// Installed before the server starts and removed after it stops; null removes them.
IPCLINK_API void BridgeServerSide_SetCallerLimits(CallerLimits* limits);

// Whether what the session's user may hold or ask is limited: false for root, and for an administrator when the
// installed budgets say so. For listeners that bound what a user keeps beyond one request.
IPCLINK_API bool BridgeServerSide_CallerLimited(BridgeSession* session);

// Charges the request to the session's user: what a listener calls for the costs it charges itself. The commands
// of the budgets' table are charged by the server before their listener sees them; a refused one is answered with
// code 4, the listeners' busy answer.
IPCLINK_API bool _BridgeServerSide_WithinLimits(BridgeSession* session, int32_t module, uint32_t command,
                                                bridge::RequestCost cost);
