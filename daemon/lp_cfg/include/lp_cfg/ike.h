#pragma once
// Readers of the IKE and IPsec sections; `ref` is the context of the referencing field.
#include <lp_cfg/parse.h>

#include <string>
#include <vector>

// One algorithm word of a list field: ACCEPT marks the list's accept position, any other word is entered into
// the policy's algorithm table and appended.
void ___lpcfg_auto_parse__alg(cfg::_rctx& c, LPCFG::alg_list_t& out, uint32_t kind, uint32_t location,
                              bool noneAllowed);

// Records shared by name (and, inline, by identical body): a section read before gives its record at once.
void ___lpcfg_auto_parse__rule_isakmp(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::rule_isakmp_t*& out);
void ___lpcfg_auto_parse__params_ike(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::params_ike_t*& out);
void ___lpcfg_auto_parse__rule_ipsec(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::rule_ipsec_t*& out);

// Records filled in place.
void ___lpcfg_auto_parse__ikepeer(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::ikepeer_t& out);
void ___lpcfg_auto_parse__proto_ike(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::proto_ike_t& out);
void ___lpcfg_auto_parse__auth_ike(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::auth_ike_t& out);
void ___lpcfg_auto_parse__ipsecid(const cfg::_rctx& ref, cfg::section_t* section, std::vector<LPCFG::ipsecid_t>& out);
void ___lpcfg_auto_parse__cert(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::cert_t& out, uint32_t method);
void ___lpcfg_auto_parse__cert_dn(const cfg::_rctx& ref, cfg::section_t* section, std::string& out);
void ___lpcfg_auto_parse__ppk(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::ppk_t& out);
void ___lpcfg_auto_parse__ppk_id(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::ppk_id_t& out);
void ___lpcfg_auto_parse__params_pfs(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::params_pfs_t& out);
void ___lpcfg_auto_parse__tunnel(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::tunnel_t& out);
// One "bundles" value: the chain after its "(" up to and including its ")".
void ___lpcfg_auto_parse__bundle(cfg::_rctx& c, LPCFG::PROTO_IPSEC_t& out);

// Ports by written protocol: what a peer offers for IKE, NAT traversal and TCP.
void lpcfg_ikepeer_normalize(LPCFG::ikepeer_t& p);
