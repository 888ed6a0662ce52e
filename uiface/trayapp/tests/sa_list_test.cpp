// The monitor window's "SA list" page against stand-ins for the daemon's IKE and IPsec SA modules: the export texts
// in both languages, the tree with its IKE SAs and their bundles, removed SAs, the display modes and their saved
// state, the delete, delete-all and rekey questions, and the export files beside statcon's own output.
#include "app_env.h"
#include "modal.h"
#include "monitor/details_view.h"
#include "monitor/sa_texts.h"
#include "monitor/sa_tree.h"
#include "monitor/tree_monitor_dialog.h"
#include "sa_modules.h"
#include "scripted_server.h"

#include <trayapp/application.h>
#include <trayapp/window_registry.h>

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/server.h>
#include <monitor/mon_lang.h>
#include <wire/hex.h>
#include <vt_test/depth.h>
#include <vt_test/tree.h>
#include <widgetlib/esettings.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>
#include <QTreeWidgetItemIterator>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace sa_list_test;

constexpr uint64_t kIke = 0x1122334455667788;
constexpr uint64_t kIkeV1 = 0x0102030405060708;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string withoutCr(std::string text) {
  std::erase(text, '\r');
  return text;
}

CmdLineIkeSaData decodedIke(uint64_t id, const std::string& reply) {
  CmdLineIkeSaData row(id);
  CommandStreamIn in(reply);
  row.read(in);
  return row;
}

CmdLineIPsecSaData decodedBundle(uint32_t id, const std::string& reply) {
  CmdLineIPsecSaData row(id);
  CommandStreamIn in(reply);
  row.read(in);
  return row;
}

// Runs statcon with the words and gives its standard output.
std::string statconOutput(const std::vector<std::string>& words) {
  char path[] = "/tmp/sa_list_statcon_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  const std::string program = STATCON_PROGRAM;
  std::vector<std::string> all{"statcon"};
  all.insert(all.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& w : all) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(fd, 1);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(fd);
  int status = 0;
  waitpid(child, &status, 0);
  std::string out = readFile(path);
  std::remove(path);
  return out;
}

TEST(SaListTexts, ExportFormsMatchTheGoldenTextsInBothLanguages) {
  const CmdLineIkeSaData ike = decodedIke(kIke, ikeReply("peer.example").bytes());
  BundleReplyBuilder withAll = bundleReply(kIke, "f1");
  withAll.ahPresent = 1;
  withAll.ipcompPresent = 1;
  withAll.ah.saFlags = 0;
  const CmdLineIPsecSaData bundle = decodedBundle(5, withAll.bytes(true));
  const uint32_t saved = mon_get_lang();
  for (const char* language : {"eng", "rus"}) {
    SCOPED_TRACE(language);
    mon_select_lang(language);
    SaExportSink sink;
    EXPECT_EQ(printIkeSa(sink, ike, 0), 5u);
    EXPECT_EQ(printIPsecBundle(sink, bundle, 5), 5u + 1 + 3 * 3);
    sink.level = 6;  // as deep as level 5
    printIPsecBundle(sink, bundle, 0);
    const std::string golden = vt_source_path("uiface/trayapp/tests/golden/sa_export.") + std::string(language);
    if (std::getenv("SA_GOLDEN_WRITE")) std::ofstream(golden, std::ios::binary) << sink.text;
    EXPECT_EQ(sink.text, readFile(golden));
  }
  mon_set_lang(saved);
}

TEST(SaListTexts, SearchAndColumnFormsNameTheField) {
  const uint32_t saved = mon_get_lang();
  mon_set_lang(kMonLangEnglish);
  const CmdLineIkeSaData ike = decodedIke(kIke, ikeReply("peer.example").bytes());
  uint32_t counter = 0;
  EXPECT_EQ(findInIkeSa(ike, "active", &counter), "IKE SA State");
  EXPECT_EQ(counter, 1u);
  EXPECT_EQ(findInIkeSa(ike, "no such text", nullptr), "");
  const CmdLineIPsecSaData bundle = decodedBundle(5, bundleReply(kIke, "f1").bytes(true));
  counter = 0;
  EXPECT_STREQ(findInIPsecSaColumns(bundle, "f1->", &counter), "Rule");
  EXPECT_EQ(counter, 3u);
  CmdLineIkeSaData noPeer = decodedIke(kIke, [] {
    IkeReplyBuilder b = ikeReply("x");
    b.info.peer_ip = 0;
    return b.bytes();
  }());
  counter = 0;
  EXPECT_STREQ(findInIkeSaColumns(noPeer, "?", &counter), "Peer IP");
  EXPECT_EQ(counter, 1u);
  mon_set_lang(saved);
}

class SaListPage : public testing::Test {
protected:
  void SetUp() override {
    app = Application::instance();
    ASSERT_NE(app, nullptr);
    mon_set_lang(kMonLangEnglish);
    ike_.ikeDetails[kIke] = ikeReply("peer.example").bytes();
    for (uint32_t id : {5u, 6u}) ipsec_.bundles[id] = bundleReply(kIke, id == 5 ? "five" : "six");
    AddCommandListener(&ike_);
    AddCommandListener(&ipsec_);
    server.start();
    trayapp::registerMonitorWindow();
    QSettings settings(QString::fromStdString(trayapp_test::settingsFolder() + "widgetlib.ini"), QSettings::IniFormat);
    settings.remove(QStringLiteral("TreeMonitorDialog"));
  }
  void TearDown() override {
    app->closeAll();
    trayapp_test::spinUntil([&] { return app->windows().isEmpty(); }, 2000);
    // The closed windows delete themselves from the event loop, which a test does not run: their workers stop here,
    // before the server goes and the next test's server takes the environment.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    server.stop();
    DelCommandListener(&ike_);
    DelCommandListener(&ipsec_);
    for (int type = 2; type <= 8; ++type) trayapp::registerWindowFactory(type, {});
  }

