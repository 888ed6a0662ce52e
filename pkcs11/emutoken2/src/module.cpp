// emutoken2: a PKCS#11 module with one slot holding one GOST token kept in cipherkit's key container.
#include <cipherkit/gp.h>
#include <dirmap/dirmap.h>
#include <p11vendor/vendor.h>
#include <softtoken/log_writer.h>
#include <softtoken/text.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "cfg_file.h"
#include "module.h"

#define EMUTOKEN2_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using softtoken::kLogDebug;
using softtoken::kLogError;
using softtoken::kLogWarning;
using softtoken::kSeverityError;
using softtoken::kSeverityInfo;
using softtoken::kSeverityWarning;

constexpr CK_SLOT_ID kSlot = 1;
constexpr const char* kTokenName = "CSP token";
constexpr CK_ULONG kNoMechanism = CK_UNAVAILABLE_INFORMATION;
constexpr CK_ULONG kNoCursor = CK_UNAVAILABLE_INFORMATION;

enum LoginState : uint32_t { kNobody = 0, kUser = 1, kSecurityOfficer = 2 };

struct TokenOptions {
  bool debug = false;
  uint32_t max_attempts = 3;
  uint32_t blocking_period = 60;
};

struct SessionData {
  std::mutex lock;
  // open and read_write change only under the session-table lock as well, so the table lock alone may read them.
  // Set last when a record is handed out, so a caller that sees it open sees the rest filled in.
  std::atomic<bool> open{false};
  bool read_write = false;
  CK_VOID_PTR application = nullptr;
  CK_NOTIFY notify = nullptr;
  CK_MECHANISM_TYPE mechanism = kNoMechanism;
  CK_OBJECT_HANDLE sign_key = 0;
  CK_OBJECT_HANDLE verify_key = 0;
  CK_ULONG find_cursor = kNoCursor;

  void reset() {
    open.store(false);
    read_write = false;
    application = nullptr;
    notify = nullptr;
    mechanism = kNoMechanism;
    sign_key = 0;
    verify_key = 0;
    find_cursor = kNoCursor;
  }
};

struct ModuleData {
  ModuleData();

  GPProvHandle provider = nullptr;
  softtoken::LogWriter log{kTokenName};
  TokenOptions options;
  std::atomic<uint32_t> login_state{kNobody};
  // Records are never freed while the library is loaded, so a pointer taken under the table lock stays good.
  std::deque<std::unique_ptr<SessionData>> sessions;
  uint32_t open_sessions = 0;
  std::shared_mutex object_lock;
  std::mutex table_lock;
  std::mutex init_lock;
  std::atomic<bool> initialised{false};
};

void read_options(TokenOptions& options) {
  const char* etc = systemEtcDir();
  PKCS11::CfgReader reader(std::string(etc != nullptr ? etc : "") + "pkcs11.cfg");
  const std::string header = std::string("[") + kTokenName + "]";
  try {
    PKCS11::CfgReader::Entry entry;
    while (reader.ReadLine(entry, false)) {
      if (entry.value || entry.name != header) continue;
      options.debug = reader.ReadUint32Param("debug", false, 0, nullptr) != 0;
      options.max_attempts = reader.ReadUint32Param("max_attempts", false, options.max_attempts, nullptr);
      options.blocking_period = reader.ReadUint32Param("blocking_period", false, options.blocking_period, nullptr);
    }
  } catch (const PKCS11::CfgReader::ParseError&) {
    // A broken file keeps what was read before the fault.
  }
}

ModuleData::ModuleData() {
  for (int i = 0; i < 64; ++i) sessions.push_back(std::make_unique<SessionData>());
  read_options(options);
  log.set_debug(options.debug);
  const char* logs = systemLogDir();
  log.set_path(std::string(logs != nullptr ? logs : "") + "emutoken1.log");
}

ModuleData& module() {
  static ModuleData data;
  return data;
}

// Built when the library is loaded, before any call.
[[maybe_unused]] const bool kModuleBuilt = (module(), true);

const char* status_text(GPStatus status) { return GPStrStatus(status); }

#define LOG(level, severity, ...) module().log.write(level, severity, __VA_ARGS__)

// A session found by handle and held under its own lock for the whole of an operation.
struct SessionRef {
  SessionData* data = nullptr;
  std::unique_lock<std::mutex> lock;
  SessionData* operator->() const { return data; }
};

