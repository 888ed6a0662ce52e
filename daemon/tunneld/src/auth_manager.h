#pragma once
// Module 21: administrator login and the authorisation of guarded commands for every bridge session.
#include "login_throttle.h"

#include <ipclink/server.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct AuthSessionRecord {
  std::string user;     // the name of the last successful login as the log shows it; empty until then
  std::string account;  // the account name of that login, as PAM checked it
  int64_t expiry = 0;   // seconds since 1970 until which the login counts; pushed on at each use
  bool administrator = false;
  uint32_t module = MODULE_ADMIN_AUTH;  // the last question
  uint32_t command = 0;
};

class AuthManager : public CommandListener {
public:
  AuthManager();
  ~AuthManager() override;

  // 0 and 1: {u32 module, u32 command} -> allowed or not; 2: {string user, string password} -> u32 1 or 0.
  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;
  void onSessionEnded(BridgeSession* session) override;

  // The settings store's secret-read check: a root peer or a valid login. Neither logs nor extends the login.
  bool maySeeSecrets(BridgeSession* session);

  // Called by the expiry timer.
  void expire();

private:
  bool authorise(BridgeSession* session, const std::string& payload);
  // The answer to the question, under lock_; the question's module and command are given back.
  bool decide(BridgeSession* session, const std::string& payload, uint32_t& module, uint32_t& command);
  bool login(BridgeSession* session, const std::string& payload, std::string& reply);
  int64_t earliestExpiry() const;  // under lock_; 0 with no administrator record
  void armTimer(int64_t now);      // under lock_

  std::mutex lock_;
  std::map<BridgeSession*, AuthSessionRecord> sessions_;
  bool registered_ = false;
  LoginThrottle throttle_;  // the waits of logins; its own lock
};

bool auth_manager_create();
void auth_manager_destroy();

// The session's description in log messages: its address as 16 hexadecimal digits (lowest byte first), the
// session name, the client's program, process id and user.
std::string auth_session_text(BridgeSession* session);

// Root, or logged in as an administrator (module 21) now.
bool auth_session_is_admin(BridgeSession* session);

// True when the peer of the session is root.
bool auth_pipe_client_is_admin(BridgeSession* session);
// PAM login (service "tunneld") of an account that is root or a member of the ADMIN_GROUP setting's group.
bool auth_logon_is_admin(const std::string& user, const std::string& password);
