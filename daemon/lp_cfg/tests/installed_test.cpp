// The installed policy: installation over an older policy, every query, clearing, the transform log, and readers
// on many threads while policies are installed.
#include "plugin_db_double.h"
#include "test_util.h"

#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>

#include <derkit/oid_map.h>
#include <derkit/printable_dn.h>

#include <vt_test/depth.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace LPCFG;
using lpcfg_test::certificateSubject;
using lpcfg_test::commandOutput;

namespace {

// Policy "A" or "B": the names of every record start with the letter, the addresses and identities are shared so
// that the same queries find either policy's records.
std::string policy_text(char p) {
  // Other tests depend on details of this text. The title is exactly one character, the letter is
  // at index 1 of filter and IPsec rule names ("fA1", "rA") and follows "ike" in the main IKE
  // rule. The second filter has PASS and no rule, and admin_A is reached only through the header's
  // smc_ask, not through a filter.
  const std::string x(1, p);
  return "# encoding: UTF-8\nheader h ( title = \"" + x + "\" smc_ask = admin_" + x +
         " )\n"
         "filter f" +
         x + "1 ( peer = netobj( ip = 10.1.0.0/16 ) local = netobj( ip = 192.168.1.0/24 ) interfaces = eth0, wlan0" +
         " rules = ( r" + x +
         " ) )\n"
         "filter f" +
         x + "2 ( peer = netobj( ip = 10.2.0.1 ) rules = ( PASS ) )\n" + "filter f" + x +
         "3 ( peer = netobj( ip = 10.3.0.1 ) interfaces = ppp0 rules = ( r" + x +
         "2 ) )\n"
         "rule_ipsec r" +
         x + " ( keyman = ike" + x +
         " tunnel = tunnel( remote = netip( ip = 203.0.113.1 ) )\n"
         "  bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ),\n"
         "              proto_ipcomp( transforms = ( compression = DEFLATE ) multicore = TRUE ) ),\n"
         "            ( proto_ah( transforms = ( integrity = SHA2.256-HMAC128 ) ) ) )\n"
         "rule_ipsec r" +
         x + "2 ( keyman = ike" + x +
         " bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-128 integrity = SHA1-HMAC96 )"
         " multicore = TRUE ) ) )\n"
         "rule_isakmp ike" +
         x +
         " ( remote = ikepeer( ip = 203.0.113.1 ), ikepeer( ip = 203.0.113.2 )\n"
         "  keyman = proto_ike(\n"
         "    auth_am = auth_ike_key( secret = k2 id_remote = ipsecid( name_ip = 198.51.100.7 name_keyid = \"0102AB\""
         " name_dn = cert( x509s_dn = \"CN=gw, O=Org, C=RU\" ) ) )\n"
         "    auth_mm = auth_ike_key( secret = k1 id_remote = ipsecid( name_host = \"gw\" name_user = \"u@example\" ) "
         ")\n"
         "    transforms = params_ike( cipher = AES-CBC-128 hash = SHA2.256 group = DH-MODP-2048 ),\n"
         "                 params_ike( cipher = GOST28147.89-CBC, NOSUCH hash = STREEBOG256 group = DH-MODP-3072 )\n"
         "    ppk = ppk( ppk_id = id_fixed( id = \"fixed-" +
         x + "\" ) secret = ppk_" + x + "1 ), ppk( ppk_id = id_opaque( id = \"op\" ) secret = ppk_" + x +
         "2 ) ) )\n"
         "rule_isakmp admin_" +
         x +
         " ( remote = ikepeer( ip = 203.0.113.9 ) keyman = proto_ike( auth_am = auth_ike_sign_rsa("
         " id_remote = ipsecid( name_host = \"admin\" ) ) transforms = params_ike( cipher = AES-CBC-128"
         " hash = SHA2.256 group = DH-MODP-2048 ) ) )\n";
}

// Gives null after recording the parser's messages as a failure; EXPECT is used because ASSERT
// cannot return from a function with a value. The callers hand the result to lsp_install and do
// not free it themselves.
lsp_t* load(char p) {
  const std::string text = policy_text(p);
  std::string collector;
  lsp_t* lsp = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector);
  EXPECT_NE(lsp, nullptr) << collector;
  return lsp;
}

