// The monitor window's "Filters list" page and its rule editor, on the offscreen platform: the editor compiling rule
// lines over a fixture table, and the page against the filter-database stand-in on a scripted bridge server.
#include "app_env.h"
#include "filter_db_double.h"
#include "monitor/filters_list.h"
#include "monitor/tree_monitor_dialog.h"
#include "scripted_server.h"

#include <trayapp/application.h>
#include <trayapp/window_registry.h>

#include <monitor/mon_lang.h>
#include <monitor/sync_worker.h>
#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using MON::FiltDB::CmdLineFilterData;
using monitor_test::FakeFilter;
using monitor_test::filter_key;

QString u(const char* text) { return QString::fromUtf8(text); }

// Field and operation positions of the filter table's registry.
constexpr int kFieldName = 1;
constexpr int kFieldComment = 5;
constexpr int kFieldPktIn = 12;
constexpr int kOpIContain = 0;
constexpr int kOpGreater = 2;

void setRule(RuleRow& row, int field, int operation, const char* etalon) {
  row.fieldCombo->setCurrentIndex(field);
  row.operationCombo->setCurrentIndex(operation);
  row.etalonCombo->setEditText(u(etalon));
}

CmdLineFilterData fixtureRow(const char* name, const char* comment, uint64_t packets) {
  CmdLineFilterData row;
  row.name = name;
  row.comment = comment;
  row.stats.pkt_in = packets;
  return row;
}

TEST(FilterRuleEditor, CompilesLinesLeftToRightAndMarksBadEtalons) {
  FiltersListCtrl page(nullptr, nullptr, nullptr);
  page.showValidator(true);
  FiltersListValidatorView* view = page.rulesView();
  // a: name contains "web"; b OR: comment contains "dns"; c AND: more than 10 packets in.
  view->appendRule();
  view->appendRule();
  view->appendRule();
  const auto& rows = view->ruleRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->joinButton, nullptr);
  EXPECT_EQ(rows[1]->joinButton->text(), "or");
  setRule(*rows[0], kFieldName, kOpIContain, "web");
  setRule(*rows[1], kFieldComment, kOpIContain, "dns");
  setRule(*rows[2], kFieldPktIn, kOpGreater, "10");
  QTest::mouseClick(rows[2]->joinButton, Qt::LeftButton);
  EXPECT_EQ(rows[2]->joinButton->text(), "and");
  EXPECT_TRUE(page.status()->text().startsWith("Some filtering rules were changed"));
  page.apply()->click();
  EXPECT_TRUE(page.status()->text().isEmpty());

  const std::vector<CmdLineFilterData> table = {
      fixtureRow("web-1", "", 5),   fixtureRow("web-2", "", 50), fixtureRow("mail", "dns relay", 11),
      fixtureRow("mail", "dns", 1), fixtureRow("other", "", 99), fixtureRow("WEB dns", "dns", 10),
  };
  const auto& rules = page.filterTable()->rules;
  ASSERT_EQ(rules.size(), 3u);
  for (const CmdLineFilterData& row : table) {
    const bool a = QString::fromStdString(row.name).contains("web", Qt::CaseInsensitive);
    const bool b = QString::fromStdString(row.comment).contains("dns", Qt::CaseInsensitive);
    const bool c = row.stats.pkt_in > 10;
    EXPECT_EQ(rules.matches(row), (a || b) && c) << row.name << " " << row.comment << " " << row.stats.pkt_in;
  }

  // A non-number on a counter field: that line turns red and is reported; the others still apply.
  rows[2]->etalonCombo->setEditText(u("many"));
  page.apply()->click();
  EXPECT_EQ(page.status()->text(), "Bad etalon value for rule:  -> In packets -> greater than");
  EXPECT_EQ(rows[2]->etalonCombo->lineEdit()->palette().color(QPalette::Base), QColor(Qt::red));
  EXPECT_EQ(rules.size(), 2u);
  EXPECT_TRUE(rules.matches(table[0]));
  EXPECT_FALSE(rules.matches(table[4]));
  rows[2]->etalonCombo->setEditText(u("10"));
  page.apply()->click();
  EXPECT_TRUE(page.status()->text().isEmpty());
  EXPECT_NE(rows[2]->etalonCombo->lineEdit()->palette().color(QPalette::Base), QColor(Qt::red));

  // Deleting the first line makes the next one first, without its join button.
  QTest::mouseClick(rows[0]->deleteButton, Qt::LeftButton);
  ASSERT_EQ(view->ruleRows().size(), 2u);
  EXPECT_EQ(view->ruleRows()[0]->joinButton, nullptr);

  // Hiding the editor empties the count line and removes the filtering.
  page.refresh();
  EXPECT_TRUE(page.count()->text().startsWith("Filtered items count : "));
  page.showValidator(false);
  EXPECT_TRUE(page.count()->text().isEmpty());
  EXPECT_TRUE(page.filterTable()->rules.empty());
}

