// "widgetlib.ini": lists, arrays, window layout and the state-keeping window; and the busy cursor.
#include <widgetlib/esettings.h>
#include <widgetlib/estate.h>
#include <widgetlib/eutils.h>

#include "qt_app.h"

#include <dirmap/dirmap.h>

#include <vt_test/python.h>
#include <vt_test/skip.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using widgetlib_test::runCommand;
using widgetlib_test::TempDir;

// Checks how lists, arrays and window placement are written to "widgetlib.ini" and read back, then
// how windows are shown and how busy-cursor requests are counted. The fixture points the settings
// at a temporary folder before a case and resets that afterwards, while the folder cases choose
// the place through the environment instead. An ESettings object is given a group name, and inner
// blocks end one object before the next opens, so that its values are written out first. For state
// windows, closing drives the order: signal, save, deferred deletion.
class WidgetSettings : public testing::Test {
protected:
  void SetUp() override { ESettings::setDefaultSettingsDir(dir.path.c_str()); }
  void TearDown() override { ESettings::setDefaultSettingsDir(""); }
  std::string iniPath() const { return dir.path + "/widgetlib.ini"; }
  TempDir dir;
};

TEST_F(WidgetSettings, ShorterListLeavesNoStaleItems) {
  {
    ESettings settings(QStringLiteral("Table"));
    settings.setList("Widths", {120, 80, 40});
  }
  {
    ESettings settings(QStringLiteral("Table"));
    // One item now replaces three: items 2 and 3 must go from the file as well as the size drop to
    // 1, which the INI reader below checks.
    settings.setList("Widths", {7});
    QList<int> back;
    settings.getList("Widths", back);
    EXPECT_EQ(back, QList<int>{7});
    // A list never stored clears the target, which still holds 7, instead of leaving it.
    settings.getList("Never", back);
    EXPECT_TRUE(back.isEmpty());
  }

  // An independent INI reader sees one element.
  const std::string python = vt_test::python();
  if (python.empty()) {
    if (vt_test::under_ci()) FAIL() << "python3 missing";
    GTEST_SKIP() << "python3 missing";
  }
  const std::string script = dir.path + "/read.py";
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // Python opens it.
  std::ofstream(script) << "import configparser, sys\n"
                           "c = configparser.ConfigParser(interpolation=None)\n"
                           "c.read(sys.argv[1])\n"
                           "keys = sorted(k for k in c['Table'] if k.startswith('widths\\\\'))\n"
                           "print(' '.join(k + '=' + c['Table'][k] for k in keys))\n";
  int status = 0;
  const std::string out = runCommand(python + " " + script + " " + iniPath(), &status);
  ASSERT_EQ(status, 0);
  // QSettings numbers array entries from 1 and writes a backslash where the key has a slash;
  // configparser turns keys to lower case, hence "widths" for "Widths".
  EXPECT_EQ(out, "widths\\1\\item=7 widths\\size=1\n");
}

TEST(WidgetSettingsFolder, DefaultIsTheUsersDataFolder) {
  TempDir data;
  setenv("XDG_DATA_HOME", data.path.c_str(), 1);  // when this is the process's first look at the folder
  ESettings::setDefaultSettingsDir(nullptr);
  const ESettings settings(QStringLiteral("Any"));  // nothing written
  // Folder and file name are joined without a separator, so the folder has to end in one.
  EXPECT_EQ(settings.fileName(), QString::fromUtf8(userDataDirForWrite_utf8()) + QStringLiteral("widgetlib.ini"));
  unsetenv("XDG_DATA_HOME");
}