uint32_t addr(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// The result points into the bytes given, so the string must outlive the lookup. A temporary is
// fine only when the lookup is part of the same full expression.
lsp_identity_t identity(const std::string& bytes, uint16_t code) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint16_t>(bytes.size()), code};
}

// Prints each reference as rule/entry/mainList and a space, for example
// "ikeA/ikeA::keyman::auth_mm/1 ". A null result prints as "null", so it stays distinct from an
// empty list, which prints as nothing.
std::string rule_names(const std::vector<ident_ref_t>* refs) {
  if (!refs) return "null";
  std::string s;
  for (const ident_ref_t& r : *refs) s += r.rule->name + "/" + r.auth->name + "/" + std::to_string(r.mainList) + " ";
  return s;
}

std::string rule_names(const std::vector<rule_isakmp_t*>& rules) {
  std::string s;
  for (const rule_isakmp_t* r : rules) s += r->name + " ";
  return s;
}

// Holds ids and no pointers, because the records are gone once another policy is installed while
// their ids can still be looked up.
struct ids_t {
  std::vector<uint32_t> filters, ipsec, isakmp;
};

ids_t installed_ids() {
  ids_t ids;
  lsp_shared_guard_t g = lsp_lock_shared();
  for (const cfg_filter_t* f : lsp_filters()) ids.filters.push_back(f->id);
  for (const rule_ipsec_t* r : lsp_ipsec_rules()) ids.ipsec.push_back(r->id);
  for (const rule_isakmp_t* r : lsp_isakmp_rules()) ids.isakmp.push_back(r->id);
  return ids;
}

}  // namespace

