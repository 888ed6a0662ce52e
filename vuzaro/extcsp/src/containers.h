// Readers and key containers of the layer. A reader is a folder named in the settings; its kind comes from its
// name. A container is one file in the reader's folder holding the key pair as cipherkit's password-protected
// PKCS#8 under the container's PIN, the public key, the certificate and the container extensions; every write
// goes to a private temporary file that is renamed into place, so a crash leaves the old or the new file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <extcsp/extcsp.h>

// cipherkit's handles, declared here: its header's names collide with the Crypt* parameter macros.
typedef struct GPProvider* GPProvHandle;
typedef struct GPKeyHandle GPKeyHandle;

namespace extcsp {

// Error codes of container storage (besides those of extcsp.h).
inline constexpr DWORD kErrorBusy = 170;                  // ERROR_BUSY
inline constexpr DWORD kNteExists = 0x8009000Fu;          // NTE_EXISTS
inline constexpr DWORD kNteKeysetEntryBad = 0x8009001Au;  // NTE_KEYSET_ENTRY_BAD
inline constexpr DWORD kNteBadKeysetParam = 0x8009001Fu;  // NTE_BAD_KEYSET_PARAM
inline constexpr DWORD kNteStorageFull = 0x80090023u;     // NTE_TOKEN_KEYSET_STORAGE_FULL
inline constexpr DWORD kScardRemovedCard = 0x80100069u;   // SCARD_W_REMOVED_CARD
inline constexpr DWORD kScardWrongChv = 0x8010006Bu;      // SCARD_W_WRONG_CHV

enum class ReaderKind : uint32_t { Registry = 0, HdImage = 1, SmartCard = 2, Fat12 = 3, Flash = 4 };

// The kind of a reader or unique container name, from its start without regard to case.
ReaderKind reader_kind(std::string_view name);
bool reader_removable(ReaderKind kind);
bool reader_has_keygen(ReaderKind kind);

struct Reader {
  std::string name;
  std::string folder;  // absolute, no trailing slash
  ReaderKind kind = ReaderKind::SmartCard;
};

// The readers of the settings: the REG_SZ values of the key <parameters>\ExtCsp\Readers, each a reader name
// and its folder. Values that are not absolute folders are passed over.
std::vector<Reader> configured_readers();

struct ContainerExtension {
  std::string oid;
  uint32_t critical = 0;
  std::vector<uint8_t> data;
};

struct ContainerFile {
  uint32_t key_spec = 0;            // AT_KEYEXCHANGE (1) or AT_SIGNATURE (2); 0 while the container has no pair
  std::vector<uint8_t> pkcs8;       // the pair under the PIN
  std::vector<uint8_t> public_key;  // X then Y, big-endian, as cipherkit reads KP_public
  // The parameter-set OID an imported pair came with: several OIDs name one curve, and the point tells only the
  // curve. Empty for a generated pair.
  std::string param_set;
  std::vector<uint8_t> certificate;
  std::vector<ContainerExtension> extensions;
  // Without a pair the PIN is proved by this value: HMAC-Streebog-256 under the PIN of the salt.
  std::vector<uint8_t> pin_salt;
  std::vector<uint8_t> pin_check;
};

inline constexpr size_t kMaxContainerFile = 1u << 20;

std::vector<uint8_t> encode_container(const ContainerFile& file);
// Strict: a truncated, oversized or unknown record, or a repeated single field, fails.
bool decode_container(const uint8_t* data, size_t length, ContainerFile& out);

// Container names are one path element: 1 to 255 bytes of UTF-8 without '/', NUL or control characters, not
// starting with '.'.
bool valid_container_name(std::string_view name);

// Each returns 0 on success or the error code for the caller's last error. A container whose file another
// process holds with an exclusive flock() is busy: ERROR_BUSY, at once.
// A removable reader whose folder is absent has no medium: SCARD_W_REMOVED_CARD.
DWORD reader_present(const Reader& reader);
DWORD list_containers(const Reader& reader, std::vector<std::string>& names);
DWORD load_container(const Reader& reader, std::string_view name, ContainerFile& out);
// Creating fails with NTE_EXISTS when a container of that name exists.
DWORD create_container(const Reader& reader, std::string_view name, const ContainerFile& file);
DWORD save_container(const Reader& reader, std::string_view name, const ContainerFile& file);
DWORD delete_container(const Reader& reader, std::string_view name);

// The PIN: a new container gets a check value; `check_pin` proves a PIN against the pair or the check value
// (SCARD_W_WRONG_CHV when it does not fit).
DWORD set_pin(ContainerFile& file, std::string_view pin);
DWORD check_pin(const ContainerFile& file, std::string_view pin);

// The pair of a container: sealed under the PIN (with its public key), opened back as a cipherkit key.
DWORD seal_pair(ContainerFile& file, GPKeyHandle* pair, uint32_t key_spec, std::string_view pin);
DWORD open_pair(const ContainerFile& file, std::string_view pin, GPKeyHandle** out);
// A new pair of `alg` (cipherkit's GP_KEYPAIR_GOST2001 (1), _2012_256 (2) or _2012_512 (3)) held by the layer's
// engine provider.
DWORD generate_pair(int32_t alg, GPKeyHandle** out);
// A pair of a known private key: cipherkit's curve index (3 or 5 for 256 bits, 6 or 8 for 512), the scalar
// little-endian and the public point big-endian x || y.
DWORD import_pair(uint32_t curve, const uint8_t* d_le, uint32_t scalar, const uint8_t* q_be, GPKeyHandle** out);
// A PIN change re-seals the pair (or the check value) under the new PIN after proving the old one.
DWORD change_pin(ContainerFile& file, std::string_view old_pin, std::string_view new_pin);

GPProvHandle engine_provider();
void destroy_pair(GPKeyHandle* key);
// Serialises use of the engine provider and of the keys made on it.
std::mutex& engine_lock();

// Acquire flags of container contexts.
inline constexpr DWORD kNewKeyset = 0x8;
inline constexpr DWORD kDeleteKeyset = 0x10;
inline constexpr DWORD kMachineKeyset = 0x20;

// An opened container: its reader and name, its file as last read or written, and the PIN once proved.
struct ContainerContext {
  std::mutex lock;
  Reader reader;
  std::string name;
  bool machine = false;
  bool logged_in = false;
  std::string pin;
  ContainerFile file;
  // The private key opened under the PIN, kept while the file's envelope stays the one it came from.
  std::shared_ptr<GPKeyHandle> opened;
  std::vector<uint8_t> opened_from;

