#include <basekit/hexstring.h>

#include <wire/hex.h>

void toHexString(std::string& out, const char* data, size_t length) {
  out = wire::to_hex(std::string_view(data, length));
}

void fromHexString(std::string& out, const std::string& hex) {
  if (hex.size() % 2 != 0) return;
  out.resize(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = wire::hex_digit(hex[2 * i]);
    const int low = wire::hex_digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return;
    out[i] = static_cast<char>(high * 16 + low);
  }
}