// Must run before any installation in the process: clearing keeps the algorithm table, so the
// empty table expected here could not be had again after another test.
TEST(LpcfgInstalled, BeforeAnyActivation) {
  lsp_shared_guard_t g = lsp_lock_shared();
  for (uint32_t id : {0u, 1u, 2u, 3u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    EXPECT_EQ(lsp_find_rule_isakmp(id), nullptr);
    EXPECT_EQ(lsp_find_rule_ipsec(id), nullptr);
    EXPECT_EQ(lsp_find_filter(id), nullptr);
  }
  EXPECT_TRUE(lsp_filters().empty());
  EXPECT_TRUE(lsp_isakmp_rules().empty());
  EXPECT_TRUE(lsp_ipsec_rules().empty());
  EXPECT_TRUE(lsp_transforms().empty());
  EXPECT_TRUE(lsp_algorithms().byName.empty());
  EXPECT_TRUE(lsp_peer_rules(addr("203.0.113.1")).empty());
  EXPECT_EQ(&lsp_peer_rules(1), &lsp_peer_rules(2));  // the one shared empty vector
  const std::string gw = "gw";
  EXPECT_EQ(lsp_find_rules_by_identity(identity(gw, 5)), nullptr);
  EXPECT_EQ(lsp_cert_request_mode(), 0u);
  EXPECT_EQ(lsp_interface_alias_name(0), "any");
  EXPECT_EQ(lsp_interface_alias_name(12345), "any");
  // Functions such as lsp_has_ppk and lsp_get_header_string are called without the guard
  // throughout these tests. A waiting writer holds back new readers, so a thread that asked for
  // the shared lock twice could block behind a writer that is waiting for that same thread.
  g.unlock();
  EXPECT_FALSE(lsp_has_ppk());
  EXPECT_EQ(lsp_log_rule_transforms(nullptr), "");
  // Starts non-empty to show that the header string replaces the old content, unlike
  // lsp_algorithm_name, which appends.
  std::string title = "x";
  lsp_get_header_string(title);
  EXPECT_EQ(title, "");
}

TEST(LpcfgInstalled, QueriesOfAnInstalledPolicy) {
  lsp_install(load('A'), nullptr);
  lsp_shared_guard_t g = lsp_lock_shared();
  ASSERT_EQ(lsp_filters().size(), 3u);
  const cfg_filter_t* f1 = lsp_filters()[0];
  EXPECT_EQ(f1->name, "fA1");
  EXPECT_EQ(lsp_find_filter(f1->id), f1);
  // A filter's action is the id of its IPsec rule, and that rule's keyman points to the same IKE
  // rule record that the lookup by id gives.
  const rule_ipsec_t* r = lsp_find_rule_ipsec(f1->action);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name, "rA");
  ASSERT_NE(r->keyman, nullptr);
  EXPECT_EQ(lsp_find_rule_isakmp(r->keyman->id), r->keyman);
  for (uint32_t id : {1u, 2u, 0xFFFFFFFFu}) EXPECT_EQ(lsp_find_rule_ipsec(id), nullptr);
  EXPECT_FALSE(lsp_is_pmp_isakmp_rule(r->keyman->id));
  // The answer depends on the id and not on a rule being there: the IPsec lookup just above gives
  // null for the same id.
  EXPECT_TRUE(lsp_is_pmp_isakmp_rule(0xFFFFFFFFu));

  // Peers: every remote address of the rules in use, the header's rule included.
  EXPECT_EQ(rule_names(lsp_peer_rules(addr("203.0.113.1"))), "ikeA ");
  EXPECT_EQ(rule_names(lsp_peer_rules(addr("203.0.113.2"))), "ikeA ");
  EXPECT_EQ(rule_names(lsp_peer_rules(addr("203.0.113.9"))), "admin_A ");
  EXPECT_TRUE(lsp_peer_rules(addr("203.0.113.3")).empty());

  // Identities by the IKE identity code; the header's rule gives none.
  const std::string ip = std::string("\xC6\x33\x64\x07", 4), keyid = "\x01\x02\xAB";
  // The last number expected is mainList: 1 for the auth_mm entry, 0 for the auth_am entry. The
  // code is part of the key, so "gw" is found under 5 and not under 6.
  struct {
    std::string bytes;
    uint16_t code;
    const char* expected;
  } rows[] = {
      {"gw", 5, "ikeA/ikeA::keyman::auth_mm/1 "},
      {"u@example", 6, "ikeA/ikeA::keyman::auth_mm/1 "},
      {ip, 3, "ikeA/ikeA::keyman::auth_am/0 "},
      {keyid, 2, "ikeA/ikeA::keyman::auth_am/0 "},
      {"gw", 6, "null"},
      {"admin", 5, "null"},
      {"CN=gw, O=Org, C=RU", 9, "null"},  // any other code: a DN key with no text
  };
  for (const auto& row : rows)
    EXPECT_EQ(rule_names(lsp_find_rules_by_identity(identity(row.bytes, row.code))), row.expected)
        << row.bytes << " code " << row.code;
  // A DER name from the peer finds the identity written as text.
  std::string written, writtenDer;
  ASSERT_TRUE(printable_dn_normalize_r("CN=gw, O=Org, C=RU", written, &writtenDer, OID_MAP_HANDLE_DEFAULT_FILE));
  EXPECT_EQ(rule_names(lsp_find_rules_by_identity(identity(writtenDer, 7))), "ikeA/ikeA::keyman::auth_am/0 ");
  // The sequence header announces 3 bytes of content but only 2 follow, so the name cannot be
  // decoded and the lookup finds nothing.
  EXPECT_EQ(rule_names(lsp_find_rules_by_identity(identity("\x30\x03\x31\x01", 7))), "null");  // not DER

  // Aliases by number, certificate requests (a signature entry exists), algorithms.
  EXPECT_EQ(lsp_interface_alias_name(0), "eth0");
  EXPECT_EQ(lsp_interface_alias_name(2), "ppp0");
  EXPECT_EQ(lsp_interface_alias_name(3), "???");
  EXPECT_EQ(lsp_cert_request_mode(), 3u);
  // The pointer leads into the installed table, so the guard is kept until its last use.
  const alg_t* aes = lsp_algorithms_find(lsp_algorithms(), 0x02002F00, 0, 0);
  ASSERT_NE(aes, nullptr);
  EXPECT_EQ(aes->name, "AES-CBC-128");
  EXPECT_TRUE(aes->available);
  g.unlock();

  // The "<" shows that the name is appended. A lookup that finds nothing leaves the string as it
  // was, which is why the second call still ends with "<AES-CBC".
  std::string name = "<";
  lsp_algorithm_name(0x02002F10, 0, 0, name);
  EXPECT_EQ(name, "<AES-CBC");
  lsp_algorithm_name(0x02002F18, 0, 0, name);  // no entry of that key length
  EXPECT_EQ(name, "<AES-CBC");
  EXPECT_TRUE(lsp_has_ppk());
  std::string title;
  lsp_get_header_string(title);
  EXPECT_EQ(title, "A");
  header_t h;
  lsp_copy_header(h);
  EXPECT_EQ(h.title, "A");
  ASSERT_EQ(h.smc_ask.size(), 1u);
  std::vector<std::string> aliases;
  lsp_copy_interface_aliases(aliases);
  EXPECT_EQ(aliases, (std::vector<std::string>{"eth0", "wlan0", "ppp0"}));
}

