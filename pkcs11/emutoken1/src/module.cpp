// emutoken1's front end: module start and end, slots and tokens, sessions and login, object search and attribute
// values, and the vendor extensions.
#include <dirmap/dirmap.h>
#include <secret/secret_string.h>
#include <softtoken/text.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "module_state.h"
#include "providers.h"

#define EMUTOKEN1_EXPORT extern "C" __attribute__((visibility("default")))

namespace emutoken1 {

ModuleData& module() {
  // Never destroyed: loaders close sessions from exit handlers that run after static destructors.
  static ModuleData* data = new ModuleData;
  return *data;
}

bool machine_module() { return module().mode == 0; }

CK_RV find_session(const char* function, CK_SESSION_HANDLE handle, SessionData*& session, CK_SLOT_ID& slot) {
  ModuleData& m = module();
  if (handle != 0) {
    for (CK_SLOT_ID id = 0; id < m.slots.size(); ++id) {
      SlotData& s = *m.slots[id];
      if (!s.present) continue;
      for (auto& record : s.sessions) {
        if (record->handle == handle) {
          session = record.get();
          slot = id;
          return CKR_OK;
        }
      }
    }
  }
  log().write(softtoken::kLogDebug, softtoken::kSeverityWarning, "%s: invalid handle 0x%08lx", function, handle);
  return CKR_SESSION_HANDLE_INVALID;
}

ObjectData* find_object(CK_OBJECT_HANDLE handle, SessionData& session, CK_SLOT_ID& slot) {
  ModuleData& m = module();
  auto in = [&](CK_SLOT_ID id) -> ObjectData* {
    if (id >= m.slots.size()) return nullptr;
    for (auto& o : m.slots[id]->objects)
      if (o && o->handle == handle) return o.get();
    return nullptr;
  };
  if (ObjectData* o = in(slot)) return o;
  for (CK_SLOT_ID child : session.child_slots) {
    if (ObjectData* o = in(child)) {
      slot = child;
      return o;
    }
  }
  return nullptr;
}

}  // namespace emutoken1

using namespace emutoken1;
using softtoken::kLogDebug;
using softtoken::kLogError;
using softtoken::kLogWarning;
using softtoken::kSeverityError;
using softtoken::kSeverityInfo;
using softtoken::kSeverityWarning;

#define LOG(level, severity, ...) log().write(level, severity, __VA_ARGS__)

