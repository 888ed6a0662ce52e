// The activations' credentials over the certificate manager (the OpenSSL double): selection by the rule's
// authentication section, passing over an excluded subject, validity, release, preshared keys and gate certificates.
#include <policy/lsp_pmp_cm.h>
#include <policy/lsp_pmp_loaders.h>
#include <policy/lsp_request.h>

#include "policy_cm_test.h"
#include "test_util.h"

#include <vt_test/private_root.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

class PmpCredentials : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = vt_test::privateRoot() + "/pmpcm";
    ::mkdir(dir_.c_str(), 0700);
    for (const char* name : {"machine", "user"}) {
      const std::string base = dir_ + "/" + name;
      ASSERT_EQ(policy_test::run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + std::string(name) +
                                 " -keyout " + policy_test::quote(base + ".key") + " -out " +
                                 policy_test::quote(base + ".pem") + " >/dev/null 2>&1"),
                0);
    }
    lp_cm_test::reset();
    ASSERT_TRUE(lp_cm_test::addLocalCertificate(dir_ + "/machine.pem", dir_ + "/machine.key"));
    ASSERT_TRUE(lp_cm_test::addLocalCertificate(dir_ + "/user.pem", dir_ + "/user.key"));
    lp_cm_test::addPresharedKey("pmp-key");
  }
  void TearDown() override { lp_cm_test::reset(); }
  std::string dir_;
  LspCmCredentials h_;
};

TEST_F(PmpCredentials, SelectionPassesOverTheExcludedSubject) {
  LspSourceRecord source;
  source.auth = PMPAUTH_SIG;
  source.cert_subject = "CN=user";
  LPCFG::auth_ike_t auth;
  ASSERT_TRUE(pmp_auth_from_source(auth, source));
  const int open = lp_cm_test::openHandles();
  struct Case {
    const char* exclude;
    const char* chosen;
  } cases[] = {{nullptr, "machine"}, {"", "machine"}, {"CN=machine", "user"}, {"CN=user", "machine"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exclude ? c.exclude : "(none)");
    LPCFG::ipsecid_t identity;
    uint64_t handle = 0;
    LspCertRecord cert;
    std::string detail;
    uint32_t status = 0;
    ASSERT_TRUE(h_.select_cert(identity, auth, c.exclude, handle, cert, status, detail));
    EXPECT_NE(cert.text.find(c.chosen), std::string::npos) << cert.text;
    EXPECT_NE(identity.text.find(c.chosen), std::string::npos) << identity.text;
    EXPECT_EQ(identity.type, 3u);
    // The whole record the state report carries: the certificates are self-signed, so the issuer is the subject.
    EXPECT_NE(cert.key_alg, 0u);
    EXPECT_EQ(cert.second, cert.text);
    EXPECT_FALSE(cert.third.empty());
    EXPECT_TRUE(h_.cert_valid(handle));
    h_.cert_close(handle);
  }
  EXPECT_EQ(lp_cm_test::openHandles(), open);
  EXPECT_FALSE(h_.cert_valid(0));
}

TEST_F(PmpCredentials, NothingLeftAfterTheExclusionAndPresharedKeys) {
  lp_cm_test::reset();
  ASSERT_TRUE(lp_cm_test::addLocalCertificate(dir_ + "/machine.pem", dir_ + "/machine.key"));
  LspSourceRecord source;
  source.auth = PMPAUTH_SIG;
  source.cert_subject = "CN=user";
  LPCFG::auth_ike_t auth;
  ASSERT_TRUE(pmp_auth_from_source(auth, source));
  LPCFG::ipsecid_t identity;
  uint64_t handle = 0;
  LspCertRecord cert;
  std::string detail;
  uint32_t status = 0;
  EXPECT_FALSE(h_.select_cert(identity, auth, "CN=machine", handle, cert, status, detail));
  // Nothing fits: the certificate manager's "nothing found", which front ends show as a missing certificate.
  EXPECT_EQ(status, CM::kSelectLocalNothing);
  EXPECT_EQ(detail, "");
  EXPECT_EQ(lp_cm_test::openHandles(), 0);
  lp_cm_test::addPresharedKey("pmp-key");
  EXPECT_TRUE(h_.psk_valid("pmp-key"));
  EXPECT_FALSE(h_.psk_valid("other"));
}

// A gate's certificate: the key algorithm of the one found and no handle left open; none without local
// certificates.
TEST_F(PmpCredentials, GateCertificate) {
  LPCFG::auth_ike_t auth;
  auth.cert_local.resize(1);
  auth.cert_local[0].x509s_dn = "CN=user";
  auth.cert_local[0].has_subject = 1;
  auth.id_local.resize(1);
  auth.id_local[0].type = 3;
  auth.id_local[0].user_specific = 1;
  LPCFG::ipsecid_t requested;
  requested.type = 3;
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "certificates" : "none");
    if (!present) lp_cm_test::reset();
    uint32_t keyAlg = 0;
    EXPECT_EQ(h_.select_gate_cert(requested, auth, 0x8003, nullptr, &keyAlg), present);
    EXPECT_EQ(keyAlg != 0, present);
    EXPECT_EQ(lp_cm_test::openHandles(), 0);
  }
}

}  // namespace
