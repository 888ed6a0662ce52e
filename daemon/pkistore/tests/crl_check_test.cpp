// Revocation checks of chains against CRLs made by `openssl ca`: stored on tokens, handed in by the download
// sources, outdated, signed by another key, and the modes' answers when no CRL is found.
#include <pkistore/crl_check.h>

#include "pki_fixture.h"

#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <random>

namespace {

using namespace CM;

// Serves CRLs from one pretended token to a database and checks how revocation checking picks a
// CRL, reads it and decides under each mode. The suite setup makes the CAs, certificates and CRLs;
// storeCrls() puts chosen CRLs into source_ and reloads db_, which CheckChainRevocation() and
// FindStoredCrl() then search. The download sources are a process-wide object, emptied around each
// fixture test so that nothing is fetched unless the test installs callbacks. Other tests build
// CRLs in memory with OpenSSL, or replace download and cache by counting callbacks.
class CrlSource : public TokenObjectSource {
public:
  class Session : public TokenObjectSession {
  public:
    explicit Session(std::vector<TokenCrlRecord> crls) : crls_(std::move(crls)) {}
    void EnumCertificates(std::vector<TokenCertObject>&) override {}
    bool ContainPubKeyObject(const std::string&) override { return false; }
    bool GetRawPubKeyObjectData(pki_alg_t, const std::string&, std::string&) override { return false; }
    void EnumPresharedKeys(std::vector<std::string>&) override {}
    void EnumCRLs(std::vector<TokenCrlRecord>& out) override { out = crls_; }