namespace {

constexpr CK_ULONG kInvalidLength = CK_UNAVAILABLE_INFORMATION;

struct MechanismRow {
  CK_MECHANISM_TYPE type;
  CK_FLAGS flags;
};
constexpr MechanismRow kMechanisms[] = {
    {CKM_GOSTR3411, CKF_DIGEST},
    {CKM_GOSTR3411_12_256, CKF_DIGEST},
    {CKM_GOSTR3411_12_512, CKF_DIGEST},
    {CKM_GOSTR3410, CKF_SIGN | CKF_VERIFY},
    {CKM_GOSTR3410_512, CKF_SIGN | CKF_VERIFY},
    {CKM_GOSTR3410_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR},
    {CKM_GOSTR3410_512_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR},
};

std::string label_of(const SlotData& slot) { return slot.label.empty() ? slot.reader_name : slot.label; }

// The PIN: ulPinLen bytes, up to an embedded NUL.
std::string pin_text(const CK_UTF8CHAR* pin, CK_ULONG length) {
  if (pin == nullptr) return std::string();
  const char* text = reinterpret_cast<const char*>(pin);
  return std::string(text, strnlen(text, length));
}

CK_RV module_start(uint32_t mode) {
  ModuleData& m = module();
  std::lock_guard<std::mutex> order(m.init_lock);
  {
    std::shared_lock<std::shared_mutex> hold(m.slot_lock);
    if (m.initialised) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  }
  {
    std::unique_lock<std::shared_mutex> hold(m.slot_lock);
    m.mode = mode;
    m.section = "VuzaroPro";
    if (mode == 1) {
      const char* user = curproc_userName();
      m.section += std::string(" (") + (user ? user : "") + ")";
    }
    log().set_section(m.section);
    m.options = Options{};
    const char* folder = mode == 1 ? userDataDir_utf8() : systemLogDir();
    log().set_path(std::string(folder != nullptr ? folder : "") + "emutoken1.log");
    read_options();
    if (!ProviderRegistry::instance().find_providers(mode == 0)) return CKR_FUNCTION_FAILED;
    ProviderRef provider(
        new ProviderData(nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT, ProviderRegistry::instance().best_type(), 0));
    DWORD version = 0, length = sizeof version;
    if (!valid(provider.get()) ||
        !CryptGetProvParam(provider->handle(), PP_VERSION, reinterpret_cast<BYTE*>(&version), &length, 0)) {
      LOG(kLogError, kSeverityError, "C_Initialize(): failed to get VuzaroPro version (CPGetProvParam returns 0x%x)",
          valid(provider.get()) ? GetLastError() : provider->error());
      return CKR_FUNCTION_FAILED;
    }
    m.module_provider = provider;
    m.csp_major = version >> 8 & 0xFF;
    m.csp_minor = version & 0xFF;
    m.initialised = true;
    for (bool& seen : m.keygen_seen) seen = false;
    if (m.options.enum_slots_on_init) {
      std::vector<std::string> found;
      enum_containers(found, true);
      // Tokens present at the start are no news.
      for (auto& s : m.slots) s->events = 0;
      while (m.slot_events.try_acquire()) {}
    }
  }
  {
    std::lock_guard<std::mutex> hold(m.reload_lock);
    m.reload_requests = 0;
    m.thread_running = true;
  }
  m.slot_thread = std::thread(slot_thread);
  return CKR_OK;
}

CK_RV module_finalize() {
  ModuleData& m = module();
  std::lock_guard<std::mutex> order(m.init_lock);
  {
    std::unique_lock<std::shared_mutex> hold(m.slot_lock);
    if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
    m.initialised = false;
    m.slot_events.release();
  }
  {
    std::lock_guard<std::mutex> hold(m.reload_lock);
    ++m.reload_requests;
    m.reload_cv.notify_all();
  }
  if (m.slot_thread.joinable()) m.slot_thread.join();
  std::vector<std::unique_ptr<SlotData>> dropped;
  {
    std::unique_lock<std::shared_mutex> hold(m.slot_lock);
    for (auto& slot : m.slots) {
      for (auto& s : slot->sessions) {
        if (s->handle == 0) continue;
        LOG(kLogDebug, kSeverityWarning, "Call to C_Finalize() without closing session 0x%08lx", s->handle);
        close_session(*slot, *s);
      }
      slot->sessions.clear();
      clear_slot(*slot);
    }
    dropped.swap(m.slots);
    m.module_provider = ProviderRef();
  }
  dropped.clear();
  // Last, after anything the teardown logs: the next start's first line opens the file afresh, as it then is
  // (rotated or removed meanwhile, or another file for a user module).
  log().close();
  return CKR_OK;
}

bool slot_id_ok(const char* function, CK_SLOT_ID id) {
  ModuleData& m = module();
  if (id < m.slots.size()) return true;
  LOG(kLogDebug, kSeverityWarning, "%s: invalid slot ID %lu (total slots count is %u)", function, id,
      static_cast<unsigned>(m.slots.size()));
  return false;
}

// The copy rule of attribute values.
CK_RV copy_value(CK_ATTRIBUTE& a, const void* value, size_t n) {
  if (a.pValue != nullptr && a.ulValueLen < n) {
    a.ulValueLen = kInvalidLength;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (a.pValue != nullptr && (n == 0 || value == nullptr))
    a.pValue = nullptr;
  else if (a.pValue != nullptr)
    std::memcpy(a.pValue, value, n);
  a.ulValueLen = n;
  return CKR_OK;
}

CK_RV copy_ulong(CK_ATTRIBUTE& a, CK_ULONG value) { return copy_value(a, &value, sizeof value); }
CK_RV copy_bool(CK_ATTRIBUTE& a, CK_BBOOL value) { return copy_value(a, &value, 1); }

std::vector<uint8_t> der_oid(const std::string& text) {
  // Content bytes of a dotted OID; empty when malformed.
  std::vector<uint64_t> arcs;
  uint64_t v = 0;
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (v > (UINT64_MAX - 9) / 10) return {};
      v = v * 10 + static_cast<uint64_t>(c - '0');
      digit = true;
    } else if (c == '.' && digit) {
      arcs.push_back(v);
      v = 0;
      digit = false;
    } else {
      return {};
    }
  }
  if (!digit) return {};
  arcs.push_back(v);
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39) || arcs[1] > UINT64_MAX - 80) return {};
  std::vector<uint8_t> content;
  auto put = [&](uint64_t x) {
    uint8_t tmp[10];
    int n = 0;
    do {
      tmp[n++] = static_cast<uint8_t>(x & 0x7F);
      x >>= 7;
    } while (x);
    while (n-- > 0) content.push_back(static_cast<uint8_t>(tmp[n] | (n ? 0x80 : 0)));
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  std::vector<uint8_t> out{0x06};
  if (content.size() < 128) {
    out.push_back(static_cast<uint8_t>(content.size()));
  } else {
    uint8_t bytes[8];
    int n = 0;
    for (size_t l = content.size(); l; l >>= 8) bytes[n++] = static_cast<uint8_t>(l);
    out.push_back(static_cast<uint8_t>(0x80 | n));
    while (n-- > 0) out.push_back(bytes[n]);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

bool key_text_param(KeyData* key, DWORD param, std::string& out, DWORD& error) {
  char buffer[260] = {};
  DWORD length = sizeof buffer;
  std::lock_guard<std::mutex> hold(key->key_lock());
  if (!CryptGetKeyParam(key->handle(), param, reinterpret_cast<BYTE*>(buffer), &length, 0)) {
    error = GetLastError();
    return false;
  }
  out.assign(buffer, strnlen(buffer, sizeof buffer));
  return true;
}

CK_RV get_gostr3410_params(SlotData& slot, const ObjectData& object, std::vector<uint8_t>& out) {
  KeyRef key = AcquireKey(object_provider(slot, object), &object);
  if (!valid(key.get())) return CKR_FUNCTION_FAILED;
  std::string text;
  DWORD error = 0;
  if (!key_text_param(key.get(), KP_SIGNATUREOID, text, error)) {
    LOG(kLogError, kSeverityError, "get_CKA_GOSTR3410_PARAMS(): failed to get KP_SIGNATUREOID (error 0x%x)", error);
    return CKR_FUNCTION_FAILED;
  }
  out = der_oid(text);
  return out.empty() ? CKR_FUNCTION_FAILED : CKR_OK;
}

CK_RV get_gostr3411_params(SlotData& slot, const ObjectData& object, std::vector<uint8_t>& out) {
  KeyRef key = AcquireKey(object_provider(slot, object), &object);
  if (!valid(key.get())) return CKR_FUNCTION_FAILED;
  std::string text;
  DWORD error = 0;
  if (!key_text_param(key.get(), KP_HASHOID, text, error)) {
    LOG(kLogError, kSeverityError, "get_CKA_GOSTR3411_PARAMS(): failed to get hash OID (error 0x%x)", error);
    return CKR_FUNCTION_FAILED;
  }
  if (text != "1.2.643.2.2.30.1" && text != "1.2.643.7.1.1.2.2" && text != "1.2.643.7.1.1.2.3")
    return CKR_FUNCTION_FAILED;
  out = der_oid(text);
  return CKR_OK;
}

// The point of a public key blob: 64 or 128 bytes after the header and its parameters.
bool blob_point(const std::vector<uint8_t>& blob, size_t& offset, size_t& size) {
  if (blob.size() < 18 || blob[16] != 0x30 || blob[17] > 0x78) return false;
  offset = 18u + blob[17];
  if (blob.size() < offset) return false;
  size = blob.size() - offset;
  return size == 64 || size == 128;
}

bool export_blob(SlotData& slot, const ObjectData& object, const ProviderRef& p, KeyData* key,
                 std::vector<uint8_t>& blob, const char* caller) {
  const std::string fqcn = object.container >= 0 ? slot.containers[object.container].fqcn : std::string();
  DWORD length = 0;
  if (!ExportPublicKey(p.get(), key, nullptr, &length, fqcn, caller) || length == 0 || length > 4096) return false;
  blob.resize(length);
  if (!ExportPublicKey(p.get(), key, blob.data(), &length, fqcn, caller)) return false;
  blob.resize(std::min<size_t>(length, blob.size()));
  return true;
}

CK_RV get_value(SlotData& slot, const ObjectData& object, CK_ATTRIBUTE& a) {
  if (object.kind == kPrivateKey) {
    a.ulValueLen = kInvalidLength;
    return CKR_ATTRIBUTE_SENSITIVE;
  }
  ProviderRef p = object_provider(slot, object);
  KeyRef key = AcquireKey(p, &object);
  if (!valid(key.get())) return CKR_FUNCTION_FAILED;
  if (object.kind == kPublicKey) {
    std::vector<uint8_t> blob;
    size_t offset = 0, size = 0;
    if (!export_blob(slot, object, p, key.get(), blob, "C_GetAttributeValue") || !blob_point(blob, offset, size))
      return CKR_FUNCTION_FAILED;
    return copy_value(a, blob.data() + offset, size);
  }
  if (object.kind == kCertificate) {
    std::lock_guard<std::mutex> hold(key->key_lock());
    DWORD length = 0;
    if (!CryptGetKeyParam(key->handle(), KP_CERTIFICATE, nullptr, &length, 0)) {
      LOG(kLogError, kSeverityError, "get_CKA_VALUE(): failed to get VADI key parameter (CPGetKeyParam returns 0x%x)",
          GetLastError());
      return CKR_FUNCTION_FAILED;
    }
    std::vector<uint8_t> cert(length);
    if (!CryptGetKeyParam(key->handle(), KP_CERTIFICATE, cert.data(), &length, 0)) {
      LOG(kLogError, kSeverityError,
          "get_CKA_VALUE(): failed to get VADI key parameter (size = %d, CPGetKeyParam returns 0x%x)",
          static_cast<int>(length), GetLastError());
      return CKR_FUNCTION_FAILED;
    }
    cert.resize(std::min<size_t>(length, cert.size()));
    return copy_value(a, cert.data(), cert.size());
  }
  return CKR_FUNCTION_FAILED;
}

std::optional<CK_KEY_TYPE> key_type_of(SlotData& slot, const ObjectData& object) {
  std::vector<uint8_t> params;
  if (get_gostr3410_params(slot, object, params) != CKR_OK || params.size() > 32) return std::nullopt;
  static const char* const k256[] = {"1.2.643.2.2.35.1",    "1.2.643.2.2.35.2",    "1.2.643.2.2.35.3",
                                     "1.2.643.2.2.36.0",    "1.2.643.2.2.36.1",    "1.2.643.7.1.2.1.1.1",
                                     "1.2.643.7.1.2.1.1.2", "1.2.643.7.1.2.1.1.3", "1.2.643.7.1.2.1.1.4"};
  static const char* const k512[] = {"1.2.643.7.1.1.1.2", "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.2.1.2.2",
                                     "1.2.643.7.1.2.1.2.3"};
  for (const char* t : k256)
    if (der_oid(t) == params) return CKK_GOSTR3410;
  for (const char* t : k512)
    if (der_oid(t) == params) return CKK_GOSTR3410_512;
  return std::nullopt;
}

CK_RV get_not_after(SlotData& slot, const ObjectData& object, CK_ATTRIBUTE& a) {
  if (a.pValue == nullptr) {
    a.ulValueLen = 36;
    return CKR_OK;
  }
  if (a.ulValueLen < 36) {
    a.ulValueLen = kInvalidLength;
    return CKR_BUFFER_TOO_SMALL;
  }
  a.ulValueLen = 36;
  ProviderRef p = object_provider(slot, object);
  if (!valid(p.get())) return CKR_GENERAL_ERROR;
  // The layer keeps no validity control: the end of a key's validity is not reported.
  LOG(kLogWarning, kSeverityInfo, "vadi_get_kp_notafter_(): ControlKeyTimeValidity = 0, ignoring KP_NOTAFTER");
  return CKR_ATTRIBUTE_TYPE_INVALID;
}

CK_RV attribute_value(SlotData& slot, const ObjectData& object, CK_ATTRIBUTE& a) {
  switch (a.type) {
    case CKA_CLASS: {
      static const CK_OBJECT_CLASS classes[] = {CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_SECRET_KEY};
      return copy_ulong(a, classes[object.kind]);
    }
    case CKA_TOKEN:
      return copy_bool(a, CK_TRUE);
    case CKA_PRIVATE:
      return copy_bool(a, object.kind == kPublicKey ? CK_FALSE : CK_TRUE);
    case CKA_VALUE: {
      const CK_RV rv = get_value(slot, object, a);
      if (rv != CKR_OK) LOG(kLogWarning, kSeverityWarning, "C_GetAttributeValue(): failed to get object value");
      return rv;
    }
    case CKA_CERTIFICATE_CATEGORY:
      if (object.kind == kCertificate) return copy_ulong(a, 1);
      a.ulValueLen = kInvalidLength;
      return CKR_ATTRIBUTE_TYPE_INVALID;
    case CKA_KEY_TYPE: {
      if (object.kind == kCipherKey) return copy_ulong(a, CKK_GOST28147);
      const auto type = key_type_of(slot, object);
      if (!type) return CKR_KEY_TYPE_INCONSISTENT;
      return copy_ulong(a, *type);
    }
    case CKA_SUBJECT:
      return CKR_OK;
    case CKA_ID:
      return object.has_id ? copy_value(a, object.id.data(), object.id.size()) : copy_value(a, nullptr, 0);
    case CKA_MODIFIABLE:
      return copy_bool(a, CK_FALSE);
    case CKA_GOSTR3410_PARAMS: {
      std::vector<uint8_t> v;
      const CK_RV rv = get_gostr3410_params(slot, object, v);
      if (rv != CKR_OK) {
        LOG(kLogWarning, kSeverityWarning, "C_GetAttributeValue(): failed to get CKA_GOSTR3410_PARAMS params");
        return rv;
      }
      return copy_value(a, v.data(), v.size());
    }
    case CKA_GOSTR3411_PARAMS: {
      std::vector<uint8_t> v;
      const CK_RV rv = get_gostr3411_params(slot, object, v);
      if (rv != CKR_OK) {
        LOG(kLogWarning, kSeverityWarning, "C_GetAttributeValue(): failed to get GOST3411 params");
        return rv;
      }
      return copy_value(a, v.data(), v.size());
    }
    case CKA_VENDOR_KEY_NOT_AFTER:
      return get_not_after(slot, object, a);
    default:
      LOG(kLogWarning, kSeverityWarning, "C_GetAttributeValue(): key type 0x%08lx not found", a.type);
      a.ulValueLen = kInvalidLength;
      return CKR_ATTRIBUTE_TYPE_INVALID;
  }
}

const FindAttribute* template_find(const SessionData& s, CK_ATTRIBUTE_TYPE type) {
  const FindAttribute* found = nullptr;
  for (const FindAttribute& a : s.find_template)
    if (a.type == type) found = &a;
  return found;
}

bool read_number(const FindAttribute& a, CK_ULONG& out) {
  if (a.value.size() != sizeof(CK_ULONG)) return false;
  std::memcpy(&out, a.value.data(), sizeof out);
  return true;
}

bool match_attributes_handle(SlotData& slot, const SessionData& s, const ObjectData& object) {
  if (object.container < 0) return false;
  const bool is_new =
      static_cast<size_t>(object.container) < slot.containers.size() && slot.containers[object.container].is_new;
  if (s.find_template.empty()) return !is_new;
  if (template_find(s, CKA_SUBJECT)) return false;
  const FindAttribute* cls = template_find(s, CKA_CLASS);
  const FindAttribute* type = template_find(s, CKA_KEY_TYPE);
  const FindAttribute* id = template_find(s, CKA_ID);
  const FindAttribute* value = template_find(s, CKA_VALUE);
  CK_ULONG wanted = 0;
  // A class or key type of another width than CK_ULONG is refused: nothing matches.
  if (cls == nullptr || !read_number(*cls, wanted)) return false;
  if (type != nullptr) {
    CK_ULONG t = 0;
    if (!read_number(*type, t) || (t != CKK_GOSTR3410 && t != CKK_GOSTR3410_512)) return false;
  }
  if (is_new && (id == nullptr || (wanted != CKO_PUBLIC_KEY && wanted != CKO_PRIVATE_KEY))) return false;
  if (id != nullptr && (!object.has_id || object.id != id->value)) return false;
  switch (wanted) {
    case CKO_CERTIFICATE: {
      if (object.kind != kCertificate) return false;
      KeyRef key = AcquireKey(object_provider(slot, object), &object);
      return valid(key.get());
    }
    case CKO_PUBLIC_KEY: {
      if (object.kind != kPublicKey) return false;
      ProviderRef p = object_provider(slot, object);
      KeyRef key = AcquireKey(p, &object);
      if (!valid(key.get())) return false;
      std::vector<uint8_t> blob;
      if (!export_blob(slot, object, p, key.get(), blob, "C_FindObjects")) return false;
      if (value == nullptr) return true;
      if (blob.size() < 16) return false;
      uint32_t bits = 0;
      std::memcpy(&bits, blob.data() + 12, 4);
      const size_t n = bits / 8;
      return n == value->value.size() && n <= blob.size() &&
             std::equal(value->value.begin(), value->value.end(), blob.end() - static_cast<long>(n));
    }
    case CKO_PRIVATE_KEY:
      return object.kind == kPrivateKey;
    default:
      return false;
  }
}

}  // namespace

// ---- General ----

EMUTOKEN1_EXPORT CK_RV C_Initialize(CK_VOID_PTR) { return module_start(0); }

EMUTOKEN1_EXPORT CK_RV C_InitializeUser(CK_VOID_PTR) { return module_start(1); }

EMUTOKEN1_EXPORT CK_RV C_Finalize(CK_VOID_PTR) { return module_finalize(); }

EMUTOKEN1_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  std::memset(pInfo, 0, sizeof *pInfo);
  pInfo->cryptokiVersion = {2, 10};
  softtoken::copy_padded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "ORMEK-SOFT");
  pInfo->flags = 0;
  // Before any CSP is registered the description is empty.
  softtoken::copy_padded(pInfo->libraryDescription, sizeof pInfo->libraryDescription,
                         ProviderRegistry::instance().library_description());
  pInfo->libraryVersion = {4, 1};
  return CKR_OK;
}

