#pragma once
// What the policy decisions for IKE ask of the certificate manager and the token manager: local certificate
// selection, peer certificate verification, chains, certificate requests and the AUTH signatures. The
// certificate manager serves them through policy_cm (src/ike_cm_pkistore.cpp); the OpenSSL library under testlib/
// stands in for it where the tests work on certificate files.
#include <lp_cfg/model.h>
#include <lpcfg/idref.h>
#include <optstore/groups.h>
#include <pkistore/cert_engine.h>

#include <derkit/pki_alg.h>
#include <tokenhub/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace CM {

// A certificate handle: reference counted by the certificate manager; every handle given out is closed once.
struct X509Cert;
// An ordered list of handles, each owned by the list's user.
using VCertsList = std::vector<X509Cert*>;

// How a certificate request names an authority: 1 the SHA-1 of its SubjectPublicKeyInfo, 2 the SHA-1 of its
// subject public key bits (the peer's other form).
enum CertDataFormat : uint32_t { CERT_DATA_SPKI_SHA1 = 1, CERT_DATA_KEY_SHA1 = 2 };

// Accepts a local certificate whose issuing authority's hash (in the filter's format) is named by a request.
struct IkeCertRequestIter {
  bool (*accepts)(const uint8_t hash[20], void* context) = nullptr;
  void* context = nullptr;
  CertDataFormat format = CERT_DATA_SPKI_SHA1;
};

// The codes of a selection that the policy decisions name: the certificate manager's own (SelectLocalStatus), whose
// other values say why none was selected (2 not yet valid, 3 expired, 4 private key expired, 5 no identity fits, ...).
inline constexpr uint32_t kSelectLocalSelected = 1;
inline constexpr uint32_t kSelectLocalNotRequested = 10;  // fits, but not under an authority the peer asked for
inline constexpr uint32_t kSelectLocalNothing = 11;       // no certificate fits at all

struct SelectLocalResult {
  uint32_t code = kSelectLocalNothing;  // the state report's certificate status when none is selected
  X509Cert* cert = nullptr;             // may be set whatever the code; the caller closes it
  // Appends the date that belongs to the code: valid-from for 2, valid-to for 3, the private key's end for 4.
  static void GetInfo(const SelectLocalResult& result, std::string* text);
};

// How the local certificate is searched: USE_HANDLE_NONE takes the first that fits the entry; USE_HANDLE_CHOSEN
// takes the one chosen for the entry before while it is still usable, else looks at every certificate that fits
// and, when there are several, asks the user at the console which one (the answer is kept for the entry).
enum UseHandleFromAuthType : uint32_t { USE_HANDLE_NONE = 0, USE_HANDLE_CHOSEN = 2 };

// Selects the local certificate of the entry and fills the identity (kind and text) from it.
SelectLocalResult IkeSelectLocalCertificate(LPCFG::ipsecid_t& identity, const LPCFG::auth_ike_t& auth,
                                            UseHandleFromAuthType use, const char* certText,
                                            const IkeCertRequestIter* requests, const idref& log);
bool IsValidPresharedKey(const char* name, const idref& log);
// False for a handle that is not a usable certificate.
bool GetCertInfo(X509Cert* cert, CertInfo& info);
// Seconds since 1970; 0 or less when there is none.
int64_t GetCertExpireTime(X509Cert* cert);
int64_t GetCertPrivKeyExpireTime(X509Cert* cert);
PKCS11::TokenInfo GetCertToken(X509Cert* cert);
// The alternative subject as text ("" when none).
std::string GetCertAltSubject(X509Cert* cert);
void VCertHandleClose(X509Cert* cert);

bool Ike2CheckHashAlg(X509Cert* cert, pki_alg_t alg);
// The verified peer certificate (a new handle) or null; text receives the reason of a failure.
X509Cert* IkeVerifyPeerCertificate(const LPCFG::auth_ike_t& auth, const LPCFG::ipsecid_t& peer, const VCertsList& certs,
                                   ZOZIDUV::CRL_PROC_t crl, std::string& text, const idref& log);
bool VCertsListAddRawPKCS7(VCertsList& list, const uint8_t* bytes, uint32_t length, const idref& log);
bool VCertsListAddRawX509(VCertsList& list, const uint8_t* bytes, uint32_t length, const idref& log);
bool VCertHandleToRawX509(X509Cert* cert, std::string& der, const idref& log);
// The local certificate first, then its issuers up to the root.
bool BuildLocalCertChain(VCertsList& out, X509Cert* cert, const idref& log);
bool VCertsListToRawPKCS7(const VCertsList& list, uint32_t count, std::string& der, const idref& log);
// The 1-based position in the chain of the first certificate whose hash the request body names, 0 when none.
uint32_t CutCertChainLength(const VCertsList& chain, CertDataFormat format, const uint8_t* body, uint32_t length);
// Calls back once per set of trusted authorities with their hashes joined (20 bytes each).
using CertRequestCallback = void (*)(const std::string& hashes, void* context);
bool IkeBuildCertRequestList(CertRequestCallback callback, void* context, CertDataFormat format,
                             const LPCFG::auth_ike_t* auth, const idref& log);

bool IkeSign(X509Cert* cert, const std::string& data, std::string& signature, const idref& log);
// digitalSignature: the RFC 7427 form (RSA-PSS and DER ECDSA as the algorithm says) rather than the classic one.
bool Ike2Sign(X509Cert* cert, pki_alg_t alg, const std::string& data, std::string& signature, bool digitalSignature,
              const idref& log);
bool IkeVerify(X509Cert* cert, const std::string& data, const std::string& signature, const idref& log);
bool Ike2Verify(X509Cert* cert, pki_alg_t alg, const std::string& data, const std::string& signature,
                bool digitalSignature, const idref& log);

}  // namespace CM