  TreeMonitorDialog* open() {
    auto* window = qobject_cast<TreeMonitorDialog*>(app->showWindow(trayapp::kWindowMonitor));
    if (window) window->ShowPage(1);
    return window;
  }

  // The window once its tree shows the fixture's IKE SA with its two bundles; null when it did not within 10 s.
  TreeMonitorDialog* openWithTheFixtureSas() {
    TreeMonitorDialog* window = open();
    if (!window) return nullptr;
    SaTreeCtrl* tree = window->saList()->treeView();
    const bool shown = tickUntil(
        window->saList(), [&] { return tree->topLevelItemCount() == 1 && tree->topLevelItem(0)->childCount() == 2; });
    return shown ? window : nullptr;
  }
  // Ticks the page until `done`.
  bool tickUntil(TreeMonitor* page, const std::function<bool()>& done, int ms = 10000) {
    return trayapp_test::spinUntil(
        [&] {
          page->onTreeTimer();
          return done();
        },
        ms);
  }

  // The requests other than the list and details requests.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(log_.lock);
    for (const std::string& line : log_.lines) {
      const std::string head = line.substr(0, line.find(' ', 2));
      if (head == "2 9" || head == "2 10" || head == "2 18" || head == "3 9" || head == "3 18") out.push_back(line);
    }
    return out;
  }
  void clearLog() {
    std::lock_guard<std::mutex> g(log_.lock);
    log_.lines.clear();
  }

  // Answers the next MonitorQueryDialog: its text, and Yes or No; `keep` sets its check box when it has one.
  void answer(bool yes, QString* text, int keep = -1) {
    widgetlib_test::whenModalOf<MonitorQueryDialog>([yes, text, keep](MonitorQueryDialog* question) {
      for (QLabel* label : question->findChildren<QLabel*>())
        if (!label->text().isEmpty() && text) *text = label->text();
      if (auto* box = question->findChild<QCheckBox*>(); box && keep >= 0) box->setChecked(keep == 1);
      (yes ? question->yesButton : question->noButton)->click();
    });
  }

  Application* app = nullptr;
  RequestLog log_;
  SaModule ike_{true, log_}, ipsec_{false, log_};
  uilogic_test::ScriptedServer server;
};

TEST_F(SaListPage, TreeShowsIkeSasWithTheirBundlesAndKeepsARemovedOneWhileItHasChildren) {
  TreeMonitorDialog* window = open();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->tools()->tabBar->count(), 3);
  EXPECT_EQ(window->tools()->tabBar->tabText(1), "SA list");
  TreeMonitor* page = window->saList();
  SaTreeCtrl* tree = page->treeView();
  ASSERT_TRUE(
      tickUntil(page, [&] { return tree->topLevelItemCount() == 1 && tree->topLevelItem(0)->childCount() == 2; }));
  QTreeWidgetItem* top = tree->topLevelItem(0);
  EXPECT_EQ(top->text(0), "1122334455667788");
  EXPECT_EQ(top->text(1), "10.0.0.2");
  EXPECT_EQ(top->text(2), "peer.example");
  EXPECT_EQ(top->text(3), "PSK / PSK");
  EXPECT_EQ(top->foreground(0).color(), QColor(0, 0, 0));
  EXPECT_EQ(tree->headerItem()->text(1), "Peer IP");
  std::set<QString> rules{top->child(0)->text(3), top->child(1)->text(3)};
  EXPECT_EQ(rules, (std::set<QString>{"five->r1", "six->r1"}));

  // The details pane follows the current item.
  tree->setCurrentItem(top);
  EXPECT_EQ(page->details()->currentIndex(), 1);
  tree->setCurrentItem(top->child(1));
  EXPECT_EQ(page->details()->currentIndex(), 2);
  auto* pane = static_cast<DetailsViewCtrl*>(page->details()->widget(2));
  EXPECT_EQ(pane->topLevelItem(0)->text(0), "IPsec bundle");
  tree->setCurrentItem(nullptr);

  // The daemon no longer knows the IKE SA: it stays, blue, while its bundles hang under it.
  {
    std::lock_guard<std::mutex> g(ike_.lock);
    ike_.ikeDetails.erase(kIke);
  }
  ASSERT_TRUE(tickUntil(page, [&] {
    return tree->topLevelItemCount() == 1 && tree->topLevelItem(0)->foreground(0).color() == QColor(0, 0, 0xFF);
  }));
  EXPECT_EQ(tree->topLevelItem(0)->childCount(), 2);
  for (int k = 0; k < 5; ++k) page->onTreeTimer();
  EXPECT_EQ(tree->topLevelItem(0)->childCount(), 2);

  // Without "Show deleted SA" the bundles go to the top level and the IKE SA goes.
  tree->action(SaTreeCtrl::kShowDeleted)->setChecked(false);
  ASSERT_TRUE(tickUntil(page, [&] { return tree->topLevelItemCount() == 2; }));
  for (int k = 0; k < 2; ++k) {
    EXPECT_NE(dynamic_cast<IPsecSaTreeCtrlItem*>(tree->topLevelItem(k)), nullptr);
    EXPECT_EQ(tree->topLevelItem(k)->childCount(), 0);
  }
}