// ---- Slots and tokens ----

EMUTOKEN1_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  ModuleData& m = module();
  std::shared_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  std::vector<CK_SLOT_ID> ids;
  for (CK_SLOT_ID id = 0; id < m.slots.size(); ++id)
    if (!tokenPresent || m.slots[id]->present) ids.push_back(id);
  if (pSlotList == nullptr) {
    *pulCount = ids.size();
    return CKR_OK;
  }
  if (*pulCount < ids.size()) {
    *pulCount = ids.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(ids.begin(), ids.end(), pSlotList);
  *pulCount = ids.size();
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  ModuleData& m = module();
  std::shared_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  std::memset(pInfo, 0x12, sizeof *pInfo);
  if (!slot_id_ok("C_GetSlotInfo()", slotID)) return CKR_SLOT_ID_INVALID;
  const SlotData& s = *m.slots[slotID];
  softtoken::copy_padded(pInfo->slotDescription, sizeof pInfo->slotDescription,
                         s.present ? label_of(s) : std::string("token not present"));
  softtoken::copy_padded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "ORMEK-SOFT");
  pInfo->flags = (s.present ? CKF_TOKEN_PRESENT : 0) | (s.removable ? CKF_REMOVABLE_DEVICE | CKF_HW_SLOT : 0);
  pInfo->hardwareVersion = {1, 0};
  pInfo->firmwareVersion = {1, 0};
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  ModuleData& m = module();
  std::shared_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  std::memset(pInfo, 0x13, sizeof *pInfo);
  if (!slot_id_ok("C_GetTokenInfo()", slotID)) return CKR_SLOT_ID_INVALID;
  const SlotData& s = *m.slots[slotID];
  if (!s.present) {
    LOG(kLogError, kSeverityWarning, "C_GetTokenInfo(): token in slot %lu does not present", slotID);
    return CKR_TOKEN_NOT_PRESENT;
  }
  const std::string label = label_of(s);
  softtoken::copy_padded(pInfo->label, sizeof pInfo->label, label);
  softtoken::copy_padded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "ORMEK-SOFT");
  std::string model = label;
  if (s.kind != kSmartCard) {
    const size_t slash = label.find('\\');
    if (slash != std::string::npos) model = label.substr(slash + 1);
  }
  softtoken::copy_padded(pInfo->model, sizeof pInfo->model, model);
  std::memcpy(pInfo->serialNumber, s.serial.data(), std::min<size_t>(16, s.serial.size()));
  pInfo->flags = CKF_RNG | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED | (s.no_login ? 0 : CKF_LOGIN_REQUIRED);
  pInfo->ulMaxSessionCount = 0;
  pInfo->ulSessionCount = s.session_count;
  pInfo->ulMaxRwSessionCount = 0;
  pInfo->ulRwSessionCount = kInvalidLength;
  pInfo->ulMaxPinLen = 1024;
  pInfo->ulMinPinLen = 0;
  pInfo->ulTotalPublicMemory = kInvalidLength;
  pInfo->ulFreePublicMemory = kInvalidLength;
  pInfo->ulTotalPrivateMemory = kInvalidLength;
  pInfo->ulFreePrivateMemory = kInvalidLength;
  pInfo->hardwareVersion = {2, 0};
  pInfo->firmwareVersion = {4, 1};
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                          CK_ULONG_PTR pulCount) {
  ModuleData& m = module();
  {
    std::shared_lock<std::shared_mutex> hold(m.slot_lock);
    if (!slot_id_ok("C_GetMechanismList()", slotID)) return CKR_SLOT_ID_INVALID;
  }
  if (pulCount == nullptr) {
    LOG(kLogDebug, kSeverityWarning, "C_GetMechanismList(): argument pulCount is NULL");
    return CKR_ARGUMENTS_BAD;
  }
  constexpr CK_ULONG count = std::size(kMechanisms);
  if (pMechanismList == nullptr) {
    *pulCount = count;
    return CKR_OK;
  }
  if (*pulCount < count) {
    *pulCount = count;
    return CKR_BUFFER_TOO_SMALL;
  }
  for (CK_ULONG i = 0; i < count; ++i) pMechanismList[i] = kMechanisms[i].type;
  *pulCount = count;
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  ModuleData& m = module();
  {
    std::shared_lock<std::shared_mutex> hold(m.slot_lock);
    if (!slot_id_ok("C_GetMechanismInfo()", slotID)) return CKR_SLOT_ID_INVALID;
  }
  if (pInfo == nullptr) {
    LOG(kLogDebug, kSeverityWarning, "C_GetMechanismInfo(): argument pInfo is NULL");
    return CKR_ARGUMENTS_BAD;
  }
  for (const MechanismRow& row : kMechanisms) {
    if (row.type != type) continue;
    pInfo->ulMinKeySize = 0;
    pInfo->ulMaxKeySize = 0;
    pInfo->flags = row.flags;
    return CKR_OK;
  }
  LOG(kLogWarning, kSeverityWarning, "C_GetMechanismInfo(): type %d not supported", static_cast<int>(type));
  return CKR_MECHANISM_INVALID;
}

