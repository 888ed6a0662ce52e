// The IKE sections: rules and peers, proposals, authentication entries, identities, certificate descriptions,
// post-quantum preshared keys, IKE transform sets and the key exchanges of perfect forward secrecy.
#include <lp_cfg/ike.h>

#include "lp_cfg_fields.h"

#include <arpa/inet.h>

#include <cstring>

using cfg::_rctx;
using cfg::report_error;
using cfg::section_t;
using lpcfg_fields::list;
using lpcfg_fields::parseFields;
using lpcfg_fields::single;

namespace {

constexpr emap_row_t kCertTypeRows[] = {{"X509", 1, 0}};
constexpr emap_t kCertType{kCertTypeRows, 1};

// The body of a section whose record exists already is passed over without being read.
void skipReadBody(const _rctx& ref, section_t* section) {
  if (!section->outer_pos) {
    section->used = true;
    return;
  }
  const char* p = section->body_begin;
  if (!ref.reader->skipBody(p)) {
    const char* at = section->body_begin;
    _rctx c{ref.reader, &at, section, {}, {}, &ref};
    report_error(c, CFGLOG_SECTION_END_EXPECTED);
  }
  section->body_end = p;
  *section->outer_pos = p;
  section->used = true;
}

// The secret of an entry: a key name, never a quoted value.
std::string readKeyName(_rctx& c) {
  std::string_view name;
  if (!c.reader->readIdentifier(*c._pos, name)) report_error(c, CFGLOG_EXTREF_EXPECTED);
  c._field_rvalue = name;
  return std::string(name);
}

constexpr struct {
  std::string_view type;
  uint32_t method;
} kAuthTypes[] = {
    {"auth_ike_key", 0},
    {"auth_ike_sign", 0},
    {"auth_ike_sign_rsa", 1},
    {"auth_ike_sign_dsa", 3},
    {"auth_ike_sign_gost", 14},
    {"auth_ike_sign_gost2001", 270},
    {"auth_ike_sign_gost2012_256", 271},
    {"auth_ike_sign_gost2012_512", 272},
};

}  // namespace

// ---- algorithms ----

void lpcfg_parse_alg(_rctx& c, LPCFG::alg_list_t& out, uint32_t kind, uint32_t location, bool noneAllowed) {
  std::string_view word;
  if (!c.reader->readIdentifier(*c._pos, word)) report_error(c, CFGLOG_EXTREF_EXPECTED);
  c._field_rvalue = word;
  if (word == "ACCEPT") {
    out.accept = static_cast<uint32_t>(out.algs.size());
    return;
  }
  LPCFG::alg_t* entry = LPCFG::alg_table_add(c.reader->model->algs, std::string(word), kind, location);
  if (!noneAllowed && entry->name == "NONE") report_error(c, CFGLOG_NONE_ALG_NOTALLOWED);
  out.algs.push_back(entry);
}

namespace {

// Fields ake1 to ake7: their index, or -1.
int akeIndex(std::string_view field) {
  if (field.size() == 4 && field.substr(0, 3) == "ake" && field[3] >= '1' && field[3] <= '7') return field[3] - '1';
  return -1;
}

void readAlgs(_rctx& c, LPCFG::alg_list_t& out, uint32_t kind, uint32_t location, bool noneAllowed) {
  list(c, [&] { lpcfg_parse_alg(c, out, kind, location, noneAllowed); });
}

}  // namespace