// The subject of a certificate that openssl made, as a peer sends it (DER), finds the authentication entry whose
// remote identity writes that subject as text, whatever the spacing.
TEST(LpcfgInstalled, DistinguishedNameOfAnOpensslCertificate) {
  // A writable array, because mkdtemp puts the real name in place of the X characters.
  char dir[] = "/tmp/lpcfg_dn_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  auto subject_of = [&](const std::string& subj) {
    // The key is written without a passphrase (-nodes), so openssl does not stop to ask for one.
    commandOutput("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -keyout " + d +
                  "/k.pem -out " + d + "/c.pem -subj '" + subj + "' 2>/dev/null");
    const std::string der = commandOutput("openssl x509 -in " + d + "/c.pem -outform DER");
    std::string subject;
    EXPECT_TRUE(certificateSubject(der, subject)) << subj;
    return subject;
  };
  const std::string gw = subject_of("/C=RU/O=Example Org/OU=Unit 1/CN=gw.example");
  const std::string other = subject_of("/C=RU/O=Example Org/CN=other.example");
  // Removed before the assertion below, so a failure there does not leave the directory behind.
  commandOutput("rm -rf " + d);
  ASSERT_FALSE(gw.empty());

  // The identity has the components of the certificate's subject in the same order, but with two
  // spaces after one comma and none after the others. The entry is a named record of its own, so
  // it is reported as "signed" and not by a path such as ike::keyman::auth_am.
  const std::string text =
      "# encoding: UTF-8\nheader h ( title = \"dn\" )\nfilter f ( peer = netobj( ip = 10.0.0.1 ) rules = ( r ) )\n"
      "rule_ipsec r ( keyman = ike bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-128 ) ) ) )\n"
      "rule_isakmp ike ( remote = ikepeer( ip = 192.0.2.1 ) keyman = proto_ike( auth_am = signed ) )\n"
      "auth_ike_sign_rsa signed ( id_remote = ipsecid( name_dn = cert( x509s_dn = "
      "\"C=RU,O=Example Org,  OU=Unit 1,CN=gw.example\" ) ) )\n";
  std::string collector;
  lsp_t* lsp = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector);
  ASSERT_NE(lsp, nullptr) << collector;
  lsp_install(lsp, nullptr);
  lsp_shared_guard_t g = lsp_lock_shared();
  EXPECT_EQ(rule_names(lsp_find_rules_by_identity(identity(gw, 7))), "ike/signed/0 ");
  // This subject shares C and O with the policy's name but has no OU and another CN: the whole
  // name has to match.
  EXPECT_EQ(rule_names(lsp_find_rules_by_identity(identity(other, 7))), "null");
  EXPECT_EQ(rule_names(lsp_find_rules_by_identity(identity(gw, 9))), "null");  // DER under another code: no text
}

