// The one reporting interface of the token manager: the host installs a Logger, the manager never writes a log of
// its own.
#pragma once

#include <tokenhub/export.h>
#include <tokenhub/types.h>

#include <cstdint>

namespace PKCS11 {

class TOKENHUB_API Logger {
public:
  // 0 the heaviest: parse errors and failed calls; 1 warnings; 2 routine progress.
  using Level_t = uint32_t;
  // 0 information, 1 warning, 2 error.
  using Type_t = uint32_t;

  Logger() = default;
  Logger(const Logger&) = default;
  Logger& operator=(const Logger&) { return *this; }
  virtual ~Logger();

  // A failed PKCS#11 call or step: its name, its CK_RV and an explaining text.
  virtual void LogCallError(Level_t level, const char* function, unsigned long rv, const char* text) = 0;
  virtual void LogCallFailure(const char* text, unsigned long rv) = 0;
  virtual void LogMessage(Level_t level, const char* text) = 0;
  virtual void LogAddProvider(const ProviderInfo& provider, bool ok, const char* error);
  virtual void LogTokenPasswordSave(const TokenInfo& token);
  virtual void LogTokenPasswordErase(const TokenInfo& token);
  virtual void LogTokenLoginUser(const TokenInfo& token, bool saved);
  virtual void LogTokenLoginSO(const TokenInfo& token);
  virtual void LogTokenLoginFail(const TokenInfo& token, bool so, bool saved, unsigned long rv);
  virtual void LogTokenLogout(const TokenInfo& token, bool so);
  virtual void LogTokenLogoutFail(const TokenInfo& token, bool so, unsigned long rv);
  virtual void LogTokenCheckPasswordOk(const TokenInfo& token, bool saved);
  virtual void LogTokenCheckPasswordFail(const TokenInfo& token, bool saved);
  virtual void pkcs11Info(Level_t level, const char* a, const char* b);
  virtual void pkcs11Warning(Level_t level, const char* a, const char* b);
  virtual void pkcs11Error(Level_t level, const char* a, const char* b);

  // Forwards to pkcs11Info, pkcs11Warning or pkcs11Error by type; other types do nothing.
  void pkcs11Log(Type_t type, Level_t level, const char* a, const char* b);

  // The name of a CK_RV, or "UNKNOWN"; the text is static.
  static const char* ResCodeToStr(unsigned long rv);
};

// Discards everything; the default until the host installs its own.
class TOKENHUB_API DefaultLogger : public Logger {
public:
  void LogCallError(Level_t, const char*, unsigned long, const char*) override {}
  void LogCallFailure(const char*, unsigned long) override {}
  void LogMessage(Level_t, const char*) override {}
};

}  // namespace PKCS11

// The manager declares the default-logger functions.
#include <tokenhub/manager.h>
