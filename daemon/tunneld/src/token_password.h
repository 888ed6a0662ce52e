#pragma once
// The token manager's three ways back into the daemon: PIN requests to the front ends (notifications 1, 2 and 0),
// the bridge object of a PKCS#11 module that runs in a user's front end, and the logger that writes the token
// manager's events to the event log.
#include <ipclink/server.h>
#include <tokenhub/logger.h>
#include <tokenhub/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace bridge::server {
class SendSession;
}

inline constexpr int kTokenPinTimeoutSeconds = 120;

// The bridge session whose command the calling thread serves, for the PIN requests its token operations make
// (set by the listeners that call the token manager; none on other threads).
class TokenPinAsker {
public:
  explicit TokenPinAsker(BridgeSession* session);
  ~TokenPinAsker();
  TokenPinAsker(const TokenPinAsker&) = delete;
  TokenPinAsker& operator=(const TokenPinAsker&) = delete;
  static BridgeSession* current();

private:
  BridgeSession* previous_;
};

// Whose front ends a PIN request for the token goes to: the token's user for a user-session module; for a system
// token the asking client's user when it is root or logged in as administrator, else the console user. False when
// there is nobody to ask.
bool token_pin_target(const PKCS11::TokenInfo& token, uid_t& uid);

// The PIN texts shown after a failed login (flags and attempts left of the record), "" when none applies.
std::string make_pin_state_message(const PKCS11::TokenExtendedInfo& info, bool so, bool russian);

class TokenPasswordListener : public PKCS11::TokenPasswordHandler {
public:
  bool RequestPassword(const PKCS11::TokenInfo& token, bool so, std::string& pin, bool& savePin) override;
  void LoginResult(const PKCS11::TokenInfo& token, bool so, bool ok, const PKCS11::TokenExtendedInfo* info) override;
};

// An answer to notification 1: false for a refusal and for an answer that is cut short or malformed.
bool token_pin_parse_answer(const std::string& answer, std::string& pin, bool& savePin);

// The calls of one user-session module, all on one receiver session of the front end that hosts it. That session
// carries one request and its answer at a time, so calls of several threads take turns: each waits at most for the
// exchanges ahead of it, every one of them bounded by the receiver's wait.
class PKCS11UserProviderBridge : public PKCS11::UserProviderBridge {
public:
  PKCS11UserProviderBridge(uint64_t handle, bridge::server::SendSession* session);
  ~PKCS11UserProviderBridge() override;
  bool SendCommand(const PKCS11::ProviderInfo& provider, uint32_t command, const std::string& request,
                   std::string& reply) override;

private:
  bridge::server::SendSession* session_;
  std::mutex exchange_;
  std::atomic<bool> lost_{false};
};

class PKCS11_Logger_wrap : public PKCS11::Logger {
public:
  void LogCallError(Level_t level, const char* function, unsigned long rv, const char* text) override;
  void LogCallFailure(const char* text, unsigned long rv) override;
  void LogMessage(Level_t level, const char* text) override;
  void LogAddProvider(const PKCS11::ProviderInfo& provider, bool ok, const char* error) override;
  void LogTokenPasswordSave(const PKCS11::TokenInfo& token) override;
  void LogTokenPasswordErase(const PKCS11::TokenInfo& token) override;
  void LogTokenLoginUser(const PKCS11::TokenInfo& token, bool saved) override;
  void LogTokenLoginSO(const PKCS11::TokenInfo& token) override;
  void LogTokenLoginFail(const PKCS11::TokenInfo& token, bool so, bool saved, unsigned long rv) override;
  void LogTokenLogout(const PKCS11::TokenInfo& token, bool so) override;
  void LogTokenLogoutFail(const PKCS11::TokenInfo& token, bool so, unsigned long rv) override;
  void LogTokenCheckPasswordOk(const PKCS11::TokenInfo& token, bool saved) override;
  void LogTokenCheckPasswordFail(const PKCS11::TokenInfo& token, bool saved) override;
  void pkcs11Info(Level_t level, const char* a, const char* b) override;
  void pkcs11Warning(Level_t level, const char* a, const char* b) override;
  void pkcs11Error(Level_t level, const char* a, const char* b) override;
};

PKCS11_Logger_wrap& token_logger();

// "label / serial" and "name (path)[, user: U]" as the log messages show them.
std::string describe_token(const PKCS11::TokenInfo& token);
std::string describe_provider(const PKCS11::ProviderInfo& provider);
// describe_token escaped for a log record argument.
std::string logged_token(const PKCS11::TokenInfo& token);
