// Local certificate selection over personal certificates made by the openssl command (valid-from dates set with
// faketime): first usable or asking, the choice payload and the replies, the peer's requests as
// `openssl pkey -pubin -outform DER | sha1sum` of the CA gives them, extended key usage, identities and reports.
#include <pkistore/ike_local_select.h>

#include <pkistore/cert_chain.h>

#include "pki_fixture.h"

#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <tokenhub/wire.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iomanip>
#include <sstream>

namespace {

using namespace CM;

// Runs certificate selection against an in-memory token whose contents each test chooses, with
// certificates that openssl makes once for the whole suite. A test calls load() to fill the fake
// token and reload the database, then select(), and examines the returned code, the certificate
// and the reports caught by the message hook. The installed asker records the offer and returns a
// prepared reply, so questions can be counted, decoded and answered. Reports and the question
// count pile up in the fixture, so a test that selects more than once clears them in between where
// it matters.
class FixedSource : public TokenObjectSource {
public:
  class Session : public TokenObjectSession {
  public:
    // A session keeps its own copy of the list, so a later load() changes what the next session
    // sees and not one already open.
    explicit Session(std::vector<TokenCertObject> certs) : certs_(std::move(certs)) {}
    void EnumCertificates(std::vector<TokenCertObject>& out) override { out = certs_; }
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
    t.label = "keys";
    out.push_back(t);
  }
  std::unique_ptr<TokenObjectSession> Open(const PKCS11::TokenInfo&) override {
    return std::make_unique<Session>(certs);
  }
  std::vector<TokenCertObject> certs;
};

struct Releaser {
  // unique_ptr does not call its deleter for a null pointer, so a selection without a certificate
  // can be held in the same way as one with it.
  void operator()(const X509Cert* c) const { X509Cert::Release(c); }
};
using CertPtr = std::unique_ptr<X509Cert, Releaser>;

class IkeLocalSelectTest : public ::testing::Test {
protected:
  // Runs once per suite because making keys and certificates is slow; the tests only read the
  // resulting files. A fatal assertion here returns from this function alone.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/pkilocal_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string ec = " openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256";
    int rc = -1;
    // The ee section takes its DNS name from the environment, and openssl expands that reference
    // whenever it loads the file, even for the other sections. NAME therefore needs a value before
    // the first command, hence the export of "none". Certificate a starts two days ago and b now,
    // so b has the later valid-from. Certificate old started thirty days ago and lasted two, so it
    // ended about twenty-eight days ago. Certificate web carries serverAuth as its sole extended
    // key usage.
    const std::string log = pki_test::runWithErrors(
        "cd " + dir_ +
            " && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n"
            "[ca]\\nbasicConstraints=critical,CA:true\\nkeyUsage=critical,keyCertSign,cRLSign\\n"
            "subjectKeyIdentifier=hash\\n"
            "[ee]\\nbasicConstraints=CA:false\\nkeyUsage=digitalSignature\\nsubjectAltName=DNS:$ENV::NAME.example\\n"
            "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n"
            "[web]\\nbasicConstraints=CA:false\\nextendedKeyUsage=serverAuth\\nsubjectAltName=DNS:web.example\\n' >"
            " x.cnf"
            " && export NAME=none && for c in ca ca2; do" +
            ec + " -keyout $c.key -out $c.pem -subj /CN=$c -days 30 -config x.cnf -extensions ca || exit 1; done" +
            " && NAME=a faketime -f -2d" + ec +
            " -keyout a.key -out a.pem -subj /CN=a -days 10 -CA ca.pem -CAkey ca.key -config x.cnf -extensions ee"
            " && NAME=b" +
            ec +
            " -keyout b.key -out b.pem -subj /CN=b -days 10 -CA ca2.pem -CAkey ca2.key -config x.cnf -extensions ee"
            " && NAME=old faketime -f -30d" +
            ec +
            " -keyout old.key -out old.pem -subj /CN=old -days 2 -CA ca.pem -CAkey ca.key -config x.cnf -extensions ee"
            " &&" +
            ec +
            " -keyout web.key -out web.pem -subj /CN=web -days 10 -CA ca.pem -CAkey ca.key -config x.cnf"
            " -extensions web"
            " && for f in ca ca2 a b old web; do openssl x509 -in $f.pem -outform DER -out $f.der || exit 1; done"
            " && openssl x509 -in ca.pem -pubkey -noout | openssl pkey -pubin -outform DER | sha1sum | cut -c1-40"
            " > ca.sha1",
        &rc);
    ASSERT_EQ(rc, 0) << log;
  }
  static void TearDownTestSuite() { pki_test::run("rm -rf " + dir_); }

