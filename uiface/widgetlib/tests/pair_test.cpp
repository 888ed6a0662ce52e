// Label and input rows: shared label sizes in bound groups, inputs replaced, and the pairs with their own inputs.
#include <widgetlib/epair.h>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLineEdit>
#include <QPointer>

#include <memory>

namespace {

// Checks that pairs bound together keep their labels at one common size through text changes,
// deletions and merged groups, that replacing a pair's input can leave the former one alive, and
// that ready-made pairs set up inputs of their own. The cases share no pairs, so they can run in
// any order. Inside the first case order matters: members are deleted along the way, and the later
// checks use only the pairs still alive.
TEST(WidgetPair, BoundLabelsShareTheLargestSizeAndOutliveAMember) {
  QWidget page;
  auto* shortPair = new EEditPair(QStringLiteral("Port"), &page);
  auto* longPair = new ESpinPair(QStringLiteral("Address of the remote gateway"), 0, 65535, 1, &page);
  auto* tallPair = new ETimePair(QStringLiteral("Two\nlines"), &page);
  // Width and height are expected from two different labels: the common size is the maximum of
  // each dimension, not the size of one member.
  const int widest = longPair->getLabel()->sizeHint().width();
  const int tallest = tallPair->getLabel()->sizeHint().height();
  shortPair->bind(longPair);
  tallPair->bind(shortPair);
  for (EPair* pair : {static_cast<EPair*>(shortPair), static_cast<EPair*>(longPair), static_cast<EPair*>(tallPair)}) {
    EXPECT_EQ(pair->getLabel()->width(), widest);
    EXPECT_EQ(pair->getLabel()->height(), tallest);
  }
  shortPair->setLabelText(QStringLiteral("A much longer label than any of the others"));
  const int wider = shortPair->getLabel()->sizeHint().width();
  EXPECT_GT(wider, widest);
  EXPECT_EQ(tallPair->getLabel()->width(), wider);

  delete longPair;  // the others stay bound
  tallPair->setLabelText(QStringLiteral("An even longer label than the longer label before it"));
  EXPECT_EQ(shortPair->getLabel()->width(), tallPair->getLabel()->sizeHint().width());
  EXPECT_EQ(shortPair->getGreatestCommonSize().width(), tallPair->getLabel()->sizeHint().width());
  delete tallPair;
  delete shortPair;  // the last member takes the group along (the leak checker watches)

  // Binding members of two groups leaves one group with all of them.
  EEditPair a(QStringLiteral("a"), nullptr), b(QStringLiteral("bbbbbbbbbbbbbbbb"), nullptr);
  EEditPair c(QStringLiteral("c"), nullptr), d(QStringLiteral("dd"), nullptr);
  a.bind(&b);
  c.bind(&d);
  // c never meets b directly; its label gets b's width only if the groups {a, b} and {c, d} are
  // merged whole.
  d.bind(&a);
  EXPECT_EQ(c.getLabel()->width(), b.getLabel()->sizeHint().width());
}

TEST(WidgetPair, InputsAreReplacedAsAsked) {
  EPair pair;
  pair.setLabelText(QStringLiteral("&Name"));
  auto* first = new QLineEdit;
  pair.setWidget(first, true);
  pair.setWidget(first, true);  // the same input: nothing
  EXPECT_EQ(pair.getWidget(), first);
  EXPECT_EQ(pair.getLabel()->buddy(), first);
  QPointer<QLineEdit> kept = first;
  auto* second = new QLineEdit;
  // With false the former input leaves the layout but is not deleted, so the test owns it from
  // here and deletes it at the end.
  pair.setWidget(second, false);
  EXPECT_FALSE(kept.isNull());
  EXPECT_EQ(pair.layout()->indexOf(first), -1);
  EXPECT_EQ(pair.getLabel()->buddy(), second);
  pair.setWidget(new QLineEdit, true);
  // Label and current input make two; a replaced input left in the layout would make it three.
  EXPECT_EQ(pair.layout()->count(), 2);
  delete kept.data();
}

TEST(WidgetPair, ConcretePairsMakeTheirInputs) {
  EComboPair combo(QStringLiteral("Mode"), nullptr);
  combo.add(QStringLiteral("old"), 1);
  combo.add(QStringList{"tunnel", "transport"});
  // The list takes the place of "old", so the count is 2, not 3.
  EXPECT_EQ(combo.count(), 2);
  EXPECT_EQ(combo.getText(0), QStringLiteral("tunnel"));
  combo.fixWidth(150);
  EXPECT_EQ(combo.getWidget()->width(), 150);
  EXPECT_EQ(combo.getWidget()->view()->width(), 150);

  ESpinPair spin(QStringLiteral("Count"), 0, 10, 1, nullptr);
  spin.setValue(7);
  EXPECT_EQ(spin.getValue(), 7);

  EDateTimePair when(QStringLiteral("Valid until"), nullptr);
  EXPECT_EQ(when.getWidget()->date(), QDate::currentDate().addMonths(1));
  EXPECT_TRUE(when.getWidget()->calendarPopup());
}

}  // namespace
