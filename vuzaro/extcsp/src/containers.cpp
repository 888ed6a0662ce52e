// Readers and key containers: the file format, crash-safe storage and the pair under the PIN.
#include <cipherkit/gp.h>

#include "containers.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirmap/dirmap.h>
#include <registry/registry.h>
#include <wire/bytes.h>

#include "primitives.h"

namespace extcsp {

// One mutex for the whole process, built on first use. seal_pair, open_pair, generate_pair,
// import_pair, sign_value and verify_value hold it around their cipherkit calls. It is not
// recursive, so none of these may call another while holding it; change_pin, for example, calls
// open_pair and seal_pair one after the other without the lock.
std::mutex& engine_lock() {
  static std::mutex m;
  return m;
}

namespace {

// Only `text` is folded to upper case, so `prefix` has to be given in upper case: "hdimage0"
// matches "HDIMAGE", but nothing would ever match "hdimage".
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Records of the file: a tag byte, a 32-bit little-endian length and the bytes.
enum Tag : uint8_t {
  // The values are part of the stored format and cannot be renumbered. The decoder uses a tag as a
  // bit number in a 32-bit mask and takes kParamSet as the highest known tag, so a new tag must
  // stay below 32 and move that bound.
  kKeySpec = 1,
  kPkcs8 = 2,
  kPublic = 3,
  kCertificate = 4,
  kExtension = 5,
  kPinSalt = 6,
  kPinCheck = 7,
  kParamSet = 8,
  kDigest = 0xFF,  // the last record: Streebog-256 of everything before it
};
const uint8_t kMagic[8] = {'X', 'C', 'S', 'P', 'C', 'N', 'T', 1};

// A record takes 5 bytes more than its data: the 4-byte key spec becomes 01, 04 00 00 00 and the
// value, 9 bytes in all.
void put_record(std::vector<uint8_t>& out, uint8_t tag, const uint8_t* data, size_t length) {
  out.push_back(tag);
  wire::Writer(out).u32le(static_cast<uint32_t>(length));
  out.insert(out.end(), data, data + length);
}
// An empty field is stored as no record at all, because the decoder refuses a record of length 0.
void put_record(std::vector<uint8_t>& out, uint8_t tag, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) put_record(out, tag, bytes.data(), bytes.size());
}

// Digits in groups parted by single dots. A dot needs a digit before it and the text must end in a
// digit, so "1.2.643" passes while ".1", "1..2" and "1." fail.
bool valid_oid_text(std::string_view oid) {
  if (oid.empty() || oid.size() > 128) return false;
  bool digit_before = false;
  for (char c : oid) {
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == '.' && digit_before) {
      digit_before = false;
    } else {
      return false;
    }
  }
  return digit_before;
}

// A plain join: the name must have passed valid_container_name first, or a '/' in it could lead
// out of the folder.
std::string path_of(const Reader& reader, std::string_view name) { return reader.folder + "/" + std::string(name); }