CK_RV find_session(CK_SESSION_HANDLE handle, SessionRef& out) {
  ModuleData& m = module();
  SessionData* data = nullptr;
  {
    std::lock_guard<std::mutex> table(m.table_lock);
    if (handle == 0 || handle > m.sessions.size()) return CKR_SESSION_HANDLE_INVALID;
    data = m.sessions[handle - 1].get();
  }
  std::unique_lock<std::mutex> lock(data->lock);
  if (!data->open) return CKR_SESSION_CLOSED;
  out.data = data;
  out.lock = std::move(lock);
  return CKR_OK;
}

// Caller holds the table lock.
bool read_only_session_open(const ModuleData& m) {
  for (const auto& s : m.sessions) {
    if (s->open && !s->read_write) return true;
  }
  return false;
}

// Caller holds the session's lock and then the table lock (the one order used everywhere).
void release_session_locked(ModuleData& m, SessionData& s) {
  if (!s.open) return;
  s.reset();
  --m.open_sessions;
}

void release_all_sessions(ModuleData& m) {
  std::size_t count;
  {
    std::lock_guard<std::mutex> table(m.table_lock);
    count = m.sessions.size();
  }
  for (std::size_t i = 0; i < count; ++i) {
    SessionData* s;
    {
      std::lock_guard<std::mutex> table(m.table_lock);
      s = m.sessions[i].get();
    }
    std::lock_guard<std::mutex> lock(s->lock);
    std::lock_guard<std::mutex> table(m.table_lock);
    release_session_locked(m, *s);
  }
  m.login_state.store(kNobody);
}

CK_RV module_initialize(uint32_t mode) {
  ModuleData& m = module();
  std::lock_guard<std::mutex> guard(m.init_lock);
  if (m.initialised.load()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  uint32_t failed_test = 0;
  GPStatus status = GPInit(mode, 1, &failed_test);
  if (status == GP_ERR_SELFTEST) {
    LOG(kLogError, kSeverityError, "C_Initialize: can't init cipherkit, selftest #%d failed.",
        static_cast<int>(failed_test));
    return CKR_FUNCTION_FAILED;
  }
  if (status != GP_OK) {
    LOG(kLogError, kSeverityError, "C_Initialize: can't init cipherkit, error %s.", status_text(status));
    return CKR_FUNCTION_FAILED;
  }
  uint32_t value = m.options.max_attempts;
  if (GPSetProvParam(nullptr, PP_LoginAttempt, &value, sizeof value) != GP_OK) {
    LOG(kLogError, kSeverityError, "C_Initialize: failed to set provider parameter PP_LoginAttempt.");
    return CKR_FUNCTION_FAILED;
  }
  value = m.options.blocking_period;
  if (GPSetProvParam(nullptr, PP_BlockTime, &value, sizeof value) != GP_OK) {
    LOG(kLogError, kSeverityError, "C_Initialize: failed to set provider parameter PP_BlockTime.");
    return CKR_FUNCTION_FAILED;
  }
  GPProvHandle provider = nullptr;
  if (GPOpenProvider(nullptr, &provider) != GP_OK) {
    LOG(kLogError, kSeverityError, "C_Initialize: failed to open provider.");
    return CKR_FUNCTION_FAILED;
  }
  m.provider = provider;
  m.initialised.store(true);
  return CKR_OK;
}

CK_RV module_finalize() {
  ModuleData& m = module();
  std::lock_guard<std::mutex> guard(m.init_lock);
  if (!m.initialised.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  release_all_sessions(m);
  GPStatus status = GPCloseProvider(m.provider);
  if (status != GP_OK) LOG(kLogError, kSeverityError, "GPCloseProvider failed, error %s.", status_text(status));
  m.provider = nullptr;
  m.initialised.store(false);
  return CKR_OK;
}

CK_RV map_login_failure(GPStatus status) {
  if (status == GP_ERR_RND_NOT_INITIALIZED) return CKR_RANDOM_NO_RNG;
  if (status == GP_ERR_PIN_LOCKED) return CKR_PIN_LOCKED;
  return CKR_PIN_INCORRECT;
}

constexpr CK_MECHANISM_TYPE kMechanisms[] = {
    CKM_GOSTR3411,     CKM_GOSTR3411_12_256,       CKM_GOSTR3411_12_512,           CKM_GOSTR3410,
    CKM_GOSTR3410_512, CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410_512_KEY_PAIR_GEN,
};
constexpr CK_ULONG kMechanismCount = sizeof kMechanisms / sizeof kMechanisms[0];

uint32_t digest_hash_id(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_GOSTR3411:
      return GP_HASH_GOST94;
    case CKM_GOSTR3411_12_256:
      return GP_HASH_STREEBOG256;
    case CKM_GOSTR3411_12_512:
      return GP_HASH_STREEBOG512;
    default:
      return 0;
  }
}

}  // namespace

