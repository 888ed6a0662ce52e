// The policy-server activation's credential hooks over the certificate manager (the OpenSSL double): selection by
// the rule's authentication section, passing over an excluded subject, validity, release and preshared keys.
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
    lsp_pmp_use_certificate_manager();
  }
  void TearDown() override {
    lsp_pmp_set_hooks({});
    lp_cm_test::reset();
  }
  std::string dir_;
};

TEST_F(PmpCredentials, SelectionPassesOverTheExcludedSubject) {
  const LspPmpHooks h = lsp_pmp_get_hooks();
  ASSERT_NE(h.select_cert, nullptr);
  EXPECT_EQ(h.execute, nullptr) << "the client's execution stays the policy-server client's";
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
    std::string text, detail;
    uint32_t keyAlg = 0, status = 0;
    ASSERT_TRUE(h.select_cert(identity, auth, c.exclude, handle, text, keyAlg, status, detail));
    EXPECT_NE(text.find(c.chosen), std::string::npos) << text;
    EXPECT_NE(identity.text.find(c.chosen), std::string::npos) << identity.text;
    EXPECT_EQ(identity.type, 3u);
    EXPECT_NE(keyAlg, 0u);
    EXPECT_TRUE(h.cert_valid(handle));
    h.cert_close(handle);
  }
  EXPECT_EQ(lp_cm_test::openHandles(), open);
  EXPECT_FALSE(h.cert_valid(0));
}

TEST_F(PmpCredentials, NothingLeftAfterTheExclusionAndPresharedKeys) {
  const LspPmpHooks h = lsp_pmp_get_hooks();
  lp_cm_test::reset();
  ASSERT_TRUE(lp_cm_test::addLocalCertificate(dir_ + "/machine.pem", dir_ + "/machine.key"));
  LspSourceRecord source;
  source.auth = PMPAUTH_SIG;
  source.cert_subject = "CN=user";
  LPCFG::auth_ike_t auth;
  ASSERT_TRUE(pmp_auth_from_source(auth, source));
  LPCFG::ipsecid_t identity;
  uint64_t handle = 0;
  std::string text, detail;
  uint32_t keyAlg = 0, status = 0;
  EXPECT_FALSE(h.select_cert(identity, auth, "CN=machine", handle, text, keyAlg, status, detail));
  EXPECT_EQ(status, 2u);
  EXPECT_FALSE(detail.empty());
  EXPECT_EQ(lp_cm_test::openHandles(), 0);
  lp_cm_test::addPresharedKey("pmp-key");
  EXPECT_TRUE(h.psk_valid("pmp-key"));
  EXPECT_FALSE(h.psk_valid("other"));
}

}  // namespace
