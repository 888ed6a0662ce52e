// The IKE sections (through the header's smc_ask) and the IPsec sections (read as a filter's chain reads them).
#include "test_util.h"

#include <lp_cfg/ike.h>

#include <derkit/oid_map.h>
#include <derkit/printable_dn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace lpcfg_test;

namespace {

struct Loaded {
  explicit Loaded(std::string_view text) { model = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector); }
  ~Loaded() {
    if (model) model->release();
  }
  const LPCFG::rule_isakmp_t& rule(size_t i = 0) const { return *model->isakmpRules().at(i); }
  LPCFG::lsp_t* model = nullptr;
  std::string collector;
};

// A policy whose header asks for the rule r (given after it).
std::string smc(std::string_view rest) { return "header h ( smc_ask = r )\n" + std::string(rest); }

// The collector of a failed parse holds the message of the kind (its catalogue text after the standard attributes).
struct ErrorRow {
  const char* text;
  const char* expect;  // a part of the message
};

void expectErrors(const std::vector<ErrorRow>& rows) {
  for (const ErrorRow& row : rows) {
    Loaded l(row.text);
    EXPECT_EQ(l.model, nullptr) << row.text;
    EXPECT_NE(l.collector.find(row.expect), std::string::npos) << row.text << "\n" << l.collector;
  }
}

// Reads the named rule_ipsec section as a filter's rule chain would.
struct IpsecParse {
  explicit IpsecParse(std::string_view t) : text(t) {
    openReader(r, text, &collector, &model);
    try {
      cfg::section_t* s = r.findSection("ri");
      cfg::section_t holder;
      holder.type = "filter";
      holder.name = "f";
      const char* pos = s->body_begin;
      cfg::_rctx ref{&r, &pos, &holder, "rules", {}, nullptr};
      lpcfg_parse_rule_ipsec(ref, s, rule);
      ok = true;
    } catch (const cfg::parse_error_t&) {
      ok = false;
    }
  }
  std::string text;
  std::string collector;
  cfg::reader_t r;
  LPCFG::lsp_t model;
  LPCFG::rule_ipsec_t* rule = nullptr;
  bool ok = false;
};

std::vector<std::string> names(const LPCFG::alg_list_t& l) {
  std::vector<std::string> out;
  for (const LPCFG::alg_t* a : l.algs) out.push_back(a->name);
  return out;
}

}  // namespace

TEST(LpcfgIke, PeerNormalisation) {
  struct Row {
    const char* peer;
    uint8_t protocol, written;
    uint16_t ike, natt, tcp;
  } rows[] = {
      {"ikepeer( ip = 10.0.0.1 )", 17, 0, 500, 4500, 4500},
      {"ikepeer( ip = 10.0.0.1 protocol = TCP tcp_port = 443 )", 6, 6, 0, 0, 443},
      {"ikepeer( protocol = UDP-NAT-T natt_port = 4501 )", 17, 254, 0, 4501, 0},
      {"ikepeer( protocol = Udp-Nat-t/Tcp )", 17, 255, 0, 4500, 4500},
      {"ikepeer( protocol = udp udp_port = 501 tcp_port = 9 )", 17, 17, 501, 4500, 0},
      {"np", 17, 17, 600, 4500, 0},
  };
  for (const Row& row : rows) {
    Loaded l(smc("rule_isakmp r ( remote = " + std::string(row.peer) +
                 " )\nnetpeer np ( ip = 10.0.0.9 port = 600 protocol = UDP )"));
    ASSERT_NE(l.model, nullptr) << row.peer << l.collector;
    ASSERT_EQ(l.rule().remote.size(), 1u);
    const LPCFG::ikepeer_t& p = l.rule().remote[0];
    EXPECT_EQ(p.protocol, row.protocol) << row.peer;
    EXPECT_EQ(p.protocol_written, row.written) << row.peer;
    EXPECT_EQ(p.ike_port, row.ike) << row.peer;
    EXPECT_EQ(p.natt_port, row.natt) << row.peer;
    EXPECT_EQ(p.tcp_port, row.tcp) << row.peer;
  }
}