EMUTOKEN1_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
  if (pSlot == nullptr) {
    LOG(kLogDebug, kSeverityWarning, "C_WaitForSlotEvent(): invalid argument pSlot");
    return CKR_ARGUMENTS_BAD;
  }
  ModuleData& m = module();
  const bool block = !(flags & CKF_DONT_BLOCK);
  for (;;) {
    if (block) {
      {
        // Nothing would wake a wait on a module that is not running.
        std::shared_lock<std::shared_mutex> hold(m.slot_lock);
        if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
      }
      m.slot_events.acquire();
    }
    std::shared_lock<std::shared_mutex> hold(m.slot_lock);
    if (!m.initialised) {
      // The count taken was C_Finalize's: pass it on so another waiter sees the end too.
      if (block) m.slot_events.release();
      return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    for (CK_SLOT_ID id = 0; id < m.slots.size(); ++id) {
      // Several events of one slot are reported once.
      if (m.slots[id]->events.exchange(0) == 0) continue;
      *pSlot = id;
      return CKR_OK;
    }
    if (!block) return CKR_NO_EVENT;
  }
}

// ---- Sessions ----

EMUTOKEN1_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                                     CK_SESSION_HANDLE_PTR phSession) {
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  ModuleData& m = module();
  std::unique_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
  if (!slot_id_ok("C_OpenSession()", slotID)) return CKR_SLOT_ID_INVALID;
  SlotData& s = *m.slots[slotID];
  if (!s.present) {
    LOG(kLogError, kSeverityWarning, "C_OpenSession(): token in slot %lu does not present", slotID);
    return CKR_TOKEN_NOT_PRESENT;
  }
  s.application = pApplication;
  s.notify = Notify;
  SessionData* record = nullptr;
  if (s.session_count >= s.sessions.size()) {
    s.sessions.push_back(std::make_unique<SessionData>());
    record = s.sessions.back().get();
  } else {
    for (auto& r : s.sessions)
      if (record == nullptr && r->handle == 0) record = r.get();
  }
  if (record == nullptr) return CKR_FUNCTION_FAILED;
  ++s.session_count;
  if (++m.session_counter == 0) m.session_counter = 1;
  record->handle = m.session_counter;
  end_search(*record);
  record->op_key = 0;
  record->op_mechanism = 0;
  record->raw = false;
  *phSession = record->handle;
  LOG(kLogDebug, kSeverityInfo, "C_OpenSession success(slotID = %d, flags = 0x%08lx session = 0x%08lx) %s",
      static_cast<int>(slotID), flags, record->handle, label_of(s).c_str());
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  LOG(kLogDebug, kSeverityInfo, "C_CloseSession(session = 0x%08lx)", hSession);
  ModuleData& m = module();
  std::unique_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionData* session = nullptr;
  CK_SLOT_ID slot = 0;
  if (find_session("C_CloseSession()", hSession, session, slot) == CKR_OK) close_session(*m.slots[slot], *session);
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  ModuleData& m = module();
  std::unique_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!slot_id_ok("C_CloseAllSessions()", slotID)) return CKR_SLOT_ID_INVALID;
  SlotData& s = *m.slots[slotID];
  for (auto& r : s.sessions)
    if (r->handle != 0) close_session(s, *r);
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  ModuleData& m = module();
  std::shared_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionData* session = nullptr;
  CK_SLOT_ID slot = 0;
  if (CK_RV rv = find_session("C_GetSessionInfo()", hSession, session, slot)) return rv;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  pInfo->slotID = slot;
  pInfo->state = m.slots[slot]->logged_in ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
  pInfo->flags = CKF_SERIAL_SESSION;
  pInfo->ulDeviceError = 0;
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
  ModuleData& m = module();
  std::shared_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionData* session = nullptr;
  CK_SLOT_ID slot = 0;
  if (CK_RV rv = find_session("C_GetFunctionStatus()", hSession, session, slot)) return rv;
  return CKR_FUNCTION_NOT_PARALLEL;
}

