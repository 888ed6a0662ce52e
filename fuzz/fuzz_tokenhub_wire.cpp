// Provider and token records from the command bridge: a read either throws or gives records that are written back
// as exactly the bytes read (up to flag bytes other than 0 and 1, which read as false).
#include <tokenhub/wire.h>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string payload(reinterpret_cast<const char*>(data), size);
  CommandStreamIn in(payload);
  PKCS11::ProviderInfo provider;
  PKCS11::TokenInfo token;
  try {
    PKCS11::ReadWire(in, provider);
    PKCS11::ReadWire(in, token);
  } catch (const char*) {
    return 0;
  }
  std::string written;
  CommandStreamOut out(written);
  PKCS11::WriteWire(out, provider);
  PKCS11::WriteWire(out, token);
  if (written.size() != in.position()) std::abort();
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i] != payload[i] && !(written[i] == 0 && payload[i] != 1)) std::abort();
  }
  return 0;
}