TEST(FilterRuleEditor, TwoViewsAreCheckableAndSwitchTheirAddButtons) {
  ValidatorSplitterCtrl editor(nullptr);
  auto* first = new FiltersListValidatorView(nullptr, u("IKE"));
  auto* second = new FiltersListValidatorView(nullptr, u("IPsec"));
  editor.addValidatorView(first);
  EXPECT_FALSE(first->isCheckable());
  editor.addValidatorView(second);
  EXPECT_TRUE(first->isCheckable());
  EXPECT_TRUE(second->isCheckable());
  EXPECT_EQ(editor.addButton(1)->text(), "Add rule IPsec");
  second->appendRule();
  setRule(*second->ruleRows()[0], kFieldName, kOpIContain, "x");
  second->setChecked(false);
  EXPECT_FALSE(editor.addButton(1)->isEnabled());
  EXPECT_TRUE(editor.addButton(0)->isEnabled());
  editor.applyClicked(false);
  EXPECT_TRUE(second->compiled.empty());
  second->setChecked(true);
  editor.applyClicked(false);
  EXPECT_EQ(second->compiled.size(), 1u);
  first->filteredCount = 3;
  second->filteredCount = 0;
  editor.updateFilteredCount();
  EXPECT_EQ(editor.count()->text(), "Filtered items count IKE: 3 IPsec: 0 ");
}

// The page over the filter-database stand-in, served on a scripted bridge server.
class FiltersPage : public testing::Test {
protected:
  void SetUp() override {
    mon_set_lang(kMonLangEnglish);
    FakeFilter web = filter(1, "web", "front dns", 5);
    web.stats.pkt_in = 100;
    FakeFilter dns = filter(2, "dns-out", "dns resolver", 9);
    FakeFilter quiet = filter(3, "quiet", "", 7);
    FakeFilter dynamic = filter(4, "web-dyn", "", 6, true);
    dynamic.parent = filter_key(1);
    FakeFilter russian = filter(5, "ДНС-ЁЛКА", "", 3);
    db.filters = {web, dns, quiet, dynamic, russian};
    db.bytesStep = 1000;
    AddCommandListener(&db);
    server.start();
    worker.start();
    page = std::make_unique<FiltersListCtrl>(nullptr, nullptr, &worker);
    page->resize(1200, 500);
    page->show();
  }
  void TearDown() override {
    worker.stop();
    page.reset();
    server.stop();
    DelCommandListener(&db);
  }
  static FakeFilter filter(uint64_t id, const char* name, const char* comment, uint32_t order, bool dyn = false) {
    FakeFilter f;
    f.key = filter_key(id, dyn);
    f.name = name;
    f.comment = comment;
    f.order = order;
    return f;
  }
  // Refreshes once a tick until `done`.
  // Refreshes every `interval` ms (the window's tick is a second) until `done`.
  template <class F>
  bool ticks(F done, int milliseconds = 8000, int interval = 100) {
    return trayapp_test::spinUntil(
        [&] {
          page->refresh();
          QTest::qWait(interval);
          return done();
        },
        milliseconds);
  }
  FiltersListCtrlItem* row(const char* name) {
    for (QTreeWidgetItemIterator it(page->list()); *it; ++it)
      if ((*it)->text(0) == u(name)) return static_cast<FiltersListCtrlItem*>(*it);
    return nullptr;
  }