EMUTOKEN1_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
  ModuleData& m = module();
  std::shared_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionData* session = nullptr;
  CK_SLOT_ID slot = 0;
  if (CK_RV rv = find_session("C_CancelFunction()", hSession, session, slot)) return rv;
  return CKR_FUNCTION_NOT_PARALLEL;
}

// ---- Login ----

namespace {

// The layer keeps a login per context, and a session's cached contexts keep the login state (and the PIN) they were
// opened with: whenever the slot's login or PIN changes they are dropped, and the next use opens them afresh.
void drop_session_contexts(SlotData& s) {
  for (auto& r : s.sessions) {
    std::lock_guard<std::mutex> cache(r->cache_lock);
    r->provider_cache.clear();
  }
}

}  // namespace

EMUTOKEN1_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  ModuleData& m = module();
  std::unique_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionData* session = nullptr;
  CK_SLOT_ID id = 0;
  if (CK_RV rv = find_session("C_Login()", hSession, session, id)) return rv;
  SlotData& s = *m.slots[id];
  if (s.logged_in) {
    LOG(kLogWarning, kSeverityWarning, "C_Login(): already logged on token %s in slot %lu", label_of(s).c_str(), id);
    return CKR_USER_ALREADY_LOGGED_IN;
  }
  std::string pin = pin_text(pPin, ulPinLen);
  if (s.containers.empty()) {
    // An empty token proves the PIN by making a container and deleting it again.
    s.pin = pin;
    const int index = create_container(s, PROV_GOST_2001_DH);
    if (index < 0) {
      wipe(s.pin);
    } else {
      remove_container(s, index, true);
      s.present = true;
      s.logged_in = true;
    }
  } else {
    const size_t count = s.kind == kSmartCard ? s.containers.size() : 1;
    bool ok = true;
    for (size_t i = 0; i < count && ok; ++i) ok = login(container_provider(s, s.containers[i], 0).get(), pin);
    if (ok) {
      s.logged_in = true;
      s.pin = pin;
      read_private_keys(s);
    }
  }
  wipe(pin);
  if (s.logged_in) drop_session_contexts(s);
  return s.logged_in ? CKR_OK : CKR_PIN_INCORRECT;
}

