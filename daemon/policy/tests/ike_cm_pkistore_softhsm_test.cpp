// The policy decisions' certificate services served by pkistore on a SoftHSM2 token holding a chain made by the pki
// tool: local selection by the peer's request, chains and their cut, request lists in both hash forms, PKCS#7 bags,
// the peer's certificate accepted through the trusted authority, and AUTH signatures in both forms.
#include <policy/ike_cm.h>
#include <policy/lsp_pmp_cm.h>
#include <policy/lsp_request.h>
#include <policy/pmp_cm_commands.h>

#include <pkistore/cert_manager.h>
#include <pkistore/ike_local_select.h>

#include <bridge/command_stream.h>

#include "../../pkistore/tests/ike_softhsm_fixture.h"

#include <logsink/message.h>

#include <openssl/pem.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ike_softhsm::TokenChain;
using PolicyCmSoftHsm = TokenChain;

std::string sha1(const void* data, size_t n) {
  unsigned char out[20];
  SHA1(static_cast<const unsigned char*>(data), n, out);
  return std::string(reinterpret_cast<char*>(out), 20);
}

// The two hashes of the authority: of its SubjectPublicKeyInfo and of its public key bits.
struct Hashes {
  std::string spki, keyBits;
};

Hashes caHashes(const std::string& pemPath) {
  Hashes h;
  const std::string pem = pki_test::readFile(pemPath);
  X509* x = CM::CertEngine_ParseCert(pem);
  if (x == nullptr) return h;
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  h.spki = sha1(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
  h.keyBits = sha1(bits->data, static_cast<size_t>(bits->length));
  X509_free(x);
  return h;
}

bool acceptsHash(const uint8_t hash[20], void* context) {
  return std::memcmp(hash, static_cast<std::string*>(context)->data(), 20) == 0;
}

void collect(const std::string& hashes, void* context) { *static_cast<std::string*>(context) += hashes; }

TEST_F(PolicyCmSoftHsm, SelectionChainsRequestsAndSignatures) {
  const idref log{};
  const Hashes ca = caHashes(path("ca.pem"));
  ASSERT_EQ(ca.spki.size(), 20u);

  for (CM::CertDataFormat format : {CM::CERT_DATA_SPKI_SHA1, CM::CERT_DATA_KEY_SHA1}) {
    std::string hashes;
    EXPECT_TRUE(CM::IkeBuildCertRequestList(collect, &hashes, format, nullptr, log));
    EXPECT_EQ(hashes, format == CM::CERT_DATA_SPKI_SHA1 ? ca.spki : ca.keyBits);
  }

  LPCFG::auth_ike_t auth;
  auth.name = "rule";
  auth.method = 0x11;  // ECDSA keys only
  for (CM::CertDataFormat format : {CM::CERT_DATA_SPKI_SHA1, CM::CERT_DATA_KEY_SHA1}) {
    std::string wanted = format == CM::CERT_DATA_SPKI_SHA1 ? ca.spki : ca.keyBits;
    CM::IkeCertRequestIter requests{acceptsHash, &wanted, format};
    LPCFG::ipsecid_t identity;
    CM::SelectLocalResult selected =
        CM::IkeSelectLocalCertificate(identity, auth, CM::USE_HANDLE_NONE, nullptr, &requests, log);
    ASSERT_EQ(selected.code, CM::LocalSelected);
    ASSERT_NE(selected.cert, nullptr);
    CM::CertInfo info;
    ASSERT_TRUE(CM::GetCertInfo(selected.cert, info));
    EXPECT_EQ(info.subject, "CN=ec");
    EXPECT_EQ(identity.type, 3u);
    EXPECT_EQ(identity.text, "CN=ec");
    EXPECT_EQ(CM::GetCertToken(selected.cert).label, "ike");

    CM::VCertsList chain;
    ASSERT_TRUE(CM::BuildLocalCertChain(chain, selected.cert, log));
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(CM::CutCertChainLength(chain, format, reinterpret_cast<const uint8_t*>(wanted.data()), 20), 2u);
    std::string other(20, 'x');
    EXPECT_EQ(CM::CutCertChainLength(chain, format, reinterpret_cast<const uint8_t*>(other.data()), 20), 0u);

    std::string bag;
    ASSERT_TRUE(CM::VCertsListToRawPKCS7(chain, 2, bag, log));
    CM::VCertsList back;
    ASSERT_TRUE(CM::VCertsListAddRawPKCS7(back, reinterpret_cast<const uint8_t*>(bag.data()),
                                          static_cast<uint32_t>(bag.size()), log));
    EXPECT_EQ(back.size(), 2u);
    for (CM::X509Cert* c : back) CM::VCertHandleClose(c);
    for (CM::X509Cert* c : chain) CM::VCertHandleClose(c);

    // AUTH signatures: r||s in the classic form, DER in the digital-signature form; both verify.
    for (bool digital : {false, true}) {
      std::string signature;
      ASSERT_TRUE(CM::Ike2Sign(selected.cert, 0x40011, "octets", signature, digital, log));
      if (!digital) {
        EXPECT_EQ(signature.size(), 64u);
      }
      EXPECT_TRUE(CM::Ike2Verify(selected.cert, 0x40011, "octets", signature, digital, log));
      EXPECT_FALSE(CM::Ike2Verify(selected.cert, 0x40011, "other", signature, digital, log));
    }
    CM::VCertHandleClose(selected.cert);
  }
}

// An entry that both personal certificates fit: the user is asked which (both offered), once; the answer stays the
// entry's choice. With nobody to ask the first that fits is taken and the next search asks again; a cancelled
// question selects none; another entry asks for itself; the first-fit search never asks.
TEST_F(PolicyCmSoftHsm, TheUsersChoiceAmongSeveralStaysTheEntrys) {
  const idref log{};
  int asked = 0;
  enum { Unanswered, Cancel, ChooseRsa } answer = Unanswered;
  std::vector<std::string> offered;
  CM::SetLocalCertAsker([&](std::string& payload) {
    ++asked;
    if (answer == Unanswered) return false;
    CommandStreamIn in(payload);
    std::vector<CM::CertInfo> list(in.readU32());
    offered.clear();
    for (CM::CertInfo& c : list) {
      CM::ReadCertInfoWire(in, c);
      offered.push_back(c.subject);
    }
    std::string reply;
    CommandStreamOut out(reply);
    out.writeU8(answer == ChooseRsa ? 1 : 0);
    for (const CM::CertInfo& c : list)
      if (answer == ChooseRsa && c.subject == "CN=rsa") CM::WriteCertInfoWire(out, c);
    payload = reply;
    return true;
  });
  LPCFG::auth_ike_t auth;
  auth.name = "choice";
  const auto select = [&](CM::UseHandleFromAuthType use) {
    LPCFG::ipsecid_t identity;
    CM::SelectLocalResult r = CM::IkeSelectLocalCertificate(identity, auth, use, nullptr, nullptr, log);
    CM::CertInfo info;
    const std::string subject =
        r.code == CM::LocalSelected && r.cert && CM::GetCertInfo(r.cert, info) ? info.subject : "";
    if (r.cert) CM::VCertHandleClose(r.cert);
    return subject;
  };
  const std::string first = select(CM::USE_HANDLE_CHOSEN);
  EXPECT_TRUE(first == "CN=rsa" || first == "CN=ec") << first;
  EXPECT_EQ(asked, 1);
  answer = ChooseRsa;
  EXPECT_EQ(select(CM::USE_HANDLE_CHOSEN), "CN=rsa");
  EXPECT_EQ(asked, 2);
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::string>{"CN=ec", "CN=rsa"}));
  EXPECT_EQ(select(CM::USE_HANDLE_CHOSEN), "CN=rsa");
  EXPECT_EQ(select(CM::USE_HANDLE_NONE), first);
  EXPECT_EQ(asked, 2);
  answer = Cancel;
  auth.name = "other";
  EXPECT_EQ(select(CM::USE_HANDLE_CHOSEN), "");
  EXPECT_EQ(asked, 3);
  answer = ChooseRsa;
  EXPECT_EQ(select(CM::USE_HANDLE_CHOSEN), "CN=rsa");
  EXPECT_EQ(asked, 4);
  CM::SetLocalCertAsker(nullptr);
}

