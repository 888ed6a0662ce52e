// The notice mail: address lists, the composed message read back by Python's email package, and delivery to an
// aiosmtpd sink over SMTPS with a test CA, refused for an untrusted server and never authenticating in clear.
#include <pkistore/expiry_mail.h>

#include "pki_fixture.h"

#include <gtest/gtest.h>
#include <vt_test/python.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

using namespace CM;

// Mail built by ExpiryMail goes out through SendExpiryMail to a local Python SMTP sink, and the
// tests check what arrived or that nothing did. The suite makes one temporary directory with a
// test CA, a server certificate and the sink script, which its tests share. A delivery test calls
// startSink() before mail(), because mail() copies the port chosen there. The sink appends one
// JSON line per accepted mail to a log that the tests read back, and TearDown() stops it.
class ExpiryMailTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/pkimail_XXXXXX";
    // mkdtemp writes the final name into its argument, so tmpl has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    int rc = -1;
    pki_test::run("cd " + dir_ +
                      " && openssl req -x509 -nodes -newkey rsa:2048 -keyout ca.key -out ca.pem -subj /CN=MailCA"
                      " -days 2 -addext basicConstraints=critical,CA:true"
                      " && openssl req -x509 -nodes -newkey rsa:2048 -keyout srv.key -out srv.pem -subj /CN=localhost"
                      " -days 2 -CA ca.pem -CAkey ca.key -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
                      " -addext basicConstraints=CA:FALSE",
                  &rc);
    ASSERT_EQ(rc, 0);
    // Arguments are the log, the port, the certificate or '-' for plain SMTP, and the key. The
    // .ready file is written only after the controller has started, so its presence means that
    // connections are accepted.
    std::ofstream(dir_ + "/sink.py") << R"(import sys, ssl, json, time
from aiosmtpd.controller import Controller
class H:
    async def handle_DATA(self, server, session, envelope):
        with open(sys.argv[1], 'a') as f:
            f.write(json.dumps({'from': envelope.mail_from, 'rcpt': envelope.rcpt_tos,
                                'data': envelope.content.decode('utf8', 'replace')}) + '\n')
        return '250 OK'
