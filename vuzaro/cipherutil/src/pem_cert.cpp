#include <cipherutil/base64.h>

#include "base64_alphabet.h"

#include <climits>
#include <cstring>
#include <string>

using namespace cipherutil_detail;

namespace {

constexpr char kCertHeader[] = "-----BEGIN CERTIFICATE-----\r\n";
constexpr char kCertFooter[] = "-----END CERTIFICATE-----\r\n";
constexpr int kLineChars = 64;

}  // namespace

int base64_encode_cert_len_hf(int derLen, const char* header, const char* footer) {
  if (derLen < 0 || header == nullptr || footer == nullptr) {
    return -1;
  }
  const int64_t c = 4 * ((int64_t(derLen) + 2) / 3);
  const int64_t total =
      c + 2 * ((c + kLineChars) / kLineChars) + int64_t(std::strlen(header)) + int64_t(std::strlen(footer)) + 1;
  return total > INT_MAX ? -1 : int(total);
}

int base64_encode_cert_len(int derLen) { return base64_encode_cert_len_hf(derLen, kCertHeader, kCertFooter); }

int base64_encode_cert_hf(const uint8_t* der, int derLen, char* out, const char* header, const char* footer) {
  // The caller sizes out with the length function; refuse what that function refuses.
  if (out == nullptr || (der == nullptr && derLen != 0) || base64_encode_cert_len_hf(derLen, header, footer) < 0) {
    return -1;
  }
  char* p = out;
  const size_t headerLen = std::strlen(header);
  std::memcpy(p, header, headerLen);
  p += headerLen;
  int onLine = 0;
  for (int i = 0; i < derLen; i += 3) {
    const int rest = derLen - i;
    encodeGroup(der + i, uint32_t(rest < 3 ? rest : 3), p);
    p += 4;
    onLine += 4;
    if (onLine == kLineChars) {
      *p++ = '\r';
      *p++ = '\n';
      onLine = 0;
    }
  }
  if (onLine != 0) {
    *p++ = '\r';
    *p++ = '\n';
  }
  const size_t footerLen = std::strlen(footer);
  std::memcpy(p, footer, footerLen);
  p += footerLen;
  *p++ = '\0';
  return int(p - out);
}

int base64_encode_cert(const uint8_t* der, int derLen, char* out) {
  return base64_encode_cert_hf(der, derLen, out, kCertHeader, kCertFooter);
}

int base64_decode_cert(const char* pem, int pemLen, uint8_t* out, uint32_t outCap) {
  if (pem == nullptr || pemLen <= 0) {
    return -1;
  }
  const auto* begin = static_cast<const char*>(std::memchr(pem, '\n', size_t(pemLen)));
  if (begin == nullptr) {
    return -1;  // no header line, so no body
  }
  // The body runs from the header's line feed to the footer line. Trailing whitespace
  // (line ends, empty lines) after the footer is dropped first, so that common files decode.
  const char* end = pem + pemLen;
  while (end > begin && static_cast<unsigned char>(end[-1]) <= 0x20) {
    --end;
  }
  if (end > begin && end[-1] == '-') {
    while (end[-1] != '\n') {
      --end;
    }
  }
  // A NUL inside the region ends the text, as for base64_decode.
  const std::string body(begin, size_t(end - begin));
  return base64_decode(body.c_str(), out, outCap);
}

bool is_base64_encoded_cert(const char* text, int len) {
  if (text == nullptr || len <= 0) {
    return false;
  }
  int i = 0;
  while (i < len && text[i] == '-') {
    ++i;
  }
  return len - i >= 9 && std::memcmp(text + i, "BEGIN ", 6) == 0;
}