// The daemon's update form of a bundle leaves out the counters of an SA being deleted and sends a port of 0 for one
// that did not change: the row keeps the previous reply's values, however many replies follow.
TEST_F(SaListPage, ABundleKeepsTheFieldsAnUpdateLeavesOut) {
  {
    std::lock_guard<std::mutex> g(ipsec_.lock);
    ipsec_.bundles.erase(6);
    std::deque<BundleReplyBuilder>& series = ipsec_.nextReplies[5];
    for (uint64_t k = 1; k <= 5; ++k) {
      BundleReplyBuilder b = bundleReply(kIke, "five");
      b.endpoints.peer_port = k == 1 ? 4500 : 0;
      b.esp.out.pkts_encap = k;  // tells the replies apart
      b.esp.sendIn = k <= 3;
      b.esp.in.pkts_decap = 10 * k;
      b.esp.in.bytes_decap = 100 * k;
      series.push_back(b);
    }
  }
  // The bundle's details requests wait at the module's gate, so each step lets one reply through. Which of them the
  // page shows at a step depends on how far its ticks got (its counters tell), but whatever it shows must be that
  // reply read over the ones before it.
  struct Release {
    SaModule& module;
    ~Release() { module.releaseDetails(); }
  } release{ipsec_};
  TreeMonitorDialog* window = nullptr;
  const auto tick = [&] {
    if (!window) window = open();
    if (window) window->saList()->onTreeTimer();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  };
  std::string peer;
  uint64_t shown = 0;
  for (int step = 0; step < 12 && shown < 5; ++step) {
    ASSERT_TRUE(ipsec_.holdDetails(tick)) << step;
    if (step > 0) {
      const IPsecSaTreeCtrlItem* item = window->saList()->ipsecRows()->findItem(5);
      ASSERT_TRUE(item && item->row && item->row->esp);
      const CmdLineEspSaData& esp = *item->row->esp;
      const uint64_t applied = esp.out_stats.pkts_encap, inbound = std::min<uint64_t>(applied, 3);
      SCOPED_TRACE(applied);
      ASSERT_GE(applied, std::max<uint64_t>(shown, 1));
      ASSERT_LE(applied, 5u);
      shown = applied;
      EXPECT_EQ(esp.in_stats.pkts_decap, 10 * inbound);
      EXPECT_TRUE(esp.pkts_encap_decap.ends_with(" / " + std::to_string(10 * inbound) + " (" +
                                                 std::to_string(100 * inbound) + ")"))
          << esp.pkts_encap_decap;
      const std::string peerText = item->text(1).toStdString();
      if (peer.empty()) peer = peerText;
      EXPECT_TRUE(peerText.starts_with("10.0.0.2 : 4500")) << peerText;
      EXPECT_EQ(peerText, peer);
    }
    ipsec_.releaseDetails();
  }
  EXPECT_EQ(shown, 5u);
}

// The context menu's mode section has one text in every language.
TEST_F(SaListPage, ModeSectionReadsShowModeInRussianToo) {
  mon_set_lang(kMonLangRussian);
  SaTreeCtrl tree(nullptr, 1);
  mon_set_lang(kMonLangEnglish);
  QStringList sections;
  for (QAction* action : tree.contextMenu()->actions())
    if (action->isSeparator() && !action->text().isEmpty()) sections << action->text();
  EXPECT_EQ(sections, QStringList{QStringLiteral("Show Mode")});
}

TEST_F(SaListPage, DisplayModesCaptionAndSavedState) {
  TreeMonitorDialog* window = openWithTheFixtureSas();
  ASSERT_NE(window, nullptr);
  TreeMonitor* page = window->saList();
  SaTreeCtrl* tree = page->treeView();

  tree->action(SaTreeCtrl::kShowIpsecOnly)->trigger();
  EXPECT_EQ(tree->showMode, 2);
  EXPECT_EQ(window->tools()->tabBar->tabText(1), "SA list (IPsec)");
  EXPECT_EQ(tree->headerItem()->text(1), "Peer  IP:Port");
  int shown = 0;
  for (int k = 0; k < tree->topLevelItemCount(); ++k) shown += tree->topLevelItem(k)->isHidden() ? 0 : 1;
  EXPECT_EQ(shown, 2);

  tree->action(SaTreeCtrl::kShowIkeOnly)->trigger();
  EXPECT_EQ(window->tools()->tabBar->tabText(1), "SA list (IKE)");
  shown = 0;
  for (int k = 0; k < tree->topLevelItemCount(); ++k) shown += tree->topLevelItem(k)->isHidden() ? 0 : 1;
  EXPECT_EQ(shown, 1);

  tree->action(SaTreeCtrl::kShowAll)->trigger();
  EXPECT_EQ(window->tools()->tabBar->tabText(1), "SA list");
  ASSERT_EQ(tree->topLevelItemCount(), 1);
  EXPECT_EQ(tree->topLevelItem(0)->childCount(), 2);

  // IPsec mode, deleted SAs hidden and a column width, saved with the window and restored by the next one.
  tree->action(SaTreeCtrl::kShowIpsecOnly)->trigger();
  tree->action(SaTreeCtrl::kShowDeleted)->setChecked(false);
  tree->setColumnWidth(2, 321);
  window->close();
  ASSERT_TRUE(trayapp_test::spinUntil([&] { return app->windows().isEmpty(); }, 2000));
  QSettings settings(QString::fromStdString(trayapp_test::settingsFolder() + "widgetlib.ini"), QSettings::IniFormat);
  settings.beginGroup(QStringLiteral("TreeMonitorDialog"));
  EXPECT_EQ(settings.value(QStringLiteral("ShowMode")).toInt(), 2);
  EXPECT_FALSE(settings.value(QStringLiteral("ShowDeleted")).toBool());
  QList<int> widths;
  ESettings::getList("SaListColumns", widths, settings);
  ASSERT_GE(widths.size(), 3);
  EXPECT_EQ(widths[2], 321);
  settings.endGroup();

  window = open();
  ASSERT_NE(window, nullptr);
  tree = window->saList()->treeView();
  EXPECT_EQ(tree->showMode, 2);
  EXPECT_TRUE(tree->action(SaTreeCtrl::kShowIpsecOnly)->isChecked());
  EXPECT_FALSE(tree->action(SaTreeCtrl::kShowDeleted)->isChecked());
  EXPECT_EQ(window->tools()->tabBar->tabText(1), "SA list (IPsec)");
  EXPECT_EQ(tree->columnWidth(2), 321);
}