ctx = None
if sys.argv[3] != '-':
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
c = Controller(H(), hostname='127.0.0.1', port=int(sys.argv[2]), ssl_context=ctx)
c.start()
open(sys.argv[1] + '.ready', 'w').write('1')
while True: time.sleep(1)
)";
  }
  static void TearDownTestSuite() { pki_test::run("rm -rf " + dir_); }

  // A sink on a free port; tls: SMTPS with the test server certificate.
  void startSink(bool tls) {
    // Ports fall in 20000 to 49999. Process 1000 gets 27000 for plain and 27001 for TLS, so the
    // two kinds of sink in one process share neither port, log nor .ready file.
    port_ = 20000 + (getpid() * 7 + (tls ? 1 : 0)) % 30000;
    log_ = dir_ + "/mail" + std::to_string(port_) + ".log";
    sink_ = fork();
    if (sink_ == 0) {
      const std::string p = std::to_string(port_), cert = dir_ + "/srv.pem", key = dir_ + "/srv.key";
      const std::string py = vt_test::python();
      execl(py.c_str(), py.c_str(), (dir_ + "/sink.py").c_str(), log_.c_str(), p.c_str(), tls ? cert.c_str() : "-",
            key.c_str(), nullptr);
      // Reached only if execl fails; _exit keeps the child from running on into the parent's test
      // code.
      _exit(127);
    }
    // Waits at most 400 times 25 ms, which is 10 seconds.
    for (int i = 0; i < 400 && access((log_ + ".ready").c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  void TearDown() override {
    // sink_ stays -1 in a test that starts no sink, and kill(-1) would signal every process this
    // user may signal.
    if (sink_ > 0) {
      kill(sink_, SIGTERM);
      waitpid(sink_, nullptr, 0);
    }
  }

  ExpiryMail mail(bool tls) {
    ExpiryMail m;
    m.server = "127.0.0.1";
    m.port = uint16_t(port_);
    m.secure = tls;
    m.sender = "<monitor@example.org>";
    // The blanks and the empty entry are dropped, leaving three addresses: the first becomes To
    // and the other two Cc.
    ParseAddressList("a@example.org; b@example.org ;;c@example.org;", m.to);
    ParseAddressList("hidden@example.org", m.bcc);
    m.subject = "Expiry {DN}";
    for (int i = 0; i < 10; ++i) m.body += std::string(98, 'x') + "\r\n";  // 1000 bytes in SMTP-sized lines
    return m;
  }

  static std::string dir_;
  int port_ = 0;
  pid_t sink_ = -1;
  std::string log_;
};
std::string ExpiryMailTest::dir_;

TEST_F(ExpiryMailTest, AddressListsAndComposition) {
  struct Case {
    const char* text;
    std::vector<std::string> list;
  } cases[] = {
      {" a@x ; b@x;;c@x;", {"<a@x>", "<b@x>", "<c@x>"}},
      {"<a@x>", {"<<a@x>>"}},
      {"a@x, b@x", {"<a@x, b@x>"}},
      {"", {}},
      {" \t; ", {}},
  };
  for (const Case& c : cases) {
    // The old entry must vanish, which shows that the list is replaced and not appended to.
    std::vector<std::string> out{"stale"};
    ParseAddressList(c.text, out);
    EXPECT_EQ(out, c.list) << c.text;
  }
  ExpiryMail m = mail(false);
  const std::string text = ComposeMessage(m);
  // rfind with position 0 matches only at the start of the text. The comparison stops at Date,
  // whose value changes, and {DN} passes through unexpanded.
  EXPECT_EQ(text.rfind("From: <monitor@example.org>\r\nTo: <a@example.org>\r\nCc: <b@example.org>, <c@example.org>\r\n"
                       "Subject: Expiry {DN}\r\nDate: ",
                       0),
            0u)
      << text;
  // The body part ends with a line break and the dashes of the next multipart boundary.
  EXPECT_NE(text.find("Content-transfer-encoding: 8bit\r\n\r\n" + m.body + "\r\n--"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  m.body.clear();
  const std::string empty = ComposeMessage(m);
  EXPECT_NE(empty.find("Content-transfer-encoding: 7bit\r\n\r\n\r\n\r\n"), std::string::npos);
  EXPECT_EQ(empty.find("multipart"), std::string::npos);

  // Nothing to send to: false without a transfer.
  ExpiryMail none = mail(false);
  // Bcc still holds an address here.
  none.to.clear();
  EXPECT_FALSE(SendExpiryMail(none));
}

TEST_F(ExpiryMailTest, DeliveredOverSmtpsToATrustedServer) {
  startSink(true);
  ExpiryMail m = mail(true);
  m.caFile = dir_ + "/ca.pem";
  ASSERT_TRUE(SendExpiryMail(m));
  // Python's email package reads what arrived.
  const std::string parsed = pki_test::run(
      vt_test::python() +
      " -c \"import json,email,sys; r=json.loads(open(sys.argv[1]).readline()); "
      "m=email.message_from_string(r['data']); print(r['from']); print(','.join(r['rcpt'])); print(m['To']); "
      "print(m['Cc']); print(m['Bcc']); print(len(m.get_payload()[0].get_payload()))\" " +
      log_);
  // The hidden address appears among the envelope recipients but in no Bcc header.
  EXPECT_EQ(parsed,
            "monitor@example.org\na@example.org,b@example.org,c@example.org,hidden@example.org\n<a@example.org>\n"
            "<b@example.org>, <c@example.org>\nNone\n1000\n");

  // The system's store does not know the test CA.
  ExpiryMail untrusted = mail(true);
  EXPECT_FALSE(SendExpiryMail(untrusted));
}

TEST_F(ExpiryMailTest, CredentialsNeverGoInClear) {
  startSink(false);
  ExpiryMail m = mail(false);
  m.user = "user";
  m.password = "secret";
  EXPECT_FALSE(SendExpiryMail(m));  // the sink offers no TLS
  // The sink creates the log with the first mail it accepts, so a file that cannot be opened also
  // means no mail.
  std::ifstream in(log_);
  std::string line;
  EXPECT_FALSE(std::getline(in, line));
  // Without a user the same sink takes the mail in clear.
  m.user.clear();
  // The password is still set, so the empty user name alone decides that no login is needed.
  // Success also shows that the sink was up during the refusal above.
  EXPECT_TRUE(SendExpiryMail(m));
}

}  // namespace