TEST(LpcfgIke, RuleFieldsAndDefaults) {
  Loaded l(
      smc("rule_isakmp r ( local = netpeer( ip = 10.0.0.1 ) dpd_response_time = 300 peer_type = TORVEXA\n"
          "  autopass = TRUE no_dpd = 1 keyman = pi )\n"
          "proto_ike pi ( am_priority = TRUE log_level = EVENTS ppk_mandatory = TRUE\n"
          "  internal_address = netip( ip = 192.168.1.1 ) )"));
  ASSERT_NE(l.model, nullptr) << l.collector;
  const LPCFG::rule_isakmp_t& r = l.rule();
  EXPECT_EQ(r.name, "r");
  EXPECT_TRUE(r.local.empty());
  EXPECT_EQ(r.dpd_idle_time, 60u);
  EXPECT_EQ(r.dpd_response_time, 300u);
  EXPECT_EQ(r.dpd_retries, 3u);
  EXPECT_EQ(r.peer_type, 2u);
  EXPECT_EQ(r.autopass, 1);
  EXPECT_EQ(r.no_dpd, 1);
  EXPECT_EQ(r.usage, 1u);
  EXPECT_EQ(r.keyman.name, "pi");
  EXPECT_EQ(r.keyman.am_priority, 1);
  EXPECT_EQ(r.keyman.log_level, 1u);
  EXPECT_EQ(r.keyman.internal_address, 0xC0A80101u);
  EXPECT_EQ(l.model->header().smc_ask, std::vector<LPCFG::rule_isakmp_t*>{l.model->isakmpRules()[0]});

  Loaded inl("header h ( smc_ask = rule_isakmp( keyman = ( ) ) )");
  ASSERT_NE(inl.model, nullptr) << inl.collector;
  EXPECT_EQ(inl.rule().name, "h::smc_ask");
  EXPECT_EQ(inl.rule().keyman.name, "h::smc_ask::keyman");
  EXPECT_EQ(inl.rule().keyman.log_level, LPCFG::proto_ike_t::kLogLevelUnset);
}

TEST(LpcfgIke, ALaterKeymanReplacesTheEarlierOne) {
  Loaded l(smc(
      "rule_isakmp r ( keyman = weak keyman = strong )\n"
      "proto_ike weak ( auth_am = auth_ike_key( secret = oldpsk ) transforms = params_ike( cipher = DES hash = MD5 )\n"
      "  log_level = EVENTS am_priority = TRUE )\n"
      "proto_ike strong ( auth_mm = auth_ike_sign_rsa( ) transforms = params_ike( cipher = AES256 hash = SHA256 ) )"));
  ASSERT_NE(l.model, nullptr) << l.collector;
  const LPCFG::proto_ike_t& k = l.rule().keyman;
  EXPECT_EQ(k.name, "strong");
  EXPECT_TRUE(k.auth_am.empty());
  EXPECT_EQ(k.auth_mm.size(), 1u);
  EXPECT_EQ(k.transforms.size(), 1u);
  EXPECT_EQ(k.am_priority, 0);
  EXPECT_EQ(k.log_level, LPCFG::proto_ike_t::kLogLevelUnset);
}

TEST(LpcfgIke, OneRecordPerNamedRule) {
  Loaded l(
      "header h ( smc_ask = r, r, rule_isakmp( keyman = p ) )\nrule_isakmp r ( keyman = p )\n"
      "proto_ike p ( transforms = t )\nparams_ike t ( hash = H )");
  ASSERT_NE(l.model, nullptr) << l.collector;
  ASSERT_EQ(l.model->isakmpRules().size(), 2u);
  EXPECT_EQ(l.model->header().smc_ask.size(), 3u);
  EXPECT_EQ(l.model->header().smc_ask[0], l.model->header().smc_ask[1]);
  const uint32_t first = l.rule(0).id;
  EXPECT_EQ(l.rule(1).id, first + 1);
  // One proposal section read into each rule's own keyman, sharing one transform record.
  EXPECT_NE(&l.rule(0).keyman, &l.rule(1).keyman);
  EXPECT_EQ(l.rule(0).keyman.transforms, l.rule(1).keyman.transforms);
  EXPECT_EQ(l.collector, "");
}