  private:
    std::vector<TokenCrlRecord> crls_;
  };
  void EnumTokens(std::vector<PKCS11::TokenInfo>& out) override {
    PKCS11::TokenInfo t;
    t.id = 1;
    // Reports show this label as [crls], and the download test uses it to select the token for
    // storing.
    t.label = "crls";
    out.push_back(t);
  }
  std::unique_ptr<TokenObjectSession> Open(const PKCS11::TokenInfo&) override {
    return std::make_unique<Session>(crls);
  }
  std::vector<TokenCrlRecord> crls;
};

struct Releaser {
  void operator()(const X509Cert* c) const { X509Cert::Release(c); }
};
using CertPtr = std::unique_ptr<X509Cert, Releaser>;

class CrlCheckTest : public ::testing::Test {
protected:
  // Three CA certificates share the subject CN=CA but have different keys: ca is the real issuer,
  // other signs the forged CRL, and weak lacks cRLSign. A CRL matches them all by name and has to
  // be told apart by signature or key usage. bad and good name the distribution point ca.crl;
  // plain and plainbad name none.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/pkicrl_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Set before the script runs, so TearDownTestSuite has a folder to remove even if a tool
    // fails.
    dir_ = tmpl;
    const std::string& d = dir_;
    int rc = -1;
    // The order of the openssl ca calls gives the CRLs their content, since each is written from
    // the state of index.txt at that moment. delta and parta come before the revocations and list
    // nobody; crl, old, forged, caonly and partca come after and list bad and plainbad. parta runs
    // 30 days against the default 7, so its next update is the latest although its content is
    // among the oldest.
    pki_test::run(
        "cd " + d +
            " && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n"
            "[ca]\\nbasicConstraints=critical,CA:true\\nkeyUsage=keyCertSign,cRLSign\\n"
            "[nocrlsign]\\nbasicConstraints=critical,CA:true\\nkeyUsage=keyCertSign\\n"
            "[ee]\\nbasicConstraints=CA:FALSE\\ncrlDistributionPoints=URI:http://crl.example/ca.crl\\n"
            "[plain]\\nbasicConstraints=CA:FALSE\\n"
            "[ca_conf]\\ndefault_ca=D\\n[D]\\ndir=" +
            d +
            "\\ndatabase=$dir/index.txt\\ncrlnumber=$dir/crlnumber\\ndefault_md=sha256\\ndefault_crl_days=7\\n"
            "[delta]\\n2.5.29.27=critical,ASN1:INTEGER:1\\n"
            "[caonly]\\nissuingDistributionPoint=critical,@caidp\\n[caidp]\\nonlyCA=TRUE\\n"
            // CRLs of two partitions: the certificates naming a.crl, and those naming ca.crl.
            "[parta]\\nissuingDistributionPoint=critical,@pointa\\n[pointa]\\nfullname=URI:http://crl.example/a.crl\\n"
            "[partca]\\nissuingDistributionPoint=critical,@pointca\\n"
            "[pointca]\\nfullname=URI:http://crl.example/ca.crl\\n' > x.cnf"
            " && touch index.txt && echo 01 > crlnumber"
            " && openssl req -x509 -nodes -newkey rsa:1024 -keyout ca.key -out ca.pem -subj /CN=CA -days 30"
            " -config x.cnf -extensions ca"
            " && openssl req -x509 -nodes -newkey rsa:1024 -keyout other.key -out other.pem -subj /CN=CA -days 30"
            " -config x.cnf -extensions ca"
            " && openssl req -x509 -nodes -newkey rsa:1024 -keyout weak.key -out weak.pem -subj /CN=CA -days 30"
            " -config x.cnf -extensions nocrlsign"
            " && for n in bad good; do openssl req -x509 -nodes -newkey rsa:1024 -keyout $n.key -out $n.pem"
            " -subj /CN=$n -days 10 -CA ca.pem -CAkey ca.key -config x.cnf -extensions ee || exit 1; done"
            " && for n in plain plainbad; do openssl req -x509 -nodes -newkey rsa:1024 -keyout $n.key -out $n.pem"
            " -subj /CN=$n -days 10 -CA ca.pem -CAkey ca.key -config x.cnf -extensions plain || exit 1; done"
            // A delta made before bad was revoked.
            " && openssl ca -config x.cnf -name D -cert ca.pem -keyfile ca.key -gencrl -crlexts delta -out delta.pem"
            // Partition a's, made before bad was revoked and the newest of all.
            " && openssl ca -config x.cnf -name D -cert ca.pem -keyfile ca.key -gencrl -crlexts parta -crldays 30"
            " -out parta.pem"
            " && for n in bad plainbad; do openssl ca -config x.cnf -name D -cert ca.pem -keyfile ca.key -revoke $n.pem"
            " -crl_reason keyCompromise || exit 1; done"
            " && openssl ca -config x.cnf -name D -cert ca.pem -keyfile ca.key -gencrl -out crl.pem"
            " && openssl ca -config x.cnf -name D -cert ca.pem -keyfile ca.key -gencrl -out old.pem"
            " -crl_lastupdate 20200101000000Z -crl_nextupdate 20200102000000Z"
            " && openssl ca -config x.cnf -name D -cert other.pem -keyfile other.key -gencrl -out forged.pem"
            " && openssl ca -config x.cnf -name D -cert ca.pem -keyfile ca.key -gencrl -crlexts caonly -out caonly.pem"
            " && openssl ca -config x.cnf -name D -cert ca.pem -keyfile ca.key -gencrl -crlexts partca -out partca.pem"
            " && for f in crl old forged delta caonly parta partca; do openssl crl -in $f.pem -outform DER -out "
            "$f.der; done",
        &rc);
    ASSERT_EQ(rc, 0);
  }
  static void TearDownTestSuite() { pki_test::run("rm -rf " + dir_); }

  void SetUp() override {
    db_.SetTokenSource(&source_);
    db_.SetChangeNotifier(nullptr);
    CrlSourcesInstance() = CrlSources{};
    // With this on, FindStoredCrl() reports each CRL it looked at, and the report test reads those
    // lines.
    ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
  }
  // Callbacks that a test installed may refer to its local variables, so they are dropped before
  // another test can call them.
  void TearDown() override {
    CrlSourcesInstance() = CrlSources{};
    ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
    db_.StopDatabase();
  }

  static CertPtr cert(const std::string& name) {
    return CertPtr(new X509Cert(CertEngine_ParseCert(pki_test::readFile(dir_ + "/" + name + ".pem")), nullptr));
  }
  // Replaces the whole stored set, so an empty list leaves the token without CRLs. The token lists
  // them in the order of names, which some cases vary on purpose.
  void storeCrls(const std::vector<std::string>& names) {
    source_.crls.clear();
    for (const std::string& n : names) source_.crls.push_back({n, pki_test::readFile(dir_ + "/" + n + ".der")});
    // Without the reload the previous case's CRLs would still answer.
    db_.ReloadCrls();
  }

  static std::string dir_;
  // Declared before db_ so that it is destroyed after the database that points to it.
  CrlSource source_;
  CertDatabase db_;
};
std::string CrlCheckTest::dir_;