TEST(LpcfgInstalled, PreSharedKeysByIdentityCode) {
  lsp_install(load('A'), nullptr);
  // Code 11 finds the id_fixed key and code 10 the id_opaque key, never the other way round.
  // "fixed-" and "fixed-AA" show that the whole identity is compared, neither a prefix nor a
  // longer string being enough.
  struct {
    std::string id;
    uint16_t code;
    const char* secret;  // null: not found
  } rows[] = {
      {"fixed-A", 11, "ppk_A1"}, {"op", 10, "ppk_A2"},      {"op", 11, nullptr}, {"fixed-A", 10, nullptr},
      {"fixed-", 11, nullptr},   {"fixed-AA", 11, nullptr}, {"op", 5, nullptr},  {"", 10, nullptr},
  };
  for (const auto& row : rows) {
    lsp_ppk_found_t out;
    const bool found = lsp_find_ppk(identity(row.id, row.code), out);
    EXPECT_EQ(found, row.secret != nullptr) << row.id << " " << row.code;
    if (row.secret) {
      ASSERT_NE(out.secret, nullptr);
      EXPECT_EQ(out.found, 1u);
      EXPECT_EQ(*out.secret, row.secret);
      // The secret found belongs to the caller, who has to delete it; when nothing is found the
      // pointer is null and there is nothing to free.
      delete out.secret;
    } else {
      EXPECT_EQ(out.found, 0u);
      EXPECT_EQ(out.secret, nullptr);
    }
  }
}

TEST(LpcfgInstalled, BundleSaFlags) {
  lsp_install(load('A'), nullptr);
  // The ids are copied out under the guard and used after it is released, since
  // lsp_bundle_sa_flags is called here without the lock.
  uint32_t f1, f3, rA, rA2;
  {
    lsp_shared_guard_t g = lsp_lock_shared();
    f1 = lsp_filters()[0]->id;
    f3 = lsp_filters()[2]->id;
    rA = lsp_filters()[0]->action;
    rA2 = lsp_filters()[2]->action;
  }
  // Every row has 0x80000000; 0x08000000 is added where the protocol asked for is written with
  // multicore = TRUE in a bundle of exactly the mask's protocols. In rA the ESP and IPComp bundle
  // has mask 6, and only its IPComp part (4) is multicore. Mask 2 matches no bundle of rA, but
  // matches the ESP bundle of rA2. Unknown filter or rule ids give the plain value.
  struct {
    uint32_t filter, rule, mask, protocol, flags;
  } rows[] = {
      {f1, rA, 6, 4, 0x88000000},       {f1, rA, 6, 2, 0x80000000},       {f1, rA, 1, 1, 0x80000000},
      {f1, rA, 2, 2, 0x80000000},       {f1, rA, 6, 1, 0x80000000},       {f1, rA, 6, 3, 0x80000000},
      {f3, rA2, 2, 2, 0x88000000},      {f3, rA2, 2, 4, 0x80000000},      {f1, rA2, 2, 2, 0x88000000},
      {f1 + 100, rA, 6, 4, 0x80000000}, {f1, rA + 100, 6, 4, 0x80000000}, {f1, 1, 6, 4, 0x80000000},
  };
  for (const auto& row : rows)
    EXPECT_EQ(lsp_bundle_sa_flags(row.filter, row.rule, row.mask, row.protocol), row.flags)
        << row.filter << " " << row.rule << " " << row.mask << " " << row.protocol;
}

