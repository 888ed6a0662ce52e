// The token manager's one object: the module list of the provider list file, token lookups and listings, logins,
// PIN changes and PIN requests, and the saved PINs.
#pragma once

#include <tokenhub/export.h>
#include <tokenhub/logger.h>
#include <tokenhub/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace PKCS11 {

class TokenEntry;
struct TokenLoginContext;

class TOKENHUB_API Manager {
public:
  // Never null.
  static Logger* GetDefaultLogger();
  // Null restores the built-in logger. The caller keeps the object alive until it installs another one; the host
  // sets it before the first use and leaves it in place.
  static void SetDefaultLogger(Logger* logger);

  // Created at the first use. The host calls FreeProviders before the library is unloaded.
  static Manager& Instance();

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Modules. AddProvider loads a [PROVIDER] module and fills info in; a second copy of a listed module is refused
  // with info.duplicate set. DelProvider and LevelUpProvider change nothing when the list file cannot be written.
  bool AddProvider(ProviderInfo& info, bool save);
  void DelProvider(const ProviderInfo& info);
  void LevelUpProvider(const ProviderInfo& info);
  void EnumProviders(std::vector<ProviderInfo>& out) const;
  // Reads the saved PINs and the provider list and adds every module of it; called once at start.
  void LoadProviders();
  void FreeProviders();

  // Modules of users' sessions ([PROVIDER USER] registrations run by a front end). User_StartProvider takes the
  // bridge over, also when it refuses; the started module's description is copied into info.
  bool User_StartProvider(ProviderInfo& info, UserProviderBridge* bridge);
  bool User_StartProviderResult(ProviderInfo& info);
  void User_StopProvider(const ProviderInfo& info);
  void User_EnumProviders(const std::string& user, std::vector<ProviderInfo>& out) const;
  void User_CheckProviders() const;
  void User_ProviderSlotEvent(const ProviderInfo& info, uint32_t slotId, bool present);

  // Tokens. alg is a pki_alg_t; 0 lists every token. SystemOnly leaves out the tokens of users' session modules, for
  // what the daemon takes from a token as the system's own (random bytes, seeds).
  enum class TokenScope { All, SystemOnly };
  void EnumTokens(std::vector<TokenInfo>& out, const ProviderInfo* provider, uint32_t alg,
                  TokenScope scope = TokenScope::All) const;
  void EnumTrustedTokens(std::vector<TokenInfo>& out) const;
  void GetDigestMechanisms(std::vector<uint32_t>& out) const;
  void GetSigningMechanisms(std::vector<uint32_t>& out) const;
  void GetKeyPairGenMechanisms(const TokenInfo& token, std::vector<MechanismInfo>& keyPairGen,
                               std::vector<MechanismInfo>& digests) const;
  // openType 0 asks only for the algorithm; any other also needs the user logged in.
  bool IsTokenSupportMechanism(const TokenInfo& token, uint32_t alg, uint32_t openType) const;
  // Whether the token hashes and signs (or verifies) the hash-and-key code in one mechanism.
  bool IsTokenSupportOneStep(const TokenInfo& token, uint32_t alg) const;
  bool GetSlotInfo(TokenInfo* out, const SlotInfo& selector, const char* caller) const;
  bool GetTokenExtendedInfo(const TokenInfo& token, TokenExtendedInfo& info, TokenExtendedInfo::Mode mode) const;
  bool GetTokenUserName(const TokenInfo& token, std::string& user);
  // The token a session opened on the record reaches (FindToken's choice), as the manager describes it, with the
  // user of its module (empty for a module of the system); false when none matches. A check on a client's record
  // judges this token, not the record's own id or flags.
  bool ResolveToken(const TokenInfo& token, TokenInfo& resolved, std::string& user) const;
  bool TokenCheckSlot(const TokenInfo& token, const SlotInfo& selector) const;
  void ReloadTokensContent(uint32_t mode, const char* caller) const;
  void ReloadTokensFlags() const;
  // Sets TOKEN_PIN_SAVED on the tokens with a saved PIN and clears it on the others.
  void GetTokensPasswordSaved(std::vector<TokenInfo>& tokens) const;

  // Logins and PINs. A null logger is the default one. The handler is called with no token lock held, one request
  // at a time; it must not start a token login itself.
  void SetTokenPasswordHandler(TokenPasswordHandler* handler);
  bool TokenLogin(const TokenInfo& token, TokenLoginType type, const std::string& pin, TokenExtendedInfo* info,
                  Logger* logger);
  void TokenLogout(const TokenInfo& token, Logger* logger);
  bool TokenInitialize(const TokenInfo& token, const std::string& label, const std::string& soPin,
                       const std::string& userPin, bool savePin, Logger* logger);
  bool TokenInitPassword(const TokenInfo& token, const std::string& soPin, const std::string& userPin,
                         TokenLoginType type, Logger* logger);
  bool TokenChangePassword(const TokenInfo& token, const std::string& oldPin, const std::string& newPin,
                           TokenLoginType type, Logger* logger);

  // Inside the library: a token with one reference for the caller (ReleaseTokenRef), or null. The present token of
  // the record's id and four strings, in whichever module; without one, the first token with the four strings whose
  // module is of the record's kind (system or user session, by TOKEN_USER_MODULE).
  TokenEntry* FindToken(const TokenInfo& token) const;
  // With the token's session-login lock held (through context): logs in with pin, a saved PIN, or one asked for.
  // openType 2 never asks.
  bool LoginOnDemand(TokenLoginContext& context, uint32_t openType, bool so, const std::string* pin, Logger* logger);

private:
  Manager();
  ~Manager();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace PKCS11
