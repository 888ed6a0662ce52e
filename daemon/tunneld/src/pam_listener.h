#pragma once
// Module 31: the smart-card logon of our PAM module: the logon token and the user's logon certificate, the PIN
// check, the proof that the token holds the certificate's key, the PIN state and PIN changes; the console user's
// logoff when the logon token is pulled; the PAM module's enable file following LOGON_ON.
#include <ipclink/server.h>
#include <tokenhub/types.h>

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace CM {
struct X509Cert;
class TokenCryptoSource;
}  // namespace CM
class PamLookups;

// Results of AuthUser.
enum PamAuthResult : uint8_t {
  AuthServiceError = 0,
  AuthOK = 1,
  AuthGenRandomNoToken = 2,
  AuthGenRandomNotSupported = 3,
  AuthGenRandomFail = 4,
  AuthLoginFail = 5,
  AuthSignFail = 6,
  AuthVerifyNoToken = 7,
  AuthVerifyNotSupported = 8,
  AuthVerifyFail = 9,
};
const char* pam_auth_result_name(uint32_t result);

// Whether an AuthUser answer was a logon, whose token's removal ends the console session: only the logon screen's
// (its flag set, asked by root: our PAM module) whose proof with the card passed. A user's PIN check of his own
// card, or a failed try, is none.
bool pam_logon_happened(uid_t caller, bool greeter, uint8_t result);

// The 24-byte PIN state record of GetPinState.
std::string pam_pin_state_record(const PKCS11::TokenExtendedInfo& info);

class PAMListener : public CommandListener {
public:
  PAMListener();
  ~PAMListener() override;
  PAMListener(const PAMListener&) = delete;
  PAMListener& operator=(const PAMListener&) = delete;

  // 0 GetSlot, 1 GetUser, 2 AuthUser, 3 GetPinState, 4 ChangePin. Root peers are served for every account; any
  // other peer for its own account only (its name, or a principal name whose part before '@' is its name).
  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;
  void onSessionEnded(BridgeSession* session) override;

  // The token manager found or lost a token.
  void tokenAppeared(const PKCS11::TokenInfo& token);
  void tokenRemoved(const PKCS11::TokenInfo& token);
  // A token that matches the logon token pattern (checked while it is present).
  void notePatternToken(const PKCS11::TokenInfo& token);
  // A token that a logon went through: once any is recorded, only their removal ends the console session.
  void noteLogonToken(const PKCS11::TokenInfo& token);
  // The user whose session hosts a user-session module's token (looked up while it is present). Such a token's
  // removal counts only while that user has the console; one whose user is not known never counts.
  void noteTokenOwner(const PKCS11::TokenInfo& token, const std::string& owner);

private:
  struct Entry {
    std::string upn;
    CM::X509Cert* cert = nullptr;
  };
  // The session's logon certificate for the user (a new lookup replaces another user's); null with the status, or
  // with `busy` set when the caller's lookup could not run or did not end in time (answered as busy).
  CM::X509Cert* lookup(BridgeSession* session, uint32_t command, const std::string& user, bool greeter,
                       const char* caller, uint32_t& status, std::string& upn, bool& busy);
  bool mayServe(BridgeSession* session, const std::string& user, uint32_t command);

  std::mutex lock_;
  std::map<BridgeSession*, Entry> entries_;
  std::vector<PKCS11::TokenInfo> logonTokens_;
  std::vector<PKCS11::TokenInfo> patternTokens_;
  std::map<uint64_t, std::string> tokenOwners_;  // user-session module tokens present, by token id
  bool registered_ = false;
  std::unique_ptr<PamLookups> lookups_;  // other users' lookups, without lock_
};

// The logon's proof of key possession: a challenge from another token, signed on the certificate's token with the
// PIN, verified on a third.
uint8_t pam_authenticate_with_token(const CM::X509Cert& cert, const std::string& pin);
// The check of the card's signature on the challenge with the certificate's public key (spki): in OpenSSL where it
// checks the algorithm, else on the verifiers; an AuthVerify result or AuthOK.
uint8_t pam_verify_proof(CM::TokenCryptoSource& source, uint32_t alg, const std::string& spki,
                         const std::string& challenge, const std::string& signature,
                         const std::vector<PKCS11::TokenInfo>& verifiers);

// The console session's logoff (logind's TerminateSession of seat0's active session on the system bus); false with
// a reason.
bool pam_logoff_console(std::string& error);

// The PAM module's enable file: written (root, 0644, by rename) while LOGON_ON is on, removed when it is off. A
// write that fails turns the setting off. The path is in the configuration folder.
std::string pam_enable_file_path();
void pam_apply_logon_registration();

// The "certificates manager" row starts it after the token reload and stops it first.
void pam_module_init();
void pam_module_fini();
