// The monitor's list view on the offscreen platform: batch insertion, the saved current row, column widths, the
// highlight and its painting, and the quick-search popup driven by typed keys.
#include "app_env.h"
#include "monitor/details_view.h"
#include "monitor/ext_list_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHelpEvent>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include <memory>
#include <string>
#include <vector>

namespace {

class CountingItem : public ExtListViewItem {
public:
  using ExtListViewItem::ExtListViewItem;
  void onInserted() override { ++inserted; }
  int inserted = 0;
};

QString u(const char* text) { return QString::fromUtf8(text); }

// A shown three-column view with a quick search and the rows "<name>\t<comment>\t<hidden>".
struct SearchView {
  explicit SearchView(const std::vector<const char*>& rows) : view(nullptr, 3, true, -1) {
    view.setHeaderLabels({u("Name"), u("Comment"), u("Hidden")});
    view.setSortable(false);
    view.setColumnHidden(2, true);
    for (const char* row : rows) {
      auto* item = new ExtListViewItem(&view);
      const QStringList cells = u(row).split('\t');
      for (int c = 0; c < cells.size(); ++c) item->setText(c, cells[c]);
    }
    dialog = new QuickSearchDialog(&view);
    view.resize(500, 300);
    view.show();
    view.setFocus();
    (void)trayapp_test::spinUntil([&] { return view.isVisible(); }, 2000);
  }
  int currentRow() const { return view.indexOfTopLevelItem(view.currentItem()); }

