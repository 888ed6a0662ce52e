// The administrator login's module names, the count-down box and the daemon's texts in markup.
#include "admin_login.h"
#include "app_env.h"
#include "catalogue.h"
#include "main_panel.h"
#include "token_login.h"

#include <trayapp/dialogs.h>

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <uilogic/lsp_controller.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <string>
#include <vector>

namespace {

TEST(AdminLogin, ModuleDescriptions) {
  std::string group;
  CommandStreamOut(group).writeString("LOG");
  const struct {
    uint32_t module, command;
    std::string payload;
    const char* text;
  } cases[] = {
      {2, 0, "", "IKE"},
      {3, 1, "", "IPsec"},
      {4, 0, "", "FiltDB"},
      {5, 7, "", "Policy"},
      {6, 0, "", "PKCS11 tokens"},
      {7, 0, "", "Vuzaro Plugins"},
      {8, 0, "", "Certificates"},
      {9, 0, "", "#9"},
      {11, 0, "", "Update"},
      {12, 0, "", "Network Interfaces"},
      {13, 0, group, "Local Settings (LOG)"},
      {13, 2, "", "Local Settings (save to file)"},
      {13, 1, "", "Local Settings"},
      {14, 0, "", "Log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AdminAuthHandler::moduleDescription(static_cast<ModuleIdType>(c.module), c.command, c.payload.data(),
                                                  static_cast<uint32_t>(c.payload.size())),
              QString::fromUtf8(c.text));
  }
  // A settings write whose payload is shorter than the group's name.
  EXPECT_THROW(AdminAuthHandler::moduleDescription(MODULE_LOCAL_SETTINGS, 0, group.data(), 5), const char*);
}

// Holds up the first show of a widget for a while, as a loaded machine does, and notes when it ended.
class SlowShow : public QObject {
public:
  SlowShow(int milliseconds, QElapsedTimer& clockToRead, qint64& endedAt)
      : ms(milliseconds), clock(clockToRead), shownAt(endedAt) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && shownAt < 0) {
      QThread::msleep(ms);
      shownAt = clock.elapsed();
    }
    return QObject::eventFilter(watched, event);
  }

private:
  int ms;
  QElapsedTimer& clock;
  qint64& shownAt;
};

TEST(TimedBox, CountsDownAndPressesItself) {
  TimedMessageBox box(3, QMessageBox::Question, "t", "text", QMessageBox::NoButton, nullptr, Qt::Dialog);
  EXPECT_EQ(box.acceptButton()->text(), "Install (3)");
  box.setAcceptButtonText(tt::DownloadAndInstall);
  QStringList seen;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    const QString now = box.acceptButton()->text();
    if (seen.isEmpty() || seen.last() != now) seen << now;
  });
  watch.start(50);
  QElapsedTimer clock;
  clock.start();
  EXPECT_TRUE(box.exec());
  EXPECT_GE(clock.elapsed(), 2500);
  EXPECT_LT(clock.elapsed(), 6000);
  EXPECT_TRUE(seen.contains("Install (2)")) << seen.join("|").toStdString();
  EXPECT_TRUE(seen.contains("Install (1)")) << seen.join("|").toStdString();
}

// A box slow to come up: the count starts once it is shown, so the first count lasts its whole second.
TEST(TimedBox, TheCountStartsWhenTheBoxIsShown) {
  TimedMessageBox box(2, QMessageBox::Question, "t", "text", QMessageBox::NoButton, nullptr, Qt::Dialog);
  QElapsedTimer clock;
  qint64 shownAt = -1;
  qint64 firstChangeAt = -1;
  SlowShow slow(1500, clock, shownAt);
  box.widget()->installEventFilter(&slow);
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (firstChangeAt < 0 && box.acceptButton()->text() != "Install (2)") firstChangeAt = clock.elapsed();
  });
  watch.start(20);
  clock.start();
  EXPECT_TRUE(box.exec());
  ASSERT_GE(shownAt, 1500);
  EXPECT_GE(firstChangeAt - shownAt, 900) << firstChangeAt << " " << shownAt;
  EXPECT_GE(clock.elapsed() - shownAt, 1900);
}

