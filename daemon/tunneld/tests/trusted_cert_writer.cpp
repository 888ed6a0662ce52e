// Test helper: writes a certificate as a trusted object (CKA_TRUSTED, with the security officer's PIN) onto the
// token of the given label, and prints the token's name as the settings give it ("label (serial)").
//   trusted_cert_writer MODULE LABEL SO_PIN CERT.pem
#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s MODULE LABEL SO_PIN CERT.pem\n", argv[0]);
    return 2;
  }
  FILE* f = std::fopen(argv[4], "r");
  X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  if (!x) return 3;
  auto der = [](auto* object, auto encode) {
    unsigned char* out = nullptr;
    const int n = encode(object, &out);
    std::string s(n > 0 ? reinterpret_cast<const char*>(out) : "", n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(out);
    return s;
  };
  const std::string value = der(x, i2d_X509);
  const std::string subject = der(X509_get_subject_name(x), i2d_X509_NAME);
  X509_free(x);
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
    PKCS11::TokenSession session(t, PKCS11::TokenSession::NoLogin, nullptr, nullptr);
    PKCS11::CertObject cert;
    cert.id = "\x42";
    cert.value = value;
    cert.category = 2;
    cert.trusted = true;
    const std::string soPin = argv[3];
    if (session.IsValid() && session.CreateCertObject(cert, subject, &soPin)) {
      std::printf("%s (%s)\n", t.label.c_str(), t.serial.c_str());
      rc = 0;
    }
    break;
  }
  manager.FreeProviders();
  return rc;
}
