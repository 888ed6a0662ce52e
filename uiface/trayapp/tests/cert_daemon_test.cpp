// The certificates window against the daemon in a private root and a network namespace of the test's own, with a
// SoftHSM2 token: a PKI made by openssl is imported through the window's dialogs, listed, exported in the four
// formats (each file checked by openssl), refused into a full filesystem, and deleted; pkcs11-tool sees the token.
#include "app_env.h"
#include "certs/cert_browser.h"
#include "certs/cert_options_dialog.h"
#include "certs/export_cert_dialog.h"
#include "certs/preshared_dialog.h"
#include "certs/request_cert_dialog.h"
#include "certs/select_certs_dialog.h"
#include "notifications.h"

#include <trayapp/application.h>
#include <trayapp/window_registry.h>

#include <ipclink/tuning.h>
#include <uilogic/certs_controller.h>
#include <uilogic/sessions_pool.h>
#include <uilogic/tokens_controller.h>
#include <vt_test/tunneld_root.h>
#include <widgetlib/ecombo.h>
#include <widgetlib/einputdialogs.h>
#include <widgetlib/einputs.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/epair.h>
#include <widgetlib/epassword.h>
#include <widgetlib/etablewidget.h>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>
#include <QRadioButton>
#include <QTabBar>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>

#include <sys/mount.h>

#include <fstream>
#include <functional>
#include <map>

using namespace tunneld_test;

namespace {

// The token is made with this PIN, the registered PIN dialog hands it out and pkcs11-tool logs in
// with it, so all of them must use the one constant.
constexpr char kPin[] = "1234";

// Runs the command in the test's own shell, outside the daemon's root, and returns its standard
// output. `status` is left alone when the pipe cannot be opened, so callers preset it to a
// failure.
std::string shellOut(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int s = pclose(pipe);
  if (status) *status = exitCode(s);
  return out;
}

// Answers the modal widgets that an action opens, one step after the other. A step gets the active modal widget
// and returns true once it has dealt with it. A step that waits 30 s for its widget closes whatever is modal, so
// that the test fails instead of hanging.
class Answers {
public:
  using Step = std::function<bool(QWidget*)>;
  // Modal dialogs run an event loop of their own inside the action under test. The timer keeps
  // firing in that loop, which is what lets an answer reach a dialog while the test's code is
  // blocked.
  Answers() {
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
  }
  // Steps usually capture the test's local variables by reference, so these have to live until the
  // action has returned.
  void add(Step step) { steps.push_back(std::move(step)); }
  // Has to come before the action, which does not return while a dialog is open.
  void start() {
    next = 0;
    ticks = 0;
    timer.start();
  }
  bool allDone() const { return next == steps.size(); }

  // The typed answers.
  void file(const std::string& path) {
    add([path](QWidget* w) {
      auto* dialog = qobject_cast<QFileDialog*>(w);
      if (!dialog) return false;
      dialog->selectFile(QString::fromStdString(path));
      // QFileDialog makes accept() protected, but the public one of QDialog reaches the same
      // virtual function.
      static_cast<QDialog*>(dialog)->accept();
      return true;
    });
  }
  void message(QString* text) {
    add([text](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (!box) return false;
      if (text) *text = box->text();
      // Yes comes first so that a question is confirmed; a plain notice has only OK, and a box
      // with neither is simply accepted.
      if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
        yes->click();
      } else if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
        ok->click();
      } else {
        box->accept();
      }
      return true;
    });
  }
  void password(const char* value) {
    add([value](QWidget* w) {
      auto* dialog = qobject_cast<EPassDialog*>(w);
      if (!dialog) return false;
      dialog->setPassword(QString::fromUtf8(value));
      dialog->accept();
      return true;
    });
  }
  template <class T>
  void of(std::function<void(T*)> act) {
    // The step counts as done once `act` has run, whatever it did. It therefore has to close the
    // dialog itself or leave it open on purpose for a later step.
    add([act](QWidget* w) {
      auto* dialog = qobject_cast<T*>(w);
      if (!dialog) return false;
      act(dialog);
      return true;
    });
  }

private:
  void tick() {
    // The tick after the last step stops the timer, so an unexpected further dialog gets no
    // answer.
    if (next >= steps.size()) {
      timer.stop();
      return;
    }
    // A menu opened from a modal dialog is the active popup while the dialog remains the modal
    // widget, so the popup has to be asked for first.
    QWidget* modal = QApplication::activePopupWidget();
    if (!modal) modal = QApplication::activeModalWidget();
    // `next` moves on only after the step returns. A step that opened another dialog directly
    // would hold this up, so such clicks are posted to the event loop.
    if (modal && steps[next](modal)) {
      ++next;
      ticks = 0;
    } else if (++ticks > 3000) {
      ADD_FAILURE() << "step " << next << " found no widget of its kind";
      if (modal) modal->close();
      // `next` stays where it is, so allDone() remains false and the caller fails too, while the
      // next dialog gets its own 30 s before it is closed.
      ticks = 0;
    }
  }

  std::vector<Step> steps;
  size_t next = 0;
  int ticks = 0;
  QTimer timer;
};

