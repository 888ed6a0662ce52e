// The Logger base, the discarding default logger and the names of PKCS#11 results.
#include <tokenhub/logger.h>

#include <p11vendor/vendor.h>

#include <atomic>

namespace PKCS11 {

// Gives the logging hooks bodies that discard what they receive, holds the process-wide default
// logger and turns CKR_ result codes into their names. pkcs11Log is the entry for library messages
// and passes each to one of three hooks by type. The default logger lives in an atomic pointer, so
// one thread may replace it while others fetch it. That pointer is never null, and the manager
// relies on this when a caller passes no logger.
Logger::~Logger() = default;
void Logger::LogAddProvider(const ProviderInfo&, bool, const char*) {}
void Logger::LogTokenPasswordSave(const TokenInfo&) {}
void Logger::LogTokenPasswordErase(const TokenInfo&) {}
void Logger::LogTokenLoginUser(const TokenInfo&, bool) {}
void Logger::LogTokenLoginSO(const TokenInfo&) {}
void Logger::LogTokenLoginFail(const TokenInfo&, bool, bool, unsigned long) {}
void Logger::LogTokenLogout(const TokenInfo&, bool) {}
void Logger::LogTokenLogoutFail(const TokenInfo&, bool, unsigned long) {}
void Logger::LogTokenCheckPasswordOk(const TokenInfo&, bool) {}
void Logger::LogTokenCheckPasswordFail(const TokenInfo&, bool) {}
void Logger::pkcs11Info(Level_t, const char*, const char*) {}
void Logger::pkcs11Warning(Level_t, const char*, const char*) {}
void Logger::pkcs11Error(Level_t, const char*, const char*) {}

// The type picks the hook: 0 is info, 1 is warning, 2 is error. A message of another type is
// dropped without a trace, so a new type needs its own case here. The level is passed on and plays
// no part in the choice.
void Logger::pkcs11Log(Type_t type, Level_t level, const char* a, const char* b) {
  switch (type) {
    case 0:
      pkcs11Info(level, a, b);
      break;
    case 1:
      pkcs11Warning(level, a, b);
      break;
    case 2:
      pkcs11Error(level, a, b);
      break;
    default:
      break;
  }
}

namespace {

// The name points at a string literal, so ResCodeToStr can hand it out without a copy and the
// caller must not free it.
struct ResultName {
  unsigned long rv;
  const char* name;
};

// The # operator takes the argument as spelled, before macro expansion, so TH_RESULT(CKR_OK)
// becomes { CKR_OK, "CKR_OK" }. Wrapping this in another macro would turn the number into the text
// instead.
#define TH_RESULT(x) \
  { x, #x }
// The rows may stand in any order as long as their values differ. If two constants shared a value,
// the first row would win.
const ResultName kResultNames[] = {
    TH_RESULT(CKR_OK),
    TH_RESULT(CKR_CANCEL),
    TH_RESULT(CKR_HOST_MEMORY),
    TH_RESULT(CKR_SLOT_ID_INVALID),
    TH_RESULT(CKR_GENERAL_ERROR),
    TH_RESULT(CKR_FUNCTION_FAILED),
    TH_RESULT(CKR_ARGUMENTS_BAD),
    TH_RESULT(CKR_NO_EVENT),
    TH_RESULT(CKR_NEED_TO_CREATE_THREADS),
    TH_RESULT(CKR_CANT_LOCK),
    TH_RESULT(CKR_ATTRIBUTE_READ_ONLY),
    TH_RESULT(CKR_ATTRIBUTE_SENSITIVE),
    TH_RESULT(CKR_ATTRIBUTE_TYPE_INVALID),
    TH_RESULT(CKR_ATTRIBUTE_VALUE_INVALID),
    TH_RESULT(CKR_DATA_INVALID),
    TH_RESULT(CKR_DATA_LEN_RANGE),
    TH_RESULT(CKR_DEVICE_ERROR),
    TH_RESULT(CKR_DEVICE_MEMORY),
    TH_RESULT(CKR_DEVICE_REMOVED),
    TH_RESULT(CKR_ENCRYPTED_DATA_INVALID),
    TH_RESULT(CKR_ENCRYPTED_DATA_LEN_RANGE),
    TH_RESULT(CKR_FUNCTION_CANCELED),
    TH_RESULT(CKR_FUNCTION_NOT_PARALLEL),
    TH_RESULT(CKR_FUNCTION_NOT_SUPPORTED),
    TH_RESULT(CKR_KEY_HANDLE_INVALID),
    TH_RESULT(CKR_KEY_SIZE_RANGE),
    TH_RESULT(CKR_KEY_TYPE_INCONSISTENT),
    TH_RESULT(CKR_KEY_NOT_NEEDED),
    TH_RESULT(CKR_KEY_CHANGED),
    TH_RESULT(CKR_KEY_NEEDED),
    TH_RESULT(CKR_KEY_INDIGESTIBLE),
    TH_RESULT(CKR_KEY_FUNCTION_NOT_PERMITTED),
    TH_RESULT(CKR_KEY_NOT_WRAPPABLE),
    TH_RESULT(CKR_KEY_UNEXTRACTABLE),
    TH_RESULT(CKR_MECHANISM_INVALID),
    TH_RESULT(CKR_MECHANISM_PARAM_INVALID),
    TH_RESULT(CKR_OBJECT_HANDLE_INVALID),
    TH_RESULT(CKR_OPERATION_ACTIVE),
    TH_RESULT(CKR_OPERATION_NOT_INITIALIZED),
    TH_RESULT(CKR_PIN_INCORRECT),
    TH_RESULT(CKR_PIN_INVALID),
    TH_RESULT(CKR_PIN_LEN_RANGE),
    TH_RESULT(CKR_PIN_EXPIRED),
    TH_RESULT(CKR_PIN_LOCKED),
    TH_RESULT(CKR_SESSION_CLOSED),
    TH_RESULT(CKR_SESSION_COUNT),
    TH_RESULT(CKR_SESSION_HANDLE_INVALID),
    TH_RESULT(CKR_SESSION_PARALLEL_NOT_SUPPORTED),
    TH_RESULT(CKR_SESSION_READ_ONLY),
    TH_RESULT(CKR_SESSION_EXISTS),
    TH_RESULT(CKR_SESSION_READ_ONLY_EXISTS),
    TH_RESULT(CKR_SESSION_READ_WRITE_SO_EXISTS),
    TH_RESULT(CKR_SIGNATURE_INVALID),
    TH_RESULT(CKR_SIGNATURE_LEN_RANGE),
    TH_RESULT(CKR_TEMPLATE_INCOMPLETE),
    TH_RESULT(CKR_TEMPLATE_INCONSISTENT),
    TH_RESULT(CKR_TOKEN_NOT_PRESENT),
    TH_RESULT(CKR_TOKEN_NOT_RECOGNIZED),
    TH_RESULT(CKR_TOKEN_WRITE_PROTECTED),
    TH_RESULT(CKR_UNWRAPPING_KEY_HANDLE_INVALID),
    TH_RESULT(CKR_UNWRAPPING_KEY_SIZE_RANGE),
    TH_RESULT(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT),
    TH_RESULT(CKR_USER_ALREADY_LOGGED_IN),
    TH_RESULT(CKR_USER_NOT_LOGGED_IN),
    TH_RESULT(CKR_USER_PIN_NOT_INITIALIZED),
    TH_RESULT(CKR_USER_TYPE_INVALID),
    TH_RESULT(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
    TH_RESULT(CKR_USER_TOO_MANY_TYPES),
    TH_RESULT(CKR_WRAPPED_KEY_INVALID),
    TH_RESULT(CKR_WRAPPED_KEY_LEN_RANGE),
    TH_RESULT(CKR_WRAPPING_KEY_HANDLE_INVALID),
    TH_RESULT(CKR_WRAPPING_KEY_SIZE_RANGE),
    TH_RESULT(CKR_WRAPPING_KEY_TYPE_INCONSISTENT),
    TH_RESULT(CKR_RANDOM_SEED_NOT_SUPPORTED),
    TH_RESULT(CKR_RANDOM_NO_RNG),
    TH_RESULT(CKR_DOMAIN_PARAMS_INVALID),
    TH_RESULT(CKR_BUFFER_TOO_SMALL),
    TH_RESULT(CKR_SAVED_STATE_INVALID),
    TH_RESULT(CKR_INFORMATION_SENSITIVE),
    TH_RESULT(CKR_STATE_UNSAVEABLE),
    TH_RESULT(CKR_CRYPTOKI_NOT_INITIALIZED),
    TH_RESULT(CKR_CRYPTOKI_ALREADY_INITIALIZED),
    TH_RESULT(CKR_MUTEX_BAD),
    TH_RESULT(CKR_MUTEX_NOT_LOCKED),
    TH_RESULT(CKR_NEW_PIN_MODE),
    TH_RESULT(CKR_NEXT_OTP),
    TH_RESULT(CKR_FUNCTION_REJECTED),
    TH_RESULT(CKR_USER_PROVIDER_CONNECTION_LOST),
};
#undef TH_RESULT

// Defined ahead of the pointer below, which starts out with its address, and used again when
// SetDefaultLogger receives null.
DefaultLogger gBuiltinLogger;
// A plain pointer without ownership: a logger set here is not deleted when another takes its
// place, so the host manages its lifetime.
std::atomic<Logger*> gDefaultLogger{&gBuiltinLogger};

}  // namespace

// A linear search, so 0 gives "CKR_OK" after one comparison. A code outside the table, such as a
// vendor-defined one, gives "UNKNOWN" rather than null. The number itself is then lost, so a
// caller that needs it must log it separately.
const char* Logger::ResCodeToStr(unsigned long rv) {
  for (const ResultName& entry : kResultNames) {
    if (entry.rv == rv) return entry.name;
  }
  return "UNKNOWN";
}

// The acquire load pairs with the release store in SetDefaultLogger: a thread that sees a new
// pointer also sees the finished object behind it.
Logger* Manager::GetDefaultLogger() { return gDefaultLogger.load(std::memory_order_acquire); }

// Null brings back the built-in logger, which keeps the pointer non-null. A thread that fetched
// the old pointer earlier may still be using it after this returns, so the host must not destroy
// the old logger at once.
void Manager::SetDefaultLogger(Logger* logger) {
  gDefaultLogger.store(logger != nullptr ? logger : &gBuiltinLogger, std::memory_order_release);
}

}  // namespace PKCS11