TEST(LpcfgIke, Errors) {
  expectErrors({
      {"header h ( smc_ask = r )\nrule_isakmp r ( dpd_idle_time = 0 )", "range [1..32767]"},
      {"header h ( smc_ask = r )\nrule_isakmp r ( dpd_retries = 11 )", "range [1..10]"},
      {"header h ( smc_ask = r )\nrule_isakmp r ( dpd_response_time = 301 )", "range [1..300]"},
      {"header h ( smc_ask = r )\nrule_isakmp r ( remote = ikepeer( tcp_port = 65536 ) )", "IP port expected"},
      {"header h ( smc_ask = r )\nrule_isakmp r ( local = netpeer( bogus = 1 ) )", "field unknown"},
      {"header h ( smc_ask = r )\nrule_isakmp r ( remote = netip( ip = 1.1.1.1 ) )", "unexpected section type"},
      {"header h ( smc_ask = r )\nrule_isakmp r ( keyman = ( auth_am = ( id_local = x ) ) )",
       "unexpected section type: auth_ike"},
      {"header h ( smc_ask = r )\nrule_isakmp r ( autopass = TRUE, FALSE )", "field must have single value"},
      {"header h ( smc_ask = r )\nproto_ike r ( )", "unexpected section type: proto_ike r"},
      {"header h ( smc_ask = r )\nrule_isakmp r ( peer_type = OTHER )", "unknown enumeration: OTHER"},
  });
}

TEST(LpcfgIke, AuthenticationEntries) {
  Loaded l(
      smc("rule_isakmp r ( keyman = ( auth_am = auth_ike_key( secret = key1 id_local = ipsecid( name_ip = "
          "10.1.2.3, 10.1.2.4 ) ), s\n"
          "  auth_mm = auth_ike_sign_rsa( cert_exchange = ALWAYS_BY_CHAIN send_request = ALWAYS "
          "no_cert_request = FALSE\n"
          "    cert_local = cert( cert_sn = \"0a\" ), cert( ) cert_trust = ( x509i_dn = \"CN=ca\" ) "
          "no_map_id_remote = TRUE ),\n"
          "    auth_ike_sign_dsa( send_request = ALWAYS no_cert_request = TRUE ) ) )\n"
          "auth_ike_sign_gost2012_512 s ( )"));
  ASSERT_NE(l.model, nullptr) << l.collector;
  EXPECT_NE(l.collector.find("deprecated enumeration: ALWAYS_BY_CHAIN"), std::string::npos) << l.collector;
  EXPECT_EQ(l.model->certRequestDefault, 3u);
  const LPCFG::proto_ike_t& k = l.rule().keyman;
  ASSERT_EQ(k.auth_am.size(), 2u);
  const LPCFG::auth_ike_t& key = k.auth_am.front();
  EXPECT_EQ(key.method, 0u);
  EXPECT_EQ(key.send_request, 0u);
  EXPECT_EQ(key.send_cert, 0u);
  EXPECT_EQ(key.secret, "key1");
  ASSERT_EQ(key.id_local.size(), 2u);
  EXPECT_EQ(key.id_local[0].data, std::string("\x0A\x01\x02\x03", 4));
  EXPECT_EQ(key.id_local[1].data, std::string("\x0A\x01\x02\x04", 4));
  const LPCFG::auth_ike_t& gost = k.auth_am.back();
  EXPECT_EQ(gost.method, 272u);
  EXPECT_EQ(gost.name, "s");
  EXPECT_EQ(gost.send_request, 3u);
  EXPECT_EQ(gost.send_cert, 3u);
  ASSERT_EQ(k.auth_mm.size(), 2u);
  const LPCFG::auth_ike_t& rsa = k.auth_mm.front();
  EXPECT_EQ(rsa.method, 1u);
  EXPECT_EQ(rsa.send_cert, 2u);
  EXPECT_EQ(rsa.send_request, 1u);
  EXPECT_EQ(rsa.no_map_id_remote, 1);
  ASSERT_EQ(rsa.cert_local.size(), 2u);
  EXPECT_EQ(rsa.cert_local[0].method, 1u);
  EXPECT_EQ(rsa.cert_local[0].cert_sn, "0A");
  ASSERT_EQ(rsa.cert_trust.size(), 1u);
  EXPECT_EQ(rsa.cert_trust[0].method, 0u);
  EXPECT_EQ(rsa.cert_trust[0].has_issuer, 1);
  EXPECT_EQ(rsa.cert_trust[0].has_subject, 0);
  EXPECT_EQ(rsa.cert_trust[0].x509i_dn, "CN=ca");
  EXPECT_EQ(k.auth_mm.back().method, 3u);
  EXPECT_EQ(k.auth_mm.back().send_request, 0u);
}

