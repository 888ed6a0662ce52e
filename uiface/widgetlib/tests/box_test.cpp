// The list box's item model in Qt's model protocol, its moves with the selection afterwards, sorting and finding.
#include <widgetlib/ebox.h>

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTextDocument>

#include <functional>
#include <vector>

namespace {

QStringList textsOf(const EBox& box) {
  QStringList texts;
  for (int row = 0; row < box.count(); ++row) texts << box.item(row)->getText();
  return texts;
}

std::vector<int> selectedOf(const EBox& box) {
  std::vector<int> rows;
  for (int row = 0; row < box.count(); ++row) {
    if (box.isSelected(row)) rows.push_back(row);
  }
  return rows;
}

void fill(EBox& box, const QStringList& texts) {
  for (const QString& text : texts) box.append(text, nullptr);
}

TEST(WidgetBoxModel, KeepsQtsModelProtocolThroughEveryChange) {
  EBox box;
  EBox other;
  QAbstractItemModelTester tester(box.m(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester otherTester(other.m(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  box.setMultiSelect();
  fill(box, {"d", "c", "b", "a"});
  box.m()->insert(1, QStringList{"x", "y"});
  box.insert(0, QStringLiteral("first"), nullptr);
  box.insert(99, QStringLiteral("outside"), nullptr);  // nothing
  ObjectVector<EBoxItem> stolen;
  stolen.append(new EBoxItem(nullptr, QStringLiteral("s1"), 1));
  stolen.append(new EBoxItem(nullptr, QStringLiteral("s2"), 2));
  box.appendSteal(stolen);
  EXPECT_EQ(stolen.getCount(), 0);
  box.remove(2);
  box.m()->sort(0, Qt::AscendingOrder);
  box.m()->sort(0, Qt::DescendingOrder);
  EXPECT_EQ(box.moveTo(0, 3), 2);
  box.selectRange(1, 3);
  box.moveSelectedDown();
  box.moveSelectedUp();
  box.moveSelectedTo(&other);
  other.selectRange(0, 1);
  other.removeSelected();
  box.beginChanges();
  box.beginChanges();
  box.append(QStringLiteral("in a batch"), nullptr);
  box.remove(0);
  box.endChanges();
  box.append(QStringLiteral("still in the batch"), nullptr);
  box.endChanges();
  box.endChanges();  // unbalanced: ignored
  box.removeAll();
  box.removeAll();
  EXPECT_EQ(box.count(), 0);
}

TEST(WidgetBoxModel, MovesKeepTheSelectionAsTheListBoxMeansIt) {
  struct Case {
    const char* name;
    std::vector<int> selected;
    std::function<int(EBox&, EBox&)> operation;
    QStringList after;
    std::vector<int> selectedAfter;
    QStringList target;  // the second list's texts afterwards
    int result = -1;
  };
  const QStringList five{"r0", "r1", "r2", "r3", "r4"};
  const Case cases[] = {
      {"moveTo next row", {}, [](EBox& b, EBox&) { return b.moveTo(2, 3); }, five, {}, {}, 3},
      {"moveTo same row", {}, [](EBox& b, EBox&) { return b.moveTo(2, 2); }, five, {}, {}, 2},
      {"moveTo down", {}, [](EBox& b, EBox&) { return b.moveTo(0, 3); }, {"r1", "r2", "r0", "r3", "r4"}, {}, {}, 2},
      {"moveTo up", {}, [](EBox& b, EBox&) { return b.moveTo(3, 0); }, {"r3", "r0", "r1", "r2", "r4"}, {}, {}, 0},
      {"up at the top", {0}, [](EBox& b, EBox&) { return b.moveSelectedUp(), -1; }, five, {}, {}},
      {"up a block",
       {2, 3},
       [](EBox& b, EBox&) { return b.moveSelectedUp(), -1; },
       {"r0", "r2", "r3", "r1", "r4"},
       {1, 2},
       {}},
      {"down with the last row",
       {1, 4},
       [](EBox& b, EBox&) { return b.moveSelectedDown(), -1; },
       {"r0", "r2", "r1", "r3", "r4"},
       {2},
       {}},
      {"down merged blocks",
       {0, 1, 2},
       [](EBox& b, EBox&) { return b.moveSelectedDown(), -1; },
       {"r3", "r0", "r1", "r2", "r4"},
       {1, 2, 3},
       {}},
      {"to another list",
       {0, 1, 4},
       [](EBox& b, EBox& t) { return b.moveSelectedTo(&t), -1; },
       {"r2", "r3"},
       {},
       {"r4", "r0", "r1"}},
      {"remove selected", {0, 2, 3}, [](EBox& b, EBox&) { return b.removeSelected(), -1; }, {"r1", "r4"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EBox box;
    EBox target;
    box.setMultiSelect();
    fill(box, five);
    for (int row : c.selected) box.setSelected(row, true);
    EXPECT_EQ(c.operation(box, target), c.result);
    EXPECT_EQ(textsOf(box), c.after);
    EXPECT_EQ(selectedOf(box), c.selectedAfter);
    EXPECT_EQ(textsOf(target), c.target);
    EXPECT_EQ(selectedOf(target).size(), static_cast<size_t>(c.target.size()));  // all that arrived
  }
}

TEST(WidgetBoxModel, SortsByCodeUnitsAndFindsByValue) {
  EBox box;
  fill(box, {"b", "B", "a"});
  box.m()->sort(0, Qt::AscendingOrder);
  EXPECT_EQ(textsOf(box), (QStringList{"B", "a", "b"}));

  int value = 0;
  EBox ids;
  ids.m()->append(new EBoxItem(nullptr, QStringLiteral("seven"), 7));
  ids.m()->append(new EBoxItem(nullptr, QStringLiteral("minus"), -3));
  ids.append(QStringLiteral("pointer"), &value);
  EXPECT_EQ(ids.findId(-3), 1);
  EXPECT_EQ(ids.getId(0), 7);
  EXPECT_EQ(ids.findId(8), -1);
  EXPECT_EQ(ids.findData(&value), 2);
  EXPECT_EQ(ids.findData(&ids), -1);
  const int low = static_cast<int>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&value)));
  EXPECT_EQ(ids.findId(low), 2);  // the low 32 bits of the pointer
  EXPECT_EQ(EBox().findId(0), -1);

  EXPECT_EQ(ids.currentData(), nullptr);
  EXPECT_EQ(ids.currentId(), 0);
  ids.setCurrentRow(2);
  EXPECT_EQ(ids.currentData(), &value);
  EXPECT_EQ(ids.selectedCount(), 1);
  EXPECT_EQ(ids.getData(-1), nullptr);
  EXPECT_EQ(ids.m()->data(ids.index(1), Qt::ToolTipRole).toString(), QStringLiteral("minus"));
  // A text that looks like markup shows as written.
  EBox marked;
  marked.append(QStringLiteral("<font color=red>card</font>"), nullptr);
  QTextDocument shown;
  shown.setHtml(marked.m()->data(marked.index(0), Qt::ToolTipRole).toString());
  EXPECT_EQ(shown.toPlainText(), QStringLiteral("<font color=red>card</font>"));
}

TEST(WidgetBoxModel, NestedBatchesResetOnceAndHoldRepaints) {
  EBox box;
  fill(box, {"a"});
  QSignalSpy resets(box.m(), &QAbstractItemModel::modelReset);
  QSignalSpy inserted(box.m(), &QAbstractItemModel::rowsInserted);
  box.beginChanges();
  box.beginChanges();
  for (int i = 0; i < 100; ++i) box.append(QString::number(i), nullptr);
  box.endChanges();
  EXPECT_FALSE(box.updatesEnabled());
  EXPECT_EQ(resets.count(), 0);
  box.endChanges();
  EXPECT_TRUE(box.updatesEnabled());
  EXPECT_EQ(resets.count(), 1);
  EXPECT_EQ(inserted.count(), 0);
  EXPECT_EQ(box.count(), 101);
}

}  // namespace