class Netns {
public:
  // The process id in the name keeps simultaneous test runs apart. The loopback interface of a new
  // namespace is down and has to be brought up.
  Netns() : name_("tcw" + std::to_string(getpid())) {
    int status = -1;
    shellOut("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up", &status);
    ok_ = status == 0;
  }
  // Runs also when the creation failed; the error of deleting a missing namespace is discarded.
  ~Netns() { shellOut("ip netns del " + name_ + " 2>/dev/null"); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

private:
  std::string name_;
  bool ok_ = false;
};

// One daemon, one token and one namespace serve all the tests of the suite. What a test leaves on
// the token is therefore still there for the next, so each uses names of its own.
class CertWindowDaemon : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // An early return leaves the later pointers null. SetUp repeats the checks in the same order
    // and skips or fails before it would follow one of them.
    if (geteuid() != 0 || softTokenToolsMissing()) return;
    netns_ = new Netns;
    if (!netns_->ok()) return;
    root_ = new Root;
    // The token is made before the daemon starts, so it is there from the daemon's first look.
    makeSoftToken(*root_, "t1", kPin);
    setenv("VELTRAN_ROOT", root_->path.c_str(), 1);
    setenv("SOFTHSM2_CONF", (root_->path + "/hsm/softhsm2.conf").c_str(), 1);
    // Put in front of the daemon's command line, this moves it into the namespace, so it must be
    // set before start().
    root_->wrapper = {"ip", "netns", "exec", netns_->name()};
    root_->start();
    started_ = root_->waitStarted();
    // The test environment sets a wait of 50 ms because it has no daemon. Here one answers and may
    // need longer; the teardown sets 50 again.
    bridge::tuning::setConnectWaitMs(5000);
    // The token PINs that the daemon asks the user for, as the PIN dialog would give them.
    trayapp::registerPinDialog([](const PKCS11::TokenInfo&, bool securityOfficer, std::string& pin, bool& save) {
      pin = securityOfficer ? "12345678" : kPin;
      // Only the user's PIN is marked to be saved; the security officer's is asked for each time.
      save = !securityOfficer;
      return true;
    });
    // Stays false when the daemon did not start, and the teardown then has no notifications to
    // end.
    notifying_ = started_ && trayapp::startNotifications();
  }
  static void TearDownTestSuite() {
    // Notifications end while the daemon still runs: first the dispatching stops, then the rest is
    // finished.
    if (notifying_) {
      trayapp::stopDispatching();
      trayapp::finishNotifications();
    }
    trayapp::registerPinDialog({});
    bridge::tuning::setConnectWaitMs(50);
    // These sessions belong to this daemon. Left in the pool, they would be met by later suites of
    // the same process after the daemon is gone.
    for (SessionId_t id : {SessionCommon, SessionCertificates, SessionTokens, SessionMonitor})
      SessionsPool::CloseSession(id);
    // The daemon runs inside the namespace, so its root goes first and the namespace after it.
    delete root_;
    root_ = nullptr;
    delete netns_;
    netns_ = nullptr;
  }
  void SetUp() override {
    // The skips come before the assertions: without root or the tools, netns_ is still null and
    // must not be followed.
    if (geteuid() != 0) GTEST_SKIP() << "the daemon in a private root needs root";
    if (softTokenToolsMissing()) GTEST_SKIP() << "softhsm2, pkcs11-tool or openssl missing";
    ASSERT_TRUE(netns_->ok()) << "no network namespace";
    ASSERT_TRUE(started_) << root_->daemonOut();
    ASSERT_TRUE(notifying_);
    app = Application::instance();
    ASSERT_NE(app, nullptr);
    trayapp::registerCertificatesWindow();
  }
  void TearDown() override {
    // After a skip or a failed check in SetUp the pointer is still null and there is nothing to
    // close.
    if (!app) return;
    app->closeAll();
    trayapp_test::spinUntil([&] { return app->windows().isEmpty(); }, 2000);
    trayapp::registerWindowFactory(trayapp::kWindowCertificates, {});
    trayapp::registerCertChoiceDialog({});
  }

  static std::string hsm() { return root_->path + "/hsm"; }
  // Scripts run in the token's folder, so a file written by one call is found by the next under
  // its bare name, and the exported files can be checked in the same way.
  static int run(const std::string& script, std::string* out = nullptr) {
    const RunResult r = root_->runTool({"sh", "-c", "cd " + hsm() + " && " + script + " 2>&1"});
    if (out) *out = r.out;
    return exitCode(r.status);
  }

  // Logs the user in on the token, remembering the PIN, as the PIN dialog would.
  static void login() {
    // A fatal failure leaves only this function. Callers wrap it in ASSERT_NO_FATAL_FAILURE so
    // that the test itself ends too.
    std::vector<PKCS11::TokenInfo> tokens;
    VpnTokensController controller;
    ASSERT_TRUE(controller.EnumProviderTokens(nullptr, tokens));
    for (const PKCS11::TokenInfo& t : tokens) {
      if (t.label == "t1") {
        ASSERT_TRUE(controller.TokenLogin(t, kPin, true, nullptr));
        return;
      }
    }
    FAIL() << "token t1 not listed";
  }

  // Runs `action` with the answers; true when every answer was used.
  static bool answered(Answers& answers, const std::function<void()>& action) {
    // The timer has to run first, because the action blocks in the dialogs it opens. An answer
    // left over afterwards means that an expected dialog did not appear.
    answers.start();
    action();
    return answers.allDone();
  }

  // Reads the rows of the tab being shown, from top to bottom, so the tab has to be chosen first.
  static QStringList column(ECertBrowser* window, int c) {
    QStringList texts;
    for (int row = 0; row < window->table()->rowCount(); ++row) texts << window->table()->getText(row, c);
    return texts;
  }

  Application* app = nullptr;
  static Netns* netns_;
  static Root* root_;
  static bool started_;
  static bool notifying_;
};