TEST(LpcfgIke, Identities) {
  Loaded l(
      smc("rule_isakmp r ( keyman = ( auth_am = auth_ike_key( secret = k id_remote = ipsecid(\n"
          "  name_host = USER_SPECIFIC_DATA, \"ignored\", 1.2.3.4 name_user = \"u@x\" name_keyid = \"0aff\"\n"
          "  name_dn = cert( x509s_dn = \"CN=a\" ) ) ) ) )"));
  ASSERT_NE(l.model, nullptr) << l.collector;
  const std::vector<LPCFG::ipsecid_t>& ids = l.rule().keyman.auth_am.front().id_remote;
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0].type, 1u);
  EXPECT_EQ(ids[0].user_specific, 1);
  EXPECT_EQ(ids[0].data, "");
  EXPECT_EQ(ids[1].type, 2u);
  EXPECT_EQ(ids[1].data, "u@x");
  EXPECT_EQ(ids[2].type, 4u);
  EXPECT_EQ(ids[2].text, "0aff");
  EXPECT_EQ(ids[2].data, "\x0A\xFF");
  EXPECT_EQ(ids[3].type, 3u);
  EXPECT_EQ(ids[3].text, "CN=a");
  EXPECT_FALSE(ids[3].data.empty());
  EXPECT_EQ(static_cast<uint8_t>(ids[3].data[0]), 0x30);  // a DER sequence
}

TEST(LpcfgIke, AuthenticationErrors) {
  const std::string pre = "header h ( smc_ask = r )\nrule_isakmp r ( keyman = ( ";
  expectErrors({
      {(pre + "auth_am = auth_ike_key( secret = \"k\" ) ) )").c_str(), "extref expected"},
      {(pre + "auth_am = auth_ike_sign( send_request = CHAIN ) ) )").c_str(), "unknown enumeration: CHAIN"},
      {(pre + "auth_am = auth_ike_key( cert_local = cert( ) ) ) )").c_str(), "field unknown"},
      {(pre + "auth_am = auth_ike_key( id_local = ipsecid( name_dn = ( x509s_dn = \"CN=a\" ) ) ) ) )").c_str(),
       "unexpected section type: cert_dn"},
      {(pre + "auth_am = auth_ike_sign( cert_local = cert( x509s_dn = \"\" ) ) ) )").c_str(), "empty X509 DN"},
      {(pre + "auth_am = auth_ike_sign( cert_local = cert( x509s_dn = \"CN\" ) ) ) )").c_str(), "X509 DN malformed"},
      {(pre + "auth_am = auth_ike_sign( cert_local = cert( cert_md5 = \"" + std::string(34, 'a') + "\" ) ) ) )")
           .c_str(),
       "hex string with length 16 expected"},
      {(pre + "auth_am = auth_ike_sign( cert_local = cert( cert_sha1 = \"" + std::string(42, 'a') + "\" ) ) ) )")
           .c_str(),
       "hex string with length 20 expected"},
      {(pre + "auth_am = auth_ike_sign( cert_local = cert( cert_sha1 = \"abc\" ) ) ) )").c_str(),
       "hex string with length 20 expected"},
      {(pre + "auth_am = auth_ike_key( id_local = ipsecid( name_keyid = \"abc\" ) ) ) )").c_str(),
       "hex string expected"},
      {(pre + "auth_am = auth_ike_sign( cert_local = cert( cert = PEM ) ) ) )").c_str(), "unknown enumeration: PEM"},
      {(pre + "ppk = ( ppk_id = ppk_id( id = \"x\" ) ) ) )").c_str(), "unexpected section type: ppk_id"},
      {(pre + "ppk = ( ppk_id = id_fixed( id = \"x\" ) secret = a ), ( ppk_id = id_fixed( id = \"x\" ) secret = b"
              " ) ) )")
           .c_str(),
       "duplicated PPK ID (x)"},
  });
}

