// Helpers of the key store tests: a cheap PFX protection for structure tests, files and programs.
#pragma once

#include <cipherkit/pfx.h>
#include <cipherkit/streebog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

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

}  // namespace kstest