// Run by the next case as a process of its own: the folder library reads the data home when it loads.
TEST(WidgetSettingsFolder, ChildWithARefusedDataFolder) {
  if (std::getenv("WIDGETLIB_REFUSED_DATA") == nullptr) VT_SKIP_OUTSIDE_CHILD();
  ESettings::setDefaultSettingsDir(nullptr);
  ASSERT_STREQ(userDataDirForWrite_utf8(), "");
  const ESettings settings(QStringLiteral("Any"));
  // The folder for writing was refused, so the name is built on the folder for reading; a bare
  // file name would land in the working folder.
  EXPECT_EQ(settings.fileName(), QString::fromUtf8(userDataDir_utf8()) + QStringLiteral("widgetlib.ini"));
}

TEST(WidgetSettingsFolder, RefusedDataFolderIsNotTheWorkingFolder) {
  TempDir data;
  ASSERT_EQ(mkdir((data.path + "/elsewhere").c_str(), 0700), 0);
  // The application's folder is made a symbolic link to another directory; the child asserts that
  // it is refused for writing.
  ASSERT_EQ(symlink((data.path + "/elsewhere").c_str(), (data.path + "/ORMEK+").c_str()), 0);
  int status = -1;
  const std::string out =
      runCommand("WIDGETLIB_REFUSED_DATA=1 XDG_DATA_HOME='" + data.path + "' /proc/" + std::to_string(getpid()) +
                     "/exe --gtest_filter=WidgetSettingsFolder.ChildWithARefusedDataFolder 2>&1",
                 &status);
  EXPECT_EQ(status, 0) << out;
  // A skipped test also ends with status 0; only the count of one passed test shows that the child
  // did its checks.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST_F(WidgetSettings, ArraysOfValues) {
  {
    ESettings settings(QStringLiteral("Files"));
    // Declared after the settings, so destroyed before them: the array is finished while its
    // settings object still exists, and both are gone before the reading starts.
    ESettingsWriteArray array(settings, QStringLiteral("Recent"));
    array.write(QStringLiteral("/tmp/a b.txt"));
    array.write(42);
  }
  ESettings settings("widgetlib.ini", QStringLiteral("Files"));
  ESettingsReadArray array(settings, QStringLiteral("Recent"));
  EXPECT_EQ(array.getSize(), 2);
  std::vector<QVariant> values;
  while (!array.end()) values.push_back(array.read());
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].toString(), QStringLiteral("/tmp/a b.txt"));
  EXPECT_EQ(values[1].toInt(), 42);
  EXPECT_FALSE(array.read().isValid());  // past the end
}

TEST_F(WidgetSettings, DamagedArraySizeReadsOnlyTheStoredElements) {
  // Sizes far beyond the elements the file holds (a damaged or edited file); each would cost a loop round and an
  // entry per announced element.
  std::ofstream(iniPath()) << "[Win]\n"
                              "Splitter\\1\\Item=120\nSplitter\\2\\Item=80\nSplitter\\size=100000\n"
                              "Empty\\size=100000\n"
                              "Far\\1\\Item=7\nFar\\99999\\Item=9\nFar\\size=100000\n"
                              "Short\\1\\Item=1\nShort\\2\\Item=2\nShort\\size=1\n";
  ESettings settings(QStringLiteral("Win"));
  QList<int> list;
  // The length is the smaller of the size given and the number of elements stored: 100000 and 2
  // give 2 here, 1 and 2 give 1 for "Short".
  settings.getList("Splitter", list);
  EXPECT_EQ(list, (QList<int>{120, 80}));
  settings.getList("Empty", list);
  EXPECT_TRUE(list.isEmpty());
  settings.getList("Far", list);  // two elements stored, the second far away: two entries, not 99999
  // Elements are read from 1 upward, so entry 2, which is not stored, reads as 0 and the 9 at
  // 99999 is never reached.
  EXPECT_EQ(list, (QList<int>{7, 0}));
  settings.getList("Short", list);  // the count the file gives still ends the list
  EXPECT_EQ(list, QList<int>{1});
  ESettingsReadArray array(settings, QStringLiteral("Splitter"));
  EXPECT_EQ(array.getSize(), 2);
}

