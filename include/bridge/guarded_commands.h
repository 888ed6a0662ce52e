// The guarded commands of the whole daemon: every request that a listener passes to the authoriser
// (_BridgeServerSide_AuthSession) before it acts. All other commands of all modules never ask.
#pragma once
#include <bridge/ids.h>

#include <cstddef>
#include <cstdint>

namespace bridge {

// When a listed command asks the authoriser.
enum class GuardWhen : uint32_t {
  Always = 0,
  // Module 5 command 13: the user named is not the session's own user (an empty name is the session's user).
  OtherUsersSettings,
  // Module 5 command 13: a settings record follows the user name (the command would create and save it).
  SettingsRecordFollows,
  // Module 5 command 7: unless the reason is exactly "'on/off' pressed", the session's own user is attached to
  // the policy listener, a user policy of that user is in force, and its on/off check finds no policy file to
  // load.
  SystemPolicyActivation,
  // Module 5 command 10: unless the reason is "'on/off' pressed", "attach to tunneld" or "user switched on",
  // the user named is the session's own user, no other user is attached, the user's settings give a user policy
  // (source not 0) and its user check finds no policy file to load.
  UserPolicyActivation,
  // Module 6 command 13: when no byte count follows (the token's generator seed, not fresh bytes, is asked for).
  TokenSeed,
  // Module 6 commands 2 to 5 and 15, module 8 commands: unless the token belongs to a user-session module of
  // the session's own user.
  ForeignToken,
  // Module 8 command 7: when the private key is asked for, and unless the token belongs to a user-session
  // module of the session's own user.
  PrivateKeyOfForeignToken,
  // Module 14 commands 2 and 3: unless the caller is root or a member of the log readers' group.
  UnlessLogReader,
  // Module 31 commands 2 to 4: the user named is not the session's own account; command 1: the certificate found
  // names another account than the session's own.
  OtherUsersAccount,
};

struct GuardedCommand {
  ModuleIdType module;
  uint32_t command;
  GuardWhen when;
};

inline constexpr GuardedCommand kGuardedCommands[] = {
    // IKE: statistics, deleting and rekeying IKE SAs.
    {MODULE_IKE, 7, GuardWhen::Always},
    {MODULE_IKE, 8, GuardWhen::Always},
    {MODULE_IKE, 9, GuardWhen::Always},
    {MODULE_IKE, 10, GuardWhen::Always},
    {MODULE_IKE, 18, GuardWhen::Always},
    // IPsec SA information: statistics, deleting and rekeying SAs, the policy's permanent SAs.
    {MODULE_IPSEC_SA, 7, GuardWhen::Always},
    {MODULE_IPSEC_SA, 8, GuardWhen::Always},
    {MODULE_IPSEC_SA, 9, GuardWhen::Always},
    {MODULE_IPSEC_SA, 18, GuardWhen::Always},
    {MODULE_IPSEC_SA, 19, GuardWhen::Always},
    {MODULE_IPSEC_SA, 0xDEBAF001u, GuardWhen::Always},
    // Filter database: one filter by its key.
    {MODULE_FILTER_DB, 6, GuardWhen::Always},
    // Policy and settings.
    {MODULE_POLICY, 4, GuardWhen::Always},
    {MODULE_POLICY, 6, GuardWhen::Always},
    {MODULE_POLICY, 14, GuardWhen::Always},
    {MODULE_POLICY, 13, GuardWhen::OtherUsersSettings},
    {MODULE_POLICY, 13, GuardWhen::SettingsRecordFollows},
    {MODULE_POLICY, 7, GuardWhen::SystemPolicyActivation},
    {MODULE_POLICY, 10, GuardWhen::UserPolicyActivation},
    // Tokens: providers always; token operations and the key export unless the token is the session user's own; a
    // token's generator seed.
    {MODULE_TOKENS, 6, GuardWhen::Always},
    {MODULE_TOKENS, 7, GuardWhen::Always},
    {MODULE_TOKENS, 8, GuardWhen::Always},
    {MODULE_TOKENS, 2, GuardWhen::ForeignToken},
    {MODULE_TOKENS, 3, GuardWhen::ForeignToken},
    {MODULE_TOKENS, 4, GuardWhen::ForeignToken},
    {MODULE_TOKENS, 5, GuardWhen::ForeignToken},
    {MODULE_TOKENS, 15, GuardWhen::ForeignToken},
    {MODULE_TOKENS, 13, GuardWhen::TokenSeed},
    // Crypto plug-ins: enabling, disabling, installing and removing.
    {MODULE_CRYPTO_PLUGINS, 0, GuardWhen::Always},
    {MODULE_CRYPTO_PLUGINS, 1, GuardWhen::Always},
    {MODULE_CRYPTO_PLUGINS, 2, GuardWhen::Always},
    {MODULE_CRYPTO_PLUGINS, 3, GuardWhen::Always},
    {MODULE_CRYPTO_PLUGINS, 6, GuardWhen::Always},
    {MODULE_CRYPTO_PLUGINS, 7, GuardWhen::Always},
    // Certificates: changes of the stores and keys, unless on the session user's own token.
    {MODULE_CERTIFICATES, 1, GuardWhen::ForeignToken},
    {MODULE_CERTIFICATES, 2, GuardWhen::ForeignToken},
    {MODULE_CERTIFICATES, 3, GuardWhen::ForeignToken},
    {MODULE_CERTIFICATES, 5, GuardWhen::ForeignToken},
    {MODULE_CERTIFICATES, 6, GuardWhen::ForeignToken},
    {MODULE_CERTIFICATES, 7, GuardWhen::PrivateKeyOfForeignToken},
    {MODULE_CERTIFICATES, 9, GuardWhen::ForeignToken},
    {MODULE_CERTIFICATES, 11, GuardWhen::ForeignToken},
    {MODULE_CERTIFICATES, 12, GuardWhen::ForeignToken},
    {MODULE_CERTIFICATES, 14, GuardWhen::ForeignToken},
    // Local settings: writing a group and saving the file.
    {MODULE_LOCAL_SETTINGS, 0, GuardWhen::Always},
    {MODULE_LOCAL_SETTINGS, 2, GuardWhen::Always},
    // Event log: backup and levels; reading it unless a reader of the system's logs.
    {MODULE_EVENT_LOG, 0, GuardWhen::Always},
    {MODULE_EVENT_LOG, 1, GuardWhen::Always},
    {MODULE_EVENT_LOG, 2, GuardWhen::UnlessLogReader},
    {MODULE_EVENT_LOG, 3, GuardWhen::UnlessLogReader},
    // Smart-card logon: questions about another user's account.
    {MODULE_SMARTCARD_LOGON, 1, GuardWhen::OtherUsersAccount},
    {MODULE_SMARTCARD_LOGON, 2, GuardWhen::OtherUsersAccount},
    {MODULE_SMARTCARD_LOGON, 3, GuardWhen::OtherUsersAccount},
    {MODULE_SMARTCARD_LOGON, 4, GuardWhen::OtherUsersAccount},
};

// The first row of the command, or null when the command never asks the authoriser.
constexpr const GuardedCommand* findGuardedCommand(ModuleIdType module, uint32_t command) {
  for (const GuardedCommand& g : kGuardedCommands)
    if (g.module == module && g.command == command) return &g;
  return nullptr;
}

}  // namespace bridge
