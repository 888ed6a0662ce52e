// Holders of the CSP's provider and key handles, shared by reference count, and the calls on a container that
// the token relies on: PIN login, the public key (with its copy in a container extension) and identifiers.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <extcsp/extcsp.h>
#include <softtoken/log_writer.h>

namespace emutoken1 {

// The module's log.
softtoken::LogWriter& log();

// The text logged with a failed open of a context.
const char* csp_error_description(DWORD error);

// Reference-counted base: 1 at creation; the holder deletes itself at its last Release. Null is allowed
// everywhere and counts as invalid.
class TRef {
public:
  TRef() = default;
  TRef(const TRef&) = delete;
  TRef& operator=(const TRef&) = delete;
  void AddRef();
  void Release();

protected:
  virtual ~TRef() = default;

private:
  std::mutex lock_;
  int32_t count_ = 1;
};

// Quiet bits of ProviderData: 1 hides a removed card, 2 every other failure.
inline constexpr uint32_t kQuietRemovedCard = 1;
inline constexpr uint32_t kQuietOther = 2;

class ProviderData : public TRef {
public:
  // Opens a context on the container (null: none) with the registry's name for the type.
  ProviderData(const char* container, DWORD flags, DWORD type, uint32_t quiet);
  HCRYPTPROV handle() const { return handle_; }
  DWORD error() const { return error_; }

protected:
  ~ProviderData() override;

private:
  HCRYPTPROV handle_ = 0;
  DWORD error_ = 0;
};

inline bool valid(const ProviderData* p) { return p != nullptr && p->handle() != 0; }

class KeyData : public TRef {
public:
  // Takes a reference to the provider. Without a key handle the container's user key is fetched (the exchange
  // key, else the signature key); a handle given with an invalid provider is dropped.
  KeyData(ProviderData* provider, HCRYPTKEY key);
  HCRYPTKEY handle() const { return handle_; }
  ProviderData* provider() const { return provider_; }
  // Serialises queries and signing on this key.
  std::mutex& key_lock() { return key_lock_; }

protected:
  ~KeyData() override;

private:
  ProviderData* provider_;
  HCRYPTKEY handle_ = 0;
  std::mutex key_lock_;
};

inline bool valid(const KeyData* k) { return k != nullptr && k->handle() != 0; }

// Presents the PIN (retrying while the container is busy, at most `busy_retries` times 100 ms apart) and proves
// the login by reading it back.
bool login(ProviderData* provider, const std::string& pin, int busy_retries = 50);

// The key's PUBLICKEYBLOB; when the CSP refuses it, the copy in the container extension "1.1.2.3.5.8". A null
// buffer asks the length.
bool ExportPublicKey(ProviderData* provider, KeyData* key, uint8_t* buffer, DWORD* length, const std::string& fqcn,
                     const char* caller);
// Keeps the key's PUBLICKEYBLOB in the container extension "1.1.2.3.5.8"; failures are logged only.
void add_pubkey_to_prov_extension(ProviderData* provider, KeyData* key);

// The container's name as an identifier: PP_FQCN, else PP_UNIQUE_CONTAINER, else PP_CONTAINER (260 bytes).
bool container_id(ProviderData* provider, std::vector<uint8_t>& out);

}  // namespace emutoken1