// QRect's right() is left() + width() - 1, and each half is cut to a whole number by itself, as in
// QRect::moveCenter(). A widget 250 wide on a screen of 800 at 0 gets 799 / 2 - 249 / 2 = 399 -
// 124 = 275.
QPoint centredFor(const QSize& size) {
  const QRect area = QGuiApplication::primaryScreen()->geometry();
  return {(area.left() + area.right()) / 2 - (size.width() - 1) / 2,
          (area.top() + area.bottom()) / 2 - (size.height() - 1) / 2};
}

// A widget with a size hint of its own (a bare QWidget has none).
class HintedWidget : public QWidget {
public:
  QSize sizeHint() const override { return {250, 150}; }
};

TEST_F(WidgetSettings, LayoutFallsBackFromGeometryToSizeToCentre) {
  HintedWidget widget;
  {
    // Never saved: the size hint, centred.
    ESettings settings(QStringLiteral("Fresh"));
    EState::loadLayout(settings, &widget);
    EXPECT_EQ(widget.size(), widget.sizeHint());
    EXPECT_EQ(widget.pos(), centredFor(widget.size()));
  }
  {
    // A size alone: that size at 0, 0; a geometry that does not restore counts as none.
    ESettings settings(QStringLiteral("SizeOnly"));
    settings.setValue(QStringLiteral("Size"), QSize(321, 123));
    settings.setValue(QStringLiteral("Geometry"), QByteArray("not a geometry"));
    // Away from 0, 0 first, so that the expected position can only come from loadLayout().
    widget.move(30, 30);
    EState::loadLayout(settings, &widget);
    EXPECT_EQ(widget.size(), QSize(321, 123));
    EXPECT_EQ(widget.pos(), QPoint(0, 0));
  }
  {
    // A placement no screen holds, or one larger than every screen: centred on the primary screen, within it.
    ESettings settings(QStringLiteral("OffScreen"));
    settings.setValue(QStringLiteral("Size"), QSize(300, 200));
    settings.setValue(QStringLiteral("Pos"), QPoint(-20000, -20000));
    EState::loadLayout(settings, &widget);
    EXPECT_EQ(widget.size(), QSize(300, 200));
    EXPECT_EQ(widget.pos(), centredFor(widget.size()));
    settings.setValue(QStringLiteral("Size"), QSize(100000, 100000));
    settings.setValue(QStringLiteral("Pos"), QPoint(0, 0));
    EState::loadLayout(settings, &widget);
    // 100000 by 100000 is cut to the available area, and the result is then centred although 0, 0
    // was stored.
    EXPECT_EQ(widget.size(), QGuiApplication::primaryScreen()->availableGeometry().size());
    EXPECT_EQ(widget.pos(), centredFor(widget.size()));
  }
  {
    ESettings settings(QStringLiteral("Saved"));
    widget.setGeometry(60, 70, 300, 200);
    EState::saveLayout(settings, &widget);
    EXPECT_EQ(settings.value(QStringLiteral("Size")).toSize(), QSize(300, 200));
    EXPECT_EQ(settings.value(QStringLiteral("Pos")).toPoint(), widget.pos());
    settings.saveGeometry(&widget);
    widget.setGeometry(0, 0, 100, 100);
    EXPECT_TRUE(settings.loadGeometry(&widget));
    EXPECT_EQ(widget.size(), QSize(300, 200));
  }
}

// Records the order of what happens when it closes.
class RecordingWindow : public EStateWindow {
public:
  explicit RecordingWindow(std::vector<std::string>& log)
      : EStateWindow(nullptr, "Recording", QStringLiteral("Recording"), 0, -1), events(log) {}
  ~RecordingWindow() override { events.push_back("destroyed"); }
  using EStateWindow::loadState;
  using EStateWindow::saveState;
  int getWindowType() override { return 3; }
  void saveState(QSettings& settings) override {
    events.push_back("saved");
    saveLayout(settings);
  }
  void loadState(QSettings& settings) override { loadLayout(settings); }

private:
  // Belongs to the test and must outlive the window, whose destructor still adds to it.
  std::vector<std::string>& events;
};

