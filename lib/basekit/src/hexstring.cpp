#include <basekit/hexstring.h>

namespace {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void toHexString(std::string& out, const char* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  out.resize(2 * length);
  for (size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(data[i]);
    out[2 * i] = kDigits[byte >> 4];
    out[2 * i + 1] = kDigits[byte & 0x0f];
  }
}

void fromHexString(std::string& out, const std::string& hex) {
  if (hex.size() % 2 != 0) return;
  out.resize(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = hexDigitValue(hex[2 * i]);
    const int low = hexDigitValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return;
    out[i] = static_cast<char>(high * 16 + low);
  }
}
