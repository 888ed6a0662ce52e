// The policy-server activation's and the gate policies' credentials from the certificate manager.
#include <policy/ike_cm.h>
#include <policy/ike_rules.h>
#include <policy/lsp_pmp_cm.h>

#include <lpcfg/idref.h>

namespace {

// The handle travels as a number through the activation, which does not know the certificate manager.
CM::X509Cert* cert_of(uint64_t handle) { return reinterpret_cast<CM::X509Cert*>(static_cast<uintptr_t>(handle)); }

const idref kLog{0, 0, 3, 0, 0};

static_assert(kCertStatusNothingFound == CM::kSelectLocalNothing,
              "the activations store the certificate manager's code");

}  // namespace

bool LspCmCredentials::select_cert(LPCFG::ipsecid_t& identity, const LPCFG::auth_ike_t& auth,
                                   const char* excludeSubject, uint64_t& handle, LspCertRecord& cert, uint32_t& status,
                                   std::string& detail) {
  const CM::SelectLocalResult r =
      CM::IkeSelectLocalCertificate(identity, auth, CM::USE_HANDLE_NONE, excludeSubject, nullptr, kLog);
  if (r.code != CM::kSelectLocalSelected || r.cert == nullptr) {
    // The state report carries the selection's own code and date, which the front ends spell out.
    status = r.code == CM::kSelectLocalSelected ? kCertStatusNothingFound : r.code;
    detail.clear();
    CM::SelectLocalResult::GetInfo(r, &detail);
    if (r.cert) CM::VCertHandleClose(r.cert);
    return false;
  }
  CM::CertInfo info;
  if (!CM::GetCertInfo(r.cert, info)) {
    CM::VCertHandleClose(r.cert);
    status = kCertStatusNothingFound;
    detail.clear();
    return false;
  }
  handle = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(r.cert));
  cert.text = info.subject;
  cert.key_alg = static_cast<uint32_t>(info.keyAlg);
  cert.second = info.issuer;
  cert.third = info.serial;
  return true;
}

bool LspCmCredentials::cert_valid(uint64_t handle) {
  CM::CertInfo info;
  return handle != 0 && CM::GetCertInfo(cert_of(handle), info);
}

void LspCmCredentials::cert_close(uint64_t handle) {
  if (handle != 0) CM::VCertHandleClose(cert_of(handle));
}

bool LspCmCredentials::psk_valid(const std::string& name) { return CM::IsValidPresharedKey(name.c_str(), kLog); }

bool LspCmCredentials::select_gate_cert(const LPCFG::ipsecid_t& requested, const LPCFG::auth_ike_t& auth, uint32_t mode,
                                        const idref* context, uint32_t* keyAlg) {
  LPCFG::ipsecid_t identity = requested;
  const CM::SelectLocalResult r = CM::IkeSelectLocalCertificate(
      identity, auth, static_cast<CM::UseHandleFromAuthType>(mode), nullptr, nullptr, context ? *context : kLog);
  if (r.cert == nullptr) return false;
  CM::CertInfo info;
  const bool usable = r.code == CM::kSelectLocalSelected && CM::GetCertInfo(r.cert, info);
  CM::VCertHandleClose(r.cert);
  if (!usable) return false;
  *keyAlg = static_cast<uint32_t>(info.keyAlg);
  return true;
}

bool LpIkeRuleLookup::lp_rule_ipsec_keyman_id(const uint32_t& ipsecRule, uint32_t& ikeRule) {
  return ::lp_rule_ipsec_keyman_id(0, ipsecRule, ikeRule);
}