  void SetUp() override {
    db_.SetTokenSource(&source_);
    db_.SetChangeNotifier(nullptr);
    // Reports are kept as pairs of id and finished text, in the order they are raised, for
    // message() to search.
    db_.SetMessageHook([this](TLogMessage& m) {
      std::string text;
      m.getText(text);
      messages_.push_back({m.id, text});
    });
    // Keeps the offer before overwriting it, because the payload string carries the reply back.
    // With no reply prepared it returns false, which stands for an asker that could not get an
    // answer.
    SetLocalCertAsker([this](std::string& payload) {
      ++asked_;
      offered_ = payload;
      if (!reply_) return false;
      payload = *reply_;
      return true;
    });
  }
  void TearDown() override {
    SetLocalCertAsker(nullptr);
    // This setting belongs to the process and not to the fixture. Putting it back here covers a
    // test that leaves early while it is switched off.
    ZOZIDUV::server.IKE.CERT_IGNORE_EXT_KEY_USAGE.set(true);
    db_.StopDatabase();
  }

  // Replaces the token's contents with both authorities as trusted entries (category 2) plus the
  // named personal certificates (category 1), in the order given. The messages are cleared after
  // the reload, so a test sees only what its own selections report. The question count is left
  // alone.
  void load(const std::vector<std::string>& personal) {
    source_.certs.clear();
    for (const char* ca : {"ca", "ca2"}) {
      TokenCertObject o;
      o.id = ca;
      o.value = pki_test::readFile(dir_ + "/" + ca + ".der");
      o.category = 2;
      o.trusted = true;
      source_.certs.push_back(o);
    }
    for (const std::string& n : personal) {
      TokenCertObject o;
      o.id = n;
      o.value = pki_test::readFile(dir_ + "/" + n + ".der");
      o.category = 1;
      source_.certs.push_back(o);
    }
    db_.ReloadAll();
    messages_.clear();
  }

  // The subjects offered in a choice payload, in its order.
  std::vector<std::string> offeredSubjects() const {
    std::vector<std::string> out;
    CommandStreamIn in(offered_);
    const uint32_t n = in.readU32();
    for (uint32_t i = 0; i < n; ++i) {
      CertInfo info;
      ReadCertInfoWire(in, info);
      out.push_back(info.subject);
    }
    EXPECT_EQ(in.readU32(), n);
    for (uint32_t i = 0; i < n; ++i) {
      PKCS11::TokenInfo token;
      PKCS11::ReadWire(in, token);
      EXPECT_EQ(token.label, "keys");
    }
    return out;
  }

  // A reply choosing the certificate with the subject among the offered ones.
  std::string choose(const std::string& subject) const {
    CommandStreamIn in(offered_);
    const uint32_t n = in.readU32();
    for (uint32_t i = 0; i < n; ++i) {
      CertInfo info;
      ReadCertInfoWire(in, info);
      if (info.subject == subject) {
        std::string reply;
        CommandStreamOut out(reply);
        out.writeU8(1);
        WriteCertInfoWire(out, info);
        return reply;
      }
    }
    return "";
  }

  // Defaults stand for the plainest case: no peer requests, no excluded subject, no identity to
  // fill in, and a section named rule1 without identities or handle. The caller takes over the
  // returned certificate and has to release it.
  LocalSelection select(uint32_t mode, const CertRequestFilter* requests = nullptr,
                        const std::string* excluded = nullptr, PeerIdentity* id = nullptr,
                        const LocalAuthSection* section = nullptr) {
    const LocalAuthSection plain{"rule1", 0, {}, {}, false, nullptr};
    return IkeSelectLocalCertificate(id, section ? *section : plain, mode, excluded, requests, DefaultLogIdent(), db_);
  }