TEST_F(SaListPage, DeleteAllAsksAndSendsOneCommandOrOnePerVisibleItem) {
  TreeMonitorDialog* window = openWithTheFixtureSas();
  ASSERT_NE(window, nullptr);
  TreeMonitor* page = window->saList();
  SaTreeCtrl* tree = page->treeView();
  const struct {
    bool yes;
    int keep;
    std::vector<std::string> sent;
  } cases[] = {{true, 1, {"2 10 01"}}, {true, 0, {"2 10 00"}}, {false, 1, {}}};
  for (const auto& c : cases) {
    clearLog();
    QString text;
    answer(c.yes, &text, c.keep);
    page->DeleteAllItems();
    EXPECT_EQ(text, "Are you sure you want to delete all SAs?");
    EXPECT_EQ(actions(), c.sent);
  }
  // The box shows the last answer.
  bool checked = true;
  widgetlib_test::whenModalOf<MonitorQueryDialog>([&checked](MonitorQueryDialog* question) {
    checked = question->findChild<QCheckBox*>()->isChecked();
    question->noButton->click();
  });
  page->DeleteAllItems();
  EXPECT_FALSE(checked);

  // Filtered (IKE SAs only): one delete per shown item.
  tree->action(SaTreeCtrl::kShowIkeOnly)->trigger();
  clearLog();
  QString text;
  answer(true, &text);
  page->DeleteAllItems();
  EXPECT_EQ(text, "Are you sure you want to delete all filtered SAs?");
  EXPECT_EQ(actions(), std::vector<std::string>{"2 9 8877665544332211"});
  tree->action(SaTreeCtrl::kShowIpsecOnly)->trigger();
  clearLog();
  answer(true, &text);
  page->DeleteAllItems();
  std::vector<std::string> sent = actions();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"3 9 05000000", "3 9 06000000"}));
}

TEST_F(SaListPage, DeleteAndRekeyAskFirstAndARefusedRekeyIsShown) {
  TreeMonitorDialog* window = openWithTheFixtureSas();
  ASSERT_NE(window, nullptr);
  TreeMonitor* page = window->saList();
  SaTreeCtrl* tree = page->treeView();
  QTreeWidgetItem* top = tree->topLevelItem(0);
  tree->setCurrentItem(top);
  clearLog();
  QString text;
  answer(false, &text);
  page->DeleteItem();
  EXPECT_EQ(text, "Are you sure you want to delete SA with all childrens?");
  EXPECT_EQ(actions(), std::vector<std::string>{});
  auto* bundle = dynamic_cast<IPsecSaTreeCtrlItem*>(top->child(0));
  ASSERT_NE(bundle, nullptr);
  tree->setCurrentItem(bundle);
  answer(true, &text);
  page->DeleteItem();
  EXPECT_EQ(text, "Are you sure you want to delete SA?");
  EXPECT_EQ(actions(), std::vector<std::string>{"3 9 0" + std::to_string(bundle->row->group_id) + "000000"});
  EXPECT_FALSE(page->isBusy());

  // An accepted rekey says nothing; one the daemon refuses says so.
  tree->setCurrentItem(top);
  clearLog();
  answer(true, &text);
  page->RekeyItem();
  EXPECT_EQ(text, "Are you sure you want to rekey SA?");
  EXPECT_EQ(actions(), std::vector<std::string>{"2 18 8877665544332211"});
  {
    std::lock_guard<std::mutex> g(ike_.lock);
    ike_.ikeDetails.erase(kIke);
  }
  QString said;
  widgetlib_test::whenModalOf<MonitorQueryDialog>([&said](MonitorQueryDialog* question) {
    widgetlib_test::whenModal([&said](QMessageBox* box) {
      said = box->text();
      box->accept();
    });
    question->yesButton->click();
  });
  page->RekeyItem();
  EXPECT_EQ(said, "Rekey SA failed");

  // "Show Log" of a bundle under its IKE SA names the IKE SA's log, by the id the log's records carry in their
  // context: the number's bytes in memory order.
  std::vector<std::string> logs;
  QObject::connect(page, &TreeMonitor::showSaLog, page, [&logs](const char* ident) { logs.emplace_back(ident); });
  tree->setCurrentItem(top->child(1));
  page->ShowItemLog();
  tree->setCurrentItem(top);
  page->ShowItemLog();
  EXPECT_EQ(logs, (std::vector<std::string>{"8877665544332211", "8877665544332211"}));

  // The context menu's actions follow the item: no item disables them; IKEv1 SAs are not rekeyed.
  tree->tuneActions(nullptr);
  EXPECT_FALSE(tree->action(SaTreeCtrl::kRekey)->isEnabled());
  EXPECT_FALSE(tree->action(SaTreeCtrl::kDelete)->isEnabled());
  EXPECT_TRUE(tree->action(SaTreeCtrl::kExportAll)->isEnabled());
  tree->tuneActions(top);
  EXPECT_TRUE(tree->action(SaTreeCtrl::kRekey)->isEnabled());
  EXPECT_TRUE(tree->action(SaTreeCtrl::kExportBranch)->isEnabled());
}