TEST(TimedBox, NoCountWithoutTimeOutAndCancelIsFalse) {
  TimedMessageBox box(0, QMessageBox::Question, "t", "text", QMessageBox::NoButton, nullptr, Qt::Dialog);
  EXPECT_EQ(box.acceptButton()->text(), "Install");
  QTimer::singleShot(300, [&] { box.widget()->close(); });
  EXPECT_FALSE(box.exec());
}

TEST(AboutBox, VersionLine) {
  const QString line = AboutDialog::versionText();
  EXPECT_TRUE(line.startsWith("Version ")) << line.toStdString();
  EXPECT_TRUE(line.contains(" [Build ")) << line.toStdString();
}

TEST(ControlPanel, DiagnosticsMarkup) {
  EXPECT_EQ(MainPanel::diagnosticsMarkup("", 3, "x"), "");
  const QString bold = MainPanel::diagnosticsMarkup("all fine", LSPController::InfoActive, "");
  EXPECT_EQ(bold, "Diagnostics: <span style=\"white-space:pre-wrap;font-weight:bold;\">all fine</span>");
  // The daemon's text shows as text; the filter goes into the link.
  const QString red = MainPanel::diagnosticsMarkup("<b>bad</b>", 3, "ike&id");
  EXPECT_TRUE(red.contains("color:#ee0000;\">&lt;b&gt;bad&lt;/b&gt;</span>")) << red.toStdString();
  EXPECT_TRUE(red.contains("<a href=\"ike&amp;id\" title=\"Filter: ike&amp;id\">View log</a>")) << red.toStdString();

  const std::string long400(400, 'd');
  const QString cut = MainPanel::diagnosticsMarkup(long400, 3, "f");
  const QString open = "Diagnostics: <span style=\"white-space:pre-wrap;color:#ee0000;\">";
  EXPECT_TRUE(cut.startsWith(open + QString(300 - open.size(), 'd') + "... </span>")) << cut.toStdString();
  // Without a link the whole text stays.
  EXPECT_TRUE(MainPanel::diagnosticsMarkup(long400, 3, "").contains(QString(400, 'd')));
  // Escaping does not count: a cut never splits an entity.
  const QString escaped = MainPanel::diagnosticsMarkup(std::string(400, '<'), 3, "f");
  EXPECT_EQ(escaped.count("&lt;"), 300 - open.size());
}

// What a label shows: its text, or what its markup renders to.
std::string shown(const QLabel* label) {
  if (!label) return "(no label)";
  const Qt::TextFormat format = label->textFormat();
  if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(label->text())))
    return label->text().toStdString();
  QTextDocument document;
  document.setHtml(label->text());
  return document.toPlainText().toStdString();
}

// Texts from the daemon or a token with markup in them: the update question, the token's line of the PIN dialog and
// the prompt of the user authentication show them as written.
TEST(OutsideTexts, ShowAsWritten) {
  const std::string markup = "<a href=\"https://example.invalid/\">2.1</a> <b>Install</b> &amp;";
  const QString text = QString::fromStdString(markup);
  TimedMessageBox update(0, QMessageBox::Question, "t", text, QMessageBox::NoButton, nullptr, Qt::Dialog);
  update.setInformativeText(text + "\n<font size=1>next</font>");
  EXPECT_EQ(shown(update.widget()->findChild<QLabel*>("qt_msgbox_label")), markup);
  EXPECT_EQ(shown(update.widget()->findChild<QLabel*>("qt_msgbox_informativelabel")),
            markup + "\n<font size=1>next</font>");

  PKCS11::TokenInfo token;
  token.label = "<b>agent</b>";
  token.serial = "<i>0011</i>";
  ETokenLoginDialog pin(nullptr, token, true, false);
  std::vector<std::string> lines;
  for (const QLabel* label : pin.findChildren<QLabel*>())
    if (label->text().startsWith("Token:")) lines.push_back(shown(label));
  EXPECT_EQ(lines, std::vector<std::string>{"Token: <b>agent</b>: <i>0011</i>"});

  EUserAuthDialog user(nullptr, text, true);
  lines.clear();
  for (const QLabel* label : user.findChildren<QLabel*>())
    if (label->text() == text) lines.push_back(shown(label));
  EXPECT_EQ(lines, std::vector<std::string>{markup});
}

}  // namespace