  // Returns the first message with the id, not the latest, so a test looking for a later report
  // has to clear messages_ first. An id that was never reported gives an empty string.
  std::string message(uint16_t id) const {
    for (const auto& m : messages_) {
      if (m.first == id) return m.second;
    }
    return "";
  }

  static std::string dir_;
  FixedSource source_;
  CertDatabase db_;
  std::vector<std::pair<uint16_t, std::string>> messages_;
  int asked_ = 0;
  std::string offered_;
  std::optional<std::string> reply_;
};
std::string IkeLocalSelectTest::dir_;

// Both certificates are usable, yet this mode takes CN=a without a question, although the asking
// mode puts CN=b first.
TEST_F(IkeLocalSelectTest, FirstUsableWithoutAsking) {
  load({"a", "b"});
  LocalSelection r = select(SelectFirst);
  CertPtr hold(r.cert);
  EXPECT_EQ(r.code, LocalSelected);
  ASSERT_NE(r.cert, nullptr);
  EXPECT_EQ(r.cert->info.subject, "CN=a");
  EXPECT_EQ(asked_, 0);
  EXPECT_NE(message(143).find("'rule1' - 'cert_local' is empty"), std::string::npos) << message(143);
}

TEST_F(IkeLocalSelectTest, AskingAndItsReplies) {
  load({"a", "b"});
  struct Case {
    const char* what;
    std::optional<std::string> reply;  // "a": choose CN=a
    uint32_t code;
    const char* subject;
  };
  // The byte strings need their explicit lengths, since a zero byte would otherwise end them: the
  // cancel reply would be empty. A reply starting with 0 is a refusal, and one starting with 1
  // must go on with a full certificate, which the two bytes of the short case are not. In each
  // case other than the choice, the first offered certificate CN=b comes back with a code that
  // says why it was not chosen.
  const Case cases[] = {
      {"choice", std::string("a"), LocalSelected, "CN=a"},
      {"cancel", std::string("\x00", 1), LocalCancelled, "CN=b"},
      {"short", std::string("\x01\x00\x00", 3), LocalAskFailed, "CN=b"},
      {"silence", std::nullopt, LocalAskFailed, "CN=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asked_ = 0;
    messages_.clear();
    // A valid reply has to contain the certificate as it was offered, so one selection runs first
    // only to record the offer. It is answered with a cancel, and its certificate is released by
    // hand because nothing holds it.
    if (c.reply && *c.reply == "a") {
      // Learn the offer first, then answer it.
      reply_ = std::string("\x00", 1);
      LocalSelection first = select(SelectAll);
      X509Cert::Release(first.cert);
      reply_ = choose("CN=a");
    } else {
      reply_ = c.reply;
    }
    // The rehearsal above was counted too, so the count starts again for the selection under test.
    asked_ = 0;
    LocalSelection r = select(SelectAll);
    CertPtr hold(r.cert);
    EXPECT_EQ(asked_, 1);
    // The later valid-from is offered first.
    EXPECT_EQ(offeredSubjects(), (std::vector<std::string>{"CN=b", "CN=a"}));
    EXPECT_EQ(r.code, c.code);
    ASSERT_NE(r.cert, nullptr);
    EXPECT_EQ(r.cert->info.subject, c.subject);
    if (c.code != LocalSelected) {
      EXPECT_FALSE(message(144).empty());
    }
  }
}

// Compares the hash handed over by the selection with the line that sha1sum and cut wrote, newline
// included. Each byte gives exactly two digits, so 05 stays "05" and does not shrink to "5".
bool acceptsHex(const std::string& data, void* context) {
  std::ostringstream s;
  for (unsigned char ch : data) s << std::hex << std::setw(2) << std::setfill('0') << int(ch);
  return s.str() + "\n" == *static_cast<const std::string*>(context);
}

TEST_F(IkeLocalSelectTest, CertificateRequests) {
  load({"a", "b"});
  const std::string caHash = pki_test::readFile(dir_ + "/ca.sha1");
  // The context is a void pointer, hence the const_cast; the callback only reads the string.
  CertRequestFilter requests{1, &acceptsHex, const_cast<std::string*>(&caHash)};
  LocalSelection r = select(SelectAll, &requests);
  CertPtr hold(r.cert);
  EXPECT_EQ(r.code, LocalSelected);
  ASSERT_NE(r.cert, nullptr);
  EXPECT_EQ(r.cert->info.subject, "CN=a");
  // Only CN=a lies under the requested authority, so the asking mode is left with one candidate
  // and puts no question.
  EXPECT_EQ(asked_, 0);
  EXPECT_EQ(message(143).find("(Not matched to CR)"), std::string::npos);

  // Only a certificate outside the requested authorities: taken, and the report says so.
  const std::string other = "nothing\n";
  CertRequestFilter unmatched{1, &acceptsHex, const_cast<std::string*>(&other)};
  // Excluding CN=a leaves CN=b alone, and the filter accepts no hash. The result shows that a
  // request narrows the choice but does not forbid a certificate when nothing matches it.
  const std::string excluded = "CN=a";
  messages_.clear();
  LocalSelection r2 = select(SelectAll, &unmatched, &excluded);
  CertPtr hold2(r2.cert);
  EXPECT_EQ(r2.code, LocalSelected);
  ASSERT_NE(r2.cert, nullptr);
  EXPECT_EQ(r2.cert->info.subject, "CN=b");
  EXPECT_NE(message(143).find("CN=b / "), std::string::npos);
  EXPECT_NE(message(143).find(" (Not matched to CR)"), std::string::npos) << message(143);
  EXPECT_NE(message(143).find(", exclude subject name: CN=a"), std::string::npos);
}

// With one candidate the code describes that certificate's own state, and an unusable one is still
// returned so that the caller can name it.
TEST_F(IkeLocalSelectTest, SingleCandidatesGiveTheirStatus) {
  load({"old"});
  LocalSelection r = select(SelectFirst);
  CertPtr hold(r.cert);
  EXPECT_EQ(r.code, LocalExpired);
  ASSERT_NE(r.cert, nullptr);
  std::string date;
  LocalSelection::GetInfo(r, &date);
  // Nineteen characters make a full date and time: ten for the date, a space and eight for the
  // time. The same text must then appear in the report.
  EXPECT_EQ(date.size(), 19u) << date;
  EXPECT_NE(message(144).find("Not valid after: " + date), std::string::npos) << message(144);

  load({"web"});
  ZOZIDUV::server.IKE.CERT_IGNORE_EXT_KEY_USAGE.set(false);  // on by default
  LocalSelection w = select(SelectFirst);
  CertPtr holdW(w.cert);
  EXPECT_EQ(w.code, LocalNoIkeUsage);
  EXPECT_NE(message(144).find("Missing IKE/IPsec Extended Key Usage"), std::string::npos);
  // The same certificate passes once the setting is back on, so the earlier refusal came from the
  // extended key usage alone.
  ZOZIDUV::server.IKE.CERT_IGNORE_EXT_KEY_USAGE.set(true);
  LocalSelection w2 = select(SelectFirst);
  CertPtr holdW2(w2.cert);
  EXPECT_EQ(w2.code, LocalSelected);

  load({});
  LocalSelection none = select(SelectFirst);
  EXPECT_EQ(none.code, LocalNothing);
  EXPECT_EQ(none.cert, nullptr);
}

TEST_F(IkeLocalSelectTest, IdentitiesAndHandle) {
  load({"a", "b"});
  LocalAuthSection section{"rule2", 0, {PeerIdentity{1, false, "b.example", ""}}, {}, false, nullptr};
  // The identity goes in as type 3 with no value and comes back as the section's DNS name: the
  // selection writes to it as well as reading the section.
  PeerIdentity id{3, false, "", ""};
  LocalSelection r = select(SelectFirst, nullptr, nullptr, &id, &section);
  CertPtr hold(r.cert);
  ASSERT_NE(r.cert, nullptr);
  EXPECT_EQ(r.cert->info.subject, "CN=b");
  EXPECT_EQ(id.type, 1u);
  EXPECT_EQ(id.value, "b.example");
  EXPECT_NE(message(143).find("DNS - alt-subject from certificate: b.example"), std::string::npos) << message(143);

  // The address is four raw bytes, C0 A8 00 01, which the report prints as 192.168.0.1. The length
  // is given because the third byte is zero. With noMapIdLocal set, the identity is reported as
  // explicit, not as taken from a certificate.
  section.idLocal = {PeerIdentity{0, false, std::string("\xC0\xA8\x00\x01", 4), ""}, PeerIdentity{1, true, "", ""}};
  section.noMapIdLocal = true;
  messages_.clear();
  LocalSelection e = select(SelectFirst, nullptr, nullptr, &id, &section);
  CertPtr holdE(e.cert);
  EXPECT_NE(message(143).find("[1] IP: 192.168.0.1 (explicit - 'no_map_id_local' is set in LSP rule)"),
            std::string::npos)
      << message(143);
  // A configured name must not be able to break the report into lines of its own. The backslash
  // comes out as \x5C and the line feed as the two characters \n.
  section.idLocal = {PeerIdentity{1, false, "gw\\\n\t\tforged", ""}};
  messages_.clear();
  LocalSelection forged = select(SelectFirst, nullptr, nullptr, &id, &section);
  CertPtr holdForged(forged.cert);
  EXPECT_NE(message(143).find("DNS: gw\\x5C\\n"), std::string::npos) << message(143);

  // The section's handle: used when it is still a personal certificate, code 0 otherwise.
  std::vector<X509Cert*> bs;
  GetLocalCertificatesBySubject(bs, "CN=b", db_);
  ASSERT_EQ(bs.size(), 1u);
  EXPECT_TRUE(IsValidLocalCertificateHandle(bs[0], db_));
  LocalAuthSection withHandle{"rule3", 0, {}, {}, false, bs[0]};
  LocalSelection h = select(SelectHandleFirst, nullptr, nullptr, nullptr, &withHandle);
  CertPtr holdH(h.cert);
  EXPECT_EQ(h.cert, bs[0]);
  // Reloading without CN=b turns the handle stale while the section still carries it.
  load({"a"});
  LocalSelection gone = select(SelectHandleFirst, nullptr, nullptr, nullptr, &withHandle);
  EXPECT_EQ(gone.code, LocalHandleUnknown);
  EXPECT_FALSE(IsValidLocalCertificateHandle(bs[0], db_));
  ReleaseCerts(bs);
}

// The expired certificate is counted but not used, which gives 2/3. The two usable ones both have
// P-256 keys, so they add up to one algorithm and not two. With only the expired one left the list
// stays empty and a different report is raised.
TEST_F(IkeLocalSelectTest, ProposalAlgorithms) {
  load({"a", "b", "old"});
  std::vector<pki_alg_t> algs;
  const LocalAuthSection section{"rule1", 0, {}, {}, false, nullptr};
  IkeSelectLocalCertificateAlgs(&algs, section, DefaultLogIdent(), db_);
  ASSERT_EQ(algs.size(), 1u);
  EXPECT_NE(message(146).find("Used certificates: 2/3"), std::string::npos) << message(146);
  load({"old"});
  algs.clear();
  IkeSelectLocalCertificateAlgs(&algs, section, DefaultLogIdent(), db_);
  EXPECT_TRUE(algs.empty());
  EXPECT_FALSE(message(147).empty());
}

}  // namespace

namespace {

// Without a front end of the console user to ask, the default asker fails at once: several usable certificates give
// status 6 with the first offered one.
TEST_F(IkeLocalSelectTest, DefaultAskerWithoutConsoleFrontEnd) {
  load({"a", "b"});
  SetLocalCertAsker(nullptr);
  // Covers both ways of having nobody to ask: no console user at all, and a console user for whom
  // no front end is running. Each must fail well within the ten seconds instead of waiting for an
  // answer; the steady clock keeps changes of the system time out of the measurement.
  for (const std::optional<uid_t> uid : {std::optional<uid_t>(), std::optional<uid_t>(54321)}) {
    SetConsoleUserSource([uid] { return uid; });
    const auto start = std::chrono::steady_clock::now();
    LocalSelection r = select(SelectAll);
    CertPtr hold(r.cert);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.code, LocalAskFailed);
    ASSERT_NE(r.cert, nullptr);
    EXPECT_EQ(r.cert->info.subject, "CN=b");
    EXPECT_NE(message(144).find("multiple matches, but failed to send notification to choose one"), std::string::npos);
  }
  SetConsoleUserSource(nullptr);
}

}  // namespace
