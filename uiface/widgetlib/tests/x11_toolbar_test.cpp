// Tool bars drawn by a real X server and compared with golden screenshots: the main style with empty options (25-pixel
// icons, text under them) and with "IconSize" 16 and "ButtonStyle" 0 (16-pixel icons only). A changed look is
// accepted by copying the new screenshot from <build>/artefacts/widgetlib over the golden file.
#include <widgetlib/esettings.h>
#include <widgetlib/etoolbar.h>

#include "x11_env.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>
#include <string>

namespace {

using widgetlib_x11::kWaitMs;
using widgetlib_x11::runCommand;

const QString kConnect = QStringLiteral("Connect");
const QString kLog = QStringLiteral("Log");
const QString kHelp = QStringLiteral("Help");

const EToolBarItemData kItems[] = {
    {1, 1, &kConnect, nullptr, nullptr, nullptr},
    {2, 2, &kLog, nullptr, nullptr, nullptr},
    {3, -1, nullptr, nullptr, nullptr, nullptr},
    {4, 4, &kHelp, nullptr, nullptr, nullptr},
};

// Flat coloured squares with a dark frame: the golden files do not depend on the image table.
QIcon squareIcon(int id) {
  static const QColor colours[] = {Qt::gray, QColor(200, 40, 40), QColor(40, 160, 40), Qt::gray, QColor(40, 70, 200)};
  QPixmap pixmap(32, 32);
  pixmap.fill(colours[id % 5]);
  QPainter painter(&pixmap);
  painter.setPen(QPen(Qt::black, 2));
  painter.drawRect(1, 1, 30, 30);
  return QIcon(pixmap);
}

struct Case {
  const char* name;
  std::optional<int> iconSize, buttonStyle;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class WidgetToolBarOnX11 : public testing::TestWithParam<Case> {};

TEST_P(WidgetToolBarOnX11, MatchesTheGoldenScreenshot) {
  WIDGETLIB_NEED_X11();
  const Case& c = GetParam();
  widgetlib_x11::TempDir settingsDir;
  ESettings::setDefaultSettingsDir(settingsDir.path.c_str());
  {
    ESettings settings(QStringLiteral("EToolBar"));
    if (c.iconSize) settings.setValue(QStringLiteral("IconSize"), *c.iconSize);
    if (c.buttonStyle) settings.setValue(QStringLiteral("ButtonStyle"), *c.buttonStyle);
  }
  EToolBar::setIconLoader(squareIcon);

  QWidget window(nullptr, Qt::FramelessWindowHint);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* bar = new EToolBar(&window, EToolBar::MainStyle);
  layout->addWidget(bar);
  bar->fill(&window, kItems, 4);
  EToolBar::setIconLoader(nullptr);
  ESettings::setDefaultSettingsDir("");
  window.move(40, 200);  // clear of the tray along the top edge
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kWaitMs));
  QTest::qWait(300);  // the server has the drawn contents

  const std::string shot = widgetlib_x11::artefactDir() + "/toolbar-" + c.name + ".png";
  const std::string golden = std::string(WIDGETLIB_GOLDEN_DIR) + "/toolbar-" + c.name + ".png";
  int status = 0;
  runCommand("import -window " + std::to_string(window.winId()) + " '" + shot + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << "no screenshot";

  const std::string shotSize = runCommand("identify -format '%wx%h' '" + shot + "' 2>&1");
  const std::string goldenSize = runCommand("identify -format '%wx%h' '" + golden + "' 2>&1");
  ASSERT_EQ(shotSize, goldenSize) << shot << " against " << golden;
  // Font rendering may shift a few edge pixels; colours within 10% count as equal, and 1% of the pixels may differ.
  const std::string diff = widgetlib_x11::artefactDir() + "/toolbar-" + c.name + "-diff.png";
  const std::string out =
      runCommand("compare -metric AE -fuzz 10% '" + golden + "' '" + shot + "' '" + diff + "' 2>&1", &status);
  const int width = std::stoi(shotSize.substr(0, shotSize.find('x')));
  const int height = std::stoi(shotSize.substr(shotSize.find('x') + 1));
  double differing = -1;
  try {
    differing = std::stod(out);
  } catch (const std::exception&) {
    FAIL() << "compare said: " << out;
  }
  EXPECT_LE(differing, width * height / 100.0) << shot << " differs from " << golden << ", see " << diff;
}

INSTANTIATE_TEST_SUITE_P(Options, WidgetToolBarOnX11,
                         testing::Values(Case{"text-under-icons", {}, {}}, Case{"small-icons-only", 16, 0}),
                         [](const testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name) == "text-under-icons" ? "EmptyOptions"
                                                                                      : "SmallIconsOnly";
                         });

}  // namespace
