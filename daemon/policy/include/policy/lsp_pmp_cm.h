#pragma once
// The activations' credentials through the certificate manager's IKE services, and the IKE decisions' rule lookup
// for the policy-server client.
#include <policy/lp_services.h>
#include <policy_ike/export.h>

class POLICY_IKE_API LspCmCredentials final : public LspCredentials {
public:
  bool select_cert(LPCFG::ipsecid_t& identity, const LPCFG::auth_ike_t& auth, const char* excludeSubject,
                   uint64_t& handle, LspCertRecord& cert, uint32_t& status, std::string& detail) override;
  bool cert_valid(uint64_t handle) override;
  void cert_close(uint64_t handle) override;
  bool psk_valid(const std::string& name) override;
  bool select_gate_cert(const LPCFG::ipsecid_t& requested, const LPCFG::auth_ike_t& auth, uint32_t mode,
                        const idref* context, uint32_t* keyAlg) override;
};

class POLICY_IKE_API LpIkeRuleLookup final : public PmpRuleLookup {
public:
  bool lp_rule_ipsec_keyman_id(const uint32_t& ipsecRule, uint32_t& ikeRule) override;
};