void lpcfg_parse_params_ike(const _rctx& ref, section_t* section, LPCFG::params_ike_t*& out) {
  lpcfg_check_section_type(&ref, section, {"params_ike"});
  void*& slot = section->name.empty() ? ref.reader->bodySlot(section) : section->object;
  if (slot) {
    out = static_cast<LPCFG::params_ike_t*>(slot);
    skipReadBody(ref, section);
    return;
  }
  auto* g = new LPCFG::LSPGeneric<LPCFG::params_ike_t>;
  ref.reader->model->addGeneric(g);
  LPCFG::params_ike_t& p = g->value;
  slot = &p;
  out = &p;
  p.name = lpcfg_section_name(ref, section);
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    const std::string_view f = c.field;
    if (f == "expiry_time")
      single(c, [&] { p.expiry_time = lpcfg_read_uint(c, 0, 0xFFFFFFFFu); });
    else if (f == "expiry_traffic")
      single(c, [&] { p.expiry_traffic = lpcfg_read_uint(c, 0, 0xFFFFFFFFu); });
    else if (f == "expiry_qm")
      single(c, [&] { p.expiry_qm = lpcfg_read_uint(c, 0, 0xFFFFFFFFu); });
    else if (f == "cipher")
      readAlgs(c, p.cipher, 0, 0, false);
    else if (f == "hash")
      readAlgs(c, p.hash, 1, 0, false);
    else if (f == "group" || f == "ke")
      readAlgs(c, p.group, 4, 0, false);
    else if (akeIndex(f) >= 0)
      readAlgs(c, p.ake[akeIndex(f)], 4, 0, true);
    else if (f == "prf")
      readAlgs(c, p.prf, 2, 0, false);
    else if (f == "integrity")
      readAlgs(c, p.integrity, 3, 0, true);
    else if (f == "no_rekeying")
      single(c, [&] { p.no_rekeying = lpcfg_read_bool(c); });
    else
      return false;
    return true;
  });
  LPCFG::alg_table_derive_prf_mac(ref.reader->model->algs, p.hash.algs, p.prf.algs, p.integrity.algs);
}

void lpcfg_parse_params_pfs(const _rctx& ref, section_t* section, LPCFG::params_pfs_t& out) {
  lpcfg_check_section_type(&ref, section, {"params_pfs"});
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    if (c.field == "ke")
      readAlgs(c, out.ke, 4, 0, false);
    else if (akeIndex(c.field) >= 0)
      readAlgs(c, out.ake[akeIndex(c.field)], 4, 0, true);
    else
      return false;
    return true;
  });
}

// ---- identities and certificates ----

void lpcfg_parse_cert_dn(const _rctx& ref, section_t* section, std::string& out) {
  lpcfg_check_section_type(&ref, section, {"cert"});
  out.clear();
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    if (c.field != "x509s_dn") return false;
    single(c, [&] { out = lpcfg_read_string(c); });
    return true;
  });
}

void lpcfg_parse_ipsecid(const _rctx& ref, section_t* section, std::vector<LPCFG::ipsecid_t>& out) {
  lpcfg_check_section_type(&ref, section, {"ipsecid"});
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    static constexpr std::string_view kFields[] = {"name_ip", "name_host", "name_user", "name_dn", "name_keyid"};
    uint32_t type = 0;
    while (type < std::size(kFields) && c.field != kFields[type]) ++type;
    if (type == std::size(kFields)) return false;
    __lpcfg_auto_moveto_next_rvalue(c, false, 0);
    uint32_t index = 0;
    do {
      LPCFG::ipsecid_t id;
      id.type = type;
      const char* p = *c._pos;
      std::string_view word;
      if (c.reader->readIdentifier(p, word) && word == "USER_SPECIFIC_DATA") {
        // Any value of this type matches; what follows in the field is not read.
        *c._pos = p;
        id.user_specific = 1;
        out.push_back(std::move(id));
        while (c.reader->skipChar(*c._pos, ','))
          if (!c.reader->skipRValue(*c._pos)) report_error(c, CFGLOG_RVALUE_EXPECTED);
        return true;
      }
      switch (type) {
        case 0: {
          uint32_t ip = 0;
          cfg::read_ip4addr(c, ip);
          const uint32_t be = htonl(ip);
          id.data.assign(reinterpret_cast<const char*>(&be), 4);
          break;
        }
        case 1:
        case 2:
          id.data = lpcfg_read_string(c);
          break;
        case 3:
          lpcfg_read_section_value(c, "cert_dn", [&](section_t* s) {
            lpcfg_parse_cert_dn(c, s, id.text);
            X509_DN_NORMALIZE(c, id.text, &id.data);
          });
          break;
        default: {
          // The text stays as written; the bytes come from the checked digits.
          std::string_view raw;
          const char* q = *c._pos;
          c.reader->readStringRaw(q, raw);
          std::string digits;
          lpcfg_read_hexstr(c, digits, 0);
          lpcfg_hex_decode(digits, id.data);
          id.text.assign(raw);
          break;
        }
      }
      out.push_back(std::move(id));
    } while (__lpcfg_auto_moveto_next_rvalue(c, false, ++index));
    return true;
  });
}

