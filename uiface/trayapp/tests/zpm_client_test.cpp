// The plug-in manager client against a scripted module 7: listings that end past the last entry without an error,
// a record cut short ending the listing as a failure, the record an enable hands back, the count of open instances
// a refused removal gives, and the status texts; the plug-in window when the daemon goes during the administrator
// login that Save asked for.
#include "admin_login.h"
#include "app_env.h"
#include "plugins/plugin_dialog.h"
#include "plugins/zpm_client.h"
#include "scripted_server.h"

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/client.h>
#include <ipclink/server.h>
#include <ipclink/tuning.h>

#include <trayapp/application.h>
#include <widgetlib/edialog.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTextDocument>
#include <QTimer>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Packs the values as 32-bit words in the host's byte order: u32s({29, 3}) gives eight bytes, the
// status 29 and then the count 3.
std::string u32s(std::initializer_list<uint32_t> values) {
  std::string out;
  for (uint32_t v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

// Module 7 of the daemon: every request kept, replies from `answer`; with `guarded` the switches of algorithms ask
// the authoriser first.
class Manager : public CommandListener {
public:
  Manager() : CommandListener(MODULE_CRYPTO_PLUGINS) {}
  // Runs the script under `lock`, so an `answer` may read lists that a test changes under the same
  // lock, but must not lock it again: the mutex is not recursive. A request that the authoriser
  // refuses is not recorded.
  bool handleCommand(BridgeSession* s, uint32_t command, const std::string& payload, std::string& reply) override {
    // Asked before the lock is taken: a test takes the same lock from its own thread while the
    // login is open, and would hang if it were held here.
    if (guarded && command <= 1 && !_BridgeServerSide_AuthSession(s, MODULE_CRYPTO_PLUGINS, command)) return false;
    std::lock_guard<std::mutex> g(lock);
    requests.emplace_back(command, payload);
    return answer(command, payload, reply);
  }
  // Guards `requests` and also the plug-in lists the scripts read.
  std::mutex lock;
  std::vector<std::pair<uint32_t, std::string>> requests;
  std::function<bool(uint32_t, const std::string&, std::string&)> answer;
  // Atomic because it is read before the lock is taken.
  std::atomic<bool> guarded{false};
};

// Builds a raw record by offsets: the name at 0, the company from 272 up to 528, the flags at 528.
// strncpy fills the rest of the 255 name bytes with zeros, which ends a short name.
ZPPluginInfo plugin(const char* name, uint32_t flags) {
  ZPPluginInfo p;
  std::strncpy(p.raw.data(), name, 255);
  std::memcpy(p.raw.data() + 528, &flags, 4);
  // A company name that fills its field to the end, with no terminator.
  std::memset(p.raw.data() + 272, 'C', 528 - 272);
  return p;
}

class ZpmClientTest : public testing::Test {
protected:
  // The listener is registered before the server starts, so module 7 can be answered from the
  // first request on.
  void SetUp() override {
    AddCommandListener(&manager);
    server.start();
    bridge::tuning::setConnectWaitMs(5000);
  }
  // Undoes SetUp from the client's end: the listener goes last but still before the fixture
  // destroys `manager`, which it points to. The 50 ms wait is put back for the tests that follow.
  void TearDown() override {
    client.disconnect();
    server.stop();
    bridge::tuning::setConnectWaitMs(50);
    DelCommandListener(&manager);
  }
  Manager manager;
  uilogic_test::ScriptedServer server;
  ZpmClient client;
};

TEST_F(ZpmClientTest, ListingEndsPastTheLastEntryWithoutAnError) {
  const std::vector<ZPPluginInfo> plugins = {plugin("gost", 1 | 4), plugin("soft", 4)};
  // The request is a bare 4-byte index. Indexes 0 and 1 get status 1 and a full record, index 2
  // gets status 12 without a record.
  manager.answer = [&](uint32_t command, const std::string& payload, std::string& reply) {
    if (command != 4 || payload.size() != 4) return false;
    uint32_t i = 0;
    std::memcpy(&i, payload.data(), 4);
    if (i >= plugins.size()) {
      reply = u32s({12});
      return true;
    }
    reply = u32s({1}) + std::string(plugins[i].raw.data(), ZPPluginInfo::kSize);
    return true;
  };
  ASSERT_TRUE(client.connect());
  std::vector<std::string> names;
  ZPPluginInfo info;
  // Makes three requests: two give names, the third meets status 12 and ends the loop. The status
  // still reads 1 afterwards, so the end of a listing does not look like an error.
  for (uint32_t i = 0; client.GetPluginInfo(i, info); ++i) names.push_back(info.name());
  EXPECT_EQ(names, (std::vector<std::string>{"gost", "soft"}));
  EXPECT_EQ(client.lastStatus(), 1u);
  ASSERT_TRUE(client.GetPluginInfo(0, info));
  EXPECT_EQ(info.flags() & ZPPluginInfo::kFlagKernel, 1u);
  // The company takes up its whole 256 bytes, so reading it has to stop at the end of the field
  // and not run on into the flags.
  EXPECT_EQ(info.company(), std::string(528 - 272, 'C'));

  // A record cut short ends the listing like a failed request.
  manager.answer = [&](uint32_t, const std::string&, std::string& reply) {
    // A good status followed by 100 bytes, less than either record type needs. The status stays 1,
    // so the false result is the sole sign of failure.
    reply = u32s({1}) + std::string(100, 'x');
    return true;
  };
  EXPECT_FALSE(client.GetPluginInfo(0, info));
  EXPECT_EQ(client.lastStatus(), 1u);
  ZPAlgRecord record;
  EXPECT_FALSE(client.GetAlgInfo(0, 0, record));
}

TEST_F(ZpmClientTest, RequestsAndTheirReplies) {
  ZPAlgRecord record;
  // Filled with 'a' while the script answers with 'b', so that the bytes taken from the reply can
  // be told from those left alone.
  std::memset(record.raw.data(), 'a', ZPAlgRecord::kSize);
  // Commands 1, 7 and 6 get a template, a status with a count, and a bare status; the rest are
  // refused, which is how the enable further down fails without a status.
  manager.answer = [&](uint32_t command, const std::string&, std::string& reply) {
    switch (command) {
      case 1:
        reply = u32s({1}) + std::string(ZPAlgRecord::kTemplateSize, 'b');
        return true;
      case 7:
        reply = u32s({29, 3});
        return true;
      case 6:
        reply = u32s({18});
        return true;
      default:
        return false;
    }
  };
  // Not connected: nothing is sent.
  EXPECT_FALSE(client.DisableAlg("gost", record));
  // There is no connection yet, so this status is set by the client itself and not by the script.
  EXPECT_EQ(client.lastStatus(), 24u);
  EXPECT_EQ(client.lastErrorText(), "Can't send command to tunneld");
  ASSERT_TRUE(client.connect());

  EXPECT_TRUE(client.DisableAlg("gost", record));
  EXPECT_EQ(std::string(record.raw.data(), ZPAlgRecord::kTemplateSize), std::string(ZPAlgRecord::kTemplateSize, 'b'));
  // The reply replaces the template part alone; the 60 bytes behind it keep their old value.
  EXPECT_EQ(std::string(record.raw.data() + ZPAlgRecord::kTemplateSize, 60), std::string(60, 'a'));
  {
    std::lock_guard<std::mutex> g(manager.lock);
    // One request, not two: the attempt made before connecting left no trace.
    ASSERT_EQ(manager.requests.size(), 1u);
    std::string expected;
    // The name goes through writeString and the template follows as raw bytes without a length, so
    // a receiver finds it by counting back from the end.
    CommandStreamOut(expected).writeString("gost");
    expected += std::string(ZPAlgRecord::kTemplateSize, 'a');
    EXPECT_EQ(manager.requests[0].second, expected);
  }
  // Starts at a value the script does not send, so that 3 can only have come from the reply.
  uint32_t count = 99;
  EXPECT_FALSE(client.UninstallPlugin("gost", count));
  EXPECT_EQ(client.lastStatus(), 29u);
  EXPECT_EQ(count, 3u);
  EXPECT_FALSE(client.InstallPlugin("/tmp/x.so"));
  // The text for status 18, which the script gives for command 6.
  EXPECT_EQ(client.lastErrorText(), "Already exist");
  // Refused by the daemon: no answer, the status stays 1.
  EXPECT_FALSE(client.EnablePlugin("gost"));
  EXPECT_EQ(client.lastStatus(), 1u);
  {
    std::lock_guard<std::mutex> g(manager.lock);
    // Here the payload is the bare name, without the writeString framing that the algorithm
    // request uses.
    EXPECT_EQ(manager.requests.back().second, "gost");
  }
  // Both ends of the table: 0 and 56 fall outside it, while 55 still has a text of its own.
  EXPECT_STREQ(ZpmClient::StatusToStr(0), "unknown error");
  EXPECT_STREQ(ZpmClient::StatusToStr(56), "unknown error");
  EXPECT_STREQ(ZpmClient::StatusToStr(55), "Key not found");
  EXPECT_STREQ(ZpmClient::StatusToStr(29), "Can't delete");
}

// Builds a raw algorithm record: id, type and mode as the first three words, the name at 56, the
// flags at 152. The tool tip test reads these values back as rijndael, cipher and 0x4D, which is
// 77.
ZPAlgRecord algorithm(const char* name, uint32_t flags) {
  ZPAlgRecord a;
  const uint32_t id = 47, type = 1, mode = 77;
  std::memcpy(a.raw.data(), &id, 4);
  std::memcpy(a.raw.data() + 4, &type, 4);
  std::memcpy(a.raw.data() + 8, &mode, 4);
  std::strncpy(a.raw.data() + 56, name, 95);
  std::memcpy(a.raw.data() + 152, &flags, 4);
  return a;
}

// The plug-in window over a scripted manager holding a kernel plug-in with two algorithms and a switched-off one.
class PluginWindow : public ZpmClientTest {
protected:
  void SetUp() override {
    ZpmClientTest::SetUp();
    // Bit 1 marks a kernel plug-in and bit 4 a switched-on entry, so "gost" comes up checked and
    // "soft" unchecked. The algorithms use bit 4 in the same way.
    plugins = {plugin("gost", 1 | 4), plugin("soft", 0)};
    algorithms = {{algorithm("gost89", 4 | 256), algorithm("gosthash", 4 | 256)}, {algorithm("aes", 256)}};
    manager.answer = [this](uint32_t command, const std::string& payload, std::string& reply) {
      // Both indexes stay 0 when the payload is too short. For requests that carry a name these
      // bytes are text, but those cases do not use the indexes.
      uint32_t i = 0, j = 0;
      if (payload.size() >= 4) std::memcpy(&i, payload.data(), 4);
      if (payload.size() >= 8) std::memcpy(&j, payload.data() + 4, 4);
      switch (command) {
        case 0:
        case 1:
          // Sends back the template at the end of the payload, so a switch succeeds and leaves the
          // algorithm's data as it was.
          reply = u32s({1}) + payload.substr(payload.size() - ZPAlgRecord::kTemplateSize);
          return true;
        case 2:
        case 3:
          reply = u32s({1});
          return true;
        case 4:
          reply = i < plugins.size() ? u32s({1}) + std::string(plugins[i].raw.data(), ZPPluginInfo::kSize) : u32s({12});
          return true;
        case 5:
          reply = i < algorithms.size() && j < algorithms[i].size()
                      ? u32s({1}) + std::string(algorithms[i][j].raw.data(), ZPAlgRecord::kSize)
                      : u32s({12});
          return true;
        case 7:
          reply = u32s({29, 3});
          return true;
        default:
          return false;
      }
    };
    trayapp::registerPluginWindow();
  }
  // Windows go while the server still runs. Deferred deletions are delivered by hand, because
  // processing events outside a running loop leaves them pending, and a window must not outlive
  // the manager and lists it was built on.
  void TearDown() override {
    Application::instance()->closeAll();
    trayapp_test::spinUntil([] { return Application::instance()->windows().isEmpty(); }, 2000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    trayapp::registerWindowFactory(trayapp::kWindowPlugins, {});
    ZpmClientTest::TearDown();
  }
  // Leaves out the listing requests 4 and 5, whose number depends on how often the tree is built,
  // and keeps the switches and removals in the order they arrived.
  std::vector<uint32_t> sent() {
    std::lock_guard<std::mutex> g(manager.lock);
    std::vector<uint32_t> out;
    for (const auto& r : manager.requests)
      if (r.first != 4 && r.first != 5) out.push_back(r.first);
    return out;
  }
  std::vector<ZPPluginInfo> plugins;
  std::vector<std::vector<ZPAlgRecord>> algorithms;
};

TEST_F(PluginWindow, TreeChecksAndSaveOrder) {
  auto* window = qobject_cast<PluginDialog*>(Application::instance()->showWindow(trayapp::kWindowPlugins));
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->windowTitle().endsWith(" - Plugins"));
  PluginTree* tree = window->pluginTree();
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  QTreeWidgetItem* gost = tree->topLevelItem(0);
  QTreeWidgetItem* soft = tree->topLevelItem(1);
  EXPECT_EQ(gost->text(0), "gost  (Kernel)");
  EXPECT_EQ(gost->checkState(0), Qt::Checked);
  ASSERT_EQ(gost->childCount(), 2);
  EXPECT_EQ(gost->child(0)->text(0), "gost89");
  EXPECT_EQ(gost->child(0)->toolTip(0), "Id: rijndael, Type: cipher, Mode: 0x4D");
  EXPECT_EQ(soft->checkState(0), Qt::Unchecked);
  EXPECT_FALSE(window->restoreButton()->isEnabled());

  // A change and its undoing leave Restore off again.
  gost->child(1)->setCheckState(0, Qt::Unchecked);
  EXPECT_TRUE(window->restoreButton()->isEnabled());
  gost->child(1)->setCheckState(0, Qt::Checked);
  EXPECT_FALSE(window->restoreButton()->isEnabled());

  // Switching off goes algorithm first, switching on plug-in first.
  gost->child(0)->setCheckState(0, Qt::Unchecked);
  gost->setCheckState(0, Qt::Unchecked);
  soft->setCheckState(0, Qt::Checked);
  soft->child(0)->setCheckState(0, Qt::Checked);
  QPointer<PluginDialog> alive(window);
  window->onSaveButtonPressed();
  // In order: gost89 off (1), gost off (3), soft on (2), aes on (0). The untouched gosthash adds
  // no request.
  EXPECT_EQ(sent(), (std::vector<uint32_t>{1, 3, 2, 0}));
  // A Save that succeeds closes the window.
  EXPECT_TRUE(trayapp_test::spinUntil([] { return Application::instance()->windows().isEmpty(); }, 5000));
}

// A Save the daemon refuses rebuilds the tree from what the daemon has: nothing is left to restore.
TEST_F(PluginWindow, AFailedSaveLeavesNothingToRestore) {
  // A copy, captured by value: the new script replaces `manager.answer` and would call itself if
  // it went through that member.
  auto base = manager.answer;
  manager.answer = [base](uint32_t command, const std::string& payload, std::string& reply) {
    if (command == 1) {
      // Status 19 as four bytes, low byte first. The explicit length keeps the zero bytes that a
      // plain C string would cut off.
      reply = std::string("\x13\0\0\0", 4) + payload.substr(payload.size() - ZPAlgRecord::kTemplateSize);
      return true;
    }
    return base(command, payload, reply);
  };
  auto* window = qobject_cast<PluginDialog*>(Application::instance()->showWindow(trayapp::kWindowPlugins));
  ASSERT_NE(window, nullptr);
  PluginTree* tree = window->pluginTree();
  tree->topLevelItem(0)->child(0)->setCheckState(0, Qt::Unchecked);
  EXPECT_TRUE(window->restoreButton()->isEnabled());
  QTimer answer;
  std::vector<QString> texts;
  // Save blocks in the report box's own event loop, so a timer has to read and close the box from
  // inside that loop.
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    texts.push_back(box->text());
    box->done(0);
  });
  answer.start(20);
  window->onSaveButtonPressed();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].contains("disable alg error")) << texts[0].toStdString();
  // The script's list still has the algorithm switched on, so the rebuilt tree shows it checked
  // again.
  EXPECT_EQ(tree->topLevelItem(0)->child(0)->checkState(0), Qt::Checked);
  EXPECT_FALSE(window->restoreButton()->isEnabled());
}

