// Certificate requests on a SoftHSM2 token: a "cert-genreq" description gives a PKCS#10 request that `openssl req
// -verify` accepts, its key pair is listed without certificate (state 5) and remembered; the next request removes
// only the pairs this system made (a pair made by pkcs11-tool stays); a malformed description gives its error and
// message 189; a CMS request without signer leaves no key pair; one signed by a personal certificate verifies with
// `openssl smime`.
#include <pkistore/cert_request_make.h>

#include "ike_softhsm_fixture.h"

#include <logsink/message.h>

#include <sys/stat.h>

#include <algorithm>

#include <wire/hex.h>

namespace {

using namespace CM;
using ike_softhsm::TokenChain;

// Makes requests on a token prepared by the base fixture and has openssl and pkcs11-tool judge the
// outcome, so the checks do not rest on the tested code alone. A key pair can be followed in three
// places: the list of generated ids, the database's store of unfinished entries and the token's
// own objects. Each test starts without a list of generated ids, and a hook on the database
// gathers message ids in ids_, where the tests look for the expected ones.
class RequestSoftHsm : public TokenChain {
protected:
  void SetUp() override {
    TokenChain::SetUp();
    // A skip or failure in the base only ends the base method, so it has to be asked for here
    // before the database is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    // Ids left in the list by an earlier run would count as this system's pairs. It does not
    // matter if there is no such file.
    unlink(GeneratedKeyListPath().c_str());
    CertDatabase::instance().SetMessageHook([this](TLogMessage& m) { ids_.push_back(m.id); });
  }
  void TearDown() override {
    // The hook holds a pointer to this fixture, so it is removed before the base is torn down and
    // the object goes away.
    CertDatabase::instance().SetMessageHook(nullptr);
    TokenChain::TearDown();
  }

  // Lists the token from a separate process, with a login so that private objects are included.
  std::string objects() {
    return pki_test::runWithErrors(std::string("pkcs11-tool --module ") + ike_softhsm::kSoftHsm +
                                   " --token-label ike --login --pin " + ike_softhsm::kPin + " -O");
  }
  // Turns a raw key id into the form that can be searched for in the text of objects().
  static std::string hex(const std::string& bytes) { return wire::to_hex(bytes); }
  // The key pairs without certificate that the database lists for the token.
  std::vector<std::string> pairsWithoutCertificate() {
    std::vector<std::string> labels;
    CertDatabase& db = CertDatabase::instance();
    // The certificates belong to the database, so the lock is held for the whole walk, and copies
    // of the labels are returned.
    CertDatabase::ReadLock lock(db);
    for (const X509Cert* cert : db.Store(CertStore::Underdone)) {
      if (cert->token.id == token_.id && cert->info.state == 5) labels.push_back(cert->info.label);
    }
    return labels;
  }

  std::vector<uint16_t> ids_;
};

const std::string kRsaRequest =
    "<cert-genreq><key alg=\"RSA\" len=\"2048\"/><digest alg=\"SHA256\"/><subject dn=\"CN=Test\"/></cert-genreq>";

TEST_F(RequestSoftHsm, XmlRequestVerifiesAndOnlyOurPairsAreRemoved) {
  std::string result;
  // The same string receives the request on success and the error text on failure, which is why it
  // is printed when the assertion fails.
  ASSERT_TRUE(MakeCertRequest(kRsaRequest, result, DefaultLogIdent(), nullptr)) << result;
  EXPECT_EQ(result.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u) << result;
  write("req.pem", result);
  int rc = -1;
  std::string out = pki_test::runWithErrors("openssl req -in " + path("req.pem") + " -verify -noout -subject", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
  EXPECT_NE(out.find("CN = Test"), std::string::npos) << out;
  // A request that was made is logged as 188, one that failed as 189.
  EXPECT_NE(std::find(ids_.begin(), ids_.end(), 188), ids_.end());

  const std::vector<std::string> ours = GeneratedKeyIds(token_);
  ASSERT_EQ(ours.size(), 1u);
  // The database uses the key id as the label of such a pair, so the two lists can be compared
  // directly.
  EXPECT_EQ(pairsWithoutCertificate(), ours);
  struct stat st {};
  ASSERT_EQ(stat(GeneratedKeyListPath().c_str(), &st), 0);
  // Only the owner may read or change the list, which decides which keys are deleted from the
  // token later.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another application's pair on the same token.
  out = pki_test::runWithErrors(std::string("pkcs11-tool --module ") + ike_softhsm::kSoftHsm +
                                    " --token-label ike --login --pin " + ike_softhsm::kPin +
                                    " --keypairgen --key-type rsa:1024 --id 0a0b0c --label foreign",
                                &rc);
  ASSERT_EQ(rc, 0) << out;
  // The foreign pair was made by another process, so the database sees it only after reloading.
  CertDatabase::instance().ReloadAll();
  // With both pairs listed alike, the next request can tell them apart only by the remembered ids.
  EXPECT_EQ(pairsWithoutCertificate().size(), 2u);

  ASSERT_TRUE(MakeCertRequest(
      "<cert-genreq><key alg=\"ECDSA\" len=\"256\"/><digest alg=\"SHA256\"/><subject dn=\"CN=Test\"/></cert-genreq>",
      result, DefaultLogIdent(), nullptr))
      << result;
  write("req2.pem", result);
  out = pki_test::runWithErrors("openssl req -in " + path("req2.pem") + " -verify -noout", &rc);
  EXPECT_EQ(rc, 0) << out;
  const std::string after = objects();
  EXPECT_EQ(after.find(hex(ours[0])), std::string::npos) << "the first request's pair is gone\n" << after;
  EXPECT_NE(after.find("0a0b0c"), std::string::npos) << "the foreign pair stays\n" << after;
  const std::vector<std::string> now = GeneratedKeyIds(token_);
  // The list must hold just the new pair: the id of the removed one has to leave it together with
  // the key.
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], ours[0]);
  EXPECT_NE(after.find(hex(now[0])), std::string::npos) << after;
}