TEST_F(SaListPage, ExportsMatchStatconAndEndLinesWithCrLf) {
  {
    IkeReplyBuilder v1 = ikeReply("v1.peer");
    v1.info.ike_version = 1;
    std::lock_guard<std::mutex> g(ike_.lock);
    ike_.ikeDetails[kIkeV1] = v1.bytes();
  }
  TreeMonitorDialog* window = open();
  ASSERT_NE(window, nullptr);
  TreeMonitor* page = window->saList();
  SaTreeCtrl* tree = page->treeView();
  ASSERT_TRUE(tickUntil(page, [&] { return tree->topLevelItemCount() == 2; }));
  IkeSaTreeCtrlItem* item = nullptr;
  for (int k = 0; k < 2; ++k) {
    auto* candidate = dynamic_cast<IkeSaTreeCtrlItem*>(tree->topLevelItem(k));
    if (candidate && candidate->row->ike_sa_id == kIke) item = candidate;
    if (candidate && candidate->row->ike_sa_id == kIkeV1) {
      tree->tuneActions(candidate);
      EXPECT_FALSE(tree->action(SaTreeCtrl::kRekey)->isEnabled());
    }
  }
  ASSERT_NE(item, nullptr);
  ASSERT_TRUE(tickUntil(page, [&] { return item->childCount() == 2; }));
  tree->setCurrentItem(item);

  const std::string path = trayapp_test::settingsFolder() + "export_" + std::to_string(getpid()) + ".txt";
  const auto exportWith = [&](void (TreeMonitor::*slot)()) {
    std::remove(path.c_str());  // no question about replacing it
    widgetlib_test::whenModalOf<QFileDialog>([&path](QFileDialog* dialog) {
      dialog->selectFile(QString::fromStdString(path));
      static_cast<QDialog*>(dialog)->accept();
    });
    (page->*slot)();
    return readFile(path);
  };
  const std::string one = exportWith(&TreeMonitor::ExportItem);
  ASSERT_TRUE(one.ends_with(".\r\n\r\n")) << one;
  EXPECT_EQ(one.find('\n'), one.find("\r\n") + 1);
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), std::count(one.begin(), one.end(), '\r'));
  // statcon takes the id as the tree shows it and as the log names the SA.
  const std::string head = "IKE SA id: " + item->row->ike_sa_id_str + "\n";
  EXPECT_TRUE(statconOutput({"-i", "-ike-id", item->logId(), "-view", "list"}).starts_with(head));
  const std::string console = statconOutput({"-i", "-ike-id", item->row->ike_sa_id_str, "-view", "list"});
  ASSERT_TRUE(console.starts_with(head)) << console;
  EXPECT_EQ(withoutCr(one), console.substr(head.size()) + ".\n\n");

  const std::string branch = withoutCr(exportWith(&TreeMonitor::ExportItemBranch));
  EXPECT_EQ(std::count(branch.begin(), branch.end(), '.') >= 3, true);
  EXPECT_TRUE(branch.starts_with(withoutCr(one)));
  EXPECT_NE(branch.find("IPsec bundle:"), std::string::npos);
  size_t blocks = 0;
  for (size_t at = branch.find("\n.\n\n"); at != std::string::npos; at = branch.find("\n.\n\n", at + 1)) ++blocks;
  EXPECT_EQ(blocks, 3u);

  const std::string all = withoutCr(exportWith(&TreeMonitor::ExportAll));
  blocks = 0;
  for (size_t at = all.find("\n.\n\n"); at != std::string::npos; at = all.find("\n.\n\n", at + 1)) ++blocks;
  EXPECT_EQ(blocks, 4u);
  std::remove(path.c_str());

  // A folder that does not exist: the message, and no file.
  const std::string bad = trayapp_test::settingsFolder() + "missing/x.txt";
  QString said;
  widgetlib_test::whenModalOf<QFileDialog>([&](QFileDialog* dialog) {
    widgetlib_test::whenModal([&said](QMessageBox* box) {
      said = box->text();
      box->accept();
    });
    dialog->selectFile(QString::fromStdString(bad));
    static_cast<QDialog*>(dialog)->accept();
  });
  page->ExportItem();
  EXPECT_TRUE(said.startsWith("Can't open file for writing: ")) << said.toStdString();
  EXPECT_FALSE(QFile::exists(QString::fromStdString(bad)));
}

