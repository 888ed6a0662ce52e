// The key container file "csp_storage.pfx": a 36-byte header with the login-failure counters, the
// user part and the security officer's part (each a PFX) and the certificate index behind them; and
// its crash-safe storage in one folder.
//
// Storage: every change is written to "csp_storage.pfx.copy", synced, the previous container is kept as
// "csp_storage.pfx.bak" (hard link, else a copy) and the copy is renamed over the container in one
// atomic step, then the folder is synced. Loading recovers from ".bak" when the container is missing
// or invalid; a damaged container is moved aside ("csp_storage.pfx.damaged-<time>"), never
// overwritten. Loads, changes and saves run under an flock of "csp_storage.pfx.lock" and re-read the
// file under it, so processes sharing the folder lose no update.
#pragma once

#include <cipherkit/der.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace cipherkit {

inline constexpr uint32_t kContainerMagic = 0xFEEDBEE8u;
inline constexpr uint32_t kContainerMagicOld = 0xFEEDBEE7u;  // accepted when read
inline constexpr size_t kContainerHeaderSize = 36;

inline constexpr char kContainerFile[] = "csp_storage.pfx";
inline constexpr char kContainerCopy[] = "csp_storage.pfx.copy";
inline constexpr char kContainerBackup[] = "csp_storage.pfx.bak";
inline constexpr char kContainerLockFile[] = "csp_storage.pfx.lock";

struct GPContainerHeader {
  uint32_t magic = kContainerMagic;
  uint32_t len1 = 0;  // user part, 0 = absent
  uint32_t len2 = 0;  // security officer's part
  uint32_t user_failures = 0;
  int64_t user_last_failure = 0;
  uint32_t so_failures = 0;
  int64_t so_last_failure = 0;
};

// Header bytes (little-endian). parse needs at least 36 bytes and checks nothing else.
bool container_header_parse(const uint8_t* data, size_t length, GPContainerHeader& out);
void container_header_write(const GPContainerHeader& header, uint8_t out[kContainerHeaderSize]);

struct GPCertIndexEntry {
  uint64_t key_id = 0;
  asn_bytes certificate;
};
// Reads entries until fewer than 12 bytes remain; an entry whose length runs past the end stops the
// reading (the entries before it stay).
std::vector<GPCertIndexEntry> cert_index_parse(const uint8_t* data, size_t length);
asn_bytes cert_index_write(const std::vector<GPCertIndexEntry>& entries);

// A container split into its pieces. An empty user part is an absent one.
struct GPContainerContents {
  GPContainerHeader header;
  asn_bytes user;
  asn_bytes so;
  asn_bytes index;
  ~GPContainerContents();
};

// Splits a file: size, magic and part lengths only.
bool container_split(const asn_bytes& file, GPContainerContents& out);
// The file bytes; len1 and len2 are taken from the parts.
asn_bytes container_join(const GPContainerContents& contents);
// The validation of a loaded file: layout, and both parts readable as PFX structures without a key
// (the security officer's part must be present).
bool container_is_valid(const asn_bytes& file);

// The files of one container folder.
class ContainerStore {
public:
  explicit ContainerStore(std::string folder);
  ContainerStore(const ContainerStore&) = delete;
  ContainerStore& operator=(const ContainerStore&) = delete;

  const std::string& folder() const { return folder_; }
  std::string path(const char* name) const;

  // Exclusive use of the container across threads and processes for one load-modify-save cycle.
  class Hold {
  public:
    explicit Hold(ContainerStore& store);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    bool ok() const { return fd_ >= 0; }

  private:
    std::unique_lock<std::mutex> guard_;
    int fd_ = -1;
  };

  // Produces the bytes of a new default container.
  using DefaultMaker = std::function<bool(asn_bytes& file)>;

  // Under a Hold: the current container, read from its file. A missing container (no such file) or one
  // read whole and found invalid is recovered from ".bak", else replaced by make_default's (an invalid one
  // is first moved aside). Any other failure to read the container or ".bak" returns false and touches
  // nothing. False when nothing usable can be had.
  bool load(const Hold& hold, GPContainerContents& out, const DefaultMaker& make_default);
  // Under a Hold: commits a new version (see the header comment). False leaves the container as it was.
  bool save(const Hold& hold, const GPContainerContents& contents);
  // Under a Hold: commits a version under a new passphrase (or a reset container) and drops ".bak": the previous
  // version opens with the old passphrase, and a damaged container would bring it back.
  bool save_rekeyed(const Hold& hold, const GPContainerContents& contents);
  // The first 36 bytes of the container as they are, without validation or hold.
  bool read_header(GPContainerHeader& out) const;

private:
  bool commit(const asn_bytes& file, bool keep_backup);
  bool commit_contents(const GPContainerContents& contents, bool keep_backup);
  bool install(const asn_bytes& file);

  std::string folder_;
  std::mutex mutex_;
};

// The container folder of this process: the saved generator state's folder for GPInit mode 2, else
// "<user data folder>/ORMEK+/Common" (created 0700). Empty when no absolute folder can be found, so
// that no container is ever made relative to the current directory.
std::string gp_storage_folder();
// The file of the given name in that folder; empty when the folder is unknown.
std::string gp_storage_path(const char* name);
// The process-wide store of that folder, or null when the folder is unknown.
ContainerStore* gp_container_store();

}  // namespace cipherkit
