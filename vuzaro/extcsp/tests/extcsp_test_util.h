// Helpers of the layer's tests: hex text, contexts and keys made from known bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include <wire/hex.h>

#include <gtest/gtest.h>

#include <extcsp/extcsp.h>

namespace extcsp_test {

using Bytes = std::vector<uint8_t>;

inline Bytes unhex(const std::string& text) {
  Bytes out;
  wire::from_hex(std::string_view(text).substr(0, text.size() & ~size_t{1}), out);
  return out;
}

inline std::string hex(const uint8_t* data, size_t n) { return wire::to_hex(std::span<const uint8_t>(data, n)); }
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

inline HCRYPTPROV acquire(DWORD type = PROV_GOST_2012_256) {
  HCRYPTPROV p = 0;
  EXPECT_TRUE(CryptAcquireContextA(&p, nullptr, nullptr, type, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
      << std::hex << GetLastError();
  return p;
}

// A key holding exactly the given bytes: a hash object whose value is set to them, then derived.
inline HCRYPTKEY key_of(HCRYPTPROV prov, ALG_ID alg, const Bytes& bytes, DWORD flags = CRYPT_EXPORTABLE) {
  HCRYPTHASH h = 0;
  HCRYPTKEY k = 0;
  const ALG_ID hash_alg = bytes.size() == 64 ? CALG_GR3411_2012_512 : CALG_GR3411_2012_256;
  EXPECT_TRUE(CryptCreateHash(prov, hash_alg, 0, 0, &h));
  EXPECT_TRUE(CryptSetHashParam(h, HP_HASHVAL, bytes.data(), 0));
  EXPECT_TRUE(CryptDeriveKey(prov, alg, h, flags, &k)) << std::hex << GetLastError();
  CryptDestroyHash(h);
  return k;
}

inline Bytes hash_value(HCRYPTHASH h) {
  DWORD n = 0;
  EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, nullptr, &n, 0));
  Bytes out(n);
  EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, out.data(), &n, 0));
  return out;
}

inline Bytes hmac(HCRYPTPROV prov, ALG_ID hmac_alg, HCRYPTKEY key, const Bytes& data) {
  HCRYPTHASH h = 0;
  EXPECT_TRUE(CryptCreateHash(prov, hmac_alg, key, 0, &h)) << std::hex << GetLastError();
  EXPECT_TRUE(CryptHashData(h, data.data(), static_cast<DWORD>(data.size()), 0));
  Bytes out = hash_value(h);
  CryptDestroyHash(h);
  return out;
}

inline Bytes export_simple(HCRYPTKEY key, HCRYPTKEY under) {
  DWORD n = 0;
  EXPECT_TRUE(CryptExportKey(key, under, SIMPLEBLOB, 0, nullptr, &n)) << std::hex << GetLastError();
  Bytes out(n);
  EXPECT_TRUE(CryptExportKey(key, under, SIMPLEBLOB, 0, out.data(), &n)) << std::hex << GetLastError();
  out.resize(n);
  return out;
}

}  // namespace extcsp_test