Netns* CertWindowDaemon::netns_ = nullptr;
Root* CertWindowDaemon::root_ = nullptr;
bool CertWindowDaemon::started_ = false;
bool CertWindowDaemon::notifying_ = false;

// Makes a root, a host certificate signed by it, a PKCS #12 package with the host's key and both
// certificates, and a CRL in DER form. `set -e` stops at the first failing command, which the exit
// code then reports. The small database with its empty index and a CRL number is what `openssl ca`
// needs to write a CRL; with no entries, the list revokes nothing.
const char kMakePki[] =
    "set -e; "
    "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key; "
    "openssl req -x509 -new -key ca.key -out ca.pem -subj '/O=Certs Window/CN=Window Root' -days 30"
    " -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign; "
    "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ee.key; "
    "openssl req -new -key ee.key -subj '/O=Certs Window/CN=Window Host' -out ee.csr; "
    "printf 'basicConstraints=CA:false\\n' > ee.ext; "
    "openssl x509 -req -in ee.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 20 -out ee.pem -extfile ee.ext; "
    "openssl pkcs12 -export -inkey ee.key -in ee.pem -certfile ca.pem -out ee.p12 -passout pass:pw; "
    "mkdir -p db; : > db/index.txt; echo 01 > db/crlnumber; "
    "printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=db/index.txt\\ncrlnumber=db/crlnumber\\ndefault_md=sha256\\n"
    "default_crl_days=7\\n' > ca.cnf; "
    "openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out crl.pem; "
    "openssl crl -in crl.pem -outform DER -out ca.crl";

