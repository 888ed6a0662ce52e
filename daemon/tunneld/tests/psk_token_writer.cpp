// Test helper: writes a preshared key onto the token of the given label (user login with the PIN), and prints the
// saved-PIN record of that token for the daemon's tokens.cfg, so that the daemon reads the key without asking.
//   psk_token_writer MODULE LABEL PIN NAME VALUE
#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s MODULE LABEL PIN NAME VALUE\n", argv[0]);
    return 2;
  }
  PKCS11::ProviderInfo provider;
  provider.path = argv[1];
  provider.name = "writer";
  auto& manager = PKCS11::Manager::Instance();
  if (!manager.AddProvider(provider, false)) return 4;
  std::vector<PKCS11::TokenInfo> tokens;
  manager.EnumTokens(tokens, nullptr, 0);
  int rc = 5;
  for (const PKCS11::TokenInfo& t : tokens) {
    if (t.label != argv[2]) continue;
    const std::string pin = argv[3];
    PKCS11::TokenSession session(t, PKCS11::TokenSession::LoginSilent, &pin, nullptr);
    PKCS11::PresharedKeyObject key;
    key.id = argv[4];
    key.value = argv[5];
    if (session.IsValid() && session.CreatePresharedKeyObject(key)) {
      std::printf("[TOKEN]\r\nname=%s\r\nmanufacturer=%s\r\nmodel=%s\r\nserial=%s\r\nPIN=%s\r\n\r\n", t.label.c_str(),
                  t.manufacturer.c_str(), t.model.c_str(), t.serial.c_str(), pin.c_str());
      rc = 0;
    }
    break;
  }
  manager.FreeProviders();
  return rc;
}
