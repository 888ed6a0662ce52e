#pragma once
// The IKE engine's rule questions: which IKE rule governs a responder's SA (by address, by identity, for a resumed
// SA), the PPKs of a rule, the tunnels of an IPsec rule and how a peer is reached. Each call holds the installed
// policy's lock shared and answers with ids and copies; a rule a reload removed answers as an absent one.
#include <policy_ike/export.h>

#include <ike/helpers.h>
#include <ike/log_text.h>
#include <lp_cfg/model.h>
#include <lpcfg/idref.h>

#include <cstdint>
#include <vector>

// The negotiated IKE SA transform: algorithm ids of cipher, PRF, integrity, KE and the additional KEs 1 to 7.
struct IkeNegotiatedTransform {
  uint32_t cipher = 0;
  uint32_t prf = 0;
  uint32_t integrity = 0;
  uint32_t ke = 0;
  uint32_t ake[7] = {};
};

// UDP port, NAT-T port and TCP port of a peer.
struct IkePortTriple {
  uint16_t udp = 500;
  uint16_t natt = 4500;
  uint16_t tcp = 4500;
};

// What a resumed IKE SA (a resumption ticket) carries for the rule check.
struct IkeResumedSa {
  uint8_t majorVersion = 2;
  uint32_t purpose = 0;
  IkeEndpointRecord local{};
  IkeEndpointRecord remote{};
  uint8_t authMethod = 0;
  uint8_t credentialType = 0;
  IkeNegotiatedTransform transform;
};

POLICY_IKE_API bool lpGetIkeRuleAsResponder(uint32_t purpose, const IkeEndpointRecord& remote,
                                            const IkeEndpointRecord& local, const IkeIdentity& peer, uint32_t& ruleId,
                                            const idref& ref);
POLICY_IKE_API bool lpClarifyIke2RuleAsResponder(uint32_t purpose, const IkeEndpointRecord& remote,
                                                 const IkeEndpointRecord& local, const IkeIdentity& peer,
                                                 const void* ignored, const IkeNegotiatedTransform& transform,
                                                 uint8_t credentialType, uint8_t authMethod, const void* ignored2,
                                                 uint32_t& ruleId, const idref& ref);
POLICY_IKE_API bool lpRebindIkeSaRule(const IkeResumedSa& sa, const IkeIdentity& peer, std::vector<uint32_t>& rules,
                                      const idref& ref = {});

POLICY_IKE_API bool lp_ike_rule_find_ppk(uint32_t purpose, const uint32_t& rule, const IkeIdentity& ppk);
POLICY_IKE_API bool lp_ike_rule_get_ppk_id(uint32_t purpose, const uint32_t& rule, IkeIdentity& out, uint32_t index);
POLICY_IKE_API uint32_t lp_ike_rule_ppk_count(uint32_t purpose, const uint32_t& rule);
POLICY_IKE_API bool lp_ike_rule_has_ppk(uint32_t purpose, const uint32_t& rule);
POLICY_IKE_API bool lp_ike_rule_ppk_mandatory(uint32_t purpose, const uint32_t& rule);
POLICY_IKE_API bool lp_ike_rule_allows_addresses(const uint32_t& rule, uint32_t local, uint32_t remote);
// 6 when the rule lists the endpoint as a TCP-only peer, else 0.
POLICY_IKE_API uint32_t lp_ike_rule_peer_check(const uint32_t& rule, const IkeEndpointRecord& endpoint);
POLICY_IKE_API bool lp_ike_rule_has_auth_entry(const uint32_t& rule);
// remote: address in; port and protocol out. ports may be null.
POLICY_IKE_API bool lp_rule_ipsec_select_tunnel(const uint32_t& ipsecRule, const uint32_t& ikeRule,
                                                IkeEndpointRecord& local, IkeEndpointRecord& remote,
                                                IkePortTriple* ports);
POLICY_IKE_API bool lp_rule_ipsec_get_tunnel(const uint32_t& ipsecRule, const uint32_t& ikeRule, uint32_t index,
                                             IkeEndpointRecord& local, IkeEndpointRecord& remote, IkePortTriple* ports);
POLICY_IKE_API bool lp_rule_ipsec_keyman_id(uint32_t ignored, const uint32_t& ipsecRule, uint32_t& keyman);