TEST(LpcfgIke, PpkMap) {
  Loaded l(
      smc("rule_isakmp r ( keyman = ( ppk = p1, ( name = \"two\" ppk_id = id_opaque( id = \"x\" ) secret = a ),"
          " p1 ) )\nppk p1 ( ppk_id = id_fixed( id = \"x\" ) secret = a )"));
  ASSERT_NE(l.model, nullptr) << l.collector;
  const auto& ppk = l.rule().keyman.ppk;
  ASSERT_EQ(ppk.size(), 3u);
  EXPECT_EQ(ppk.front().name, "p1");
  EXPECT_EQ(ppk.front().ppk_id.type, 1u);
  EXPECT_EQ(std::next(ppk.begin())->name, "two");
  EXPECT_EQ(std::next(ppk.begin())->ppk_id.type, 2u);
  const std::map<std::pair<uint32_t, std::string>, std::string> expect{{{1, "x"}, "a"}, {{2, "x"}, "a"}};
  EXPECT_EQ(l.model->ppks, expect);
}

TEST(LpcfgIke, CertificateFromOpenssl) {
  char dir[] = "/tmp/lpcfg_certXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  const std::string subj = "/C=RU/O=Example Org/OU=Unit 1/CN=host.example";
  commandOutput("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -keyout " + d + "/k.pem -out " + d +
                "/c.pem -subj '" + subj + "' 2>/dev/null");
  auto fingerprint = [&](const char* md) {
    std::string out = commandOutput("openssl x509 -in " + d + "/c.pem -noout -fingerprint -" + std::string(md));
    out = out.substr(out.find('=') + 1);
    std::string hex;
    for (char ch : out)
      if (std::isxdigit(static_cast<unsigned char>(ch)))
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return hex;
  };
  const std::string md5 = fingerprint("md5");
  const std::string sha1 = fingerprint("sha1");
  ASSERT_EQ(md5.size(), 32u);
  ASSERT_EQ(sha1.size(), 40u);
  // The DN as the subject line writes it; the DN library prints the certificate's subject.
  const std::string dn = "C=RU, O=Example Org, OU=Unit 1, CN=host.example";
  const std::string der = commandOutput("openssl x509 -in " + d + "/c.pem -outform DER");
  commandOutput("rm -rf " + d);
  std::string subject;
  ASSERT_TRUE(certificateSubject(der, subject));
  std::string printed;
  ASSERT_TRUE(asn_dn_to_printable(subject.data(), subject.size(), printed, PRINTABLE_DN_ORDER_DIRECT,
                                  OID_MAP_HANDLE_DEFAULT_FILE));
  Loaded l(smc("rule_isakmp r ( keyman = ( auth_am = auth_ike_sign( cert_local = cert( cert_md5 = \"" + md5 +
               "\" cert_sha1 = '" + sha1 + "' x509s_dn = \"" + dn + "\" cert = X509 ) ) ) )"));
  ASSERT_NE(l.model, nullptr) << l.collector;
  const LPCFG::cert_t& c = l.rule().keyman.auth_am.front().cert_local.at(0);
  std::string upperMd5 = md5, upperSha1 = sha1;
  for (char& ch : upperMd5) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (char& ch : upperSha1) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(c.cert_md5, upperMd5);
  EXPECT_EQ(c.cert_sha1, upperSha1);
  EXPECT_EQ(c.has_subject, 1);
  EXPECT_EQ(c.x509s_dn, printed);
}

