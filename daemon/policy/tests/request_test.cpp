// Activation requests: built through the settings store and checked, with the rejection messages; the request
// log lines; the policy-server identity texts and authentication section.
#include <policy/lsp_load_control.h>
#include <policy/lsp_request.h>

#include "log_watch.h"
#include "lp_services_double.h"
#include "test_util.h"

#include <lp_cfg/model.h>
#include <lpcfg/idref.h>
#include <optstore/listener.h>

#include <vt_test/private_root.h>

#include <gtest/gtest.h>

using namespace policy_test;

namespace {

class Requests : public ::testing::Test {
protected:
  // The settings object is global and keeps its values from one test to the next, so every setting
  // these tests change is put back first.
  void SetUp() override {
    auto& p = ZOZIDUV::server.POLICY;
    p.SYSTEM_LSP_SOURCE.set(0);
    p.SYSTEM_LSP_FROM_FILE.set("");
    p.PMP_SERVERS.set("");
    p.PMP_LOGLEVEL.set(1);
    p.PMP_AUTH.set(0);
    p.PMP_IDTYPE.set(0);
    p.PMP_IDDATA.set("");
    p.LOCAL_CERT_SUBJECT.set("");
    p.PSK_NAME.set("");
    p.PMP_TIMEOUT.set(10);
    p.DDP_LOGLEVEL.set(0);
  }
  LogWatch log;
  policy_test::DriverDouble driver_;
};

}  // namespace

// Through the settings store: the source and the fields it names give the request, the first failed check its
// message.
TEST_F(Requests, ValidationTableThroughTheSettings) {
  // Source 0 gives kind 0, source 1 gives kind 2 and source 2 gives kind 3. Sources 3 and 4 give
  // no usable kind, only 0xFFFFFFFF. With source 2, the authentication value decides which
  // credential is required: 0 the certificate subject, 1 the key name, and 7 neither.
  const struct {
    int32_t source;
    const char* servers;
    int32_t auth;
    const char* subject;
    const char* psk;
    const char* file;
    bool valid;
    uint16_t message;  // 0: no rejection
    uint32_t kind;
  } cases[] = {
      {4, "", 0, "", "", "", false, 552, 0xFFFFFFFF},                    // SOURCE_HTTP
      {3, "", 0, "", "", "", false, 552, 0xFFFFFFFF},                    // SOURCE_PXN
      {0, "", 0, "", "", "", true, 0, 0},                                // default driver policy
      {1, "", 0, "", "", "", false, 547, 2},                             // no file name
      {1, "", 0, "", "", "/etc/p.lsp", true, 0, 2},                      //
      {2, "", 0, "CN=pmp", "", "", false, 548, 3},                       // no server
      {2, "pmp.example", 0, "", "", "", false, 550, 3},                  // no certificate for the machine
      {2, "pmp.example", 1, "", "", "", false, 549, 3},                  // no key name
      {2, "pmp.example", 1, "", "psk1", "", true, 0, 3},                 //
      {2, "pmp.example", 0, "CN=client,O=Example", "", "", true, 0, 3},  //
      {2, "pmp.example", 7, "", "", "", true, 0, 3},                     // neither: no credential check
  };
  // SetUp runs once for the whole table, so each row writes all six settings it depends on and
  // inherits nothing from the row before.
  for (const auto& c : cases) {
    auto& p = ZOZIDUV::server.POLICY;
    p.SYSTEM_LSP_SOURCE.set(c.source);
    p.PMP_SERVERS.set(c.servers);
    p.PMP_AUTH.set(c.auth);
    p.LOCAL_CERT_SUBJECT.set(c.subject);
    p.PSK_NAME.set(c.psk);
    p.SYSTEM_LSP_FROM_FILE.set(c.file);
    log.clear();
    LSPrequest_t r;
    EXPECT_EQ(lsp_request_from_settings(r, LspInitiator{"session 7", "test"}, driver_), c.valid)
        << c.source << c.servers;
    // Checked for rejected rows too: the kind is already set when a check fails, as with kind 2
    // for the missing file name.
    EXPECT_EQ(r.kind, c.kind);
    if (c.message) {
      // Compares the whole list, so a second message from a later check would fail the row as
      // well.
      ASSERT_EQ(log.ids(), std::vector<uint16_t>{c.message}) << c.source << " " << c.servers;
      // The initiator's two parts appear in the rejection joined by " - ".
      EXPECT_NE(log.text(c.message).find("session 7 - test"), std::string::npos) << log.text(c.message);
    } else {
      EXPECT_TRUE(log.ids().empty()) << c.source;
    }
  }
  LSPrequest_t r;
  ZOZIDUV::server.POLICY.SYSTEM_LSP_SOURCE.set(4);
  log.clear();
  lsp_request_from_settings(r, LspInitiator{}, driver_);
  // The unusable kind 0xFFFFFFFF is printed as a signed number, hence -1.
  EXPECT_NE(log.text(552).find("undefined (-1)"), std::string::npos) << log.text(552);
}