// The policy server's certificate that is missing or out of its validity: the state report gets the certificate
// manager's own code and, for the dates, the date GetInfo gives, which front ends print.
TEST_F(PolicyCmSoftHsm, PolicyServerCertificateStatusIsTheSelections) {
  int rc = -1;
  // Self-signed end-entity certificates, one expired and one valid only from a month on.
  const std::string ec =
      " openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -config ee.cnf -extensions ee -days 2";
  const std::string made = pki_test::runWithErrors(
      "cd " + dir_ +
          " && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n[ee]\\nbasicConstraints=CA:false\\n"
          "keyUsage=digitalSignature\\n' > ee.cnf && faketime -f -30d" +
          ec + " -keyout old.key -out old.pem -subj /CN=old && faketime -f +30d" + ec +
          " -keyout later.key -out later.pem -subj /CN=later",
      &rc);
  ASSERT_EQ(rc, 0) << made;
  CM::CertDatabase& db = CM::CertDatabase::instance();
  for (const char* name : {"old", "later"}) {
    const std::string pem = pki_test::readFile(path(std::string(name) + ".key"));
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(key, nullptr) << name;
    CM::X509Cert* leaf =
        new CM::X509Cert(CM::CertEngine_ParseCert(pki_test::readFile(path(std::string(name) + ".pem"))), key);
    ASSERT_EQ(CM::ImportCertificate(db, token_, *leaf, CM::CertImportPersonal, false, &ike_softhsm::kPin), 0u) << name;
    CM::X509Cert::Release(leaf);
  }
  // The date the certificate manager gives for a stored certificate and a code.
  const auto dateOf = [&](const std::string& subject, uint32_t code) {
    std::string date;
    for (CM::X509Cert* cert : db.CopyStore(CM::CertStore::Personal)) {
      if (cert->info.subject == subject) CM::LocalSelection::GetInfo(CM::LocalSelection{code, cert}, &date);
      CM::X509Cert::Release(cert);
    }
    return date;
  };
  const struct {
    const char* subject;
    uint32_t status;
    bool dated;
  } cases[] = {
      {"CN=missing", CM::LocalNothing, false},
      {"CN=old", CM::LocalExpired, true},
      {"CN=later", CM::LocalNotYetValid, true},
  };
  LspCmCredentials credentials;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    LspSourceRecord source;
    source.auth = PMPAUTH_SIG;
    source.cert_subject = c.subject;
    LPCFG::auth_ike_t auth;
    ASSERT_TRUE(pmp_auth_from_source(auth, source));
    LPCFG::ipsecid_t identity;
    uint64_t handle = 0;
    LspCertRecord cert;
    std::string detail = "stale";
    uint32_t status = 0;
    EXPECT_FALSE(credentials.select_cert(identity, auth, nullptr, handle, cert, status, detail));
    EXPECT_EQ(status, c.status);
    if (c.dated) {
      EXPECT_FALSE(detail.empty());
      EXPECT_EQ(detail, dateOf(c.subject, c.status));
    } else {
      EXPECT_EQ(detail, "");
    }
  }
}

