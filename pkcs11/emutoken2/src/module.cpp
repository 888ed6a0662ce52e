// emutoken2: a PKCS#11 module with one slot holding one GOST token kept in cipherkit's key container.
#include <cipherkit/gp.h>
#include <dirmap/dirmap.h>
#include <p11vendor/vendor.h>
#include <softtoken/log_writer.h>
#include <softtoken/text.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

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

struct FindAttribute {
  CK_ATTRIBUTE_TYPE type;
  std::vector<uint8_t> value;
  CK_ULONG number = 0;  // CKA_CLASS and CKA_KEY_TYPE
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
  std::vector<FindAttribute> find_template;

  void reset() {
    find_template.clear();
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

enum ObjectKind : uint32_t { kCertificate = 0, kPrivateKey = 1, kPublicKey = 2, kCipherKey = 3 };

// One GP key handle shared by the objects of a key pair; the last user gives it back to cipherkit.
struct KeyData {
  explicit KeyData(GPKeyHandle* h, bool in_container = false, bool may_export = false)
      : handle(h), stored(in_container), extractable(may_export) {}
  ~KeyData();
  KeyData(const KeyData&) = delete;
  KeyData& operator=(const KeyData&) = delete;
  GPKeyHandle* const handle;
  // cipherkit answers KP_exportable with 1 for every pair held in memory, whatever it was made with, so the
  // caller's CKA_EXTRACTABLE is kept here for those; a pair in the key container keeps its own answer. A pair
  // of unknown making counts as held in memory and not extractable, so it is never handed out by mistake.
  const bool stored;
  const bool extractable;
  // cipherkit allows one thread at a time on a key handle, and even a read may fetch a stored pair's record
  // again; sessions reach the same pair at once through the shared object lock or a reference they hold.
  // Taken last (session, object table, key) and never held while taking another lock of the module.
  std::mutex use;
};
using KeyRef = std::shared_ptr<KeyData>;

// Runs f(handle) while this thread has the key handle to itself; only for a reference that holds a key.
template <typename F>
auto with_key(const KeyRef& ref, F&& f) {
  std::lock_guard<std::mutex> guard(ref->use);
  return f(ref->handle);
}

bool holds_key(const KeyRef& ref) { return ref != nullptr && ref->handle != nullptr; }

struct ObjectData {
  ObjectKind kind = kPublicKey;
  KeyRef pair;
  KeyRef extra;
  bool has_id = false;
  std::vector<uint8_t> id;
};
using ObjectRef = std::shared_ptr<ObjectData>;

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
  std::vector<ObjectRef> objects;
  std::mutex table_lock;
  // C_Login and C_Logout one at a time, from the state test to the state change: a login that lost a race
  // would otherwise stay logged in to the key container under the winner's state and outlive its logout.
  // Taken after the session's lock, before the table and object locks.
  std::mutex login_lock;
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

// Never destroyed: loaders such as OpenSSL's engine close their sessions from exit handlers that run after
// this library's static destructors. The library is linked never to unload, so the record lives once.
ModuleData& module() {
  static ModuleData* data = new ModuleData;
  return *data;
}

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

// The tests of a call that does not take the session's lock: the handle names a record and the record is open.
CK_RV check_session_unlocked(CK_SESSION_HANDLE handle) {
  ModuleData& m = module();
  std::lock_guard<std::mutex> table(m.table_lock);
  if (handle == 0 || handle > m.sessions.size()) return CKR_SESSION_HANDLE_INVALID;
  return m.sessions[handle - 1]->open ? CKR_OK : CKR_SESSION_CLOSED;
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

// ---- Objects ----

KeyData::~KeyData() {
  if (handle == nullptr) return;
  GPStatus status = GPDestroyKey(handle);
  if (status != GP_OK) LOG(kLogError, kSeverityError, "GPDestroyKey failed, error %s.", status_text(status));
}

std::vector<uint8_t> handle_id(const KeyRef& ref) {
  uint64_t value = reinterpret_cast<uintptr_t>(ref->handle);
  std::vector<uint8_t> id(8);
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(value >> (8 * i));
  return id;
}

// Caller holds the object-table lock exclusively.
ObjectRef create_object(ModuleData& m, ObjectKind kind, const KeyRef& pair, CK_OBJECT_HANDLE* handle) {
  auto object = std::make_shared<ObjectData>();
  object->kind = kind;
  object->pair = pair;
  std::size_t place = 0;
  while (place < m.objects.size() && m.objects[place] != nullptr) ++place;
  if (place == m.objects.size()) {
    m.objects.push_back(object);
  } else {
    m.objects[place] = object;
  }
  if (handle != nullptr) *handle = place + 1;
  return object;
}

void assign_object_id(ObjectData& object, const uint8_t* bytes, std::size_t length) {
  if (bytes != nullptr && length != 0) {
    object.id.assign(bytes, bytes + length);
    object.has_id = true;
  } else if (holds_key(object.pair)) {
    object.id = handle_id(object.pair);
    object.has_id = true;
  } else {
    object.id.clear();
    object.has_id = false;
  }
}

// Caller holds the object-table lock.
ObjectRef object_at(const ModuleData& m, CK_OBJECT_HANDLE handle) {
  if (handle == 0 || handle > m.objects.size()) return nullptr;
  return m.objects[handle - 1];
}

void drop_objects(ModuleData& m, bool private_only) {
  std::vector<ObjectRef> dropped;  // released after the lock, since a release may call into cipherkit
  std::unique_lock<std::shared_mutex> lock(m.object_lock);
  for (ObjectRef& object : m.objects) {
    if (object != nullptr && (!private_only || object->kind == kPrivateKey)) dropped.push_back(std::move(object));
  }
  lock.unlock();
}

// The length of a key parameter, or the failure.
GPStatus param_length(const KeyRef& ref, uint32_t param, uint32_t& length) {
  length = 0;
  if (!holds_key(ref)) return GP_ERR_INVALID_HANDLE;
  return with_key(ref, [&](GPKeyHandle* key) { return GPGetKeyParam(key, param, nullptr, &length); });
}

GPStatus read_param(const KeyRef& ref, uint32_t param, std::vector<uint8_t>& out) {
  out.clear();
  if (!holds_key(ref)) return GP_ERR_INVALID_HANDLE;
  // The length and the bytes come from the same record: nobody fetches it again in between.
  return with_key(ref, [&](GPKeyHandle* key) {
    uint32_t length = 0;
    GPStatus status = GPGetKeyParam(key, param, nullptr, &length);
    if (status != GP_OK) return status;
    out.assign(length, 0);
    status = GPGetKeyParam(key, param, out.data(), &length);
    if (status == GP_OK) out.resize(length);
    return status;
  });
}

GPStatus read_u32(const KeyRef& ref, uint32_t param, uint32_t& value) {
  value = 0;
  if (!holds_key(ref)) return GP_ERR_INVALID_HANDLE;
  uint32_t length = sizeof value;
  return with_key(ref, [&](GPKeyHandle* key) { return GPGetKeyParam(key, param, &value, &length); });
}

// cipherkit gives each coordinate most significant byte first; PKCS#11 wants each least significant byte first.
void swap_coordinates(std::vector<uint8_t>& value) {
  const std::size_t half = value.size() / 2;
  std::reverse(value.begin(), value.begin() + half);
  std::reverse(value.begin() + half, value.end());
}

void read_public_content(ModuleData& m) {
  KeyRef keep;  // the previous pair stays valid while the next is asked for
  for (;;) {
    GPKeyHandle* next = nullptr;
    GPStatus status = keep == nullptr
                          ? GPEnumKeys(m.provider, nullptr, &next)
                          : with_key(keep, [&](GPKeyHandle* key) { return GPEnumKeys(m.provider, key, &next); });
    if (status == GP_ERR_NO_MORE_OBJECTS) break;
    if (status != GP_OK) {
      LOG(kLogError, kSeverityError, "read_public_content: GPEnumKeys failed, error %s", status_text(status));
      break;
    }
    KeyRef pair = std::make_shared<KeyData>(next, true);
    uint32_t length = 0;
    status = param_length(pair, KP_public, length);
    if (status != GP_OK) {
      LOG(kLogError, kSeverityWarning, "read_public_content: GPGetKeyParam(KP_public) failed, error %s",
          status_text(status));
    } else if (length != 0) {
      std::unique_lock<std::shared_mutex> lock(m.object_lock);
      assign_object_id(*create_object(m, kPublicKey, pair, nullptr), nullptr, 0);
    }
    status = param_length(pair, KP_certificate, length);
    if (status != GP_OK) {
      LOG(kLogError, kSeverityWarning, "read_public_content: GPGetKeyParam(KP_certificate) failed, error %s",
          status_text(status));
    } else if (length != 0) {
      std::unique_lock<std::shared_mutex> lock(m.object_lock);
      assign_object_id(*create_object(m, kCertificate, pair, nullptr), nullptr, 0);
    }
    keep = pair;
  }
}

void read_private_content(ModuleData& m) {
  std::unique_lock<std::shared_mutex> lock(m.object_lock);
  const std::size_t count = m.objects.size();
  for (std::size_t i = 0; i < count; ++i) {
    ObjectRef object = m.objects[i];
    if (object == nullptr || object->kind != kPublicKey) continue;
    if (!holds_key(object->pair)) continue;  // a session public key has no private part
    // A pair shows one private-key object however often the user logs in.
    bool present = false;
    for (const ObjectRef& other : m.objects) {
      if (other != nullptr && other->kind == kPrivateKey && other->pair == object->pair) present = true;
    }
    if (present) continue;
    uint32_t length = 0;
    GPStatus status = param_length(object->pair, KP_private, length);
    if (status != GP_OK) {
      LOG(kLogError, kSeverityError, "read_private_content(): GPGetKeyParam failed, error %s", status_text(status));
      continue;
    }
    if (length == 0) continue;
    ObjectRef priv = create_object(m, kPrivateKey, object->pair, nullptr);
    if (object->has_id) {
      priv->id = object->id;
      priv->has_id = true;
    } else {
      assign_object_id(*priv, nullptr, 0);
    }
  }
}

// DER OIDs of the parameter sets and hashes, tag and length included.
struct OidFamily {
  std::vector<uint8_t> der;
  uint32_t family;
};

const std::vector<OidFamily>& gostr3410_oids() {
  static const std::vector<OidFamily> table = {
      {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}, 4},
      {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}, 4},
      {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}, 4},
      {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}, 4},
      {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}, 4},
      {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01}, 5},
      {{0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01}, 5},
      {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01}, 6},
      {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02}, 6},
      {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x03}, 6},
      {{0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x02}, 6},
  };
  return table;
}