TEST(LpcfgIke, TransformSets) {
  Loaded l(
      smc("rule_isakmp r ( keyman = ( transforms = t, params_ike( hash = H1 ), params_ike( hash = H1 ), t,\n"
          "  params_ike( cipher = ACCEPT, A integrity = NONE ake3 = NONE group = G1 ke = G2 prf = P ) ) )\n"
          "params_ike t ( cipher = A, B, ACCEPT, C hash = H1, H2 integrity = I expiry_time = 4294967295 "
          "no_rekeying = TRUE )"));
  ASSERT_NE(l.model, nullptr) << l.collector;
  const auto& t = l.rule().keyman.transforms;
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0], t[3]);
  EXPECT_EQ(t[1], t[2]);
  EXPECT_NE(t[0], t[1]);
  EXPECT_EQ(l.model->genericsCount, 3u);
  EXPECT_EQ(names(t[0]->cipher), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(t[0]->cipher.accept, 2u);
  EXPECT_EQ(t[0]->hash.accept, LPCFG::alg_list_t::kNoAccept);
  EXPECT_EQ(names(t[0]->prf), (std::vector<std::string>{"H1(KDF)", "H2(KDF)"}));
  EXPECT_EQ(names(t[0]->integrity), (std::vector<std::string>{"I", "H1(MAC)", "H2(MAC)"}));
  EXPECT_EQ(t[0]->expiry_time, 0xFFFFFFFFu);
  EXPECT_EQ(t[0]->no_rekeying, 1);
  EXPECT_EQ(t[0]->prf.algs[0]->source, t[0]->hash.algs[0]);
  EXPECT_EQ(t[0]->prf.algs[0]->kind, 2u);
  EXPECT_EQ(t[0]->integrity.algs[1]->kind, 3u);
  EXPECT_EQ(t[4]->cipher.accept, 0u);
  EXPECT_EQ(names(t[4]->group), (std::vector<std::string>{"G1", "G2"}));
  EXPECT_EQ(names(t[4]->ake[2]), (std::vector<std::string>{"NONE"}));
  EXPECT_EQ(t[4]->integrity.algs.at(0)->available, 1);
  EXPECT_EQ(names(t[4]->prf), (std::vector<std::string>{"P"}));
  EXPECT_EQ(t[1]->name, "r::keyman::transforms");
  // Entries of one name, kind and location are one table entry.
  EXPECT_EQ(t[0]->hash.algs[0], t[1]->hash.algs[0]);

  const std::string pre = "header h ( smc_ask = r )\nrule_isakmp r ( keyman = ( transforms = params_ike( ";
  expectErrors({
      {(pre + "cipher = NONE ) ) )").c_str(), "'NONE' not allowed"},
      {(pre + "prf = NONE ) ) )").c_str(), "'NONE' not allowed"},
      {(pre + "ke = NONE ) ) )").c_str(), "'NONE' not allowed"},
      {(pre + "cipher = \"A\" ) ) )").c_str(), "extref expected"},
      {(pre + "expiry_qm = 4294967296 ) ) )").c_str(), "range [0..4294967295]"},
      {(pre + "ake8 = A ) ) )").c_str(), "field unknown"},
  });
}