TEST_F(RequestSoftHsm, MalformedXmlNamesTheFault) {
  std::string result;
  EXPECT_FALSE(MakeCertRequest("<cert-genreq><key alg=", result, DefaultLogIdent(), nullptr));
  EXPECT_EQ(result.rfind("Bad xml format: ", 0), 0u) << result;
  // Something must follow the fixed prefix, namely the parser's account of the fault.
  EXPECT_GT(result.size(), std::string("Bad xml format: ").size());
  EXPECT_NE(std::find(ids_.begin(), ids_.end(), 370), ids_.end());
  EXPECT_NE(std::find(ids_.begin(), ids_.end(), 189), ids_.end());
  // The description is refused before a key is generated.
  EXPECT_TRUE(GeneratedKeyIds(token_).empty());
}

TEST_F(RequestSoftHsm, CmsWithoutSignerLeavesNoKeyPair) {
  // The whole listing is kept for comparison, so a leftover object of any type would show, not
  // just a key pair.
  const std::string before = objects();
  CertRequestInfo request;
  std::string error;
  ASSERT_TRUE(
      ParseCertGenReq("<cert-genreq><outformat type=\"cms\"/><key alg=\"ECDSA\" len=\"256\"/>"
                      "<digest alg=\"SHA256\"/><subject dn=\"CN=Test\"/></cert-genreq>",
                      request, error, DefaultLogIdent()))
      << error;
  std::string out;
  // Called below MakeCertRequest because its return code tells the two signer faults apart: no
  // signer given, and a signer that matches no certificate.
  EXPECT_EQ(MakeCertRequestOnToken(token_, request, out, DefaultLogIdent(), nullptr),
            uint32_t(MakeCertRequestCmsSettingsError));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(objects(), before);
  EXPECT_TRUE(GeneratedKeyIds(token_).empty());
  EXPECT_NE(std::find(ids_.begin(), ids_.end(), 189), ids_.end());
  // A signer that names no personal certificate.
  request.signer = "CN=nobody";
  EXPECT_EQ(MakeCertRequestOnToken(token_, request, out, DefaultLogIdent(), nullptr),
            uint32_t(MakeCertRequestCmsNoCertsError));
  // The token is unchanged after the second refusal too.
  EXPECT_EQ(objects(), before);
}

TEST_F(RequestSoftHsm, CmsSignedByAPersonalCertificateVerifies) {
  std::string result;
  ASSERT_TRUE(
      MakeCertRequest("<cert-genreq><outformat type=\"cms\" signer=\"CN=rsa\"/><key alg=\"RSA\" len=\"2048\"/>"
                      "<digest alg=\"SHA256\"/><subject dn=\"CN=Enrolled\"/></cert-genreq>",
                      result, DefaultLogIdent(), nullptr))
      << result;
  EXPECT_EQ(result.rfind("-----BEGIN NEW CERTIFICATE REQUEST-----", 0), 0u) << result;
  write("req.cms", result);
  int rc = -1;
  // Takes the envelope apart step by step: drop the armour lines, decode the base64, check the
  // signature against the test CA and write out the content, which must itself be a request with a
  // valid signature. The steps are joined so that a failure stops the chain and shows in rc.
  const std::string out =
      pki_test::runWithErrors("cd " + dir_ + " && grep -v -- ----- req.cms | base64 -d > req.p7" +
                                  " && openssl smime -verify -inform DER -in req.p7 -CAfile ca.pem -out inner.der" +
                                  " && openssl req -inform DER -in inner.der -verify -noout -subject",
                              &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Verification successful"), std::string::npos) << out;
  EXPECT_NE(out.find("CN = Enrolled"), std::string::npos) << out;
}

// The key types the token offers for requests: RSA sizes doubling from 1024 up to the token's maximum, the EC
// curves' sizes, and the digests that make a named signature with the key.
TEST_F(RequestSoftHsm, KeyInfoOfTheToken) {
  std::vector<CertRequestKeyInfo> infos;
  GetCertRequestKeyInfo(token_, infos);
  const CertRequestKeyInfo* rsa = nullptr;
  const CertRequestKeyInfo* ec = nullptr;
  for (const CertRequestKeyInfo& info : infos) {
    // The pointers go into infos, which must not change from here on.
    if (info.keyAlg == 1) rsa = &info;
    if (info.keyAlg == 17) ec = &info;
  }
  ASSERT_NE(rsa, nullptr);
  ASSERT_NE(ec, nullptr);
  ASSERT_GE(rsa->keySizes.size(), 3u);
  // Each entry doubles the one before: 1024, 2048, 4096 and so on, without gaps.
  for (size_t i = 0; i < rsa->keySizes.size(); ++i) EXPECT_EQ(rsa->keySizes[i], 1024u << i);
  EXPECT_EQ(ec->keySizes, (std::vector<uint32_t>{192, 224, 256, 384, 521}));
  for (const CertRequestKeyInfo* info : {rsa, ec}) {
    EXPECT_NE(std::find(info->digests.begin(), info->digests.end(), 0x40000u), info->digests.end());
    for (uint32_t digest : info->digests) {
      // A digest code is joined with the key's code to form a signature code, for example 0x40000
      // and 1 give 0x40001. The mask drops the top byte first, and each result must have a name.
      EXPECT_NE(PKI_ALG_TO_STR((digest & 0xFFFFFF) | info->keyAlg, nullptr), nullptr) << std::hex << digest;
    }
  }
}

}  // namespace
