// Menus with item ids: running them with the keyboard, and finding items in sub-menus.
#include <widgetlib/emenu.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QPixmap>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// Calls act with the menu once it is the open pop-up; polls every 10 ms and closes any pop-up after ~30 s, so that
// a test never hangs.
void whenPopup(std::function<void(QMenu*)> act, int triesLeft = 3000) {
  QTimer::singleShot(10, [act, triesLeft] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu && menu->isVisible()) {
      act(menu);
    } else if (triesLeft > 0) {
      whenPopup(act, triesLeft - 1);
    } else if (QWidget* popup = QApplication::activePopupWidget()) {
      popup->close();
    }
  });
}

// Three items (ids 10, 20, 30) and a sub-menu (id 40) holding a sub-menu (id 50) with item 60.
struct SampleMenu {
  SampleMenu() {
    menu.insertItem(new EMenuItem(&menu, 10, nullptr, QStringLiteral("Open"), QStringLiteral("Opens it")));
    menu.insertItem(new EMenuItem(&menu, 20, nullptr, QStringLiteral("Close"), QString()));
    menu.insertItem(new EMenuItem(&menu, 30, nullptr, QStringLiteral("Delete"), QString()));
    menu.insertItem(outer);
    outer->insertItem(inner);
    inner->insertItem(deep);
  }
  EPopupMenu menu;
  EPopupMenu* outer = new EPopupMenu(40, nullptr, QStringLiteral("More"), QString());
  EPopupMenu* inner = new EPopupMenu(50, nullptr, QStringLiteral("Even more"), QString());
  EMenuItem* deep = new EMenuItem(inner, 60, nullptr, QStringLiteral("Deep"), QString());
};

TEST(WidgetMenu, ExecReturnsTheChosenIdOrMinusOneOnEscape) {
  struct Case {
    int id;  // the item to choose, or 0 for Escape
    int expected;
  };
  for (const Case& c : {Case{20, 20}, Case{30, 30}, Case{0, -1}}) {
    SampleMenu sample;
    whenPopup([&](QMenu* menu) {
      if (c.id == 0) {
        QTest::keyClick(menu, Qt::Key_Escape);
      } else {
        menu->setActiveAction(sample.menu.findItem(c.id));
        QTest::keyClick(menu, Qt::Key_Return);
      }
    });
    EXPECT_EQ(sample.menu.exec(QPoint(10, 10)), c.expected) << "item " << c.id;
  }
}

TEST(WidgetMenu, PlainActionsGiveZero) {
  EPopupMenu menu;
  QAction* plain = menu.addAction(QStringLiteral("Plain"));
  whenPopup([&](QMenu* open) {
    open->setActiveAction(plain);
    QTest::keyClick(open, Qt::Key_Return);
  });
  EXPECT_EQ(menu.exec(QPoint(0, 0)), 0);
}

TEST(WidgetMenu, ItemsAndSubMenusCarryTheirLooks) {
  QPixmap picture(8, 8);
  picture.fill(Qt::red);
  EPopupMenu menu(7, &picture, QStringLiteral("Actions"), QStringLiteral("All actions"));
  EXPECT_EQ(menu.menuAction()->data().toInt(), 7);
  EXPECT_EQ(menu.menuAction()->text(), QStringLiteral("Actions"));
  EXPECT_EQ(menu.menuAction()->toolTip(), QStringLiteral("All actions"));
  EXPECT_FALSE(menu.menuAction()->icon().isNull());
  EXPECT_EQ(EPopupMenu().menuAction()->data().toInt(), -1);

  auto* item = new EMenuItem(&menu, nullptr, QStringLiteral("No id"), QString());
  EXPECT_EQ(item->parent(), &menu);
  EXPECT_TRUE(menu.actions().isEmpty());  // made, not yet inserted
  EXPECT_EQ(item->data().toInt(), -1);
  EXPECT_TRUE(item->icon().isNull());
}

TEST(WidgetMenu, FindItemWalksSubMenusInOrder) {
  SampleMenu sample;
  EXPECT_EQ(sample.menu.findItem(60), sample.deep);
  EXPECT_EQ(sample.menu.findItem(40), nullptr);  // a sub-menu's own action is not compared
  EXPECT_EQ(sample.menu.findItem(99), nullptr);

  // Two sub-menus carry id 70: only the first in menu order changes.
  auto* first = new EMenuItem(sample.outer, 70, nullptr, QStringLiteral("First"), QString());
  auto* second = new EMenuItem(sample.inner, 70, nullptr, QStringLiteral("Second"), QString());
  sample.inner->insertItem(second);
  sample.outer->insertItem(first);  // after the sub-menu that holds the second
  sample.menu.setItemEnabled(70, false);
  EXPECT_FALSE(second->isEnabled());
  EXPECT_TRUE(first->isEnabled());

  sample.deep->setCheckable(true);
  sample.menu.setItemChecked(60, true);
  EXPECT_TRUE(sample.deep->isChecked());
  sample.menu.setItemChecked(10, true);  // not made checkable by its caller
  EXPECT_FALSE(sample.menu.findItem(10)->isChecked());
  sample.menu.setItemEnabled(99, false);  // no such item: nothing happens
}

}  // namespace