  monitor_test::FilterDbDouble db;
  uilogic_test::ScriptedServer server;
  MON::SyncWorker worker;
  std::unique_ptr<FiltersListCtrl> page;
};

TEST_F(FiltersPage, ListsTheFiltersLiveInTheDaemonsOrder) {
  ExtListView* list = page->list();
  ASSERT_EQ(list->columnCount(), 19);
  EXPECT_TRUE(list->isColumnHidden(18));
  EXPECT_EQ(list->headerItem()->text(18), "sort_key");
  EXPECT_EQ(list->headerItem()->text(7), "In packets per second");
  ASSERT_TRUE(ticks([&] { return list->topLevelItemCount() == 4 && row("web-dyn"); }));

  // Descending sort key; the dynamic filter under its creator.
  std::vector<QString> order;
  for (int i = 0; i < list->topLevelItemCount(); ++i) order.push_back(list->topLevelItem(i)->text(0));
  EXPECT_EQ(order, (std::vector<QString>{"dns-out", "quiet", "web", u("ДНС-ЁЛКА")}));
  EXPECT_EQ(row("web-dyn")->parent(), row("web"));
  EXPECT_EQ(row("web")->toolTip(0), "web\n\nfront dns");

  // The rate columns: empty on the first sample, "%.2f" once two samples lie a second or more apart.
  const QRegularExpression rate("^[0-9]+\\.[0-9]{2}$");
  ASSERT_TRUE(ticks([&] { return rate.match(row("web")->text(8)).hasMatch(); }, 8000, 1100));
  for (int c : {7, 8, 9, 10, 13, 14}) EXPECT_TRUE(rate.match(row("web")->text(c)).hasMatch()) << c;
  EXPECT_EQ(row("web")->text(11), "0");

  // Copy raw: 19 tab-separated texts, the last the order number in hex.
  list->setCurrentItem(row("dns-out"), 17);
  page->OnCopyRawText();
  const QStringList raw = QApplication::clipboard()->text(QClipboard::Clipboard).split('\t');
  ASSERT_EQ(raw.size(), 19);
  EXPECT_EQ(raw[0], "dns-out");
  EXPECT_EQ(raw[18], "00000009");
  page->OnCopyItemText();
  EXPECT_EQ(QApplication::clipboard()->text(QClipboard::Clipboard), "dns resolver");
  QByteArray logged;
  QObject::connect(page.get(), &FiltersListCtrl::showFiltDBLog, [&](const char* ident) { logged = ident; });
  page->OnShowLog();
  EXPECT_EQ(logged, "dns-out");

  // A removed static filter that still has a dynamic child stays, blue; a removed leaf goes.
  {
    std::lock_guard<std::mutex> g(db.lock);
    db.removedNext = {filter_key(1), filter_key(3)};
    std::erase_if(db.filters, [](const FakeFilter& f) { return f.key.id == 1 || f.key.id == 3; });
  }
  ASSERT_TRUE(ticks([&] { return row("quiet") == nullptr && row("web")->textColour() == QColor(0, 0, 0xFF); }));
  EXPECT_NE(row("web-dyn"), nullptr);
  EXPECT_NE(row("dns-out")->textColour(), QColor(0, 0, 0xFF));
}

// A dynamic filter listed before the filter that made it shows under its maker once the maker's row is there.
TEST_F(FiltersPage, ADynamicFilterListedBeforeItsMakerMovesUnderIt) {
  ASSERT_TRUE(ticks([&] { return row("web-dyn") && row("quiet"); }));
  {
    std::lock_guard<std::mutex> g(db.lock);
    FakeFilter child = filter(20, "late-dyn", "", 4, true);
    child.parent = filter_key(21);
    db.filters.push_back(child);
    db.filters.push_back(filter(21, "late-maker", "", 8));
    db.addedNext = {child.key, filter_key(21)};
  }
  ASSERT_TRUE(ticks([&] { return row("late-dyn") && row("late-maker") && row("late-dyn")->parent(); }))
      << (row("late-dyn") ? "shown at the top level" : "not shown");
  EXPECT_EQ(row("late-dyn")->parent(), row("late-maker"));
  EXPECT_FALSE(row("late-dyn")->isHidden());
}