TEST_F(CertWindowDaemon, APkiIsImportedListedExportedAndDeleted) {
  std::string out;
  ASSERT_EQ(run(kMakePki, &out), 0) << out;
  ASSERT_NO_FATAL_FAILURE(login());
  auto* window = dynamic_cast<ECertBrowser*>(app->showWindow(trayapp::kWindowCertificates));
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->table()->rowCount(), 0);

  // The package: a wrong password, then the right one; the proposed modes follow the items.
  QString badPassword;
  QStringList modes, subjects;
  QString resultsTitle;
  int resultRows = -1;
  // The file is asked for once: after the wrong password and its message, the second password goes
  // to the same package.
  Answers packageImport;
  packageImport.file(hsm() + "/ee.p12");
  packageImport.password("wrong");
  packageImport.message(&badPassword);
  packageImport.password("pw");
  packageImport.of<SelectCertsDialog>([&](SelectCertsDialog* d) {
    // In this model column 0 is the import mode and column 2 the subject.
    auto* model = static_cast<ECertSelectModel*>(d->certificateTable()->getModel());
    for (int row = 0; row < model->getRowCount(); ++row) {
      // Recorded before the change below, so the later comparison sees what the dialog proposed.
      modes << model->getCell(row, 0);
      subjects << model->getCell(row, 2);
      // A SoftHSM2 token holds no trusted certificates: the root goes in as an intermediate one.
      if (model->getCell(row, 0) == QStringLiteral("Trusted")) {
        // The mode is changed through the model's own means: it fills the box, entry 1 is chosen
        // and the box is handed back.
        EComboBox box;
        model->fillComboBox(row, 0, &box);
        box.setCurrentIndex(1);
        model->setComboBox(row, 0, &box);
      }
    }
    // The package holds no CRL, so there is no table for one, but it has a private key, so the
    // choice to make it exportable must be there.
    EXPECT_EQ(d->crlTable(), nullptr);
    ASSERT_NE(d->exportableBox(), nullptr);
    d->accept();
  });
  packageImport.of<ImportResultDialog>([&](ImportResultDialog* d) {
    resultsTitle = d->windowTitle();
    resultRows = d->certificateTable()->rowCount();
    for (int row = 0; row < resultRows; ++row)
      EXPECT_EQ(d->certificateTable()->getText(row, 1).toStdString(), "Certificate imported") << row;
    // The result dialog has both tables in either case and hides the one without rows; the CRL
    // import below sees the reverse.
    EXPECT_TRUE(d->crlTable()->isHidden());
    d->accept();
  });
  ASSERT_TRUE(answered(packageImport, [&] { window->onImportCertificate(); }));
  EXPECT_EQ(badPassword, QStringLiteral("Bad password."));
  ASSERT_EQ(subjects.size(), 2) << subjects.join('|').toStdString();
  // The order of the two items is not assumed: each proposed mode is matched to its certificate by
  // the subject.
  for (int i = 0; i < 2; ++i) {
    if (subjects[i].contains(QStringLiteral("Window Root"))) {
      EXPECT_EQ(modes[i], QStringLiteral("Trusted"));
    } else {
      EXPECT_EQ(modes[i], QStringLiteral("With key"));
    }
  }
  EXPECT_EQ(resultsTitle, QStringLiteral("Import results"));
  EXPECT_EQ(resultRows, 2);
  // The window ends on the tab of the last item imported.
  const int expectedTab =
      subjects[1].contains(QStringLiteral("Window Root")) ? ECertBrowser::TabIntermediate : ECertBrowser::TabPersonal;
  EXPECT_EQ(window->tabBar()->currentIndex(), expectedTab);
  // The tab the import ended on depends on the order of the items, so each tab is chosen
  // explicitly before its rows are read.
  window->tabBar()->setCurrentIndex(ECertBrowser::TabPersonal);
  ASSERT_EQ(column(window, 0).size(), 1) << column(window, 0).join('|').toStdString();
  EXPECT_TRUE(column(window, 0)[0].contains(QStringLiteral("Window Host")));
  EXPECT_EQ(column(window, 2)[0], QStringLiteral("t1"));
  // The host key is on the curve P-256, hence 256 bits.
  EXPECT_TRUE(column(window, 4)[0].endsWith(QStringLiteral(" / 256"))) << column(window, 4)[0].toStdString();
  window->tabBar()->setCurrentIndex(ECertBrowser::TabIntermediate);
  ASSERT_EQ(column(window, 0).size(), 1);
  EXPECT_TRUE(column(window, 0)[0].contains(QStringLiteral("Window Root")));
  std::string objects;
  // Asks the PKCS #11 module directly, without the daemon. The login is needed because private
  // objects are not listed without it.
  ASSERT_EQ(run(std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label t1 --login --pin " + kPin +
                    " --list-objects",
                &objects),
            0)
      << objects;
  EXPECT_NE(objects.find("Window Host"), std::string::npos) << objects;
  EXPECT_NE(objects.find("Window Root"), std::string::npos) << objects;
  EXPECT_NE(objects.find("Private Key Object"), std::string::npos) << objects;

  // The CRL: one row proposed as "Import", the window ends on the CRL tab.
  QString crlMode;
  Answers crlImport;
  crlImport.file(hsm() + "/ca.crl");
  crlImport.of<SelectCertsDialog>([&](SelectCertsDialog* d) {
    ASSERT_NE(d->crlTable(), nullptr);
    // Row 0, column 0 is the proposed mode of the only CRL in the file.
    crlMode = d->crlTable()->getModel()->getCell(0, 0);
    d->accept();
  });
  crlImport.of<ImportResultDialog>([&](ImportResultDialog* d) {
    EXPECT_EQ(d->crlTable()->getText(0, 1), QStringLiteral("CRL imported"));
    EXPECT_TRUE(d->certificateTable()->isHidden());
    d->accept();
  });
  ASSERT_TRUE(answered(crlImport, [&] { window->onImportCertificate(); }));
  EXPECT_EQ(crlMode, QStringLiteral("Import"));
  EXPECT_EQ(window->tabBar()->currentIndex(), ECertBrowser::TabCrl);
  ASSERT_GE(column(window, 0).size(), 1);
  EXPECT_TRUE(column(window, 0).join('|').contains(QStringLiteral("Window Root")));

  // Exports of the personal certificate, each checked by openssl.
  window->tabBar()->setCurrentIndex(ECertBrowser::TabPersonal);
  // The exports and the deletion further down act on the current row.
  window->table()->setCurrentRow(0);
  // One export: the format and whether the key goes along, the file name, the message expected,
  // and a shell check that exits with 0 when the file is right.
  struct Export {
    int format;
    bool key;
    const char* file;
    const char* message;
    const char* check;
  };
  // The DER file is compared by fingerprint, the PEM file byte for byte. PKCS #7 is read as DER
  // first and as PEM if that fails. The PKCS #12 file has to open with its password and contain
  // the private key.
  const Export exports[] = {
      {CertExportDer, false, "out.cer", "Certificate export was successful",
       "openssl x509 -inform DER -in out.cer -noout -fingerprint -sha256 > a; "
       "openssl x509 -in ee.pem -noout -fingerprint -sha256 > b; cmp a b"},
      {CertExportPem, false, "out.pem.cer", "Certificate export was successful",
       "openssl x509 -in ee.pem > b; cmp out.pem.cer b"},
      {CertExportPkcs7, false, "out.p7b", "Certificate export was successful",
       "(openssl pkcs7 -inform DER -in out.p7b -print_certs || openssl pkcs7 -in out.p7b -print_certs)"
       " | grep -q 'Window Host'"},
      {CertExportPkcs12, true, "out.p12", "Certificate export was successful",
       "openssl pkcs12 -info -in out.p12 -passin pass:pw -nodes > info && grep -q 'PRIVATE KEY' info"
       " && grep -q 'Window Host' info"},
  };
  for (const Export& e : exports) {
    SCOPED_TRACE(e.file);
    QString said;
    Answers answers;
    answers.of<ExportCertDialog>([&](ExportCertDialog* d) {
      // Clicked only for exports without the key, which takes the box to be ticked at the start.
      if (!e.key) d->privateKeyBox()->click();
      d->formatGroup()->getButton(e.format)->click();
      // The same password stands in the check of the PKCS #12 file.
      if (e.key) d->passwordPanel()->setPassword(QStringLiteral("pw"));
      d->onAccept();
    });
    answers.file(hsm() + "/" + e.file);
    answers.message(&said);
    ASSERT_TRUE(answered(answers, [&] { window->onExportCertificate(); }));
    EXPECT_EQ(said.toStdString(), e.message);
    EXPECT_EQ(run(e.check, &out), 0) << out;
  }

  // A full filesystem: the error, and neither the file nor a piece of it left behind.
  const std::string full = hsm() + "/full";
  // dd tries to write 64 KiB into 16 KiB and fails by design; the closing `true` hides that, so a
  // non-zero code means that the folder or the mount failed.
  ASSERT_EQ(run("mkdir -p full && mount -t tmpfs -o size=16k tmpfs full && (dd if=/dev/zero of=full/fill bs=1k"
                " count=64 2>/dev/null; true)",
                &out),
            0)
      << out;
  QString fullSaid;
  Answers fullAnswers;
  fullAnswers.of<ExportCertDialog>([&](ExportCertDialog* d) {
    d->privateKeyBox()->click();
    d->formatGroup()->getButton(CertExportPem)->click();
    d->onAccept();
  });
  fullAnswers.file(full + "/out.cer");
  fullAnswers.message(&fullSaid);
  const bool fullAnswered = answered(fullAnswers, [&] { window->onExportCertificate(); });
  // The listing is taken and the mount removed before the first assertion, because a failing one
  // leaves the test and would leave the mount behind. MNT_DETACH lets it go even while it is in
  // use.
  const std::string left = shellOut("ls " + full);
  umount2(full.c_str(), MNT_DETACH);
  ASSERT_TRUE(fullAnswered);
  EXPECT_EQ(fullSaid, QStringLiteral("File reading error"));
  // The filler alone remains: no target file and no partial one under another name.
  EXPECT_EQ(left, "fill\n");

  // Deleting asks first; the row goes, and the token no longer holds the certificate.
  QString asked;
  Answers del;
  del.message(&asked);
  ASSERT_TRUE(answered(del, [&] { window->onDeleteCertificate(); }));
  // The certificate's name follows in the question, so just the beginning is compared.
  EXPECT_TRUE(asked.startsWith(QStringLiteral("Do you want to delete certificate '"))) << asked.toStdString();
  EXPECT_EQ(window->table()->rowCount(), 0);
  // No login this time: certificates are public objects and the listing is limited to them.
  ASSERT_EQ(
      run(std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label t1 --list-objects --type cert", &objects),
      0)
      << objects;
  EXPECT_EQ(objects.find("Window Host"), std::string::npos) << objects;
}

