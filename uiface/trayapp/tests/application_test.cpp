// The window registry and the arrangement between runs, through the table of window factories.
#include "app_env.h"
#include "main_panel.h"

#include <trayapp/application.h>
#include <trayapp/window_registry.h>

#include <widgetlib/esettings.h>
#include <widgetlib/estate.h>

#include <gtest/gtest.h>

#include <QLabel>
#include <QSettings>
#include <QUrl>

namespace {

// The test windows report here. The fixture resets both counters before each test; the filter is
// cleared by the test that reads it.
int g_built = 0;
int g_attached = 0;
QString g_filter;

// Stands in for the real windows. With `usable` false it disables itself in its constructor, which
// is how a window tells createWindow that it cannot be used.
class TestWindow : public EStateWindow, public trayapp::AppWindowHooks {
public:
  TestWindow(int type, const char* stateId, bool usable) : EStateWindow(nullptr, stateId, "test", -1, -1), type_(type) {
    ++g_built;
    if (!usable) setEnabled(false);
  }
  int getWindowType() override { return type_; }
  void daemonAttached() override { ++g_attached; }
  void applyLogFilter(const QString& filter) override { g_filter = filter; }

private:
  int type_;
};

// Registers three window types for each test. The application object is shared by the whole
// process, so every test has to hand it back without windows and without factories.
class Registry : public testing::Test {
protected:
  void SetUp() override {
    app = Application::instance();
    ASSERT_NE(app, nullptr);
    g_built = 0;
    g_attached = 0;
    trayapp::registerWindowFactory(trayapp::kWindowOtherSettings,
                                   [] { return new TestWindow(trayapp::kWindowOtherSettings, "OtherSettings", true); });
    trayapp::registerWindowFactory(trayapp::kWindowPolicy,
                                   [] { return new TestWindow(trayapp::kWindowPolicy, "LSPDialog", true); });
    trayapp::registerWindowFactory(trayapp::kWindowPlugins,
                                   [] { return new TestWindow(trayapp::kWindowPlugins, "PluginDialog", false); });
  }
  void TearDown() override {
    app->closeAll();
    // Events have to run before the closed windows leave the list, so the loop is turned for up to
    // two seconds.
    trayapp_test::spinUntil([&] { return app->windows().isEmpty(); }, 2000);
    // Covers the whole range that accepts a factory, 2 to 8, and so also the log viewer that one
    // test adds. An empty function takes the entry away.
    for (int type = 2; type <= 8; ++type) trayapp::registerWindowFactory(type, {});
  }
  Application* app = nullptr;
};

TEST_F(Registry, FactoriesAndTypes) {
  // Both ends of the range: 1 is the main panel, 9 is one past the last type.
  EXPECT_FALSE(trayapp::registerWindowFactory(1, [] { return nullptr; }));
  EXPECT_FALSE(trayapp::registerWindowFactory(9, [] { return nullptr; }));
  EXPECT_EQ(app->createWindow(0), nullptr);
  EXPECT_EQ(app->createWindow(9), nullptr);
  EXPECT_EQ(app->createWindow(trayapp::kWindowLogViewer), nullptr);  // nothing registered for it
  // A window that disabled itself is closed and not registered.
  EXPECT_EQ(app->createWindow(trayapp::kWindowPlugins), nullptr);
  // The count of one shows that the plugin window really was constructed and then dropped; the
  // calls before it had no factory to run.
  EXPECT_EQ(g_built, 1);
  EXPECT_TRUE(app->windows().isEmpty());

  EStateWindow* shown = app->showWindow(trayapp::kWindowOtherSettings);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(app->showWindow(trayapp::kWindowOtherSettings), shown);
  EXPECT_EQ(app->findWindowByType(trayapp::kWindowOtherSettings), shown);
  app->onServerAttach("attach to tunneld");
  EXPECT_EQ(g_attached, 0);  // the options window has no attach reaction
  app->showWindow(trayapp::kWindowPolicy);
  app->onServerAttach("attach to tunneld");
  // Two windows are open but only the policy window reacts, so the count rises by one and not by
  // two.
  EXPECT_EQ(g_attached, 1);
}

TEST_F(Registry, ArrangementComesBack) {
  EStateWindow* options = app->showWindow(trayapp::kWindowOtherSettings);
  EStateWindow* policy = app->showWindow(trayapp::kWindowPolicy);
  ASSERT_TRUE(options && policy);
  // This size has to come back after the windows are closed and restored, see the last check.
  options->setGeometry(40, 50, 320, 200);
  app->saveWindowLayout();
  {
    ESettings layout("Layout");
    // Elements follow the order in which the windows were opened, and the restore below relies on
    // the same order.
    EXPECT_EQ(layout.beginReadArray("Window"), 2);
    layout.setArrayIndex(0);
    EXPECT_EQ(layout.value("Type").toInt(), trayapp::kWindowOtherSettings);
    layout.setArrayIndex(1);
    EXPECT_EQ(layout.value("Type").toInt(), trayapp::kWindowPolicy);
    layout.endArray();
  }
  app->closeAll();
  // With the list empty, the windows found after restoreLayout must have been built anew.
  ASSERT_TRUE(trayapp_test::spinUntil([&] { return app->windows().isEmpty(); }, 2000));
  // Closed windows leave their layout in "ClosedPanel" + state id.
  EXPECT_TRUE(ESettings("ClosedPanelOtherSettings").contains("Size"));

  app->restoreLayout();
  ASSERT_EQ(app->windows().size(), 2);
  EXPECT_EQ(app->windows()[0]->getWindowType(), trayapp::kWindowOtherSettings);
  EXPECT_EQ(app->windows()[1]->getWindowType(), trayapp::kWindowPolicy);
  EXPECT_EQ(app->windows()[0]->size(), QSize(320, 200));
}

TEST_F(Registry, UnknownTypesInTheArrangementOpenNothing) {
  {
    ESettings layout("Layout");
    layout.remove("");
    // No size is given, so QSettings takes it from the highest index written: the elements 0 to 4
    // make an array of five.
    layout.beginWriteArray("Window");
    // One type above the range, two below it and a valid one at the end: a bad element must be
    // skipped, not end the loop.
    const int types[] = {9, 0, -1, trayapp::kWindowPolicy};
    for (int i = 0; i < 4; ++i) {
      layout.setArrayIndex(i);
      layout.setValue("Type", types[i]);
    }
    layout.setArrayIndex(4);
    layout.setValue("Size", QSize(10, 10));  // an element without a type
    layout.endArray();
  }
  app->restoreLayout();
  ASSERT_EQ(app->windows().size(), 1);
  EXPECT_EQ(app->windows()[0]->getWindowType(), trayapp::kWindowPolicy);
}

TEST_F(Registry, ActivationShowsTheWindowsOrOpensThePanel) {
  // With no window open, activation brings up the control panel. With two open, the second
  // activation must leave the count at two.
  app->onWindowActivate();
  ASSERT_EQ(app->windows().size(), 1);
  EXPECT_EQ(app->windows()[0]->getWindowType(), trayapp::kWindowMainPanel);
  app->showWindow(trayapp::kWindowPolicy);
  app->onWindowActivate();
  EXPECT_EQ(app->windows().size(), 2);
}

TEST_F(Registry, TheViewLogLinkOpensTheFilteredLogViewer) {
  trayapp::registerWindowFactory(trayapp::kWindowLogViewer,
                                 [] { return new TestWindow(trayapp::kWindowLogViewer, "ELogViewer", true); });
  auto* panel = qobject_cast<MainPanel*>(app->showWindow(trayapp::kWindowMainPanel));
  ASSERT_NE(panel, nullptr);
  g_filter.clear();
  // The address has no scheme and contains blanks; the filter must receive them as blanks, not as
  // %20.
  panel->onStatusUrlActivated(QUrl("IKE session 5"));
  EXPECT_EQ(g_filter, "IKE session 5");
  EXPECT_NE(app->findWindowByType(trayapp::kWindowLogViewer), nullptr);
}

TEST_F(Registry, ControlPanelIsBuiltIn) {
  EStateWindow* panel = app->showWindow(trayapp::kWindowMainPanel);
  ASSERT_NE(panel, nullptr);
  // The user name differs between machines, so just the fixed part of the title is compared.
  EXPECT_TRUE(panel->windowTitle().contains(" - Control Panel (User: ")) << panel->windowTitle().toStdString();
  EXPECT_EQ(panel->getId(), "Bar");
  // Asked again while open, the same panel comes up.
  EXPECT_EQ(app->showWindow(trayapp::kWindowMainPanel), panel);
}

// Undocked, the panel's fixed size holds every line of the policy description: the status frame's border,
// margins and spacing were left out of the sum and the last lines were cut off.
TEST_F(Registry, ThePanelShowsTheWholePolicyDescription) {
  auto* panel = qobject_cast<MainPanel*>(app->showWindow(trayapp::kWindowMainPanel));
  ASSERT_NE(panel, nullptr);
  auto* label = panel->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  label->setText(
      QStringLiteral("Current Policy:\n  Type: File\n  Source: File: /etc/veltran/a.lsp\n  Title: walk\n"
                     "  Activated: 21.12.2026 10:00:00"));
  // The text was changed behind the panel's back, so its size is computed again, and the events
  // that follow let the layout settle before anything is measured.
  panel->updSize();
  QCoreApplication::processEvents();
  ASSERT_GT(label->width(), 0);
  // heightForWidth is the height the text needs at the width the label was given; a smaller label
  // would cut lines off. The check above rules out a width of 0, which would make this one
  // meaningless.
  EXPECT_GE(label->height(), label->heightForWidth(label->width()));
}

}  // namespace