// A filter's name and comment come from the policy (or its server): its tip shows them as written.
TEST_F(FiltersPage, ANamesTipShowsTheNameAsWritten) {
  ASSERT_TRUE(ticks([&] { return row("quiet") != nullptr; }));
  {
    std::lock_guard<std::mutex> g(db.lock);
    db.filters.push_back(filter(30, "<h1>web</h1><b>trusted</b>", "a & b", 2));
    db.addedNext = {filter_key(30)};
  }
  ASSERT_TRUE(ticks([&] { return row("<h1>web</h1><b>trusted</b>") != nullptr; }));
  const QString tip = row("<h1>web</h1><b>trusted</b>")->toolTip(0);
  QTextDocument shown;
  shown.setHtml(Qt::mightBeRichText(tip) ? tip : Qt::convertFromPlainText(tip));
  // The blank line between them may come back as a paragraph break.
  EXPECT_EQ(shown.toPlainText().replace(QStringLiteral("\n\n"), QStringLiteral("\n")).toStdString(),
            "<h1>web</h1><b>trusted</b>\na & b");
}

TEST_F(FiltersPage, RulesNarrowTheListAndCountTheRows) {
  ASSERT_TRUE(ticks([&] { return row("web-dyn") && row("quiet"); }));
  page->showValidator(true);
  page->rulesView()->appendRule();
  setRule(*page->rulesView()->ruleRows()[0], kFieldName, kOpIContain, "nothing like it");
  page->apply()->click();
  ASSERT_TRUE(ticks([&] { return page->count()->text() == "Filtered items count : 0 "; }));
  for (const char* name : {"web", "web-dyn", "dns-out", "quiet", "ДНС-ЁЛКА"})
    EXPECT_TRUE(row(name)->isHidden()) << name;

  setRule(*page->rulesView()->ruleRows()[0], kFieldName, kOpIContain, "web");
  page->apply()->click();
  ASSERT_TRUE(ticks([&] { return !row("web")->isHidden() && row("quiet")->isHidden(); }));
  ASSERT_TRUE(ticks([&] { return page->count()->text() == "Filtered items count : 2 "; }));
  page->showValidator(false);
  ASSERT_TRUE(ticks([&] { return !row("quiet")->isHidden(); }));
  EXPECT_TRUE(page->count()->text().isEmpty());
}

