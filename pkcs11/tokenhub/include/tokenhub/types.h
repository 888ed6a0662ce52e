// The token manager's records: modules, tokens, slot selectors, token states and mechanisms, the callback lists
// other libraries join, and the interfaces the daemon implements for the manager.
#pragma once

#include <tokenhub/export.h>

#include <cstdint>
#include <string>
#include <vector>

namespace PKCS11 {

// One PKCS#11 module as the provider list names it and as loading fills it in.
struct TOKENHUB_API ProviderInfo {
  std::string path;
  std::string name;
  std::string cryptokiVersion;  // "%u.%u" from C_GetInfo; empty until loaded
  std::string libraryVersion;
  std::string manufacturer;
  std::string description;
  uint32_t pollInterval = 0;  // seconds between slot scans; 0 = wait for slot events
  bool loaded = false;
  bool duplicate = false;  // refused as a second copy of a module already loaded
  bool userModule = false;
  std::string user;  // owner of a user module; empty = every user

  // Identity used to find a provider by a record a caller hands in.
  bool SameProvider(const ProviderInfo& other) const {
    return userModule == other.userModule && user == other.user && name == other.name && path == other.path;
  }
  // name (path), and for a user module ", user: " and the user or "*".
  std::string Text() const;
};

// Bits of TokenInfo::flags.
enum TokenFlag : uint32_t {
  TOKEN_LOGGED_IN = 0x001,
  TOKEN_TRUSTED = 0x002,
  TOKEN_LOGIN_REQUIRED = 0x004,
  TOKEN_WRITE_PROTECTED = 0x008,
  TOKEN_USER_MODULE = 0x010,
  TOKEN_RNG = 0x020,
  TOKEN_RNG_NEEDS_SEED = 0x040,
  TOKEN_PIN_SAVED = 0x080,
  TOKEN_PRESENT = 0x100,
  TOKEN_REMOVABLE = 0x200,
  TOKEN_HW_SLOT = 0x400,
};

// Names one token in every request that concerns a token.
struct TOKENHUB_API TokenInfo {
  uint64_t id = 0;  // run-time identity while the token stays present
  std::string label;
  std::string model;
  std::string manufacturer;
  std::string serial;
  uint32_t flags = 0;

  // label / serial
  std::string Text() const { return label + " / " + serial; }
};

// A selector of slots and tokens; each text may start with "not " to invert its condition.
struct TOKENHUB_API SlotInfo {
  std::string provider;
  std::string slot;
  std::string token;
  bool removableOnly = false;
};

// The detailed state of one token.
struct TOKENHUB_API TokenExtendedInfo {
  enum Mode : uint32_t { NumbersOnly = 1, NumbersAndTexts = 0 };

  std::string slotDescription;
  std::string hardwareVersion;
  std::string firmwareVersion;
  std::string sessions;
  std::string memory;
  std::string flagNames;
  uint32_t slotId = 0;
  uint32_t minPinLen = 0;
  uint32_t maxPinLen = 0;
  uint32_t maxLoginAttempts = 0;
  uint32_t loginAttemptsLeft = 0;
  uint32_t tokenFlags = 0;  // raw CK_TOKEN_INFO flags
  uint32_t pinState = 0;    // PIN_STATE_* bits
};

enum PinStateBit : uint32_t {
  PIN_STATE_USER_LOCKED = 0x01,
  PIN_STATE_USER_TO_BE_CHANGED = 0x02,
  PIN_STATE_USER_COUNT_LOW = 0x04,
  PIN_STATE_USER_FINAL_TRY = 0x08,
  PIN_STATE_SO_LOCKED = 0x10,
  PIN_STATE_SO_FINAL_TRY = 0x20,
};

// One mechanism a token offers, with the algorithm code it serves.
struct TOKENHUB_API MechanismInfo {
  uint32_t alg = 0;  // pki_alg_t
  uint32_t mechanism = 0;
  uint32_t flags = 0;
  uint32_t minKeySize = 0;
  uint32_t maxKeySize = 0;

  bool operator==(const MechanismInfo&) const = default;
};

// The kind of a login or PIN change and what happens to the saved PIN afterwards.
enum TokenLoginType : uint32_t {
  LOGIN_SO = 0,
  LOGIN_USER_SAVE_PIN = 1,
  LOGIN_USER_ERASE_PIN = 2,
  LOGIN_USER_KEEP_PIN = 3,
};

// Lists of plain functions that other libraries fill and empty while no module is loaded; the token manager calls
// every function of a list, in order, on the thread that detected the event. A tokenRemoved call may come while the
// module's token list is locked, so it must not look up or list tokens through the manager.
struct TOKENHUB_API Callbacks_t {
  std::vector<void (*)(const TokenInfo&)> tokenInserted;
  std::vector<void (*)(const TokenInfo&)> tokenRemoved;
  std::vector<void (*)(const TokenInfo&, bool so)> tokenLoggedIn;
  std::vector<void (*)(const ProviderInfo&, uint64_t tokenCount)> providerStarted;
};

TOKENHUB_API extern Callbacks_t Callbacks;

// Asks a person for a PIN (the daemon does it through a front end).
class TOKENHUB_API TokenPasswordHandler {
public:
  virtual ~TokenPasswordHandler() = default;
  virtual bool RequestPassword(const TokenInfo& token, bool so, std::string& pin, bool& savePin) = 0;
  virtual void LoginResult(const TokenInfo& token, bool so, bool ok, const TokenExtendedInfo* info) = 0;
};

// Carries the calls of a module that runs in a user's session. SendCommand is called from any thread, several at
// once; a bridge whose channel carries one command at a time serialises them itself.
class TOKENHUB_API UserProviderBridge {
public:
  virtual ~UserProviderBridge() = default;
  virtual bool SendCommand(const ProviderInfo& provider, uint32_t command, const std::string& request,
                           std::string& reply) = 0;

  uint64_t moduleHandle = 0;
};

}  // namespace PKCS11