// Sets more than the request needs, to show which settings are copied for source 2 with a
// preshared key and which are left out.
TEST_F(Requests, FieldsTakenBySourceAndAuthentication) {
  auto& p = ZOZIDUV::server.POLICY;
  p.SYSTEM_LSP_SOURCE.set(2);
  p.PMP_SERVERS.set("a.example;b.example");
  p.PMP_AUTH.set(1);
  p.PMP_IDTYPE.set(3);
  p.PMP_IDDATA.set("me@example.org");
  p.LOCAL_CERT_SUBJECT.set("CN=not used");
  p.PSK_NAME.set("key");
  p.PMP_TIMEOUT.set(30);
  p.PMP_LOGLEVEL.set(2);
  LSPrequest_t r;
  // Source 2 uses no file, so a value already in the record must survive the call.
  r.file = "kept";
  ASSERT_TRUE(lsp_request_from_settings(r, LspInitiator{}, driver_));
  EXPECT_EQ(r.kind, 3u);
  EXPECT_EQ(r.file, "kept");
  EXPECT_EQ(r.source.servers, "a.example;b.example");
  EXPECT_EQ(r.source.auth, 1u);
  EXPECT_EQ(r.source.id_type, 3u);
  EXPECT_EQ(r.source.id_data, "me@example.org");
  // The subject is set in the settings, but with authentication 1 the key name is taken and the
  // subject stays empty.
  EXPECT_EQ(r.source.cert_subject, "");
  EXPECT_EQ(r.source.psk_name, "key");
  EXPECT_EQ(r.source.timeout, 30u);
  EXPECT_EQ(r.source.log_level, 2u);

  // The driver's mode when it answers; unchanged when it does not.
  p.SYSTEM_LSP_SOURCE.set(0);
  driver_.mode = 1;
  driver_.answers = true;
  LSPrequest_t d;
  ASSERT_TRUE(lsp_request_from_settings(d, LspInitiator{}, driver_));
  EXPECT_EQ(d.ddp_kind, 1u);
  // The double's mode is still 1, so the 2 found below is the value a new record starts with, not
  // one read from the driver.
  driver_.answers = false;
  LSPrequest_t e;
  ASSERT_TRUE(lsp_request_from_settings(e, LspInitiator{}, driver_));
  EXPECT_EQ(e.ddp_kind, 2u);
}