namespace emutoken2 {
bool initialised() { return module().initialised.load(); }
softtoken::LogWriter& log() { return module().log; }
}  // namespace emutoken2

using emutoken2::initialised;

// ---- Library ----

EMUTOKEN2_EXPORT CK_RV C_Initialize(CK_VOID_PTR) { return module_initialize(2); }

EMUTOKEN2_EXPORT CK_RV C_InitializeUser(CK_VOID_PTR) { return module_initialize(1); }

EMUTOKEN2_EXPORT CK_RV C_Finalize(CK_VOID_PTR) { return module_finalize(); }

EMUTOKEN2_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  std::memset(pInfo, 0, sizeof *pInfo);
  pInfo->cryptokiVersion = {2, 40};
  softtoken::copy_padded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "ORMEK-SOFT");
  pInfo->flags = 0;
  softtoken::copy_padded(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "By using internal CSP");
  pInfo->libraryVersion = {1, 1};
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  if (pSlotList != nullptr && *pulCount == 0) {
    *pulCount = 1;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (pSlotList != nullptr) pSlotList[0] = kSlot;
  *pulCount = 1;
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  if (slotID != kSlot) return CKR_SLOT_ID_INVALID;
  std::memset(pInfo, 0, sizeof *pInfo);
  softtoken::copy_padded(pInfo->slotDescription, sizeof pInfo->slotDescription, "ORMEK-SOFT CSP");
  softtoken::copy_padded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "ORMEK-SOFT");
  pInfo->flags = CKF_TOKEN_PRESENT;
  pInfo->hardwareVersion = {1, 0};
  pInfo->firmwareVersion = {1, 0};
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  if (slotID != kSlot) return CKR_SLOT_ID_INVALID;
  std::memset(pInfo, 0x13, sizeof *pInfo);
  softtoken::copy_padded(pInfo->label, sizeof pInfo->label, "ORMEK-SOFT CSP token");
  softtoken::copy_padded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "ORMEK-SOFT");
  softtoken::copy_padded(pInfo->model, sizeof pInfo->model, "InternalVuzaro");
  softtoken::copy_padded(pInfo->serialNumber, sizeof pInfo->serialNumber, "18042017");
  pInfo->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  pInfo->ulMaxSessionCount = 0;
  {
    ModuleData& m = module();
    std::lock_guard<std::mutex> table(m.table_lock);
    pInfo->ulSessionCount = m.open_sessions;
  }
  pInfo->ulMaxRwSessionCount = 0;
  pInfo->ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
  pInfo->ulMaxPinLen = 1024;
  pInfo->ulMinPinLen = 0;
  pInfo->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  pInfo->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  pInfo->hardwareVersion = {1, 0};
  pInfo->firmwareVersion = {1, 2};
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                          CK_ULONG_PTR pulCount) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slotID != kSlot) return CKR_SLOT_ID_INVALID;
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  if (pMechanismList != nullptr && *pulCount < kMechanismCount) {
    *pulCount = kMechanismCount;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (pMechanismList != nullptr) std::memcpy(pMechanismList, kMechanisms, sizeof kMechanisms);
  *pulCount = kMechanismCount;
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slotID != kSlot) return CKR_SLOT_ID_INVALID;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  CK_FLAGS flags;
  switch (type) {
    case CKM_GOSTR3410_KEY_PAIR_GEN:
    case CKM_GOSTR3410_512_KEY_PAIR_GEN:
      flags = CKF_GENERATE_KEY_PAIR;
      break;
    case CKM_GOSTR3410:
    case CKM_GOSTR3410_512:
      flags = CKF_SIGN | CKF_VERIFY;
      break;
    case CKM_GOSTR3411:
    case CKM_GOSTR3411_12_256:
    case CKM_GOSTR3411_12_512:
      flags = CKF_DIGEST;
      break;
    default:
      LOG(kLogWarning, kSeverityWarning, "C_GetMechanismInfo(): type %lu not supported", type);
      return CKR_MECHANISM_INVALID;
  }
  pInfo->ulMinKeySize = 0;
  pInfo->ulMaxKeySize = 0;
  pInfo->flags = flags;
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }

EMUTOKEN2_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) {
  return initialised() ? CKR_FUNCTION_NOT_PARALLEL : CKR_CRYPTOKI_NOT_INITIALIZED;
}

