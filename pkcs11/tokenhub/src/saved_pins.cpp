// The saved-PIN list and its file.
#include "saved_pins.h"

#include "cfg_file.h"

#include <dirmap/dirmap.h>
#include <secret/secret_string.h>
#include <textutil/textutil.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

namespace PKCS11 {

namespace {

// The table of the older scrambled form; it is the same everywhere, so that form hides nothing and is only read.
constexpr unsigned char kScrambleKey[32] = {0x5a, 0x13, 0xc7, 0x81, 0x2e, 0xf4, 0x69, 0x0b, 0xd2, 0x37, 0xa8,
                                            0x4c, 0x95, 0x1f, 0xe6, 0x70, 0x3b, 0xcd, 0x08, 0x92, 0x6e, 0xb1,
                                            0x24, 0xf9, 0x57, 0x8a, 0xc3, 0x1d, 0x66, 0xe0, 0x49, 0xbe};
// The prefix of the encrypted form; "XX" can never start it.
constexpr char kEncryptedPrefix[] = "AG1:";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The records a user's session tokens keep, per user. Such a module answers as its user's front end says and can
// report a new token again and again, and a record stays when its token is gone: without a bound one user could
// grow the file past what it reads back, and every saved PIN, the system tokens' too, would be lost with it.
constexpr std::size_t kMaxUserSessionPins = 4;

std::shared_mutex gSavedPinLock;
std::vector<SavedPin> gSavedPins;

std::mutex gKeyLock;
unsigned char gKey[kKeySize];
bool gKeyLoaded = false;

bool SameToken(const TokenInfo& a, const TokenInfo& b) {
  return a.label == b.label && a.model == b.model && a.manufacturer == b.manufacturer && a.serial == b.serial;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ReadExact(int fd, unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  unsigned char extra;
  return read(fd, &extra, 1) == 0;
}

// The per-host key: read from its file, which must be a regular file of this user that nobody else can reach, or
// made at the first use.
bool LoadKey(unsigned char* key) {
  std::lock_guard<std::mutex> lock(gKeyLock);
  if (gKeyLoaded) {
    std::copy(gKey, gKey + kKeySize, key);
    return true;
  }
  const std::string path = TokensKeyPath();
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
              st.st_size == static_cast<off_t>(kKeySize) && ReadExact(fd, gKey, kKeySize);
    close(fd);
    if (!ok) {
      OPENSSL_cleanse(gKey, kKeySize);
      return false;
    }
  } else {
    if (errno != ENOENT) return false;
    if (RAND_bytes(gKey, static_cast<int>(kKeySize)) != 1) return false;
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      OPENSSL_cleanse(gKey, kKeySize);
      return false;
    }
    bool ok = fchmod(fd, 0600) == 0 && write(fd, gKey, kKeySize) == static_cast<ssize_t>(kKeySize) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok) {
      unlink(path.c_str());
      OPENSSL_cleanse(gKey, kKeySize);
      return false;
    }
  }
  gKeyLoaded = true;
  std::copy(gKey, gKey + kKeySize, key);
  return true;
}

// The next use reads the key file again.
void ForgetKey() {
  std::lock_guard<std::mutex> lock(gKeyLock);
  OPENSSL_cleanse(gKey, kKeySize);
  gKeyLoaded = false;
}

bool IsEncryptedForm(const std::string& value) {
  return value.compare(0, sizeof kEncryptedPrefix - 1, kEncryptedPrefix) == 0;
}

// Ties a ciphertext to its token, so that a value cannot be moved to another token's record.
std::string AssociatedData(const TokenInfo& token) {
  std::string aad = "tokens.cfg PIN";
  for (const std::string* s : {&token.label, &token.model, &token.manufacturer, &token.serial}) {
    aad += '\0';
    aad += *s;
  }
  return aad;
}

// AES-256-GCM; out receives the plaintext (decrypt) or ciphertext (encrypt).
bool Gcm(bool encrypt, const unsigned char* key, const unsigned char* nonce, const std::string& aad,
         const unsigned char* in, std::size_t size, unsigned char* out, unsigned char* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                             static_cast<int>(aad.size())) == 1 &&
            (size == 0 || EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(size)) == 1);
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1;
  unsigned char final[16];
  if (ok) ok = EVP_CipherFinal_ex(ctx, final, &len) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

