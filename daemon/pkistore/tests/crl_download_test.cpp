// CRL downloads from a local `python3 -m http.server`: accepted, revoked, malformed, forged, oversized, outdated and
// partial (delta, scoped, unknown critical) CRLs, the cache, refused schemes, the completion of host-less points and
// the LDAP text reader.
#include <pkistore/crl_download.h>

#include "pki_fixture.h"

#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>
#include <vt_test/python.h>
#include <vt_test/depth.h>
#include <vt_test/shell_child.h>
#include <vt_test/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace {

using namespace CM;

// "http://127.0.0.1:1/a", a backslash, a line feed and "Initiated by: root", in hexadecimal.
constexpr char kEvilPointHex[] = "687474703a2f2f3132372e302e302e313a312f615c0a496e697469617465642062793a20726f6f74";

struct Releaser {
  void operator()(const X509Cert* c) const { X509Cert::Release(c); }
};
using CertPtr = std::unique_ptr<X509Cert, Releaser>;

// A loopback listener whose port is set in port; -1 when it could not be made.
int listenOnLoopback(int flags, int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class CrlDownloadTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/pkidl_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string& d = dir_;
    mkdir((d + "/www").c_str(), 0700);
    StartServer();
    ASSERT_GT(port_, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/";
    // Points of a host that takes connections and never answers: quiet_ never accepts them (the kernel completes
    // the handshakes), mute_ is accepted by the test that counts them.
    int quietPort = 0, mutePort = 0;
    quiet_ = listenOnLoopback(0, quietPort);
    mute_ = listenOnLoopback(SOCK_NONBLOCK, mutePort);
    ASSERT_GE(quiet_, 0);
    ASSERT_GE(mute_, 0);
    const std::string quiet = "http://127.0.0.1:" + std::to_string(quietPort) + "/";
    const std::string mute = "http://127.0.0.1:" + std::to_string(mutePort) + "/";
    int rc = -1;
    pki_test::run(
        "cd " + d +
            " && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n"
            "[ca]\\nbasicConstraints=critical,CA:true\\nkeyUsage=keyCertSign,cRLSign\\n"
            "[ca_conf]\\ndefault_ca=D\\n[D]\\ndir=" +
            d +
            "\\ndatabase=$dir/index.txt\\ncrlnumber=$dir/crlnumber\\ndefault_md=sha256\\ndefault_crl_days=7\\n"
            // CRLs that answer for part of the certificates only.
            "[delta]\\n2.5.29.27=critical,ASN1:INTEGER:1\\n[crit]\\n1.2.3.4=critical,ASN1:NULL\\n"
            "[caonly]\\nissuingDistributionPoint=critical,@caidp\\n[caidp]\\nonlyCA=TRUE\\n"
            "[useronly]\\nissuingDistributionPoint=critical,@useridp\\n[useridp]\\nonlyuser=TRUE\\n"
            // The CRL of one partition: the certificates naming parta.der.
            "[parta]\\nissuingDistributionPoint=critical,@pointa\\n[pointa]\\nfullname=URI:" +
            base +
            "parta.der\\n"
            // A second CA's database.
            "[B]\\ndir=" +
            d +
            "/B\\ndatabase=$dir/index.txt\\ncrlnumber=$dir/crlnumber\\ndefault_md=sha256\\ndefault_crl_days=7\\n"
            // The database of the CA renamed with its key.
            "[R]\\ndir=" +
            d +
            "/R\\ndatabase=$dir/index.txt\\ncrlnumber=$dir/crlnumber\\ndefault_md=sha256\\ndefault_crl_days=7\\n"
            // A point whose URI holds a backslash and a line feed and then what looks like a line of a record.
            "[evil]\\nbasicConstraints=CA:FALSE\\n2.5.29.31=DER:3030302ea02ca02a8628" +
            kEvilPointHex +
            "\\n' > "
            "x.cnf" +
            " && for n in crl.der garbage forged.der big.bin missing old.der delta.der crit.der caonly.der"
            " useronly.der shared.crl parta.der partb.der renamed.der; do"
            " printf \"[ee]\\nbasicConstraints=CA:FALSE\\ncrlDistributionPoints=URI:" +
            base +
            "$n\\n\" > $n.ext || exit 1; done"
            " && printf '[ee]\\ncrlDistributionPoints=URI:" +
            quiet + "a.crl,URI:" + quiet + "b.crl,URI:" + quiet +
            "c.crl\\n' > stall.ext"
            " && printf '[ee]\\ncrlDistributionPoints=URI:" +
            mute +
            "busy.crl\\n' > busy.ext"
            " && cp crl.der.ext revoked.ext && touch index.txt && echo 01 > crlnumber"
            // A certificate naming partb.der first, then parta.der.
            " && printf '[ee]\\ncrlDistributionPoints=URI:" +
            base + "partb.der,URI:" + base +
            "parta.der\\n' > partab.ext"
            " && printf '[subca]\\nbasicConstraints=critical,CA:true\\nkeyUsage=keyCertSign,cRLSign\\n"
            "crlDistributionPoints=URI:" +
            base +
            "useronly.der\\n' > subca.ext"
            " && openssl req -x509 -nodes -newkey rsa:1024 -keyout ca.key -out ca.pem -subj /CN=CA -days 30"
            " -config x.cnf -extensions ca"
            " && openssl req -x509 -nodes -newkey rsa:1024 -keyout other.key -out other.pem -subj /CN=CA -days 30"
            " -config x.cnf -extensions ca"
            " && for n in crl.der revoked garbage forged.der big.bin missing old.der delta.der crit.der caonly.der"
            " useronly.der parta.der partb.der partab renamed.der stall busy; do"
            " openssl req -x509 -nodes -newkey rsa:1024"
            " -keyout $n.key -out $n.pem -subj /CN=$n -days 10 -CA ca.pem -CAkey ca.key -config $n.ext"
            " -extensions ee || exit 1; done"
            " && openssl req -x509 -nodes -newkey rsa:1024 -keyout subca.key -out subca.pem -subj /CN=SubCA -days 10"
            " -CA ca.pem -CAkey ca.key -config subca.ext -extensions subca"
            // The delta made before the revocations, which the base CRL lists and the delta does not.
            " && openssl ca -config x.cnf -name D -cert ca.pem -keyfile ca.key -gencrl -crlexts delta -out delta.pem"
            " && for n in revoked delta.der; do openssl ca -config x.cnf -name D"
            " -cert ca.pem -keyfile ca.key -revoke $n.pem -crl_reason keyCompromise || exit 1; done"
            " && for n in crit caonly useronly; do openssl ca -config x.cnf -name D -cert ca.pem -keyfile ca.key"
            " -gencrl -crlexts $n -out $n.pem && openssl crl -in $n.pem -outform DER -out www/$n.der || exit 1; done"
            " && openssl crl -in delta.pem -outform DER -out www/delta.der"
            // Partition a's CRL, also served at partb.der as a man in the middle would.
            " && openssl ca -config x.cnf -name D -cert ca.pem -keyfile ca.key -gencrl -crlexts parta -out parta.pem"
            " && openssl crl -in parta.pem -outform DER -out www/parta.der && cp www/parta.der www/partb.der"
            // The CA's key under another name, whose (empty) CRL is served at renamed.der.
            " && mkdir R && touch R/index.txt && echo 01 > R/crlnumber"
            " && openssl req -x509 -new -key ca.key -out renamed.pem -subj /CN=Renamed -days 30 -config x.cnf"
            " -extensions ca && openssl ca -config x.cnf -name R -cert renamed.pem -keyfile ca.key -gencrl"
            " -out renamed.crl.pem && openssl crl -in renamed.crl.pem -outform DER -out www/renamed.der"
            " && openssl ca -config x.cnf -name D -cert ca.pem -keyfile ca.key -gencrl -out crl.pem"
            " && openssl crl -in crl.pem -outform DER -out www/crl.der"
            // Two CAs whose certificates name the same point: CA-B revokes X; CA-B2 has CA-B's name and another key.
            " && mkdir B && touch B/index.txt && echo 01 > B/crlnumber"
            " && for n in cab cab2; do openssl req -x509 -nodes -newkey rsa:1024 -keyout $n.key -out $n.pem"
            " -subj /CN=CA-B -days 30 -config x.cnf -extensions ca || exit 1; done"
            " && for n in p:ca x:cab y:cab2; do openssl req -x509 -nodes -newkey rsa:1024 -keyout shared${n%:*}.key"
            " -out shared${n%:*}.pem -subj /CN=shared${n%:*} -days 10 -CA ${n#*:}.pem -CAkey ${n#*:}.key"
            " -config shared.crl.ext -extensions ee || exit 1; done"
            " && openssl ca -config x.cnf -name B -cert cab.pem -keyfile cab.key -revoke sharedx.pem"
            " && openssl ca -config x.cnf -name B -cert cab.pem -keyfile cab.key -gencrl -out crlb.pem"
            " && openssl crl -in crlb.pem -outform DER -out crlb.der"
            " && openssl ca -config x.cnf -name D -cert cab2.pem -keyfile cab2.key -gencrl -out crlb2.pem"
            " && openssl crl -in crlb2.pem -outform DER -out crlb2.der"
            " && openssl req -x509 -nodes -newkey rsa:1024 -keyout evil.key -out evil.pem -subj /CN=evil -days 10"
            " -CA ca.pem -CAkey ca.key -config x.cnf -extensions evil"
            " && openssl ca -config x.cnf -name D -cert other.pem -keyfile other.key -gencrl -out forged.pem"
            " && openssl crl -in forged.pem -outform DER -out www/forged.der"
            // Validly signed, but its next update has passed.
            " && openssl ca -config x.cnf -name D -cert ca.pem -keyfile ca.key -gencrl -crl_lastupdate 20200101000000Z"
            " -crl_nextupdate 20200102000000Z -out old.pem"
            " && openssl crl -in old.pem -outform DER -out www/old.der"
            " && echo 'not a CRL' > www/garbage && head -c 68157440 /dev/zero > www/big.bin",
        &rc);
    ASSERT_EQ(rc, 0);
  }
  static void TearDownTestSuite() {
    StopServer();
    for (int* fd : {&quiet_, &mute_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    CacheClear();
    pki_test::run("rm -rf " + dir_);
  }

  static void StartServer() {
    const std::string portFile = dir_ + "/port";
    port_ = 0;  // a repeated run starts another server
    server_ = fork();
    if (server_ == 0) {
      const std::string log = dir_ + "/requests.log";
      freopen(log.c_str(), "a", stderr);
      const std::string script =
          "import http.server,functools,signal,sys\n"
          "signal.alarm(300)\n"  // ends it should the test program die before stopping it
          "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
          "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),h)\n"
          "open(sys.argv[2],'w').write(str(s.server_address[1]))\n"
          "s.serve_forever()\n";
      const std::string www = dir_ + "/www";
      const std::string py = vt_test::python();
      execl(py.c_str(), py.c_str(), "-c", script.c_str(), www.c_str(), portFile.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      std::ifstream in(portFile);
      in >> port_;
    }
  }
  static void StopServer() {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
      server_ = -1;
    }
  }
  static int requests() {
    std::ifstream in(dir_ + "/requests.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("\"GET ") != std::string::npos;
    return n;
  }

  void SetUp() override {
    db_.SetChangeNotifier(nullptr);
    InstallCrlDownloads(db_);
    CacheClear();
  }
  void TearDown() override {
    CrlSourcesInstance() = CrlSources{};
    CacheClear();
    db_.StopDatabase();
  }

  // The texts of the failed-download records (157) go to `failed` until the hook is set again.
  void collectDownloadFailures(std::vector<std::string>& failed) {
    db_.SetMessageHook([&failed](TLogMessage& m) {
      if (m.id != 157) return;
      std::string text;
      m.getText(text);
      failed.push_back(text);
    });
  }

  static CertPtr cert(const std::string& name) {
    return CertPtr(new X509Cert(CertEngine_ParseCert(pki_test::readFile(dir_ + "/" + name + ".pem")), nullptr));
  }

  static std::string dir_;
  static pid_t server_;
  static int port_;
  static int quiet_;
  static int mute_;
  CertDatabase db_;
};
std::string CrlDownloadTest::dir_;
pid_t CrlDownloadTest::server_ = -1;
int CrlDownloadTest::port_ = 0;
int CrlDownloadTest::quiet_ = -1;
int CrlDownloadTest::mute_ = -1;

TEST_F(CrlDownloadTest, CompletesHostlessPoints) {
  struct Case {
    const char* cdp;
    const char* server;
    const char* url;
    bool completed;
  } cases[] = {
      {"LDAP:///cn=CA,o=Test?certificateRevocationList", "ldap://dir.example:389",
       "ldap://dir.example:389/cn=CA,o=Test?certificateRevocationList", true},
      {"ldap://host/cn=CA", "ldap://dir.example", "ldap://host/cn=CA", false},
      {"http:///ca.crl", "ldap://dir.example", "http:///ca.crl", false},
      {"http:///ca.crl", "", "http:///ca.crl", false},
      {"ht", "http://x", "ht", false},
      {"http://", "http://x", "http://", false},
      {"http:///", "http://x", "http://x/", true},
      {"http:///a", "ab", "http:///a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cdp);
    bool completed = !c.completed;
    EXPECT_EQ(CompleteCdpUrl(c.cdp, c.server, &completed), c.url);
    EXPECT_EQ(completed, c.completed);
  }
}

TEST_F(CrlDownloadTest, ReadsTheFirstCrlValueOfAnLdapAnswer) {
  std::string der = pki_test::readFile(dir_ + "/www/crl.der");
  std::string b64 = pki_test::run("openssl base64 -A -in " + dir_ + "/www/crl.der");
  std::string rawWithNewline = std::string("\x30\x05\x0a\x0a\x01\x02\x03", 7);
  struct Case {
    const char* what;
    std::string text;
    bool found;
    std::string value;
  } cases[] = {
      {"base64 with ;binary", "DN: cn=CA\n\tcertificateRevocationList;binary:: " + b64 + "\n\n", true, der},
      {"base64 without option", "DN: cn=CA\n\tcn: CA\n\tCertificateRevocationList:: " + b64 + "\n\n", true, der},
      {"raw DER holding line feeds", "DN: cn=CA\n\tcertificateRevocationList;binary: " + rawWithNewline + "\n\n", true,
       rawWithNewline},
      {"two values", "DN: cn=CA\n\tcertificateRevocationList: first\n\tcertificateRevocationList: second\n", true,
       "first"},
      {"no such attribute", "DN: cn=CA\n\tcn: CA\n\n", false, ""},
      {"empty", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    EXPECT_EQ(ExtractLdapCrl(c.text, out), c.found);
    if (c.found) {
      EXPECT_EQ(out, c.value);
    }
  }
}

TEST_F(CrlDownloadTest, MutatedAnswersAndPointsNeverFault) {
  const std::string der = pki_test::readFile(dir_ + "/www/crl.der");
  const std::string b64 = pki_test::run("openssl base64 -A -in " + dir_ + "/www/crl.der");
  const std::string seeds[] = {"DN: cn=CA\n\tcertificateRevocationList;binary:: " + b64 + "\n\n",
                               "DN: cn=CA\n\tcertificateRevocationList: " + der + "\n\n"};
  std::mt19937 rng(37);
  const size_t n = vt_test::cases(20000);
  for (size_t i = 0; i < n; ++i) {
    std::string text = seeds[i % 2];
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text[at] = char(rng());
          break;
        case 1:
          text.erase(at, 1 + rng() % 8);
          break;
        default:
          text.insert(at, 1, "\t\n:; "[rng() % 5]);
      }
    }
    std::string out;
    if (ExtractLdapCrl(text, out)) {
      ASSERT_FALSE(out.empty());
      ASSERT_LE(out.size(), text.size());
    }
    bool completed = false;
    const std::string cdp = text.substr(0, text.size() / 3);
    const std::string url = CompleteCdpUrl(cdp, text.substr(text.size() / 3, 12), &completed);
    ASSERT_TRUE(completed || url == cdp);
  }
}

TEST_F(CrlDownloadTest, RefusesOtherSchemesAndOversizedBodies) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/";
  for (const std::string& url : {"file://" + dir_ + "/www/crl.der", std::string("dict://127.0.0.1:1/x"),
                                 std::string("gopher://127.0.0.1:1/x"), base + "big.bin"}) {
    SCOPED_TRACE(url);
    std::string out, type;
    EXPECT_FALSE(DownloadCrl(url.c_str(), out, type, 5));
    EXPECT_LE(out.size(), kMaxCrlDownload);
  }
  std::string out, type;
  EXPECT_TRUE(DownloadCrl((base + "crl.der").c_str(), out, type, 5));
  EXPECT_EQ(out, pki_test::readFile(dir_ + "/www/crl.der"));
  EXPECT_FALSE(type.empty());
}

// An outdated CRL that the server still serves unchanged: each check downloads it again and keeps the cached object,
// whose references stay the cache's and the test's own.
TEST_F(CrlDownloadTest, UnchangedDownloadKeepsTheCachedCrl) {
  CertPtr ca = cert("ca");
  CertPtr leaf = cert("old.der");
  std::vector<X509Cert*> chain{leaf.get(), ca.get()};
  std::string reason;
  const int before = requests();
  ASSERT_TRUE(CheckChainRevocation(db_, chain, CRL_ENABLE_SOFT, "", nullptr, reason, DefaultLogIdent()));
  X509Crl* held = CacheFind(*leaf, "");
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(IsCrlOutdated(*held));
  ASSERT_EQ(held->RefCount(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(CheckChainRevocation(db_, chain, CRL_ENABLE_SOFT, "", nullptr, reason, DefaultLogIdent()));
    ASSERT_EQ(held->RefCount(), 2u);
  }
  // Mode 1 takes the outdated CRL for a revocation.
  reason.clear();
  EXPECT_FALSE(CheckChainRevocation(db_, chain, CRL_ENABLE, "", nullptr, reason, DefaultLogIdent()));
  EXPECT_EQ(reason, "Revoked certificate(s) present in chain");
  ASSERT_EQ(held->RefCount(), 2u);
  EXPECT_EQ(requests(), before + 4);
  X509Crl* cached = CacheFind(*leaf, "");
  EXPECT_EQ(cached, held);
  X509Crl::Release(cached);
  EXPECT_EQ(CacheSize(), 1u);
  CacheClear();
  EXPECT_EQ(held->RefCount(), 1u);
  X509Crl::Release(held);
}

// Certificates of two CAs name the same point, whose server changes what it serves: a CRL cached under the point
// for one CA never answers for a certificate of the other, nor does one under the issuer's name by another key.
// It comes before ChecksAgainstDownloadedCrls, which stops the server.
TEST_F(CrlDownloadTest, ACachedCrlAnswersOnlyForItsIssuer) {
  struct Step {
    const char* what;
    const char* served;  // what the point serves from now on
    const char* leaf;
    const char* issuer;
    bool clearFirst;
    bool ok;
  } steps[] = {
      {"CA-B's CRL revokes X", "crlb.der", "sharedx", "cab", false, false},
      {"CA-A's CRL clears P and is cached", "www/crl.der", "sharedp", "ca", true, true},
      {"CA-A's cached CRL does not answer for X", "crlb.der", "sharedx", "cab", false, false},
      {"a CRL under CA-B's name by another key clears Y and is cached", "crlb2.der", "sharedy", "cab2", true, true},
      {"that cached CRL does not answer for X", "crlb.der", "sharedx", "cab", false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.clearFirst) CacheClear();
    std::filesystem::copy_file(dir_ + "/" + step.served, dir_ + "/www/shared.crl",
                               std::filesystem::copy_options::overwrite_existing);
    CertPtr leaf = cert(step.leaf);
    CertPtr issuer = cert(step.issuer);
    std::vector<X509Cert*> chain{leaf.get(), issuer.get()};
    std::string reason;
    EXPECT_EQ(CheckChainRevocation(db_, chain, CRL_ENABLE, "", nullptr, reason, DefaultLogIdent()), step.ok);
    EXPECT_EQ(reason, step.ok ? "" : "Revoked certificate(s) present in chain");
    EXPECT_EQ(CacheSize(), 1u);
  }
  std::filesystem::remove(dir_ + "/www/shared.crl");
}

// A CRL whose issuing distribution point names one point answers only for the certificates that name it: not when
// another point serves it, nor from the cache under another point. It comes before ChecksAgainstDownloadedCrls,
// which stops the server.
TEST_F(CrlDownloadTest, APartitionedCrlAnswersOnlyForItsPoint) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/";
  CertPtr ca = cert("ca");
  CertPtr a = cert("parta.der");
  CertPtr b = cert("partb.der");
  CertPtr ab = cert("partab");
  std::vector<std::string> failed;
  collectDownloadFailures(failed);
  auto check = [&](const CertPtr& leaf) {
    std::vector<X509Cert*> chain{leaf.get(), ca.get()};
    std::string reason;
    return CheckChainRevocation(db_, chain, CRL_ENABLE, "", nullptr, reason, DefaultLogIdent());
  };
  EXPECT_TRUE(check(a));
  EXPECT_EQ(CacheSize(), 1u);
  CacheClear();

  EXPECT_FALSE(check(b));
  EXPECT_EQ(CacheSize(), 0u);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("1: CRL not usable: another distribution point - " + base + "partb.der"), std::string::npos)
      << failed[0];

  // Taken at partb.der for a certificate that also names parta.der, and cached under partb.der.
  EXPECT_TRUE(check(ab));
  X509Crl* cached = CacheFind(*b, "");
  ASSERT_NE(cached, nullptr);
  X509Crl::Release(cached);
  // The point serves nothing now: the cached CRL is all there is, and it does not answer for b.
  std::filesystem::rename(dir_ + "/www/partb.der", dir_ + "/partb.served");
  EXPECT_FALSE(check(b));
  std::filesystem::rename(dir_ + "/partb.served", dir_ + "/www/partb.der");
  db_.SetMessageHook(nullptr);
}