// The list keeps refreshing while the file dialog is open, so the SA being exported can go meanwhile (a rekey, an
// expiry): nothing is written and the user is told.
TEST_F(SaListPage, ExportOfAnSaThatWentWhileTheFileDialogWasOpenWritesNothing) {
  TreeMonitorDialog* window = openWithTheFixtureSas();
  ASSERT_NE(window, nullptr);
  TreeMonitor* page = window->saList();
  SaTreeCtrl* tree = page->treeView();
  struct Case {
    void (TreeMonitor::*slot)();
    bool ikeSa;                         // the IKE SA itself, else the first bundle named
    std::vector<uint32_t> goneBundles;  // and the IKE SA when ikeSa
  };
  const std::vector<Case> cases = {
      {&TreeMonitor::ExportItem, false, {5}},
      {&TreeMonitor::ExportItemBranch, true, {6}},
  };
  const std::string path = trayapp_test::settingsFolder() + "gone_" + std::to_string(getpid()) + ".txt";
  for (const Case& c : cases) {
    QTreeWidgetItem* top = tree->topLevelItem(0);
    ASSERT_NE(top, nullptr);
    QTreeWidgetItem* current = top;
    for (int k = 0; !c.ikeSa && k < top->childCount(); ++k)
      if (dynamic_cast<IPsecSaTreeCtrlItem*>(top->child(k))->row->group_id == c.goneBundles[0]) current = top->child(k);
    ASSERT_EQ(current == top, c.ikeSa);
    tree->setCurrentItem(current);
    std::remove(path.c_str());
    bool gone = false;
    QString said;
    widgetlib_test::whenModalOf<QFileDialog>([&](QFileDialog*) {
      {
        std::lock_guard<std::mutex> g(ipsec_.lock);
        for (uint32_t id : c.goneBundles) ipsec_.bundles.erase(id);
      }
      if (c.ikeSa) {
        std::lock_guard<std::mutex> g(ike_.lock);
        ike_.ikeDetails.erase(kIke);
      }
      gone = tickUntil(page, [&] {
        if (c.ikeSa) return page->ikeRows()->findItem(kIke) == nullptr;
        return page->ipsecRows()->findItem(c.goneBundles[0]) == nullptr;
      });
      // The file is chosen only after the refresh removed the item.
      widgetlib_test::whenModalOf<QFileDialog>([&](QFileDialog* dialog) {
        widgetlib_test::whenModal([&said](QMessageBox* box) {
          said = box->text();
          box->accept();
        });
        dialog->selectFile(QString::fromStdString(path));
        // After the ticks' event loop the dialog does not take the selection alone: its name field is set too.
        if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) name->setText(QString::fromStdString(path));
        static_cast<QDialog*>(dialog)->accept();
      });
    });
    (page->*c.slot)();
    EXPECT_TRUE(gone);
    EXPECT_EQ(said, "The SA is no longer in the list; the file was not written.");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path)));
  }
  std::remove(path.c_str());
}

}  // namespace

namespace {

TEST_F(SaListPage, RuleGroupsNarrowEachKindAndTheQuickSearchLooksInColumnsThenDetails) {
  {
    IkeReplyBuilder other = ikeReply("other.peer");
    other.texts[5] = "rule-b";
    std::lock_guard<std::mutex> g(ike_.lock);
    ike_.ikeDetails[kIkeV1] = other.bytes();
  }
  TreeMonitorDialog* window = open();
  ASSERT_NE(window, nullptr);
  TreeMonitor* page = window->saList();
  SaTreeCtrl* tree = page->treeView();
  const auto ikeItem = [&](uint64_t id) { return page->ikeRows()->findItem(id); };
  ASSERT_TRUE(tickUntil(page, [&] { return ikeItem(kIkeV1) && ikeItem(kIke) && ikeItem(kIke)->childCount() == 2; }));

  // An IKE rule hides the other IKE SA; an IPsec rule hides one bundle; hiding the editor drops both.
  page->showValidator(true);
  ASSERT_EQ(page->validatorViews().size(), 2u);
  const auto setRule = [](ValidatorViewCtrl* group, const char* field, const char* etalon) {
    group->appendRule();
    RuleRow& rule = *group->ruleRows().back();
    rule.fieldCombo->setCurrentIndex(rule.fieldCombo->findText(QString::fromUtf8(field)));
    ASSERT_GE(rule.fieldCombo->currentIndex(), 0) << field;
    rule.operationCombo->setCurrentIndex(0);
    rule.etalonCombo->setEditText(QString::fromUtf8(etalon));
  };
  setRule(page->validatorViews()[0], "Remote IKE ID", "peer.example");
  setRule(page->validatorViews()[1], "Filter", "six");
  page->apply()->click();
  ASSERT_TRUE(tickUntil(page, [&] {
    IkeSaTreeCtrlItem* shown = ikeItem(kIke);
    if (!shown || shown->isHidden() || !ikeItem(kIkeV1)->isHidden() || shown->childCount() != 2) return false;
    int bundles = 0;
    for (int k = 0; k < 2; ++k) bundles += shown->child(k)->isHidden() ? 0 : 1;
    return bundles == 1;
  }));
  EXPECT_EQ(page->ikeRows()->countMatching(), 1u);
  EXPECT_EQ(page->ipsecRows()->countMatching(), 1u);
  page->showValidator(false);
  ASSERT_TRUE(tickUntil(page, [&] {
    return !ikeItem(kIkeV1)->isHidden() && !ikeItem(kIke)->child(0)->isHidden() && !ikeItem(kIke)->child(1)->isHidden();
  }));

  // A column holds the text: that cell is marked. Only the details hold it: the SA becomes current and the pane's
  // row with the text is selected. Limited to the tree, details are not searched.
  QuickSearchDialog* search = tree->quickSearch();
  ASSERT_NE(search, nullptr);
  tree->setCurrentItem(ikeItem(kIkeV1), 0);
  search->showSearch(QStringLiteral("PEER.EXAMPLE"));
  EXPECT_EQ(tree->currentItem(), ikeItem(kIke));
  EXPECT_EQ(tree->highlightedColumn(), 2);
  search->hide();

  tree->setCurrentItem(ikeItem(kIke), 0);
  search->showSearch(QStringLiteral("rule-b"));
  EXPECT_EQ(tree->currentItem(), ikeItem(kIkeV1));
  EXPECT_EQ(page->details()->currentIndex(), 1);
  ASSERT_NE(tree->ikeDetails->currentItem(), nullptr);
  EXPECT_EQ(tree->ikeDetails->currentItem()->text(0), "Rule name");
  search->hide();

  tree->action(SaTreeCtrl::kSearchInTreeOnly)->setChecked(true);
  tree->setCurrentItem(ikeItem(kIke), 0);
  search->showSearch(QStringLiteral("rule-b"));
  EXPECT_EQ(tree->currentItem(), ikeItem(kIke));
  search->hide();
}

}  // namespace