std::string UtcNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  char text[64];
  if (gmtime_r(&now, &tm) == nullptr || std::strftime(text, sizeof text, "%Y.%m.%d %H:%M:%S GMT", &tm) == 0) {
    return "0000.00.00 00:00:00";
  }
  return text;
}

// The file is read line by line, split at CR and LF: a token text holding one would start lines of its own there,
// whole records for other tokens among them. NUL is refused with them, as for the provider list.
bool TokenFitsCfg(const TokenInfo& token) {
  const std::string breaks("\r\n\0", 3);
  for (const std::string* s : {&token.label, &token.manufacturer, &token.model, &token.serial}) {
    if (s->find_first_of(breaks) != std::string::npos) return false;
  }
  return true;
}

// A token text for a log line, its control characters written as \xNN.
std::string LogText(const std::string& text) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == '\\') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", b);
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

void LogParseError(Logger* logger, const std::string& text) {
  logger->LogCallError(0, "LoadTokensPasswordsCfg", 6, text.c_str());
}

// The end of a user-session token's label that names its user, " (name)"; the whole label when there is none.
std::string OwnerSuffix(const std::string& label) {
  const std::size_t open = label.rfind(" (");
  return open == std::string::npos ? label : label.substr(open);
}

bool SameUserSessionOwner(const SavedPin& record, const std::string& suffix) {
  const std::string& label = record.token.label;
  return (record.token.flags & TOKEN_USER_MODULE) != 0 && record.stored.empty() && label.size() >= suffix.size() &&
         label.compare(label.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Makes room for one more record of a user's session token: that user's oldest records go first (the list is in the
// order of saving). Records of other users and of system tokens are never touched.
void DropOldestUserSessionPins(const TokenInfo& token, Logger* logger) {
  const std::string suffix = OwnerSuffix(token.label);
  std::size_t count = 0;
  for (const SavedPin& record : gSavedPins) {
    if (SameUserSessionOwner(record, suffix)) ++count;
  }
  for (auto it = gSavedPins.begin(); it != gSavedPins.end() && count >= kMaxUserSessionPins;) {
    if (!SameUserSessionOwner(*it, suffix)) {
      ++it;
      continue;
    }
    const TokenInfo dropped = it->token;
    it = gSavedPins.erase(it);
    --count;
    logger->LogTokenPasswordErase(dropped);
  }
}

// After a load: each user keeps the newest kMaxUserSessionPins records of session tokens (by save_time, the later
// in the file for equal times), so that a file grown past the bound, by hand or by an older writer, is bounded again.
// Ciphertext kept as stored counts too: it is that user's record all the same.
void TrimUserSessionPins(const std::string& path, Logger* logger) {
  std::map<std::string, std::vector<std::size_t>> byOwner;
  for (std::size_t i = 0; i < gSavedPins.size(); ++i) {
    if ((gSavedPins[i].token.flags & TOKEN_USER_MODULE) != 0) {
      byOwner[OwnerSuffix(gSavedPins[i].token.label)].push_back(i);
    }
  }
  std::vector<bool> drop(gSavedPins.size(), false);
  for (auto& [owner, records] : byOwner) {
    if (records.size() <= kMaxUserSessionPins) continue;
    std::stable_sort(records.begin(), records.end(),
                     [](std::size_t a, std::size_t b) { return gSavedPins[a].saveTime < gSavedPins[b].saveTime; });
    for (std::size_t k = 0; k + kMaxUserSessionPins < records.size(); ++k) drop[records[k]] = true;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < gSavedPins.size(); ++i) {
    if (drop[i]) {
      logger->LogMessage(
          1, ("LoadTokensPasswordsCfg: " + path + ", password for token: " + LogText(gSavedPins[i].token.label) +
              " - more than " + std::to_string(kMaxUserSessionPins) + " saved for the user's session tokens, dropped")
                 .c_str());
      continue;
    }
    if (kept != i) gSavedPins[kept] = std::move(gSavedPins[i]);
    ++kept;
  }
  gSavedPins.resize(kept);
}

}  // namespace

void WipePin(std::string& pin) { secret::wipe(pin); }

std::shared_mutex& SavedPinLock() { return gSavedPinLock; }
std::vector<SavedPin>& SavedPins() { return gSavedPins; }
std::string TokensCfgPath() { return std::string(systemEtcDir()) + "tokens.cfg"; }
std::string TokensKeyPath() { return std::string(systemVarDir()) + "tokens.key"; }

std::string ScramblePin(const std::string& pin) {
  std::string out = "XX";
  for (std::size_t i = 0; i < pin.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(pin[i]) ^ kScrambleKey[i % 32];
    hex_append_upper(&b, 1, out, 0);
  }
  return out + "XX";
}

std::string EncryptPin(const TokenInfo& token, const std::string& pin) {
  unsigned char key[kKeySize];
  if (!LoadKey(key)) return "";
  std::vector<unsigned char> buf(kNonceSize + pin.size() + kTagSize);
  bool ok = RAND_bytes(buf.data(), static_cast<int>(kNonceSize)) == 1 &&
            Gcm(true, key, buf.data(), AssociatedData(token), reinterpret_cast<const unsigned char*>(pin.data()),
                pin.size(), buf.data() + kNonceSize, buf.data() + kNonceSize + pin.size());
  OPENSSL_cleanse(key, sizeof key);
  std::string out;
  if (ok) {
    out = kEncryptedPrefix;
    hex_append_upper(buf.data(), buf.size(), out, 0);
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  return out;
}

PinForm DecodePin(const TokenInfo& token, const std::string& v, std::string& pin) {
  WipePin(pin);
  const std::size_t prefix = sizeof kEncryptedPrefix - 1;
  if (IsEncryptedForm(v)) {
    std::size_t hex = v.size() - prefix;
    if (hex % 2 != 0 || hex / 2 < kNonceSize + kTagSize) return PinForm::Broken;
    std::vector<unsigned char> buf(hex / 2);
    for (std::size_t i = 0; i < buf.size(); ++i) {
      int hi = HexValue(v[prefix + 2 * i]);
      int lo = HexValue(v[prefix + 2 * i + 1]);
      if (hi < 0 || lo < 0) return PinForm::Broken;
      buf[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    unsigned char key[kKeySize];
    if (!LoadKey(key)) return PinForm::Broken;
    std::size_t size = buf.size() - kNonceSize - kTagSize;
    std::string plain(size, '\0');
    bool ok = Gcm(false, key, buf.data(), AssociatedData(token), buf.data() + kNonceSize, size,
                  reinterpret_cast<unsigned char*>(plain.data()), buf.data() + kNonceSize + size);
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
      WipePin(plain);
      return PinForm::Broken;
    }
    pin = std::move(plain);
    return PinForm::Encrypted;
  }
  if (v.size() >= 4 && v.size() % 2 == 0 && v.compare(0, 2, "XX") == 0 && v.compare(v.size() - 2, 2, "XX") == 0) {
    std::string out;
    out.reserve(v.size() / 2);  // no growth: no partial copy left behind
    bool ok = true;
    for (std::size_t i = 2, n = 0; i + 2 < v.size(); i += 2, ++n) {
      int hi = HexValue(v[i]);
      int lo = HexValue(v[i + 1]);
      if (hi < 0 || lo < 0) {
        ok = false;
        break;
      }
      out += static_cast<char>(static_cast<unsigned char>(hi * 16 + lo) ^ kScrambleKey[n % 32]);
    }
    if (ok) {
      pin = std::move(out);
      return PinForm::Scrambled;
    }
    WipePin(out);
  }
  const bool quoted = v.size() >= 2 && v.front() == '"' && v.back() == '"';
  pin.assign(v, quoted ? 1 : 0, quoted ? v.size() - 2 : v.size());
  return PinForm::Clear;
}

bool FindSavedPin(const TokenInfo& token, std::string* pin) {
  std::shared_lock<std::shared_mutex> lock(gSavedPinLock);
  for (const SavedPin& record : gSavedPins) {
    if (record.stored.empty() && SameToken(record.token, token)) return pin == nullptr || record.pin.open(*pin);
  }
  return false;
}

void SavePin(const TokenInfo& token, const std::string& pin, Logger* logger) {
  if (!TokenFitsCfg(token)) {
    // The texts come from the module or from a user's front end; such a token has no saved PIN, and the file and
    // the list stay as they were.
    logger->LogCallError(1, "SavePin", 6,
                         ("line break or NUL in token name, manufacturer, model or serial, password not saved for "
                          "token: " +
                          LogText(token.label) + " / " + LogText(token.serial))
                             .c_str());
    return;
  }
  if (pin.size() > kMaxPinSize) {
    // No module takes such a PIN; kept, it would only grow the file. The list and the file stay as they were.
    logger->LogCallError(
        1, "SavePin", 6,
        ("password longer than " + std::to_string(kMaxPinSize) +
         " bytes, password not saved for token: " + LogText(token.label) + " / " + LogText(token.serial))
            .c_str());
    return;
  }
  std::unique_lock<std::shared_mutex> lock(gSavedPinLock);
  bool retained = false;
  bool removed = false;
  for (auto it = gSavedPins.begin(); it != gSavedPins.end();) {
    if (!SameToken(it->token, token)) {
      ++it;
    } else if (!retained && it->stored.empty() && it->pin.matches(pin)) {
      retained = true;
      ++it;
    } else {
      it = gSavedPins.erase(it);
      removed = true;
    }
  }
  if (retained && !removed) return;
  if (!retained) {
    SavedPin record{token, {}, "", ""};
    if (!record.pin.seal(pin)) {
      logger->LogCallError(1, "SavePin", 6, ("can't keep password for token: " + LogText(token.label)).c_str());
      if (removed) SaveTokensPasswordsCfg(logger);
      return;
    }
    // The flags are the manager's own record of the token (the daemon passes them on, not a client's).
    if ((token.flags & TOKEN_USER_MODULE) != 0) DropOldestUserSessionPins(token, logger);
    gSavedPins.push_back(std::move(record));
  }
  logger->LogTokenPasswordSave(token);
  SaveTokensPasswordsCfg(logger);
}

void ErasePin(const TokenInfo& token, Logger* logger) {
  std::unique_lock<std::shared_mutex> lock(gSavedPinLock);
  bool removed = false;
  for (auto it = gSavedPins.begin(); it != gSavedPins.end();) {
    if (SameToken(it->token, token)) {
      it = gSavedPins.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (!removed) return;
  logger->LogTokenPasswordErase(token);
  SaveTokensPasswordsCfg(logger);
}

bool SaveTokensPasswordsCfg(Logger* logger) {
  const std::string path = TokensCfgPath();
  // Every value before anything is written: a record left out would be lost from the file, so a PIN that cannot be
  // encrypted keeps the previous file as it is.
  std::vector<std::string> values;
  values.reserve(gSavedPins.size());
  for (const SavedPin& record : gSavedPins) {
    if (!record.stored.empty()) {
      values.push_back(record.stored);
      continue;
    }
    secret::SecretString pin;
    std::string value = record.pin.open(pin.str()) ? EncryptPin(record.token, pin) : std::string();
    if (value.empty()) {
      // Never written in clear: without the key the record stays in memory only, and the file as it was.
      logger->LogCallError(1, "SaveTokensPasswordsCfg", 6,
                           ("can't encrypt password for token: " + record.token.label +
                            ", key file: " + TokensKeyPath() + ", file not written: " + path)
                               .c_str());
      return false;
    }
    values.push_back(std::move(value));
  }
  std::string text;
  for (std::size_t i = 0; i < gSavedPins.size(); ++i) {
    SavedPin& record = gSavedPins[i];
    if (record.saveTime.empty()) record.saveTime = UtcNow();
    text += "[TOKEN]\r\nname=" + record.token.label + "\r\nmanufacturer=" + record.token.manufacturer +
            "\r\nmodel=" + record.token.model + "\r\nserial=" + record.token.serial + "\r\nPIN=" + values[i] +
            "\r\nsave_time=" + record.saveTime + "\r\n";
    // The mark of a user's session token: the flags are not otherwise written, and without it the per-user bound
    // would not hold past the next load. It comes last, so that a reader without it skips the line.
    if ((record.token.flags & TOKEN_USER_MODULE) != 0) text += "user_module=1\r\n";
    text += "\r\n";
  }
  if (text.size() > kMaxCfgFileSize) {
    // The reader would refuse the whole file and every PIN in it: the previous file stays, as for a PIN that
    // cannot be encrypted, and the records stay in memory.
    logger->LogCallError(1, "SaveTokensPasswordsCfg", 6,
                         ("file would be larger than " + std::to_string(kMaxCfgFileSize) +
                          " bytes: " + std::to_string(text.size()) + ", file not written: " + path)
                             .c_str());
    OPENSSL_cleanse(text.data(), text.size());
    return false;
  }
  // The file holds only ciphertext, but its names still say which tokens have saved PINs: owner only.
  bool ok = SaveThroughBackup(path, text, "SaveTokensPasswordsCfg", logger, true);
  OPENSSL_cleanse(text.data(), text.size());
  if (!ok) return false;
  logger->LogMessage(
      2, ("Tokens passwords saved to file: " + path + ", saved passwords count: " + std::to_string(gSavedPins.size()))
             .c_str());
  return true;
}

void LoadTokensPasswordsCfg(Logger* logger) {
  gSavedPins.clear();
  // A key file mended, replaced or spoilt since the last load counts from this load on.
  ForgetKey();
  const std::string path = TokensCfgPath();
  if (BackupExists(path)) {
    logger->LogMessage(1, ("LoadTokensPasswordsCfg: privious save 'tokens.cfg' operation was probably "
                           "unsuccessful, check backup file: " +
                           path + ".bak")
                              .c_str());
  }
  CfgReader reader(path);
  if (reader.Refused()) {
    // No PIN can be had from it: said as the reading error it is, never as a file of no saved PINs.
    LogParseError(logger, path + " parse error: file not read (not a regular file, larger than " +
                              std::to_string(kMaxCfgFileSize) + " bytes or unreadable)");
    return;
  }
  CfgReader::Entry entry;
  while (reader.ReadLine(entry, false)) {
    if (entry.name != "[TOKEN]") continue;
    SavedPin record;
    std::string value;
    try {
      reader.ReadStringParam("name", record.token.label, true);
      reader.ReadStringParam("manufacturer", record.token.manufacturer, true);
      reader.ReadStringParam("model", record.token.model, true);
      reader.ReadStringParam("serial", record.token.serial, true);
      reader.ReadStringParam("PIN", value, true);
      reader.ReadStringParam("save_time", record.saveTime, false);
      std::string userModule;
      reader.ReadStringParam("user_module", userModule, false);
      // A record without the mark (every older file's) is a system token's, as it always was read.
      if (userModule == "1") record.token.flags |= TOKEN_USER_MODULE;
    } catch (CfgReader::ParseError& e) {
      // The broken section is dropped; the next header starts afresh so later PINs are kept. The line found in the
      // place of a field may be a PIN line (a field left out before it), so the log shows its name alone.
      const size_t equals = e.text.find('=');
      const std::string shown =
          equals == std::string::npos ? std::string("(a line without a value)") : e.text.substr(0, equals + 1);
      WipePin(e.text);
      LogParseError(logger,
                    path + " parse error: " + e.where + "\n\t at line " + std::to_string(e.line) + "> " + shown);
      WipePin(value);
      continue;
    }
    secret::SecretString pin;
    PinForm form = DecodePin(record.token, value, pin.str());
    if (form != PinForm::Broken && !record.pin.seal(pin.str())) form = PinForm::Broken;
    if (form == PinForm::Broken) {
      // Ciphertext stays as the file has it, for the next save to write back; an older form is a PIN in clear, which
      // is never written again.
      const bool kept = IsEncryptedForm(value);
      if (kept) {
        record.stored = std::move(value);
      } else {
        WipePin(value);
      }
      logger->LogMessage(1,
                         ("LoadTokensPasswordsCfg: " + path + ", password for token: " + LogText(record.token.label) +
                          (kept ? " - can't be decrypted, kept as stored" : " - can't be decrypted, dropped"))
                             .c_str());
      if (kept) gSavedPins.push_back(std::move(record));
      continue;
    }
    WipePin(value);
    if (form == PinForm::Clear) {
      logger->LogMessage(1, ("LoadTokensPasswordsCfg: " + path +
                             ", password for token: " + LogText(record.token.label) + " - not decrypted")
                                .c_str());
    }
    gSavedPins.push_back(std::move(record));
  }
  TrimUserSessionPins(path, logger);
  logger->LogMessage(
      2, ("Tokens passwords loaded from file: " + path + ", passwords count: " + std::to_string(gSavedPins.size()))
             .c_str());
}

}  // namespace PKCS11
