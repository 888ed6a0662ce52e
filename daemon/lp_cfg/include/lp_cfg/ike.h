#pragma once
// Readers of the IKE and IPsec sections; `ref` is the context of the referencing field.
#include <lp_cfg/parse.h>

#include <string>
#include <vector>

// One algorithm word of a list field: ACCEPT marks the list's accept position, any other word is entered into
// the policy's algorithm table and appended.
void lpcfg_parse_alg(cfg::_rctx& c, LPCFG::alg_list_t& out, uint32_t kind, uint32_t location, bool noneAllowed);

// Records shared by name (and, inline, by identical body): a section read before gives its record at once.
void lpcfg_parse_rule_isakmp(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::rule_isakmp_t*& out);
void lpcfg_parse_params_ike(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::params_ike_t*& out);
void lpcfg_parse_rule_ipsec(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::rule_ipsec_t*& out);

// Records filled in place.
void lpcfg_parse_ikepeer(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::ikepeer_t& out);
void lpcfg_parse_proto_ike(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::proto_ike_t& out);
void lpcfg_parse_auth_ike(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::auth_ike_t& out);
void lpcfg_parse_ipsecid(const cfg::_rctx& ref, cfg::section_t* section, std::vector<LPCFG::ipsecid_t>& out);
void lpcfg_parse_cert(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::cert_t& out, uint32_t method);
void lpcfg_parse_cert_dn(const cfg::_rctx& ref, cfg::section_t* section, std::string& out);
void lpcfg_parse_ppk(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::ppk_t& out);
void lpcfg_parse_ppk_id(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::ppk_id_t& out);
void lpcfg_parse_params_pfs(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::params_pfs_t& out);
void lpcfg_parse_tunnel(const cfg::_rctx& ref, cfg::section_t* section, LPCFG::tunnel_t& out);
// One "bundles" value: the chain after its "(" up to and including its ")".
void lpcfg_parse_bundle(cfg::_rctx& c, LPCFG::PROTO_IPSEC_t& out);

// Ports by written protocol: what a peer offers for IKE, NAT traversal and TCP.
void lpcfg_ikepeer_normalize(LPCFG::ikepeer_t& p);