EMUTOKEN1_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  ModuleData& m = module();
  std::unique_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionData* session = nullptr;
  CK_SLOT_ID id = 0;
  if (CK_RV rv = find_session("C_Logout()", hSession, session, id)) return rv;
  SlotData& s = *m.slots[id];
  if (s.no_login) return CKR_OK;
  if (!s.logged_in) {
    LOG(kLogWarning, kSeverityWarning, "C_Logout(): not logged on token in slot %lu", id);
    return CKR_USER_NOT_LOGGED_IN;
  }
  s.logged_in = false;
  wipe(s.pin);
  for (auto& o : s.objects)
    if (o && o->kind == kPrivateKey) o.reset();
  drop_session_contexts(s);
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                                CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  ModuleData& m = module();
  // Exclusive: the stored PIN is replaced.
  std::unique_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionData* session = nullptr;
  CK_SLOT_ID id = 0;
  if (CK_RV rv = find_session("C_SetPIN()", hSession, session, id)) return rv;
  SlotData& s = *m.slots[id];
  if (!s.logged_in) {
    LOG(kLogError, kSeverityWarning, "C_SetPIN(): not logged on token %s in slot %lu", label_of(s).c_str(), id);
    return CKR_USER_NOT_LOGGED_IN;
  }
  if (pOldPin == nullptr || pNewPin == nullptr || ulOldLen == 0 || ulNewLen == 0) {
    LOG(kLogError, kSeverityError, "C_SetPIN(): empty PIN not allowed");
    return CKR_PIN_INCORRECT;
  }
  if (ulOldLen != s.pin.size() || !secret::sameBytes(pOldPin, s.pin.data(), ulOldLen)) {
    LOG(kLogError, kSeverityError, "C_SetPIN(): invalid current PIN");
    return CKR_PIN_INVALID;
  }
  if (s.containers.empty()) {
    LOG(kLogError, kSeverityError, "C_SetPIN(): failed to change PIN");
    return CKR_FUNCTION_FAILED;
  }
  ProviderRef p = container_provider(s, s.containers[0], 0);
  if (!valid(p.get())) {
    LOG(kLogError, kSeverityError, "C_SetPIN(): failed to change PIN");
    return CKR_FUNCTION_FAILED;
  }
  std::string next = pin_text(pNewPin, ulNewLen);
  const PIN_RECORD record{0, next.c_str()};
  if (!CryptSetProvParam(p->handle(), PP_CHANGE_PIN, reinterpret_cast<const BYTE*>(&record), 0)) {
    LOG(kLogError, kSeverityError, "C_SetPIN(): failed to change PIN (CPSetProvParam returns 0x%x)", GetLastError());
    wipe(next);
    return CKR_FUNCTION_FAILED;
  }
  wipe(s.pin);
  s.pin = std::move(next);
  drop_session_contexts(s);
  return CKR_OK;
}