// Where the certificate names a distribution point, CRL_ENABLE refuses unless a usable CRL clears
// it, while CRL_ENABLE_SOFT lets a missing or outdated CRL pass but not a listed serial. A
// certificate without a point passes CRL_ENABLE with no CRL at all, yet is refused once a usable
// stored CRL lists it.
TEST_F(CrlCheckTest, ChainsAgainstStoredCrls) {
  struct Case {
    const char* what;
    const char* leaf;
    const char* issuer;
    std::vector<std::string> crls;
    // The two soft cases with old differ in the serial alone: old ended in January 2020, yet its
    // entry for bad still counts, while good, which it does not list, passes.
    uint32_t mode;
    bool ok;
    // Compared in full. The text about revoked certificates also stands for a CRL that was not
    // found or not usable, so by itself it does not prove that the serial was listed.
    const char* reason;
  } cases[] = {
      {"checking off", "bad", "ca", {"crl"}, CRL_DISABLE, true, ""},
      {"revoked", "bad", "ca", {"crl"}, CRL_ENABLE, false, "Revoked certificate(s) present in chain"},
      {"revoked, soft", "bad", "ca", {"crl"}, CRL_ENABLE_SOFT, false, "Revoked certificate(s) present in chain"},
      {"not revoked", "good", "ca", {"crl"}, CRL_ENABLE, true, ""},
      {"no distribution point", "plain", "ca", {}, CRL_ENABLE, true, ""},
      {"no distribution point, not in the stored CRL", "plain", "ca", {"crl"}, CRL_ENABLE, true, ""},
      // Nothing to download from, but the issuer's CRL is on a token.
      {"no distribution point, revoked in the stored CRL",
       "plainbad",
       "ca",
       {"crl"},
       CRL_ENABLE,
       false,
       "Revoked certificate(s) present in chain"},
      {"no distribution point, revoked in the stored CRL, soft",
       "plainbad",
       "ca",
       {"crl"},
       CRL_ENABLE_SOFT,
       false,
       "Revoked certificate(s) present in chain"},
      {"no distribution point, revoked in a forged CRL only", "plainbad", "ca", {"forged"}, CRL_ENABLE, true, ""},
      {"no distribution point, revoked in a partition's CRL only", "plainbad", "ca", {"partca"}, CRL_ENABLE, true, ""},
      {"no CRL", "good", "ca", {}, CRL_ENABLE, false, "Revoked certificate(s) present in chain"},
      {"no CRL, soft", "good", "ca", {}, CRL_ENABLE_SOFT, true, ""},
      {"forged CRL only", "good", "ca", {"forged"}, CRL_ENABLE, false, "Revoked certificate(s) present in chain"},
      {"forged CRL beside the real one",
       "bad",
       "ca",
       {"forged", "crl"},
       CRL_ENABLE,
       false,
       "Revoked certificate(s) present in chain"},
      {"delta CRL only", "bad", "ca", {"delta"}, CRL_ENABLE, false, "Revoked certificate(s) present in chain"},
      {"CRL of CA certificates only",
       "good",
       "ca",
       {"caonly"},
       CRL_ENABLE,
       false,
       "Revoked certificate(s) present in chain"},
      {"CRL of another partition only",
       "bad",
       "ca",
       {"parta"},
       CRL_ENABLE,
       false,
       "Revoked certificate(s) present in chain"},
      {"another partition's newer CRL before the right one",
       "bad",
       "ca",
       {"parta", "partca"},
       CRL_ENABLE,
       false,
       "Revoked certificate(s) present in chain"},
      {"another partition's newer CRL after the right one",
       "bad",
       "ca",
       {"partca", "parta"},
       CRL_ENABLE,
       false,
       "Revoked certificate(s) present in chain"},
      {"CRL of the certificate's partition", "good", "ca", {"parta", "partca"}, CRL_ENABLE, true, ""},
      {"outdated CRL", "good", "ca", {"old"}, CRL_ENABLE, false, "Revoked certificate(s) present in chain"},
      {"outdated CRL, soft, revoked serial",
       "bad",
       "ca",
       {"old"},
       CRL_ENABLE_SOFT,
       false,
       "Revoked certificate(s) present in chain"},
      {"outdated CRL, soft", "good", "ca", {"old"}, CRL_ENABLE_SOFT, true, ""},
      {"issuer without cRLSign",
       "good",
       "weak",
       {"crl"},
       CRL_ENABLE,
       false,
       "Revocation cannot be checked, issuer[0] does not contain required key usage: CRL Signing"},
  };
  // parta has the later next update but was made before bad was revoked, so choosing it by age
  // alone would let bad pass. Both orders of parta and partca must give the same refusal. good
  // passing with that pair shows that partca is usable, so bad is refused there for its entry and
  // not for want of a CRL.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    storeCrls(c.crls);
    CertPtr leaf = cert(c.leaf);
    CertPtr issuer = cert(c.issuer);
    std::vector<X509Cert*> chain{leaf.get(), issuer.get()};
    std::string reason;
    EXPECT_EQ(CheckChainRevocation(db_, chain, c.mode, "", nullptr, reason, DefaultLogIdent()), c.ok);
    EXPECT_EQ(reason, c.reason);
  }
}