// Installing B over A: A's ids give null, ids continue, the old records are gone; clearing keeps the counters and
// the algorithm table.
TEST(LpcfgInstalled, InstallOverAnOlderPolicyAndClear) {
  lsp_install(load('A'), nullptr);
  const ids_t a = installed_ids();
  lsp_install(load('B'), nullptr);
  const ids_t b = installed_ids();
  {
    lsp_shared_guard_t g = lsp_lock_shared();
    for (uint32_t id : a.filters) EXPECT_EQ(lsp_find_filter(id), nullptr) << id;
    for (uint32_t id : a.ipsec) EXPECT_EQ(lsp_find_rule_ipsec(id), nullptr) << id;
    for (uint32_t id : a.isakmp) EXPECT_EQ(lsp_find_rule_isakmp(id), nullptr) << id;
    for (uint32_t id : b.filters) ASSERT_NE(lsp_find_filter(id), nullptr) << id;
    // Ids go on without a gap or reuse, so an id kept from policy A can never name a record of
    // policy B.
    EXPECT_EQ(b.filters.front(), a.filters.back() + 1);
    EXPECT_EQ(b.ipsec.front(), a.ipsec.back() + 1);
    EXPECT_EQ(b.isakmp.front(), a.isakmp.back() + 1);
    EXPECT_EQ(lsp_filters()[0]->name, "fB1");
    EXPECT_EQ(rule_names(lsp_peer_rules(addr("203.0.113.1"))), "ikeB ");
  }
  std::string title;
  lsp_get_header_string(title);
  EXPECT_EQ(title, "B");

  lsp_clear();
  {
    lsp_shared_guard_t g = lsp_lock_shared();
    EXPECT_TRUE(lsp_filters().empty());
    for (uint32_t id : b.filters) EXPECT_EQ(lsp_find_filter(id), nullptr);
    EXPECT_TRUE(lsp_peer_rules(addr("203.0.113.1")).empty());
    EXPECT_EQ(lsp_find_rules_by_identity(identity("gw", 5)), nullptr);
    EXPECT_EQ(lsp_interface_alias_name(1), "any");
    EXPECT_EQ(lsp_cert_request_mode(), 0u);
    EXPECT_FALSE(lsp_algorithms().byName.empty());
    // The counter outlives the clearing; starting again would let ids still held from B find
    // records of the next policy.
    EXPECT_EQ(lsp_installed().filters_.nextId, b.filters.back() + 1);
  }
  EXPECT_FALSE(lsp_has_ppk());
  lsp_get_header_string(title);
  EXPECT_EQ(title, "");
  // The next policy still continues the ids.
  lsp_install(load('A'), nullptr);
  EXPECT_EQ(installed_ids().filters.front(), b.filters.back() + 1);
  // A null policy does not act as a clear: the three filters of A are still there afterwards.
  lsp_install(nullptr, nullptr);  // ignored
  EXPECT_EQ(installed_ids().filters.size(), 3u);
}

// Without a policy-server pair its id gives null from both rule lookups; algorithm names the installed policy
// lacks come from the policy-server table until the pair is freed.
TEST(LpcfgInstalled, PolicyServerRulesBesideThePolicy) {
  lsp_install(load('A'), nullptr);
  {
    lsp_shared_guard_t g = lsp_lock_shared();
    // Both general lookups must agree with the policy-server lookups for this id; the checks after
    // them show that the shared answer is null.
    EXPECT_EQ(lsp_find_rule_isakmp(kPmpRuleId), lsp_pmp_find_rule_isakmp(kPmpRuleId));
    EXPECT_EQ(lsp_find_rule_ipsec(kPmpRuleId), lsp_pmp_find_rule_ipsec(kPmpRuleId));
    EXPECT_EQ(lsp_find_rule_isakmp(kPmpRuleId), nullptr);
    EXPECT_EQ(lsp_find_rule_ipsec(kPmpRuleId), nullptr);
    EXPECT_EQ(lsp_find_filter(kPmpRuleId), nullptr);
  }
  {
    // Adding and resolving change the table in place, so the exclusive lock is needed. AES-CBC-128
    // is in both tables on purpose: its name must still be found after the policy-server table is
    // freed, while MAGMA-MGM must vanish.
    lsp_exclusive_guard_t g = lsp_lock_exclusive();
    alg_table_add(lsp_pmp_algorithms(), "MAGMA-MGM", 0, 0);
    alg_table_add(lsp_pmp_algorithms(), "AES-CBC-128", 0, 0);
    alg_table_resolve(lsp_pmp_algorithms(), kNoAlgMessage, kNoAlgMessage, nullptr);
  }
  std::string name;
  lsp_algorithm_name(0x26034120, 0, 0, name);
  EXPECT_EQ(name, "MAGMA-MGM");
  lsp_pmp_rules_free();
  // Names are appended, so without clearing the old "MAGMA-MGM" would remain and hide that the
  // lookup now finds nothing.
  name.clear();
  lsp_algorithm_name(0x26034120, 0, 0, name);
  EXPECT_EQ(name, "");
  lsp_algorithm_name(0x02002F10, 0, 0, name);
  EXPECT_EQ(name, "AES-CBC");  // the installed policy's own
  lsp_shared_guard_t g = lsp_lock_shared();
  EXPECT_TRUE(lsp_pmp_algorithms().byName.empty());
}

