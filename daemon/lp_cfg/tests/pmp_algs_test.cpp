// The policy server's algorithm suites: the proposal reader, the authentication filter, the name lists, the
// warnings and errors of the file, the gate text generator, and gate texts for GOST R 34.10-2012 certificates
// made by openssl, pasted into a gate policy and checked by lpcfg_check.
#include "pmp_test_util.h"

#include <lp_cfg/lp_cfg.h>

#include <basekit/xmldocument.h>
#include <vt_test/depth.h>

#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cstdio>
#include <random>
#include <set>
#include <sstream>

using namespace pmp_test;

namespace {

// The 617 warning expected when a method's name occurs in an auth attribute but never as a whole
// item between commas. A name that does not occur at all gives no warning.
constexpr const char* kMalformed = "invalid value for <ike>, auth attr malformed";

// Builds the 616 text expected when no suite of the file is left for the entry's method. The
// ending depends on the entry: a preshared-key entry gives auth_ike_key, method 271 gives
// auth_ike_sign, and method 99 gives "unknown auth alg".
std::string missing(const char* kind) {
  return std::string("missing <ike> transforms sections with auth method: ") + kind;
}

// Each test writes its own algorithm file into the configuration directory, and the file is
// removed afterwards, so a test starts without the suites of the one before. Messages are compared
// through log.take(), which hands over what was logged since the last take. Call it after every
// step that may log, or the next comparison sees messages that belong to an earlier call.
class PmpAlgs : public ::testing::Test {
protected:
  void SetUp() override { std::filesystem::create_directories(systemEtcDir()); }
  void TearDown() override { removeAlgs(); }
  LogRecorder log;
};

// One load of a fixture file for one authentication entry, with everything the load must produce:
// the return value, the proposals in file order as describe() renders them, the messages in the
// order they are logged, and the two certificate settings left in the entry.
struct LoadCase {
  const char* fixture;
  LPCFG::auth_ike_t entry;
  bool result;
  std::vector<std::string> proposals;
  std::vector<Message> messages;
  // Expected settings of the entry after the load, also after a failed one. Preshared-key rows
  // expect 0 for both. In the signature rows 3 is what an invalid value falls back to, the AUTO
  // named in the warning.
  uint32_t sendCert;
  uint32_t sendRequest;
};

// In the rendered form the alternatives of one list are joined with "|". An empty name between two
// commas therefore shows as "||", as in the hash_only.xml row further down. The expiry values end
// every suite alike because the file sets them once, outside its suites.
const std::string kGost2001Suite =
    "cipher=KUZNECHIK-MGM prf=STREEBOG256-HMAC group=VKO-GOST3410.2012.256 time=3600 traffic=4294967295";
// The prf and integrity names here are the hash's name with (KDF) or (MAC) added. It is the same
// form that hash_only.xml gives, where a hash stands without a PRF.
const std::string kRsaSuite =
    "cipher=AES-CBC-256 hash=SHA1 prf=SHA1(KDF) integrity=SHA1(MAC) group=DH-MODP-2048 time=3600 traffic=4294967295";
// This suite is expected for every method tried against auth_filters.xml, after the one that
// belongs to the method. Method 271 has none of its own in that file and gets this suite alone.
const std::string kAnySuite =
    "cipher=AES-GCM128-256|AES-CBC-128 prf=SHA1-HMAC integrity=NONE group=ECDH-ECP-256 ake1=DH-MODP-3072 time=3600 "
    "traffic=4294967295";
// The text is compared character by character with the logged message, so it can change only
// together with the reader's message.
const std::string kSendRequestWarning =
    "invalid value for send_request, must be ALWAYS|AUTO|NEVER. dafault value(AUTO) will be used";

}  // namespace

// Runs the proposal reader over the fixtures with preshared-key and signature entries. The method
// picks the suites, so one file gives different proposals: auth_filters.xml yields the GOST suite
// for method 270, the RSA suite for method 1, and only the common suite for 271. A warning about
// an auth attribute comes before the error that nothing is left, as the auth_malformed.xml row for
// a preshared key shows.
TEST_F(PmpAlgs, ProposalReaderFollowsTheAuthenticationOfTheEntry) {
  // The values 28800 and 0 at the end are the reader's defaults, used when the file gives no valid
  // expiry.
  const std::string gostSuite =
      "cipher=GOST28147.89-CBC prf=GOST3411.94-HMAC group=VKO-GOST3410.2001 time=28800 traffic=0";
  const LoadCase cases[] = {
      {"only_crl.xml", keyEntry(), false, {}, {error616(missing("auth_ike_key"))}, 0, 0},
      {"only_crl.xml", signEntry(271), false, {}, {error616(missing("auth_ike_sign"))}, 3, 3},
      {"only_crl.xml", signEntry(99), false, {}, {error616(missing("unknown auth alg"))}, 3, 3},
      {"auth_filters.xml", keyEntry(), true, {kGost2001Suite, kAnySuite}, {}, 0, 0},
      {"auth_filters.xml", signEntry(270), true, {kGost2001Suite, kAnySuite}, {warning617(kSendRequestWarning)}, 2, 3},
      // The bits above the low 24 do not take part.
      {"auth_filters.xml",
       signEntry(0x03000000 | 270),
       true,
       {kGost2001Suite, kAnySuite},
       {warning617(kSendRequestWarning)},
       2,
       3},
      {"auth_filters.xml", signEntry(1), true, {kRsaSuite, kAnySuite}, {warning617(kSendRequestWarning)}, 2, 3},
      {"auth_filters.xml", signEntry(271), true, {kAnySuite}, {warning617(kSendRequestWarning)}, 2, 3},
      {"auth_malformed.xml", keyEntry(), false, {}, {warning617(kMalformed), error616(missing("auth_ike_key"))}, 0, 0},
      {"auth_malformed.xml", signEntry(14), true, {gostSuite}, {}, 3, 3},
      {"auth_malformed.xml", signEntry(270), true, {gostSuite}, {}, 3, 3},
      {"hash_only.xml",
       keyEntry(),
       true,
       {"cipher=KUZNECHIK-MGM||MAGMA-MGM  hash=STREEBOG512 prf=STREEBOG512(KDF) "
        "integrity=KUZNECHIK-IMIT|STREEBOG512(MAC) group=VKO-GOST3410.2012.512 time=28800 traffic=0"},
       {},
       0,
       0},
      {"bad_values.xml",
       signEntry(17),
       true,
       {"cipher=AES-CBC-256 prf=SHA1-HMAC group=DH-MODP-2048 time=28800 traffic=0"},
       {warning617("invalid value for crl_processing, must be DISABLE|ENABLE. CRL processing will be disabled for PMP"),
        warning617("invalid expiry_time value, default(28800 sec.) will be used"),
        warning617("invalid expiry_traffic value, default(unlimited) will be used"),
        warning617("invalid value for send_cert, must be ALWAYS|AUTO|NEVER|CHAIN. dafault value(AUTO) will be used")},
       3,
       0},
      // A preshared-key entry is never told about the certificate settings.
      {"bad_values.xml",
       keyEntry(),
       true,
       {"cipher=AES-CBC-256 prf=SHA1-HMAC group=DH-MODP-2048 time=28800 traffic=0"},
       {warning617("invalid value for crl_processing, must be DISABLE|ENABLE. CRL processing will be disabled for PMP"),
        warning617("invalid expiry_time value, default(28800 sec.) will be used"),
        warning617("invalid expiry_traffic value, default(unlimited) will be used")},
       0,
       0},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " method " + std::to_string(c.entry.method));
    writeAlgs(readFixture(c.fixture));
    LPCFG::alg_table_t table;
    // The load writes into the entry, so it works on a copy and the table of cases stays constant.
    LPCFG::auth_ike_t entry = c.entry;
    // No row expects 77, so the comparisons below also prove that the load set both fields itself,
    // even where it returns false.
    entry.send_cert = entry.send_request = 77;
    std::vector<LPCFG::params_ike_t*> proposals;
    EXPECT_EQ(pmpalgs_load_for_rules(table, entry, proposals), c.result);
    EXPECT_EQ(describe(proposals), c.proposals);
    EXPECT_EQ(log.take(), c.messages);
    EXPECT_EQ(entry.send_cert, c.sendCert);
    EXPECT_EQ(entry.send_request, c.sendRequest);
    for (const LPCFG::params_ike_t* p : proposals) {
      // Proposals read from the file carry no name.
      EXPECT_EQ(p->name, "");
      for (const LPCFG::alg_list_t* list : {&p->cipher, &p->prf, &p->integrity, &p->group})
        for (const LPCFG::alg_t* a : list->algs) {
          // Location 0 is the user level: the names are entered for the daemon's own algorithms,
          // not for the kernel's.
          EXPECT_EQ(a->location, 0u);
          // Each algorithm a proposal points at must also be found in the table. The cast is
          // needed because the proposal's lists give const pointers while the table's key type is
          // a plain pointer.
          EXPECT_EQ(table.byName.count(const_cast<LPCFG::alg_t*>(a)), 1u) << a->name;
        }
    }
    // The vector holds raw pointers, so its proposals must be released by hand after every load,
    // including loads that failed or threw.
    freeProposals(proposals);
  }
}