// Follows what FindStoredCrl() returns and writes for several stored sets. Verbose mode is on at
// first and gives a numbered list; switched off, a hit gives an entry about the CRL used.
TEST_F(CrlCheckTest, StoredCrlReportAndRevokedEntry) {
  storeCrls({"forged", "crl"});
  CertPtr bad = cert("bad");
  CertPtr ca = cert("ca");
  std::string report;
  // The result is a counted reference, given back with Release() before found is assigned again.
  X509Crl* found = FindStoredCrl(db_, *bad, *ca, report);
  ASSERT_NE(found, nullptr);
  EXPECT_NE(report.find("Checked CRLs (2):"), std::string::npos) << report;
  EXPECT_NE(report.find("1: Invalid signature: [crls] CN=CA"), std::string::npos) << report;
  EXPECT_NE(report.find("2: ok: [crls] CN=CA"), std::string::npos) << report;
  // false means that the serial is listed, true that it is not.
  EXPECT_FALSE(LookupRevokedEntry(*found, *bad, DefaultLogIdent()));
  // Both entries were revoked with the same reason, so the check of the first one below holds
  // whichever it is.
  ASSERT_EQ(found->revoked.size(), 2u);  // bad and plainbad
  EXPECT_STREQ(RevocationReasonName(found->revoked[0].reason), "KeyCompromise");
  EXPECT_EQ(VerifyCrlSignature(*found, *ca), VerifyOk);
  // other has the same subject as ca, so the key makes the difference.
  EXPECT_EQ(VerifyCrlSignature(*found, *cert("other")), VerifyBadSignature);
  EXPECT_FALSE(IsCrlOutdated(*found));
  // The flag works once: the first call reports the CRL outdated and clears it, and the second
  // goes by the dates again, which are still good.
  found->refresh = true;
  EXPECT_TRUE(IsCrlOutdated(*found));
  EXPECT_FALSE(IsCrlOutdated(*found));
  X509Crl::Release(found);

  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
  report.clear();
  found = FindStoredCrl(db_, *bad, *ca, report);
  ASSERT_NE(found, nullptr);
  // rfind with position 0 can match only at the start, so this tests a prefix: a backslash, a line
  // break, a tab and then the CRL's name.
  EXPECT_EQ(report.rfind("\\\n\tCRL: [crls] CN=CA / ", 0), 0u) << report;
  X509Crl::Release(found);

  // A delta is passed over and said so; the base CRL beside it answers.
  storeCrls({"delta", "crl"});
  report.clear();
  found = FindStoredCrl(db_, *bad, *ca, report);
  ASSERT_NE(found, nullptr);
  // bad is not in the delta, so finding it listed proves that the base CRL was used.
  EXPECT_FALSE(LookupRevokedEntry(*found, *bad, DefaultLogIdent()));
  X509Crl::Release(found);
  storeCrls({"delta"});
  report.clear();
  EXPECT_EQ(FindStoredCrl(db_, *bad, *ca, report), nullptr);
  // Verbose mode is still off here: when no CRL qualifies, the report gives the reasons all the
  // same.
  EXPECT_NE(report.find("1: CRL not usable: delta CRL: [crls] CN=CA"), std::string::npos) << report;

  // Of two partitions' CRLs the newer one is of another point: passed over for the one of the certificate's.
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
  storeCrls({"parta", "partca"});
  report.clear();
  found = FindStoredCrl(db_, *bad, *ca, report);
  ASSERT_NE(found, nullptr);
  // Only partca lists bad, so false also identifies which of the two was returned.
  EXPECT_FALSE(LookupRevokedEntry(*found, *bad, DefaultLogIdent()));
  EXPECT_NE(report.find("1: CRL not usable: another distribution point: [crls] CN=CA"), std::string::npos) << report;
  X509Crl::Release(found);

  // The values cover the edges: -1 below the codes, 7, which the standard CRL reasons leave
  // unassigned, 8 just after that gap, and 10 and 11 on both sides of the last assigned code.
  const struct {
    int32_t reason;
    const char* name;
  } names[] = {{-1, "None"},         {0, "Unspecified"},    {7, "Unknown"},
               {8, "RemoveFromCRL"}, {10, "AA Compromise"}, {11, "Unknown"}};
  for (const auto& n : names) EXPECT_STREQ(RevocationReasonName(n.reason), n.name);
}

