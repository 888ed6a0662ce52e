// Request descriptions as a policy server may send them: algorithm names, the subject, alternative names and
// extended key usages, and a public key to measure. Input: 4 bytes of an algorithm code for the key size, 2 of
// the key validity in months (signed), then the key algorithm, hash algorithm, subject, IP address, e-mail, DNS
// name, UPN and extended key usages, one a line, and the public key DER after the last line end.
// A request that is built must encode, read back and give back the names it was given.
#include "bounds.h"

#include <pkistore/cert_engine.h>
#include <pkistore/cert_request.h>

#include <derkit/pki_alg.h>

#include <cstring>
#include <string>

namespace {

// The text up to the next line end, or the rest.
std::string nextLine(const std::string& text, size_t& pos) {
  if (pos >= text.size()) return std::string();
  const size_t end = text.find('\n', pos);
  std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  pos = end == std::string::npos ? text.size() : end + 1;
  return line;
}

// A code found under a derkit name comes back for that name.
void checkAlgName(pki_alg_t code, pki_alg_t (*fromText)(const std::string&)) {
  if (code == 0) return;
  const char* name = PKI_ALG_TO_STR(code, nullptr);
  if (name == nullptr) return;
  const pki_alg_t again = fromText(name);
  FUZZ_REQUIRE(again != 0 && again == PKI_STR_TO_ALG(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  pki_alg_t bitsAlg;
  int16_t months;
  std::memcpy(&bitsAlg, data, sizeof bitsAlg);
  std::memcpy(&months, data + 4, sizeof months);
  const std::string text(reinterpret_cast<const char*>(data + 6), size - 6);

  size_t pos = 0;
  const std::string keyAlgText = nextLine(text, pos);
  const std::string hashAlgText = nextLine(text, pos);
  CM::CertRequestInfo info;
  info.keyAlg = CM::CertEngine_KeyAlgFromText(keyAlgText);
  info.hashAlg = CM::CertEngine_HashAlgFromText(hashAlgText);
  checkAlgName(info.keyAlg, CM::CertEngine_KeyAlgFromText);
  checkAlgName(info.hashAlg, CM::CertEngine_HashAlgFromText);
  info.keyValidityMonths = months;
  info.subject = nextLine(text, pos);
  info.ipAddress = nextLine(text, pos);
  info.email = nextLine(text, pos);
  info.dnsName = nextLine(text, pos);
  info.upn = nextLine(text, pos);
  info.extKeyUsage = nextLine(text, pos);
  const std::string spki = text.substr(pos);

  // A key size never exceeds the key's bits, but for the fixed sizes of GOST keys.
  const uint32_t bits = CM::CertEngine_KeyBits(bitsAlg, spki.data(), static_cast<uint32_t>(spki.size()));
  FUZZ_REQUIRE(bits <= 1024 || bits <= 8 * spki.size());
  if (info.keyAlg != 0) {
    info.keyBits = CM::CertEngine_KeyBits(info.keyAlg, spki.data(), static_cast<uint32_t>(spki.size()));
  }

  X509_REQ* req = CM::CertEngine_NewRequest(info);
  if (req == nullptr) return 0;
  std::string tbs, der, pem;
  // Signed with a stand-in signature, as the token would: only a request with its key and signature encodes.
  const bool keyed = CM::CertEngine_SetRequestKey(req, spki.data(), static_cast<uint32_t>(spki.size()));
  FUZZ_REQUIRE(!keyed || (CM::CertEngine_RequestTbs(req, tbs) && !tbs.empty()));
  const std::string signature(64, '\x5A');
  const bool signedOk = keyed && CM::CertEngine_SetRequestSignature(req, info.hashAlg | info.keyAlg, signature.data(),
                                                                    static_cast<uint32_t>(signature.size()));
  if (!signedOk) {
    CM::CertEngine_FreeRequest(req);
    return 0;
  }
  FUZZ_REQUIRE(CM::CertEngine_RequestDer(req, der) && !der.empty());
  FUZZ_REQUIRE(CM::CertEngine_RequestPem(req, pem) && !pem.empty());
  CM::CertEngine_FreeRequest(req);

  X509_REQ* back = CM::CertEngine_ParseRequest(der.data(), der.size());
  FUZZ_REQUIRE(back != nullptr);
  CM::CertRequestInfo read;
  std::string readSpki;
  FUZZ_REQUIRE(CM::CertEngine_ReadRequest(back, read, &readSpki));
  FUZZ_REQUIRE(!readSpki.empty());
  FUZZ_REQUIRE(read.email == info.email);
  FUZZ_REQUIRE(read.dnsName == info.dnsName);
  FUZZ_REQUIRE(read.upn == info.upn);
  CM::CertEngine_FreeRequest(back);
  return 0;
}