TEST(LpcfgIpsec, RuleDefaultsAndPfs) {
  struct Row {
    const char* body;
    uint32_t inherited;
    size_t pfs;
    std::vector<std::string> ke;
  } rows[] = {
      {"keyman = k", LPCFG::rule_ipsec_t::kNoInherited, 1, {}},
      {"keyman = k pfs = INHERITED", 0, 2, {}},
      {"keyman = k group = G1, ACCEPT, G2 pfs = NOPFS, params_pfs( ke = X ) pfs = INHERITED", 2, 4, {"G1", "G2"}},
  };
  for (const Row& row : rows) {
    IpsecParse p(std::string("rule_ipsec ri ( ") + row.body + " )\nrule_isakmp k ( )");
    ASSERT_TRUE(p.ok) << row.body << p.collector;
    const LPCFG::rule_ipsec_t& r = *p.rule;
    EXPECT_EQ(r.inherited, row.inherited) << row.body;
    ASSERT_EQ(r.pfs.size(), row.pfs) << row.body;
    EXPECT_EQ(names(r.pfs[0].ke), row.ke) << row.body;
    EXPECT_EQ(r.replay_window, 128u);
    EXPECT_TRUE(r.enable_permanent_sa);
    EXPECT_EQ(r.transport, 0u);
    ASSERT_NE(r.keyman, nullptr);
    EXPECT_EQ(r.keyman->ipsec_rules, std::vector<LPCFG::rule_ipsec_t*>{p.rule});
    EXPECT_EQ(r.id, 3u);
  }
  IpsecParse p(
      "rule_ipsec ri ( keyman = k group = G1, ACCEPT pfs = params_pfs( ake7 = NONE ke = A, ACCEPT ) )\n"
      "rule_isakmp k ( )");
  ASSERT_TRUE(p.ok) << p.collector;
  EXPECT_EQ(p.rule->pfs[0].ke.accept, 1u);
  EXPECT_EQ(p.rule->pfs[1].ke.accept, 1u);
  EXPECT_EQ(names(p.rule->pfs[1].ake[6]), std::vector<std::string>{"NONE"});
}

TEST(LpcfgIpsec, TunnelsAndBundles) {
  IpsecParse p(
      "rule_ipsec ri ( keyman = rule_isakmp( ) transport = ALLOWED replay_window = DISABLED\n"
      "  enable_permanent_sa = FALSE tunnel = tn tunnels = tn, tunnel( tos = COPY df_bit = CLEAR )\n"
      "  bundles = ( proto_ah( transforms = ( integrity = M ) ), e, proto_ipcomp( transforms = "
      "( compression = Z ) log_level = EVENTS ), ), ( ), ( e, )\n"
      "  bundles = ( proto_esp( multicore = TRUE ), proto_esp( transforms = ( ), params_esp( ) ) ) )\n"
      "tunnel tn ( remote = netip( ip = 1.2.3.4 ) local = ni tos = 7 df_bit = SET )\n"
      "netip ni ( ip = 5.6.7.8 )\n"
      "proto_esp e ( transforms = params_esp( cipher = C integrity = NONE expiry_traffic = 5 ) )");
  ASSERT_TRUE(p.ok) << p.collector;
  const LPCFG::rule_ipsec_t& r = *p.rule;
  EXPECT_EQ(r.transport, 2u);
  EXPECT_EQ(r.replay_window, 0u);
  EXPECT_FALSE(r.enable_permanent_sa);
  EXPECT_EQ(r.keyman->name, "ri::keyman");
  ASSERT_EQ(r.tunnels.size(), 3u);
  EXPECT_EQ(r.tunnels[0].remote, 0x01020304u);
  EXPECT_EQ(r.tunnels[0].local, 0x05060708u);
  EXPECT_EQ(r.tunnels[0].tos, 7);
  EXPECT_EQ(r.tunnels[0].tos_copy, 0);
  EXPECT_EQ(r.tunnels[0].df_bit, 1u);
  EXPECT_EQ(r.tunnels[2].tos, 0);
  EXPECT_EQ(r.tunnels[2].tos_copy, 1);
  EXPECT_EQ(r.tunnels[2].df_bit, 2u);
  ASSERT_EQ(r.bundles.size(), 4u);
  const LPCFG::PROTO_IPSEC_t& b = *r.bundles[0];
  ASSERT_EQ(b.transforms_ah.size(), 1u);
  EXPECT_EQ(b.transforms_ah[0].expiry_time, 28800u);
  EXPECT_EQ(b.transforms_ah[0].integrity.algs[0]->location, 1u);
  ASSERT_EQ(b.transforms_esp.size(), 1u);
  EXPECT_EQ(b.transforms_esp[0].expiry_traffic, 5u);
  EXPECT_EQ(b.name_esp, "e");
  EXPECT_EQ(b.name_ah, "ri::bundles");
  EXPECT_EQ(b.log_level_ipcomp, 1u);
  EXPECT_EQ(b.transforms_ipcomp[0].compression.algs[0]->kind, 5u);
  EXPECT_TRUE(r.bundles[1]->transforms_esp.empty());
  EXPECT_EQ(r.bundles[2]->transforms_esp.size(), 1u);
  // An ESP section without transforms does not count as present.
  EXPECT_TRUE(r.bundles[3]->multicore_esp);
  EXPECT_EQ(r.bundles[3]->transforms_esp.size(), 2u);
}