// ---- Objects ----

EMUTOKEN1_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  ModuleData& m = module();
  std::shared_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionData* s = nullptr;
  CK_SLOT_ID id = 0;
  if (CK_RV rv = find_session("C_FindObjectsInit()", hSession, s, id)) return rv;
  // The template is read before the session changes, so a refused one leaves no half-made search.
  CK_RV refused = CKR_OK;
  std::vector<FindAttribute> copy;
  if (pTemplate == nullptr && ulCount > 0) refused = CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < ulCount && refused == CKR_OK; ++i) {
    const CK_ATTRIBUTE& a = pTemplate[i];
    if (a.pValue == nullptr && a.ulValueLen > 0) {
      refused = CKR_ARGUMENTS_BAD;
    } else if (a.ulValueLen > (1u << 16)) {
      refused = CKR_ATTRIBUTE_VALUE_INVALID;
    } else {
      const auto* bytes = static_cast<const uint8_t*>(a.pValue);
      copy.push_back(FindAttribute{a.type, std::vector<uint8_t>(bytes, bytes + (bytes ? a.ulValueLen : 0))});
    }
  }
  std::lock_guard<std::mutex> op(s->op_lock);
  // A new init ends the running search, also when its own template is refused.
  if (s->cursor >= 0) {
    LOG(kLogDebug, kSeverityWarning, "C_FindObjectsInit(): application didn't do C_FindObjectsFinal()");
    end_search(*s);
  }
  if (refused != CKR_OK) return refused;
  // Session fields change under the shared lock only from calls on that session.
  s->find_template = std::move(copy);
  s->cursor = 0;
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                     CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  ModuleData& m = module();
  std::shared_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionData* s = nullptr;
  CK_SLOT_ID id = 0;
  if (CK_RV rv = find_session("C_FindObjects()", hSession, s, id)) return rv;
  std::lock_guard<std::mutex> op(s->op_lock);
  if (s->cursor < 0) {
    LOG(kLogDebug, kSeverityWarning, "C_FindObjects(): application didn't do C_FindObjectsInit");
    return CKR_ARGUMENTS_BAD;
  }
  if (ulMaxObjectCount == 0) {
    LOG(kLogDebug, kSeverityWarning, "C_FindObjects(): ulMaxObjectCount is zero");
    return CKR_ARGUMENTS_BAD;
  }
  if (phObject == nullptr || pulObjectCount == nullptr) return CKR_ARGUMENTS_BAD;
  SlotData& slot = *m.slots[id];
  *pulObjectCount = 0;
  while (static_cast<size_t>(s->cursor) < slot.objects.size() && *pulObjectCount < ulMaxObjectCount) {
    const ObjectData* o = slot.objects[s->cursor++].get();
    if (o == nullptr || (o->kind == kPrivateKey && !slot.logged_in)) continue;
    if (match_attributes_handle(slot, *s, *o)) phObject[(*pulObjectCount)++] = o->handle;
  }
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  ModuleData& m = module();
  std::shared_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionData* s = nullptr;
  CK_SLOT_ID id = 0;
  if (CK_RV rv = find_session("C_FindObjectsFinal()", hSession, s, id)) return rv;
  std::lock_guard<std::mutex> op(s->op_lock);
  end_search(*s);
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  ModuleData& m = module();
  std::shared_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionData* s = nullptr;
  CK_SLOT_ID id = 0;
  if (CK_RV rv = find_session("C_GetAttributeValue()", hSession, s, id)) return rv;
  ObjectData* o = find_object(hObject, *s, id);
  if (o == nullptr) {
    LOG(kLogDebug, kSeverityWarning, "C_GetAttributeValue(): invalid object 0x%08lx", hObject);
    return CKR_ARGUMENTS_BAD;
  }
  if (pTemplate == nullptr && ulCount > 0) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < ulCount; ++i)
    if (CK_RV rv = attribute_value(*m.slots[id], *o, pTemplate[i])) return rv;
  return CKR_OK;
}

