#include <cipherutil/hash_iface.h>

#include "hash_tags.h"

#include <cstring>

using namespace cipherutil_detail;

namespace {

// True when text starts with the tag, its first character read as '#' or '$'.
bool startsWithTag(const std::string& text, const char* tag) {
  const size_t n = std::strlen(tag);
  return text.size() >= n && (text[0] == '#' || text[0] == '$') && text.compare(1, n - 1, tag + 1) == 0;
}

}  // namespace

HashFileChecker::Alg getHashType(const std::string& text) {
  if (startsWithTag(text, kTagMd5)) {
    return HashFileChecker::ALG_MD5;
  }
  if (startsWithTag(text, kTagGost94)) {
    return HashFileChecker::ALG_GOST3411_RFC4357;
  }
  if (startsWithTag(text, kTagGost2012)) {
    return HashFileChecker::ALG_GOST3411_256_2012;
  }
  return HashFileChecker::ALG_NONE;
}

int getHashStringType(const char* text) {
  if (text == nullptr || *text == '\0') {
    return -1;
  }
  const HashFileChecker::Alg alg = getHashType(text);
  return alg == HashFileChecker::ALG_NONE ? -1 : int(alg);
}

const char* getHashTypeDecorStr(const std::string& text) {
  if (text.empty()) {
    return kTagGost2012;
  }
  if (text[0] != '#' && text[0] != '$') {
    if (text.size() == 32) {
      return kTagMd5;
    }
    if (text.size() == 64) {
      return kTagGost2012;
    }
  }
  // A bare name is the tag without its first character and colon.
  if (text == "MD5" || startsWithTag(text, kTagMd5)) {
    return kTagMd5;
  }
  if (text == "GOST3411_RFC4357" || startsWithTag(text, kTagGost94)) {
    return kTagGost94;
  }
  if (text == "GOST3411_256_2012" || startsWithTag(text, kTagGost2012)) {
    return kTagGost2012;
  }
  return nullptr;
}