EMUTOKEN2_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE) {
  return initialised() ? CKR_FUNCTION_NOT_PARALLEL : CKR_CRYPTOKI_NOT_INITIALIZED;
}

// ---- Sessions ----

EMUTOKEN2_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                                     CK_SESSION_HANDLE_PTR phSession) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slotID != kSlot) return CKR_SLOT_ID_INVALID;
  if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
  if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  ModuleData& m = module();
  if ((flags & CKF_RW_SESSION) == 0 && m.login_state.load() == kSecurityOfficer)
    return CKR_SESSION_READ_WRITE_SO_EXISTS;
  CK_SESSION_HANDLE handle = 0;
  {
    std::lock_guard<std::mutex> table(m.table_lock);
    std::size_t place = m.sessions.size();
    if (m.open_sessions < m.sessions.size()) {
      for (place = 0; place < m.sessions.size() && m.sessions[place]->open; ++place) {}
    }
    if (place == m.sessions.size()) m.sessions.push_back(std::make_unique<SessionData>());
    SessionData& s = *m.sessions[place];
    // A free record is not locked by anyone: a closed record's operations stop at the open test.
    s.reset();
    s.read_write = (flags & CKF_RW_SESSION) != 0;
    s.application = pApplication;
    s.notify = Notify;
    s.open.store(true);
    ++m.open_sessions;
    handle = place + 1;
  }
  *phSession = handle;
  LOG(kLogDebug, kSeverityInfo, "C_OpenSession success (flags = 0x%08lx session = 0x%08lx)", flags, handle);
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  ModuleData& m = module();
  std::lock_guard<std::mutex> table(m.table_lock);
  release_session_locked(m, *s.data);
  if (m.open_sessions == 0) m.login_state.store(kNobody);
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slotID != kSlot) return CKR_SLOT_ID_INVALID;
  release_all_sessions(module());
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  std::memset(pInfo, 0x14, sizeof *pInfo);
  pInfo->slotID = kSlot;
  uint32_t state = module().login_state.load();
  if (s->read_write) {
    pInfo->state = state == kUser              ? CKS_RW_USER_FUNCTIONS
                   : state == kSecurityOfficer ? CKS_RW_SO_FUNCTIONS
                                               : CKS_RW_PUBLIC_SESSION;
  } else {
    pInfo->state = state == kUser ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  }
  pInfo->flags = CKF_SERIAL_SESSION;
  pInfo->ulDeviceError = 0;
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

EMUTOKEN2_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                                           CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// ---- Login and PINs ----

