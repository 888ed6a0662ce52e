// The log viewer's settings: the text form of the session-ID prefix lists, finding a linked session's ID in a line,
// the record in "widgetlib.ini", and the pages of the "Log Settings" dialog on Qt's offscreen platform (here without
// a daemon: the "Processing" page reports that it cannot load and stays disabled).
#include "../logview/log_pro_tab.h"
#include "../logview/log_settings.h"
#include "app_env.h"

#include <widgetlib/einputs.h>
#include <widgetlib/epair.h>
#include <widgetlib/esettings.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTabWidget>
#include <QTimer>

#include <fstream>
#include <sstream>

namespace {

// Accepts every message box shown while it lives and keeps their texts.
class BoxCatcher {
public:
  BoxCatcher() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        texts.push_back(box->text());
        box->accept();
      }
    });
    timer_.start(10);
  }
  std::vector<QString> texts;

private:
  QTimer timer_;
};

QList<QByteArray> list(std::initializer_list<const char*> items) {
  QList<QByteArray> out;
  for (const char* i : items) out.append(QByteArray(i));
  return out;
}

void clearStored() {
  for (const char* group : {"LogVis", "LogVisInfo", "LogVisWarn", "LogVisError", "LogVisNotice", "LogVisText",
                            "LogVisSearch", "LogVisFocus"})
    ESettings(QString::fromLatin1(group)).remove("");
}

}  // namespace

TEST(LogViewSettings, PrefixListsInTheirTextForm) {
  const struct {
    const char* text;
    bool ok;
    QList<QByteArray> items;
  } cases[] = {
      {"", true, {}},
      {"   ", true, {}},
      {"\"Rekey of\", \"Resumption of\"", true, list({"Rekey of", "Resumption of"})},
      {"\"Rekey of\",\"Resumption of\"", true, list({"Rekey of", "Resumption of"})},
      {" \"a\" , \"\" ,", true, list({"a", ""})},
      {"\"Успех\"", true, list({"Успех"})},
      {"Rekey of, Resumption of", false, {}},
      {"\"a\",b", false, list({"a"})},
      {"\"a\" \"b\"", false, list({"a"})},
      {"\"a\",\"b", false, list({"a"})},
  };
  for (const auto& c : cases) {
    QList<QByteArray> out = list({"stale"});
    EXPECT_EQ(LogViewSettings::parsePrefixes(QString::fromUtf8(c.text), out), c.ok) << c.text;
    EXPECT_EQ(out, c.items) << c.text;
  }
}

TEST(LogViewSettings, SessionIdAfterAPrefix) {
  const LogViewSettings defaults;
  EXPECT_EQ(defaults.prevPrefixes, list({"Rekey of", "Resumption of"}));
  EXPECT_EQ(defaults.nextPrefixes, list({"Successor:"}));
  const struct {
    const QList<QByteArray>* prefixes;
    const char* line;
    const char* id;  // null: none
  } cases[] = {
      {&defaults.prevPrefixes, "IKE SA: Rekey of 1A2B done", "1A2B"},
      {&defaults.nextPrefixes, "Successor: 0x5", "0"},
      {&defaults.prevPrefixes, "Rekey of \t\x01 beef.", "beef"},
      {&defaults.prevPrefixes, "Rekey of   ", nullptr},
      {&defaults.prevPrefixes, "Rekey of xyz", nullptr},
      {&defaults.prevPrefixes, "Rekey of xyz, Rekey of 77", "77"},
      {&defaults.prevPrefixes, "Resumption of C0 and Rekey of D1", "D1"},  // list order first
      {&defaults.nextPrefixes, "no link here", nullptr},
  };
  for (const auto& c : cases) {
    QByteArray id("kept");
    EXPECT_EQ(findSessionId(*c.prefixes, QByteArray(c.line), id), c.id != nullptr) << c.line;
    EXPECT_EQ(id, QByteArray(c.id ? c.id : "kept")) << c.line;
  }
}