// ---- Vendor extensions ----

EMUTOKEN1_EXPORT CK_RV C_RegisterLogCallback(CK_VENDOR_LOG_CALLBACK callback) {
  log().set_callback(callback);
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_ReloadSlotsRequest(CK_ULONG flags) {
  ModuleData& m = module();
  std::unique_lock<std::mutex> hold(m.reload_lock);
  // Without the slot thread there is nothing to wait for.
  if (!m.thread_running) return CKR_OK;
  ++m.reload_requests;
  m.reload_cv.notify_all();
  if (flags & 1) return CKR_OK;
  const uint64_t target = m.passes_started + 1;
  ++m.reload_waiters;
  m.reload_cv.wait(hold, [&] { return m.passes_done >= target || !m.thread_running; });
  --m.reload_waiters;
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_GetTokenExtFlags(CK_SLOT_ID slotID, CK_ULONG_PTR pFlags) {
  ModuleData& m = module();
  std::shared_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slotID >= m.slots.size()) return CKR_SLOT_ID_INVALID;
  if (pFlags == nullptr) return CKR_ARGUMENTS_BAD;
  const SlotData& s = *m.slots[slotID];
  *pFlags = CKF_EXT_NO_PRESHARED_KEYS | (s.no_login ? 0x1 : 0) | (s.logged_in ? CKF_EXT_USER_LOGGED_IN : 0);
  return CKR_OK;
}

EMUTOKEN1_EXPORT CK_RV C_GetTokenParent(CK_SLOT_ID slotID, CK_SLOT_ID_PTR pParent) {
  ModuleData& m = module();
  std::shared_lock<std::shared_mutex> hold(m.slot_lock);
  if (!m.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slotID >= m.slots.size()) return CKR_SLOT_ID_INVALID;
  if (pParent == nullptr) return CKR_ARGUMENTS_BAD;
  const SlotData& s = *m.slots[slotID];
  if (s.parent < 0) return CKR_CANCEL;
  *pParent = static_cast<CK_SLOT_ID>(s.parent);
  return CKR_OK;
}