// Hexadecimal digits only, upper case: fingerprints compare whatever their separators.
std::string hexDigits(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The cast matters because these functions are undefined for negative values, which a plain
    // char can have. "ab:CD" becomes "ABCD".
    if (isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Makes a chain of three, root, middle and leaf, valid for 30, 20 and 10 days so that each ends
// before its issuer does. Beside it stands a self-signed RSA certificate with alternative names,
// whose chain is just itself.
const char kMakeChain[] =
    "set -e; "
    "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out r.key; "
    "openssl req -x509 -new -key r.key -out r.pem -subj '/CN=Path Root' -days 30"
    " -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign; "
    "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out i.key; "
    "openssl req -new -key i.key -subj '/CN=Path Middle' -out i.csr; "
    "printf 'basicConstraints=critical,CA:true\\nkeyUsage=critical,keyCertSign,cRLSign\\n' > i.ext; "
    "openssl x509 -req -in i.csr -CA r.pem -CAkey r.key -CAcreateserial -days 20 -out i.pem -extfile i.ext; "
    "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out l.key; "
    "openssl req -new -key l.key -subj '/CN=Path Leaf' -out l.csr; "
    "printf 'basicConstraints=CA:false\\nsubjectAltName=DNS:leaf.example,IP:192.0.2.7\\n' > l.ext; "
    "openssl x509 -req -in l.csr -CA i.pem -CAkey i.key -CAcreateserial -days 10 -out l.pem -extfile l.ext; "
    "openssl req -x509 -nodes -newkey rsa:2048 -keyout s.key -out s.pem -subj '/O=Props/CN=Props Alt' -days 5"
    " -addext subjectAltName=DNS:alt.example,email:alt@example.org -addext basicConstraints=CA:false";

// Imports every certificate of a PEM file as an other person's certificate.
void importPlain(const std::string& path) {
  // Parsing and importing go through the same controller: the import names a certificate only by
  // its index in what was parsed before.
  VpnCertsSilentController certs;
  std::vector<PKCS11::TokenInfo> tokens;
  std::vector<CertImportOption> options;
  std::vector<CRLInfo> crls;
  ASSERT_EQ(certs.ParseCertFile(path.c_str(), "", tokens, options, crls), ParseCertFileOk) << path;
  ASSERT_FALSE(tokens.empty());
  for (uint32_t i = 0; i < options.size(); ++i)
    ASSERT_EQ(certs.ImportCertificate(tokens[0], i, CertImportOther, false, nullptr), ImportCertOk) << path;
}

TEST_F(CertWindowDaemon, PropertiesShowThePathTheParametersAndTheVerdict) {
  std::string out;
  ASSERT_EQ(run(kMakeChain, &out), 0) << out;
  ASSERT_NO_FATAL_FAILURE(login());
  for (const char* file : {"r.pem", "i.pem", "l.pem", "s.pem"})
    ASSERT_NO_FATAL_FAILURE(importPlain(hsm() + "/" + file));
  auto* window = dynamic_cast<ECertBrowser*>(app->showWindow(trayapp::kWindowCertificates));
  ASSERT_NE(window, nullptr);
  window->tabBar()->setCurrentIndex(ECertBrowser::TabOther);
  const QStringList subjects = column(window, 0);
  // QStringList matches the expression against the whole entry, hence the ".*" on both sides. The
  // result is -1 when nothing matches.
  const int alt = static_cast<int>(subjects.indexOf(QRegularExpression(QStringLiteral(".*Props Alt.*"))));
  const int leaf = static_cast<int>(subjects.indexOf(QRegularExpression(QStringLiteral(".*Path Leaf.*"))));
  ASSERT_GE(alt, 0) << subjects.join('|').toStdString();
  ASSERT_GE(leaf, 0) << subjects.join('|').toStdString();

  // The self-signed certificate: its rows against openssl's view of it.
  std::vector<std::pair<QString, QString>> rows;
  Answers props;
  props.of<CertOptionsDialog>([&](CertOptionsDialog* d) {
    ETableWidget* list = d->parameterList();
    // Copied out, because the dialog and its list are gone once showParameters() returns.
    for (int row = 0; row < list->rowCount(); ++row) rows.emplace_back(list->getText(row, 0), list->getText(row, 1));
    EXPECT_EQ(d->chainTree()->topLevelItemCount(), 1);
    // On opening, the first row is the selected one and its full value is shown.
    EXPECT_EQ(d->valueView()->toPlainText(), list->getText(0, 1));
    d->accept();
  });
  window->table()->setCurrentRow(alt);
  ASSERT_TRUE(answered(props, [&] { window->showParameters(); }));
  QStringList labels;
  std::map<QString, QString> values;
  for (const auto& [label, value] : rows) {
    // The list keeps the order of the rows for the checks on position; the map finds a value by
    // its label.
    labels << label;
    values[label] = value;
  }
  const QStringList expectedStart = {"Version",       "Serial",     "Issuer",     "Subject", "Sign Algorithm",
                                     "Key Algorithm", "Public Key", "Valid From", "Valid To"};
  // Nine fixed rows at the start and two at the end make at least 11. What lies between depends on
  // the certificate's extensions.
  ASSERT_GE(labels.size(), expectedStart.size() + 2) << labels.join('|').toStdString();
  EXPECT_EQ(labels.mid(0, expectedStart.size()), expectedStart) << labels.join('|').toStdString();
  EXPECT_EQ(labels.mid(labels.size() - 2), QStringList({"Fingerprint MD5", "Fingerprint SHA1"}));
  EXPECT_EQ(values["Version"], QStringLiteral("V3"));
  EXPECT_TRUE(values["Key Algorithm"].endsWith(QStringLiteral("(2048 Bits)"))) << values["Key Algorithm"].toStdString();
  EXPECT_TRUE(values["Subject Alt Name"].contains(QStringLiteral("alt.example"))) << labels.join('|').toStdString();
  std::string md5, sha1;
  ASSERT_EQ(run("openssl x509 -in s.pem -noout -fingerprint -md5", &md5), 0);
  ASSERT_EQ(run("openssl x509 -in s.pem -noout -fingerprint -sha1", &sha1), 0);
  // The part before '=' has to go: letters such as the "D" of "MD5" would be taken for digits of
  // the fingerprint.
  EXPECT_EQ(hexDigits(values["Fingerprint MD5"].toStdString()), hexDigits(md5.substr(md5.find('=') + 1)));
  EXPECT_EQ(hexDigits(values["Fingerprint SHA1"].toStdString()), hexDigits(sha1.substr(sha1.find('=') + 1)));

  // The leaf: the root on top, the leaf current; the middle item shows the intermediate; Verify always verifies
  // the leaf, with mode 0 from the main part and the chosen mode from the menu.
  QString rootItem, currentItem, middleSubject, verdict, menuVerdict;
  bool menuOpened = false;
  Answers chain;
  chain.of<CertOptionsDialog>([&](CertOptionsDialog* d) {
    QTreeWidget* tree = d->chainTree();
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    rootItem = tree->topLevelItem(0)->text(0);
    currentItem = tree->currentItem()->text(0);
    // The root's only child is the middle certificate. Selecting it fills the parameter list with
    // its rows, while Verify keeps to the leaf.
    tree->setCurrentItem(tree->topLevelItem(0)->child(0));
    for (int row = 0; row < d->parameterList()->rowCount(); ++row) {
      if (d->parameterList()->getText(row, 0) == QStringLiteral("Subject"))
        middleSubject = d->parameterList()->getText(row, 1);
    }
    EMenuButton* verify = d->verifyButton();
    // Posted, because the click opens the verdict box, which the next step answers, and that step
    // has its turn only after this one returns. Ten pixels from the left hits the main part of the
    // button.
    QTimer::singleShot(0,
                       [verify] { QTest::mouseClick(verify, Qt::LeftButton, {}, QPoint(10, verify->height() / 2)); });
  });
  chain.message(&verdict);
  // The dialog is still open after the first verdict, so this step finds it again and now opens
  // the menu.
  chain.add([&](QWidget* w) {
    auto* d = qobject_cast<CertOptionsDialog*>(w);
    if (!d) return false;
    EMenuButton* verify = d->verifyButton();
    // Two pixels from the right edge lie in the part that opens the menu.
    const QPoint edge(verify->width() - 2, verify->height() / 2);
    QTimer::singleShot(0, [verify, edge] { QTest::mousePress(verify, Qt::LeftButton, {}, edge); });
    return true;
  });
  chain.add([&](QWidget* w) {
    auto* menu = qobject_cast<QMenu*>(w);
    if (!menu) return false;
    menuOpened = true;
    EXPECT_EQ(menu->actions().size(), 3);
    QAction* second = menu->actions().value(1);
    // Triggered from the event loop, so the menu is closed before the second verdict box opens.
    QTimer::singleShot(0, [second] { second->trigger(); });
    menu->close();
    return true;
  });
  chain.message(&menuVerdict);
  chain.of<CertOptionsDialog>([&](CertOptionsDialog* d) { d->accept(); });
  window->table()->setCurrentRow(leaf);
  ASSERT_TRUE(answered(chain, [&] { window->showParameters(); }));
  EXPECT_TRUE(rootItem.contains(QStringLiteral("Path Root"))) << rootItem.toStdString();
  EXPECT_TRUE(currentItem.contains(QStringLiteral("Path Leaf"))) << currentItem.toStdString();
  EXPECT_TRUE(middleSubject.contains(QStringLiteral("Path Middle"))) << middleSubject.toStdString();
  // Nothing on the token is trusted, so the leaf does not verify; the daemon says why.
  EXPECT_TRUE(verdict.startsWith(QStringLiteral("Verify Fail: "))) << verdict.toStdString();
  EXPECT_TRUE(verdict.endsWith(QStringLiteral("(CRL proc: 0)"))) << verdict.toStdString();
  EXPECT_TRUE(menuOpened);
  // The second entry of the menu, index 1, stands for CRL mode 1, and the message repeats the mode
  // that was used.
  EXPECT_TRUE(menuVerdict.endsWith(QStringLiteral("(CRL proc: 1)"))) << menuVerdict.toStdString();
}

TEST_F(CertWindowDaemon, APresharedKeyIsCreatedOnTheTokenAndDeleted) {
  ASSERT_NO_FATAL_FAILURE(login());
  auto* window = dynamic_cast<ECertBrowser*>(app->showWindow(trayapp::kWindowCertificates));
  ASSERT_NE(window, nullptr);
  QString device;
  Answers create;
  create.of<CertPresharedDialog>([&](CertPresharedDialog* d) {
    device = d->deviceList()->getCurrentText();
    d->nameField()->setEditText(QStringLiteral("psk_window"));
    // Typed as single keys, so the field's own input handling takes part. The mixed case shows
    // that both cases of hexadecimal digits are accepted.
    QTest::keyClicks(d->hexField()->getWidget(), QStringLiteral("5eC7e75eC7e7"));
    d->okPressed();
  });
  ASSERT_TRUE(answered(create, [&] { window->onImportPresharedKey(); }));
  EXPECT_EQ(device, QStringLiteral("t1"));
  // The window changes to the tab of the new key, so the columns read next belong to it.
  EXPECT_EQ(window->tabBar()->currentIndex(), ECertBrowser::TabPreshared);
  ASSERT_EQ(column(window, 0), QStringList({"psk_window"}));
  EXPECT_EQ(column(window, 1), QStringList({"t1"}));
  std::string objects;
  // Logged in, so that private objects are listed too; the same command after the deletion has to
  // show the key gone.
  ASSERT_EQ(run(std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label t1 --login --pin " + kPin +
                    " --list-objects",
                &objects),
            0)
      << objects;
  EXPECT_NE(objects.find("'preshared key'"), std::string::npos) << objects;
  // The key itself is written nowhere in the clear.
  for (const std::string& log : {root_->eventLog(), root_->daemonOut()}) {
    // Both spellings are looked for, since a log may print bytes in upper or lower case.
    EXPECT_EQ(log.find("5EC7E75EC7E7"), std::string::npos);
    EXPECT_EQ(log.find("5ec7e75ec7e7"), std::string::npos);
  }

  QString asked;
  Answers del;
  del.message(&asked);
  ASSERT_TRUE(answered(del, [&] { window->onDeleteCertificate(); }));
  EXPECT_EQ(asked, QStringLiteral("Do you want to delete key 'psk_window'?"));
  EXPECT_EQ(window->table()->rowCount(), 0);
  ASSERT_EQ(run(std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label t1 --login --pin " + kPin +
                    " --list-objects",
                &objects),
            0)
      << objects;
  EXPECT_EQ(objects.find("'preshared key'"), std::string::npos) << objects;
}

TEST_F(CertWindowDaemon, ARequestIsMadeOnTheTokenAndCopied) {
  ASSERT_NO_FATAL_FAILURE(login());
  auto* window = dynamic_cast<ECertBrowser*>(app->showWindow(trayapp::kWindowCertificates));
  ASSERT_NE(window, nullptr);
  // Emptied first, so that a text left from before cannot pass for the new request.
  QApplication::clipboard()->clear();
  QString device, algorithm;
  QString failure;
  Answers request;
  request.of<RequestCertDialog>([&](RequestCertDialog* d) {
    device = d->deviceList()->getCurrentText();
    // An EC key where the token offers one, else the first key type.
    EComboBox* types = d->algorithmList()->getWidget();
    // The loop does not stop at a match: if several types contain "EC", the last one stays chosen.
    for (int i = 0; i < types->count(); ++i) {
      if (types->itemText(i).contains(QStringLiteral("EC"))) types->setCurrentIndex(i);
    }
    algorithm = d->algorithmList()->getCurrentText();
    const PairAttrList& subject = d->subjectFields();
    // The fields are addressed by position: 0 takes the e-mail address, 1 the common name and 5
    // the organisation. The country is not set here, so the "C = RU" expected below is the
    // dialog's own value.
    static_cast<EEditPairAttr*>(subject.field(0))->setEditText(QStringLiteral("req@example.org"));
    static_cast<EEditPairAttr*>(subject.field(1))->setEditText(QStringLiteral("Window Request"));
    static_cast<EEditPairAttr*>(subject.field(5))->setEditText(QStringLiteral("Certs Window"));
    // From the event loop: the result dialog that OK opens is the next answer's.
    QTimer::singleShot(0, d, [d] { d->onAccept(); });
  });
  request.of<ResultDialog>([&](ResultDialog* d) { d->accept(); });
  ASSERT_TRUE(answered(request, [&] { window->onRequestCertificate(); }));
  EXPECT_EQ(device, QStringLiteral("t1"));
  const std::string pem = QApplication::clipboard()->text().toStdString();
  // Matches the PEM line with or without the word NEW before CERTIFICATE REQUEST.
  ASSERT_NE(pem.find("REQUEST-----"), std::string::npos) << pem;
  { std::ofstream(hsm() + "/window.csr") << pem; }
  std::string out;
  // -verify checks the signature that the request carries over its own contents.
  ASSERT_EQ(run("openssl req -in window.csr -verify -noout -text", &out), 0) << out;
  // These searches cover the whole output and show only that the parts exist. Their order is
  // compared on the subject line alone, since the same letters may occur elsewhere.
  const size_t e = out.find("emailAddress"), cn = out.find("CN"), o = out.find("O ="), c = out.find("C =");
  ASSERT_NE(e, std::string::npos) << out;
  ASSERT_NE(cn, std::string::npos) << out;
  ASSERT_NE(o, std::string::npos) << out;
  ASSERT_NE(c, std::string::npos) << out;
  const std::string subjectLine =
      out.substr(out.find("Subject:"), out.find('\n', out.find("Subject:")) - out.find("Subject:"));
  EXPECT_LT(subjectLine.find("emailAddress"), subjectLine.find("CN")) << subjectLine;
  EXPECT_LT(subjectLine.find("CN"), subjectLine.find("O =")) << subjectLine;
  EXPECT_LT(subjectLine.find("O ="), subjectLine.find("C = RU")) << subjectLine;
  // The extended key usage of IKE (1.3.6.1.5.5.7.3.17): its DER in the extension's octets, and openssl's name.
  ASSERT_EQ(run("openssl asn1parse -in window.csr", &out), 0) << out;
  // In DER the first two numbers share a byte, 40 * 1 + 3 = 43 or 2B, and each of the others takes
  // one of its own, up to the final 17, which is 11 in hexadecimal.
  EXPECT_NE(out.find("2B06010505070311"), std::string::npos) << out;
  ASSERT_EQ(run("openssl req -in window.csr -noout -text", &out), 0) << out;
  EXPECT_NE(out.find("ipsec Internet Key Exchange"), std::string::npos) << out;
  std::string objects;
  // The private key has to be on the token itself; it is listed only after the login.
  ASSERT_EQ(run(std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label t1 --login --pin " + kPin +
                    " --list-objects --type privkey",
                &objects),
            0)
      << objects;
  EXPECT_NE(objects.find("Private Key Object"), std::string::npos) << objects;
}

}  // namespace
