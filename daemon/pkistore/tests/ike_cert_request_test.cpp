// The certificate request list over trusted authorities made by the openssl command (one already expired, made
// under faketime): the SHA-1 of each SubjectPublicKeyInfo as `openssl pkey -pubin -outform DER | sha1sum` gives
// it, the DER subjects as `openssl asn1parse` reads them, and the reports (whose texts escape tabs as \x09).
#include <pkistore/ike_cert_request.h>

#include "pki_fixture.h"

#include <logsink/message.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace {

using namespace CM;

// Certificates from memory are served to a CertDatabase as the content of one token, and the tests
// compare what IkeBuildCertRequestList hands to its callback and logs with what openssl says about
// the same files. load() fills the source and reloads the database, then build() collects the
// callback's data while the message hook records the reports. message() looks those reports up by
// id. Reports pile up across builds, so a test clears them before it checks the next one.
class FixedSource : public TokenObjectSource {
public:
  class Session : public TokenObjectSession {
  public:
    // The session keeps its own copy, so a later change to the source's list does not reach a
    // session that is already open.
    explicit Session(std::vector<TokenCertObject> certs) : certs_(std::move(certs)) {}
    void EnumCertificates(std::vector<TokenCertObject>& out) override { out = certs_; }
    // The token holds certificates only, so the other queries find nothing and leave their outputs
    // untouched.
    bool ContainPubKeyObject(const std::string&) override { return false; }
    bool GetRawPubKeyObjectData(pki_alg_t, const std::string&, std::string&) override { return false; }
    void EnumPresharedKeys(std::vector<std::string>&) override {}
    void EnumCRLs(std::vector<TokenCrlRecord>&) override {}

  private:
    std::vector<TokenCertObject> certs_;
  };
  void EnumTokens(std::vector<PKCS11::TokenInfo>& out) override {
    PKCS11::TokenInfo t;
    t.id = 1;
    t.label = "anchors";
    out.push_back(t);
  }
  std::unique_ptr<TokenObjectSession> Open(const PKCS11::TokenInfo&) override {
    return std::make_unique<Session>(certs);
  }
  std::vector<TokenCertObject> certs;
};

std::string hex(const std::string& bytes) {
  std::ostringstream s;
  // Going through unsigned char keeps high bytes from being sign-extended, and setw has to be
  // repeated because it applies to one output only. The bytes 0a ff give "0aff".
  for (unsigned char c : bytes) s << std::hex << std::setw(2) << std::setfill('0') << int(c);
  return s.str();
}

class IkeCertRequestTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/pkicreq_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string make =
        " openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256"
        " -addext basicConstraints=critical,CA:true";
    int rc = -1;
    // Old starts on 2020-01-01 and lasts 10 days, so it is long expired, while Alpha and Beta are
    // valid for 30 days from the run. Each .sha1 file holds the 40 hex digits and a newline.
    pki_test::run("cd " + dir_ + " && " + make + " -keyout a.key -out a.pem -subj '/O=Test/CN=Alpha' -days 30 && " +
                      make + " -keyout b.key -out b.pem -subj /CN=Beta -days 30 && faketime '2020-01-01 00:00:00' " +
                      make + " -keyout old.key -out old.pem -subj /CN=Old -days 10" +
                      " && for f in a b old; do openssl x509 -in $f.pem -outform DER -out $f.der || exit 1;"
                      " openssl x509 -in $f.pem -pubkey -noout | openssl pkey -pubin -outform DER | sha1sum"
                      " | cut -c1-40 > $f.sha1; done",
                  &rc);
    ASSERT_EQ(rc, 0);
  }
  static void TearDownTestSuite() { pki_test::run("rm -rf " + dir_); }

  void SetUp() override {
    db_.SetTokenSource(&source_);
    db_.SetChangeNotifier(nullptr);
    // The text is rendered inside the hook, so the tests keep plain strings and not the message
    // object.
    db_.SetMessageHook([this](TLogMessage& m) {
      std::string text;
      m.getText(text);
      messages_.push_back({m.id, text});
    });
  }
  void TearDown() override { db_.StopDatabase(); }

  // Replaces the whole set of authorities; an empty list of names gives an empty database. Names
  // must be those of the .der files made for the suite.
  void load(const std::vector<std::string>& names) {
    source_.certs.clear();
    for (const std::string& n : names) {
      TokenCertObject o;
      o.id = n;
      o.value = pki_test::readFile(dir_ + "/" + n + ".der");
      o.category = 2;
      o.trusted = true;
      source_.certs.push_back(o);
    }
    db_.ReloadAll();
    // Drops whatever the reload logged, so that only reports from later builds are seen.
    messages_.clear();
  }

  // Static, so that it can be passed as a plain function; the context carries the vector, which
  // gains one element per call.
  static void collect(const std::string& data, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(data);
  }

  std::vector<std::string> build(uint32_t format, const CertTrustSection* section, bool& result) {
    std::vector<std::string> out;
    result = IkeBuildCertRequestList(&collect, &out, format, section, DefaultLogIdent(), db_);
    return out;
  }

  // Returns the first report with this id, or an empty string if there was none, which is how the
  // tests check that a report was not made.
  std::string message(uint16_t id) const {
    for (const auto& m : messages_) {
      if (m.first == id) return m.second;
    }
    return "";
  }

  static std::string dir_;
  // Declared before db_, which is given its address, so it is destroyed after db_.
  FixedSource source_;
  CertDatabase db_;
  std::vector<std::pair<uint16_t, std::string>> messages_;
};
std::string IkeCertRequestTest::dir_;