// On request records, which the settings store would keep from such values.
TEST_F(Requests, ValidationOfRecords) {
  LSPrequest_t r;
  r.kind = LSP_KIND_SYSTEM_PMP;
  r.source.servers = "pmp.example";
  r.source.auth = PMPAUTH_PSK;
  r.source.psk_name = "k";
  // Validation also repairs the record: a timeout of 0 is replaced by 10, and the request still
  // passes. Callers must therefore go on with the record they passed in, not with an earlier copy.
  r.source.timeout = 0;
  ASSERT_TRUE(lsp_request_validate(r, LspInitiator{}));
  EXPECT_EQ(r.source.timeout, 10u);

  // A user's policy-server request with a preshared key fails before the server address is looked at.
  LSPrequest_t u;
  u.kind = LSP_KIND_USER_PMP;
  u.source.auth = PMPAUTH_PSK;
  log.clear();
  // The request lacks a server and a key name as well, yet 553 is the only message. With a null
  // session, the initiator line holds the reason alone, without the dash.
  EXPECT_FALSE(lsp_request_validate(u, LspInitiator{nullptr, "attach to tunneld"}));
  EXPECT_EQ(log.ids(), std::vector<uint16_t>{553});
  EXPECT_NE(log.text(553).find("initiated by: attach to tunneld"), std::string::npos) << log.text(553);

  // Any local certificate for a user; none is refused for the machine.
  LSPrequest_t any;
  any.kind = LSP_KIND_USER_PMP;
  any.user_id = "alice";
  any.source.servers = "pmp.example";
  log.clear();
  EXPECT_TRUE(lsp_request_validate(any, LspInitiator{}));
  EXPECT_TRUE(log.ids().empty());
  lsp_request_log(any, LspInitiator{"s", "r"});
  EXPECT_NE(log.text(541).find("any local certificate"), std::string::npos) << log.text(541);
  // Only the kind changes, so the refusal comes from the missing subject alone: a user may leave
  // it empty, the machine may not.
  any.kind = LSP_KIND_SYSTEM_PMP;
  log.clear();
  EXPECT_FALSE(lsp_request_validate(any, LspInitiator{}));
  EXPECT_EQ(log.ids(), std::vector<uint16_t>{550});

  // Kinds that can't be requested. Kind 4 is among them although the view of the active policy
  // knows it. The message names the number in brackets, such as "(4)".
  for (uint32_t kind : {1u, 4u, 8u}) {
    LSPrequest_t x;
    x.kind = kind;
    log.clear();
    EXPECT_FALSE(lsp_request_validate(x, LspInitiator{}));
    EXPECT_NE(log.text(552).find("(" + std::to_string(kind) + ")"), std::string::npos);
  }
  // A gate request needs no file, server or credentials, so a record with nothing but its kind
  // passes.
  LSPrequest_t gate;
  gate.kind = LSP_KIND_USER_GATE;
  EXPECT_TRUE(lsp_request_validate(gate, LspInitiator{}));
}

// Validation rewrites the subject in place. The test asks only that the text changed and still
// holds the name, so it doesn't depend on the exact normal form.
TEST_F(Requests, CertificateSubjectIsNormalisedOrKept) {
  LSPrequest_t r;
  r.kind = LSP_KIND_SYSTEM_PMP;
  r.source.servers = "pmp";
  r.source.cert_subject = "cn=Client,   o=Example";
  ASSERT_TRUE(lsp_request_validate(r, LspInitiator{}));
  EXPECT_NE(r.source.cert_subject, "cn=Client,   o=Example");
  EXPECT_NE(r.source.cert_subject.find("Client"), std::string::npos);
  EXPECT_FALSE(log.has(622));

  LSPrequest_t bad = r;
  bad.source.cert_subject = "this is no name";
  log.clear();
  // A subject that can't be parsed is no reason for rejection: it is logged as 622 and kept as it
  // was.
  ASSERT_TRUE(lsp_request_validate(bad, LspInitiator{}));
  EXPECT_EQ(bad.source.cert_subject, "this is no name");
  EXPECT_NE(log.text(622).find("this is no name"), std::string::npos);
}

// Two requests share a certificate when both are policy-server kinds, both use signature
// authentication and their subjects are equal. Each step changes one of these conditions.
TEST_F(Requests, SameCertificate) {
  LSPrequest_t a, b;
  a.kind = LSP_KIND_SYSTEM_PMP;
  b.kind = LSP_KIND_USER_PMP;
  EXPECT_TRUE(lsp_request_same_cert(a, b));  // both empty: the same
  b.source.cert_subject = "CN=x";
  EXPECT_FALSE(lsp_request_same_cert(a, b));
  a.source.cert_subject = "CN=x";
  EXPECT_TRUE(lsp_request_same_cert(a, b));
  b.source.auth = PMPAUTH_PSK;
  EXPECT_FALSE(lsp_request_same_cert(a, b));
  // Puts the authentication back, so that the kind alone decides the last check.
  b.source.auth = PMPAUTH_SIG;
  b.kind = LSP_KIND_USER_FILE;
  EXPECT_FALSE(lsp_request_same_cert(a, b));
}