namespace {

// Many SAs: every row gets its item; a tick brings the rows on screen up to date and at most 150 others per table.
TEST_F(SaListPage, ManySasGetTheirItemsAndATickUpdatesAtMostItsBudgetOffScreen) {
  constexpr uint64_t kIkeCount = 5000;
  constexpr uint32_t kBundleCount = 10000;
  {
    std::lock_guard<std::mutex> g(ike_.lock);
    const std::string reply = ikeReply("many.peer").bytes();
    for (uint64_t k = 1; k <= kIkeCount; ++k) ike_.ikeDetails[k << 8] = reply;
  }
  {
    std::lock_guard<std::mutex> g(ipsec_.lock);
    for (uint32_t k = 1; k <= kBundleCount; ++k) ipsec_.bundles[100 + k] = bundleReply((1 + (k - 1) / 2) << 8, "many");
  }
  TreeMonitorDialog* window = open();
  ASSERT_NE(window, nullptr);
  TreeMonitor* page = window->saList();
  ike_ennn_t* ikeRows = page->ikeRows();
  ipsec_ennn_t* ipsecRows = page->ipsecRows();
  const size_t ikeTotal = kIkeCount + 1, bundleTotal = kBundleCount + 2;
  ASSERT_TRUE(tickUntil(
      page,
      [&] {
        size_t items = 0;
        ikeRows->forEachRow([&items](IkeSaTreeCtrlItem*) { ++items; });
        ipsecRows->forEachRow([&items](IPsecSaTreeCtrlItem*) { ++items; });
        return items == ikeTotal + bundleTotal;
      },
      60000));

  // Let the worker answer every request again, then one tick.
  ASSERT_TRUE(trayapp_test::spinUntil(
      [&] { return ikeRows->completedCount() == ikeTotal + 1 && ipsecRows->completedCount() == bundleTotal + 1; },
      60000));
  std::vector<QTreeWidgetItem*> onScreen;
  page->treeView()->visibleItems(onScreen, 1);
  size_t ikeCommitted = 0, bundlesCommitted = 0;
  qint64 tickMs = 0;
  {
    // The modules hold the requests that the tick sends again until the counts are read.
    std::scoped_lock hold(ike_.lock, ipsec_.lock);
    QElapsedTimer clock;
    clock.start();
    page->onTreeTimer();
    tickMs = clock.elapsed();
    ikeCommitted = ikeTotal + 1 - ikeRows->completedCount();
    bundlesCommitted = bundleTotal + 1 - ipsecRows->completedCount();
  }
  EXPECT_GE(ikeCommitted, 150u);
  EXPECT_LE(ikeCommitted, 150u + onScreen.size() + 1);
  EXPECT_LE(bundlesCommitted, 150u + onScreen.size() + 1);
  std::printf("one tick over %zu IKE SAs and %zu bundles: %lld ms\n", ikeTotal, bundleTotal,
              static_cast<long long>(tickMs));
  EXPECT_LT(tickMs, 200);
}

}  // namespace

