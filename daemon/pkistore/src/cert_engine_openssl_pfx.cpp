#include <pkistore/pkcs12_gost_mac.h>

#include <cipherutil/gost34_11_2012.h>

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

namespace CM {
namespace {

constexpr size_t kBlock = 64;

// HMAC state: the hash fed in whole 64-byte blocks, the rest buffered until the end.
struct GostHmac {
  GOST34_11_2012 hash{512};
  uint32_t count = 0;
  uint8_t buffer[kBlock] = {};
  uint8_t outerPad[kBlock] = {};
};

void feed(GOST34_11_2012& hash, uint8_t (&buffer)[kBlock], uint32_t& count, const uint8_t* data, size_t len) {
  if (count > 0) {
    size_t take = std::min(len, kBlock - count);
    memcpy(buffer + count, data, take);
    count += static_cast<uint32_t>(take);
    data += take;
    len -= take;
    if (count < kBlock) {
      return;
    }
    hash.addPortion(buffer, kBlock);
    count = 0;
  }
  while (len >= kBlock) {
    hash.addPortion(data, kBlock);
    data += kBlock;
    len -= kBlock;
  }
  memcpy(buffer, data, len);
  count = static_cast<uint32_t>(len);
}

void GostHmacInit(GostHmac& h, const uint8_t* key, size_t keyLen) {
  h.hash = GOST34_11_2012(512);
  h.count = 0;
  uint8_t innerPad[kBlock];
  keyLen = std::min(keyLen, kBlock);
  for (size_t i = 0; i < kBlock; ++i) {
    uint8_t k = i < keyLen ? key[i] : 0;
    innerPad[i] = k ^ 0x36;
    h.outerPad[i] = k ^ 0x5C;
  }
  feed(h.hash, h.buffer, h.count, innerPad, kBlock);
  OPENSSL_cleanse(innerPad, sizeof innerPad);
}

void GostHmacUpdate(GostHmac& h, const uint8_t* data, size_t len) { feed(h.hash, h.buffer, h.count, data, len); }

// The inner digest, then the outer hash over the outer pad and that digest.
void GostHmacFinish(GostHmac& h, uint8_t out[64]) {
  h.hash.addPortion(h.buffer, h.count);
  uint8_t inner[kBlock];
  memcpy(inner, h.hash.getHash(), kBlock);
  GOST34_11_2012 outer(512);
  outer.addPortion(h.outerPad, kBlock);
  outer.addPortion(inner, kBlock);
  outer.addPortion(nullptr, 0);
  memcpy(out, outer.getHash(), kBlock);
}

// The outer pad hashed once; each PRF evaluation copies it and adds only the inner digest.
void finishFromOuter(GostHmac& inner, const GOST34_11_2012& outerStart, uint8_t out[64]) {
  inner.hash.addPortion(inner.buffer, inner.count);
  GOST34_11_2012 outer(outerStart);
  outer.addPortion(inner.hash.getHash(), kBlock);
  outer.addPortion(nullptr, 0);
  memcpy(out, outer.getHash(), kBlock);
}

}  // namespace

void Pkcs12GostHmac(const void* key, size_t keyLen, const void* data, size_t len, uint8_t out[64]) {
  GostHmac h;
  GostHmacInit(h, static_cast<const uint8_t*>(key), keyLen);
  GostHmacUpdate(h, static_cast<const uint8_t*>(data), len);
  GostHmacFinish(h, out);
}

void Pkcs12GostPbkdf2(const void* password, size_t passwordLen, const void* salt, size_t saltLen, uint32_t iterations,
                      size_t outLen, uint8_t* out) {
  uint8_t hashedKey[kBlock];
  const uint8_t* key = static_cast<const uint8_t*>(password);
  if (passwordLen > kBlock) {
    gost_34_11_2012(password, passwordLen, hashedKey, 512);
    key = hashedKey;
    passwordLen = kBlock;
  }
  // The states after the inner and the outer pad, computed once.
  GostHmac start;
  GostHmacInit(start, key, passwordLen);
  GOST34_11_2012 outerStart(512);
  outerStart.addPortion(start.outerPad, kBlock);

  uint8_t u[kBlock], t[kBlock];
  for (uint32_t block = 1; outLen > 0; ++block) {
    GostHmac h(start);
    GostHmacUpdate(h, static_cast<const uint8_t*>(salt), saltLen);
    const uint8_t index[4] = {uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8), uint8_t(block)};
    GostHmacUpdate(h, index, sizeof index);
    finishFromOuter(h, outerStart, u);
    memcpy(t, u, kBlock);
    for (uint32_t i = 1; i < iterations; ++i) {
      GostHmac next(start);
      GostHmacUpdate(next, u, kBlock);
      finishFromOuter(next, outerStart, u);
      for (size_t j = 0; j < kBlock; ++j) {
        t[j] ^= u[j];
      }
    }
    size_t take = std::min(outLen, kBlock);
    memcpy(out, t, take);
    out += take;
    outLen -= take;
  }
  OPENSSL_cleanse(hashedKey, sizeof hashedKey);
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(t, sizeof t);
}

size_t Pkcs12GostMac(const void* data, size_t len, const char* password, const void* salt, size_t saltLen,
                     uint32_t iterations, uint8_t out[64]) {
  uint8_t k[96];
  const char* pass = password ? password : "";
  Pkcs12GostPbkdf2(pass, strlen(pass), salt, saltLen, iterations, sizeof k, k);
  Pkcs12GostHmac(k + 64, 32, data, len, out);
  OPENSSL_cleanse(k, sizeof k);
  return kBlock;
}

}  // namespace CM