// The source counts only when processing is enabled, whichever of the two elements comes first in
// the file. Of two crl_processing elements the first one decides: the last row has "bad" in the
// second and still expects true with no warning.
TEST_F(PmpAlgs, CrlSettingsAreReadOnlyWhenEnabled) {
  const struct {
    std::string body;
    bool flag;
    std::string source;
  } cases[] = {
      {"<crl_processing>ENABLED</crl_processing><crl_source>ldap://ca.example/crl</crl_source>", true,
       "ldap://ca.example/crl"},
      {"<crl_source>ldap://ca.example/crl</crl_source><crl_processing>DISABLED</crl_processing>", false, ""},
      {"<crl_source>ldap://ca.example/crl</crl_source>", false, ""},
      {"<crl_processing>ENABLED</crl_processing>", true, ""},
      {"<crl_processing>ENABLED</crl_processing><crl_processing>bad</crl_processing>", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The suite is there because a file without any suite is refused with "no ciphersuites found",
    // which would hide the settings under test.
    writeAlgs("<policy_server_algs>" + c.body +
              "<ike cipher=\"AES-CBC-256\" prf=\"SHA1-HMAC\" group=\"DH-MODP-2048\"/></policy_server_algs>");
    LPCFG::alg_table_t table;
    LPCFG::auth_ike_t entry = keyEntry();
    std::vector<LPCFG::params_ike_t*> proposals;
    // Both outputs start with values the row does not expect, the opposite flag and the text
    // "old", so the test fails if the load leaves either one untouched.
    bool flag = !c.flag;
    std::string source = "old";
    // This is the form that reports faults by throwing pmpalgs_error. An exception fails the test,
    // so no result needs checking here.
    pmpalgs_load(table, entry, proposals, flag, source);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(source, c.source);
    EXPECT_EQ(proposals.size(), 1u);
    EXPECT_TRUE(log.take().empty());
    freeProposals(proposals);
  }
}

// Accepted numbers run from -2147483648 to 4294967295 and land in one unsigned 32-bit field, so
// negative ones wrap: -2147483648 becomes 0x80000000. One step beyond either end is refused, and
// so are an empty body, a lone sign, trailing characters (a blank too) and hexadecimal. A refused
// number does not fail the load; the default takes its place with a warning.
TEST_F(PmpAlgs, ExpiryNumbers) {
  // The C library's reading of the whole body within 32 bits; -1 is the unlimited pattern 0xFFFFFFFF.
  const struct {
    const char* body;
    bool good;
    uint32_t value;
  } cases[] = {
      {"3600", true, 3600},
      {"+42", true, 42},
      {"0", true, 0},
      {"-1", true, 0xFFFFFFFFu},
      {"4294967295", true, 0xFFFFFFFFu},
      {"-2147483648", true, 0x80000000u},
      {"3600x", false, 0},
      {"", false, 0},
      {"3600 ", false, 0},
      {"0x10", false, 0},
      {"4294967296", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999999", false, 0},
      {"-", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("body '") + c.body + "'");
    // The same body goes into both elements, so each row checks both settings. The names A, P and
    // G are enough for the suite because the reader takes names as text and does not ask whether
    // such algorithms exist.
    writeAlgs(std::string("<policy_server_algs><expiry_time>") + c.body + "</expiry_time><expiry_traffic>" + c.body +
              "</expiry_traffic><ike cipher=\"A\" prf=\"P\" group=\"G\"/></policy_server_algs>");
    LPCFG::alg_table_t table;
    LPCFG::auth_ike_t entry = keyEntry();
    std::vector<LPCFG::params_ike_t*> proposals;
    ASSERT_TRUE(pmpalgs_load_for_rules(table, entry, proposals));
    ASSERT_EQ(proposals.size(), 1u);
    // A refused body gives different defaults: 28800 seconds for the time, and 0 for the traffic,
    // which stands for unlimited.
    EXPECT_EQ(proposals[0]->expiry_time, c.good ? c.value : 28800u);
    EXPECT_EQ(proposals[0]->expiry_traffic, c.good ? c.value : 0u);
    const std::vector<Message> warnings = {warning617("invalid expiry_time value, default(28800 sec.) will be used"),
                                           warning617("invalid expiry_traffic value, default(unlimited) will be used")};
    EXPECT_EQ(log.take(), c.good ? std::vector<Message>{} : warnings);
    freeProposals(proposals);
  }
}

// Feeds each faulty file to both readers, which do not agree on everything. The text generator
// copies attribute values as they stand, so a cipher of two blanks passes there, while the
// proposal reader finds no name in it and refuses it. Where both refuse a missing PRF, the wording
// differs: "empty or malformed" against "not defined".
TEST_F(PmpAlgs, FaultsAbandonTheWholeFile) {
  const std::string good = "<ike cipher=\"AES-CBC-256\" prf=\"SHA1-HMAC\" group=\"DH-MODP-2048\"/>";
  const struct {
    std::string xml;
    bool wellFormed;
    std::string forRules;   // message 616 of the proposal reader
    std::string forPolicy;  // message 616 of the text generator; empty when it succeeds
  } cases[] = {
      {"<algs>" + good + "</algs>", true, "invalid xml format: root element 'policy_server_algs' was not found",
       "invalid xml format: root element 'policy_server_algs' was not found"},
      {"<policy_server_algs></policy_server_algs>", true, "no ciphersuites found", "no ciphersuites found"},
      {"<policy_server_algs/>", true, "no ciphersuites found", "no ciphersuites found"},
      {"<policy_server_algs><ike prf=\"P\" group=\"G\"/></policy_server_algs>", true,
       "invalid value for <ike>, cipher attr not defined", "invalid value for <ike>, cipher attr not defined"},
      {"<policy_server_algs><ike cipher=\"\" prf=\"P\" group=\"G\"/></policy_server_algs>", true,
       "invalid value for <ike>, cipher attr not defined", "invalid value for <ike>, cipher attr not defined"},
      {"<policy_server_algs><ike cipher=\"C\" prf=\"P\"/></policy_server_algs>", true,
       "invalid value for <ike>, group attr not defined", "invalid value for <ike>, group attr not defined"},
      {"<policy_server_algs><ike cipher=\"  \" prf=\"P\" group=\"G\"/></policy_server_algs>", true,
       "invalid value for <ike>, cipher attr empty or malformed", ""},
      {"<policy_server_algs><ike cipher=\"C\" integrity=\"I\" group=\"G\"/></policy_server_algs>", true,
       "invalid value for <ike>, prf attr empty or malformed", "invalid value for <ike>, prf attr not defined"},
      {"<policy_server_algs><ike cipher=\"C\" prf=\"\" hash=\"\" group=\"G\"/></policy_server_algs>", true,
       "invalid value for <ike>, prf attr empty or malformed", "invalid value for <ike>, prf attr not defined"},
      {"<policy_server_algs><ike cipher=\"C\" prf=\"P\" group=\"G\" ake3=\" \"/></policy_server_algs>", true,
       "invalid value for <ike>, ake3 attr malformed", ""},
      {"<policy_server_algs><ike cipher=\"C\" prf=\"P\" group=\"G\" ake7=\"  \"/></policy_server_algs>", true,
       "invalid value for <ike>, ake7 attr malformed", ""},
      {"<policy_server_algs><ike cipher=\"C\" prf=\"P\" group=\"  \"/></policy_server_algs>", true,
       "invalid value for <ike>, group attr empty or malformed", ""},
      // One bad suite spoils the good ones around it.
      {"<policy_server_algs>" + good + "<ike cipher=\"C\" group=\"G\"/>" + good + "</policy_server_algs>", true,
       "invalid value for <ike>, prf attr empty or malformed", "invalid value for <ike>, prf attr not defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    writeAlgs(c.xml, c.wellFormed);
    LPCFG::alg_table_t table;
    LPCFG::auth_ike_t entry = keyEntry();
    std::vector<LPCFG::params_ike_t*> proposals;
    EXPECT_FALSE(pmpalgs_load_for_rules(table, entry, proposals));
    // The log must hold the one message of the first fault and nothing more, so reading stops
    // there.
    EXPECT_EQ(log.take(), std::vector<Message>{error616(c.forRules)});
    freeProposals(proposals);
    std::string ike, ah, esp, ipcomp;
    // An empty expected message means the generator must succeed, so the same field gives both the
    // expected result and the expected log.
    EXPECT_EQ(pmpalgs_make_policy({0}, ike, ah, esp, ipcomp), c.forPolicy.empty());
    EXPECT_EQ(log.take(), c.forPolicy.empty() ? std::vector<Message>{} : std::vector<Message>{error616(c.forPolicy)});
  }
}

// Checks what is refused before any suite is read: an absent file, something that is not a regular
// file, a file over the size limit, and text that is not well-formed XML. Both readers report a
// file they cannot open with the same message. The proposals vector is shared by all the steps,
// and the last line proves that none of the failed loads put anything into it.
TEST_F(PmpAlgs, UnreadableOrMalformedFiles) {
  removeAlgs();
  const std::string cannotOpen = "Can`t open file '" + pmpalgs_path() + "' for reading";
  LPCFG::alg_table_t table;
  LPCFG::auth_ike_t entry = keyEntry();
  std::vector<LPCFG::params_ike_t*> proposals;
  EXPECT_FALSE(pmpalgs_load_for_rules(table, entry, proposals));
  EXPECT_EQ(log.take(), std::vector<Message>{error616(cannotOpen)});
  std::string ike, ah, esp, ipcomp;
  EXPECT_FALSE(pmpalgs_make_policy({0}, ike, ah, esp, ipcomp));
  EXPECT_EQ(log.take(), std::vector<Message>{error616(cannotOpen)});

  // Only a regular file of a sane size is read: a FIFO would block the reader, a device might never end.
  const std::string path = pmpalgs_path();
  // Opening a FIFO for reading normally waits for a writer. There is none here, so a reader that
  // simply opened the path would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(pmpalgs_load_for_rules(table, entry, proposals));
  EXPECT_EQ(log.take(), only(error616(cannotOpen)));
  removeAlgs();
  // A directory can often be opened for reading and fails only on the read itself, yet the same
  // message is expected. It is removed again below so that a regular file can be written at this
  // path.
  std::filesystem::create_directory(path);
  EXPECT_FALSE(pmpalgs_make_policy({0}, ike, ah, esp, ipcomp));
  EXPECT_EQ(log.take(), only(error616(cannotOpen)));
  std::filesystem::remove(path);
  std::string large = "<policy_server_algs><ike cipher=\"C\" prf=\"P\" group=\"G\"/>";
  // The padding alone is 4 << 20 = 4194304 blanks, exactly the limit, and the markup around it
  // takes the file over. Blanks between elements keep the XML well-formed, so only the size can be
  // the reason for the refusal.
  large += std::string(4 << 20, ' ') + "</policy_server_algs>";
  writeAlgs(large);
  EXPECT_FALSE(pmpalgs_load_for_rules(table, entry, proposals));
  EXPECT_EQ(log.take(), only(error616("file '" + path + "' is larger than 4194304 bytes")));

  // What xmllint refuses, the reader refuses too, with the reader's own reason after the prefix.
  const char* broken[] = {
      "<policy_server_algs><ike cipher=\"C\" prf=\"P\" group=\"G\"></policy_server_algs>",
      "<policy_server_algs><ike cipher=\"C\" prf=\"P\" group=\"G\"/>",
      "<policy_server_algs><ike cipher=\"C &bogus; \" prf=\"P\" group=\"G\"/></policy_server_algs>",
      "<policy_server_algs><ike/></policy_server_algs><second/>",
      "",
      "policy_server_algs",
  };
  for (const char* xml : broken) {
    SCOPED_TRACE(xml);
    writeAlgs(xml, false);
    // The expected reason is taken from the XML parser itself, run on the same text, so the test
    // does not depend on the parser's wording. The assertion after it makes sure the parser did
    // refuse the text; otherwise only the bare prefix would be compared.
    std::string reason;
    try {
      XMLDocument document("");
      std::istringstream in(xml);
      document.Read(in);
    } catch (const XMLParserError& e) {
      reason = e.what();
    }
    ASSERT_FALSE(reason.empty());
    EXPECT_FALSE(pmpalgs_load_for_rules(table, entry, proposals));
    EXPECT_EQ(log.take(), std::vector<Message>{error616("invalid xml format: " + reason)});
    EXPECT_FALSE(pmpalgs_make_policy({0}, ike, ah, esp, ipcomp));
    EXPECT_EQ(log.take(), std::vector<Message>{error616("invalid xml format: " + reason)});
  }
  // There is nothing to free here: every load above failed before it reached a suite.
  EXPECT_TRUE(proposals.empty());
}

// pmpalgs_load appends each proposal to the caller's list before it is complete and then throws at
// the first fault. The second suite shows how far it got: its cipher is set, but the group is
// missing although the file has one, because the missing PRF is noticed first. The third suite is
// never read. A caller that catches the error still has to free the list.
TEST_F(PmpAlgs, ProposalsBeforeAFaultStayInTheList) {
  writeAlgs(
      "<policy_server_algs><ike cipher=\"A\" prf=\"P\" group=\"G\"/><ike cipher=\"B\" group=\"G\"/>"
      "<ike cipher=\"C\" prf=\"P\" group=\"G\"/></policy_server_algs>");
  LPCFG::alg_table_t table;
  LPCFG::auth_ike_t entry = keyEntry();
  std::vector<LPCFG::params_ike_t*> proposals;
  bool crl = false;
  std::string source;
  EXPECT_THROW(pmpalgs_load(table, entry, proposals, crl, source), pmpalgs_error);
  // The first suite whole, the second as far as it got.
  EXPECT_EQ(describe(proposals),
            (std::vector<std::string>{"cipher=A prf=P group=G time=28800 traffic=0", "cipher=B time=28800 traffic=0"}));
  freeProposals(proposals);
}

// A method matches when its name stands as a whole item between commas, with blanks around it
// ignored. An empty attribute matches any single method. Only the low 24 bits of the method count,
// so 0x05000001 is read as 1 and finds auth_ike_sign_rsa. "auth_ike_keyX" contains the name for
// method 0 but not as an item, so it warns; "auth_ike_sign_gost2012_512" does not contain the name
// for 271, so it fails silently.
TEST(PmpAuthFilter, MethodNamesBetweenCommas) {
  LogRecorder log;
  const struct {
    const char* attribute;
    uint32_t method;
    bool matches;
    bool warns;
  } cases[] = {
      {"", 1, true, false},
      {"", 5, true, false},
      {"auth_ike_key", 0, true, false},
      {"auth_ike_sign_gost2001, auth_ike_key", 0, true, false},
      {"auth_ike_sign_gost2001, auth_ike_key", 270, true, false},
      {"auth_ike_sign_gost2001, auth_ike_key", 1, false, false},
      {"auth_ike_keyX", 0, false, true},
      {"xauth_ike_key", 0, false, true},
      {" \tauth_ike_key\r\n ,auth_ike_sign_rsa", 0, true, false},
      {" \tauth_ike_key\r\n ,auth_ike_sign_rsa", 1, true, false},
      {"auth_ike_key auth_ike_sign_rsa", 0, false, true},
      {",,auth_ike_sign_dsa,,", 3, true, false},
      {"auth_ike_sign_ecdsa", 17, true, false},
      {"auth_ike_sign_rsa", 0x05000001, true, false},
      // A name that begins a longer one: the first properly separated occurrence counts.
      {"auth_ike_sign_gost2001", 14, false, true},
      {"auth_ike_sign_gost2001,auth_ike_sign_gost", 14, true, false},
      {"auth_ike_sign_gost, auth_ike_sign_gost2001", 14, true, false},
      {"auth_ike_sign_gost2012_512", 271, false, false},
      {"auth_ike_sign_gost2012_2560", 271, false, true},
      {"auth_ike_sign_gost2012_256", 271, true, false},
      {"auth_ike_sign_gost2012_512", 272, true, false},
      // Methods without a name match nothing but the empty attribute.
      {"auth_ike_sign_gost2001", 2, false, false},
      {"auth_ike_key", 0xFFFFFFFF, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.attribute + "' method " + std::to_string(c.method));
    EXPECT_EQ(pmpalgs_auth_matches(c.attribute, c.method), c.matches);
    EXPECT_EQ(log.take(), c.warns ? std::vector<Message>{warning617(kMalformed)} : std::vector<Message>{});
  }

  // The same rule for a list of methods, where one match is enough. With no methods nothing
  // matches, not even the empty attribute. Each failing method gives its own warning: {14, 14}
  // against auth_ike_sign_gost2001 gives two, while {14, 270} gives one from 14 and then matches
  // on 270.
  const struct {
    const char* attribute;
    std::vector<uint32_t> methods;
    bool matches;
    size_t warnings;
  } anyCases[] = {
      {"auth_ike_key", {}, false, 0},
      {"", {}, false, 0},
      {"", {99}, true, 0},
      {"auth_ike_key", {99, 0}, true, 0},
      {"auth_ike_sign_gost2001", {14, 270}, true, 1},
      {"auth_ike_sign_gost2001", {14, 14}, false, 2},
      {"auth_ike_key", {1, 3}, false, 0},
      {"auth_ike_sign_rsa, auth_ike_key", {271, 0, 1}, true, 0},
  };
  for (const auto& c : anyCases) {
    SCOPED_TRACE(c.attribute);
    EXPECT_EQ(pmpalgs_auth_matches_any(c.attribute, c.methods), c.matches);
    EXPECT_EQ(log.take().size(), c.warnings);
  }
}

// Blanks are dropped before a name but kept after it, so " A , B" gives "A " and "B". Nothing
// between two commas, or only blanks, gives an empty name, which stays in the list. After the last
// comma such a rest gives no name: "A, " is just "A".
TEST(PmpAlgList, SplitsOnCommas) {
  const struct {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"", {}},
      {" \t\r\n", {}},
      {"A", {"A"}},
      {" A , B", {"A ", "B"}},
      {"A,,B", {"A", "", "B"}},
      {"A, ,B", {"A", "", "B"}},
      {"A,", {"A"}},
      {"A, ", {"A"}},
      {",A", {"", "A"}},
      {"A,A", {"A", "A"}},
      {"\tA\r\n,\nB ", {"A\r\n", "B "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LPCFG::alg_table_t table;
    std::vector<LPCFG::alg_t*> list;
    pmpalgs_alg_list(table, c.text, 4, list);
    std::vector<std::string> got;
    for (const LPCFG::alg_t* a : list) {
      got.push_back(a->name);
      // The kind and the location are not in the text: the kind is the 4 passed in above, and the
      // location is the user level.
      EXPECT_EQ(a->kind, 4u);
      EXPECT_EQ(a->location, 0u);
    }
    EXPECT_EQ(got, c.names);
    // The list keeps repeated names but the table holds each name once: "A,A" gives two list
    // entries and one table entry. An empty name counts as a name of its own.
    std::set<std::string> distinct(c.names.begin(), c.names.end());
    EXPECT_EQ(table.byName.size(), distinct.size());
  }
}

// Random attributes against a plain model of both rules: split on commas, trim blanks, compare whole items.
TEST(PmpAuthFilter, RandomAttributesAgainstTheSplitModel) {
  LogRecorder log;
  std::mt19937 random(20240612);
  // The pieces are put together without separators, so names often run into each other or into "x"
  // and "2". Some names are also the beginning of others, such as auth_ike_sign_gost. This
  // produces many attributes that contain a name without listing it, the case that must warn.
  const char* pieces[] = {"auth_ike_key",
                          "auth_ike_sign_rsa",
                          "auth_ike_sign_gost",
                          "auth_ike_sign_gost2001",
                          "auth_ike_sign_gost2012_256",
                          "auth_ike_sign_gost2012_512",
                          ",",
                          " ",
                          "\t",
                          "\n",
                          "x",
                          "2"};
  const uint32_t methods[] = {0, 1, 3, 14, 17, 270, 271, 272, 5};
  const size_t count = vt_test::cases(20000, 200);
  for (size_t i = 0; i < count; ++i) {
    std::string attribute;
    const int length = static_cast<int>(random() % 8);
    for (int k = 0; k < length; ++k) attribute += pieces[random() % std::size(pieces)];
    const uint32_t method = methods[random() % std::size(methods)];

    // The name is null for a method that has none. The model then treats it as never listed and
    // never occurring, so only an empty attribute can match.
    const char* name = pmpalgs_auth_name(method);
    bool listed = false;
    std::vector<std::string> items;
    std::stringstream ss(attribute);
    // std::getline gives no item after a final comma. That is harmless here, because an empty item
    // could not equal a name.
    for (std::string item; std::getline(ss, item, ',');) {
      const size_t b = item.find_first_not_of(" \t\r\n");
      const size_t e = item.find_last_not_of(" \t\r\n");
      if (name && b != std::string::npos && item.substr(b, e - b + 1) == name) listed = true;
    }
    const bool occurs = name && attribute.find(name) != std::string::npos;
    const bool expected = attribute.empty() || listed;
    SCOPED_TRACE("'" + attribute + "' method " + std::to_string(method));
    ASSERT_EQ(pmpalgs_auth_matches(attribute, method), expected);
    // One warning is due exactly when the name occurs somewhere in the attribute but not as an
    // item.
    ASSERT_EQ(log.take().size(), !attribute.empty() && occurs && !listed ? 1u : 0u);

    LPCFG::alg_table_t table;
    std::vector<LPCFG::alg_t*> list;
    pmpalgs_alg_list(table, attribute, 0, list);
    std::vector<std::string> model;
    // A model of the list rule: skip blanks, take everything up to the next comma, then go on
    // behind it. For "x, ,2" this gives "x", an empty name and "2". If only blanks follow the last
    // comma the search finds nothing and the loop ends, so no empty name is added there.
    size_t pos = attribute.find_first_not_of(" \t\r\n");
    while (pos != std::string::npos) {
      const size_t comma = attribute.find(',', pos);
      model.push_back(attribute.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      pos = comma == std::string::npos ? comma : attribute.find_first_not_of(" \t\r\n", comma + 1);
    }
    std::vector<std::string> got;
    for (const LPCFG::alg_t* a : list) got.push_back(a->name);
    ASSERT_EQ(got, model);
  }
}

// Mutated files never crash the readers, and the proposal reader succeeds exactly when it made proposals.
TEST_F(PmpAlgs, MutatedFilesNeverCrash) {
  const std::string seeds[] = {readFixture("auth_filters.xml"), readFixture("ipsec_suites.xml"),
                               readFixture("gate_gost.xml"), readFixture("bad_values.xml")};
  std::mt19937 random(77);
  const size_t count = vt_test::cases(3000, 60);
  const std::string alphabet = "<>/=\"' ,&;!-?abcikepsu_0123456789\n\t";
  for (size_t i = 0; i < count; ++i) {
    std::string text = seeds[random() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(random() % 6);
    // An erase can leave the text empty, and the next edit would then take a remainder by zero, so
    // the loop ends early in that case.
    for (int k = 0; k < edits && !text.empty(); ++k) {
      const size_t at = random() % text.size();
      switch (random() % 4) {
        case 0:
          text[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          text.erase(at, 1 + random() % 16);
          break;
        case 2:
          text.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        default:
          // Copies up to 39 characters of the text to another place in it, which can repeat or
          // nest whole pieces of markup, something single-character edits rarely do.
          text.insert(at, text.substr(random() % text.size(), random() % 40));
          break;
      }
    }
    std::filesystem::create_directories(systemEtcDir());
    std::ofstream(pmpalgs_path(), std::ios::binary | std::ios::trunc) << text;
    LPCFG::alg_table_t table;
    LPCFG::auth_ike_t entry = random() % 2 ? keyEntry() : signEntry(271);
    std::vector<LPCFG::params_ike_t*> proposals;
    const bool ok = pmpalgs_load_for_rules(table, entry, proposals);
    const std::vector<Message> messages = log.take();
    if (ok) {
      ASSERT_FALSE(proposals.empty());
    } else {
      // A failed load must leave at least one message, so that a refused file never goes
      // unexplained.
      ASSERT_FALSE(messages.empty());
    }
    for (const Message& m : messages) ASSERT_TRUE(m.id == 616 || m.id == 617) << m;
    freeProposals(proposals);
    std::string ike, ah, esp, ipcomp;
    // The result is not checked, because a mutated file may be good or bad; the call only has to
    // return. The log is emptied after it so that the next round sees only the messages of its own
    // load.
    pmpalgs_make_policy({0, 271}, ike, ah, esp, ipcomp);
    log.take();
  }
}

// Checks the texts word for word. Values are copied as written, blanks and empty names included,
// as the cipher of hash_only.xml shows, and an empty ake attribute still appears. Suites that fit
// are joined with ", ". With no methods the suites without "auth" are still written, although
// pmpalgs_auth_matches_any gives false for an empty list.
TEST_F(PmpAlgs, GateTextsOfTheSuitesThatFitTheMethods) {
  const struct {
    const char* fixture;
    std::vector<uint32_t> methods;
    std::string ike, ah, esp, ipcomp;
  } cases[] = {
      {"only_crl.xml", {271}, "", "", "", ""},
      {"ipsec_suites.xml",
       {0},
       "params_ike( cipher = AES-CBC-256 prf = SHA1-HMAC integrity = SHA1-HMAC96 hash = SHA1 group = DH-MODP-2048 "
       "ake1 = DH-MODP-3072 ake3 =  )",
       "params_ah( integrity = SHA1-HMAC96 )",
       "params_esp( cipher = AES-CBC-256 integrity = SHA1-HMAC96 ), params_esp( cipher = AES-CBC-128 integrity = "
       "SHA1-HMAC96 expiry_time = 3600 )",
       "params_ipcomp( compression = DEFLATE )"},
      {"ipsec_suites.xml",
       {1},
       "params_ike( cipher = AES-CBC-256 prf = SHA1-HMAC integrity = SHA1-HMAC96 hash = SHA1 group = DH-MODP-2048 "
       "ake1 = DH-MODP-3072 ake3 =  ), params_ike( cipher = 3DES-CBC hash = MD5 group = DH-MODP-1024 )",
       "params_ah( integrity = SHA1-HMAC96 )",
       "params_esp( cipher = AES-CBC-256 integrity = SHA1-HMAC96 ), params_esp( cipher = AES-CBC-128 integrity = "
       "SHA1-HMAC96 expiry_time = 3600 ), params_esp( cipher = 3DES-CBC integrity = MD5-HMAC96 )",
       ""},
      // No methods: only the suites without "auth".
      {"ipsec_suites.xml",
       {},
       "params_ike( cipher = AES-CBC-256 prf = SHA1-HMAC integrity = SHA1-HMAC96 hash = SHA1 group = DH-MODP-2048 "
       "ake1 = DH-MODP-3072 ake3 =  )",
       "params_ah( integrity = SHA1-HMAC96 )",
       "params_esp( cipher = AES-CBC-256 integrity = SHA1-HMAC96 ), params_esp( cipher = AES-CBC-128 integrity = "
       "SHA1-HMAC96 expiry_time = 3600 )",
       ""},
      // A hash without a PRF: no integrity part.
      {"hash_only.xml",
       {0},
       "params_ike( cipher =  KUZNECHIK-MGM,,MAGMA-MGM  hash = STREEBOG512 group = VKO-GOST3410.2012.512 ake2 =  )",
       "",
       "",
       ""},
      {"rsa_only.xml", {271}, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    writeAlgs(readFixture(c.fixture));
    std::string ike, ah, esp, ipcomp;
    // A file with no suite for the methods is no failure for the generator: it returns true,
    // leaves the texts empty and logs nothing. The proposal reader reports an error for the same
    // situation.
    EXPECT_TRUE(pmpalgs_make_policy(c.methods, ike, ah, esp, ipcomp));
    EXPECT_EQ(ike, c.ike);
    EXPECT_EQ(ah, c.ah);
    EXPECT_EQ(esp, c.esp);
    EXPECT_EQ(ipcomp, c.ipcomp);
    EXPECT_TRUE(log.take().empty());
  }

  // The texts are appended to; the example suite of the format.
  writeAlgs("<policy_server_algs><ike cipher=\"C1, C2\" prf=\"P\" integrity=\"I\" group=\"G\"/></policy_server_algs>");
  // The text starts with a suite already in it, so the generator has to put the separator before
  // its own first suite.
  std::string ike = "params_ike( cipher = X prf = Y group = Z )", ah, esp, ipcomp;
  EXPECT_TRUE(pmpalgs_make_policy({0}, ike, ah, esp, ipcomp));
  EXPECT_EQ(
      ike, "params_ike( cipher = X prf = Y group = Z ), params_ike( cipher = C1, C2 prf = P integrity = I group = G )");
}

namespace {

// The low 24 bits of the public-key algorithm code of a GOST R 34.10-2012 key, by the OID of its
// SubjectPublicKeyInfo as OpenSSL reads it.
uint32_t keyAlgorithmOfCertificate(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return 0;
  ASN1_OBJECT* oid = nullptr;
  // The object identifier stays inside the certificate and is not a copy, so it is turned into
  // text before the certificate is freed.
  X509_PUBKEY_get0_param(&oid, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(cert));
  char text[80] = {};
  // The last argument asks for the dotted numbers instead of a name, so the comparison does not
  // depend on the names OpenSSL knows.
  if (oid) OBJ_obj2txt(text, sizeof text, oid, 1);
  X509_free(cert);
  const std::string dotted = text;
  if (dotted == "1.2.643.7.1.1.1.1") return 271;
  if (dotted == "1.2.643.7.1.1.1.2") return 272;
  return 0;
}

// Builds a complete gate policy around the generated texts, so that the policy reader can parse
// them where they would really stand. The IKE text is inserted unconditionally, so callers pass
// one that is not empty.
std::string gatePolicy(const std::string& ike, const std::string& ah, const std::string& esp,
                       const std::string& ipcomp) {
  std::string bundle;
  for (const auto& [section, transforms] :
       {std::pair{"proto_ah", &ah}, std::pair{"proto_esp", &esp}, std::pair{"proto_ipcomp", &ipcomp}}) {
    // A protocol without suites is left out entirely, since its section would have an empty list
    // of transforms.
    if (transforms->empty()) continue;
    if (!bundle.empty()) bundle += ", ";
    bundle += std::string(section) + "( transforms = " + *transforms + " )";
  }
  return "# encoding: UTF-8\n"
         "header gate_header ( title = \"Gate 203.0.113.9\" )\n"
         "filter gate_filter (\n"
         "  peer = netobj( ip = 10.20.0.0/16 )\n"
         "  local = netobj( ip = 192.168.10.0/24 )\n"
         "  rules = ( gate_ipsec )\n"
         ")\n"
         "rule_ipsec gate_ipsec (\n"
         "  keyman = gate_ike\n"
         "  tunnel = tunnel( remote = netip( ip = 203.0.113.9 ) )\n"
         "  bundles = ( " +
         bundle +
         " )\n"
         ")\n"
         "rule_isakmp gate_ike (\n"
         "  remote = ikepeer( ip = 203.0.113.9 )\n"
         "  keyman = proto_ike(\n"
         "    auth_mm = auth_ike_sign( cert_local = cert( x509s_dn = \"CN=gate.example, O=Veltran Test\" ) )\n"
         "    transforms = " +
         ike +
         "\n"
         "  )\n"
         ")\n";
}

// Collects what the policy reader found in a gate policy: the IKE proposals in rendered form, to
// compare with those of the proposal reader, and the number of ESP and AH transforms.
struct GateModel {
  std::vector<std::string> ike;
  size_t esp = 0;
  size_t ah = 0;
};

}  // namespace

// Takes one file the whole way for both key sizes: make a key and certificate, read the method
// from the certificate, generate the texts, check the policy with the command-line tool, then
// parse it in the process and compare it with the proposal reader's result. The test is skipped
// when openssl cannot make a GOST key, which the trial key written to /dev/null finds out.
TEST_F(PmpAlgs, GateTextForGost2012CertificatesPassesTheCheck) {
  if (shell("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out /dev/null >/dev/null "
            "2>&1") != 0)
    GTEST_SKIP() << "openssl has no GOST engine";
  const std::string dir = vt_test::privateRoot() + "/gate";
  std::filesystem::create_directories(dir);
  writeAlgs(readFixture("gate_gost.xml"));

  for (const char* algorithm : {"gost2012_256", "gost2012_512"}) {
    SCOPED_TRACE(algorithm);
    const std::string key = dir + "/" + algorithm + ".key", cert = dir + "/" + algorithm + ".pem";
    ASSERT_EQ(shell(std::string("openssl genpkey -engine gost -algorithm ") + algorithm + " -pkeyopt paramset:A -out " +
                    key + " >/dev/null 2>&1"),
              0);
    ASSERT_EQ(shell("openssl req -engine gost -new -x509 -key " + key +
                    " -subj '/CN=gate.example/O=Veltran Test' -days 30 -out " + cert + " >/dev/null 2>&1"),
              0);
    // The method comes from the key in the certificate, not from the name given to openssl, so the
    // suites are chosen for the key that was really made.
    const uint32_t method = keyAlgorithmOfCertificate(cert);
    ASSERT_EQ(method, std::string(algorithm) == "gost2012_256" ? 271u : 272u);

    std::string ike, ah, esp, ipcomp;
    ASSERT_TRUE(pmpalgs_make_policy({method}, ike, ah, esp, ipcomp));
    EXPECT_TRUE(log.take().empty());
    ASSERT_FALSE(ike.empty());
    ASSERT_FALSE(esp.empty());
    EXPECT_EQ(ike.find("AES"), std::string::npos) << ike;
    EXPECT_EQ(esp.find("AES"), std::string::npos) << esp;

    const std::string policy = gatePolicy(ike, ah, esp, ipcomp);
    const std::string policyPath = dir + "/" + algorithm + ".lsp";
    std::ofstream(policyPath, std::ios::binary | std::ios::trunc) << policy;
    // The kernel's GOST algorithms come from a plug-in this test does not install: the syntax is checked.
    EXPECT_EQ(shell(std::string(LPCFG_CHECK) + " --syntax-only " + policyPath + " >/dev/null 2>&1"), 0) << policy;

    // The parsed gate rule offers what the proposal reader makes of the same file for the same certificate.
    GateModel model;
    std::string collector;
    // The lambda has no captures, so the model reaches it through the untyped pointer passed as
    // the last argument, and the casts on both sides must name the same type.
    ASSERT_TRUE(lpcfg_check_text(
        policy.data(), policy.size(), &collector,
        [](LPCFG::lsp_t& lsp, void* out) {
          auto& m = *static_cast<GateModel*>(out);
          for (const LPCFG::rule_isakmp_t* r : lsp.isakmpRules())
            for (const LPCFG::params_ike_t* p : r->keyman.transforms) {
              // The parsed proposals are const, so a copy is changed. The expiry times are cleared
              // here and in the proposal reader's result below, because the generated IKE text
              // does not carry the file's expiry settings and the two sides would differ in them.
              LPCFG::params_ike_t copy = *p;
              copy.expiry_time = copy.expiry_traffic = 0;
              m.ike.push_back(describe(copy));
            }
          for (const LPCFG::rule_ipsec_t* r : lsp.ipsecRules())
            for (const LPCFG::PROTO_IPSEC_t* b : r->bundles) {
              m.esp += b->transforms_esp.size();
              m.ah += b->transforms_ah.size();
            }
          return true;
        },
        &model))
        << collector << "\n"
        << policy;
    EXPECT_EQ(collector, "");
    LPCFG::alg_table_t table;
    LPCFG::auth_ike_t entry = signEntry(method);
    std::vector<LPCFG::params_ike_t*> proposals;
    ASSERT_TRUE(pmpalgs_load_for_rules(table, entry, proposals));
    for (LPCFG::params_ike_t* p : proposals) p->expiry_time = p->expiry_traffic = 0;
    EXPECT_EQ(model.ike, describe(proposals));
    // These counts follow from gate_gost.xml and are the same for both certificates.
    EXPECT_EQ(model.esp, 2u);
    EXPECT_EQ(model.ah, 1u);
    freeProposals(proposals);
  }

  // An RSA-only file leaves a GOST gate without IKE parameters, which its generator refuses.
  writeAlgs(readFixture("rsa_only.xml"));
  std::string ike, ah, esp, ipcomp;
  EXPECT_TRUE(pmpalgs_make_policy({271}, ike, ah, esp, ipcomp));
  EXPECT_TRUE(ike.empty());
  EXPECT_TRUE(esp.empty());
}

// Random suites two ways: the gate text parsed by the policy reader offers what the proposal reader makes of the
// same file for the same method (integrity lists are written only beside a PRF, so the suites keep them there).
TEST_F(PmpAlgs, GateTextAndProposalsAgreeOnRandomSuites) {
  std::mt19937 random(4122);
  const char* ciphers[] = {"KUZNECHIK-MGM", "MAGMA-MGM", "AES-CBC-256", "AES-GCM128-128", "3DES-CBC"};
  const char* prfs[] = {"STREEBOG256-HMAC", "STREEBOG512-HMAC", "SHA1-HMAC"};
  const char* hashes[] = {"STREEBOG256", "STREEBOG512", "SHA1", "MD5"};
  const char* integrities[] = {"NONE", "SHA1-HMAC96", "KUZNECHIK-IMIT"};
  const char* groups[] = {"VKO-GOST3410.2012.256", "VKO-GOST3410.2012.512", "DH-MODP-2048", "ECDH-X25519", "NONE"};
  const char* auths[] = {"auth_ike_key", "auth_ike_sign_rsa", "auth_ike_sign_gost2012_256",
                         "auth_ike_sign_gost2012_512", "auth_ike_sign_gost2001"};
  const uint32_t methods[] = {0, 1, 271, 272, 270};
  // Makes a comma-separated list of one to "most" names, repeats allowed. With noneLast set, the
  // last name of the array is never picked. It is used for the group attribute, so "NONE" must
  // stay last in groups; the ake lists may contain it.
  auto pick = [&](const auto& names, size_t most, bool noneLast = false) {
    const size_t usable = std::size(names) - (noneLast ? 1 : 0);
    std::string list;
    const size_t count = 1 + random() % most;
    for (size_t i = 0; i < count; ++i) list += (i ? ", " : "") + std::string(names[random() % usable]);
    return list;
  };
  const size_t count = vt_test::cases(400, 40);
  size_t compared = 0;
  for (size_t i = 0; i < count; ++i) {
    std::string xml = "<policy_server_algs>";
    const int suites = 1 + static_cast<int>(random() % 3);
    for (int s = 0; s < suites; ++s) {
      xml += "<ike";
      if (random() % 2) xml += " auth=\"" + pick(auths, 3) + "\"";
      xml += " cipher=\"" + pick(ciphers, 3) + "\"";
      // Every suite gets a PRF, a hash or both. A suite with neither is a fault that would make
      // both readers refuse the whole file.
      const bool prf = random() % 2, hash = !prf || random() % 2;
      if (prf) xml += " prf=\"" + pick(prfs, 2) + "\"";
      if (prf && random() % 2) xml += " integrity=\"" + pick(integrities, 2) + "\"";
      if (hash) xml += " hash=\"" + pick(hashes, 2) + "\"";
      xml += " group=\"" + pick(groups, 2, true) + "\"";
      for (int n = 1; n <= 7; ++n)
        if (random() % 5 == 0) xml += " ake" + std::to_string(n) + "=\"" + pick(groups, 2) + "\"";
      xml += "/>";
    }
    // The ESP suite has no auth condition, so the ESP text is never empty and the gate policy
    // always has a bundle to put in its rule.
    xml += "<ipsec><esp>cipher = KUZNECHIK-MGM integrity = NONE</esp></ipsec></policy_server_algs>";
    std::filesystem::create_directories(systemEtcDir());
    std::ofstream(pmpalgs_path(), std::ios::binary | std::ios::trunc) << xml;
    const size_t which = random() % std::size(methods);
    SCOPED_TRACE(xml + " method " + std::to_string(methods[which]));

    LPCFG::alg_table_t table;
    // Index 0 of the methods is the preshared key; the others are signature methods and need the
    // other kind of entry.
    LPCFG::auth_ike_t entry = which == 0 ? keyEntry() : signEntry(methods[which]);
    std::vector<LPCFG::params_ike_t*> proposals;
    const bool made = pmpalgs_load_for_rules(table, entry, proposals);
    for (LPCFG::params_ike_t* p : proposals) p->expiry_time = p->expiry_traffic = 0;
    std::string ike, ah, esp, ipcomp;
    ASSERT_TRUE(pmpalgs_make_policy({methods[which]}, ike, ah, esp, ipcomp));
    // A file with no suite for the method logs an error in the proposal reader. That is an
    // expected outcome here, so the messages are dropped.
    log.take();
    // Both readers must agree on whether any suite fits: proposals exist exactly when the IKE text
    // is not empty. Without that text there is no policy to parse, so the round ends here.
    ASSERT_EQ(made, !ike.empty());
    if (!made) continue;

    const std::string policy = gatePolicy(ike, ah, esp, ipcomp);
    GateModel model;
    std::string collector;
    ASSERT_TRUE(lpcfg_check_text(
        policy.data(), policy.size(), &collector,
        [](LPCFG::lsp_t& lsp, void* out) {
          for (const LPCFG::rule_isakmp_t* r : lsp.isakmpRules())
            for (const LPCFG::params_ike_t* p : r->keyman.transforms) {
              LPCFG::params_ike_t copy = *p;
              copy.expiry_time = copy.expiry_traffic = 0;
              static_cast<GateModel*>(out)->ike.push_back(describe(copy));
            }
          return true;
        },
        &model))
        << collector << "\n"
        << policy;
    EXPECT_EQ(model.ike, describe(proposals));
    freeProposals(proposals);
    ++compared;
  }
  // Guards against a test that passes because nearly every round was skipped: of 400 rounds at
  // least 100 must reach the comparison. About half of the suites have no auth attribute and fit
  // any method, so well over a quarter should get there.
  EXPECT_GE(compared, count / 4);
}
