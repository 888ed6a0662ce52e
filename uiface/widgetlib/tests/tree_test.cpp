// The tree: widgets parked in items until they join the tree, value cells from enumerators, expanded flags, header
// state and double clicks.
#include <widgetlib/esettings.h>
#include <widgetlib/etree.h>

#include "qt_app.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QTextDocumentFragment>

namespace {

using widgetlib_test::TempDir;

// Checks who owns cell widgets, how enumerators fill cells, and how expanded flags and header
// state survive a round trip. Values supplies the cells: its position starts before the first
// text, so next() has to succeed before getText() may be called, and it cannot be rewound, so each
// cell gets a fresh one. The picture is borrowed and must outlive it.
class Values : public EEnumerator {
public:
  Values(QStringList all, const QPixmap* picture) : texts(std::move(all)), pic(picture) {}
  const QPixmap* getPicture() override { return pic; }
  QString getText() override { return texts[position]; }
  void* getData() override { return nullptr; }
  int getId() override { return position; }
  // Moves first and compares afterwards: three texts give true three times, an empty list gives
  // false at once.
  bool next() override { return ++position < texts.size(); }
  QString getMultiText() override { return texts.join(QStringLiteral(", ")); }

private:
  QStringList texts;
  const QPixmap* pic;
  int position = -1;
};

const QString kName = QStringLiteral("Name");
const QString kValue = QStringLiteral("Value");
// The null entry ends the list; the constructor gets no count and must find two columns.
const QString* kHeaders[] = {&kName, &kValue, nullptr};

// An item outside a tree has no view to show a widget in, so it keeps the widget until it joins.
// The QPointers turn null when a label is deleted, which is how ownership is checked.
TEST(WidgetTree, ParkedWidgetsAppearWhenTheirItemsJoin) {
  ETree tree(kHeaders, nullptr);
  EXPECT_EQ(tree.columnCount(), 2);
  auto* top = new ETreeItem;
  auto* child = new ETreeItem(top);
  auto* grandchild = new ETreeItem(child);
  QPointer<QLabel> first = new QLabel(QStringLiteral("first"));
  QPointer<QLabel> second = new QLabel(QStringLiteral("second"));
  grandchild->setCustomWidget(1, first);
  grandchild->setCustomWidget(1, second);  // the first, replaced while parked, goes
  EXPECT_TRUE(first.isNull());
  top->setCustomWidget(0, new QLabel(QStringLiteral("top")));
  EXPECT_EQ(tree.itemWidget(grandchild, 1), nullptr);

  // Only the top item is added, yet the widget two levels below it must appear as well.
  tree.addTopLevelItem(top);
  EXPECT_EQ(tree.itemWidget(grandchild, 1), second.data());
  EXPECT_NE(tree.itemWidget(top, 0), nullptr);
  EXPECT_TRUE(second->autoFillBackground());

  QPointer<QLabel> lonely = new QLabel;
  {
    ETreeItem never;
    never.setCustomWidget(0, lonely);
  }
  EXPECT_TRUE(lonely.isNull());  // an item that never joined deletes what it parked

  void* marker = &tree;
  EXPECT_EQ(top->getUserData(), nullptr);
  top->setUserData(marker);
  EXPECT_EQ(top->getUserData(), marker);
  top->setText(1, QStringLiteral("shown"));
  top->setText(0, QStringLiteral("<i>policy</i>.lsp"));
  top->toolTipsAsTexts();
  EXPECT_EQ(top->toolTip(1), QStringLiteral("shown"));
  // The text looks like markup, so the tip has to be escaped. Reading it back as HTML must return
  // the tags as plain characters.
  EXPECT_EQ(QTextDocumentFragment::fromHtml(top->toolTip(0)).toPlainText(), QStringLiteral("<i>policy</i>.lsp"));
  EXPECT_EQ(top->data(0, Qt::FontRole).value<QFont>(), ETreeItem::font());
}

// Refills the same cell with one, three and no values; each call must clear the widget, text or
// icon left by the one before.
TEST(WidgetTree, ValueCellsShowOneValueAsTextAndSeveralAsAWidget) {
  ETree tree(kHeaders, nullptr);
  auto* item = new ETreeItem(&tree);
  QPixmap picture(8, 8);
  picture.fill(Qt::red);

  Values one({"only"}, &picture);
  tree.addCombo(item, 1, one);
  EXPECT_EQ(tree.itemWidget(item, 1), nullptr);
  EXPECT_EQ(item->text(1), QStringLiteral("only"));
  EXPECT_FALSE(item->icon(1).isNull());

  Values three({"a", "b", "c"}, nullptr);
  tree.addCombo(item, 1, three);
  auto* combo = qobject_cast<QComboBox*>(tree.itemWidget(item, 1));
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->count(), 3);
  EXPECT_EQ(combo->itemText(2), QStringLiteral("c"));
  // The joined text of getMultiText stays in the item behind the combo box.
  EXPECT_EQ(item->text(1), QStringLiteral("a, b, c"));
  EXPECT_TRUE(item->icon(1).isNull());

