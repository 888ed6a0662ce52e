#include <cipherutil/hash_gost3411_94.h>
#include <cipherutil/hash_iface.h>
#include <cipherutil/hash_md5.h>

#include "hash_tags.h"
#include "hash_templates.h"

#include <cstring>
#include <memory>
#include <typeinfo>

using namespace cipherutil_detail;

IHash::~IHash() = default;
IHash_Calc::~IHash_Calc() = default;
IHashFactory::~IHashFactory() = default;

namespace {

template <class Digest, class Calc>
class HashFactory : public IHashFactory {
public:
  explicit HashFactory(const char* tag) : m_tag(tag) {}

  IHash_Calc* CreateCalc() const override { return new Hash_Calc<Calc>(); }

  IHash* CreateHash(IHash_Calc& calc, bool consume) const override {
    // A calculator of another algorithm raises std::bad_cast here.
    auto& own = dynamic_cast<Hash_Calc<Calc>&>(calc);
    return new Hash<Digest, Calc>(m_tag, Digest(own.calc(), consume));
  }

  IHash* HashData(const void* data, size_t length) const override {
    return new Hash<Digest, Calc>(m_tag, Digest(data, length));
  }

private:
  std::string m_tag;
};

using MD5HashFactory = HashFactory<HashMD5, HashMD5_Calc>;
using GOST_RFC4357HashFactory = HashFactory<HashGOST3411, HashGOST3411_Calc>;
using GOST_3411_2012HashFactory = HashFactory<Hash_GOST_34_11_2012<256>, Hash_Calc_GOST_34_11_2012<256>>;

}  // namespace

IHashFactory* createHashFactory(HashFileChecker::Alg alg) {
  switch (alg) {
    case HashFileChecker::ALG_GOST3411_RFC4357:
      return new GOST_RFC4357HashFactory(kTagGost94);
    case HashFileChecker::ALG_MD5:
      return new MD5HashFactory(kTagMd5);
    case HashFileChecker::ALG_GOST3411_256_2012:
      return new GOST_3411_2012HashFactory(kTagGost2012);
    default:
      return nullptr;
  }
}

IHashFactory* createHashFactory(const std::string& text) {
  const HashFileChecker::Alg tagged = getHashType(text);
  if (tagged != HashFileChecker::ALG_NONE) {
    return createHashFactory(tagged);
  }
  if (text.empty() || text[0] == '#' || text[0] == '$') {
    return nullptr;  // unknown tag
  }
  // An untagged hash is known by its length alone.
  if (text.size() == 32) {
    return createHashFactory(HashFileChecker::ALG_MD5);
  }
  if (text.size() == 64) {
    return createHashFactory(HashFileChecker::ALG_GOST3411_256_2012);
  }
  return nullptr;
}

void calcGOST(int alg, const void* data, size_t length, char* out, bool terminate, bool upper) {
  if (alg < 0) {
    alg = HashFileChecker::ALG_GOST3411_256_2012;
  }
  std::unique_ptr<IHashFactory> factory(createHashFactory(static_cast<HashFileChecker::Alg>(alg)));
  if (!factory) {
    // No algorithm of that number: an empty text rather than undefined output.
    if (terminate) {
      out[0] = '\0';
    }
    return;
  }
  uint8_t padded[32] = {};
  if (alg == HashFileChecker::ALG_GOST3411_RFC4357 && length < 32) {
    if (length > 0) {
      std::memcpy(padded, data, length);
    }
    data = padded;
    length = sizeof padded;
  }
  std::unique_ptr<IHash> digest(factory->HashData(data, length));
  digest->WriteHex(out, upper);
  if (terminate) {
    out[2 * digest->GetSize()] = '\0';
  }
}
