// The file dialogs with remembered folders and filters, and the log options panel.
#include <widgetlib/efiledialog.h>
#include <widgetlib/einputs.h>
#include <widgetlib/elogoptions.h>
#include <widgetlib/epair.h>
#include <widgetlib/esettings.h>

#include "modal.h"
#include "qt_app.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QSettings>
#include <QTest>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include <string>

namespace {

using widgetlib_test::TempDir;
using widgetlib_test::whenModal;
using widgetlib_test::whenModalOf;

// The first entry is the one a dialog starts with when no filter has been remembered. Two
// semicolons separate the entries, as QFileDialog expects.
const QString kFilters = QStringLiteral("Text Files (*.txt);;All Files (*.*);;All Files (*)");

// Gives each test a new settings folder and a new file tree, as GoogleTest builds the fixture
// again for every test. Nothing remembered by one test can therefore steer the next. The two
// folders are separate, so the ini file never shows up among the files being chosen.
class WidgetFileDialog : public testing::Test {
protected:
  void SetUp() override {
    ESettings::setDefaultSettingsDir(settingsDir.path.c_str());
    root = QString::fromStdString(files.path);
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("certs")));
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("other")));
    touch(root + QStringLiteral("/certs/a.txt"));
    touch(root + QStringLiteral("/certs/b.txt"));
  }
  void TearDown() override { ESettings::setDefaultSettingsDir(""); }

  // Creates the file, or overwrites it if it exists. It returns void because the ASSERT macros
  // need that.
  static void touch(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x\n");
  }

  // Reads the ini file directly instead of asking the dialog class, so the stored key names are
  // checked too. "Mine" is looked up as "EFileDialog/Mine"; a key that was never written gives an
  // empty string.
  QString remembered(const QString& key) const {
    QSettings ini(QString::fromStdString(settingsDir.path) + QStringLiteral("/widgetlib.ini"), QSettings::IniFormat);
    return ini.value(QStringLiteral("EFileDialog/") + key).toString();
  }

  // Answers the next file dialog with the given name (empty: cancel) and notes where it opened.
  void answer(const QString& name, QString* openedIn = nullptr, QString* preselected = nullptr,
              const QString& filter = QString()) {
    // Captures by value because the callback runs after answer() has returned. The pointers are
    // copied as they are, so the strings behind them must live until the dialog has closed.
    whenModalOf<QFileDialog>([=](QFileDialog* dialog) {
      // Noted before a file is selected, since selecting one by its full path can move the dialog
      // to another folder.
      if (openedIn) *openedIn = dialog->directory().absolutePath();
      if (preselected) *preselected = dialog->selectedNameFilter();
      if (!filter.isEmpty()) dialog->selectNameFilter(filter);
      if (name.isEmpty()) {
        dialog->reject();
      } else {
        dialog->selectFile(name);
        // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so the
        // file dialog's own version still runs.
        static_cast<QDialog*>(dialog)->accept();
      }
    });
  }

  TempDir settingsDir;
  TempDir files;
  QString root;
};

TEST_F(WidgetFileDialog, RemembersTheFolderPerWindowClass) {
  QWidget window;
  QString openedIn, preselected;
  answer(root + QStringLiteral("/certs/a.txt"), &openedIn, &preselected);
  QString filter;
  // With a null key the settings key is built from the window's class: "Dir" and "QWidget" give
  // "DirQWidget", and the filter goes under the same key with "_Filter" added.
  EXPECT_EQ(
      EFileDialog::open(&window, QString(), kFilters, root + QStringLiteral("/certs/"), &filter, nullptr, nullptr),
      root + QStringLiteral("/certs/a.txt"));
  EXPECT_EQ(openedIn, root + QStringLiteral("/certs"));
  EXPECT_EQ(preselected, QStringLiteral("Text Files (*.txt)"));
  EXPECT_EQ(filter, QStringLiteral("Text Files (*.txt)"));
  EXPECT_EQ(remembered(QStringLiteral("DirQWidget")), root + QStringLiteral("/certs"));
  EXPECT_EQ(remembered(QStringLiteral("DirQWidget_Filter")), QStringLiteral("Text Files (*.txt)"));

  // Next time the remembered folder wins over the one passed, and a cancel changes nothing.
  answer(QString(), &openedIn);
  EXPECT_TRUE(
      EFileDialog::open(&window, QString(), kFilters, root + QStringLiteral("/other"), nullptr, nullptr, nullptr)
          .isEmpty());
  EXPECT_EQ(openedIn, root + QStringLiteral("/certs"));
  EXPECT_EQ(remembered(QStringLiteral("DirQWidget")), root + QStringLiteral("/certs"));

  // A key of its own starts from the folder passed; a bare suggested name opens in the remembered folder.
  answer(root + QStringLiteral("/other/x.txt"), &openedIn);
  // The string goes both ways: it carries the suggested name in and, after a successful save, the
  // full chosen path out.
  QString file = QStringLiteral("x.txt");
  EXPECT_EQ(EFileDialog::save(&window, QString(), kFilters, root + QStringLiteral("/other"), nullptr, &file, "Mine"),
            root + QStringLiteral("/other/x.txt"));
  EXPECT_EQ(openedIn, root + QStringLiteral("/other"));
  EXPECT_EQ(file, root + QStringLiteral("/other/x.txt"));
  EXPECT_EQ(remembered(QStringLiteral("Mine")), root + QStringLiteral("/other"));
  file = QStringLiteral("y.txt");
  QString prefilled;
  // The last argument of the save below is null, so it falls back to "DirQWidget" and opens in
  // certs, although "Mine" now holds other and the call passes the root.
  whenModalOf<QFileDialog>([&](QFileDialog* dialog) {
    openedIn = dialog->directory().absolutePath();
    prefilled = dialog->selectedFiles().value(0);
    dialog->reject();
  });
  EXPECT_TRUE(EFileDialog::save(&window, QString(), kFilters, root, nullptr, &file, nullptr).isEmpty());
  EXPECT_EQ(openedIn, root + QStringLiteral("/certs"));
  EXPECT_EQ(prefilled, root + QStringLiteral("/certs/y.txt"));
  // A cancel leaves the suggested name as it was, with no path added.
  EXPECT_EQ(file, QStringLiteral("y.txt"));
}