TEST(LpcfgInstalled, TransformLog) {
  lsp_install(load('A'), nullptr);
  const std::string text = lsp_log_rule_transforms(nullptr);
  // The single hash of each params_ike is printed twice, as integrity (MAC) and as prf (KDF). The
  // two transforms have the same name and differ by their index, the unknown cipher is marked
  // "(not found)", and the header's rule admin_A does not appear.
  EXPECT_EQ(text,
            " \\\n\t rule: ikeA->ikeA::keyman->transform[0]->ikeA::keyman::transforms \\\n\t\t ("
            "cipher = AES-CBC-128  integrity = SHA2.256(MAC)  prf = SHA2.256(KDF)  ke = DH-MODP-2048)"
            " \\\n\t rule: ikeA->ikeA::keyman->transform[1]->ikeA::keyman::transforms \\\n\t\t ("
            "cipher = GOST28147.89-CBC, NOSUCH(not found)  integrity = STREEBOG256(MAC)  prf = STREEBOG256(KDF)"
            "  ke = DH-MODP-3072)");
}

// Plug-in changes after installation: the refresh re-resolves the installed table in place.
TEST(LpcfgInstalled, AlgorithmRefreshAfterPluginChanges) {
  lpcfg_test::PluginDb db;
  lsp_install(load('A'), nullptr);
  // The IPsec transforms are kernel algorithms: undefined until a kernel plug-in offers them.
  alg_resolve_result_t r = lsp_algorithms_refresh();
  // AES-CBC-128 is listed only as a kernel cipher although the IKE rules use it too: each use is
  // resolved by itself, and the user one is defined.
  EXPECT_EQ(r.undefined,
            "NOSUCH(user,cipher), AES-CBC-128(kernel,cipher), AES-CBC-256(kernel,cipher), SHA1-HMAC96(kernel,mac), "
            "SHA2.256-HMAC128(kernel,mac), DEFLATE(kernel,compression)");
  db.addKernel(0x02002F10, 1);
  db.addKernel(0x02002F20, 1);
  db.addKernel(0x47001400, 64);
  db.addKernel(0x67005000, 64);
  db.addKernel(0x01100100, 2);
  r = lsp_algorithms_refresh();
  EXPECT_EQ(r.message, LPLOG_ALGS_CHANGED_UNDEFINED);  // NOSUCH stays undefined
  EXPECT_EQ(r.undefined, "NOSUCH(user,cipher)");
  // Takes away an algorithm that the IKE transforms use, so a user name joins the undefined list
  // although the policy itself has not changed.
  db.disable(0x01013200, 3, false);
  r = lsp_algorithms_refresh();
  EXPECT_EQ(r.undefined, "NOSUCH(user,cipher), STREEBOG256(user,hash)");
  std::string name;
  // While undefined, the algorithm has no name under its id either. The entry stays in the table,
  // so enabling it and refreshing brings the name back without a new installation.
  lsp_algorithm_name(0x01013200, 1, 0, name);
  EXPECT_EQ(name, "");
  db.enable(0x01013200, 3, false);
  r = lsp_algorithms_refresh();
  EXPECT_EQ(r.undefined, "NOSUCH(user,cipher)");
  lsp_algorithm_name(0x01013200, 1, 0, name);
  EXPECT_EQ(name, "STREEBOG256");
}

// A writer waiting for the lock goes before readers that come after it, so that installations are not starved.
TEST(LpcfgInstalled, WaitingWriterGoesBeforeNewReaders) {
  lsp_lock_t& lock = lsp_installed_lock();
  // This shared hold keeps the writer waiting for as long as the test needs to observe it.
  lock.lock_shared();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    lsp_exclusive_guard_t g = lsp_lock_exclusive();
    written = true;
  });
  // Once the writer waits, a new reader is refused although only readers hold the lock.
  EXPECT_TRUE(vt_test::waitUntil([&] {
    // Until the writer is in the queue this succeeds, and the extra hold must be given back at
    // once, or the writer could never get the lock. The first refusal shows that the writer waits.
    if (!lock.try_lock_shared()) return true;
    lock.unlock_shared();
    return false;
  }));
  EXPECT_FALSE(written.load());
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(written.load());
  // The writer's guard ended with its thread, so readers are let in again.
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