  ~ContainerContext();
  std::string fqcn() const { return "\\\\.\\" + reader.name + "\\" + name; }
  std::string unique_name() const { return reader.name + "\\" + name; }
  void clear_pin();
};

// The readers of one scope: those of the settings, and REGISTRY in the machine's variable-data folder or the
// user's data folder when the settings name none.
std::vector<Reader> scope_readers(bool machine);
// Opens (CRYPT_NEWKEYSET: creates; CRYPT_DELETEKEYSET: deletes, `out` stays empty) the container named
// "\\.\READER\name" or "name" (looked for in every reader; created in the first reader with key generation).
DWORD open_container(const char* container, DWORD flags, std::shared_ptr<ContainerContext>& out);
// Presents a PIN: proves it, or sets it on a container that has none yet.
DWORD present_pin(ContainerContext& c, std::string_view pin);

// Signatures by a sealed pair over a hash value (32 or 64 bytes), and their check under a public key (X then Y
// big-endian, 64 or 128 bytes) on a curve of the layer's index: those cipherkit's pairs take (0 and 3, one curve
// under two names; 5, 6 and 8).
DWORD sign_value(GPKeyHandle* key, const uint8_t* value, uint32_t value_length, uint8_t* signature,
                 uint32_t* signature_length);
bool verify_curve(uint32_t curve);
DWORD verify_value(uint32_t curve, const uint8_t* public_be, uint32_t public_length, const uint8_t* value,
                   uint32_t value_length, const uint8_t* signature, uint32_t signature_length);

}  // namespace extcsp