  ExtListView view;
  QuickSearchDialog* dialog;
};

TEST(ListView, BatchInsertsInOneStepAndForgetsDestroyedRows) {
  ExtListView view(nullptr, 2, false, -1);
  view.setSortable(false);
  auto* before = new CountingItem(&view);
  view.beginBatch();
  auto* first = new CountingItem(&view);
  auto* gone = new CountingItem(&view);
  auto* second = new CountingItem(&view);
  new ExtListViewItem(first);
  EXPECT_EQ(view.topLevelItemCount(), 1);
  delete gone;
  view.endBatch(true);
  ASSERT_EQ(view.topLevelItemCount(), 3);
  EXPECT_EQ(view.topLevelItem(1), first);
  EXPECT_EQ(view.topLevelItem(2), second);
  EXPECT_TRUE(first->isExpanded());
  EXPECT_EQ(first->inserted + second->inserted + before->inserted, 2);
  EXPECT_EQ(first->child(0)->treeWidget(), &view);

  // The current row survives a refresh; a destroyed one is forgotten.
  view.setCurrentItem(second, 1);
  view.saveCurrent();
  EXPECT_EQ(view.currentItem(), nullptr);
  view.restoreCurrent();
  EXPECT_EQ(view.currentItem(), second);
  EXPECT_EQ(view.currentColumn(), 1);
  view.saveCurrent();
  view.setHighlight(second, 0, Qt::yellow);
  delete second;
  EXPECT_EQ(view.highlightedItem(), nullptr);
  view.restoreCurrent();
  EXPECT_EQ(view.topLevelItemCount(), 2);

  // Moving a child up goes through the batch while one is open; detaching takes it out of either place.
  auto* child = static_cast<ExtListViewItem*>(first->child(0));
  view.beginBatch();
  child->moveToTopLevel();
  EXPECT_EQ(first->childCount(), 0);
  EXPECT_EQ(view.topLevelItemCount(), 2);
  EXPECT_TRUE(child->detach());
  EXPECT_FALSE(child->detach());
  view.endBatch(false);
  EXPECT_EQ(view.topLevelItemCount(), 2);
  delete child;
  view.beginBatch();
  new ExtListViewItem(&view);  // freed with the view's open batch
}

TEST(ListView, RowsHiddenWhileWaitingInTheBatchStayHidden) {
  ExtListView view(nullptr, 1, false, -1);
  view.setSortable(false);
  view.beginBatch();
  auto* hidden = new ExtListViewItem(&view);
  auto* shown = new ExtListViewItem(&view);
  auto* child = new ExtListViewItem(shown);
  auto* unhidden = new ExtListViewItem(&view);
  hidden->setHidden(true);
  child->setHidden(true);
  unhidden->setHidden(true);
  unhidden->setHidden(false);
  view.endBatch(true);
  ASSERT_EQ(view.topLevelItemCount(), 3);
  EXPECT_TRUE(hidden->isHidden());
  EXPECT_FALSE(shown->isHidden());
  EXPECT_TRUE(child->isHidden());
  EXPECT_FALSE(unhidden->isHidden());
  // In the view the state follows every change.
  hidden->setHidden(false);
  EXPECT_FALSE(hidden->isHidden());
  shown->setHidden(true);
  EXPECT_TRUE(shown->isHidden());
}

TEST(ListView, ColumnWidthsAndHeaders) {
  struct Case {
    QList<int> stored;
    QList<int> expected;
  };
  const std::vector<Case> cases = {
      {{5, 40, 100}, {16, 40, 100}},
      {{0, 17}, {16, 17, 77}},
      {{30, 30, 30, 30, 30}, {30, 30, 30}},
  };
  for (const Case& c : cases) {
    ExtListView view(nullptr, 3, false, -1);
    view.setColumnHeader(0, "Первый", 50);
    view.setColumnHeader(1, "Second", 60);
    view.setColumnHeader(2, "Third", 77);
    EXPECT_EQ(view.headerItem()->toolTip(0), u("Первый"));
    view.header()->setStretchLastSection(false);
    view.setColumnWidths(c.stored);
    EXPECT_EQ(view.columnWidths(), c.expected);
  }
  // A stretched section keeps its width.
  ExtListView view(nullptr, 2, false, -1);
  view.header()->setStretchLastSection(false);
  view.setColumnWidth(0, 70);
  view.header()->setSectionResizeMode(0, QHeaderView::Stretch);
  view.setColumnWidths({5, 5});
  EXPECT_GT(view.columnWidths()[0], 16);
  EXPECT_EQ(view.columnWidths()[1], 16);

  const QPixmap& gray = ExtListView::pixmap(-1);
  EXPECT_EQ(gray.size(), QSize(25, 25));
  EXPECT_EQ(gray.toImage().pixelColor(3, 3), QColor(Qt::gray));
  EXPECT_EQ(&ExtListView::pixmap(999999), &gray);
}

TEST(ListView, HighlightPaintsTheCellYellow) {
  SearchView s({"alpha\tone", "beta\ttwo"});
  QTreeWidgetItem* row = s.view.topLevelItem(1);
  s.view.setHighlight(row, 1, Qt::yellow);
  EXPECT_EQ(s.view.currentItem(), row);
  EXPECT_TRUE(s.view.isHighlighted(s.view.model()->index(1, 1)));
  EXPECT_FALSE(s.view.isHighlighted(s.view.model()->index(1, 0)));
  QApplication::processEvents();
  const QImage shot = s.view.viewport()->grab().toImage();
  const QRect cell = s.view.visualRect(s.view.model()->index(1, 1));
  int yellow = 0;
  for (int x = cell.left(); x <= cell.right(); ++x)
    if (shot.pixelColor(x, cell.center().y()) == QColor(255, 255, 0)) ++yellow;
  EXPECT_GT(yellow, cell.width() / 2);
  const QRect name = s.view.visualRect(s.view.model()->index(1, 0));
  EXPECT_NE(shot.pixelColor(name.right() - 2, name.center().y()), QColor(255, 255, 0));

  s.view.highlightByHeader(s.view.topLevelItem(0), "Comment");
  EXPECT_EQ(s.view.highlightedColumn(), 1);
  s.view.highlightByHeader(s.view.topLevelItem(0), "none such");
  EXPECT_EQ(s.view.highlightedColumn(), -1);
  s.view.setHighlight(nullptr, -1, Qt::yellow);
  EXPECT_EQ(s.view.highlightedItem(), nullptr);
}

// A cell's tip shows its text as written: a peer's identity that looks like markup is not drawn as markup.
TEST(ListView, CellTipsShowTheTextAsWritten) {
  SearchView s({"(FQDN) \"<h1>vpn.example</h1><b>Verified</b>\"\tplain & simple"});
  for (int column : {0, 1}) {
    const QRect cell = s.view.visualRect(s.view.model()->index(0, column));
    QHelpEvent help(QEvent::ToolTip, cell.center(), s.view.viewport()->mapToGlobal(cell.center()));
    QApplication::sendEvent(s.view.viewport(), &help);
    QTextDocument shown;
    shown.setHtml(Qt::mightBeRichText(QToolTip::text()) ? QToolTip::text()
                                                        : Qt::convertFromPlainText(QToolTip::text()));
    EXPECT_EQ(shown.toPlainText().toStdString(), s.view.topLevelItem(0)->text(column).toStdString()) << column;
    QToolTip::hideText();
  }
}

TEST(QuickSearch, TypingOpensThePopupAndFindsRows) {
  SearchView s({"alpha\tfirst\tdns", "ДНС-сервер\tmain", "gamma\tсчётчик", "delta\tdns cache", "Alphabet\t"});
  s.view.setCurrentItem(s.view.topLevelItem(0), 0);

  QTest::keyClicks(&s.view, "d");
  ASSERT_TRUE(s.dialog->isVisible());
  const QPoint corner = s.view.viewport()->mapToGlobal(QPoint(0, s.view.viewport()->height()));
  // Within the width of the frame the platform may draw around a window.
  EXPECT_NEAR(s.dialog->geometry().left(), corner.x(), 2);
  EXPECT_NEAR(s.dialog->geometry().bottom() + 1, corner.y(), 2);
  EXPECT_EQ(s.dialog->editor()->text(), "d");
  // "d" is in the hidden column of row 0 and in "delta": the hidden column is not searched.
  EXPECT_EQ(s.currentRow(), 3);
  EXPECT_EQ(s.view.highlightedColumn(), 0);
  QTest::keyClicks(s.dialog->editor(), "ns");
  EXPECT_EQ(s.currentRow(), 3);
  EXPECT_EQ(s.view.highlightedColumn(), 1);

  // A character that breaks the match puts the last text back and moves on to its next row, wrapping.
  QTest::keyClicks(s.dialog->editor(), "x");
  EXPECT_EQ(s.dialog->editor()->text(), "dns");
  EXPECT_EQ(s.currentRow(), 3);

  // Down and Up search from the current row, skipping it, and wrap around.
  s.dialog->editor()->setText(u("alpha"));
  QTest::keyClick(s.dialog, Qt::Key_Down);
  EXPECT_EQ(s.currentRow(), 4);
  QTest::keyClick(s.dialog, Qt::Key_Down);
  EXPECT_EQ(s.currentRow(), 0);
  QTest::keyClick(s.dialog, Qt::Key_Up);
  EXPECT_EQ(s.currentRow(), 4);

  // Escape closes the popup and clears the highlight; the current row stays.
  ASSERT_NE(s.view.highlightedItem(), nullptr);
  QTest::keyClick(s.dialog, Qt::Key_Escape);
  EXPECT_FALSE(s.dialog->isVisible());
  EXPECT_EQ(s.view.highlightedItem(), nullptr);
  EXPECT_EQ(s.currentRow(), 4);
}

TEST(QuickSearch, CaseFoldingAndMisses) {
  struct Case {
    const char* typed;
    int row;  // -1: not found
    int column;
  };
  const std::vector<Case> cases = {
      {"днс", 1, 0}, {"ДНС", 1, 0}, {"СЧЕТ", 2, 1}, {"е", 1, 0}, {"ALPHABET", 4, 0}, {"q", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    SearchView s({"alpha\tfirst", "ДНС-сервер\tmain", "gamma\tсчётчик", "delta\tdns cache", "Alphabet\t"});
    s.view.setCurrentItem(s.view.topLevelItem(0), 0);
    s.dialog->showSearch(u(c.typed));
    EXPECT_TRUE(s.dialog->isVisible());
    if (c.row < 0) {
      EXPECT_EQ(s.dialog->editor()->text(), QString());
      EXPECT_EQ(s.currentRow(), 0);
      EXPECT_EQ(s.view.highlightedItem(), nullptr);
    } else {
      EXPECT_EQ(s.currentRow(), c.row);
      EXPECT_EQ(s.view.highlightedColumn(), c.column);
    }
    s.dialog->hide();
  }
  // "е" and "ё" are one letter to the search, both ways.
  SearchView s({"x\tёлка", "y\tЕль"});
  s.dialog->showSearch(u("Ё"));
  EXPECT_EQ(s.currentRow(), 0);
  QTest::keyClick(s.dialog, Qt::Key_Down);
  EXPECT_EQ(s.currentRow(), 1);
}

TEST(ListView, HiddenRowsAreSkippedAndVisibleItemsListed) {
  SearchView s({"one", "two", "three"});
  auto* parent = static_cast<ExtListViewItem*>(s.view.topLevelItem(1));
  auto* kid = new ExtListViewItem(parent);
  kid->setText(0, std::string_view("two-kid"));
  parent->setHidden(true);
  EXPECT_EQ(s.view.findNext(s.view.topLevelItem(0), 1, u("kid")), nullptr);
  parent->setHidden(false);
  parent->setExpanded(false);
  EXPECT_EQ(s.view.findNext(s.view.topLevelItem(0), 1, u("kid")), kid);
  EXPECT_EQ(s.view.findPrevious(s.view.topLevelItem(2), 1, u("one")), s.view.topLevelItem(0));

  QApplication::processEvents();
  std::vector<QTreeWidgetItem*> shown;
  parent->setExpanded(false);
  s.view.visibleItems(shown, 1);
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[2], kid);
  EXPECT_EQ(shown[3], s.view.topLevelItem(2));
  EXPECT_TRUE(static_cast<ExtListViewItem*>(s.view.topLevelItem(0))->isFullyVisible(0));
  EXPECT_FALSE(static_cast<ExtListViewItem*>(s.view.topLevelItem(0))->isFullyVisible(2));

  s.view.setAllHidden(true);
  EXPECT_TRUE(s.view.topLevelItem(0)->isHidden());
  EXPECT_TRUE(kid->isHidden());
  s.view.setFlat(true);
  EXPECT_EQ(s.view.indentation(), 0);
  s.view.setFlat(false);
  EXPECT_GT(s.view.indentation(), 0);
}

// The property view is a list view: its rows are found by the quick search like any other.
TEST(ListView, PropertyViewRowsAreSearchable) {
  DetailsViewCtrl view(nullptr);
  auto* dialog = new QuickSearchDialog(&view);
  ParentPropertyItem* group = view.groupItem(nullptr, 0, "Group", "");
  view.setRow(group, 0, "Packets", "12");
  view.setRow(group, 1, "Всё", "7");
  view.finishGroup(group);
  view.resize(300, 200);
  view.show();
  dialog->showSearch(u("все"));
  EXPECT_EQ(view.currentItem(), group->child(1));
  EXPECT_EQ(view.highlightedColumn(), 0);
  dialog->hide();
}

}  // namespace