// Lookups of serials in a CRL whose entries come in no order (with repeats) agree with OpenSSL's own lookup.
TEST(CrlLookup, AgreesWithOpensslOnUnorderedEntries) {
  // One key serves all the certificates, since making an RSA key is slow. The CRLs of this test
  // stay unsigned.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
  ASSERT_NE(key, nullptr);
  // The fixed seed and the plain modulo below give the same serials for the same number of rounds,
  // so a failing round can be repeated.
  std::mt19937_64 random(7);
  // Makes a self-signed certificate with the given serial. The setters copy the serial and the
  // issuer name, so serial is freed at once, while name points into x and is not freed. Signing
  // comes last because it covers the fields set before.
  auto certWith = [&](uint64_t serialValue) {
    X509* x = X509_new();
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set_uint64(serial, serialValue);
    X509_set_serialNumber(x, serial);
    ASN1_INTEGER_free(serial);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("s"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key.get());
    X509_sign(x, key.get(), EVP_sha256());
    return CertPtr(new X509Cert(x, nullptr));
  };
  const int rounds = vt_test::cases(50);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // Small values so that repeats and near misses (one more, one less) are common.
    const uint64_t range = round % 2 == 0 ? 40 : (uint64_t(1) << 40);
    X509_CRL* raw = X509_CRL_new();
    ASN1_TIME* now = ASN1_TIME_set(nullptr, time(nullptr));
    X509_CRL_set1_lastUpdate(raw, now);
    std::vector<uint64_t> listed;
    // From 1 to 30 entries, so listed[0] below exists.
    const int entries = 1 + int(random() % 30);
    for (int i = 0; i < entries; ++i) {
      // From 1 to range: with 40 possible values up to 30 entries often repeat, with 2 to the
      // power of 40 they hardly do.
      const uint64_t v = 1 + random() % range;
      listed.push_back(v);
      X509_REVOKED* entry = X509_REVOKED_new();
      ASN1_INTEGER* s = ASN1_INTEGER_new();
      ASN1_INTEGER_set_uint64(s, v);
      X509_REVOKED_set_serialNumber(entry, s);
      ASN1_INTEGER_free(s);
      X509_REVOKED_set_revocationDate(entry, now);
      // Hands entry over to raw, so it is not freed here. The serial and the date were copied into
      // it.
      X509_CRL_add0_revoked(raw, entry);
    }
    ASN1_TIME_free(now);
    // Built after the last entry is added, so that its revoked list holds them all, repeats
    // included.
    X509Crl* crl = new X509Crl(raw, false);
    ASSERT_EQ(crl->revoked.size(), listed.size());
    // Listed serials must be found. Random ones and the two neighbours of the first entry follow,
    // to catch a search that is off by one.
    std::vector<uint64_t> probes = listed;
    for (int i = 0; i < 5; ++i) probes.push_back(1 + random() % range);
    probes.push_back(listed[0] + 1);
    probes.push_back(listed[0] - 1);
    for (uint64_t v : probes) {
      // listed[0] can be 1, which makes its lower neighbour 0.
      if (v == 0) continue;
      CertPtr c = certWith(v);
      X509_REVOKED* found = nullptr;
      // OpenSSL returns 1 for a revoked serial, 0 for one not found, and 2 for an entry with the
      // reason removeFromCRL, which does not occur here as no reasons are set.
      const bool revoked = X509_CRL_get0_by_serial(raw, &found, X509_get0_serialNumber(c->x509)) == 1;
      // LookupRevokedEntry() gives true for a serial that is not listed, hence the negation.
      EXPECT_EQ(LookupRevokedEntry(*crl, *c, DefaultLogIdent()), !revoked) << v;
    }
    X509Crl::Release(crl);
  }
}