TEST_F(WidgetFileDialog, MultiGivesTheListOrNothing) {
  QWidget window;
  answer(QString());
  EXPECT_TRUE(EFileDialog::multi(&window, QString(), kFilters, root, nullptr, nullptr, nullptr).isEmpty());
  // The cancelled dialog must not record the folder it merely opened in.
  EXPECT_TRUE(remembered(QStringLiteral("DirQWidget")).isEmpty());
  whenModalOf<QFileDialog>([&](QFileDialog* dialog) {
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    // The names selected next are relative, so the dialog has to be in certs first; it was opened
    // at the root.
    dialog->setDirectory(root + QStringLiteral("/certs"));
    // Several files are given as quoted names separated by spaces, the form the dialog's name
    // field uses.
    dialog->selectFile(QStringLiteral("\"a.txt\" \"b.txt\""));
    static_cast<QDialog*>(dialog)->accept();
  });
  const QStringList chosen = EFileDialog::multi(&window, QString(), kFilters, root, nullptr, nullptr, nullptr);
  EXPECT_EQ(chosen.size(), 2);
  // The folder remembered is that of the chosen files, not the root passed in.
  EXPECT_EQ(remembered(QStringLiteral("DirQWidget")), root + QStringLiteral("/certs"));
}

TEST_F(WidgetFileDialog, SaveAddsTheFilterExtensionAndAsksBeforeReplacing) {
  QWidget window;
  struct Case {
    const char* typed;
    const char* filter;
    bool exists;
    bool replace;
    const char* expected;  // empty: cancelled
  };
  // An extension is added only when the typed name has none and the filter supplies one: "out"
  // becomes "out.txt", while "out.log" stays and *.* adds nothing. For "kept" the file on disk is
  // "kept.txt", so the question must be about the name after the extension was added.
  const Case cases[] = {
      {"out", "Text Files (*.txt)", false, false, "out.txt"},
      {"out.log", "Text Files (*.txt)", false, false, "out.log"},
      {"plain", "All Files (*.*)", false, false, "plain"},
      {"kept", "Text Files (*.txt)", true, false, ""},
      {"kept", "Text Files (*.txt)", true, true, "kept.txt"},
      {"<b>odd", "Text Files (*.txt)", true, true, "<b>odd.txt"},  // a name that looks like markup
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const QString target = root + QStringLiteral("/other/") + QString::fromUtf8(c.typed);
    if (c.exists) touch(target + QStringLiteral(".txt"));
    QString asked;
    whenModalOf<QFileDialog>([&](QFileDialog* dialog) {
      dialog->selectNameFilter(QString::fromUtf8(c.filter));
      dialog->selectFile(target);
      if (c.exists) {
        // Set up inside the first callback, before accept(), because the question appears while
        // accept() is still running and blocks it until answered.
        whenModal([&](QMessageBox* box) {
          asked = box->text();
          box->button(c.replace ? QMessageBox::Ok : QMessageBox::Cancel)->click();
        });
      }
      static_cast<QDialog*>(dialog)->accept();
    });
    const QString saved = EFileDialog::save(&window, QString(), kFilters, root, nullptr, nullptr, "Save");
    // An empty expected name stands for a cancelled save, which returns an empty string.
    const QString expected = *c.expected ? root + QStringLiteral("/other/") + QString::fromUtf8(c.expected) : QString();
    EXPECT_EQ(saved, expected);
    if (c.exists) {
      // As the box renders it: the name stays the name, and the question keeps its line break.
      const QString shown = Qt::mightBeRichText(asked) ? QTextDocumentFragment::fromHtml(asked).toPlainText() : asked;
      // The name "<b>odd" must survive in the text as displayed. If it were taken as markup, the
      // tag would vanish and this comparison would fail.
      EXPECT_EQ(shown, target + QStringLiteral(".txt already exists.\nDo you want to replace it?"));
    }
  }
  // The first pattern decides, so "*.log *.txt" gives "log"; a bare "*" gives no extension.
  EXPECT_EQ(EFileDialog::filterExtension(QStringLiteral("Logs (*.log *.txt)")), QStringLiteral("log"));
  EXPECT_EQ(EFileDialog::filterExtension(QStringLiteral("All Files (*)")), QString());
}

