#include <cipherutil/base64.h>

#include "base64_alphabet.h"

#include <climits>

using namespace cipherutil_detail;

namespace {

// Stores one decoded byte when out is given and has room; false when it has none.
bool putByte(uint8_t* out, uint32_t outCap, int64_t index, uint8_t value) {
  if (out == nullptr) {
    return true;
  }
  if (index >= int64_t(outCap)) {
    return false;
  }
  out[index] = value;
  return true;
}

const char* skipWhitespace(const char* p) {
  while (isBase64Whitespace(static_cast<unsigned char>(*p))) {
    ++p;
  }
  return p;
}

}  // namespace

int base64_encode(const uint8_t* src, uint32_t srcLen, char* out, uint32_t outCap) {
  // The character count must fit the signed result.
  if ((uint64_t(srcLen) + 2) / 3 * 4 > uint64_t(INT_MAX)) {
    return -1;
  }
  uint64_t written = 0;
  for (uint32_t i = 0; i < srcLen; i += 3) {
    if (written + 4 > outCap) {
      return -1;
    }
    const uint32_t rest = srcLen - i;
    encodeGroup(src + i, rest < 3 ? rest : 3, out + written);
    written += 4;
  }
  if (written + 1 > outCap) {
    return -1;
  }
  out[written] = '\0';
  return int(written);
}

int base64_decode(const char* src, uint8_t* out, uint32_t outCap) {
  if (src == nullptr) {
    return -1;
  }
  int64_t count = 0;
  int values[4];
  int inGroup = 0;
  for (const char* p = src;; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\0') {
      // Without padding the text must end after a complete group.
      return inGroup == 0 ? int(count) : -1;
    }
    if (isBase64Whitespace(c)) {
      continue;
    }
    if (c == '=') {
      if (inGroup < 2) {
        return -1;
      }
      const char* q = skipWhitespace(p + 1);
      if (inGroup == 2) {
        if (*q != '=') {
          return -1;
        }
        q = skipWhitespace(q + 1);
      }
      if (*q != '\0') {
        return -1;
      }
      // Bits of the last character that belong to no byte must be zero.
      if (inGroup == 2 ? (values[1] & 0x0f) != 0 : (values[2] & 0x03) != 0) {
        return -1;
      }
      if (!putByte(out, outCap, count++, uint8_t(values[0] << 2 | values[1] >> 4))) {
        return -1;
      }
      if (inGroup == 3 && !putByte(out, outCap, count++, uint8_t(values[1] << 4 | values[2] >> 2))) {
        return -1;
      }
      return count > INT_MAX ? -1 : int(count);
    }
    const int v = base64Value(c);
    if (v < 0) {
      return -1;
    }
    values[inGroup++] = v;
    if (inGroup == 4) {
      const uint8_t bytes[3] = {uint8_t(values[0] << 2 | values[1] >> 4), uint8_t(values[1] << 4 | values[2] >> 2),
                                uint8_t(values[2] << 6 | values[3])};
      for (uint8_t b : bytes) {
        if (!putByte(out, outCap, count++, b)) {
          return -1;
        }
      }
      if (count > INT_MAX) {
        return -1;
      }
      inGroup = 0;
    }
  }
}