TEST_F(IkeCertRequestTest, HashesAndSubjectsOfValidAuthorities) {
  // The expired authority sits between the valid ones, so skipping it must not end the walk.
  load({"a", "old", "b"});
  bool result = false;
  std::vector<std::string> hashes = build(CertDataSpkiSha1, nullptr, result);
  EXPECT_TRUE(result);
  ASSERT_EQ(hashes.size(), 2u);
  std::vector<std::string> seen;
  for (const std::string& h : hashes) {
    EXPECT_EQ(h.size(), 20u);
    // The newline matches the one at the end of the .sha1 files.
    seen.push_back(hex(h) + "\n");
  }
  // Both sides are sorted because the order of the hashes is not part of the check.
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> expected{pki_test::readFile(dir_ + "/a.sha1"), pki_test::readFile(dir_ + "/b.sha1")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  // With no section at all, every valid authority is taken and report 150 says so; report 152
  // names the expired one left out.
  EXPECT_NE(message(150).find(" - not defined yet, empty 'cert_trust' will be used"), std::string::npos);
  EXPECT_NE(message(152).find("CN=Old"), std::string::npos);

  messages_.clear();
  std::vector<std::string> subjects = build(CertDataSubjectDer, nullptr, result);
  ASSERT_EQ(subjects.size(), 2u);
  std::string parsed;
  for (size_t i = 0; i < subjects.size(); ++i) {
    const std::string path = dir_ + "/subject" + std::to_string(i) + ".der";
    std::ofstream(path, std::ios::binary) << subjects[i];
    int rc = -1;
    // openssl exits with an error if the bytes are not well-formed DER, and it prints string
    // values after a colon, hence the ":Alpha" form below.
    parsed += pki_test::run("openssl asn1parse -inform DER -in " + path, &rc);
    EXPECT_EQ(rc, 0);
  }
  EXPECT_NE(parsed.find(":Alpha"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find(":Test"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find(":Beta"), std::string::npos) << parsed;
  EXPECT_EQ(parsed.find(":Old"), std::string::npos) << parsed;

  // An unknown format hands over nothing but still reports the authorities.
  EXPECT_TRUE(build(7, nullptr, result).empty());
  // The result tells whether valid authorities were found, not whether the callback received data.
  EXPECT_TRUE(result);
}

TEST_F(IkeCertRequestTest, EntriesAndReports) {
  CertSearchPattern beta;
  beta.subject = "CN=Beta";
  beta.subjectExact = true;
  CertSearchPattern old;
  old.subject = "CN=Old";
  old.subjectExact = true;
  CertSearchPattern none;
  none.subject = "CN=Nobody";
  none.subjectExact = true;

  load({"a", "old", "b"});
  // One matching pattern is enough: none finds nothing, beta finds one authority, so one hash
  // comes out.
  CertTrustSection section{"rule1", {none, beta}};
  bool result = false;
  EXPECT_EQ(build(CertDataSpkiSha1, &section, result).size(), 1u);
  EXPECT_TRUE(result);
  EXPECT_NE(message(150).find("'rule1'"), std::string::npos);
  // Both numbers count from 1: the first authority listed, found by the second pattern.
  EXPECT_NE(message(150).find("1: cert_trust[2]: \\x09CN=Beta / "), std::string::npos) << message(150);
  // Old is still in the database, but no pattern matches it, so it is not reported as expired.
  EXPECT_TRUE(message(152).empty());

  // Only an expired authority matches: no 152, the reason lists it with its dates.
  messages_.clear();
  section.certTrust = {old};
  EXPECT_TRUE(build(CertDataSpkiSha1, &section, result).empty());
  EXPECT_FALSE(result);
  EXPECT_TRUE(message(152).empty());
  EXPECT_NE(message(151).find("Not currently valid Trusted Certificates matching to LSP rule were found:"),
            std::string::npos)
      << message(151);
  // The section now has a single pattern, so the index is 1.
  EXPECT_NE(message(151).find("cert_trust[1]: \\x09CN=Old / "), std::string::npos);
  EXPECT_NE(message(151).find(",\\x09 Valid from: "), std::string::npos);

  messages_.clear();
  section.certTrust = {none};
  EXPECT_TRUE(build(CertDataSpkiSha1, &section, result).empty());
  // Nothing matches here, valid or expired, so report 151 gives a different reason than for the
  // expired match above.
  EXPECT_NE(message(151).find("No Trusted Certificates matching to LSP rule were found"), std::string::npos);

  messages_.clear();
  // A section without patterns selects like a null one, giving both valid authorities, but the
  // report names the rule.
  CertTrustSection empty{"rule2", {}};
  EXPECT_EQ(build(CertDataSpkiSha1, &empty, result).size(), 2u);
  EXPECT_NE(message(150).find("'rule2' - 'cert_trust' is empty"), std::string::npos);

  // load() also clears the messages. The section that just gave two hashes now gives none, and the
  // reason is the empty database, not the patterns.
  load({});
  EXPECT_TRUE(build(CertDataSpkiSha1, &empty, result).empty());
  EXPECT_FALSE(result);
  EXPECT_NE(message(151).find("Trusted Certificates DB is empty"), std::string::npos);
}

}  // namespace
