// Files a user imports: whatever the file reader accepts becomes certificate and CRL objects that the checks, the
// descriptions and the proposals of tokens can take; the PKCS#12 readers and the signed-request reader alike.
#include "bounds.h"

#include <pkistore/cert_describe.h>
#include <pkistore/cert_file.h>
#include <pkistore/cert_objects.h>
#include <pkistore/cert_request.h>
#include <pkistore/pkcs12_file.h>

#include <logsink/message.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const char* password : {"secret", ""}) {
    CM::CertFileContents contents;
    uint32_t status = CM::CertEngine_ParseCertFile(contents, data, size, password);
    FUZZ_REQUIRE(status <= 2);
    FUZZ_REQUIRE(status == 0 || (contents.certs.empty() && contents.crls.empty()));
    const std::vector<PKCS11::TokenInfo> tokens(2);
    for (const CM::X509Cert* cert : contents.certs) {
      CM::CheckCertContent(*cert, [](TLogMessage& m) { m.id = TLogMessage::kConsumed; });
      std::string text;
      CM::DescribeCert(*cert, text);
      FUZZ_REQUIRE(CM::MatchCertPattern(*cert, CM::CertSearchPattern{}, 0));
      CM::EffectivePrivKeyExpireTime(*cert);
      CM::CertImportOption option;
      CM::CertEngine_ImportCandidates(tokens, *cert, option, CM::TokenQueries{});
      FUZZ_REQUIRE(option.mode == 1 || option.mode == 2);
    }
    for (const CM::X509Crl* crl : contents.crls) {
      std::string text;
      CM::DescribeCrlObject(*crl, text);
    }
    CM::CertEngine_ReleaseFileContents(contents);
  }
  // The PKCS#12 readers by themselves. A file with a GOST MAC went through CertEngine_ReadPkcs12 with this password
  // in the file reader above, and the GOST reader is that one's first step: reading it again would only derive the
  // MAC key (thousands of hash rounds) twice more.
  std::vector<CM::KeyedCert> keyed;
  std::vector<X509*> others;
  if (!CM::CertEngine_Pkcs12HasGostMac(data, size)) {
    CM::CertEngine_ReadPkcs12Gost(data, size, "secret", &keyed, others);
    CM::CertEngine_ReadPkcs12(data, size, "secret", &keyed, others);
  }
  CM::CertEngine_FreeKeyedCerts(keyed);
  for (X509* x : others) {
    CM::CertEngine_FreeCert(x);
  }
  CM::CertRequestInfo info;
  CM::SignedRequestSigner signer;
  std::string spki;
  CM::CertEngine_ReadSignedRequest(data, size, info, &spki, &signer);
  CM::CertEngine_FreeCert(signer.certificate);
  return 0;
}
