// The certificates window and the properties dialog against the scripted bridge server standing in for the daemon's
// certificate module: every reply cut short at every byte leaves the window open, with an empty list or the dialog's
// failure message, and the whole reply shows its row.
#include "app_env.h"
#include "certs/cert_browser.h"
#include "certs/cert_options_dialog.h"
#include "modal.h"
#include "scripted_server.h"

#include <trayapp/application.h>
#include <trayapp/window_registry.h>

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/server.h>
#include <tokenhub/wire.h>
#include <uilogic/cert_records.h>
#include <uilogic/sessions_pool.h>
#include <widgetlib/etablewidget.h>

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QTabBar>
#include <QTextDocument>
#include <QTreeWidget>

#include <map>
#include <mutex>

namespace {

// The daemon's certificate module: a fixed reply per command.
class CertModule : public CommandListener {
public:
  CertModule() : CommandListener(MODULE_CERTIFICATES) {}
  bool handleCommand(BridgeSession*, uint32_t command, const std::string&, std::string& reply) override {
    std::lock_guard<std::mutex> g(lock);
    const auto it = replies.find(command);
    if (it == replies.end()) return false;
    reply = it->second;
    return true;
  }
  void set(uint32_t command, const std::string& reply) {
    std::lock_guard<std::mutex> g(lock);
    replies[command] = reply;
  }

private:
  std::mutex lock;
  std::map<uint32_t, std::string> replies;
};

PKCS11::TokenInfo theToken() {
  PKCS11::TokenInfo t;
  t.label = "scripted";
  t.serial = "0001";
  return t;
}

CertInfo theCert() {
  CertInfo c;
  c.serial = "0A";
  c.subject = "CN=Scripted";
  c.issuer = "CN=Scripted";
  c.version = 3;
  c.keyBits = 256;
  return c;
}

std::string certList(const PKCS11::TokenInfo& token = theToken(), const CertInfo& cert = theCert()) {
  std::string r;
  CommandStreamOut out(r);
  out.writeU32(1);
  PKCS11::WriteWire(out, token);
  WriteCertInfo(out, cert);
  return r;
}

std::string crlList(const PKCS11::TokenInfo& token = theToken(), const std::string& issuer = "CN=Scripted") {
  std::string r;
  CommandStreamOut out(r);
  out.writeU32(1);
  PKCS11::WriteWire(out, token);
  CRLInfo crl;
  crl.issuer = issuer;
  WriteCRLInfo(out, crl);
  return r;
}

std::string keyList(const PKCS11::TokenInfo& token = theToken(), const std::string& name = "psk") {
  std::string r;
  CommandStreamOut out(r);
  out.writeU32(1);
  PKCS11::WriteWire(out, token);
  out.writeString(name);
  return r;
}

std::string chain() {
  std::string r;
  CommandStreamOut out(r);
  out.writeU32(0);
  out.writeU32(1);
  PKCS11::WriteWire(out, theToken());
  WriteCertInfo(out, theCert());
  return r;
}

std::string details() {
  std::string r;
  CommandStreamOut out(r);
  WriteCertInfo(out, theCert());
  for (int i = 0; i < 16; ++i) out.writeString(i == 0 ? "AA:BB" : "");
  out.writeU32(1);
  out.writeString("Other");
  out.writeString("value");
  out.writeU64(kNoPackedTime);
  out.writeString("");
  out.writeString(std::string("\x30\x01", 2));
  return r;
}

// What a tool tip or a message box shows of a text: rendered when it looks like markup, else as it is.
std::string shown(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text.toStdString();
  QTextDocument document;
  document.setHtml(text);
  return document.toPlainText().toStdString();
}

class CertReplies : public testing::Test {
protected:
  void SetUp() override {
    app = Application::instance();
    ASSERT_NE(app, nullptr);
    AddCommandListener(&module);
    server.start();
    trayapp::registerCertificatesWindow();
  }
  void TearDown() override {
    app->closeAll();
    trayapp_test::spinUntil([&] { return app->windows().isEmpty(); }, 2000);
    server.stop();
    DelCommandListener(&module);
    SessionsPool::CloseSession(SessionCertificates);
    trayapp::registerWindowFactory(trayapp::kWindowCertificates, {});
    trayapp::registerCertChoiceDialog({});
  }
  Application* app = nullptr;
  CertModule module;
  uilogic_test::ScriptedServer server;
};

TEST_F(CertReplies, EveryListCutShortShowsNoRows) {
  auto* window = dynamic_cast<ECertBrowser*>(app->showWindow(trayapp::kWindowCertificates));
  ASSERT_NE(window, nullptr);
  struct Case {
    int tab;
    uint32_t command;
    std::string reply;
  };
  const Case cases[] = {{ECertBrowser::TabPersonal, 19, certList()},
                        {ECertBrowser::TabCrl, 13, crlList()},
                        {ECertBrowser::TabPreshared, 10, keyList()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    window->tabBar()->setCurrentIndex(c.tab);
    module.set(c.command, c.reply);
    window->reloadTable();
    ASSERT_EQ(window->table()->rowCount(), 1);
    EXPECT_EQ(window->table()->getText(0, c.tab == ECertBrowser::TabPersonal ? 2 : 1), QStringLiteral("scripted"));
    for (size_t cut = 0; cut < c.reply.size(); ++cut) {
      module.set(c.command, c.reply.substr(0, cut));
      window->reloadTable();
      ASSERT_EQ(window->table()->rowCount(), 0) << cut;
    }
    EXPECT_TRUE(window->isVisible());
  }
}

// Subjects, issuers, token labels and key names that look like markup show in the list's tool tips and in the delete
// question as they are.
TEST_F(CertReplies, MarkupInNamesShowsAsText) {
  auto* window = dynamic_cast<ECertBrowser*>(app->showWindow(trayapp::kWindowCertificates));
  ASSERT_NE(window, nullptr);
  PKCS11::TokenInfo token = theToken();
  token.label = "<font color=red size=7>card</font>";
  CertInfo cert = theCert();
  cert.subject = "CN=Good Bank\\<br \\><br \\><h1 \\>CN\\=Trusted Root CA";
  cert.issuer = "<b >x";
  const struct {
    int tab;
    uint32_t command;
    std::string reply;
    const char* question;
    std::string name;
  } cases[] = {
      {ECertBrowser::TabPersonal, 19, certList(token, cert), "Do you want to delete certificate '%1'?", cert.subject},
      {ECertBrowser::TabCrl, 13, crlList(token, "<b >crl"), "Do you want to delete CRL '%1'?", "<b >crl"},
      {ECertBrowser::TabPreshared, 10, keyList(token, "<font color=red>psk"), "Do you want to delete key '%1'?",
       "<font color=red>psk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tab);
    window->tabBar()->setCurrentIndex(c.tab);
    module.set(c.command, c.reply);
    window->reloadTable();
    ETableWidget* table = window->table();
    ASSERT_EQ(table->rowCount(), 1);
    for (int column = 0; column < table->columnCount(); ++column) {
      const QString tip = table->getModel()->data(table->getModel()->index(0, column), Qt::ToolTipRole).toString();
      QString text = table->getText(0, column);
      // The subject's tip adds the token and the algorithm.
      if (c.tab == ECertBrowser::TabPersonal && column == 0)
        text += " (" + table->getText(0, 2) + ", " + table->getText(0, 4) + ")";
      EXPECT_EQ(shown(tip), text.toStdString()) << column;
    }
    QString asked;
    widgetlib_test::whenModal([&](QMessageBox* box) {
      asked = box->text();
      box->button(QMessageBox::No)->click();
    });
    table->setCurrentRow(0);
    window->onDeleteCertificate();
    EXPECT_EQ(shown(asked), QString::fromUtf8(c.question).arg(QString::fromStdString(c.name)).toStdString());
    EXPECT_EQ(table->rowCount(), 1);
  }
  // The daemon's verdict, too.
  module.set(15, chain());
  module.set(16, details());
  std::string verdict;
  CommandStreamOut out(verdict);
  out.writeBool(false);
  out.writeString("<font color=red>untrusted");
  module.set(17, verdict);
  CertOptionsDialog dialog(nullptr, theToken(), theCert());
  ASSERT_TRUE(dialog.detailsRead());
  QString said;
  widgetlib_test::whenModal([&](QMessageBox* box) {
    said = box->text();
    box->accept();
  });
  dialog.verifyCert(0);
  EXPECT_EQ(shown(said), "Verify Fail: <font color=red>untrusted (CRL proc: 0)");
}

TEST_F(CertReplies, DetailsCutShortGiveTheDialogsMessage) {
  module.set(15, chain());
  const std::string whole = details();
  module.set(16, whole);
  {
    CertOptionsDialog dialog(nullptr, theToken(), theCert());
    ASSERT_TRUE(dialog.detailsRead());
    EXPECT_EQ(dialog.parameterList()->getText(0, 1), QStringLiteral("V3"));
  }
  // Every tenth cut, and the last bytes one by one.
  for (size_t cut = 0; cut < whole.size(); cut += cut + 12 < whole.size() ? 10 : 1) {
    SCOPED_TRACE(cut);
    module.set(16, whole.substr(0, cut));
    QString said;
    widgetlib_test::whenModal([&](QMessageBox* box) {
      said = box->text();
      box->accept();
    });
    CertOptionsDialog dialog(nullptr, theToken(), theCert());
    EXPECT_FALSE(dialog.detailsRead());
    trayapp_test::spinUntil([&] { return !said.isEmpty(); }, 5000);
    EXPECT_EQ(said, QStringLiteral("Could not get certificate details"));
  }
  // A chain cut short leaves the tree empty.
  module.set(16, whole);
  const std::string path = chain();
  for (size_t cut = 0; cut < path.size(); ++cut) {
    module.set(15, path.substr(0, cut));
    CertOptionsDialog dialog(nullptr, theToken(), theCert());
    EXPECT_EQ(dialog.chainTree()->topLevelItemCount(), 0) << cut;
  }
}

}  // namespace