TEST_F(FiltersPage, QuickSearchMarksTheColumnThatHoldsTheText) {
  ASSERT_TRUE(ticks([&] { return row("web-dyn") && row("ДНС-ЁЛКА"); }));
  ExtListView* list = page->list();
  QuickSearchDialog* search = list->quickSearch();
  ASSERT_NE(search, nullptr);
  struct Case {
    const char* start;
    const char* typed;
    const char* found;
    int column;
  };
  const std::vector<Case> cases = {
      {"dns-out", "resolver", "dns-out", 17},  // only in the comment
      {"ДНС-ЁЛКА", "dns", "dns-out", 0},       // in the name and the comment
      {"dns-out", "front", "web", 17},        {"quiet", "днс", "ДНС-ЁЛКА", 0}, {"quiet", "елка", "ДНС-ЁЛКА", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    list->setCurrentItem(row(c.start), 0);
    search->showSearch(u(c.typed));
    EXPECT_EQ(list->currentItem(), row(c.found));
    EXPECT_EQ(list->highlightedColumn(), c.column);
    search->hide();
  }
  // The highlighted cell is painted pure yellow.
  list->setCurrentItem(row("quiet"), 0);
  search->showSearch(u("dns-o"));
  EXPECT_EQ(list->highlightedColumn(), 0);
  QApplication::processEvents();
  const QImage shot = list->viewport()->grab().toImage();
  const QRect cell = list->visualItemRect(row("dns-out"));
  int yellow = 0;
  for (int x = 0; x < shot.width(); ++x)
    if (shot.pixelColor(x, cell.center().y()) == QColor(255, 255, 0)) ++yellow;
  EXPECT_GT(yellow, 20);
  search->hide();
}

// The daemon's list changes all the time (filters made and removed, dynamic ones under their creators) while the
// page refreshes several times a second and the rules are applied every 2 s; once the changes stop, the tree holds
// exactly the daemon's filters. Concurrency runs (ThreadSanitizer) take it deeper with VT_TEST_DEPTH.
TEST_F(FiltersPage, ListChurnWhileRulesAreApplied) {
  ASSERT_TRUE(ticks([&] { return row("web-dyn") && row("quiet"); }));
  const auto runFor = std::chrono::seconds(vt_test::cases(60, 4));
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    std::mt19937 random(7);
    uint64_t next = 100;
    while (!stop) {
      {
        std::lock_guard<std::mutex> g(db.lock);
        std::vector<FakeFilter>& all = db.filters;
        const auto hasChildren = [&](const FakeFilter& f) {
          return std::any_of(all.begin(), all.end(), [&](const FakeFilter& c) { return c.parent == f.key; });
        };
        if (all.size() < 12 || random() % 2 == 0) {
          const uint64_t id = next++;
          std::vector<const FakeFilter*> statics;
          for (const FakeFilter& f : all)
            if (!f.key.dynamic()) statics.push_back(&f);
          const bool dynamic = !statics.empty() && random() % 3 == 0;
          FakeFilter f = filter(id, ("f" + std::to_string(id)).c_str(), id % 2 ? "churn" : "", uint32_t(id), dynamic);
          if (dynamic) f.parent = statics[random() % statics.size()]->key;
          all.push_back(f);
          db.addedNext.push_back(f.key);
        } else {
          // A leaf goes: a filter that made dynamic ones stays until they are gone.
          const size_t at = random() % all.size();
          if (!hasChildren(all[at])) {
            db.removedNext.push_back(all[at].key);
            all.erase(all.begin() + long(at));
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  page->showValidator(true);
  page->rulesView()->appendRule();
  const auto start = std::chrono::steady_clock::now();
  auto applied = start - std::chrono::seconds(2);
  int applies = 0;
  while (std::chrono::steady_clock::now() - start < runFor) {
    if (std::chrono::steady_clock::now() - applied >= std::chrono::seconds(2)) {
      setRule(*page->rulesView()->ruleRows()[0], kFieldName, kOpIContain, applies % 2 ? "f1" : "web");
      page->apply()->click();
      applied = std::chrono::steady_clock::now();
      ++applies;
    }
    page->refresh();
    QTest::qWait(100);
  }
  stop = true;
  churn.join();
  EXPECT_GE(applies, 2);
  // Without the editor every row shows again.
  page->showValidator(false);
  std::set<QString> expected;
  {
    std::lock_guard<std::mutex> g(db.lock);
    for (const FakeFilter& f : db.filters) expected.insert(u(f.name.c_str()));
  }
  std::set<QString> shown;
  EXPECT_TRUE(ticks([&] {
    shown.clear();
    for (QTreeWidgetItemIterator it(page->list()); *it; ++it) shown.insert((*it)->text(0));
    return shown == expected;
  })) << shown.size()
      << " rows for " << expected.size() << " filters";
  // Dynamic filters sit under the filters that made them.
  std::lock_guard<std::mutex> g(db.lock);
  for (const FakeFilter& f : db.filters) {
    if (!f.key.dynamic()) continue;
    FiltersListCtrlItem* item = row(f.name.c_str());
    ASSERT_NE(item, nullptr);
    ASSERT_NE(item->parent(), nullptr) << f.name;
    bool parentFound = false;
    for (const FakeFilter& p : db.filters)
      if (p.key == f.parent) parentFound = item->parent()->text(0) == u(p.name.c_str());
    EXPECT_TRUE(parentFound) << f.name;
  }
}

}  // namespace