const std::vector<OidFamily>& gostr3411_oids() {
  static const std::vector<OidFamily> table = {
      {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01}, 4},
      {{0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02}, 5},
      {{0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03}, 6},
  };
  return table;
}

uint32_t family_of(const std::vector<OidFamily>& table, const uint8_t* der, std::size_t length) {
  if (der == nullptr) return 0;
  for (const OidFamily& entry : table) {
    if (entry.der.size() == length && std::memcmp(entry.der.data(), der, length) == 0) return entry.family;
  }
  return 0;
}

bool match_attributes(const ObjectData& object, const std::vector<FindAttribute>& tmpl) {
  if (tmpl.empty()) return true;
  const FindAttribute* cls = nullptr;
  const FindAttribute* id = nullptr;
  const FindAttribute* value = nullptr;
  for (const FindAttribute& a : tmpl) {
    switch (a.type) {
      case CKA_CLASS:
        cls = &a;
        break;
      case CKA_ID:
        id = &a;
        break;
      case CKA_VALUE:
        value = &a;
        break;
      case CKA_SUBJECT:
        return false;
      case CKA_KEY_TYPE:
        if (a.number != CKK_GOSTR3410 && a.number != CKK_GOSTR3410_512) return false;
        break;
      default:
        break;
    }
  }
  if (cls == nullptr) return false;
  auto same_id = [&]() { return object.has_id && object.id == id->value; };
  switch (cls->number) {
    case CKO_CERTIFICATE: {
      if (object.kind != kCertificate) return false;
      uint32_t length = 0;
      GPStatus status = param_length(object.pair, KP_certificate, length);
      if (status != GP_OK) {
        LOG(kLogError, kSeverityError,
            "match_attributes_handle(): failed to get key parameter (GPGetKeyParam returns %s)", status_text(status));
        return false;
      }
      return id == nullptr || id->value.empty() || same_id();
    }
    case CKO_PRIVATE_KEY:
      return object.kind == kPrivateKey && (id == nullptr || id->value.empty() || same_id());
    case CKO_PUBLIC_KEY: {
      if (object.kind != kPublicKey) return false;
      if (id != nullptr && object.has_id && object.id != id->value) return false;
      if (value == nullptr) return true;
      std::vector<uint8_t> pub;
      GPStatus status = read_param(holds_key(object.pair) ? object.pair : object.extra, KP_public, pub);
      if (status != GP_OK) {
        LOG(kLogError, kSeverityError, "ExportPublicKey(): GPGetKeyParam(KP_public) failed with error %s",
            status_text(status));
        return false;
      }
      swap_coordinates(pub);
      return pub == value->value;
    }
    default:
      return false;
  }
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
  read_public_content(m);
  m.initialised.store(true);
  return CKR_OK;
}

CK_RV module_finalize() {
  ModuleData& m = module();
  std::lock_guard<std::mutex> guard(m.init_lock);
  if (!m.initialised.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  release_all_sessions(m);
  drop_objects(m, false);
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
      LOG(kLogWarning, kSeverityWarning, "C_GetMechanismInfo(): type %d not supported", static_cast<int>(type));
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
  if (hSession == 0) return CKR_ARGUMENTS_BAD;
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

// ---- Login and PINs ----

EMUTOKEN2_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                               CK_ULONG ulPinLen) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (hSession == 0 || pPin == nullptr || ulPinLen == 0) return CKR_ARGUMENTS_BAD;
  if (ulPinLen > UINT32_MAX) return CKR_PIN_LEN_RANGE;
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  ModuleData& m = module();
  std::lock_guard<std::mutex> login(m.login_lock);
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
  if (role == GP_ROLE_USER) read_private_content(m);
  m.login_state.store(role == GP_ROLE_SO ? kSecurityOfficer : kUser);
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (hSession == 0) return CKR_ARGUMENTS_BAD;
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  ModuleData& m = module();
  std::lock_guard<std::mutex> login(m.login_lock);
  uint32_t state = m.login_state.load();
  if (state == kNobody) return CKR_USER_NOT_LOGGED_IN;
  GPStatus status = GPStorageLogout(m.provider, state == kSecurityOfficer ? GP_ROLE_SO : GP_ROLE_USER);
  if (status != GP_OK) {
    LOG(kLogError, kSeverityError, "GPStorageLogout failed, error %s.", status_text(status));
    return CKR_FUNCTION_FAILED;
  }
  if (state == kUser) drop_objects(m, true);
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
  drop_objects(m, false);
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

EMUTOKEN2_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (CK_RV rv = check_session_unlocked(hSession); rv != CKR_OK) return rv;
  if (ulSeedLen > UINT32_MAX) return CKR_ARGUMENTS_BAD;
  GPStatus status = GPInitRandom(pSeed, static_cast<uint32_t>(ulSeedLen));
  if (status == GP_OK) return CKR_OK;
  LOG(kLogError, kSeverityError, "GPInitRandom failed, error %s.", status_text(status));
  if (status == GP_ERR_SELFTEST) return CKR_DEVICE_ERROR;
  if (status == GP_ERR_INVALID_ARG) return CKR_ARGUMENTS_BAD;
  return CKR_GENERAL_ERROR;
}

