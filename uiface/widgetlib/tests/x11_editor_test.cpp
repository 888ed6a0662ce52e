// The text editor window and its find dialog drawn by a real X server; their screenshots are kept in
// <build>/artefacts/widgetlib, and the gutter and the current line are probed in them.
#include <widgetlib/ecodeeditor.h>
#include <widgetlib/ecombo.h>
#include <widgetlib/esettings.h>
#include <widgetlib/etexteditor.h>

#include "x11_env.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <QTextBlock>

#include <string>

namespace {

using widgetlib_x11::kWaitMs;
using widgetlib_x11::runCommand;

const char kPolicy[] =
    "# encoding: UTF-8\n# Политика филиала\nheader h ( title = \"Филиал\" version = \"1.0\" )\n"
    "netpeer mgr ( ip = 192.168.1.10 port = 162 protocol = udp )\n"
    "netpeer hq ( ip = 10.0.0.1 )\nnetpeer lab ( ip = 10.0.0.2 )\nnetpeer dmz ( ip = 10.0.0.3 )\n"
    "netpeer ops ( ip = 10.0.0.4 )\nnetpeer dev ( ip = 10.0.0.5 )\nnetpeer qa ( ip = 10.0.0.6 )\n";

// The colour of one pixel of a screenshot as ImageMagick names it ("srgb(211,211,211)").
std::string pixelOf(const std::string& shot, int x, int y) {
  std::string out = runCommand("convert '" + shot + "' -format '%[pixel:p{" + std::to_string(x) + "," +
                               std::to_string(y) + "}]' info: 2>&1");
  return out.substr(0, out.find('\n'));
}

std::string screenshot(QWidget& window, const char* name) {
  const std::string shot = widgetlib_x11::artefactDir() + "/" + name + ".png";
  int status = 0;
  runCommand("import -window " + std::to_string(window.winId()) + " '" + shot + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << "no screenshot of " << name;
  return shot;
}

TEST(WidgetTextEditorOnX11, EditorWindowAndFindDialogScreenshots) {
  WIDGETLIB_NEED_X11();
  widgetlib_x11::TempDir settingsDir;
  ESettings::setDefaultSettingsDir(settingsDir.path.c_str());
  {
    ETextEditor window(nullptr, "Policy", QString::fromStdString(settingsDir.path), 14);
    window.setPlainText(kPolicy, unsigned(sizeof kPolicy - 1));
    window.resize(640, 360);
    window.move(40, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kWaitMs));
    ECodeEditor* editor = window.getEditor();
    editor->setTextCursor(QTextCursor(editor->document()->findBlockByNumber(2)));
    QTest::qWait(300);  // the server has the drawn contents

    const std::string shot = screenshot(window, "text-editor");
    const QPoint gutter = editor->mapTo(&window, editor->getLineNumberArea()->geometry().bottomLeft());
    EXPECT_EQ(pixelOf(shot, gutter.x() + 1, gutter.y() - 3), "srgb(192,192,192)");
    const QRect line = editor->cursorRect();
    const QPoint current =
        editor->viewport()->mapTo(&window, QPoint(editor->viewport()->width() - 4, line.center().y()));
    const QColor yellow = QColor(Qt::yellow).lighter(160);
    EXPECT_EQ(pixelOf(shot, current.x(), current.y()), "srgb(" + std::to_string(yellow.red()) + "," +
                                                           std::to_string(yellow.green()) + "," +
                                                           std::to_string(yellow.blue()) + ")");

    editor->findFirst();
    EFind* find = editor->getFindDialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(find, kWaitMs));
    find->getCombo()->lineEdit()->setText(QStringLiteral("netpeer"));
    QTest::qWait(300);
    const std::string findShot = screenshot(*find, "find-dialog");
    const std::string size = runCommand("identify -format '%wx%h' '" + findShot + "' 2>&1");
    EXPECT_EQ(size, std::to_string(find->width()) + "x" + std::to_string(find->height()));
    find->hide();
    window.getEditor()->document()->setModified(false);
  }
  ESettings::setDefaultSettingsDir("");
}

}  // namespace