TEST_F(WidgetSettings, ClosingAStateWindowSignalsSavesAndDeletes) {
  std::vector<std::string> log;
  QPointer<RecordingWindow> window = new RecordingWindow(log);
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Recording"));
  EXPECT_EQ(window->createPopupMenu(), nullptr);
  QObject::connect(window, &EStateWindow::stateWindowClosed, [&](EStateWindow* w) {
    EXPECT_EQ(w, window.data());
    log.push_back("closed signal");
  });
  // The override of loadState(QSettings&) hides the base's other overloads; the using-declaration
  // in the class makes this form without arguments callable.
  window->loadState();
  window->resize(333, 222);
  window->show();
  window->close();
  // close() only schedules the deletion. No event loop runs here, so the deferred delete is
  // delivered by hand, and the QPointer then turns null.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull());
  EXPECT_EQ(log, (std::vector<std::string>{"closed signal", "saved", "destroyed"}));

  ESettings settings(QStringLiteral("Recording"));
  EXPECT_EQ(settings.value(QStringLiteral("Size")).toSize(), QSize(333, 222));
}

TEST_F(WidgetSettings, EscapeClosesAStateWindow) {
  std::vector<std::string> log;
  QPointer<RecordingWindow> window = new RecordingWindow(log);
  window->show();
  QApplication::setActiveWindow(window);
  QTest::keyClick(window, Qt::Key_Escape);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull());
  // No signal entry: this case connects nothing to stateWindowClosed.
  EXPECT_EQ(log, (std::vector<std::string>{"saved", "destroyed"}));
}

TEST(WidgetWindows, ShowRestoresAndCentresOnlyOffScreen) {
  HintedWidget window;
  window.setGeometry(100, 120, 300, 200);
  window.showMinimized();
  EUtils::show(&window);
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.isMinimized());
  EXPECT_EQ(window.geometry().topLeft(), QPoint(100, 120));  // not moved

  // Far off every screen: centred, at its size hint with the one-argument form.
  window.move(-5000, -5000);
  // The one-argument form also resizes, from 300 by 200 back to the hint.
  EUtils::show(&window);
  EXPECT_EQ(window.size(), QSize(250, 150));
  EXPECT_EQ(window.pos(), centredFor(window.size()));

  // Left alone with the flag false; centred at its present size with center(widget, false).
  window.move(-5000, -5000);
  EUtils::show(&window, false);
  EXPECT_EQ(window.pos(), QPoint(-5000, -5000));
  window.resize(320, 240);
  EUtils::center(&window, false);
  EXPECT_EQ(window.size(), QSize(320, 240));
  EXPECT_EQ(window.pos(), centredFor(QSize(320, 240)));
}

TEST(WidgetBusyCursor, CountsRequestsAndSuspensions) {
  // The count is shared by the whole process, so an earlier request left open would spoil the
  // numbers below.
  ASSERT_FALSE(EUtils::waitCursorApplied());
  EUtils::waitCursor(true);
  EUtils::waitCursor(true);
  EUtils::waitCursor(false);
  // Two requests less one release leave one, so the cursor stays.
  EXPECT_TRUE(EUtils::waitCursorApplied());
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  // Suspending takes the cursor away without touching the count: lifting the suspension brings it
  // back with no new request, and one more release ends it.
  EUtils::suspendWaitCursor(true);
  EXPECT_FALSE(EUtils::waitCursorApplied());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EUtils::suspendWaitCursor(false);
  EXPECT_TRUE(EUtils::waitCursorApplied());
  EUtils::waitCursor(false);
  EXPECT_FALSE(EUtils::waitCursorApplied());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

}  // namespace