// Tells a medium that is gone from a container that is not there: a removable reader without its
// folder gives the removed-card code, all else "no such keyset".
DWORD missing_code(const Reader& reader) {
  struct stat st;
  if (reader_removable(reader.kind) && (stat(reader.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
    return kScardRemovedCard;
  return NTE_KEYSET_NOT_DEF;
}

// write() may take fewer bytes than asked, so the loop goes on from `done`; an interrupted call is
// repeated, and a result of 0 counts as failure rather than looping for ever.
bool write_all(int fd, const uint8_t* data, size_t n) {
  for (size_t done = 0; done < n;) {
    const ssize_t r = write(fd, data + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// A new, replaced or removed name survives a power loss only once the folder itself is synced, so
// this runs after link, rename or unlink. The change is already made by then, and a failure here
// is not reported.
void sync_folder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Writes the bytes to a private temporary file of the folder; its name in `temp`.
DWORD write_temp(const Reader& reader, const std::vector<uint8_t>& bytes, std::string& temp) {
  // The temporary file lies in the reader's own folder because link and rename do not cross file
  // systems. Its leading dot makes valid_container_name refuse it, so a leftover is neither listed
  // nor opened as a container.
  temp = reader.folder + "/.tmp-XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    temp.clear();
    if (errno == ENOENT || errno == ENOTDIR) return missing_code(reader);
    return errno == ENOSPC || errno == EDQUOT ? kNteStorageFull : NTE_FAIL;
  }
  // The data reaches the disk before the caller gives the file its final name; otherwise a crash
  // could leave that name on a file with missing contents.
  const bool ok = fchmod(fd, 0600) == 0 && write_all(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
  // close and unlink may overwrite errno, so the cause is kept before either runs.
  const int saved = errno;
  close(fd);
  if (!ok) {
    unlink(temp.c_str());
    temp.clear();
    return saved == ENOSPC || saved == EDQUOT ? kNteStorageFull : NTE_FAIL;
  }
  return 0;
}

// The buffer holds the largest key, two coordinates of 64 bytes. The bytes are kept in the order
// cipherkit returns them, which restore_public reads as big-endian.
DWORD read_public(GPKeyHandle* key, std::vector<uint8_t>& out) {
  uint8_t xy[128];
  uint32_t n = sizeof xy;
  if (GPGetKeyParam(key, KP_public, xy, &n) != GP_OK || n == 0 || n > sizeof xy) return NTE_BAD_KEY;
  out.assign(xy, xy + n);
  return 0;
}

// An imported pair gets the public key kept beside it; a signature that verifies under it proves that the
// private key is the one sealed (and so that the PIN was right).
bool restore_public(GPProvHandle provider, GPKeyHandle* key, const std::vector<uint8_t>& public_be) {
  const size_t half = public_be.size() / 2;
  if (half != 32 && half != 64) return false;
  uint8_t le[128];
  for (size_t i = 0; i < half; ++i) {
    // Each coordinate is reversed by itself and x stays first: with half = 32, le[0] is
    // public_be[31] and le[32] is public_be[63].
    le[i] = public_be[half - 1 - i];
    le[half + i] = public_be[2 * half - 1 - i];
  }
  GPBlob blob{le, static_cast<uint32_t>(2 * half)};
  if (GPSetKeyParam(key, KP_public, &blob) != GP_OK) return false;
  // The key names its own hash algorithm, so the probe's digest fits the key whichever size it
  // has.
  uint32_t hash_alg = 0, n = sizeof hash_alg;
  if (GPGetKeyParam(key, KP_hashalg, &hash_alg, &n) != GP_OK) return false;
  GPHashHandle h = nullptr;
  if (GPCreateHash(provider, hash_alg, nullptr, &h) != GP_OK) return false;
  static const uint8_t probe[] = "container key check";
  uint8_t signature[128];
  uint32_t signature_length = sizeof signature;
  // Signing uses the private half from the envelope and verifying the public half just set, so the
  // two agree only when both belong to one pair.
  const bool ok = GPHashData(h, probe, sizeof probe) == GP_OK &&
                  GPSignHash(h, key, signature, &signature_length) == GP_OK &&
                  GPVerifySignature(h, key, signature, signature_length) == GP_OK;
  GPDestroyHash(h);
  return ok;
}

// set_pin and check_pin both come through here; the results compare equal only with the same salt,
// which is why the salt is stored beside the value.
void pin_value(std::string_view pin, const std::vector<uint8_t>& salt, uint8_t out[32]) {
  hmac_streebog(256, reinterpret_cast<const uint8_t*>(pin.data()), static_cast<uint32_t>(pin.size()), salt.data(),
                salt.size(), out);
}

}  // namespace

// Only the start of the name counts, so "FLASH_1" is a Flash reader. A name with no known prefix
// falls to SmartCard, which counts as removable and without key generation.
ReaderKind reader_kind(std::string_view name) {
  if (starts_with_nocase(name, "HDIMAGE")) return ReaderKind::HdImage;
  if (starts_with_nocase(name, "REGISTRY")) return ReaderKind::Registry;
  if (starts_with_nocase(name, "FAT12")) return ReaderKind::Fat12;
  if (starts_with_nocase(name, "FLASH")) return ReaderKind::Flash;
  return ReaderKind::SmartCard;
}

bool reader_removable(ReaderKind kind) {
  return kind == ReaderKind::SmartCard || kind == ReaderKind::Fat12 || kind == ReaderKind::Flash;
}

bool reader_has_keygen(ReaderKind kind) { return kind != ReaderKind::SmartCard; }

// Readers come back in the order the store lists them, which matters since open_container searches
// in that order. A store that does not load gives an empty list, and a bad entry is skipped
// without spoiling the rest.
std::vector<Reader> configured_readers() {
  std::vector<Reader> readers;
  registry::Store store(registry::defaultPath());
  std::string error;
  if (!store.load(&error)) return readers;
  const std::string key = std::string(regKeyAgentParams()) + "\\ExtCsp\\Readers";
  for (const registry::Value& v : store.values(key)) {
    if (v.type != registry::REG_SZ || v.name.empty() || v.name.size() > 255) continue;
    // The name is one part of a "\\.\reader\container" path, so a backslash inside it would make
    // open_container split the path in the wrong place.
    if (v.name.find_first_of("\\/", 0) != std::string::npos || v.name.find('\0') != std::string::npos) continue;
    // String data may carry its terminating zeros; they are cut first, then trailing slashes,
    // though a lone "/" stays. Only an absolute path without inner zeros is accepted after that.
    std::string folder = v.data;
    while (!folder.empty() && folder.back() == '\0') folder.pop_back();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty() || folder[0] != '/' || folder.find('\0') != std::string::npos) continue;
    readers.push_back(Reader{v.name, folder, reader_kind(v.name)});
  }
  return readers;
}

// Writes the magic, the records of the fields that are set and the digest record last. A container
// with nothing in it is 8 + 5 + 32 = 45 bytes, which is also the least decode_container accepts.
std::vector<uint8_t> encode_container(const ContainerFile& file) {
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  // A key spec of 0 means there is no pair; the decoder takes only 1 or 2, so 0 must not be
  // written.
  if (file.key_spec != 0) {
    uint8_t spec[4];
    wire::store_le32(spec, file.key_spec);
    put_record(out, kKeySpec, spec, sizeof spec);
  }
  put_record(out, kPkcs8, file.pkcs8);
  put_record(out, kPublic, file.public_key);
  put_record(out, kCertificate, file.certificate);
  put_record(out, kPinSalt, file.pin_salt);
  put_record(out, kPinCheck, file.pin_check);
  if (!file.param_set.empty())
    put_record(out, kParamSet, reinterpret_cast<const uint8_t*>(file.param_set.data()), file.param_set.size());
  for (const ContainerExtension& e : file.extensions) {
    // The body is the critical flag, the OID length, the OID text and the data. With the OID
    // "1.2.3" and 10 bytes of data it is 4 + 4 + 5 + 10 = 23 bytes, and the record 28.
    std::vector<uint8_t> body;
    wire::Writer w(body);
    w.u32le(e.critical);
    w.u32le(static_cast<uint32_t>(e.oid.size()));
    w.bytes(e.oid);
    body.insert(body.end(), e.data.begin(), e.data.end());
    put_record(out, kExtension, body);
  }
  uint8_t digest[32];
  // The digest is taken before its own record is appended, so that record's tag and length are not
  // covered; the decoder compares those two directly.
  streebog(256, out.data(), out.size(), digest);
  put_record(out, kDigest, digest, sizeof digest);
  return out;
}

// `out` is cleared at the start and filled as records are read, so after a false result it may
// hold part of a file and must not be used.
bool decode_container(const uint8_t* data, size_t length, ContainerFile& out) {
  out = ContainerFile{};
  if (data == nullptr || length < sizeof kMagic || length > kMaxContainerFile) return false;
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0) return false;
  // A torn or damaged file fails here, before any record is read.
  constexpr size_t kTrailer = 5 + 32;
  if (length < sizeof kMagic + kTrailer) return false;
  const uint8_t* trailer = data + length - kTrailer;
  if (trailer[0] != kDigest || wire::load_le32(trailer + 1) != 32) return false;
  uint8_t digest[32];
  streebog(256, data, length - kTrailer, digest);
  if (!equal_bytes(digest, trailer + 5, 32)) return false;
  // From here `length` ends before the digest record, so the loop never meets it; a tag of 0xFF
  // among the other records is refused as unknown.
  length -= kTrailer;
  uint32_t seen = 0;
  for (size_t at = sizeof kMagic; at < length;) {
    // The checks compare with the bytes that are left, `length - at`, which cannot go below zero
    // because `at` never passes `length`. A sum of `at` and `n` could wrap where size_t has 32
    // bits.
    if (length - at < 5) return false;
    const uint8_t tag = data[at];
    const uint32_t n = wire::load_le32(data + at + 1);
    at += 5;
    if (n == 0 || n > length - at) return false;
    const uint8_t* body = data + at;
    at += n;
    if (tag != kExtension) {
      // Each tag but kExtension may come once: a second kPkcs8 finds bit 2 of `seen` already set.
      // The range test must stand before the shift, as shifting by 32 or more is undefined.
      if (tag == 0 || tag > kParamSet || (seen & (1u << tag))) return false;
      seen |= 1u << tag;
    }
    switch (tag) {
      case kKeySpec:
        if (n != 4) return false;
        out.key_spec = wire::load_le32(body);
        if (out.key_spec != 1 && out.key_spec != 2) return false;
        break;
      case kPkcs8:
        out.pkcs8.assign(body, body + n);
        break;
      case kPublic:
        // Two coordinates of 32 or of 64 bytes, the only sizes restore_public takes.
        if (n != 64 && n != 128) return false;
        out.public_key.assign(body, body + n);
        break;
      case kCertificate:
        out.certificate.assign(body, body + n);
        break;
      case kPinSalt:
        if (n != 16) return false;
        out.pin_salt.assign(body, body + n);
        break;
      case kPinCheck:
        if (n != 32) return false;
        out.pin_check.assign(body, body + n);
        break;
      case kParamSet:
        out.param_set.assign(reinterpret_cast<const char*>(body), n);
        if (n > 64 || !valid_oid_text(out.param_set)) return false;
        break;
      case kExtension: {
        if (n < 8) return false;
        ContainerExtension e;
        e.critical = wire::load_le32(body);
        const uint32_t oid_length = wire::load_le32(body + 4);
        // The test for n < 8 above keeps n - 8 from wrapping. For a body of 23 bytes the OID may
        // claim at most 15; what follows it is the data, which may be empty.
        if (oid_length > n - 8) return false;
        e.oid.assign(reinterpret_cast<const char*>(body + 8), oid_length);
        if (!valid_oid_text(e.oid)) return false;
        e.data.assign(body + 8 + oid_length, body + n);
        out.extensions.push_back(std::move(e));
        break;
      }
      default:
        return false;
    }
  }
  // A pair comes with its public key and its kind; a container without a pair may not have its PIN yet.
  const bool pair = !out.pkcs8.empty();
  // Envelope, public key and key spec are present together or absent together; a file with only
  // one or two of them is refused.
  if (pair != !out.public_key.empty() || pair != (out.key_spec != 0)) return false;
  // check_pin computes with the salt whenever a check value exists, so one without the other is no
  // valid state.
  if (out.pin_salt.empty() != out.pin_check.empty()) return false;
  return true;
}

// Refusing a leading dot shuts out ".", ".." and the temporary files, and refusing '/' keeps the
// name inside the folder. A backslash passes here; open_container rejects it itself.
bool valid_container_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  // The char must be unsigned: where char is signed, bytes from 0x80 up would be negative, fall
  // below 0x20 and rule out UTF-8 names.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/') return false;
  return true;
}

DWORD reader_present(const Reader& reader) {
  struct stat st;
  if (stat(reader.folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return reader_removable(reader.kind) ? kScardRemovedCard : NTE_KEYSET_NOT_DEF;
}

DWORD list_containers(const Reader& reader, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = opendir(reader.folder.c_str());
  if (dir == nullptr) return reader_present(reader) != 0 ? reader_present(reader) : NTE_FAIL;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (!valid_container_name(name)) continue;
    struct stat st;
    // Links, folders and other special files are left out without following them, in line with
    // load_container, which does not open a link either.
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    names.emplace_back(name);
  }
  closedir(dir);
  // readdir gives names in no fixed order; sorting makes the list the same from call to call.
  std::sort(names.begin(), names.end());
  return 0;
}

namespace {

// Writers replace the file only when no other process holds it.
DWORD check_not_busy(const std::string& path) {
  // The probe asks for an exclusive lock without waiting, which fails while another holder has
  // even the shared lock of load_container. A file that cannot be opened counts as not busy; the
  // caller's next step on the path then reports the error.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return busy ? kErrorBusy : 0;
}

}  // namespace

DWORD load_container(const Reader& reader, std::string_view name, ContainerFile& out) {
  if (!valid_container_name(name)) return kNteBadKeysetParam;
  // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from hanging on a pipe put in the
  // file's place; the fstat below then rejects whatever is no regular file.
  const int fd = open(path_of(reader, name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? missing_code(reader) : kNteKeysetEntryBad;
  // Shared, so several readers can load at once; an exclusive holder gives the busy code
  // immediately instead of a wait.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    const int saved = errno;
    close(fd);
    return saved == EWOULDBLOCK ? kErrorBusy : NTE_FAIL;
  }
  struct stat st;
  // The open descriptor is examined, not the path, so the file checked is the file read. The size
  // is bounded before memory is taken for it.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxContainerFile) {
    close(fd);
    return kNteKeysetEntryBad;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t r = read(fd, bytes.data() + done, bytes.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  close(fd);
  // If the file ended earlier than its size promised, `done` falls short and the container is
  // reported as bad without being decoded.
  const bool ok = done == bytes.size() && decode_container(bytes.data(), bytes.size(), out);
  // The raw bytes hold the key envelope and the PIN check, so they are wiped whether decoding
  // worked or not.
  wipe(bytes.data(), bytes.size());
  return ok ? 0 : kNteKeysetEntryBad;
}

DWORD create_container(const Reader& reader, std::string_view name, const ContainerFile& file) {
  if (!valid_container_name(name)) return kNteBadKeysetParam;
  std::string temp;
  if (const DWORD rc = write_temp(reader, encode_container(file), temp)) return rc;
  // link() does not replace: of two creators of one name, one gets NTE_EXISTS.
  const int linked = link(temp.c_str(), path_of(reader, name).c_str());
  const int saved = errno;
  // The temporary name goes in both cases; after a successful link the data lives on under the
  // container's name.
  unlink(temp.c_str());
  if (linked != 0) return saved == EEXIST ? kNteExists : NTE_FAIL;
  sync_folder(reader.folder);
  return 0;
}

DWORD save_container(const Reader& reader, std::string_view name, const ContainerFile& file) {
  if (!valid_container_name(name)) return kNteBadKeysetParam;
  struct stat st;
  // Saving only replaces: a name that is not there is reported as missing, not created.
  if (fstatat(AT_FDCWD, path_of(reader, name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? missing_code(reader) : NTE_FAIL;
  if (!S_ISREG(st.st_mode)) return kNteKeysetEntryBad;
  if (const DWORD rc = check_not_busy(path_of(reader, name))) return rc;
  std::string temp;
  if (const DWORD rc = write_temp(reader, encode_container(file), temp)) return rc;
  // rename swaps the file in one step, so another process opening the name gets the whole old
  // container or the whole new one. If it fails, the old one is untouched.
  if (rename(temp.c_str(), path_of(reader, name).c_str()) != 0) {
    unlink(temp.c_str());
    return NTE_FAIL;
  }
  sync_folder(reader.folder);
  return 0;
}

DWORD delete_container(const Reader& reader, std::string_view name) {
  if (!valid_container_name(name)) return kNteBadKeysetParam;
  if (const DWORD rc = check_not_busy(path_of(reader, name))) return rc;
  if (unlink(path_of(reader, name).c_str()) != 0) return errno == ENOENT ? missing_code(reader) : NTE_FAIL;
  sync_folder(reader.folder);
  return 0;
}

void destroy_pair(GPKeyHandle* key) {
  if (key) GPDestroyKey(key);
}

// The provider is opened once, on first use, and shared by all callers. The result of that first
// try is kept, null included, so each caller tests for null.
GPProvHandle engine_provider() {
  static GPProvHandle provider = [] {
    GPProvHandle p = nullptr;
    if (!engine_ready() || GPOpenProvider(nullptr, &p) != GP_OK) return static_cast<GPProvHandle>(nullptr);
    return p;
  }();
  return provider;
}

// Draws a fresh salt each time and changes only the salt and the check value in memory. The caller
// has to save the container, and the key envelope stays under whatever PIN sealed it.
DWORD set_pin(ContainerFile& file, std::string_view pin) {
  uint8_t salt[16];
  if (!random_bytes(salt, sizeof salt)) return NTE_FAIL;
  file.pin_salt.assign(salt, salt + sizeof salt);
  uint8_t value[32];
  pin_value(pin, file.pin_salt, value);
  file.pin_check.assign(value, value + sizeof value);
  wipe(value, sizeof value);
  return 0;
}

// Applies up to two tests: the stored check value, if there is one, then opening the pair, if
// there is one. The second takes the engine lock through open_pair, so the caller must not hold
// it.
DWORD check_pin(const ContainerFile& file, std::string_view pin) {
  if (!file.pin_check.empty()) {
    uint8_t value[32];
    pin_value(pin, file.pin_salt, value);
    const bool same = file.pin_check.size() == 32 && equal_bytes(value, file.pin_check.data(), 32);
    wipe(value, sizeof value);
    if (!same) return kScardWrongChv;
  }
  // Without a pair the check value alone decides. With neither, no PIN has been set yet, so no PIN
  // can be right; present_pin handles that case before it calls here.
  if (file.pkcs8.empty()) return file.pin_check.empty() ? kScardWrongChv : 0;
  GPKeyHandle* key = nullptr;
  const DWORD rc = open_pair(file, pin, &key);
  if (key) GPDestroyKey(key);
  return rc;
}

DWORD seal_pair(ContainerFile& file, GPKeyHandle* pair, uint32_t key_spec, std::string_view pin) {
  if (pair == nullptr || (key_spec != 1 && key_spec != 2)) return NTE_BAD_KEY;
  std::lock_guard<std::mutex> hold(engine_lock());
  std::vector<uint8_t> pub;
  if (const DWORD rc = read_public(pair, pub)) return rc;
  const auto* pass = reinterpret_cast<const uint8_t*>(pin.data());
  const auto pass_length = static_cast<uint32_t>(pin.size());
  uint32_t size = 0;
  // The first call, with no buffer, only asks for the size. The second reports the size really
  // written, and the vector is cut to it.
  if (GPExportKeyPkcs8(pair, pass, pass_length, nullptr, &size) != GP_OK || size == 0) return NTE_BAD_KEY;
  std::vector<uint8_t> der(size);
  if (GPExportKeyPkcs8(pair, pass, pass_length, der.data(), &size) != GP_OK) return NTE_BAD_KEY;
  der.resize(size);
  // The fields change only after every cipherkit call has succeeded, so a failure leaves the old
  // envelope, public key and key spec together.
  file.pkcs8 = std::move(der);
  file.public_key = std::move(pub);
  file.key_spec = key_spec;
  return 0;
}

// On success the caller owns the key and must destroy it; on any failure after the null test
// `*out` is null. A wrong PIN and a damaged envelope give the same code.
DWORD open_pair(const ContainerFile& file, std::string_view pin, GPKeyHandle** out) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (file.pkcs8.empty()) return NTE_NO_KEY;
  const GPProvHandle provider = engine_provider();
  if (provider == nullptr) return NTE_FAIL;
  std::lock_guard<std::mutex> hold(engine_lock());
  GPKeyHandle* key = nullptr;
  // The envelope carries no check of its own: a wrong PIN shows as a key that does not parse or whose public
  // key is not the one kept beside it.
  if (GPImportPkcs8Key(provider, file.pkcs8.data(), static_cast<uint32_t>(file.pkcs8.size()), 0, 1,
                       reinterpret_cast<const uint8_t*>(pin.data()), static_cast<uint32_t>(pin.size()), &key) != GP_OK)
    return kScardWrongChv;
  if (!restore_public(provider, key, file.public_key)) {
    GPDestroyKey(key);
    return kScardWrongChv;
  }
  *out = key;
  return 0;
}

// Takes just the three algorithms tested here and passes no flags, so the alternative curves come
// in only through import_pair. The caller owns the new key.
DWORD generate_pair(int32_t alg, GPKeyHandle** out) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (alg != GP_KEYPAIR_GOST2001 && alg != GP_KEYPAIR_GOST2012_256 && alg != GP_KEYPAIR_GOST2012_512)
    return NTE_BAD_ALGID;
  const GPProvHandle provider = engine_provider();
  if (provider == nullptr) return NTE_FAIL;
  std::lock_guard<std::mutex> hold(engine_lock());
  return GPGenKeyPair(provider, alg, 0, out) == GP_OK ? 0 : NTE_FAIL;
}

// Builds a pair from raw numbers, the private one little-endian and the public point big-endian.
// Curves 5 and 8 are the default sets for 32 and 64 bytes, 3 and 6 the alternative ones.
DWORD import_pair(uint32_t curve, const uint8_t* d_le, uint32_t scalar, const uint8_t* q_be, GPKeyHandle** out) {
  if (out == nullptr || d_le == nullptr || q_be == nullptr) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  int32_t alg;
  uint32_t flags = GP_KEYPAIR_PUBLIC_ONLY;
  if (curve == 5 || curve == 3) {
    alg = GP_KEYPAIR_GOST2012_256;
    if (curve == 3) flags |= GP_KEYPAIR_ALT_PARAMSET;
  } else if (curve == 8 || curve == 6) {
    alg = GP_KEYPAIR_GOST2012_512;
    if (curve == 6) flags |= GP_KEYPAIR_ALT_PARAMSET;
  } else {
    return NTE_BAD_ALGID;
  }
  // This also bounds the loop below: at most 2 * 64 = 128 bytes go into `le`.
  if (scalar != (alg == GP_KEYPAIR_GOST2012_256 ? 32u : 64u)) return NTE_BAD_DATA;
  const GPProvHandle provider = engine_provider();
  if (provider == nullptr) return NTE_FAIL;
  std::lock_guard<std::mutex> hold(engine_lock());
  GPKeyHandle* key = nullptr;
  if (GPGenKeyPair(provider, alg, flags, &key) != GP_OK) return NTE_FAIL;
  uint8_t le[128];
  for (uint32_t i = 0; i < scalar; ++i) {
    le[i] = q_be[scalar - 1 - i];
    le[scalar + i] = q_be[2 * scalar - 1 - i];
  }
  const GPBlob priv{d_le, scalar};
  const GPBlob pub{le, 2 * scalar};
  // Both halves have to be accepted; otherwise the half-filled key is destroyed and `*out` stays
  // null.
  if (GPSetKeyParam(key, KP_private, &priv) != GP_OK || GPSetKeyParam(key, KP_public, &pub) != GP_OK) {
    GPDestroyKey(key);
    return NTE_BAD_DATA;
  }
  *out = key;
  return 0;
}

DWORD change_pin(ContainerFile& file, std::string_view old_pin, std::string_view new_pin) {
  if (const DWORD rc = check_pin(file, old_pin)) return rc;
  // All changes go to a copy that replaces `file` only at the end. A failure in between thus
  // leaves the old envelope and the old check value, which still belong to one PIN.
  ContainerFile changed = file;
  if (!file.pkcs8.empty()) {
    GPKeyHandle* key = nullptr;
    if (const DWORD rc = open_pair(file, old_pin, &key)) return rc;
    const DWORD rc = seal_pair(changed, key, file.key_spec, new_pin);
    GPDestroyKey(key);
    if (rc) return rc;
  }
  // A container that never had a check value does not gain one here; its PIN is still proved by
  // opening the pair.
  if (!file.pin_check.empty())
    if (const DWORD rc = set_pin(changed, new_pin)) return rc;
  file = std::move(changed);
  return 0;
}

}  // namespace extcsp

namespace extcsp {

ContainerContext::~ContainerContext() { clear_pin(); }

// The wipe must precede clear(), which only sets the length to 0 and leaves the characters in
// memory. The opened pair is dropped too, so it does not outlive the login it belongs to.
void ContainerContext::clear_pin() {
  wipe(pin.data(), pin.size());
  pin.clear();
  logged_in = false;
  opened.reset();
  opened_from.clear();
}

// Configured readers come first. A default one is added at the end only when none of them is of
// the Registry kind, in the system or the user folder according to `machine`.
std::vector<Reader> scope_readers(bool machine) {
  std::vector<Reader> readers = configured_readers();
  for (const Reader& r : readers)
    if (r.kind == ReaderKind::Registry) return readers;
  std::string base = machine ? std::string(systemVarDir()) : std::string(userDataDirForWrite_utf8());
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty()) readers.push_back(Reader{"REGISTRY", base + "/containers", ReaderKind::Registry});
  return readers;
}

namespace {

// Private folders for the layer's own readers: the owner alone reads them.
bool ensure_folder(const std::string& folder) {
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // EEXIST is no failure, since another process may have made the folder after the first stat; the
  // second stat confirms that a folder is what stands there. Only the last level is created, so
  // the parent must exist.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool same_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Any length but 64 yields the 256-bit hash, so callers must have checked for 32 or 64 beforehand.
uint32_t hash_id_of(uint32_t value_length) { return value_length == 64 ? GP_HASH_STREEBOG512 : GP_HASH_STREEBOG256; }

}  // namespace

// Works out reader and name, then deletes, creates or loads. `out` is set only after creating or
// loading; after a deletion it stays null although the result is 0.
DWORD open_container(const char* container, DWORD flags, std::shared_ptr<ContainerContext>& out) {
  out.reset();
  if (container == nullptr || *container == 0) return kNteBadKeysetParam;
  // At most 1024 characters are looked at, so a string without an end is not read further; one
  // that fills the limit is refused.
  const std::string text(container, strnlen(container, 1024));
  if (text.size() >= 1024) return kNteBadKeysetParam;
  const bool machine = (flags & kMachineKeyset) != 0;
  const std::vector<Reader> readers = scope_readers(machine);
  std::string reader_name, name = text;
  // The path "\\.\HDIMAGE\box" splits at the first backslash after the prefix into reader
  // "HDIMAGE" and name "box". An empty reader part, as in "\\.\\box", is treated as if no reader
  // had been named.
  if (text.rfind("\\\\.\\", 0) == 0) {
    const std::string rest = text.substr(4);
    const size_t slash = rest.find('\\');
    if (slash == std::string::npos) return kNteBadKeysetParam;
    reader_name = rest.substr(0, slash);
    name = rest.substr(slash + 1);
  }
  if (!valid_container_name(name) || name.find('\\') != std::string::npos) return kNteBadKeysetParam;
  const Reader* reader = nullptr;
  if (!reader_name.empty()) {
    for (const Reader& r : readers)
      if (same_nocase(r.name, reader_name)) reader = &r;
    if (reader == nullptr) return kNteBadKeysetParam;
  } else if (flags & kNewKeyset) {
    // With no reader named, a new container goes to the first fixed reader that can generate keys,
    // which means HdImage or Registry.
    for (const Reader& r : readers)
      if (reader == nullptr && reader_has_keygen(r.kind) && !reader_removable(r.kind)) reader = &r;
    if (reader == nullptr) return kNteBadKeysetParam;
  } else {
    // An existing container is taken from the first reader that has an entry of that name, so the
    // order of the readers decides between equal names.
    for (const Reader& r : readers) {
      struct stat st;
      if (reader == nullptr && fstatat(AT_FDCWD, (r.folder + "/" + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        reader = &r;
    }
    if (reader == nullptr) return NTE_KEYSET_NOT_DEF;
  }
  auto c = std::make_shared<ContainerContext>();
  c->reader = *reader;
  c->name = name;
  c->machine = machine;
  // Deleting comes before loading, so a container whose file no longer decodes can still be
  // removed. It also takes precedence when the flag for a new container is set as well.
  if (flags & kDeleteKeyset) return delete_container(c->reader, name);
  if (flags & kNewKeyset) {
    // Only a Registry reader has its folder made on demand; for the others a missing folder comes
    // back as an error from create_container.
    if (reader->kind == ReaderKind::Registry && !ensure_folder(reader->folder)) return NTE_FAIL;
    if (const DWORD rc = create_container(c->reader, name, c->file)) return rc;
  } else if (const DWORD rc = load_container(c->reader, name, c->file)) {
    return rc;
  }
  out = std::move(c);
  return 0;
}

DWORD present_pin(ContainerContext& c, std::string_view pin) {
  // Reads the file again because another process may have changed it since it was opened. The
  // separate variable keeps c.file intact when loading fails.
  ContainerFile current;
  if (const DWORD rc = load_container(c.reader, c.name, current)) return rc;
  c.file = std::move(current);
  if (c.file.pkcs8.empty() && c.file.pin_check.empty()) {
    // The first PIN given to a new container becomes its PIN.
    ContainerFile changed = c.file;
    if (const DWORD rc = set_pin(changed, pin)) return rc;
    // The disk is written before c.file, so the context never holds a first PIN that was not
    // stored.
    if (const DWORD rc = save_container(c.reader, c.name, changed)) return rc;
    c.file = std::move(changed);
  } else if (const DWORD rc = check_pin(c.file, pin)) {
    // A wrong PIN also ends an earlier login on this context.
    c.clear_pin();
    return rc;
  }
  // Must run before the new PIN is stored, since it would erase it. It also drops a pair opened
  // earlier, which may no longer match the file just loaded.
  c.clear_pin();
  c.pin.assign(pin);
  c.logged_in = true;
  return 0;
}

// Signs a finished digest: GPSetHash puts the value into the hash object, and nothing is hashed
// here. `*signature_length` carries the buffer's size in and the signature's size out.
DWORD sign_value(GPKeyHandle* key, const uint8_t* value, uint32_t value_length, uint8_t* signature,
                 uint32_t* signature_length) {
  if (key == nullptr || value == nullptr || (value_length != 32 && value_length != 64)) return NTE_BAD_HASH;
  const GPProvHandle provider = engine_provider();
  if (provider == nullptr) return NTE_FAIL;
  std::lock_guard<std::mutex> hold(engine_lock());
  GPHashHandle h = nullptr;
  if (GPCreateHash(provider, hash_id_of(value_length), nullptr, &h) != GP_OK) return NTE_FAIL;
  GPStatus st = GPSetHash(h, value, value_length);
  if (st == GP_OK) st = GPSignHash(h, key, signature, signature_length);
  GPDestroyHash(h);
  if (st == GP_ERR_MORE_DATA) return ERROR_MORE_DATA;
  if (st != GP_OK) return NTE_BAD_KEY;
  // cipherkit gives r || s; the layer's form is that of RFC 4491 and OpenSSL: s || r, big-endian.
  std::rotate(signature, signature + *signature_length / 2, signature + *signature_length);
  return 0;
}

// Curve 0 is accepted here but not by import_pair, so it serves for verifying only.
bool verify_curve(uint32_t curve) { return curve == 0 || curve == 3 || curve == 5 || curve == 6 || curve == 8; }

DWORD verify_value(uint32_t curve, const uint8_t* public_be, uint32_t public_length, const uint8_t* value,
                   uint32_t value_length, const uint8_t* signature, uint32_t signature_length) {
  // verify_curve runs first, so `curve <= 5` means 0, 3 or 5 with 64 bytes of key, and the rest, 6
  // and 8, need 128.
  if (!verify_curve(curve) || public_be == nullptr || public_length != (curve <= 5 ? 64u : 128u)) return NTE_BAD_KEY;
  if (value == nullptr || (value_length != 32 && value_length != 64)) return NTE_BAD_HASH;
  // r and s are each as long as a coordinate, so the signature has the length of the public key;
  // this also keeps the copies into `r_s` within 128 bytes.
  if (signature == nullptr || signature_length != public_length) return NTE_BAD_SIGNATURE;
  const GPProvHandle provider = engine_provider();
  if (provider == nullptr) return NTE_FAIL;
  std::lock_guard<std::mutex> hold(engine_lock());
  GPKeyHandle* key = nullptr;
  const int32_t alg = public_length == 128 ? GP_KEYPAIR_GOST2012_512 : GP_KEYPAIR_GOST2012_256;
  // The second curve of each size: CryptoPro A (XchA), tc26 512 A.
  const uint32_t alt = curve == 0 || curve == 3 || curve == 6 ? GP_KEYPAIR_ALT_PARAMSET : 0;
  if (GPGenKeyPair(provider, alg, GP_KEYPAIR_PUBLIC_ONLY | alt, &key) != GP_OK) return NTE_FAIL;
  const uint32_t half = public_length / 2;
  uint8_t le[128];
  for (uint32_t i = 0; i < half; ++i) {
    le[i] = public_be[half - 1 - i];
    le[half + i] = public_be[2 * half - 1 - i];
  }
  GPBlob blob{le, public_length};
  GPHashHandle h = nullptr;
  // rc names the step reached: a bad public key until the point is accepted, a general failure
  // until the digest is in place, then the verdict on the signature.
  DWORD rc = NTE_BAD_PUBLIC_KEY;
  if (GPSetKeyParam(key, KP_public, &blob) == GP_OK) {
    rc = NTE_FAIL;
    uint8_t r_s[128];
    // Undoes the swap made by sign_value: the second half, r, goes first again. For 64 bytes,
    // signature[32] becomes r_s[0].
    std::memcpy(r_s, signature + signature_length / 2, signature_length / 2);
    std::memcpy(r_s + signature_length / 2, signature, signature_length / 2);
    if (GPCreateHash(provider, hash_id_of(value_length), nullptr, &h) == GP_OK &&
        GPSetHash(h, value, value_length) == GP_OK)
      rc = GPVerifySignature(h, key, r_s, signature_length) == GP_OK ? 0 : NTE_BAD_SIGNATURE;
  }
  // The hash is still null when the point was refused or the hash could not be created; the key
  // exists on every path that gets here.
  if (h) GPDestroyHash(h);
  GPDestroyKey(key);
  return rc;
}

}  // namespace extcsp