TEST_F(PolicyCmSoftHsm, PeerCertificateThroughTheTrustedAuthority) {
  const idref log{};
  // The peer's certificate carries the digital-signature key usage that IKE asks of it.
  int rc = -1;
  const std::string made = pki_test::runWithErrors(
      "cd " + dir_ + " && printf 'keyUsage=critical,digitalSignature\\nbasicConstraints=CA:false\\n' > peer.ext" +
          " && openssl req -new -nodes -newkey rsa:2048 -keyout peer.key -subj /CN=peer -out peer.csr" +
          " && openssl x509 -req -in peer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile peer.ext" +
          " -out peer.pem",
      &rc);
  ASSERT_EQ(rc, 0) << made;
  const std::string pem = pki_test::readFile(path("peer.pem"));
  X509* x = CM::CertEngine_ParseCert(pem);
  ASSERT_NE(x, nullptr);
  std::string der;
  ASSERT_TRUE(CM::CertEngine_CertDer(x, der));
  X509_free(x);
  CM::VCertsList received;
  ASSERT_TRUE(CM::VCertsListAddRawX509(received, reinterpret_cast<const uint8_t*>(der.data()),
                                       static_cast<uint32_t>(der.size()), log));
  LPCFG::auth_ike_t auth;
  auth.name = "rule";
  LPCFG::ipsecid_t peer;
  peer.type = 3;
  peer.user_specific = 1;
  std::string text;
  std::string messages;
  CM::CertDatabase::instance().SetMessageHook([&](TLogMessage& m) {
    std::string t;
    m.getText(t);
    messages += t + "\n";
  });
  CM::X509Cert* accepted = CM::IkeVerifyPeerCertificate(auth, peer, received, ZOZIDUV::CRL_DISABLE, text, log);
  CM::CertDatabase::instance().SetMessageHook(nullptr);
  ASSERT_NE(accepted, nullptr) << text << "\n" << messages;
  CM::CertInfo info;
  ASSERT_TRUE(CM::GetCertInfo(accepted, info));
  EXPECT_EQ(info.subject, "CN=peer");
  EXPECT_GT(CM::GetCertExpireTime(accepted), 0);
  CM::VCertHandleClose(accepted);
  for (CM::X509Cert* c : received) CM::VCertHandleClose(c);
}

// The policy server's certificate commands on the token: the personal certificates as one PKCS#7 bag, and a
// certificate request made from a "cert-genreq" description.
TEST_F(PolicyCmSoftHsm, ServerCertificateCommands) {
  PmpPkistoreCertCommands commands;
  std::string bag;
  ASSERT_TRUE(commands.export_certs(bag));
  write("personal.p7b", bag);
  int rc = -1;
  std::string out =
      pki_test::runWithErrors("openssl pkcs7 -inform DER -print_certs -noout -in " + path("personal.p7b"), &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("subject=CN = rsa"), std::string::npos) << out;
  EXPECT_NE(out.find("subject=CN = ec"), std::string::npos) << out;

  std::string request;
  ASSERT_TRUE(commands.make_cert_request(
      "<cert-genreq><key alg=\"RSA\" len=\"2048\"/><digest alg=\"SHA256\"/><subject dn=\"CN=Enrolled\"/>"
      "</cert-genreq>",
      request, idref{}))
      << request;
  write("req.pem", request);
  out = pki_test::runWithErrors("openssl req -in " + path("req.pem") + " -verify -noout -subject", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("CN = Enrolled"), std::string::npos) << out;

  std::string error;
  EXPECT_FALSE(commands.make_cert_request("<cert-genreq><key alg=", error, idref{}));
  EXPECT_FALSE(error.empty());
}

}  // namespace