namespace {

// Sets the single rule of an editor group: the field, the first operation and the value.
void setOnlyRule(ValidatorViewCtrl* group, const char* field, const char* etalon) {
  if (group->ruleRows().empty()) group->appendRule();
  RuleRow& rule = *group->ruleRows().front();
  rule.fieldCombo->setCurrentIndex(rule.fieldCombo->findText(QString::fromUtf8(field)));
  ASSERT_GE(rule.fieldCombo->currentIndex(), 0) << field;
  rule.operationCombo->setCurrentIndex(0);
  rule.etalonCombo->setEditText(QString::fromUtf8(etalon));
}

// The daemon's SAs change all the time (IKE SAs and bundles made and removed, records changing) while the page
// refreshes several times a second and the rules are applied every 2 s; once the changes stop, the tree holds exactly
// the daemon's SAs, each bundle under its IKE SA. Concurrency runs (ThreadSanitizer) take it deeper with
// VT_TEST_DEPTH.
TEST_F(SaListPage, ListChurnWhileRulesAreApplied) {
  TreeMonitorDialog* window = openWithTheFixtureSas();
  ASSERT_NE(window, nullptr);
  TreeMonitor* page = window->saList();
  SaTreeCtrl* tree = page->treeView();
  const auto runFor = std::chrono::seconds(vt_test::cases(60, 4));
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    std::mt19937 random(11);
    uint64_t nextIke = 1;
    uint32_t nextBundle = 1000;
    std::map<uint64_t, BundleReplyBuilder> gone;  // bundles that went; their ids come back once the worker knows
    while (!stop) {
      {
        std::scoped_lock g(ike_.lock, ipsec_.lock);
        std::map<uint64_t, std::string>& ikes = ike_.ikeDetails;
        std::map<uint64_t, BundleReplyBuilder>& bundles = ipsec_.bundles;
        const auto nth = [&random](auto& map) {
          auto it = map.begin();
          std::advance(it, static_cast<long>(random() % map.size()));
          return it;
        };
        switch (random() % 6) {
          case 0: {  // a new IKE SA
            const uint64_t id = (nextIke++) << 12;
            ikes[id] = ikeReply(id % 3 ? "churn.peer" : "other.peer").bytes();
            break;
          }
          case 1:  // a new bundle of a known IKE SA
            if (!ikes.empty()) {
              const uint32_t id = nextBundle++;
              bundles[id] = bundleReply(nth(ikes)->first, id % 2 ? "even" : "odd");
            }
            break;
          case 2:  // a bundle goes
            if (!bundles.empty()) {
              const auto it = nth(bundles);
              gone.insert(*it);
              bundles.erase(it);
            }
            break;
          case 5:  // an id the worker was told went comes back, as a new bundle of a known IKE SA
            if (!gone.empty() && !ikes.empty()) {
              const auto it = nth(gone);
              const bool told = std::none_of(ipsec_.announcedTo.begin(), ipsec_.announcedTo.end(),
                                             [&](const auto& known) { return known.second.count(it->first) != 0; });
              if (told) {
                bundles[it->first] = bundleReply(nth(ikes)->first, "back");
                gone.erase(it);
              }
            }
            break;
          case 3:  // an IKE SA without bundles goes
            if (!ikes.empty()) {
              const uint64_t id = nth(ikes)->first;
              if (std::none_of(bundles.begin(), bundles.end(), [id](const auto& b) { return b.second.ikeSaref == id; }))
                ikes.erase(id);
            }
            break;
          default:  // a record changes
            if (!ikes.empty()) {
              IkeReplyBuilder changed = ikeReply("changed.peer");
              changed.counters = IkeSaCounterBlock{};
              changed.info.state_code = random() % 2 ? 8 : 5;
              nth(ikes)->second = changed.bytes();
            }
            break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  page->showValidator(true);
  const auto start = std::chrono::steady_clock::now();
  auto applied = start - std::chrono::seconds(2);
  int applies = 0;
  while (std::chrono::steady_clock::now() - start < runFor) {
    if (std::chrono::steady_clock::now() - applied >= std::chrono::seconds(2)) {
      setOnlyRule(page->validatorViews()[0], "Remote IKE ID", applies % 2 ? "churn.peer" : "other.peer");
      setOnlyRule(page->validatorViews()[1], "Filter", applies % 2 ? "even" : "odd");
      page->apply()->click();
      applied = std::chrono::steady_clock::now();
      ++applies;
    }
    page->onTreeTimer();
    QTest::qWait(100);
  }
  stop = true;
  churn.join();
  EXPECT_GE(applies, 2);

  // Without the editor every SA shows again, each bundle under its IKE SA.
  page->showValidator(false);
  std::set<uint64_t> ikes;
  std::map<uint32_t, uint64_t> bundles;
  {
    std::scoped_lock g(ike_.lock, ipsec_.lock);
    for (const auto& [id, text] : ike_.ikeDetails) ikes.insert(id);
    for (const auto& [id, builder] : ipsec_.bundles) bundles[static_cast<uint32_t>(id)] = builder.ikeSaref;
  }
  std::set<uint64_t> shownIkes;
  std::map<uint32_t, uint64_t> shownBundles;
  EXPECT_TRUE(tickUntil(
      page,
      [&] {
        shownIkes.clear();
        shownBundles.clear();
        for (QTreeWidgetItemIterator it(tree); *it; ++it) {
          if ((*it)->isHidden()) continue;
          if (auto* ike = dynamic_cast<IkeSaTreeCtrlItem*>(*it); ike && ike->row) shownIkes.insert(ike->row->ike_sa_id);
          auto* bundle = dynamic_cast<IPsecSaTreeCtrlItem*>(*it);
          auto* owner = bundle ? dynamic_cast<IkeSaTreeCtrlItem*>(bundle->parent()) : nullptr;
          if (bundle && bundle->row)
            shownBundles[bundle->row->group_id] = owner && owner->row ? owner->row->ike_sa_id : 0;
        }
        return shownIkes == ikes && shownBundles == bundles;
      },
      20000))
      << shownIkes.size() << " IKE SAs shown of " << ikes.size() << ", " << shownBundles.size() << " bundles of "
      << bundles.size();
  for (const auto& [id, ike] : bundles) {
    if (shownBundles.count(id)) continue;
    IPsecSaTreeCtrlItem* item = page->ipsecRows()->findItem(id);
    ADD_FAILURE() << "bundle " << id << " of " << ike << ": entry item " << item << " hidden "
                  << (item ? item->isHidden() : -1) << " row " << (item && item->row ? item->row->group_id : 0)
                  << " visible " << (item && item->row ? int(item->row->visible) : -1) << " gone "
                  << (item && item->row ? int(item->row->gone) : -1);
  }
}

// The window closes while the worker waits for the daemon's answer to a details request: the worker finishes the
// request, the window goes, and nothing more is asked.
TEST_F(SaListPage, ClosingTheWindowWhileTheWorkerWaitsForAnAnswer) {
  TreeMonitorDialog* window = openWithTheFixtureSas();
  ASSERT_NE(window, nullptr);
  // The page's ticks ask for details again: one of those requests soon waits at the gate.
  ASSERT_TRUE(ipsec_.holdDetails([&] {
    window->saList()->onTreeTimer();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }));
  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ipsec_.releaseDetails();
  });
  QPointer<TreeMonitorDialog> alive(window);
  window->close();
  // Deleted on close: the deferred deletion runs here, and waits for the worker.
  EXPECT_TRUE(trayapp_test::spinUntil(
      [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return app->windows().isEmpty() && !alive;
      },
      15000));
  release.join();
  size_t asked;
  {
    std::lock_guard<std::mutex> g(log_.lock);
    asked = log_.lines.size();
  }
  QTest::qWait(1500);
  std::lock_guard<std::mutex> g(log_.lock);
  EXPECT_EQ(log_.lines.size(), asked);
  for (size_t k = asked; k < log_.lines.size(); ++k) ADD_FAILURE() << log_.lines[k];
}

}  // namespace