// Twelve readers query filters, rules, peers, identities and algorithm names while policies A and B are installed
// in turn: every reader sees one whole policy at a time, the ids of the policy replaced give null, and no
// installation waits a second for the readers.
TEST(LpcfgInstalled, ReadersDuringInstallations) {
  lsp_install(load('A'), nullptr);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0}, mixes{0}, misses{0};
  auto reader = [&] {
    std::string name;
    const std::string gw = "gw";
    while (!stop.load(std::memory_order_relaxed)) {
      {
        // All checks of one round share a single guard; with several, an installation in between
        // would look like a mixed policy.
        lsp_shared_guard_t g = lsp_lock_shared();
        const std::string& title = lsp_installed().header().title;
        // Only whole policies are installed while the readers run, so any title but one letter
        // counts as a mix. The continue also releases the guard.
        if (title.size() != 1) {
          ++mixes;
          continue;
        }
        const std::string p = title;
        bool mixed = false;
        for (const cfg_filter_t* f : lsp_filters()) {
          // Compares the character at index 1, the policy letter: "A" in "fA1".
          mixed |= f->name.compare(1, 1, p) != 0;
          // Actions up to 2 are not rule ids; the PASS filter has such a value and no rule to look
          // up.
          if (f->action > 2) {
            const rule_ipsec_t* r = lsp_find_rule_ipsec(f->action);
            if (!r || !r->keyman) {
              ++misses;
              continue;
            }
            mixed |= r->name.compare(1, 1, p) != 0 || r->keyman->name != "ike" + p;
            mixed |= lsp_find_rule_isakmp(r->keyman->id) != r->keyman;
          }
          mixed |= lsp_find_filter(f->id) != f;
        }
        for (const rule_isakmp_t* r : lsp_peer_rules(addr("203.0.113.1"))) mixed |= r->name != "ike" + p;
        const std::vector<ident_ref_t>* refs = lsp_find_rules_by_identity(identity(gw, 5));
        if (!refs || refs->empty())
          ++misses;
        else
          for (const ident_ref_t& ref : *refs) mixed |= ref.rule->name != "ike" + p;
        mixed |= lsp_interface_alias_name(2) != "ppp0";
        if (mixed) ++mixes;
      }
      // Done after the guard is released, so another policy may be installed by now. Both policies
      // contain this algorithm, so the expected name is the same either way; the clear is needed
      // because names are appended.
      name.clear();
      lsp_algorithm_name(0x02002F10, 0, 0, name);
      if (name != "AES-CBC") ++misses;
      ++reads;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 12; ++i) readers.emplace_back(reader);

  const size_t installs = vt_test::cases(1000, 20);
  std::chrono::nanoseconds longest{0};
  for (size_t i = 0; i < installs; ++i) {
    const ids_t before = installed_ids();
    // Policy A is installed before the loop and i = 0 loads B, so each round replaces the policy
    // by the other one. Parsing happens before the clock starts, and only the installation is
    // timed.
    lsp_t* fresh = load(i % 2 ? 'A' : 'B');
    ASSERT_NE(fresh, nullptr);
    const auto start = std::chrono::steady_clock::now();
    lsp_install(fresh, nullptr);
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
    // Taken after the installation and released at the end of the round; held across lsp_install
    // it would make this thread wait for itself.
    lsp_shared_guard_t g = lsp_lock_shared();
    for (uint32_t id : before.filters) ASSERT_EQ(lsp_find_filter(id), nullptr);
    for (uint32_t id : before.ipsec) ASSERT_EQ(lsp_find_rule_ipsec(id), nullptr);
    for (uint32_t id : before.isakmp) ASSERT_EQ(lsp_find_rule_isakmp(id), nullptr);
  }
  stop = true;
  // The counters are compared only after every reader has ended, so no late round is lost.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mixes.load(), 0u);
  EXPECT_EQ(misses.load(), 0u);
  // Without a finished round the two zero counts above would prove nothing.
  EXPECT_GT(reads.load(), 0u);
  EXPECT_LT(longest, std::chrono::seconds(1));
  lsp_clear();
}
