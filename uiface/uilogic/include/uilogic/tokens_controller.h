// The front ends' client of the daemon's token module: PKCS#11 modules ("providers") and their tokens, logins,
// PINs, token initialisation and the tokens' random generators. Keeps no state: each operation sends on the pooled
// "Tokens" session, and the two long ones (reloading everything, initialising a token) take it out of the pool and
// run on a worker thread.
#pragma once

#include <uilogic/export.h>

#include <ipclink/client.h>
#include <tokenhub/types.h>

#include <string>
#include <vector>

// The token's PIN-state warning from a refused login (the PIN is locked, one try is left, ...), in both wordings.
struct PinStateMessage {
  std::string russian;
  std::string english;
};

// Every operation returns false without sending when the daemon cannot be reached, and false when it refuses or
// fails the request. A reply shorter than its form throws CommandStreamError to the caller.
class UILOGIC_API VpnTokensController : public SendCommandProgress::IdleLoop {
public:
  // Gives up the rest of the time slice once.
  void OnExecuteCommand(const SendCommandProgress& progress) override;

  bool EnumProviders(std::vector<PKCS11::ProviderInfo>& providers);
  // The tokens of one provider, or of all when it is null.
  bool EnumProviderTokens(const PKCS11::ProviderInfo* provider, std::vector<PKCS11::TokenInfo>& tokens);
  bool EnumProviderTokens(const PKCS11::ProviderInfo& provider, std::vector<PKCS11::TokenInfo>& tokens);
  // save: the daemon keeps the PIN for later use. True when logged in; on a refusal `message`, when given, receives
  // the token's PIN state.
  bool TokenLogin(const PKCS11::TokenInfo& token, const std::string& pin, bool save, PinStateMessage* message);
  bool TokenLogout(const PKCS11::TokenInfo& token);
  // Passed to the token manager's initialisation in this order. True when it succeeded.
  bool TokenInitialize(const PKCS11::TokenInfo& token, const std::string& label, const std::string& soPin,
                       const std::string& userPin, bool save);
  // administrator: the security officer's PIN instead of the user PIN. True when changed.
  bool TokenChangePassword(const PKCS11::TokenInfo& token, const std::string& oldPin, const std::string& newPin,
                           bool save, bool administrator);
  // Adds and starts the module the record names; the record is replaced by the daemon's when it answers. Its
  // "registered" flag is cleared first, so it stays clear when the request fails.
  bool ProviderLoad(PKCS11::ProviderInfo& provider);
  bool ProviderUnload(const PKCS11::ProviderInfo& provider);
  // Turns a provider of a user session into a system provider.
  bool ProviderLevelUp(const PKCS11::ProviderInfo& provider);
  // Reloads every token's content and waits for it.
  bool ReloadAll();
  // Seeds the token's random generator with material the front end gathered. True when the token took it.
  bool InitTokenRNG(const PKCS11::TokenInfo& token, const std::string& entropy);
};

// The token's details as the daemon reads them (slot, versions, sessions, memory, flags, PIN lengths, login tries,
// PIN state), shared by the tokens window and the console tool. False, the record untouched, when the daemon cannot
// be reached or refuses; a reply shorter than its form throws CommandStreamError.
UILOGIC_API bool requestTokenExtendedInfo(const PKCS11::TokenInfo& token, PKCS11::TokenExtendedInfo& info);

// The console tools' controller; behaves as the base.
class UILOGIC_API CLIVpnTokensController : public VpnTokensController {
public:
  void OnExecuteCommand(const SendCommandProgress& progress) override;
};
