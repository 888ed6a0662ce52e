// Splitter sizes in the settings, kept across hiding, and the shaded handle.
#include <widgetlib/esettings.h>
#include <widgetlib/esplitter.h>

#include "qt_app.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QTest>

namespace {

using widgetlib_test::TempDir;

// Takes a two-pane ESplitter through saving and loading its sizes in ESettings, and samples the
// pixels of its painted handle. The fixture sends the settings to a temporary directory, and its
// helpers write or read the size list directly, so a test can prepare what loadState finds or
// check what saveState left. Showing the splitter comes first wherever the expected sizes depend
// on a real layout.
const char* const kKey = "Splitter";

class WidgetSplitter : public testing::Test {
protected:
  void SetUp() override {
    ESettings::setDefaultSettingsDir(dir.path.c_str());
    splitter.addWidget(new QLabel(QStringLiteral("left")));
    splitter.addWidget(new QLabel(QStringLiteral("right")));
    splitter.setHandleWidth(6);
  }
  // The directory setting is static and would outlast the test. TearDown runs before the fixture's
  // members are destroyed, so it is reset while the directory object still exists.
  void TearDown() override { ESettings::setDefaultSettingsDir(""); }
  void showWithPanes(int total) {
    // The handle takes its share of the width: 800 for the panes plus 6 gives 806, so sizes() adds
    // up to exactly 800 and lists with that sum come back unscaled.
    splitter.resize(total + splitter.handleWidth(), 300);
    splitter.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&splitter));
  }
  QList<int> stored() {
    ESettings settings(QStringLiteral("Window"));
    QList<int> list;
    settings.getList(kKey, list);
    return list;
  }
  void store(const QList<int>& list) {
    ESettings settings(QStringLiteral("Window"));
    settings.setList(kKey, list);
  }
  TempDir dir;
  ESplitter splitter{Qt::Horizontal, nullptr};
};

TEST_F(WidgetSplitter, RestoresStoredSizes) {
  store({200, 600});
  showWithPanes(800);
  ESettings settings(QStringLiteral("Window"));
  splitter.loadState(settings, kKey);
  EXPECT_EQ(splitter.sizes(), (QList<int>{200, 600}));

  splitter.setSizes({300, 500});
  splitter.saveState(settings, kKey);
  QList<int> back;
  settings.getList(kKey, back);
  EXPECT_EQ(back, (QList<int>{300, 500}));
}

TEST_F(WidgetSplitter, FewerThanTwoStoredSizesChangeNothing) {
  showWithPanes(800);
  splitter.setSizes({100, 700});
  for (const QList<int>& list : {QList<int>{250}, QList<int>{}}) {
    store(list);
    ESettings settings(QStringLiteral("Window"));
    splitter.loadState(settings, kKey);
    EXPECT_EQ(splitter.sizes(), (QList<int>{100, 700})) << list.size() << " sizes";
  }
}

TEST_F(WidgetSplitter, HiddenSplitterSavesTheSizesItShowed) {
  showWithPanes(800);
  splitter.setSizes({350, 450});
  splitter.hide();
  // A save that read the live geometry here would see the panes of a 100 pixel splitter instead of
  // 350 and 450.
  splitter.resize(100, 100);  // whatever happens while hidden
  {
    ESettings settings(QStringLiteral("Window"));
    splitter.saveState(settings, kKey);
  }
  EXPECT_EQ(stored(), (QList<int>{350, 450}));
}

TEST_F(WidgetSplitter, NeverShownSplitterKeepsThePreviousValue) {
  store({120, 480});
  ESettings settings(QStringLiteral("Window"));
  splitter.saveState(settings, kKey);
  QList<int> back;
  settings.getList(kKey, back);
  EXPECT_EQ(back, (QList<int>{120, 480}));
}

TEST_F(WidgetSplitter, HandlesAreShadedFromLightToDark) {
  for (const Qt::Orientation orientation : {Qt::Horizontal, Qt::Vertical}) {
    splitter.setOrientation(orientation);
    // White and black ends make the shading measurable whatever the platform's palette: grey runs
    // from near 255 down to near 0.
    QPalette palette = splitter.palette();
    palette.setColor(QPalette::Light, Qt::white);
    palette.setColor(QPalette::Dark, Qt::black);
    splitter.setPalette(palette);
    showWithPanes(800);
    // QSplitter keeps handle 0 hidden before the first pane; handle 1 is the one between the two
    // labels.
    QSplitterHandle* handle = splitter.handle(1);
    ASSERT_NE(dynamic_cast<ESplitterHandle*>(handle), nullptr);
    EXPECT_EQ(handle->orientation(), orientation);
    const QImage image = handle->grab().toImage();
    ASSERT_FALSE(image.isNull());
    const QPoint middle(image.width() / 2, image.height() / 2);
    const QPoint start = orientation == Qt::Horizontal ? QPoint(0, middle.y()) : QPoint(middle.x(), 0);
    const QPoint end =
        orientation == Qt::Horizontal ? QPoint(image.width() - 1, middle.y()) : QPoint(middle.x(), image.height() - 1);
    EXPECT_GT(qGray(image.pixel(start)), 200) << orientation;
    EXPECT_LT(qGray(image.pixel(end)), 55) << orientation;
    EXPECT_GT(qGray(image.pixel(start)), qGray(image.pixel(middle)));
    EXPECT_GT(qGray(image.pixel(middle)), qGray(image.pixel(end)));
  }
}

}  // namespace