EMUTOKEN2_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (CK_RV rv = check_session_unlocked(hSession); rv != CKR_OK) return rv;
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

// Only the library-wide generator's seeding shows; a login never does (the token flags stay fixed too).
EMUTOKEN2_EXPORT CK_RV C_GetTokenExtFlags(CK_SLOT_ID, CK_ULONG_PTR pFlags) {
  if (pFlags == nullptr) return CKR_ARGUMENTS_BAD;
  uint32_t seeded = 0;
  uint32_t length = sizeof seeded;
  GPStatus status = GPGetProvParam(nullptr, PP_RandomReady, &seeded, &length);
  if (status != GP_OK) {
    LOG(kLogError, kSeverityError, "GPGetProvParam failed, error %s.", status_text(status));
    return CKR_FUNCTION_FAILED;
  }
  *pFlags = seeded != 0 ? 0 : CKF_EXT_RNG_NOT_INITIALIZED;
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_GetRandomSeed(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG_PTR pulSeedLen) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (CK_RV rv = check_session_unlocked(hSession); rv != CKR_OK) return rv;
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

EMUTOKEN2_EXPORT CK_RV C_SetRandomSeed(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (CK_RV rv = check_session_unlocked(hSession); rv != CKR_OK) return rv;
  // The provider takes exactly one whole generator state.
  if (pSeed == nullptr || ulSeedLen != GP_PP_RANDOM_SIZE) return CKR_ARGUMENTS_BAD;
  GPStatus status = GPSetProvParam(module().provider, PP_Random, pSeed, static_cast<uint32_t>(ulSeedLen));
  if (status == GP_OK) return CKR_OK;
  LOG(kLogError, kSeverityError, "GPSetProvParam failed, error %s.", status_text(status));
  return status == GP_ERR_INVALID_ARG ? CKR_ARGUMENTS_BAD : CKR_GENERAL_ERROR;
}

// ---- Objects ----

namespace {

// A template value must hold the whole of its type.
CK_RV read_number(const CK_ATTRIBUTE& a, CK_ULONG& out) {
  if (a.pValue == nullptr || a.ulValueLen < sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
  std::memcpy(&out, a.pValue, sizeof out);
  return CKR_OK;
}

CK_RV read_bool(const CK_ATTRIBUTE& a, bool& out) {
  if (a.pValue == nullptr || a.ulValueLen < 1) return CKR_ATTRIBUTE_VALUE_INVALID;
  out = *static_cast<const CK_BBOOL*>(a.pValue) == CK_TRUE;
  return CKR_OK;
}

CK_RV give_value(CK_ATTRIBUTE& a, const void* data, std::size_t length) {
  if (a.pValue == nullptr) {
    a.ulValueLen = length;
    return CKR_OK;
  }
  if (length == 0) {
    a.pValue = nullptr;
    a.ulValueLen = 0;
    return CKR_OK;
  }
  if (a.ulValueLen < length) {
    a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(a.pValue, data, length);
  a.ulValueLen = length;
  return CKR_OK;
}

CK_RV give_number(CK_ATTRIBUTE& a, CK_ULONG value) { return give_value(a, &value, sizeof value); }

CK_RV give_bool(CK_ATTRIBUTE& a, bool value) {
  CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
  return give_value(a, &b, 1);
}

CK_RV get_value(const ObjectData& object, CK_ATTRIBUTE& a) {
  std::vector<uint8_t> value;
  if (object.kind == kPrivateKey) {
    a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_ATTRIBUTE_SENSITIVE;
  }
  if (object.kind == kPublicKey) {
    GPStatus status = read_param(holds_key(object.pair) ? object.pair : object.extra, KP_public, value);
    if (status != GP_OK) {
      LOG(kLogError, kSeverityError, "get_CKA_VALUE(): failed to export public key blob (GPGetKeyParam returns %s)",
          status_text(status));
      return CKR_FUNCTION_FAILED;
    }
    swap_coordinates(value);
  } else {
    GPStatus status = read_param(object.pair, KP_certificate, value);
    if (status != GP_OK) {
      LOG(kLogError, kSeverityError, "get_CKA_VALUE(): failed to get certificate (GPGetKeyParam returns %s)",
          status_text(status));
      return CKR_FUNCTION_FAILED;
    }
  }
  return give_value(a, value.data(), value.size());
}

CK_RV get_attribute(const ObjectData& object, CK_ATTRIBUTE& a) {
  switch (a.type) {
    case CKA_CLASS: {
      static constexpr CK_ULONG kClasses[] = {CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_SECRET_KEY};
      return give_number(a, kClasses[object.kind]);
    }
    case CKA_TOKEN:
      return give_bool(a, true);
    case CKA_PRIVATE:
      return give_bool(a, object.kind != kPublicKey);
    case CKA_MODIFIABLE:
      return give_bool(a, false);
    case CKA_ID:
      return give_value(a, object.id.data(), object.has_id ? object.id.size() : 0);
    case CKA_VALUE: {
      CK_RV rv = get_value(object, a);
      if (rv != CKR_OK) LOG(kLogWarning, kSeverityWarning, "C_GetAttributeValue(): failed to get object value");
      return rv;
    }
    case CKA_SUBJECT:
    case CKA_GOSTR3410_PARAMS:
    case CKA_VENDOR_KEY_NOT_AFTER:
      return CKR_OK;
    case CKA_TRUSTED:
    case CKA_CERTIFICATE_CATEGORY: {
      if (object.kind != kCertificate) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
      }
      uint32_t value = 0;
      GPStatus status = read_u32(object.pair, a.type == CKA_TRUSTED ? KP_trusted : KP_flags, value);
      if (status != GP_OK) {
        if (a.type == CKA_TRUSTED) {
          LOG(kLogWarning, kSeverityWarning,
              "C_GetAttributeValue(): failed to get TRUSTED status, GPGetKeyParam() returns %s", status_text(status));
        } else {
          LOG(kLogWarning, kSeverityWarning,
              "C_GetAttributeValue(): failed to get certificate category, GPGetKeyParam(KP_flags) returns %s",
              status_text(status));
        }
        return CKR_FUNCTION_FAILED;
      }
      return a.type == CKA_TRUSTED ? give_bool(a, value != 0) : give_number(a, value & 0x3);
    }
    case CKA_KEY_TYPE: {
      uint32_t alg = 0;
      GPStatus status = read_u32(holds_key(object.pair) ? object.pair : object.extra, KP_Alg, alg);
      if (status != GP_OK) {
        LOG(kLogWarning, kSeverityWarning, "C_GetAttributeValue(): failed to get alg, GPGetKeyParam() returns %s",
            status_text(status));
        return CKR_FUNCTION_FAILED;
      }
      return give_number(a, alg == 3 || alg == 6 ? CKK_GOSTR3410_512 : CKK_GOSTR3410);
    }
    case CKA_GOSTR3411_PARAMS: {
      uint32_t hash = 0;
      GPStatus status = read_u32(holds_key(object.pair) ? object.pair : object.extra, KP_hashalg, hash);
      if (status != GP_OK) {
        LOG(kLogWarning, kSeverityWarning,
            "C_GetAttributeValue(): failed to get GOSTR3411 oid, GPGetKeyParam(KP_hashalg) returns %s",
            status_text(status));
        return CKR_FUNCTION_FAILED;
      }
      for (const OidFamily& entry : gostr3411_oids()) {
        if (entry.family == hash) return give_value(a, entry.der.data(), entry.der.size());
      }
      return give_value(a, nullptr, 0);
    }
    default:
      LOG(kLogWarning, kSeverityWarning, "C_GetAttributeValue(): key type 0x%08lx not found", a.type);
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      return CKR_ATTRIBUTE_TYPE_INVALID;
  }
}

// The hash id for a sign or verify mechanism that hashes the data itself; 0 for the raw ones.
uint32_t data_hash_id(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_GOSTR3410_WITH_GOSTR3411:
      return GP_HASH_GOST94;
    case CKM_GOSTR3410_WITH_GOSTR3411_12_256:
      return GP_HASH_STREEBOG256;
    case CKM_GOSTR3410_WITH_GOSTR3411_12_512:
      return GP_HASH_STREEBOG512;
    default:
      return 0;
  }
}

bool sign_mechanism(CK_MECHANISM_TYPE mechanism) {
  return mechanism == CKM_GOSTR3410 || mechanism == CKM_GOSTR3410_512 || data_hash_id(mechanism) != 0;
}

// cipherkit's signature and the PKCS#11 one hold the same two halves in the other order.
void swap_halves(uint8_t* data, std::size_t length) {
  const std::size_t half = length / 2;
  std::swap_ranges(data, data + half, data + half);
}

// A hash object loaded with the data (or the given hash value) for a sign or verify call.
CK_RV prepare_hash(const char* function, CK_MECHANISM_TYPE mechanism, const KeyRef& key, CK_BYTE_PTR data,
                   CK_ULONG length, GPHashHandle& hash) {
  uint32_t id = data_hash_id(mechanism);
  const bool raw = id == 0;
  if (raw) {
    GPStatus status = read_u32(key, KP_hashalg, id);
    if (status != GP_OK) {
      LOG(kLogError, kSeverityError, "%s(): failed to get key parameter KP_hashalg (GPGetKeyParam returns %s)",
          function, status_text(status));
      return CKR_FUNCTION_FAILED;
    }
    if (length != (id == GP_HASH_STREEBOG512 ? 64u : 32u)) {
      LOG(kLogDebug, kSeverityWarning, "%s(): invalid argument ulDataLen (%lu)", function, length);
      return CKR_ARGUMENTS_BAD;
    }
  } else if (length > UINT32_MAX) {
    return CKR_ARGUMENTS_BAD;
  }
  GPStatus status = GPCreateHash(module().provider, id, nullptr, &hash);
  if (status != GP_OK) {
    LOG(kLogError, kSeverityError, "%s(): failed to create hash (GPCreateHash returns %s)", function,
        status_text(status));
    return CKR_FUNCTION_FAILED;
  }
  status = raw ? GPSetHash(hash, data, static_cast<uint32_t>(length))
               : GPHashData(hash, data, static_cast<uint32_t>(length));
  if (status != GP_OK) {
    if (raw) {
      LOG(kLogError, kSeverityError, "%s(): failed to set hash parameter (GPSetHash returns %s)", function,
          status_text(status));
    } else {
      LOG(kLogError, kSeverityError, "%s(): failed to hash data (GPHashData returns %s)", function,
          status_text(status));
    }
    GPStatus destroyed = GPDestroyHash(hash);
    if (destroyed != GP_OK) {
      LOG(kLogError, kSeverityError, "%s(): GPDestroyHash failed, error %s", function, status_text(destroyed));
    }
    hash = nullptr;
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

}  // namespace

EMUTOKEN2_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  if (s->find_cursor != kNoCursor) {
    LOG(kLogDebug, kSeverityWarning, "C_FindObjectsInit(): application didn't do C_FindObjectsFinal()");
    return CKR_OPERATION_ACTIVE;
  }
  if (ulCount != 0 && pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
  std::vector<FindAttribute> tmpl;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& a = pTemplate[i];
    FindAttribute entry{a.type, {}, 0};
    if (a.type == CKA_CLASS || a.type == CKA_KEY_TYPE) {
      if (CK_RV rv = read_number(a, entry.number); rv != CKR_OK) return rv;
    } else if (a.ulValueLen != 0) {
      if (a.pValue == nullptr || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ARGUMENTS_BAD;
      const auto* bytes = static_cast<const uint8_t*>(a.pValue);
      entry.value.assign(bytes, bytes + a.ulValueLen);
    }
    tmpl.push_back(std::move(entry));
  }
  s->find_template = std::move(tmpl);
  s->find_cursor = 0;
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                     CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (hSession == 0) return CKR_ARGUMENTS_BAD;
  if (ulMaxObjectCount == 0) {
    LOG(kLogDebug, kSeverityWarning, "C_FindObjects(): ulMaxObjectCount is zero");
    return CKR_ARGUMENTS_BAD;
  }
  if (phObject == nullptr || pulObjectCount == nullptr) {
    LOG(kLogDebug, kSeverityWarning, "C_FindObjects(): %s is null",
        phObject == nullptr ? "phObject" : "pulObjectCount");
    return CKR_ARGUMENTS_BAD;
  }
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  if (s->find_cursor == kNoCursor) {
    LOG(kLogDebug, kSeverityWarning, "C_FindObjects(): application didn't do C_FindObjectsInit");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  ModuleData& m = module();
  *pulObjectCount = 0;
  const bool nobody = m.login_state.load() == kNobody;
  std::shared_lock<std::shared_mutex> lock(m.object_lock);
  while (s->find_cursor < m.objects.size() && *pulObjectCount < ulMaxObjectCount) {
    const CK_ULONG place = s->find_cursor++;
    const ObjectRef& object = m.objects[place];
    if (object == nullptr || (nobody && object->kind == kPrivateKey)) continue;
    if (match_attributes(*object, s->find_template)) phObject[(*pulObjectCount)++] = place + 1;
  }
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  if (s->find_cursor == kNoCursor) {
    LOG(kLogDebug, kSeverityWarning, "C_FindObjectsFinal(): application didn't do C_FindObjectsInit()");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  s->find_template.clear();
  s->find_cursor = kNoCursor;
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (hSession == 0) return CKR_ARGUMENTS_BAD;
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  ModuleData& m = module();
  std::shared_lock<std::shared_mutex> lock(m.object_lock);
  ObjectRef object = object_at(m, hObject);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (ulCount != 0 && pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    if (CK_RV rv = get_attribute(*object, pTemplate[i]); rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (hSession == 0) return CKR_ARGUMENTS_BAD;
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  ModuleData& m = module();
  std::vector<ObjectRef> removed;  // released after the lock
  std::unique_lock<std::shared_mutex> lock(m.object_lock);
  ObjectRef object = object_at(m, hObject);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (!holds_key(object->pair)) {
    removed.push_back(std::move(m.objects[hObject - 1]));
    return CKR_OK;
  }
  if (!s->read_write) return CKR_SESSION_READ_ONLY;
  if (object->kind == kPrivateKey && m.login_state.load() != kUser) return CKR_SESSION_READ_ONLY;
  if (object->kind == kCertificate) {
    // Only the certificate goes; a pair left with nothing else is deleted.
    GPStatus status = with_key(object->pair, [](GPKeyHandle* key) {
      uint32_t public_length = 0;
      uint32_t private_length = 0;
      // A part that cannot be read (the private one while the user is not logged in) counts as absent.
      (void)GPGetKeyParam(key, KP_public, nullptr, &public_length);
      (void)GPGetKeyParam(key, KP_private, nullptr, &private_length);
      GPBlob empty{nullptr, 0};
      return public_length == 0 && private_length == 0 ? GPDeleteKeyPair(key)
                                                       : GPSetKeyParam(key, KP_certificate, &empty);
    });
    if (status != GP_OK) {
      LOG(kLogError, kSeverityError, "C_DestroyObject(): failed to delete certificate (error %s)", status_text(status));
      return CKR_FUNCTION_FAILED;
    }
    removed.push_back(std::move(m.objects[hObject - 1]));
    return CKR_OK;
  }
  GPStatus status = with_key(object->pair, [](GPKeyHandle* key) { return GPDeleteKeyPair(key); });
  if (status != GP_OK) {
    LOG(kLogError, kSeverityError, "C_DestroyObject(): failed to delete key pair (GPDeleteKeyPair failed, error %s)",
        status_text(status));
    return CKR_FUNCTION_FAILED;
  }
  // Every object of the deleted pair leaves the table with it.
  for (ObjectRef& other : m.objects) {
    if (other != nullptr && other->pair == object->pair) removed.push_back(std::move(other));
  }
  return CKR_OK;
}

// ---- Key pairs, signatures ----

EMUTOKEN2_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                         CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                         CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                         CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (hSession == 0) return CKR_ARGUMENTS_BAD;
  ModuleData& m = module();
  {
    std::lock_guard<std::mutex> table(m.table_lock);
    if (hSession > m.sessions.size()) return CKR_SESSION_HANDLE_INVALID;
  }
  if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_MECHANISM_TYPE mechanism = pMechanism->mechanism;
  if (mechanism != CKM_GOSTR3410_KEY_PAIR_GEN && mechanism != CKM_GOSTR3410_512_KEY_PAIR_GEN) {
    LOG(kLogDebug, kSeverityWarning, "C_GenerateKeyPair(): unsupported mechanism %lu", mechanism);
    return CKR_MECHANISM_INVALID;
  }
  if ((ulPublicKeyAttributeCount != 0 && pPublicKeyTemplate == nullptr) ||
      (ulPrivateKeyAttributeCount != 0 && pPrivateKeyTemplate == nullptr)) {
    return CKR_ARGUMENTS_BAD;
  }
  const CK_ATTRIBUTE* public_id = nullptr;
  const CK_ATTRIBUTE* private_id = nullptr;
  const CK_ATTRIBUTE* params3410 = nullptr;
  const CK_ATTRIBUTE* params3411 = nullptr;
  bool token = true;
  bool extractable = false;
  for (CK_ULONG i = 0; i < ulPublicKeyAttributeCount; ++i) {
    const CK_ATTRIBUTE& a = pPublicKeyTemplate[i];
    if (a.type == CKA_ID) public_id = &a;
    if (a.type == CKA_GOSTR3410_PARAMS) params3410 = &a;
    if (a.type == CKA_GOSTR3411_PARAMS) params3411 = &a;
    if (a.type == CKA_TOKEN) {
      if (CK_RV rv = read_bool(a, token); rv != CKR_OK) return rv;
    }
  }
  const bool public_3410 = params3410 != nullptr;
  const bool public_3411 = params3411 != nullptr;
  for (CK_ULONG i = 0; i < ulPrivateKeyAttributeCount; ++i) {
    const CK_ATTRIBUTE& a = pPrivateKeyTemplate[i];
    if (a.type == CKA_ID) private_id = &a;
    if (a.type == CKA_GOSTR3410_PARAMS && !public_3410) params3410 = &a;
    if (a.type == CKA_GOSTR3411_PARAMS && !public_3411) params3411 = &a;
    if (a.type == CKA_TOKEN) {
      if (CK_RV rv = read_bool(a, token); rv != CKR_OK) return rv;
    }
    if (a.type == CKA_EXTRACTABLE) {
      if (CK_RV rv = read_bool(a, extractable); rv != CKR_OK) return rv;
    }
  }
  for (const CK_ATTRIBUTE* a : {public_id, private_id, params3410, params3411}) {
    if (a != nullptr && a->ulValueLen != 0 && (a->pValue == nullptr || a->ulValueLen == CK_UNAVAILABLE_INFORMATION)) {
      return CKR_ARGUMENTS_BAD;
    }
  }
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  if (!s->read_write) return CKR_SESSION_READ_ONLY;
  if (m.login_state.load() != kUser) {
    LOG(kLogError, kSeverityWarning, "C_GenerateKeyPair(): not logged in");
    return CKR_USER_NOT_LOGGED_IN;
  }
  auto family_of_attr = [](const std::vector<OidFamily>& table, const CK_ATTRIBUTE* a) -> uint32_t {
    return a == nullptr ? 0 : family_of(table, static_cast<const uint8_t*>(a->pValue), a->ulValueLen);
  };
  const uint32_t f3410 = family_of_attr(gostr3410_oids(), params3410);
  const uint32_t f3411 = family_of_attr(gostr3411_oids(), params3411);
  uint32_t family = 0;
  if (mechanism == CKM_GOSTR3410_KEY_PAIR_GEN) {
    if ((f3410 == 4 || f3410 == 5) && (f3411 == 4 || f3411 == 5)) family = f3411 == 5 ? 5 : f3410;
  } else if (f3410 == 6 && f3411 == 6) {
    family = 6;
  }
  if (family == 0) return CKR_TEMPLATE_INCONSISTENT;
  const int32_t alg = static_cast<int32_t>(token ? family : family - 3);
  GPKeyHandle* key = nullptr;
  GPStatus status =
      GPGenKeyPair(m.provider, alg, GP_KEYPAIR_ALT_PARAMSET | (extractable ? GP_KEYPAIR_EXPORTABLE : 0), &key);
  if (status != GP_OK) {
    LOG(kLogError, kSeverityError, "C_GenerateKeyPair(): failed to generate key (GPGenKeyPair returns %s)",
        status_text(status));
    return CKR_FUNCTION_FAILED;
  }
  KeyRef pair = std::make_shared<KeyData>(key, token, extractable);
  std::unique_lock<std::shared_mutex> lock(m.object_lock);
  CK_OBJECT_HANDLE pub_handle = 0;
  CK_OBJECT_HANDLE priv_handle = 0;
  ObjectRef pub = create_object(m, kPublicKey, pair, &pub_handle);
  ObjectRef priv = create_object(m, kPrivateKey, pair, &priv_handle);
  auto id_of = [](const CK_ATTRIBUTE* a) { return a == nullptr ? nullptr : static_cast<const uint8_t*>(a->pValue); };
  assign_object_id(*pub, id_of(public_id), public_id == nullptr ? 0 : public_id->ulValueLen);
  assign_object_id(*priv, id_of(private_id), private_id == nullptr ? 0 : private_id->ulValueLen);
  *phPublicKey = pub_handle;
  *phPrivateKey = priv_handle;
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  LOG(kLogDebug, kSeverityInfo, "C_SignInit(session = 0x%08lx, key = 0x%08lx)", hSession, hKey);
  if (hSession == 0) return CKR_ARGUMENTS_BAD;
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  ModuleData& m = module();
  if (m.login_state.load() != kUser) {
    LOG(kLogError, kSeverityWarning, "C_SignInit(): not logged on");
    return CKR_USER_NOT_LOGGED_IN;
  }
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  std::shared_lock<std::shared_mutex> lock(m.object_lock);
  ObjectRef object = object_at(m, hKey);
  if (object == nullptr) {
    LOG(kLogDebug, kSeverityWarning, "C_SignInit(): invalid key handle");
    return CKR_KEY_HANDLE_INVALID;
  }
  if (object->kind != kCertificate && object->kind != kPrivateKey) {
    LOG(kLogDebug, kSeverityWarning, "C_SignInit(): invalid key type");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  if (!sign_mechanism(pMechanism->mechanism)) {
    LOG(kLogWarning, kSeverityWarning, "C_SignInit(): unsupported mechanism %lu", pMechanism->mechanism);
    return CKR_MECHANISM_INVALID;
  }
  s->mechanism = pMechanism->mechanism;
  s->sign_key = hKey;
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                              CK_ULONG_PTR pulSignatureLen) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  LOG(kLogDebug, kSeverityInfo, "C_Sign(session = 0x%08lx)", hSession);
  if (hSession == 0) return CKR_ARGUMENTS_BAD;
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  ModuleData& m = module();
  if (m.login_state.load() != kUser) {
    LOG(kLogError, kSeverityWarning, "C_Sign(): not logged in");
    return CKR_USER_NOT_LOGGED_IN;
  }
  if (s->sign_key == 0) return CKR_OPERATION_NOT_INITIALIZED;
  if (pulSignatureLen == nullptr) {
    LOG(kLogDebug, kSeverityWarning, "C_Sign(): argument pulSignatureLen is NULL");
    return CKR_ARGUMENTS_BAD;
  }
  if (pData == nullptr) {
    LOG(kLogDebug, kSeverityWarning, "C_Sign(): argument pData is NULL");
    return CKR_ARGUMENTS_BAD;
  }
  KeyRef pair;
  {
    std::shared_lock<std::shared_mutex> lock(m.object_lock);
    ObjectRef object = object_at(m, s->sign_key);
    if (object == nullptr || !holds_key(object->pair)) {
      LOG(kLogDebug, kSeverityWarning, "C_Sign(): invalid sign handle 0x%08lx", s->sign_key);
      return CKR_KEY_HANDLE_INVALID;
    }
    pair = object->pair;
  }
  GPHashHandle hash = nullptr;
  if (CK_RV rv = prepare_hash("C_Sign", s->mechanism, pair, pData, ulDataLen, hash); rv != CKR_OK) return rv;
  uint32_t length = *pulSignatureLen > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(*pulSignatureLen);
  GPStatus status = with_key(pair, [&](GPKeyHandle* key) { return GPSignHash(hash, key, pSignature, &length); });
  *pulSignatureLen = length;
  GPStatus destroyed = GPDestroyHash(hash);
  if (destroyed != GP_OK)
    LOG(kLogError, kSeverityError, "C_Sign(): GPDestroyHash failed, error %s", status_text(destroyed));
  if (status != GP_OK) {
    // A buffer too small fails as well: the length asked for is in *pulSignatureLen.
    LOG(kLogError, kSeverityError, "C_Sign(): failed to sign hash (GPSignHash returns %s)", status_text(status));
    return CKR_FUNCTION_FAILED;
  }
  if (pSignature != nullptr) swap_halves(pSignature, length);
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  LOG(kLogDebug, kSeverityInfo, "C_VerifyInit(session = 0x%08lx, key = 0x%08lx)", hSession, hKey);
  if (hSession == 0) return CKR_ARGUMENTS_BAD;
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  ModuleData& m = module();
  std::shared_lock<std::shared_mutex> lock(m.object_lock);
  ObjectRef object = object_at(m, hKey);
  if (object == nullptr) {
    LOG(kLogDebug, kSeverityWarning, "C_VerifyInit(): invalid key handle");
    return CKR_KEY_HANDLE_INVALID;
  }
  if (object->kind != kPublicKey) {
    LOG(kLogDebug, kSeverityWarning, "C_VerifyInit(): invalid key type");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  if (!sign_mechanism(pMechanism->mechanism)) {
    LOG(kLogWarning, kSeverityWarning, "C_VerifyInit(): unsupported mechanism %lu", pMechanism->mechanism);
    return CKR_MECHANISM_INVALID;
  }
  s->mechanism = pMechanism->mechanism;
  s->verify_key = hKey;
  return CKR_OK;
}

EMUTOKEN2_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  LOG(kLogDebug, kSeverityInfo, "C_Verify(session = 0x%08lx)", hSession);
  if (hSession == 0) return CKR_ARGUMENTS_BAD;
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  if (s->verify_key == 0) return CKR_OPERATION_NOT_INITIALIZED;
  if (pSignature == nullptr) {
    LOG(kLogDebug, kSeverityWarning, "C_Verify(): argument pulSignature is NULL");
    return CKR_ARGUMENTS_BAD;
  }
  if (pData == nullptr) {
    LOG(kLogDebug, kSeverityWarning, "C_Verify(): argument pData is NULL");
    return CKR_ARGUMENTS_BAD;
  }
  ModuleData& m = module();
  KeyRef key;
  {
    std::shared_lock<std::shared_mutex> lock(m.object_lock);
    ObjectRef object = object_at(m, s->verify_key);
    if (object != nullptr) key = holds_key(object->extra) ? object->extra : object->pair;
    if (!holds_key(key)) {
      LOG(kLogDebug, kSeverityWarning, "C_Verify(): invalid sign handle 0x%08lx", s->verify_key);
      return CKR_KEY_HANDLE_INVALID;
    }
  }
  // Two halves of equal length or nothing to check.
  if (ulSignatureLen % 2 != 0 || ulSignatureLen > 1024) return CKR_SIGNATURE_INVALID;
  GPHashHandle hash = nullptr;
  if (CK_RV rv = prepare_hash("C_Verify", s->mechanism, key, pData, ulDataLen, hash); rv != CKR_OK) return rv;
  std::vector<uint8_t> copy(pSignature, pSignature + ulSignatureLen);
  swap_halves(copy.data(), copy.size());
  GPStatus status = with_key(key, [&](GPKeyHandle* handle) {
    return GPVerifySignature(hash, handle, copy.data(), static_cast<uint32_t>(copy.size()));
  });
  GPStatus destroyed = GPDestroyHash(hash);
  if (destroyed != GP_OK) {
    LOG(kLogError, kSeverityError, "C_Verify(): GPDestroyHash failed, error %s", status_text(destroyed));
  }
  if (status == GP_OK) return CKR_OK;
  LOG(kLogError, kSeverityError, "C_Verify(): failed to verify signature (GPVerifySignature returns %s)",
      status_text(status));
  return status == GP_ERR_BAD_SIGNATURE ? CKR_SIGNATURE_INVALID : CKR_FUNCTION_FAILED;
}

// ---- Created objects ----

namespace {

// Caller holds the object-table lock.
ObjectRef find_object_by_id(const ModuleData& m, ObjectKind kind, const std::vector<uint8_t>& id) {
  for (const ObjectRef& object : m.objects) {
    if (object != nullptr && object->kind == kind && object->has_id && object->id == id && holds_key(object->pair)) {
      return object;
    }
  }
  return nullptr;
}

CK_RV put_cert_in_storage(const std::vector<uint8_t>& value, const std::vector<uint8_t>& id, uint32_t category,
                          bool trusted, CK_OBJECT_HANDLE* handle) {
  ModuleData& m = module();
  if (value.empty() || id.empty() || value.size() > UINT32_MAX) return CKR_ATTRIBUTE_VALUE_INVALID;
  KeyRef target;
  {
    std::shared_lock<std::shared_mutex> lock(m.object_lock);
    if (ObjectRef pub = find_object_by_id(m, kPublicKey, id)) target = pub->pair;
  }
  if (target == nullptr) {
    GPKeyHandle* key = nullptr;
    GPStatus status =
        GPGenKeyPair(m.provider, GP_KEYPAIR_STORED_GOST2001,
                     GP_KEYPAIR_PUBLIC_ONLY | GP_KEYPAIR_ALT_PARAMSET | (trusted ? GP_KEYPAIR_TRUSTED : 0), &key);
    if (status != GP_OK) {
      LOG(kLogError, kSeverityError, "put_cert_in_storage(): failed to generate key pair (GPGenKeyPair returns %s)",
          status_text(status));
      return CKR_FUNCTION_FAILED;
    }
    target = std::make_shared<KeyData>(key, true);
    std::unique_lock<std::shared_mutex> lock(m.object_lock);
    assign_object_id(*create_object(m, kPublicKey, target, nullptr), id.data(), id.size());
    if (m.login_state.load() == kUser) {
      assign_object_id(*create_object(m, kPrivateKey, target, nullptr), id.data(), id.size());
    }
  }
  GPBlob blob{value.data(), static_cast<uint32_t>(value.size())};
  GPStatus status = with_key(target, [&](GPKeyHandle* key) { return GPSetKeyParam(key, KP_certificate, &blob); });
  if (status != GP_OK) {
    LOG(kLogError, kSeverityError,
        "put_cert_in_storage(): failed to set key parameter (certificate) (GPSetKeyParam returns %s)",
        status_text(status));
    return CKR_FUNCTION_FAILED;
  }
  uint8_t flags[4] = {static_cast<uint8_t>(category), static_cast<uint8_t>(category >> 8),
                      static_cast<uint8_t>(category >> 16), static_cast<uint8_t>(category >> 24)};
  GPBlob flag_blob{flags, sizeof flags};
  status = with_key(target, [&](GPKeyHandle* key) { return GPSetKeyParam(key, KP_flags, &flag_blob); });
  if (status != GP_OK) {
    LOG(kLogError, kSeverityError,
        "put_cert_in_storage(): failed to set key parameter (flags) (GPSetKeyParam returns %s)", status_text(status));
    return CKR_FUNCTION_FAILED;
  }
  std::unique_lock<std::shared_mutex> lock(m.object_lock);
  assign_object_id(*create_object(m, kCertificate, target, handle), id.data(), id.size());
  return CKR_OK;
}

CK_RV put_pubkey_in_storage(const std::vector<uint8_t>& id, const std::vector<uint8_t>& value,
                            CK_OBJECT_HANDLE* handle) {
  ModuleData& m = module();
  if (id.empty() || value.size() > UINT32_MAX) return CKR_ATTRIBUTE_VALUE_INVALID;
  KeyRef pair;
  KeyRef extra;
  {
    std::shared_lock<std::shared_mutex> lock(m.object_lock);
    if (find_object_by_id(m, kPublicKey, id) != nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
    ObjectRef priv = find_object_by_id(m, kPrivateKey, id);
    if (priv == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
    pair = priv->pair;
    extra = priv->extra;
  }
  GPBlob blob{value.data(), static_cast<uint32_t>(value.size())};
  GPStatus status = with_key(pair, [&](GPKeyHandle* key) { return GPSetKeyParam(key, KP_public, &blob); });
  if (status != GP_OK) {
    LOG(kLogError, kSeverityError, "put_pubkey_in_storage(): GPSetKeyParam failed, error %s", status_text(status));
    return CKR_FUNCTION_FAILED;
  }
  std::unique_lock<std::shared_mutex> lock(m.object_lock);
  ObjectRef pub = create_object(m, kPublicKey, pair, handle);
  pub->extra = extra;
  assign_object_id(*pub, id.data(), id.size());
  return CKR_OK;
}

CK_RV create_cipher_key(CK_ULONG key_type, const std::vector<uint8_t>& value, CK_OBJECT_HANDLE* handle) {
  ModuleData& m = module();
  if (key_type != CKK_GOST28147) {
    LOG(kLogError, kSeverityError, "create_cipher_key(): unsupported key alg: 0x%lx", key_type);
    return CKR_GENERAL_ERROR;
  }
  if (value.size() != 32) {
    LOG(kLogError, kSeverityError, "create_cipher_key(): unsupported key len: %zu", value.size());
    return CKR_GENERAL_ERROR;
  }
  GPHashHandle hash = nullptr;
  GPStatus status = GPCreateHash(m.provider, GP_HASH_GOST94, nullptr, &hash);
  if (status != GP_OK) {
    LOG(kLogError, kSeverityError, "GPCreateHash() failed, error %s", status_text(status));
    return CKR_GENERAL_ERROR;
  }
  GPKeyHandle* key = nullptr;
  status = GPSetHash(hash, value.data(), 32);
  if (status != GP_OK) {
    LOG(kLogError, kSeverityError, "GPSetHash() failed, error %s", status_text(status));
  } else {
    status = GPDeriveKey(m.provider, GP_CIPHER_GOST28147, hash, &key);
    if (status != GP_OK) LOG(kLogError, kSeverityError, "GPDeriveKey(): error %s", status_text(status));
  }
  GPStatus destroyed = GPDestroyHash(hash);
  if (destroyed != GP_OK) LOG(kLogError, kSeverityError, "GPDestroyHash(): error %s", status_text(destroyed));
  if (status != GP_OK) return CKR_GENERAL_ERROR;
  KeyRef secret = std::make_shared<KeyData>(key);
  std::unique_lock<std::shared_mutex> lock(m.object_lock);
  create_object(m, kCipherKey, nullptr, handle)->extra = secret;
  return CKR_OK;
}

CK_RV read_bytes(const CK_ATTRIBUTE& a, std::vector<uint8_t>& out, bool& present) {
  present = true;
  if (a.ulValueLen == 0) {
    out.clear();
    return CKR_OK;
  }
  if (a.pValue == nullptr || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ARGUMENTS_BAD;
  const auto* bytes = static_cast<const uint8_t*>(a.pValue);
  out.assign(bytes, bytes + a.ulValueLen);
  return CKR_OK;
}

}  // namespace

EMUTOKEN2_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                      CK_OBJECT_HANDLE_PTR phObject) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (hSession == 0) return CKR_ARGUMENTS_BAD;
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  if ((ulCount != 0 && pTemplate == nullptr) || phObject == nullptr) return CKR_ARGUMENTS_BAD;
  CK_ULONG cls = CK_UNAVAILABLE_INFORMATION;
  CK_ULONG key_type = CK_UNAVAILABLE_INFORMATION;
  CK_ULONG category = 0;
  bool token = false;
  bool trusted = false;
  std::vector<uint8_t> value, id, params3410, params3411;
  bool has_value = false, has_id = false, has_3410 = false, has_3411 = false;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& a = pTemplate[i];
    CK_RV rv = CKR_OK;
    switch (a.type) {
      case CKA_CLASS:
        rv = read_number(a, cls);
        break;
      case CKA_KEY_TYPE:
        rv = read_number(a, key_type);
        break;
      case CKA_CERTIFICATE_CATEGORY:
        rv = read_number(a, category);
        break;
      case CKA_TOKEN:
        rv = read_bool(a, token);
        break;
      case CKA_TRUSTED:
        rv = read_bool(a, trusted);
        break;
      case CKA_VALUE:
        rv = read_bytes(a, value, has_value);
        break;
      case CKA_ID:
        rv = read_bytes(a, id, has_id);
        break;
      case CKA_GOSTR3410_PARAMS:
        rv = read_bytes(a, params3410, has_3410);
        break;
      case CKA_GOSTR3411_PARAMS:
        rv = read_bytes(a, params3411, has_3411);
        break;
      default:
        break;
    }
    if (rv != CKR_OK) return rv;
  }
  ModuleData& m = module();
  if (cls == CKO_CERTIFICATE) {
    if (!s->read_write) return CKR_SESSION_READ_ONLY;
    if (trusted && m.login_state.load() != kSecurityOfficer) return CKR_TEMPLATE_INCONSISTENT;
    if (!token) return CKR_ATTRIBUTE_VALUE_INVALID;
    return put_cert_in_storage(value, id, static_cast<uint32_t>(category), trusted, phObject);
  }
  if (cls == CKO_SECRET_KEY) {
    if (category != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (m.login_state.load() != kUser) return CKR_USER_NOT_LOGGED_IN;
    if (token || !has_value) return CKR_ATTRIBUTE_VALUE_INVALID;
    return create_cipher_key(key_type, value, phObject);
  }
  if (cls == CKO_PUBLIC_KEY && (key_type == CKK_GOSTR3410 || key_type == CKK_GOSTR3410_512)) {
    if (category != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (token) return put_pubkey_in_storage(id, value, phObject);
    if (!has_value || !has_3410 || !has_3411) {
      LOG(kLogDebug, kSeverityWarning, "C_CreateObject(): invalid CKA_VALUE or CKA_GOST_PARAMS");
      return CKR_TEMPLATE_INCOMPLETE;
    }
    const uint32_t f3410 = family_of(gostr3410_oids(), params3410.data(), params3410.size());
    if (f3410 == 0) {
      LOG(kLogDebug, kSeverityWarning, "C_CreateObject(): invalid CKA_GOSTR3410_PARAMS");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const uint32_t f3411 = family_of(gostr3411_oids(), params3411.data(), params3411.size());
    if (f3411 == 0) {
      LOG(kLogDebug, kSeverityWarning, "C_CreateObject(): invalid CKA_GOSTR3411_PARAMS");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (value.size() > UINT32_MAX) return CKR_ATTRIBUTE_VALUE_INVALID;
    GPKeyHandle* key = nullptr;
    GPStatus status = GPImportPublicKey(m.provider, static_cast<int32_t>(f3410 - 3), f3411, GP_KEYPAIR_ALT_PARAMSET,
                                        value.data(), static_cast<uint32_t>(value.size()), &key);
    if (status != GP_OK) {
      LOG(kLogError, kSeverityError,
          "C_CreateObject(): failed to import public key (GPImportPublicKey failed, error %s)", status_text(status));
      return CKR_FUNCTION_FAILED;
    }
    KeyRef imported = std::make_shared<KeyData>(key);
    std::unique_lock<std::shared_mutex> lock(m.object_lock);
    ObjectRef object = create_object(m, kPublicKey, nullptr, phObject);
    object->extra = imported;
    assign_object_id(*object, has_id ? id.data() : nullptr, has_id ? id.size() : 0);
    return CKR_OK;
  }
  LOG(kLogDebug, kSeverityWarning, "C_CreateObject(): invalid CKA_CLASS (0x%08lx) or CKA_KEY_TYPE (0x%08lx)", cls,
      key_type);
  return CKR_ATTRIBUTE_VALUE_INVALID;
}

// ---- PKCS#8 wrapping ----

namespace {

constexpr CK_ULONG kWrapParamSize = 56;
constexpr uint32_t kWrapParamTag = 0xD4321004u;

// The packed wrap parameter: the password pointer at 0, its length at 8, the tag at 32.
struct WrapParam {
  const uint8_t* password = nullptr;
  uint32_t length = 0;
  uint32_t tag = 0;
};

WrapParam read_wrap_param(const CK_MECHANISM& mechanism) {
  WrapParam out;
  const auto* bytes = static_cast<const uint8_t*>(mechanism.pParameter);
  std::memcpy(&out.password, bytes, sizeof out.password);
  std::memcpy(&out.length, bytes + 8, sizeof out.length);
  std::memcpy(&out.tag, bytes + 32, sizeof out.tag);
  return out;
}

}  // namespace

EMUTOKEN2_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                                 CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (hWrappingKey != 0 || pMechanism == nullptr || pulWrappedKeyLen == nullptr) return CKR_ARGUMENTS_BAD;
  if (pMechanism->mechanism != CKM_GOST_CIPHER_PKCS8_KEY_WRAP) return CKR_MECHANISM_INVALID;
  if (pMechanism->pParameter == nullptr || pMechanism->ulParameterLen != kWrapParamSize) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  const WrapParam param = read_wrap_param(*pMechanism);
  if (param.tag != kWrapParamTag || (param.password == nullptr && param.length != 0)) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  ModuleData& m = module();
  {
    std::lock_guard<std::mutex> table(m.table_lock);
    if (hSession == 0 || hSession > m.sessions.size()) return CKR_SESSION_HANDLE_INVALID;
    if (!m.sessions[hSession - 1]->open) return CKR_SESSION_CLOSED;
  }
  KeyRef pair;
  {
    std::shared_lock<std::shared_mutex> lock(m.object_lock);
    ObjectRef object = object_at(m, hKey);
    if (object == nullptr || !holds_key(object->pair)) return CKR_OBJECT_HANDLE_INVALID;
    pair = object->pair;
  }
  uint32_t exportable = 0;
  GPStatus status = read_u32(pair, KP_exportable, exportable);
  if (status != GP_OK) {
    LOG(kLogError, kSeverityError, "C_WrapKey(): GPGetKeyParam failed, error %s", status_text(status));
    return CKR_FUNCTION_FAILED;
  }
  if (exportable == 0 || (!pair->stored && !pair->extractable)) return CKR_KEY_UNEXTRACTABLE;
  uint32_t length = *pulWrappedKeyLen > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(*pulWrappedKeyLen);
  status = with_key(pair, [&](GPKeyHandle* key) {
    return GPExportKeyPkcs8(key, param.password, param.length, pWrappedKey, &length);
  });
  *pulWrappedKeyLen = length;
  if (status == GP_OK) return CKR_OK;
  LOG(kLogError, kSeverityError, "GPExportKeyPkcs8() failed, error %s", status_text(status));
  switch (status) {
    case GP_ERR_INVALID_HANDLE:
      return CKR_OBJECT_HANDLE_INVALID;
    case GP_ERR_MORE_DATA:
      return CKR_BUFFER_TOO_SMALL;
    case GP_ERR_NOT_LOGGED_IN:
      return CKR_USER_NOT_LOGGED_IN;
    default:
      return CKR_FUNCTION_FAILED;
  }
}

EMUTOKEN2_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,
                                   CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (hUnwrappingKey != 0 || pMechanism == nullptr || phKey == nullptr) return CKR_ARGUMENTS_BAD;
  if (pMechanism->mechanism != CKM_GOST_CIPHER_PKCS8_KEY_WRAP) return CKR_MECHANISM_INVALID;
  if (pMechanism->pParameter == nullptr || pMechanism->ulParameterLen != kWrapParamSize) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  const WrapParam param = read_wrap_param(*pMechanism);
  if (param.password == nullptr && param.length != 0) return CKR_MECHANISM_PARAM_INVALID;
  if ((ulAttributeCount != 0 && pTemplate == nullptr) || pWrappedKey == nullptr || ulWrappedKeyLen > INT32_MAX) {
    return CKR_ARGUMENTS_BAD;
  }
  std::vector<uint8_t> id;
  bool has_id = false;
  bool token = false;
  bool extractable = false;
  for (CK_ULONG i = 0; i < ulAttributeCount; ++i) {
    const CK_ATTRIBUTE& a = pTemplate[i];
    CK_RV rv = CKR_OK;
    if (a.type == CKA_ID) rv = read_bytes(a, id, has_id);
    if (a.type == CKA_TOKEN) rv = read_bool(a, token);
    if (a.type == CKA_EXTRACTABLE) rv = read_bool(a, extractable);
    if (a.type == CKA_CLASS) {
      CK_ULONG cls = 0;
      rv = read_number(a, cls);
      if (rv == CKR_OK && cls != CKO_PRIVATE_KEY) rv = CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (rv != CKR_OK) return rv;
  }
  SessionRef s;
  if (CK_RV rv = find_session(hSession, s); rv != CKR_OK) return rv;
  if (!s->read_write) return CKR_SESSION_READ_ONLY;
  ModuleData& m = module();
  if (m.login_state.load() != kUser) return CKR_USER_NOT_LOGGED_IN;
  GPKeyHandle* key = nullptr;
  GPStatus status = GPImportPkcs8Key(m.provider, pWrappedKey, static_cast<uint32_t>(ulWrappedKeyLen), token ? 1 : 0,
                                     extractable ? 1 : 0, param.password, param.length, &key);
  if (status != GP_OK) {
    LOG(kLogError, kSeverityError, "GPImportPkcs8Key failed, error %s.", status_text(status));
    return status == GP_ERR_INVALID_ARG ? CKR_WRAPPED_KEY_INVALID : CKR_GENERAL_ERROR;
  }
  KeyRef pair = std::make_shared<KeyData>(key, token, extractable);
  std::unique_lock<std::shared_mutex> lock(m.object_lock);
  assign_object_id(*create_object(m, kPublicKey, pair, nullptr), has_id ? id.data() : nullptr, id.size());
  assign_object_id(*create_object(m, kPrivateKey, pair, phKey), has_id ? id.data() : nullptr, id.size());
  return CKR_OK;
}