EMUTOKEN2_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                               CK_ULONG ulPinLen) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (hSession == 0 || pPin == nullptr || ulPinLen == 0) return CKR_ARGUMENTS_BAD;
  if (ulPinLen > UINT32_MAX) return CKR_PIN_LEN_RANGE;
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  ModuleData& m = module();
  if (m.login_state.load() != kNobody) return CKR_USER_ALREADY_LOGGED_IN;
  if (userType == CKU_SO) {
    std::lock_guard<std::mutex> table(m.table_lock);
    if (read_only_session_open(m)) return CKR_SESSION_READ_ONLY_EXISTS;
  }
  const uint32_t role = userType == CKU_SO ? GP_ROLE_SO : GP_ROLE_USER;
  GPStatus status = GPStorageLogin(m.provider, role, pPin, static_cast<uint32_t>(ulPinLen));
  if (status != GP_OK) {
    LOG(kLogError, kSeverityError, "GPStorageLogin() failed, error %s", status_text(status));
    return map_login_failure(status);
  }
  uint32_t expected = kNobody;
  // Two sessions logging in at once: the first one to finish owns the state.
  if (!m.login_state.compare_exchange_strong(expected, role == GP_ROLE_SO ? kSecurityOfficer : kUser)) {
    return CKR_USER_ALREADY_LOGGED_IN;
  }
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  ModuleData& m = module();
  uint32_t state = m.login_state.load();
  if (state == kNobody) return CKR_USER_NOT_LOGGED_IN;
  GPStatus status = GPStorageLogout(m.provider, state == kSecurityOfficer ? GP_ROLE_SO : GP_ROLE_USER);
  if (status != GP_OK) {
    LOG(kLogError, kSeverityError, "GPStorageLogout failed, error %s.", status_text(status));
    return CKR_FUNCTION_FAILED;
  }
  m.login_state.store(kNobody);
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slotID != kSlot) return CKR_SLOT_ID_INVALID;
  if (pPin == nullptr || ulPinLen == 0) return CKR_ARGUMENTS_BAD;
  if (ulPinLen > UINT32_MAX) return CKR_PIN_LEN_RANGE;
  ModuleData& m = module();
  {
    std::lock_guard<std::mutex> table(m.table_lock);
    if (m.open_sessions != 0) return CKR_SESSION_EXISTS;
  }
  GPStatus status = GPStorageInit(m.provider, pPin, static_cast<uint32_t>(ulPinLen));
  if (status != GP_OK) {
    LOG(kLogError, kSeverityError, "GPStorageInit() failed, error %s", status_text(status));
    return status == GP_ERR_NOT_LOGGED_IN ? CKR_PIN_INCORRECT : CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  ModuleData& m = module();
  {
    std::lock_guard<std::mutex> table(m.table_lock);
    if (hSession == 0 || hSession > m.sessions.size()) return CKR_SESSION_HANDLE_INVALID;
    const SessionData& s = *m.sessions[hSession - 1];
    if (!s.open) return CKR_SESSION_CLOSED;
    if (!s.read_write) return CKR_SESSION_READ_ONLY;
    if (m.login_state.load() != kSecurityOfficer || read_only_session_open(m)) return CKR_USER_NOT_LOGGED_IN;
  }
  if (pPin == nullptr || ulPinLen == 0) return CKR_ARGUMENTS_BAD;
  if (ulPinLen > UINT32_MAX) return CKR_PIN_LEN_RANGE;
  GPStatus status = GPStorageInitUserPassphrase(m.provider, pPin, static_cast<uint32_t>(ulPinLen));
  if (status != GP_OK) {
    LOG(kLogError, kSeverityError, "GPStorageInitUserPassphrase() failed, error %s", status_text(status));
    return status == GP_ERR_NOT_LOGGED_IN ? CKR_USER_NOT_LOGGED_IN : CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                                CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (hSession == 0) return CKR_ARGUMENTS_BAD;
  if (pOldPin == nullptr || pNewPin == nullptr) return CKR_PIN_INVALID;
  if (ulOldLen == 0 || ulNewLen == 0 || ulOldLen > UINT32_MAX || ulNewLen > UINT32_MAX) return CKR_PIN_LEN_RANGE;
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  ModuleData& m = module();
  uint32_t state = m.login_state.load();
  if (state == kNobody || !s->read_write) return CKR_SESSION_READ_ONLY;
  GPStatus status =
      GPStorageChangePassphrase(m.provider, state == kSecurityOfficer ? GP_ROLE_SO : GP_ROLE_USER, pOldPin,
                                static_cast<uint32_t>(ulOldLen), pNewPin, static_cast<uint32_t>(ulNewLen));
  if (status != GP_OK) {
    LOG(kLogError, kSeverityError, "GPStorageChangePassphrase failed, error %s.", status_text(status));
    return map_login_failure(status);
  }
  return CKR_OK;
}

// ---- Digest ----

EMUTOKEN2_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pMechanism == nullptr) return CKR_MECHANISM_PARAM_INVALID;
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  if (digest_hash_id(pMechanism->mechanism) == 0) {
    LOG(kLogWarning, kSeverityWarning, "C_DigestInit(): unsupported mechanism %lu", pMechanism->mechanism);
    return CKR_MECHANISM_INVALID;
  }
  s->mechanism = pMechanism->mechanism;
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                                CK_ULONG_PTR pulDigestLen) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pulDigestLen == nullptr) return CKR_ARGUMENTS_BAD;
  uint32_t hash_id;
  {
    SessionRef s;
    if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
    if (s->mechanism == kNoMechanism) return CKR_OPERATION_NOT_INITIALIZED;
    hash_id = digest_hash_id(s->mechanism);
    if (hash_id == 0) {
      LOG(kLogWarning, kSeverityWarning, "C_Digest(): unsupported mechanism %lu", s->mechanism);
      return CKR_ARGUMENTS_BAD;
    }
  }
  if ((pData == nullptr && ulDataLen != 0) || ulDataLen > UINT32_MAX) return CKR_ARGUMENTS_BAD;
  GPHashHandle hash = nullptr;
  GPStatus status = GPCreateHash(module().provider, hash_id, nullptr, &hash);
  if (status != GP_OK) {
    LOG(kLogWarning, kSeverityError, "C_Digest(): GPCreateHash failed, error %s.", status_text(status));
  } else {
    status = GPHashData(hash, pData, static_cast<uint32_t>(ulDataLen));
    if (status != GP_OK) {
      LOG(kLogWarning, kSeverityError, "C_Digest(): GPHashData failed, error %s.", status_text(status));
    } else {
      uint32_t length = *pulDigestLen > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(*pulDigestLen);
      status = GPGetHash(hash, pDigest, &length);
      if (status == GP_OK) {
        *pulDigestLen = length;
      } else if (status != GP_ERR_MORE_DATA) {
        LOG(kLogWarning, kSeverityError, "C_Digest(): GPGetHash failed, error %s.", status_text(status));
      }
    }
    GPStatus destroyed = GPDestroyHash(hash);
    if (destroyed != GP_OK) {
      LOG(kLogWarning, kSeverityError, "C_Digest(): GPDestroyHash failed, error %s.", status_text(destroyed));
    }
  }
  switch (status) {
    case GP_OK:
      return CKR_OK;
    case GP_ERR_INVALID_ARG:
      return CKR_ARGUMENTS_BAD;
    case GP_ERR_MORE_DATA:
      return CKR_BUFFER_TOO_SMALL;
    default:
      return CKR_DEVICE_ERROR;
  }
}