void lpcfg_parse_cert(const _rctx& ref, section_t* section, LPCFG::cert_t& out, uint32_t method) {
  lpcfg_check_section_type(&ref, section, {"cert"});
  out.method = method;
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    const std::string_view f = c.field;
    if (f == "cert_sn") {
      single(c, [&] { lpcfg_read_hexstr(c, out.cert_sn, 0); });
    } else if (f == "cert_md5") {
      // The whole fingerprint, as the certificate manager compares it.
      single(c, [&] { lpcfg_read_hexstr(c, out.cert_md5, 32); });
    } else if (f == "cert_sha1") {
      single(c, [&] { lpcfg_read_hexstr(c, out.cert_sha1, 40); });
    } else if (f == "x509s_dn" || f == "x509i_dn") {
      const bool subject = f == "x509s_dn";
      single(c, [&] {
        std::string dn = lpcfg_read_string(c);
        X509_DN_NORMALIZE(c, dn, nullptr);
        (subject ? out.x509s_dn : out.x509i_dn) = std::move(dn);
        (subject ? out.has_subject : out.has_issuer) = 1;
      });
    } else if (f == "cert") {
      // The only certificate type there is; nothing reads it.
      single(c, [&] { lpcfg_read_enum(c, kCertType); });
    } else {
      return false;
    }
    return true;
  });
}

// ---- authentication entries ----

void lpcfg_parse_auth_ike(const _rctx& ref, section_t* section, LPCFG::auth_ike_t& out) {
  size_t kind = 0;
  while (kind < std::size(kAuthTypes) && section->type != kAuthTypes[kind].type) ++kind;
  if (kind == std::size(kAuthTypes)) {
    // The bare word auth_ike of an untyped inline entry is no type either.
    lpcfg_check_section_type(&ref, section, {});
    throw cfg::parse_error_t();
  }
  const bool key = kind == 0;
  out.method = kAuthTypes[kind].method;
  out.name = lpcfg_section_name(ref, section);
  if (key) {
    out.send_request = 0;
    out.send_cert = 0;
  } else {
    ref.reader->model->certRequestDefault = 3;
  }
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    const std::string_view f = c.field;
    if (f == "id_local" || f == "id_remote") {
      auto& ids = f == "id_local" ? out.id_local : out.id_remote;
      single(c, [&] { lpcfg_read_section_value(c, "ipsecid", [&](section_t* s) { lpcfg_parse_ipsecid(c, s, ids); }); });
    } else if (key) {
      if (f != "secret") return false;
      single(c, [&] { out.secret = readKeyName(c); });
    } else if (f == "cert_local" || f == "cert_remote" || f == "cert_trust") {
      auto& certs = f == "cert_local" ? out.cert_local : f == "cert_remote" ? out.cert_remote : out.cert_trust;
      const uint32_t method = f == "cert_trust" ? 0 : out.method;
      list(c, [&] {
        lpcfg_read_section_value(c, "cert", [&](section_t* s) {
          LPCFG::cert_t cert;
          lpcfg_parse_cert(c, s, cert, method);
          certs.push_back(std::move(cert));
        });
      });
    } else if (f == "no_map_id_local") {
      single(c, [&] { out.no_map_id_local = lpcfg_read_bool(c); });
    } else if (f == "no_map_id_remote") {
      single(c, [&] { out.no_map_id_remote = lpcfg_read_bool(c); });
    } else if (f == "send_request") {
      single(c, [&] { out.send_request = lpcfg_read_enum(c, emap_send_request); });
    } else if (f == "send_cert" || f == "cert_exchange") {
      single(c, [&] { out.send_cert = lpcfg_read_enum(c, emap_send_cert); });
    } else if (f == "no_cert_request") {
      single(c, [&] {
        if (lpcfg_read_bool(c)) out.send_request = 0;
      });
    } else {
      return false;
    }
    return true;
  });
}

void lpcfg_parse_ppk_id(const _rctx& ref, section_t* section, LPCFG::ppk_id_t& out) {
  out.type = static_cast<uint32_t>(lpcfg_check_section_type(&ref, section, {"id_fixed", "id_opaque"})) + 1;
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    if (c.field != "id") return false;
    single(c, [&] { out.id = lpcfg_read_string(c); });
    return true;
  });
}