TEST_F(CrlDownloadTest, ChecksAgainstDownloadedCrls) {
  CertPtr ca = cert("ca");
  struct Case {
    const char* what;
    const char* leaf;
    uint32_t mode;
    bool ok;
    size_t cached;
  } cases[] = {
      {"good serial", "crl.der", CRL_ENABLE, true, 1},
      {"revoked serial", "revoked", CRL_ENABLE, false, 1},
      {"garbage", "garbage", CRL_ENABLE, false, 0},
      {"forged CRL", "forged.der", CRL_ENABLE, false, 0},
      {"forged CRL, soft", "forged.der", CRL_ENABLE_SOFT, true, 0},
      {"oversized body", "big.bin", CRL_ENABLE, false, 0},
      {"missing file", "missing", CRL_ENABLE, false, 0},
      {"delta CRL, which leaves out a revoked serial", "delta.der", CRL_ENABLE, false, 0},
      {"delta CRL, soft", "delta.der", CRL_ENABLE_SOFT, true, 0},
      {"unknown critical extension", "crit.der", CRL_ENABLE, false, 0},
      {"CRL of CA certificates only", "caonly.der", CRL_ENABLE, false, 0},
      {"CRL signed with the issuer's key under another name", "renamed.der", CRL_ENABLE, false, 0},
      // Last: the next step uses what it leaves in the cache.
      {"CRL of end-entity certificates only", "useronly.der", CRL_ENABLE, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CacheClear();
    CertPtr leaf = cert(c.leaf);
    std::vector<X509Cert*> chain{leaf.get(), ca.get()};
    std::string reason;
    EXPECT_EQ(CheckChainRevocation(db_, chain, c.mode, "", nullptr, reason, DefaultLogIdent()), c.ok);
    EXPECT_EQ(CacheSize(), c.cached);
  }

  // The cached CRL of end-entity certificates does not answer for a CA at the same point, nor does it downloaded.
  CertPtr subca = cert("subca");
  std::vector<X509Cert*> caChain{subca.get(), ca.get()};
  std::string caReason;
  EXPECT_FALSE(CheckChainRevocation(db_, caChain, CRL_ENABLE, "", nullptr, caReason, DefaultLogIdent()));
  EXPECT_EQ(CacheSize(), 1u);

  // Cached and fresh: a second check makes no request.
  CacheClear();
  CertPtr good = cert("crl.der");
  std::vector<X509Cert*> chain{good.get(), ca.get()};
  std::string reason;
  const int before = requests();
  EXPECT_TRUE(CheckChainRevocation(db_, chain, CRL_ENABLE, "", nullptr, reason, DefaultLogIdent()));
  EXPECT_TRUE(CheckChainRevocation(db_, chain, CRL_ENABLE, "", nullptr, reason, DefaultLogIdent()));
  EXPECT_EQ(requests(), before + 1);

  // A switch of CRL processing marks the cache for refresh; off empties it.
  ZOZIDUV::server.IKE.CRL_PROCESSING.set(1);
  OnIkeSettingsChanged(false);
  ZOZIDUV::server.IKE.CRL_PROCESSING.set(2);
  OnIkeSettingsChanged(false);
  X509Crl* cached = CacheFind(*good, "");
  ASSERT_NE(cached, nullptr);
  EXPECT_TRUE(cached->refresh);
  cached->refresh = false;
  OnIkeSettingsChanged(false);
  EXPECT_FALSE(cached->refresh);
  X509Crl::Release(cached);
  ZOZIDUV::server.IKE.CRL_PROCESSING.set(0);
  OnIkeSettingsChanged(false);
  EXPECT_EQ(CacheSize(), 0u);

  // The server stopped: mode 1 fails, mode 2 passes.
  StopServer();
  EXPECT_FALSE(CheckChainRevocation(db_, chain, CRL_ENABLE, "", nullptr, reason, DefaultLogIdent()));
  EXPECT_TRUE(CheckChainRevocation(db_, chain, CRL_ENABLE_SOFT, "", nullptr, reason, DefaultLogIdent()));
}

// The point a certificate names is shown escaped in the download's report: it can start no line of the record.
TEST_F(CrlDownloadTest, ThePointIsEscapedInTheReport) {
  CertPtr ca = cert("ca");
  CertPtr leaf = cert("evil");
  ASSERT_EQ(leaf->extensions.crlUrls, std::vector<std::string>{"http://127.0.0.1:1/a\\\nInitiated by: root"});
  std::vector<std::string> failed;
  collectDownloadFailures(failed);
  std::vector<X509Cert*> chain{leaf.get(), ca.get()};
  std::string reason;
  EXPECT_TRUE(CheckChainRevocation(db_, chain, CRL_ENABLE_SOFT, "", nullptr, reason, DefaultLogIdent()));
  db_.SetMessageHook(nullptr);
  ASSERT_EQ(failed.size(), 1u);
  const std::string& text = failed[0];
  EXPECT_NE(text.find("1: no data - http://127.0.0.1:1/a\\x5C\\nInitiated by: root"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nInitiated by: root"), std::string::npos) << text;
}

// A peer's certificate naming three points of a host that never answers: the check waits one timeout in all, not
// one per point, and the policy for a missing CRL decides.
TEST_F(CrlDownloadTest, OneTimeoutCoversAllThePoints) {
  CertPtr ca = cert("ca");
  CertPtr leaf = cert("stall");
  ASSERT_EQ(leaf->extensions.crlUrls.size(), 3u);
  std::vector<std::string> failed;
  collectDownloadFailures(failed);
  ZOZIDUV::server.IKE.CRL_TIMEOUT.set(2);
  std::vector<X509Cert*> chain{leaf.get(), ca.get()};
  std::string reason;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(CheckChainRevocation(db_, chain, CRL_ENABLE, "", nullptr, reason, DefaultLogIdent()));
  const double took = secondsSince(start);
  ZOZIDUV::server.IKE.CRL_TIMEOUT.set(0);
  db_.SetMessageHook(nullptr);
  EXPECT_EQ(reason, "Revoked certificate(s) present in chain");
  EXPECT_GT(took, 1.5);
  EXPECT_LT(took, 3.5);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("3: no data - http://127.0.0.1:"), std::string::npos) << failed[0];
}

// A point that failed is not tried again within the timeout: the next checks get no data at once and the policy
// decides as for a failed download.
TEST_F(CrlDownloadTest, AFailedPointIsNotTriedAgainAtOnce) {
  CertPtr ca = cert("ca");
  CertPtr leaf = cert("stall");
  ZOZIDUV::server.IKE.CRL_TIMEOUT.set(2);
  std::vector<X509Cert*> chain{leaf.get(), ca.get()};
  std::string reason;
  EXPECT_TRUE(CheckChainRevocation(db_, chain, CRL_ENABLE_SOFT, "", nullptr, reason, DefaultLogIdent()));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(CheckChainRevocation(db_, chain, CRL_ENABLE, "", nullptr, reason, DefaultLogIdent()));
  EXPECT_LT(secondsSince(start), 0.5);
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(CheckChainRevocation(db_, chain, CRL_ENABLE_SOFT, "", nullptr, reason, DefaultLogIdent()));
  EXPECT_LT(secondsSince(start), 0.5);
  ZOZIDUV::server.IKE.CRL_TIMEOUT.set(0);
}

// Two downloads from a host that takes connections and never answers are under way: a third check makes no
// connection and gets no data at once.
TEST_F(CrlDownloadTest, DownloadsBeyondTheLimitGetNoDataAtOnce) {
  CertPtr ca = cert("ca");
  CertPtr leaf = cert("busy");
  std::vector<int> accepted;
  const auto acceptAll = [&] {
    for (int fd; (fd = accept4(mute_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) accepted.push_back(fd);
  };
  std::vector<std::thread> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.emplace_back([&] { EXPECT_EQ(FetchCrlFromCdps(*leaf, *ca, "", nullptr, 2, DefaultLogIdent()), nullptr); });
  }
  EXPECT_TRUE(vt_test::waitUntil(
      [&] {
        acceptAll();
        return accepted.size() >= 2;
      },
      std::chrono::milliseconds(1500)));
  ZOZIDUV::server.IKE.CRL_TIMEOUT.set(2);
  std::vector<X509Cert*> chain{leaf.get(), ca.get()};
  std::string reason;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(CheckChainRevocation(db_, chain, CRL_ENABLE, "", nullptr, reason, DefaultLogIdent()));
  EXPECT_LT(secondsSince(start), 0.5);
  ZOZIDUV::server.IKE.CRL_TIMEOUT.set(0);
  for (std::thread& t : waiting) t.join();
  acceptAll();
  EXPECT_EQ(accepted.size(), 2u);
  for (int fd : accepted) close(fd);
}

// A private slapd holding a small CRL and one above 64 KiB as certificateRevocationList;binary.
TEST_F(CrlDownloadTest, LdapDistributionPointsOnSlapd) {
  if (access("/usr/sbin/slapd", X_OK) != 0 || system("command -v ldapadd >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "slapd and ldap-utils are not installed";
  }
  const std::string d = dir_ + "/ldap";
  // Below the kernel's ephemeral range, where no socket of another program lands by chance.
  const int port = 20000 + getpid() % 10000;
  const std::string url = "ldap://127.0.0.1:" + std::to_string(port);
  int rc = -1;
  pki_test::run("mkdir -p " + d + "/db && cd " + d + " && printf 'include /etc/ldap/schema/core.schema\nmodulepath " +
                    "/usr/lib/ldap\nmoduleload back_mdb\npidfile " + d +
                    "/slapd.pid\ndatabase mdb\nsuffix \"o=Test\"\n" +
                    "rootdn \"cn=admin,o=Test\"\nrootpw secret\ndirectory " + d + "/db\n' > slapd.conf",
                &rc);
  ASSERT_EQ(rc, 0);
  // In the foreground (-d), as the test's own child: stopped and reaped whatever the outcome.
  vt_test::ShellChild slapd("cd " + d + " && exec /usr/sbin/slapd -f slapd.conf -h " + url + "/ -d 0 > slapd.log 2>&1");
  ASSERT_TRUE(slapd.started());
  pki_test::run(
      "cd " + d + " && printf 'R\\t301231235959Z\\t240101000000Z\\t%06X\\tunknown\\t/CN=x\\n' $(seq 1048576 1051575)" +
          " > index.txt && echo 01 > crlnumber && printf '[D]\ndir=" + d +
          "\ndatabase=$dir/index.txt\ncrlnumber=$dir/crlnumber\ndefault_md=sha256\ndefault_crl_days=7\n' > ca.cnf" +
          " && openssl ca -config ca.cnf -name D -cert ../ca.pem -keyfile ../ca.key -gencrl -out big.pem 2>/dev/null" +
          " && openssl crl -in big.pem -outform DER -out big.der && openssl x509 -in ../ca.pem -outform DER -out "
          "ca.der" +
          " && printf 'dn: o=Test\nobjectClass: organization\no: Test\n\n" +
          "dn: cn=Big,o=Test\nobjectClass: applicationProcess\nobjectClass: certificationAuthority\ncn: Big\n" +
          "cACertificate;binary:< file://" + d + "/ca.der\nauthorityRevocationList;binary:< file://" + d +
          "/big.der\ncertificateRevocationList;binary:< file://" + d + "/big.der\n\n" +
          "dn: cn=Small,o=Test\nobjectClass: applicationProcess\nobjectClass: certificationAuthority\ncn: Small\n" +
          "cACertificate;binary:< file://" + d + "/ca.der\nauthorityRevocationList;binary:< file://" + dir_ +
          "/www/crl.der\ncertificateRevocationList;binary:< file://" + dir_ + "/www/crl.der\n' > a.ldif" +
          " && for i in 1 2 3 4 5 6 7 8 9 10; do timeout 5 ldapadd -o nettimeout=3 -x -H " + url +
          " -D cn=admin,o=Test -w secret -f a.ldif >/dev/null 2>&1 && break; sleep 0.3; done",
      &rc);
  ASSERT_EQ(rc, 0) << pki_test::readFile(d + "/slapd.log");
  ASSERT_GT(pki_test::readFile(d + "/big.der").size(), size_t(64 * 1024));
  struct Case {
    const char* entry;
    const char* attribute;
    std::string file;
  } cases[] = {
      {"Small", "certificateRevocationList;binary", dir_ + "/www/crl.der"},
      {"Small", "certificateRevocationList", dir_ + "/www/crl.der"},
      {"Big", "certificateRevocationList;binary", d + "/big.der"},
      {"BIG", "CERTIFICATEREVOCATIONLIST", d + "/big.der"},
  };
  for (const Case& c : cases) {
    const std::string point =
        "LDAP://127.0.0.1:" + std::to_string(port) + "/cn=" + c.entry + ",o=Test?" + c.attribute + "?base";
    SCOPED_TRACE(point);
    std::string out, type;
    EXPECT_TRUE(DownloadCrl(point.c_str(), out, type, 5));
    EXPECT_EQ(out, pki_test::readFile(c.file));
  }
  std::string out, type;
  const std::string none = url + "/cn=Nobody,o=Test?certificateRevocationList?base";
  EXPECT_FALSE(DownloadCrl(none.c_str(), out, type, 5));
  EXPECT_TRUE(out.empty());
}

}  // namespace