// What a CRL's extensions leave out: a CRL that cannot answer for a certificate is not used for it.
TEST_F(CrlCheckTest, CrlScopeDecidesWhatItAnswersFor) {
  CertPtr ee = cert("good");
  CertPtr ca = cert("ca");
  struct Case {
    const char* what;
    const char* name;  // a CRL extension, or an entry's with "entry:" before it
    // Written in OpenSSL's extension syntax. DER:05:00 is an encoded NULL, which is well-formed
    // but not the sequence a distribution point needs.
    const char* value;
    // Why the CRL cannot be used for such a certificate; empty when it can.
    const char* forEndEntity;
    const char* forCa;
  } cases[] = {
      {"no extension", nullptr, nullptr, "", ""},
      {"unknown, not critical", "1.2.3.4", "DER:05:00", "", ""},
      {"unknown critical", "1.2.3.4", "critical,DER:05:00", "unknown critical extension 1.2.3.4",
       "unknown critical extension 1.2.3.4"},
      {"unknown critical of an entry", "entry:1.2.3.4", "critical,DER:05:00", "unknown critical extension 1.2.3.4",
       "unknown critical extension 1.2.3.4"},
      {"critical reason of an entry", "entry:CRLReason", nullptr, "", ""},
      {"end entities only", "issuingDistributionPoint", "critical,onlyuser:TRUE", "", "only end-entity certificates"},
      {"CAs only", "issuingDistributionPoint", "critical,onlyCA:TRUE", "only CA certificates", ""},
      {"some reasons only", "issuingDistributionPoint", "critical,onlysomereasons:keyCompromise", "only some reasons",
       "only some reasons"},
      {"indirect", "issuingDistributionPoint", "critical,indirectCRL:TRUE", "indirect CRL", "indirect CRL"},
      {"unreadable distribution point", "2.5.29.28", "critical,DER:05:00", "issuing distribution point unreadable",
       "issuing distribution point unreadable"},
      // The end entity names http://crl.example/ca.crl; the CA names no point, so stands for its issuer's name.
      {"the certificate's point", "issuingDistributionPoint", "critical,fullname:URI:http://crl.example/ca.crl", "",
       "another distribution point"},
      // distributionPoint [0] { fullName [0] { URI http://crl.example/a.crl, URI http://crl.example/ca.crl } }
      {"the certificate's point among others", "2.5.29.28",
       "critical,DER:30:39:A0:37:A0:35:86:18:68:74:74:70:3A:2F:2F:63:72:6C:2E:65:78:61:6D:70:6C:65:2F:61:2E:63:72:6C:"
       "86:19:68:74:74:70:3A:2F:2F:63:72:6C:2E:65:78:61:6D:70:6C:65:2F:63:61:2E:63:72:6C",
       "", "another distribution point"},
      {"another point", "issuingDistributionPoint", "critical,fullname:URI:http://crl.example/a.crl",
       "another distribution point", "another distribution point"},
      {"the point in other case", "issuingDistributionPoint", "critical,fullname:URI:HTTP://CRL.EXAMPLE/ca.crl",
       "another distribution point", "another distribution point"},
      {"a point named by no URI", "issuingDistributionPoint", "critical,fullname:DNS:crl.example",
       "distribution point not comparable", "distribution point not comparable"},
      // distributionPoint [0] { nameRelativeToCRLIssuer [1] { CN=x } }
      {"a point named relative to the issuer", "2.5.29.28",
       "critical,DER:30:0E:A0:0C:A1:0A:30:08:06:03:55:04:03:0C:01:78", "distribution point not comparable",
       "distribution point not comparable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    X509_CRL* raw = X509_CRL_new();
    X509_REVOKED* entry = X509_REVOKED_new();
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, 7);
    X509_REVOKED_set_serialNumber(entry, serial);
    ASN1_INTEGER_free(serial);
    // The first case has no name, and a std::string must not be made from a null pointer.
    const std::string name = c.name != nullptr ? c.name : "";
    const bool onEntry = name.rfind("entry:", 0) == 0;
    // The reason is added as an enumerated value and marked critical by the fourth argument. A
    // critical extension that is understood must not make the CRL unusable.
    if (name == "entry:CRLReason") {
      ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
      ASN1_ENUMERATED_set(reason, 1);
      ASSERT_EQ(X509_REVOKED_add1_ext_i2d(entry, NID_crl_reason, reason, 1, 0), 1);
      ASN1_ENUMERATED_free(reason);
    } else if (!name.empty()) {
      // Cuts off the 6 characters of the entry: mark to leave the extension's name or OID.
      X509_EXTENSION* x = X509V3_EXT_nconf(nullptr, nullptr, name.substr(onEntry ? 6 : 0).c_str(), c.value);
      ASSERT_NE(x, nullptr);
      // Both functions append a copy, so x is still the test's to free.
      ASSERT_EQ(onEntry ? X509_REVOKED_add_ext(entry, x, -1) : X509_CRL_add_ext(raw, x, -1), 1);
      X509_EXTENSION_free(x);
    }
    X509_CRL_add0_revoked(raw, entry);
    X509Crl* crl = new X509Crl(raw, false);
    EXPECT_EQ(CrlUnusableFor(*crl, *ee), c.forEndEntity);
    EXPECT_EQ(CrlUnusableFor(*crl, *ca), c.forCa);
    X509Crl::Release(crl);
  }
  // A next update in a form the time reader does not take (an offset, fractions) is not "no next update": such a
  // CRL would never be outdated and would rank above every newer one.
  for (const char* next : {"200102000000Z", "200102000000+0000", "20200102000000.5Z"}) {
    SCOPED_TRACE(next);
    X509_CRL* raw = X509_CRL_new();
    ASN1_TIME* t = ASN1_TIME_new();
    ASSERT_EQ(ASN1_TIME_set_string(t, next), 1);
    ASSERT_EQ(X509_CRL_set1_nextUpdate(raw, t), 1);
    ASN1_TIME_free(t);
    X509Crl* crl = new X509Crl(raw, false);
    // Selects the first form only: in 200102000000Z the Z is at index 12, the second form has
    // none, and in 20200102000000.5Z it is at 16.
    EXPECT_EQ(CrlUnusableFor(*crl, *ee), std::string(next).find('Z') == 12 ? "" : "next update unreadable");
    X509Crl::Release(crl);
  }
}