// The kind picks the message, and for kind 3 the authentication picks between 539 (certificate)
// and 540 (preshared key). An id type without a name, such as 9, is logged as UNKNOWN and doesn't
// suppress the line.
TEST_F(Requests, LogLinesByKind) {
  const struct {
    uint32_t kind;
    uint32_t auth;
    uint32_t idType;
    uint16_t message;
    std::vector<const char*> shown;
  } cases[] = {
      {0, 0, 4, 537, {"DDP-filters log level: DISABLED", "Initiated by: who - why"}},
      {2, 0, 4, 542, {"Type: System", "File: /p.lsp"}},
      {3, 0, 4, 539, {"Server: srv", "Certificate: CN=c", "Log level: DETAILS"}},
      {3, 1, 0, 540, {"Preshared key: psk", "IKE id type: Key ID \\", "Log level: DETAILS"}},
      {3, 1, 9, 540, {"IKE id type: UNKNOWN \\", "Log level: DETAILS", "Initiated by: who - why"}},
      {5, 0, 4, 543, {"User id: bob", "File: /p.lsp"}},
      {6, 0, 4, 541, {"User id: bob", "Certificate: CN=c", "Log level: DETAILS"}},
      {7, 0, 4, 546, {"IPsec Gate", "User id: bob"}},
  };
  for (const auto& c : cases) {
    LSPrequest_t r;
    r.kind = c.kind;
    r.user_id = "bob";
    r.file = "/p.lsp";
    r.source.servers = "srv";
    r.source.auth = c.auth;
    r.source.id_type = c.idType;
    r.source.cert_subject = "CN=c";
    r.source.psk_name = "psk";
    // Level 2 is printed as DETAILS in the policy-server rows. The kind 0 row shows DISABLED all
    // the same, so its level doesn't come from this record.
    r.source.log_level = 2;
    log.clear();
    lsp_request_log(r, LspInitiator{"who", "why"});
    ASSERT_EQ(log.ids(), std::vector<uint16_t>{c.message}) << c.kind;
    for (const char* s : c.shown)
      EXPECT_NE(log.text(c.message).find(s), std::string::npos) << s << "\n" << log.text(c.message);
  }
  // Authentication 2 is neither certificate nor key, and no line is written for it, not even a
  // shortened one.
  LSPrequest_t none;
  none.kind = 3;
  none.source.auth = 2;
  log.clear();
  lsp_request_log(none, LspInitiator{});
  EXPECT_TRUE(log.ids().empty());
}

// The text is the id type's name, a comma, then the credential: type 5 with a key gives
// "KEYID,PSK:k". Type 4 drops both name and comma, while the unknown type 9 drops only the name
// and keeps the comma. An unknown authentication gives an empty text. Policy-server entries are
// stored under this text, so a change in its form would leave saved entries unfound.
TEST_F(Requests, PmpIdentityText) {
  const struct {
    uint32_t idType;
    uint32_t auth;
    const char* text;
  } cases[] = {
      {4, 0, "SIG:CN=c"},      {0, 0, "KEYID,SIG:CN=c"}, {5, 1, "KEYID,PSK:k"}, {1, 1, "IP4,PSK:k"},
      {2, 0, "FQDN,SIG:CN=c"}, {3, 0, "EMAIL,SIG:CN=c"}, {9, 0, ",SIG:CN=c"},   {4, 3, ""},
  };
  for (const auto& c : cases) {
    LspSourceRecord s;
    s.id_type = c.idType;
    s.auth = c.auth;
    s.cert_subject = "CN=c";
    s.psk_name = "k";
    EXPECT_EQ(lsp_pmp_identity_text(s), c.text);
  }
}

