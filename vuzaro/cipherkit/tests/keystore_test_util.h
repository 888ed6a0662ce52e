// Helpers of the key store tests: a cheap PFX protection for structure tests, files and programs.
#pragma once

#include <cipherkit/pfx.h>
#include <cipherkit/streebog.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kstest {

// A keyless PFX protection for tests of structure and storage: the MAC is Streebog-512 of salt and
// bytes, the "encryption" an XOR. Fast enough for thousands of saves.
class DigestPbe final : public cipherkit::pbe_vuzaro_t {
public:
  bool checkMac(const cipherkit::pkcs12_mac_t& mac, const uint8_t* bytes, size_t length) override {
    uint8_t d[64];
    digest(mac.salt, bytes, length, d);
    return mac.mac.size() == 64 && std::memcmp(mac.mac.data(), d, 64) == 0;
  }
  bool makeMac(const uint8_t* bytes, size_t length, cipherkit::pkcs12_mac_t& out) override {
    out.digest_kind = cipherkit::PFX_MAC_STREEBOG;
    out.salt.assign(8, 0x5C);
    out.iterations = 1;
    out.mac.resize(64);
    digest(out.salt, bytes, length, out.mac.data());
    return true;
  }
  bool decrypt(const cipherkit::pkcs8_encrypted_pki_gost_t& p, const uint8_t* c, size_t n,
               cipherkit::asn_bytes& out) override {
    if (p.cipher != cipherkit::PBES2_KUZ_CTR_ACPKM || p.iv_length != 16) return false;
    out.assign(c, c + n);
    for (auto& b : out) b ^= 0x5A;
    return true;
  }
  bool encrypt(const uint8_t* t, size_t n, cipherkit::pkcs8_encrypted_pki_gost_t& p,
               cipherkit::asn_bytes& out) override {
    p.cipher = cipherkit::PBES2_KUZ_CTR_ACPKM;
    p.prf = cipherkit::PBES2_PRF_HMAC_STREEBOG512;
    p.salt = salt_;
    p.salt_length = sizeof salt_;
    p.iterations = 1;
    p.iv = ukm_;
    p.iv_length = sizeof ukm_;
    out.assign(t, t + n);
    for (auto& b : out) b ^= 0x5A;
    return true;
  }

private:
  static void digest(const cipherkit::asn_bytes& salt, const uint8_t* bytes, size_t n, uint8_t out[64]) {
    StreebogContext c;
    streebog_init(&c, 512);
    streebog_update(&c, salt.data(), salt.size());
    streebog_update(&c, bytes, n);
    streebog_final(&c, out);
  }
  uint8_t salt_[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t ukm_[16] = {};
};

inline std::string run(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// `openssl asn1parse` of a DER file, descending into every OCTET STRING that holds DER (as the
// containers nest their contents), so that the text shows every object identifier.
inline std::string asn1parse_deep(const std::string& file, const std::string& strparse = "", int depth = 0) {
  std::string text = run("openssl asn1parse -inform DER -in " + file + strparse + " 2>&1");
  if (depth > 6) return text;
  std::string all = text;
  size_t pos = 0;
  while ((pos = text.find('\n', pos)) != std::string::npos) {
    size_t start = text.rfind('\n', pos - 1);
    std::string line =
        text.substr(start == std::string::npos ? 0 : start + 1, pos - (start == std::string::npos ? 0 : start + 1));
    ++pos;
    if (line.find("OCTET STRING") == std::string::npos || line.find("[HEX DUMP]:30") == std::string::npos) continue;
    std::string offset = line.substr(0, line.find(':'));
    offset.erase(0, offset.find_first_not_of(' '));
    // Ciphertext may start with 0x30 by chance: only octet strings that parse as DER are nested structures.
    std::string nested = asn1parse_deep(file, strparse + " -strparse " + offset, depth + 1);
    if (nested.find("Error") == std::string::npos) all += nested;
  }
  return all;
}

inline bool have_openssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

inline bool have_gost_engine() {
  return have_openssl() && std::system("openssl engine gost -t 2>/dev/null | grep -q available") == 0;
}

inline void write_file(const std::string& path, const cipherkit::asn_bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline cipherkit::asn_bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return cipherkit::asn_bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// While it lives, the process has exactly `spare` free descriptors (the limit is lowered just above the
// open ones and the rest filled), so that the next open after them fails with EMFILE.
class DescriptorsExhausted {
public:
  explicit DescriptorsExhausted(int spare) {
    int highest = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      highest = std::max(highest, std::atoi(e.path().filename().c_str()));
    }
    if (ec || getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1 + 32;
    if (low.rlim_cur > saved_.rlim_cur || setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    for (rlim_t i = 0; i < low.rlim_cur; ++i) {  // bounded by the limit just set
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        full_ = errno == EMFILE;
        break;
      }
      fill_.push_back(fd);
    }
    for (int i = 0; i < spare && full_; ++i) {
      if (fill_.empty()) {
        full_ = false;
        break;
      }
      ::close(fill_.back());
      fill_.pop_back();
    }
  }
  ~DescriptorsExhausted() { release(); }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  // True when the state was reached (false: the test cannot provoke it here).
  bool ok() const { return full_; }
  void release() {
    for (int fd : fill_) ::close(fd);
    fill_.clear();
    if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
  }

private:
  rlimit saved_{};
  bool lowered_ = false;
  bool full_ = false;
  std::vector<int> fill_;
};

// The names in a folder that start with prefix.
inline std::vector<std::string> files_starting(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

}  // namespace kstest