// No CRL is stored on the token and the cache starts empty, so the first check has to fetch; the
// second must be answered from the cache.
TEST_F(CrlCheckTest, DownloadedCrlsAreCachedAndStored) {
  CertPtr good = cert("good");
  CertPtr ca = cert("ca");
  std::string der = pki_test::readFile(dir_ + "/crl.der");
  int fetches = 0, puts = 0, stores = 0;
  X509Crl* cached = nullptr;
  CrlSources& sources = CrlSourcesInstance();
  sources.cacheFind = [&](const X509Cert&, const std::string&) {
    // The caller gets a reference of its own, so releasing it leaves the cache's reference intact.
    if (cached) cached->AddRef();
    return cached;
  };
  sources.fetch = [&](const X509Cert&, const X509Cert&, const std::string&, X509Crl*, uint32_t, const TLogIdent&) {
    ++fetches;
    X509Crl* crl = new X509Crl(CertEngine_CrlFromDer(der.data(), uint32_t(der.size())), true);
    crl->source = "http://crl.example/ca.crl";
    return crl;
  };
  sources.cachePut = [&](X509Crl* old, X509Crl* fresh) {
    ++puts;
    // At the first download nothing was cached, so both are null.
    EXPECT_EQ(old, cached);
    X509Crl::Release(cached);
    // The cache takes its own reference, because fresh remains the caller's.
    fresh->AddRef();
    cached = fresh;
  };
  sources.storeOnToken = [&](const PKCS11::TokenInfo& token, const X509Crl&) {
    EXPECT_EQ(token.label, "crls");
    ++stores;
  };
  std::vector<X509Cert*> chain{good.get(), ca.get()};
  std::string reason;
  const std::string label = "crls";
  EXPECT_TRUE(CheckChainRevocation(db_, chain, CRL_ENABLE, "", &label, reason, DefaultLogIdent()));
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(puts, 1);
  EXPECT_EQ(stores, 1);
  // Fresh in the cache: no further download.
  EXPECT_TRUE(CheckChainRevocation(db_, chain, CRL_ENABLE, "", nullptr, reason, DefaultLogIdent()));
  // Still 1 and not 2: the CRL was made with 7 days to run, so the cached one is current.
  EXPECT_EQ(fetches, 1);
  // Gives back the cache's reference. TearDown then drops the callbacks, which refer to this
  // test's local variables.
  X509Crl::Release(cached);
}

}  // namespace