// ---- Random numbers ----

EMUTOKEN2_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (ulSeedLen > UINT32_MAX) return CKR_ARGUMENTS_BAD;
  GPStatus status = GPInitRandom(pSeed, static_cast<uint32_t>(ulSeedLen));
  if (status == GP_OK) return CKR_OK;
  LOG(kLogError, kSeverityError, "GPInitRandom failed, error %s.", status_text(status));
  if (status == GP_ERR_SELFTEST) return CKR_DEVICE_ERROR;
  if (status == GP_ERR_INVALID_ARG) return CKR_ARGUMENTS_BAD;
  return CKR_GENERAL_ERROR;
}

EMUTOKEN2_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (ulRandomLen > UINT32_MAX) return CKR_ARGUMENTS_BAD;
  GPStatus status = GPGenRandom(module().provider, static_cast<uint32_t>(ulRandomLen), pRandomData);
  if (status == GP_OK) return CKR_OK;
  LOG(kLogError, kSeverityError, "GPGenRandom failed, error %s.", status_text(status));
  return status == GP_ERR_INVALID_ARG ? CKR_ARGUMENTS_BAD : CKR_GENERAL_ERROR;
}

// ---- Vendor extensions ----

EMUTOKEN2_EXPORT CK_RV C_RegisterLogCallback(CK_VENDOR_LOG_CALLBACK callback) {
  module().log.set_callback(callback);
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_GetTokenExtFlags(CK_SLOT_ID, CK_ULONG_PTR pFlags) {
  if (pFlags == nullptr) return CKR_ARGUMENTS_BAD;
  CK_ULONG flags = 0;
  if (module().login_state.load() == kUser) flags |= CKF_EXT_USER_LOGGED_IN;
  *pFlags = flags;
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_GetRandomSeed(CK_SESSION_HANDLE, CK_BYTE_PTR pSeed, CK_ULONG_PTR pulSeedLen) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  uint32_t length = 0;
  if (pulSeedLen != nullptr) length = *pulSeedLen > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(*pulSeedLen);
  GPStatus status = GPGetProvParam(module().provider, PP_Random, pSeed, &length);
  if (pulSeedLen != nullptr) *pulSeedLen = length;
  if (status == GP_OK) return CKR_OK;
  LOG(kLogError, kSeverityError, "GPGetProvParam failed, error %s.", status_text(status));
  if (status == GP_ERR_INVALID_ARG) return CKR_ARGUMENTS_BAD;
  if (status == GP_ERR_MORE_DATA) return CKR_BUFFER_TOO_SMALL;
  return CKR_GENERAL_ERROR;
}

EMUTOKEN2_EXPORT CK_RV C_SetRandomSeed(CK_SESSION_HANDLE, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // The provider takes exactly one whole generator state.
  if (pSeed == nullptr || ulSeedLen != GP_PP_RANDOM_SIZE) return CKR_ARGUMENTS_BAD;
  GPStatus status = GPSetProvParam(module().provider, PP_Random, pSeed, static_cast<uint32_t>(ulSeedLen));
  if (status == GP_OK) return CKR_OK;
  LOG(kLogError, kSeverityError, "GPSetProvParam failed, error %s.", status_text(status));
  return status == GP_ERR_INVALID_ARG ? CKR_ARGUMENTS_BAD : CKR_GENERAL_ERROR;
}
