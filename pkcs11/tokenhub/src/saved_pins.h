// PINs a person asked the system to remember, in memory and in "tokens.cfg". Each value on disk is AES-256-GCM
// ciphertext under a per-host key that only root can read; the older scrambled and quoted forms are still read.
#pragma once

#include <secret/sealed_secret.h>
#include <tokenhub/logger.h>
#include <tokenhub/types.h>

#include <shared_mutex>
#include <string>
#include <vector>

namespace PKCS11 {

struct SavedPin {
  TokenInfo token;
  secret::SealedSecret pin;  // opened only for a login or a save to the file
  std::string saveTime;
  // The file's ciphertext when it could not be opened at load (no usable key): written back as it is, so that the
  // PIN returns once the key does; such a record gives no PIN.
  std::string stored;
};

// The saved-PIN lock; LoadTokensPasswordsCfg and SaveTokensPasswordsCfg expect it held exclusively.
std::shared_mutex& SavedPinLock();
// The list itself, for the holders of the lock.
std::vector<SavedPin>& SavedPins();

bool FindSavedPin(const TokenInfo& token, std::string* pin);
void SavePin(const TokenInfo& token, const std::string& pin, Logger* logger);
void ErasePin(const TokenInfo& token, Logger* logger);
// Reads the key file afresh too.
void LoadTokensPasswordsCfg(Logger* logger);
// False, with the file left as it was, when a PIN cannot be encrypted or the file cannot be written.
bool SaveTokensPasswordsCfg(Logger* logger);
std::string TokensCfgPath();
// The per-host key file.
std::string TokensKeyPath();

// The on-disk PIN forms. EncryptPin answers "" when no key can be had.
std::string EncryptPin(const TokenInfo& token, const std::string& pin);
enum class PinForm { Encrypted, Scrambled, Clear, Broken };
PinForm DecodePin(const TokenInfo& token, const std::string& value, std::string& pin);
// The older form, still read: "XX", the bytes XORed with a fixed table in upper-case hex, "XX".
std::string ScramblePin(const std::string& pin);

// Overwrites a PIN buffer (all of it) and empties it.
void WipePin(std::string& pin);

}  // namespace PKCS11