// Passed to the panel, which calls it to fill its level list. The values are not the positions:
// the third entry has index 2 but stands for level 5.
void fillLevels(EComboPair* levels) {
  levels->add(QStringLiteral("Errors"), 1);
  levels->add(QStringLiteral("Warnings"), 2);
  levels->add(QStringLiteral("Everything"), 5);
}

TEST(WidgetLogOptionsPanel, ShowsKilobytesAndWritesBack) {
  TLogOptions options;
  // The option is in bytes and the field in whole kilobytes: 1536 is shown as 1, and accept()
  // writes back 1 * 1024 = 1024, so the odd half is dropped even if the user leaves the field
  // alone.
  options.sizeLimit = 1536;
  options.timeLimit = 24;
  options.keepTime = 48;
  options.renameOnClear = true;
  options.logPackets = false;
  int level = 2;
  ELogOptionsPanel panel(nullptr, false, true, &options, &level, "/var/log/tunneld.log", fillLevels);
  EXPECT_EQ(panel.getSizePair()->getValue(), 1);
  EXPECT_EQ(panel.getTimePair()->getValue(), 24);
  EXPECT_EQ(panel.getLevelPair()->getCurrentText(), QStringLiteral("Warnings"));
  EXPECT_EQ(panel.getPathPair()->getEditText(), QStringLiteral("/var/log/tunneld.log"));
  EXPECT_TRUE(panel.getPathPair()->getWidget()->isReadOnly());
  EXPECT_TRUE(panel.getKeepTimePair()->isEnabled());
  // renameOnClear ticks this box, and the box enables the keep time. Unticking disables that field
  // but does not reset it: 48 is still there after accept().
  panel.getKeepBox()->click();  // the user unticks it
  EXPECT_FALSE(panel.getKeepTimePair()->isEnabled());
  panel.getPacketsBox()->click();
  // Index 2 is "Everything", so accept() stores its value, 5, in level.
  panel.getLevelPair()->setCurrentIndex(2);
  panel.accept();
  EXPECT_EQ(options.sizeLimit, 1024);
  EXPECT_FALSE(options.renameOnClear);
  EXPECT_TRUE(options.logPackets);
  EXPECT_EQ(options.keepTime, 48u);
  EXPECT_EQ(options.timeLimit, 24u);
  EXPECT_EQ(level, 5);
}

TEST(WidgetLogOptionsPanel, FieldsLeftOutKeepTheirMembers) {
  TLogOptions options;
  // accept() writes the corrected value, so a limit of 0 turns into 1024 without any input from
  // the user.
  options.sizeLimit = 0;  // below the range: shown as 1 kB
  options.timeLimit = 7;
  options.logPackets = true;
  ELogOptionsPanel panel(nullptr, true, false, &options, nullptr, nullptr, nullptr);
  // The getter of a field that was left out returns null, so callers have to check it before use.
  // The matching options, 7 and true, pass through accept() unchanged.
  EXPECT_EQ(panel.getTimePair(), nullptr);
  EXPECT_EQ(panel.getPacketsBox(), nullptr);
  EXPECT_EQ(panel.getLevelPair(), nullptr);
  EXPECT_FALSE(panel.getKeepTimePair()->isEnabled());
  // Equal label widths keep the entry fields of both rows aligned.
  EXPECT_EQ(panel.getKeepTimePair()->getLabel()->width(), panel.getSizePair()->getLabel()->width());
  panel.accept();
  EXPECT_EQ(options.timeLimit, 7u);
  EXPECT_TRUE(options.logPackets);
  EXPECT_EQ(options.sizeLimit, 1024);
  EXPECT_EQ(options.keepTime, 1u);
}

}  // namespace