void lpcfg_parse_ppk(const _rctx& ref, section_t* section, LPCFG::ppk_t& out) {
  lpcfg_check_section_type(&ref, section, {"ppk"});
  out.name = lpcfg_section_name(ref, section);
  const char* pos = section->body_begin;
  _rctx c{ref.reader, &pos, section, {}, {}, &ref};
  while (__lpcfg_auto_read_next_field(c)) {
    if (c.field == "name") {
      single(c, [&] { out.name = lpcfg_read_string(c); });
    } else if (c.field == "ppk_id") {
      single(c, [&] {
        lpcfg_read_section_value(c, "ppk_id", [&](section_t* s) { lpcfg_parse_ppk_id(c, s, out.ppk_id); });
      });
    } else if (c.field == "secret") {
      single(c, [&] { out.secret = readKeyName(c); });
    } else {
      report_error(c, CFGLOG_FIELD_UNKNOWN);
    }
  }
  // One id names one key throughout the policy.
  auto& ppks = ref.reader->model->ppks;
  const auto [it, inserted] = ppks.try_emplace({out.ppk_id.type, out.ppk_id.id}, out.secret);
  if (!inserted && it->second != out.secret) {
    --pos;
    report_error(c, CFGLOG_DUPLICATED_PPKID, {out.ppk_id.id});
  }
  lpcfg_section_end(c);
}

// ---- proposals, peers and rules ----

void lpcfg_parse_proto_ike(const _rctx& ref, section_t* section, LPCFG::proto_ike_t& out) {
  lpcfg_check_section_type(&ref, section, {"proto_ike"});
  out.name = lpcfg_section_name(ref, section);
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    const std::string_view f = c.field;
    if (f == "auth_am" || f == "auth_mm") {
      auto& entries = f == "auth_am" ? out.auth_am : out.auth_mm;
      list(c, [&] {
        lpcfg_read_section_value(c, "auth_ike", [&](section_t* s) {
          entries.emplace_back();
          lpcfg_parse_auth_ike(c, s, entries.back());
        });
      });
    } else if (f == "am_priority") {
      single(c, [&] { out.am_priority = lpcfg_read_bool(c); });
    } else if (f == "transforms") {
      list(c, [&] {
        lpcfg_read_section_value(c, "params_ike", [&](section_t* s) {
          LPCFG::params_ike_t* p = nullptr;
          lpcfg_parse_params_ike(c, s, p);
          out.transforms.push_back(p);
        });
      });
    } else if (f == "log_level") {
      single(c, [&] { out.log_level = lpcfg_read_enum(c, emap_log_level); });
    } else if (f == "ppk") {
      list(c, [&] {
        lpcfg_read_section_value(c, "ppk", [&](section_t* s) {
          out.ppk.emplace_back();
          lpcfg_parse_ppk(c, s, out.ppk.back());
        });
      });
    } else if (f == "ppk_mandatory") {
      single(c, [&] { out.ppk_mandatory = lpcfg_read_bool(c); });
    } else if (f == "internal_address") {
      single(c, [&] {
        lpcfg_read_section_value(c, "netip", [&](section_t* s) { lpcfg_parse_netip(c, s, out.internal_address); });
      });
    } else {
      return false;
    }
    return true;
  });
}

void lpcfg_ikepeer_normalize(LPCFG::ikepeer_t& p) {
  p.ike_port = p.udp_port ? p.udp_port : 500;
  if (p.natt_port == 0) p.natt_port = 4500;
  if (p.protocol == 0 || p.protocol == 6 || p.protocol == 255) {
    if (p.tcp_port == 0) p.tcp_port = 4500;
  } else {
    p.tcp_port = 0;
  }
  switch (p.protocol) {
    case 0:
      p.protocol = 17;
      break;
    case 6:
      p.ike_port = 0;
      p.natt_port = 0;
      break;
    case 254:
    case 255:
      p.protocol = 17;
      p.ike_port = 0;
      break;
    default:
      break;
  }
}