TEST(LpcfgIpsec, Errors) {
  struct Row {
    const char* body;
    const char* expect;
  } rows[] = {
      {"", "required field 'keyman' is missing"},
      {"tunnel = tn", "required field 'keyman' is missing"},
      {"keyman = k pfs = NOPFS pfs = NOPFS", "multiple instances of keyword NOPFS"},
      {"keyman = k pfs = INHERITED, INHERITED", "multiple instances of keyword INHERITED"},
      {"keyman = k bundles = ( proto_esp( transforms = ( ) ), proto_ah( ) )", "wrong IPsec bundle"},
      {"keyman = k bundles = ( proto_esp( transforms = ( ) ), proto_esp( ) )", "wrong IPsec bundle"},
      {"keyman = k bundles = proto_esp( )", "value must be a list of chains"},
      {"keyman = k bundles = ( ( ) )", "unexpected section type: PROTO_IPSEC"},
      {"keyman = k bundles = ( proto_esp( transforms = ( cipher = NONE ) ) )", "'NONE' not allowed"},
      {"keyman = k bundles = ( proto_ah( transforms = ( integrity = NONE ) ) )", "'NONE' not allowed"},
      {"keyman = k bundles = ( proto_ipcomp( transforms = ( compression = NONE ) ) )", "'NONE' not allowed"},
      {"keyman = k bundles = ( proto_esp( transforms = params_ah( ) ) )", "unexpected section type: params_ah"},
      {"keyman = k tunnel = ( tos = 300 )", "range [0..255]"},
      {"keyman = k tunnel = ( remote = netip( ip = 1.1.1.1 ), netip( ip = 1.1.1.2 ) )", "field must have single value"},
      {"keyman = k pfs = params_pfs( group = G )", "field unknown"},
      {"keyman = k group = NONE", "'NONE' not allowed"},
      {"keyman = k randomize_tunnel_order = 2", "expected boolean"},
      {"keyman = k other = 1", "field unknown"},
  };
  for (const Row& row : rows) {
    IpsecParse p(std::string("rule_ipsec ri ( ") + row.body + " )\nrule_isakmp k ( )\ntunnel tn ( )");
    EXPECT_FALSE(p.ok) << row.body;
    EXPECT_NE(p.collector.find(row.expect), std::string::npos) << row.body << "\n" << p.collector;
  }
}

TEST(LpcfgIpsec, RandomizedTunnelOrderKeepsTheTunnels) {
  IpsecParse p(
      "rule_ipsec ri ( keyman = k randomize_tunnel_order = TRUE tunnels = ( tos = 1 ), ( tos = 2 ), "
      "( tos = 3 ), ( tos = 4 ) )\nrule_isakmp k ( )");
  ASSERT_TRUE(p.ok) << p.collector;
  std::vector<int> tos;
  for (const LPCFG::tunnel_t& t : p.rule->tunnels) tos.push_back(t.tos);
  std::sort(tos.begin(), tos.end());
  EXPECT_EQ(tos, (std::vector<int>{1, 2, 3, 4}));
}