  Values list({"x", "y"}, nullptr);
  tree.addList(item, 0, list);
  auto* box = dynamic_cast<EBox*>(tree.itemWidget(item, 0));
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->count(), 2);

  Values none({}, nullptr);
  tree.addCombo(item, 1, none);
  EXPECT_EQ(tree.itemWidget(item, 1), nullptr);
  EXPECT_TRUE(item->text(1).isEmpty());
}

TEST(WidgetTree, ExpandStateRoundTripsAndLeavesNewItemsAlone) {
  ETree tree(kHeaders, nullptr);
  auto* root = new ETreeItem(&tree);
  auto* a = new ETreeItem(root);
  auto* a1 = new ETreeItem(a);
  new ETreeItem(a1);
  auto* b = new ETreeItem(root);
  new ETreeItem(b);
  root->setExpanded(true);
  a1->setExpanded(true);
  QVector<bool> saved;
  root->saveExpandState(saved);
  // The flags are in pre-order, a parent before its children: root, a, a1, its leaf, b, its leaf.
  EXPECT_EQ(saved, (QVector<bool>{true, false, true, false, false, false}));

  tree.collapseAll();
  // Opened on purpose although its saved flag is false, so loading has to close items as well as
  // open them.
  a->setExpanded(true);
  EXPECT_EQ(root->loadExpandState(saved.constData(), saved.size()), 6);
  QVector<bool> again;
  root->saveExpandState(again);
  EXPECT_EQ(again, saved);

  // The tree grew since the save: the new items keep their own flags.
  auto* c = new ETreeItem(root);
  new ETreeItem(c);
  c->setExpanded(true);
  // The new items come seventh and eighth in pre-order, past the six saved flags, so the load
  // stops before them.
  EXPECT_EQ(root->loadExpandState(saved.constData(), saved.size()), 6);
  EXPECT_TRUE(c->isExpanded());
  EXPECT_TRUE(root->isExpanded());
}

TEST(WidgetTree, HeaderStateUsesOneEntryAndDoubleClickStopsExpanding) {
  TempDir dir;
  ESettings::setDefaultSettingsDir(dir.path.c_str());
  {
    ETree tree(kHeaders, nullptr);
    tree.header()->resizeSection(0, 150);
    ESettings settings(QStringLiteral("PolicyWindow"));
    EXPECT_FALSE(tree.loadState(settings, "Tree"));
    tree.saveState(settings, "Tree");
    tree.header()->resizeSection(0, 170);
    tree.saveState(settings, "Other");  // the same entry again
    EXPECT_EQ(settings.childKeys(), QStringList{QStringLiteral("HeaderState")});
  }
  ETree tree(kHeaders, nullptr);
  ESettings settings(QStringLiteral("PolicyWindow"));
  EXPECT_TRUE(tree.loadState(settings, "anything"));
  // 170 is the width from the last save; the name passed to saveState and loadState makes no
  // difference.
  EXPECT_EQ(tree.header()->sectionSize(0), 170);

  // A damaged state (the visual order's count, after the six leading fields, far beyond the state) is refused.
  QByteArray damaged = settings.value(QStringLiteral("HeaderState")).toByteArray();
  ASSERT_GT(damaged.size(), 25);
  // This is the high byte of a big-endian count, so 0x40 claims over a billion entries.
  damaged[21] = 0x40;
  settings.setValue(QStringLiteral("HeaderState"), damaged);
  // A width found in no saved state shows that the refused load left the header alone.
  tree.header()->resizeSection(0, 90);
  EXPECT_FALSE(tree.loadState(settings, "anything"));
  EXPECT_EQ(tree.header()->sectionSize(0), 90);
  ESettings::setDefaultSettingsDir("");

  EXPECT_TRUE(tree.expandsOnDoubleClick());
  QObject receiver;
  // The slot is never run here; it only has to exist on the receiver.
  tree.setSlotForDoubleClick(&receiver, SLOT(deleteLater()));
  EXPECT_FALSE(tree.expandsOnDoubleClick());
}

}  // namespace