TEST(LogViewSettings, StoredInWidgetlibIni) {
  clearStored();
  LogViewSettings fresh;
  EXPECT_EQ(fresh.tabSize, -1);
  fresh.load();
  EXPECT_EQ(fresh.tabSize, 20);
  EXPECT_FALSE(fresh.drawGrid);
  EXPECT_TRUE(fresh.searchErrorBox);
  EXPECT_EQ(fresh.focus.textColor, QColor(Qt::white));
  EXPECT_FALSE(fresh.info.textColor.isValid());

  LogViewSettings edited;
  edited.drawGrid = true;
  edited.alternateBackground = true;
  edited.searchErrorBox = false;
  edited.tabSize = 0;
  edited.prevPrefixText = QStringLiteral("\"Older:\"");
  edited.nextPrefixText = QStringLiteral("\"Newer:\", \"Then:\"");
  edited.error.textColor = QColor(10, 20, 30);
  edited.search.bkColor = QColor();
  edited.text.font = QFont(QStringLiteral("Monospace"), 13);
  edited.save();

  LogViewSettings read;
  read.load();
  EXPECT_TRUE(read.drawGrid);
  EXPECT_TRUE(read.alternateBackground);
  EXPECT_FALSE(read.searchErrorBox);
  EXPECT_EQ(read.tabSize, 0);
  EXPECT_EQ(read.prevPrefixes, list({"Older:"}));
  EXPECT_EQ(read.nextPrefixes, list({"Newer:", "Then:"}));
  EXPECT_EQ(read.error.textColor, QColor(10, 20, 30));
  EXPECT_EQ(read.error.defaultTextColor, QColor(Qt::red));
  EXPECT_FALSE(read.search.bkColor.isValid());
  EXPECT_EQ(read.text.font.pointSize(), 13);

  std::ifstream file(trayapp_test::settingsFolder() + ESettings::kFileName);
  std::stringstream text;
  text << file.rdbuf();
  for (const char* group : {"[LogVis]", "[LogVisInfo]", "[LogVisWarn]", "[LogVisError]", "[LogVisNotice]",
                            "[LogVisText]", "[LogVisSearch]", "[LogVisFocus]"})
    EXPECT_NE(text.str().find(group), std::string::npos) << group;
  clearStored();
}

TEST(LogSettingsDialog, PagesWithoutADaemon) {
  clearStored();
  LogViewSettings viewer;
  viewer.load();
  BoxCatcher boxes;
  LogSettings dialog(nullptr, &viewer);
  ASSERT_EQ(dialog.tabs()->count(), 3);
  EXPECT_EQ(dialog.tabs()->tabText(2), QStringLiteral("Search/Fiters"));
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Log Settings"));
  // No daemon: the page says so once and is neither shown nor saved.
  EXPECT_FALSE(dialog.proTab()->isEnabled());
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], QStringLiteral("Cannot load log parameters"));
  boxes.texts.clear();

  // The field pairing: "next" shows the previous-session prefixes and the other way round.
  LogFindTab* find = dialog.findTab();
  EXPECT_EQ(find->nextPair()->getEditText(), QStringLiteral("\"Rekey of\",\"Resumption of\""));
  EXPECT_EQ(find->previousPair()->getEditText(), QStringLiteral("\"Successor:\""));
  EXPECT_TRUE(find->errorBox()->isChecked());

  LogVisTab* vis = dialog.visTab();
  vis->gridBox()->setChecked(true);
  vis->tabSizePair()->setValue(0);

  // A prefix text that does not parse keeps the dialog open and the viewer's record as it was.
  find->errorBox()->setChecked(false);
  find->previousPair()->setEditText(QStringLiteral("Successor:"));
  dialog.accept();
  EXPECT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts.at(0), QStringLiteral("Invalid prefix list. Format must be: \"prefix1\",\"prefix2\"..."));
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_FALSE(viewer.drawGrid);
  EXPECT_TRUE(viewer.searchErrorBox);

  find->previousPair()->setEditText(QStringLiteral("\"Next:\""));
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(viewer.drawGrid);
  EXPECT_EQ(viewer.tabSize, 0);
  EXPECT_FALSE(viewer.searchErrorBox);
  EXPECT_EQ(viewer.nextPrefixes, list({"Next:"}));
  LogViewSettings stored;
  stored.load();
  EXPECT_TRUE(stored.drawGrid);
  EXPECT_EQ(stored.nextPrefixText, QStringLiteral("\"Next:\""));
  clearStored();
}

TEST(LogSettingsDialog, PreviewResetAndSize) {
  LogViewSettings record;
  LogVisTab tab(nullptr, &record);
  record.focus.textColor = Qt::green;
  record.focus.bkColor = QColor();
  record.focus.font = QFont(QStringLiteral("Monospace"), 30);
  LogVisDemo* focus = tab.demo(6);
  const QSize big = focus->sizeHint();
  focus->reset();
  EXPECT_EQ(record.focus.textColor, QColor(Qt::white));
  EXPECT_EQ(record.focus.bkColor, QColor(Qt::darkBlue));
  EXPECT_EQ(record.focus.font, QFont());
  EXPECT_LT(focus->sizeHint().height(), big.height());
  EXPECT_EQ(focus->minimumSizeHint(), focus->sizeHint());

  // A style without a background paints none: the preview keeps the window's colour.
  LogVisDemo* info = tab.demo(0);
  info->resize(info->sizeHint() + QSize(20, 10));
  const QImage shot = info->grab().toImage();
  EXPECT_EQ(QColor(shot.pixel(1, 1)), info->palette().color(QPalette::Window));
  LogVisDemo* search = tab.demo(5);
  search->resize(search->sizeHint() + QSize(20, 10));
  EXPECT_EQ(QColor(search->grab().toImage().pixel(1, 1)), QColor(Qt::yellow));
}