void lpcfg_parse_ikepeer(const _rctx& ref, section_t* section, LPCFG::ikepeer_t& out) {
  if (section->type == "netpeer") {
    LPCFG::netpeer_t np;
    lpcfg_parse_netpeer(ref, section, np);
    out.ip = np.ip;
    out.protocol = np.protocol;
    out.protocol_written = np.protocol_written;
    out.udp_port = np.port;
    lpcfg_ikepeer_normalize(out);
    return;
  }
  if (section->type != "ikepeer") {
    lpcfg_ikepeer_normalize(out);
    lpcfg_check_section_type(&ref, section, {"ikepeer", "netpeer"});
  }
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    const std::string_view f = c.field;
    if (f == "ip") {
      single(c, [&] { cfg::read_ip4addr(c, out.ip); });
    } else if (f == "protocol") {
      single(c, [&] {
        out.protocol = static_cast<uint8_t>(lpcfg_read_enum(c, emap_ikepeer_protocol));
        out.protocol_written = out.protocol;
      });
    } else if (f == "udp_port") {
      single(c, [&] { out.udp_port = lpcfg_read_port(c); });
    } else if (f == "natt_port") {
      single(c, [&] { out.natt_port = lpcfg_read_port(c); });
    } else if (f == "tcp_port") {
      single(c, [&] { out.tcp_port = lpcfg_read_port(c); });
    } else {
      return false;
    }
    return true;
  });
  lpcfg_ikepeer_normalize(out);
}

void lpcfg_parse_rule_isakmp(const _rctx& ref, section_t* section, LPCFG::rule_isakmp_t*& out) {
  lpcfg_check_section_type(&ref, section, {"rule_isakmp"});
  if (section->object) {
    out = static_cast<LPCFG::rule_isakmp_t*>(section->object);
    skipReadBody(ref, section);
    return;
  }
  LPCFG::lsp_t& model = *ref.reader->model;
  auto* rule = new LPCFG::rule_isakmp_t;
  model.isakmp.add(rule);
  section->object = rule;
  rule->name = lpcfg_section_name(ref, section);
  out = rule;
  parseFields(*ref.reader, section, &ref, [&](_rctx& c) {
    const std::string_view f = c.field;
    if (f == "remote") {
      list(c, [&] {
        lpcfg_read_section_value(c, "ikepeer", [&](section_t* s) {
          LPCFG::ikepeer_t peer;
          lpcfg_parse_ikepeer(c, s, peer);
          rule->remote.push_back(peer);
        });
      });
    } else if (f == "local") {
      // Checked only: the local endpoints come from the interfaces.
      list(c, [&] {
        lpcfg_read_section_value(c, "netpeer", [&](section_t* s) {
          LPCFG::netpeer_t scratch;
          lpcfg_parse_netpeer(c, s, scratch);
        });
      });
    } else if (f == "no_dpd") {
      single(c, [&] { rule->no_dpd = lpcfg_read_bool(c); });
    } else if (f == "dpd_idle_time") {
      single(c, [&] { rule->dpd_idle_time = lpcfg_read_uint(c, 1, 32767); });
    } else if (f == "dpd_response_time") {
      single(c, [&] { rule->dpd_response_time = lpcfg_read_uint(c, 1, 300); });
    } else if (f == "dpd_retries") {
      single(c, [&] { rule->dpd_retries = lpcfg_read_uint(c, 1, 10); });
    } else if (f == "keyman") {
      single(c, [&] {
        // A later keyman replaces the earlier one whole: merged, the rule would keep the first one's
        // authentications and transforms under the second one's name.
        lpcfg_read_section_value(c, "proto_ike", [&](section_t* s) {
          rule->keyman = LPCFG::proto_ike_t{};
          lpcfg_parse_proto_ike(c, s, rule->keyman);
        });
      });
    } else if (f == "peer_type") {
      single(c, [&] { rule->peer_type = lpcfg_read_enum(c, emap_peer_type); });
    } else if (f == "autopass") {
      single(c, [&] { rule->autopass = lpcfg_read_bool(c); });
    } else {
      return false;
    }
    return true;
  });
}

LPCFG::rule_isakmp_t* lpcfg_parse_smc_ask_value(_rctx& c, section_t* section) {
  LPCFG::rule_isakmp_t* rule = nullptr;
  lpcfg_parse_rule_isakmp(c, section, rule);
  return rule;
}

void lpcfg_parse_ikepeer_section(_rctx& top, LPCFG::ikepeer_t& out) {
  const char* pos = top.section->body_begin;
  _rctx ref{top.reader, &pos, top.section, {}, {}, nullptr};
  lpcfg_parse_ikepeer(ref, top.section, out);
}
