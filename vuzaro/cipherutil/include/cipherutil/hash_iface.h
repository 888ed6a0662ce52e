// One interface over the three hash algorithms: algorithm numbers and tags, factories,
// running calculations and finished digests.
#pragma once

#include <cipherutil/export.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace HashFileChecker {
enum Alg {
  ALG_GOST3411_RFC4357 = 0,  // GOST R 34.11-94, VuzaroPro parameter set
  ALG_MD5 = 1,
  ALG_GOST3411_256_2012 = 2,  // GOST R 34.11-2012, 256 bits; the default
  ALG_NONE = 3,
};
}  // namespace HashFileChecker

class CIPHERUTIL_API IHash {
public:
  virtual ~IHash();
  virtual size_t GetSize() const = 0;
  // Hex digits of the digest, preceded by the factory's tag when decorated.
  virtual std::string ToString(bool upper, bool decorated) const = 0;
  // Hex digits only: no tag, no terminator.
  virtual void WriteHex(char* out, bool upper) const = 0;
  // Whether text (tagged with '#' or '$', or bare hex) denotes this digest.
  virtual bool Check(const std::string& text, bool upper) const = 0;
  virtual const uint8_t* Digest() const = 0;

protected:
  IHash() = default;
  IHash(const IHash&) = default;
  IHash& operator=(const IHash&) = default;
};

class CIPHERUTIL_API IHash_Calc {
public:
  virtual ~IHash_Calc();
  virtual void Update(const void* data, size_t length) = 0;

protected:
  IHash_Calc() = default;
  IHash_Calc(const IHash_Calc&) = default;
  IHash_Calc& operator=(const IHash_Calc&) = default;
};

// Everything a factory returns is new and belongs to the caller. A digest refers to its
// factory's tag, so the factory must outlive its digests.
class CIPHERUTIL_API IHashFactory {
public:
  virtual IHash_Calc* CreateCalc() const = 0;
  // calc must come from this algorithm (std::bad_cast otherwise); consume false leaves it unchanged.
  virtual IHash* CreateHash(IHash_Calc& calc, bool consume) const = 0;
  virtual IHash* HashData(const void* data, size_t length) const = 0;
  virtual ~IHashFactory();

protected:
  IHashFactory() = default;
  IHashFactory(const IHashFactory&) = default;
  IHashFactory& operator=(const IHashFactory&) = default;
};

// By tag ("#..:"/"$..:"), or by the length of an untagged hash (32: MD5, 64: GOST R 34.11-2012).
CIPHERUTIL_API IHashFactory* createHashFactory(const std::string& text);
CIPHERUTIL_API IHashFactory* createHashFactory(HashFileChecker::Alg alg);

CIPHERUTIL_API HashFileChecker::Alg getHashType(const std::string& text);
CIPHERUTIL_API int getHashStringType(const char* text);  // -1 for null, empty or unknown
// The preferred tag for a tag, tagged hash, bare algorithm name or untagged hash; null if none.
CIPHERUTIL_API const char* getHashTypeDecorStr(const std::string& text);

// Hex digest of a buffer by algorithm number (negative: the default). For alg 0 a buffer under
// 32 bytes is zero-padded to 32 bytes. out: 65 bytes. An unknown algorithm writes no digits.
CIPHERUTIL_API void calcGOST(int alg, const void* data, size_t length, char* out, bool terminate, bool upper);
