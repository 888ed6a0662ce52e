// Holders of the CSP's handles and the container calls the token relies on.
#include "holders.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "providers.h"

namespace emutoken1 {

namespace {

constexpr DWORD kErrorBusy = 170;
constexpr char kPublicKeyOid[] = "1.1.2.3.5.8";

}  // namespace

softtoken::LogWriter& log() {
  static auto* writer = new softtoken::LogWriter("VuzaroPro");
  return *writer;
}

const char* csp_error_description(DWORD error) {
  switch (error) {
    case kErrorBusy:
      return "Ключевой контейнер с данным именем был создан иным процессом и в настоящее время не может "
             "использоваться данным поцессом.";
    case NTE_BAD_SIGNATURE:
      return "Не прошла проверка цифровой подписи DLL криптопровайдера. DLL или цифровая подпись искажены.";
    case NTE_BAD_FLAGS:
      return "Некорректное значение параметра dwFlags.";
    case NTE_NO_MEMORY:
      return "Криптопровайдер во время операции исчерпал память.";
    case NTE_EXISTS:
      return "Параметр dwFlags установлен в CRYPT_NEWKEYSET, а ключевой контейнер уже существует.";
    case NTE_BAD_KEYSET:
      return "Ключевой контейнер не был открыт или не существует.";
    case NTE_KEYSET_NOT_DEF:
      return "Ключевой контейнер не существует.";
    case NTE_KEYSET_ENTRY_BAD:
      return "Ключевой контейнер найден, но искажён.";
    case NTE_BAD_KEYSET_PARAM:
      return "Используется некорректное значение параметра pszContainer. Ошибка также может возникнуть при открытии "
             "с флагом CRYPT_SILENT и неоднозначности в выборе носителя.";
    case 0x80090022u:
      return "Операция не может быть выполнена без пользовательского интерфейса.";
    case 0x80090023u:
      return "Недостаточно места на носителе для сохранения информации.";
    case SCARD_W_REMOVED_CARD:
      return "Носитель контейнера был удалён из считывателя.";
    case 0x8010006Eu:
      return "Пользователь прервал операцию.";
    default:
      return "unknown";
  }
}

void TRef::AddRef() {
  std::lock_guard<std::mutex> hold(lock_);
  ++count_;
}

void TRef::Release() {
  bool last;
  {
    std::lock_guard<std::mutex> hold(lock_);
    last = --count_ == 0;
  }
  if (last) delete this;
}

ProviderData::ProviderData(const char* container, DWORD flags, DWORD type, uint32_t quiet) {
  const auto name = ProviderRegistry::instance().name(type);
  if (name && CryptAcquireContextA(&handle_, container, name->c_str(), type, flags)) return;
  handle_ = 0;
  error_ = name ? GetLastError() : NTE_PROV_TYPE_NOT_DEF;
  const bool hidden = error_ == SCARD_W_REMOVED_CARD ? (quiet & kQuietRemovedCard) : (quiet & kQuietOther);
  if (!hidden)
    log().write(softtoken::kLogError, softtoken::kSeverityError,
                "Failed to acquire container %s context (CPAcquireContext returns 0x%x: %s)",
                container ? container : "NULL", error_, csp_error_description(error_));
}

ProviderData::~ProviderData() {
  if (handle_) CryptReleaseContext(handle_, 0);
}

KeyData::KeyData(ProviderData* provider, HCRYPTKEY key) : provider_(provider) {
  if (provider_) provider_->AddRef();
  if (!valid(provider_)) {
    if (key) CryptDestroyKey(key);
    return;
  }
  if (key) {
    handle_ = key;
    return;
  }
  if (CryptGetUserKey(provider_->handle(), AT_KEYEXCHANGE, &handle_)) return;
  const DWORD exchange = GetLastError();
  if (CryptGetUserKey(provider_->handle(), AT_SIGNATURE, &handle_)) return;
  handle_ = 0;
  log().write(softtoken::kLogError, softtoken::kSeverityError,
              "KeyData(): CPGetUserKey() failed with error: keyexchange 0x%x, keysignature 0x%x", exchange,
              GetLastError());
}

KeyData::~KeyData() {
  if (handle_) CryptDestroyKey(handle_);
  if (provider_) provider_->Release();
}

bool login(ProviderData* provider, const std::string& pin, int busy_retries) {
  if (!valid(provider)) return false;
  const PIN_RECORD record{0, pin.c_str()};
  for (int attempt = 0;; ++attempt) {
    if (CryptSetProvParam(provider->handle(), PP_PIN, reinterpret_cast<const BYTE*>(&record), 0)) break;
    const DWORD error = GetLastError();
    if (error == kErrorBusy && attempt < busy_retries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    log().write(softtoken::kLogError, softtoken::kSeverityError,
                "login(): failed to set VADI provider parameter (CPSetProvParam returns 0x%x)", error);
    return false;
  }
  DWORD state = 0, length = sizeof state;
  if (!CryptGetProvParam(provider->handle(), PP_VERSION_EX, reinterpret_cast<BYTE*>(&state), &length, 0)) {
    log().write(softtoken::kLogError, softtoken::kSeverityError,
                "login(): failed to get VADI provider parameter (CPGetProvParam returns 0x%x)", GetLastError());
    return false;
  }
  return true;
}

bool ExportPublicKey(ProviderData* provider, KeyData* key, uint8_t* buffer, DWORD* length, const std::string& fqcn,
                     const char* caller) {
  if (length == nullptr || !valid(provider)) return false;
  if (valid(key) && CryptExportKey(key->handle(), 0, PUBLICKEYBLOB, 0, buffer, length)) return true;
  const DWORD export_error = valid(key) ? GetLastError() : NTE_BAD_KEY;
  DWORD size = 0;
  if (!CryptGetProvParam(provider->handle(), PP_ENUM_CONTAINER_EXTENSION, nullptr, &size, CRYPT_FIRST)) {
    log().write(softtoken::kLogError, softtoken::kSeverityError,
                "%s->ExportPublicKey(): CPGetProvParam(PP_ENUM_CONTAINER_EXTENSION, CRYPT_FIRST) failed with error "
                "0x%x, container fqcn: %s",
                caller, GetLastError(), fqcn.c_str());
  } else {
    // Records {u32 critical, u32 n, n bytes, OID text, NUL}; the first with the OID holds the blob.
    std::vector<uint8_t> record;
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
      DWORD n = 0;
      if (!CryptGetProvParam(provider->handle(), PP_ENUM_CONTAINER_EXTENSION, nullptr, &n, flags)) break;
      record.assign(n, 0);
      if (!CryptGetProvParam(provider->handle(), PP_ENUM_CONTAINER_EXTENSION, record.data(), &n, flags)) break;
      if (n < 9) continue;
      uint32_t data_length;
      std::memcpy(&data_length, record.data() + 4, 4);
      if (data_length > n - 9) continue;
      const char* oid = reinterpret_cast<const char*>(record.data() + 8 + data_length);
      if (strnlen(oid, n - 8 - data_length) != sizeof kPublicKeyOid - 1 || std::strcmp(oid, kPublicKeyOid) != 0)
        continue;
      const bool fits = buffer == nullptr || *length >= data_length;
      if (buffer != nullptr && fits) std::memcpy(buffer, record.data() + 8, data_length);
      *length = data_length;
      if (fits) return true;
      break;
    }
  }
  log().write(softtoken::kLogError, softtoken::kSeverityError,
              "%s->ExportPublicKey(): CPExportKey failed with error 0x%x, container fqcn: %s", caller, export_error,
              fqcn.c_str());
  return false;
}

void add_pubkey_to_prov_extension(ProviderData* provider, KeyData* key) {
  if (!valid(provider) || !valid(key)) return;
  DWORD size = 0;
  if (!CryptExportKey(key->handle(), 0, PUBLICKEYBLOB, 0, nullptr, &size)) {
    log().write(softtoken::kLogError, softtoken::kSeverityError,
                "add_pubkey_to_prov_extension(): failed to get VADI key length (CPExportKey returns 0x%x)",
                GetLastError());
    return;
  }
  std::vector<uint8_t> blob(size);
  if (!CryptExportKey(key->handle(), 0, PUBLICKEYBLOB, 0, blob.data(), &size)) {
    log().write(softtoken::kLogError, softtoken::kSeverityError,
                "add_pubkey_to_prov_extension(): failed to export VADI key (CPExportKey returns 0x%x)", GetLastError());
    return;
  }
  const CONTAINER_EXTENSION record{kPublicKeyOid, 0, {size, blob.data()}};
  if (!CryptSetProvParam(provider->handle(), PP_CONTAINER_EXTENSION, reinterpret_cast<const BYTE*>(&record), 0))
    log().write(softtoken::kLogError, softtoken::kSeverityError,
                "add_pubkey_to_prov_extension(): failed to set VADI provider parameter (CPSetProvParam returns 0x%x)",
                GetLastError());
}

bool container_id(ProviderData* provider, std::vector<uint8_t>& out) {
  if (!valid(provider)) return false;
  DWORD error = 0;
  for (const DWORD param :
       {static_cast<DWORD>(PP_FQCN), static_cast<DWORD>(PP_UNIQUE_CONTAINER), static_cast<DWORD>(PP_CONTAINER)}) {
    uint8_t name[260];
    DWORD n = sizeof name;
    if (CryptGetProvParam(provider->handle(), param, name, &n, 0)) {
      out.assign(name, name + n);
      return true;
    }
    error = GetLastError();
  }
  log().write(softtoken::kLogError, softtoken::kSeverityError,
              "set_id_attr(): failed to get VADI container name (CPGetProvParam returns 0x%x)", error);
  return false;
}

}  // namespace emutoken1