// A name from the daemon with "%1" in it stays text and takes no other value's place; markup in the tool tip shows
// as written.
TEST_F(PluginWindow, RemovalWithOpenInstancesShowsTheirCount) {
  // The second name would break chained QString::arg calls: the "%1" that came in with the name
  // would be filled by the next value, and the count 3 would turn "gost%1" into "gost3".
  for (const char* name : {"gost", "gost%1"}) {
    SCOPED_TRACE(name);
    {
      std::lock_guard<std::mutex> g(manager.lock);
      plugins[0] = plugin(name, 1 | 4);
      const std::string company = "Acme %1 <b>Ltd</b>";
      // plugin() filled this field to its end with 'C'; clearing it first gives the shorter name
      // its terminator.
      std::memset(plugins[0].raw.data() + 272, 0, 528 - 272);
      std::memcpy(plugins[0].raw.data() + 272, company.data(), company.size());
      std::memcpy(plugins[0].raw.data() + 548, "zp0", 3);
      std::memcpy(plugins[0].raw.data() + 612, "/opt/p.so", 9);
      // Cleared in each round, so that sent() reports this round's requests alone.
      manager.requests.clear();
    }
    auto* window = qobject_cast<PluginDialog*>(Application::instance()->showWindow(trayapp::kWindowPlugins));
    ASSERT_NE(window, nullptr);
    QTreeWidgetItem* item = window->pluginTree()->topLevelItem(0);
    // The expected text goes through the same escaping, so "<b>" has to appear as characters and
    // not as bold type.
    EXPECT_EQ(item->toolTip(0).toStdString(),
              Qt::convertFromPlainText(
                  "Version: 0.0, Company Name: Acme %1 <b>Ltd</b>, Opened alg.: 0, Device Name: zp0, File: /opt/p.so",
                  Qt::WhiteSpacePre)
                  .toStdString());
    window->pluginTree()->setCurrentItem(item);
    EXPECT_TRUE(window->removeButton()->isEnabled());
    std::vector<QString> texts;
    QPointer<QMessageBox> last;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // A tick may find the box it has already answered, which must not be counted twice. As a
      // QPointer, `last` turns null when that box is destroyed, so a new box at the same address
      // is still noticed.
      if (!box || box == last) return;
      last = box;
      texts.push_back(box->text());
      for (QAbstractButton* b : box->buttons())
        if (b->text() == "&Yes" || b->text() == "&OK") {
          b->click();
          return;
        }
    });
    answer.start(20);
    window->onRemoveButtonPressed();
    // First the question, then the failure report.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].toStdString(), "Are you sure the \"" + std::string(name) +
                                          "\" Vuzaro Plugin\n along with its Algorithms should be deleted?");
    // The 3 is the second word of the script's reply to command 7.
    EXPECT_EQ(texts[1].toStdString(),
              "Removing plugin \"" + std::string(name) + "\" failed, some algorithms were not closed (3)");
    EXPECT_EQ(sent(), std::vector<uint32_t>{7});
    // The window has to be really gone before the next round, so that showWindow builds a new one
    // from the changed record.
    Application::instance()->closeAll();
    ASSERT_TRUE(trayapp_test::spinUntil([] { return Application::instance()->windows().isEmpty(); }, 2000));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The daemon goes away while the login that a refused Save asked for is open (and, in the second case, comes back
// with another plug-in list): the request fails without a status, the session it ran on closes only after it, and
// the report box is followed by the daemon's state.
TEST_F(PluginWindow, DaemonGoneDuringTheAdminLoginOfSave) {
  // What the daemon does during the login, and the window state expected at the end: disabled and
  // empty when it stays away, enabled with one plug-in when it returns.
  struct Case {
    bool comesBack;
    bool enabled;
    int plugins;
  };
  for (const Case& c : {Case{false, false, 0}, Case{true, true, 1}}) {
    SCOPED_TRACE(c.comesBack);
    {
      std::lock_guard<std::mutex> g(manager.lock);
      // Set again in each round, because the returning daemon replaces the list.
      plugins = {plugin("gost", 1 | 4), plugin("soft", 0)};
      manager.requests.clear();
    }
    // Makes the switch of gost89, command 1, ask for the administrator login.
    manager.guarded = true;
    AdminAuthHandler handler;
    CommandSender::Instance().adminAuthHandler = &handler;
    auto* window = qobject_cast<PluginDialog*>(Application::instance()->showWindow(trayapp::kWindowPlugins));
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(window->pluginTree()->topLevelItemCount(), 2);
    window->pluginTree()->topLevelItem(0)->child(0)->setCheckState(0, Qt::Unchecked);

    // The login's event loop runs no timers: the detach comes as a queued call, as the notification receiver's.
    bool sawLogin = false;
    int polls = 0;
    // Posts itself again until the login is the active modal dialog. The limit of 100000 rounds
    // lets the test fail instead of spinning for good when no login appears.
    std::function<void()> poll = [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!sawLogin && dialog && dialog->objectName() == "adminLogin") {
        sawLogin = true;
        // Detach, and in the second case attach, happen before the login is rejected, so the
        // request is still pending through both.
        Application::instance()->onServerDetach();
        if (c.comesBack) {
          {
            std::lock_guard<std::mutex> g(manager.lock);
            plugins = {plugin("other", 4)};
          }
          // The new list is in place before the window hears of the daemon, since it may read the
          // list at once.
          window->daemonAttached();
        }
        dialog->reject();
        return;
      }
      if (!sawLogin && ++polls < 100000) QMetaObject::invokeMethod(qApp, poll, Qt::QueuedConnection);
    };
    QMetaObject::invokeMethod(qApp, poll, Qt::QueuedConnection);
    std::vector<QString> texts;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      texts.push_back(box->text());
      box->accept();
    });
    answer.start(20);
    window->onSaveButtonPressed();
    // Stopped before the results are read, so no later tick adds to `texts`.
    answer.stop();
    // The handler is local to this round; the sender must not keep a pointer to it.
    CommandSender::Instance().adminAuthHandler = nullptr;
    manager.guarded = false;
    EXPECT_TRUE(sawLogin);
    // One box, naming the plug-in and algorithm. It reports a failed send because no status came
    // back from the daemon.
    EXPECT_EQ(texts, std::vector<QString>{"gost->gost89: disable alg error: send command to tunneld failed\n"});
    EXPECT_EQ(window->isEnabled(), c.enabled);
    EXPECT_EQ(window->pluginTree()->topLevelItemCount(), c.plugins);
    Application::instance()->closeAll();
    ASSERT_TRUE(trayapp_test::spinUntil([] { return Application::instance()->windows().isEmpty(); }, 2000));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace
