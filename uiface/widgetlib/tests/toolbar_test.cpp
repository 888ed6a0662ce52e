// Tool bars from button descriptions, and how the user's options shape them.
#include <widgetlib/esettings.h>
#include <widgetlib/etoolbar.h>

#include "qt_app.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QPixmap>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>

namespace {

using widgetlib_test::TempDir;

// Builds tool bars from one static item table and checks what the stored options, the ids and the
// icon loader make of them. A bar takes its look from the settings present when it is made, so
// storeOptions has to run before makeToolBar. The settings folder and the icon loader are shared
// by the whole process; the fixture resets both after each test. The table holds pointers to these
// strings, so they are defined before it and last for the whole run.
const QString kOpen = QStringLiteral("Open");
const QString kHide = QStringLiteral("Hide");
const QString kHideTip = QStringLiteral("Hides the window");
const QKeySequence kHideKey(QStringLiteral("Ctrl+H"));

// Open (id 1), a separator, Hide (id 3, tool tip, shortcut, hides the receiver).
const EToolBarItemData kItems[] = {
    {1, 1, &kOpen, nullptr, nullptr, nullptr},
    {2, -1, nullptr, nullptr, nullptr, nullptr},
    {3, 3, &kHide, SLOT(hide()), &kHideTip, &kHideKey},
};

// Shared by all tests, so a test that counts sets it to zero before filling a bar.
int loadedIcons = 0;

// Ignores the id and gives the same icon for each call, since only the number of calls and a
// non-null icon matter.
QIcon redIcon(int) {
  ++loadedIcons;
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::red);
  return QIcon(pixmap);
}

// The window is declared after the folder and so is destroyed first, together with the bars still
// parented to it.
class WidgetToolBar : public testing::Test {
protected:
  void SetUp() override {
    ESettings::setDefaultSettingsDir(dir.path.c_str());
    window.setLayout(new QVBoxLayout);
  }
  void TearDown() override {
    ESettings::setDefaultSettingsDir("");
    EToolBar::setIconLoader(nullptr);
  }
  // An empty optional leaves its key as it is; it does not erase a value stored earlier in the
  // same test.
  void storeOptions(std::optional<int> iconSize, std::optional<int> buttonStyle) {
    ESettings settings(QStringLiteral("EToolBar"));
    if (iconSize) settings.setValue(QStringLiteral("IconSize"), *iconSize);
    if (buttonStyle) settings.setValue(QStringLiteral("ButtonStyle"), *buttonStyle);
  }
  // A filled tool bar in the window's layout.
  EToolBar* makeToolBar(EToolBar::Style style, bool followOptions = true) {
    auto* bar = new EToolBar(&window, style, followOptions);
    window.layout()->addWidget(bar);
    // The 3 is the number of rows in kItems and must change with the table.
    bar->fill(&window, kItems, 3);
    return bar;
  }
  static QToolButton* buttonOf(EToolBar* bar, int id) {
    return qobject_cast<QToolButton*>(bar->widgetForAction(bar->find(id)));
  }
  TempDir dir;
  QWidget window;
};

// Numbers outside the usable range fall back one by one to size 25 and text under the icon, as
// with -5 and 99. A bar told not to follow the options ignores a stored 16, and IconStyle stays at
// 24 with icons only.
TEST_F(WidgetToolBar, OptionsShapeTheMainStyle) {
  struct Case {
    std::optional<int> iconSize, buttonStyle;
    EToolBar::Style style;
    bool followOptions;
    int expectedSize;
    Qt::ToolButtonStyle expectedStyle;
  };
  const Case cases[] = {
      {{}, {}, EToolBar::MainStyle, true, 25, Qt::ToolButtonTextUnderIcon},  // empty settings
      {16, 0, EToolBar::MainStyle, true, 16, Qt::ToolButtonIconOnly},
      {16, 2, EToolBar::MainStyle, true, 16, Qt::ToolButtonTextBesideIcon},
      {-5, 99, EToolBar::MainStyle, true, 25, Qt::ToolButtonTextUnderIcon},  // unusable values
      {100000, -1, EToolBar::MainStyle, true, 25, Qt::ToolButtonTextUnderIcon},
      {16, 0, EToolBar::MainStyle, false, 25, Qt::ToolButtonTextUnderIcon},
      {16, 3, EToolBar::IconStyle, true, 24, Qt::ToolButtonIconOnly},
      {{}, {}, EToolBar::IconStyle, false, 24, Qt::ToolButtonIconOnly},
  };
  // The order of the cases matters: the settings live on from one to the next, so the row for
  // empty settings has to come first. The last row stores nothing and runs with 16 and 3 still
  // present.
  for (const Case& c : cases) {
    storeOptions(c.iconSize, c.buttonStyle);
    EToolBar* bar = makeToolBar(c.style, c.followOptions);
    const std::string label = "style " + std::to_string(c.style) + " size " + std::to_string(c.iconSize.value_or(0));
    EXPECT_EQ(bar->iconSize(), QSize(c.expectedSize, c.expectedSize)) << label;
    EXPECT_EQ(bar->toolButtonStyle(), c.expectedStyle) << label;
    // The button is checked apart from the bar, as its size and style are what the user sees.
    QToolButton* button = buttonOf(bar, 3);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->iconSize(), QSize(c.expectedSize, c.expectedSize)) << label;
    EXPECT_EQ(button->toolButtonStyle(), c.expectedStyle) << label;
    EXPECT_FALSE(bar->isMovable());
    EXPECT_FALSE(bar->isFloatable());
    EXPECT_EQ(bar->styleSheet(), QStringLiteral("QToolBar { border: 0px none black; }"));
    // Takes the bar out of the window and its layout before the next case adds another.
    delete bar;
  }
}

TEST_F(WidgetToolBar, OptionsRoundTripWithDefaults) {
  EToolBarOptions options;
  options.load();
  EXPECT_EQ(options.iconSize, EToolBarOptions::BIG_ICON_SIZE);
  EXPECT_EQ(options.buttonStyle, int(Qt::ToolButtonTextUnderIcon));
  options.iconSize = EToolBarOptions::SMALL_ICON_SIZE;
  options.buttonStyle = Qt::ToolButtonTextOnly;
  options.save();
  EToolBarOptions back;
  back = options;
  back.load();
  EXPECT_EQ(back.iconSize, 16);
  EXPECT_EQ(back.buttonStyle, int(Qt::ToolButtonTextOnly));
  // Reads the raw entries, which pins the key names that storeOptions relies on and the plain
  // number 1 for text only.
  ESettings settings(QStringLiteral("EToolBar"));
  EXPECT_EQ(settings.value(QStringLiteral("IconSize")).toInt(), 16);
  EXPECT_EQ(settings.value(QStringLiteral("ButtonStyle")).toInt(), 1);
}

TEST_F(WidgetToolBar, ButtonsAreAddressedById) {
  EToolBar::setIconLoader(redIcon);
  loadedIcons = 0;
  EToolBar* bar = makeToolBar(EToolBar::MainStyle);
  EXPECT_EQ(loadedIcons, 2);  // not for the separator

  const QList<QAction*> actions = bar->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_TRUE(actions[1]->isSeparator());
  // The separator's row holds 2 and -1, and neither number finds it.
  EXPECT_EQ(bar->find(-1), nullptr);
  EXPECT_EQ(bar->find(2), nullptr);
  EXPECT_EQ(bar->find(9), nullptr);
  QAction* hide = bar->find(3);
  ASSERT_EQ(hide, actions[2]);
  EXPECT_EQ(hide->text(), kHide);
  EXPECT_EQ(hide->toolTip(), kHideTip);
  EXPECT_EQ(hide->shortcut(), kHideKey);
  EXPECT_FALSE(hide->icon().isNull());
  EXPECT_EQ(bar->find(1)->toolTip(), kOpen);  // Qt's default: the text

  bar->enableButton(3, false);
  EXPECT_FALSE(bar->isButtonEnabled(3));
  EXPECT_TRUE(bar->isButtonEnabled(1));
  EXPECT_FALSE(bar->isButtonEnabled(2));
  bar->enableButton(2, false);  // a separator: nothing happens

  EXPECT_FALSE(bar->find(1)->isCheckable());
  // QAction ignores setChecked while it is not checkable, so checkButton has to make the button
  // checkable first.
  bar->checkButton(1, true);
  EXPECT_TRUE(bar->find(1)->isCheckable());
  EXPECT_TRUE(bar->find(1)->isChecked());

  // The button's slot runs on the receiver.
  window.show();
  // A disabled action ignores trigger(), so the button is enabled again before its slot is tried.
  bar->enableButton(3, true);
  hide->trigger();
  EXPECT_FALSE(window.isVisible());

  // The size is fixed to the size hint.
  EXPECT_EQ(bar->minimumSize(), bar->maximumSize());
  EXPECT_EQ(bar->size(), bar->sizeHint());
}

// fill must call adjustGeometry through the virtual table, and once for the whole table instead of
// once per item.
TEST_F(WidgetToolBar, FillingRunsTheOverriddenGeometry) {
  struct CountingBar : EToolBar {
    explicit CountingBar(QWidget* parent) : EToolBar(parent, EToolBar::IconStyle) {}
    void adjustGeometry() override {
      ++adjusted;
      EToolBar::adjustGeometry();
    }
    int adjusted = 0;
  };
  auto* bar = new CountingBar(&window);
  window.layout()->addWidget(bar);
  bar->fill(&window, kItems, 3);
  EXPECT_EQ(bar->adjusted, 1);
}

}  // namespace
