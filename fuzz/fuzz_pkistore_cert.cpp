// Certificate, CRL, PKCS#7, PKCS#12 and request readers of the certificate engine: whatever they accept must read into
// records and write back without fault, and nothing they hand over may leak.
#include "bounds.h"

#include <pkistore/cert_engine.h>
#include <pkistore/cert_request.h>
#include <pkistore/pkcs12_file.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (X509* cert = CM::CertEngine_ParseCert(text)) {
    CM::CertInfo info;
    FUZZ_REQUIRE(CM::CertEngine_ReadCertInfo(cert, info));
    std::string der, pem, spki, sha1;
    FUZZ_REQUIRE(CM::CertEngine_ExportDer(cert, der) == CM::EXPORT_CERT_WRITTEN);
    CM::CertEngine_ExportPem(cert, pem);
    CM::CertEngine_CertSpki(cert, spki, sha1);
    CM::CertExtentions ext;
    CM::CertEngine_ReadExtensions(cert, ext);
    CM::CertEngine_FreeCert(cert);
  }
  if (X509* cert = CM::CertEngine_CertFromDer(data, static_cast<uint32_t>(size))) {
    CM::CertInfo info;
    CM::CertEngine_ReadCertInfo(cert, info);
    std::string tbs;
    CM::CertEngine_CertTbs(cert, tbs);
    CM::CertEngine_FreeCert(cert);
  }
  if (X509_CRL* crl = CM::CertEngine_ParseCrl(text)) {
    CM::CRLInfo info;
    std::vector<CM::RevokedEntry> revoked;
    CM::CertEngine_ReadCrlInfo(crl, info);
    CM::CertEngine_ReadRevoked(crl, revoked);
    CM::CertEngine_FreeCrl(crl);
  }
  std::vector<X509*> certs;
  std::vector<X509_CRL*> crls;
  if (CM::CertEngine_ParsePkcs7(data, static_cast<uint32_t>(size), certs, &crls) == 0) {
    std::string bag;
    FUZZ_REQUIRE(CM::CertEngine_ExportPkcs7(certs, bag) == CM::EXPORT_CERT_WRITTEN);
  }
  for (X509* c : certs) {
    CM::CertEngine_FreeCert(c);
  }
  for (X509_CRL* c : crls) {
    CM::CertEngine_FreeCrl(c);
  }
  X509* p12cert = nullptr;
  EVP_PKEY* p12key = nullptr;
  std::vector<X509*> chain;
  CM::CertEngine_ReadPkcs12Plain(data, size, "secret", &p12cert, &p12key, chain);
  CM::CertEngine_FreeCert(p12cert);
  CM::CertEngine_FreeKey(p12key);
  for (X509* c : chain) {
    CM::CertEngine_FreeCert(c);
  }
  if (X509_REQ* req = CM::CertEngine_ParseRequest(data, size)) {
    CM::CertRequestInfo info;
    std::string spki;
    CM::CertEngine_ReadRequest(req, info, &spki);
    CM::CertEngine_FreeRequest(req);
  }
  {
    CM::CertRequestInfo info;
    CM::SignedRequestSigner signer;
    CM::CertEngine_ReadSignedRequest(data, size, info, nullptr, &signer);
    CM::CertEngine_FreeCert(signer.certificate);
  }
  // An exact-size copy, so a read past the end is caught.
  std::vector<char> exact(data, data + size);
  std::string body, label;
  CM::CertEngine_UnwrapPem(exact.data(), exact.size(), body, label);
  return 0;
}