TEST_F(Requests, PolicyServerAuthenticationSection) {
  const struct {
    uint32_t idType;
    const char* data;
    uint32_t kind;
    std::string bytes;
  } cases[] = {
      {0, "abc", 4, "616263"},
      {0, "", 4, "6B6579"},  // the key name's bytes
      {1, "10.1.2.3", 0, std::string("\x0a\x01\x02\x03", 4)},
      {1, "10.1.2.300", 0, std::string(4, '\0')},
      {2, "vpn.example", 1, "vpn.example"},
      {3, "a@b", 2, "a@b"},
      {5, "0A0B", 4, "0A0B"},
  };
  for (const auto& c : cases) {
    LspSourceRecord s;
    s.auth = PMPAUTH_PSK;
    s.psk_name = "key";
    s.id_type = c.idType;
    s.id_data = c.data;
    LPCFG::auth_ike_t auth;
    ASSERT_TRUE(pmp_auth_from_source(auth, s));
    EXPECT_EQ(auth.name, "pmp_auth_ike_key");
    // The section's secret is filled with the key name from the source record.
    EXPECT_EQ(auth.secret, "key");
    ASSERT_EQ(auth.id_local.size(), 1u);
    EXPECT_EQ(auth.id_local[0].type, c.kind) << c.idType;
    EXPECT_EQ(auth.id_local[0].data, c.bytes) << c.idType;
  }
  LspSourceRecord dn;
  dn.auth = PMPAUTH_PSK;
  dn.id_type = PMPID_DN;
  dn.id_data = "CN=client";
  LPCFG::auth_ike_t a;
  // Three entries are there beforehand, so the single entry expected below shows that the list is
  // replaced and not appended to.
  a.id_local.resize(3);
  ASSERT_TRUE(pmp_auth_from_source(a, dn));
  ASSERT_EQ(a.id_local.size(), 1u);
  EXPECT_EQ(a.id_local[0].type, 3u);
  EXPECT_EQ(a.id_local[0].text, "CN=client");
  EXPECT_EQ(static_cast<unsigned char>(a.id_local[0].data[0]), 0x30u);  // a DER SEQUENCE

  // No id_data is given here. The identity entry is written all the same, with the e-mail type and
  // user_specific set.
  LspSourceRecord sig;
  sig.auth = PMPAUTH_SIG;
  sig.cert_subject = "CN=me";
  sig.id_type = PMPID_EMAIL;
  LPCFG::auth_ike_t b;
  ASSERT_TRUE(pmp_auth_from_source(b, sig));
  EXPECT_EQ(b.name, "pmp_auth_ike_sign");
  ASSERT_EQ(b.cert_local.size(), 1u);
  EXPECT_EQ(b.cert_local[0].x509s_dn, "CN=me");
  EXPECT_EQ(b.cert_local[0].has_subject, 1);
  ASSERT_EQ(b.id_local.size(), 1u);
  EXPECT_EQ(b.id_local[0].type, 2u);
  EXPECT_EQ(b.id_local[0].user_specific, 1);

  // An unknown authentication is refused before anything is written, so the caller's section keeps
  // its old contents.
  LspSourceRecord other;
  other.auth = 5;
  LPCFG::auth_ike_t c;
  c.name = "unchanged";
  EXPECT_FALSE(pmp_auth_from_source(c, other));
  EXPECT_EQ(c.name, "unchanged");
}

TEST_F(Requests, PolicyServerConnectionMessage) {
  idref owner;
  owner.kind = 1;
  owner.id = 0x1122334455667788ull;
  owner.tag = 0xFFFF;
  // The address is a number with the first octet in the highest byte: 0x0A000001 is 10.0.0.1.
  pmp_log_event(624, owner, 0x0A000001, "session up");
  EXPECT_NE(log.text(624).find("10.0.0.1 (session up)"), std::string::npos) << log.text(624);
}

// Equality covers the reserved field too, so two records whose named settings all match can still
// differ.
TEST_F(Requests, SourceRecordsCompareByBridgeForm) {
  LspSourceRecord a, b;
  EXPECT_TRUE(lsp_source_record_equal(a, b));
  b.reserved = 1;
  EXPECT_FALSE(lsp_source_record_equal(a, b));
  // Clears the reserved difference, leaving the key name as the only one.
  b = a;
  // The explicit length makes this a string of one zero byte; the literal alone would give an
  // empty one. It must differ from the empty name, so lengths count in the comparison.
  b.psk_name = std::string("\0", 1);
  EXPECT_FALSE(lsp_source_record_equal(a, b));
}
